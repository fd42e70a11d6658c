# The unit suite on the x86 libbrenvik.so, without a device:
#   cmake -S . -B build-x86 -DCMAKE_TOOLCHAIN_FILE=cross/test-x86.cmake
#   cmake --build build-x86 && ctest --test-dir build-x86
# The test programs and the host platform layer are Debian i386 programs
# (g++ -m32 with lib32stdc++-12-dev and libc6-dev-i386; g++-multilib would
# remove the ARM cross compilers), which load the Android-ABI library
# unmodified and run natively on an x86-64 machine. The libraries are
# sub-builds of this source tree, through the NDK's toolchain as Gradle
# builds them and with android-x86.cmake (cmake/android_library.cmake). As for
# ARM, GoogleTest is built from its sources for this target.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)

# In the flags for CMake's own compiler checks (pointer size, ABI), and as
# options, which a -DCMAKE_CXX_FLAGS=... on the command line cannot drop.
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
add_compile_options(-m32)
add_link_options(-m32)

# Debian's i386 C library headers include the kernel's <asm/*.h>, which
# linux-libc-dev keeps in the x86-64 multiarch folder (they serve both
# sizes); g++-multilib would link /usr/include/asm to them. Instead, a
# folder of this build holding only that link, searched after the system's
# own, so that nothing else of the 64-bit folder is seen.
set(BRENVIK_I386_ASM_DIR "${CMAKE_BINARY_DIR}/i386-include")
if(NOT EXISTS "${BRENVIK_I386_ASM_DIR}/asm")
  if(NOT EXISTS /usr/include/x86_64-linux-gnu/asm/errno.h)
    message(FATAL_ERROR "the kernel's headers are missing: apt-get install linux-libc-dev")
  endif()
  file(MAKE_DIRECTORY "${BRENVIK_I386_ASM_DIR}")
  file(CREATE_LINK /usr/include/x86_64-linux-gnu/asm "${BRENVIK_I386_ASM_DIR}/asm" SYMBOLIC)
endif()
add_compile_options(-idirafter "${BRENVIK_I386_ASM_DIR}")

set(BRENVIK_ANDROID_ABI x86)
set(BRENVIK_ANDROID_LIBRARY_TOOLCHAIN "${CMAKE_CURRENT_LIST_DIR}/android-x86.cmake")
