# The unit suite on the x86_64 libbrenvik.so, without a device:
#   cmake -S . -B build-x86_64 -DCMAKE_TOOLCHAIN_FILE=cross/test-x86_64.cmake
#   cmake --build build-x86_64 && ctest --test-dir build-x86_64
# The test programs and the host platform layer are this machine's own
# x86-64 programs, which load the Android-ABI library unmodified and run
# natively. The libraries are sub-builds of this source tree, through the
# NDK's toolchain as Gradle builds them and with android-x86_64.cmake
# (cmake/android_library.cmake). Naming the system makes this a cross build
# like the ARM ones: GoogleTest from its sources, no tool, no Java test.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)

set(BRENVIK_ANDROID_ABI x86_64)
set(BRENVIK_ANDROID_LIBRARY_TOOLCHAIN "${CMAKE_CURRENT_LIST_DIR}/android-x86_64.cmake")
