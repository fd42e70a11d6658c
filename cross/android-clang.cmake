# Common part of the Android toolchains that need no NDK: clang's own Android
# target and lld, on the sysroot of cross/android-sysroot.cmake (AOSP's
# headers, link-only stand-ins of the platform libraries), with none of the
# NDK's default flags. Included by android-<abi>.cmake after it has set
# BRENVIK_ANDROID_TRIPLE, BRENVIK_ANDROID_MULTIARCH and
# CMAKE_SYSTEM_PROCESSOR. Flags given in CMAKE_C_FLAGS, CMAKE_CXX_FLAGS and
# CMAKE_SHARED_LINKER_FLAGS come on top, the NDK's included.
#
# CMAKE_SYSTEM_VERSION 1 keeps CMake's own Android support, which insists on
# an NDK, out, as the NDK's own toolchain file does.
set(CMAKE_SYSTEM_NAME Android)
set(CMAKE_SYSTEM_VERSION 1)
set(ANDROID TRUE)
set(ANDROID_PLATFORM_LEVEL 21)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET "${BRENVIK_ANDROID_TRIPLE}${ANDROID_PLATFORM_LEVEL}")
set(CMAKE_CXX_COMPILER_TARGET "${BRENVIK_ANDROID_TRIPLE}${ANDROID_PLATFORM_LEVEL}")

# Nothing links an executable for this target: there is no C library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The sysroot, made once per build folder; try_compile gets its path.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRENVIK_ANDROID_SYSROOT)
if(NOT CMAKE_IN_TRY_COMPILE)
  set(BRENVIK_ANDROID_SYSROOT "${CMAKE_BINARY_DIR}/android-sysroot")
  include("${CMAKE_CURRENT_LIST_DIR}/android-sysroot.cmake")
  find_program(BRENVIK_ANDROID_CLANGXX clang++ REQUIRED)
  brenvik_android_sysroot("${BRENVIK_ANDROID_SYSROOT}" "${BRENVIK_ANDROID_CLANGXX}"
    "${CMAKE_CXX_COMPILER_TARGET}" "${BRENVIK_ANDROID_MULTIARCH}" "${ANDROID_PLATFORM_LEVEL}")
endif()
set(CMAKE_SYSROOT "${BRENVIK_ANDROID_SYSROOT}")

# An option rather than CMAKE_SHARED_LINKER_FLAGS_INIT, which a
# -DCMAKE_SHARED_LINKER_FLAGS=... on the command line would replace. Debian's
# clang would otherwise take the build machine's ld.
add_link_options(-fuse-ld=lld)
