# A stand-in for the Android NDK's CMake toolchain file, for machines where no
# NDK can be installed. It sits where an NDK keeps its own
# (<ndk>/build/cmake/android.toolchain.cmake), takes the variables Gradle's
# externalNativeBuild passes, as the NDK does:
#
#   cmake -S <project> -B <build> -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cross/ndk/build/cmake/android.toolchain.cmake \
#     -DANDROID_ABI=arm64-v8a -DANDROID_PLATFORM=android-21 [-DANDROID_STL=none] \
#     -DCMAKE_BUILD_TYPE=Release -DCMAKE_LIBRARY_OUTPUT_DIRECTORY=<dir>
#
# and gives every compile and link the flags of NDK r27's toolchain, the one
# its android.toolchain.cmake uses by default (android-legacy.toolchain.cmake;
# build/cmake/flags.cmake lists the same flags for its other mode, there
# with --gc-sections in Debug builds too). What differs from the NDK:
#
# - Debian's clang 14 and lld, not the NDK's newer clang, with -fuse-ld=lld,
#   the NDK clang's default;
# - the sysroot is made at configure time in the build folder
#   (cross/android-sysroot.cmake): AOSP's jni.h, <android/bitmap.h> and
#   <android/log.h> from Debian, and link-only stand-ins of the platform
#   libraries. It has no C library headers, no C++ library, no crt objects
#   and no compiler runtime, so nothing here links an executable and
#   try_compile makes static libraries;
# - ANDROID_STL: none adds -nostdinc++ and -nostdlib++ as the NDK does;
#   c++_static (the default) and c++_shared add -static-libstdc++ or nothing
#   as the NDK does, but there is no libc++ to find: a source that includes a
#   C++ library header does not compile, and a link that needs libc++ fails.
#
# Variables taken: ANDROID_ABI (armeabi-v7a, arm64-v8a, x86, x86_64; default
# armeabi-v7a), ANDROID_PLATFORM (android-N or N, 21 to 35, or latest;
# default 21), ANDROID_STL, ANDROID_ARM_MODE (thumb or arm),
# ANDROID_ALLOW_UNDEFINED_SYMBOLS, ANDROID_DISABLE_FORMAT_STRING_CHECKS.
cmake_minimum_required(VERSION 3.22)

# Keeps CMake's own Android support (which looks for an NDK) out, as the
# NDK's file does.
set(CMAKE_SYSTEM_VERSION 1)

get_filename_component(ANDROID_NDK "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

set(BRENVIK_NDK_MIN_PLATFORM_LEVEL 21)
set(BRENVIK_NDK_MAX_PLATFORM_LEVEL 35)

if(NOT ANDROID_ABI)
  set(ANDROID_ABI armeabi-v7a)
endif()
if(NOT ANDROID_PLATFORM AND ANDROID_NATIVE_API_LEVEL)
  set(ANDROID_PLATFORM "${ANDROID_NATIVE_API_LEVEL}")
endif()
if(NOT ANDROID_PLATFORM)
  set(ANDROID_PLATFORM "android-${BRENVIK_NDK_MIN_PLATFORM_LEVEL}")
elseif(ANDROID_PLATFORM STREQUAL latest)
  set(ANDROID_PLATFORM "android-${BRENVIK_NDK_MAX_PLATFORM_LEVEL}")
elseif(ANDROID_PLATFORM MATCHES "^[0-9]+$")
  set(ANDROID_PLATFORM "android-${ANDROID_PLATFORM}")
endif()
if(NOT ANDROID_PLATFORM MATCHES "^android-([0-9]+)$")
  message(FATAL_ERROR "Invalid ANDROID_PLATFORM: ${ANDROID_PLATFORM}")
endif()
set(ANDROID_PLATFORM_LEVEL "${CMAKE_MATCH_1}")
if(ANDROID_PLATFORM_LEVEL LESS BRENVIK_NDK_MIN_PLATFORM_LEVEL)
  # As the NDK: an older minSdk is raised to the oldest it supports.
  set(ANDROID_PLATFORM_LEVEL ${BRENVIK_NDK_MIN_PLATFORM_LEVEL})
  set(ANDROID_PLATFORM "android-${ANDROID_PLATFORM_LEVEL}")
elseif(ANDROID_PLATFORM_LEVEL GREATER BRENVIK_NDK_MAX_PLATFORM_LEVEL)
  message(FATAL_ERROR "${ANDROID_PLATFORM} is above the maximum supported version "
                      "${BRENVIK_NDK_MAX_PLATFORM_LEVEL}")
endif()

if(NOT ANDROID_STL)
  set(ANDROID_STL c++_static)
endif()
if(NOT ANDROID_STL MATCHES "^(none|c\\+\\+_static|c\\+\\+_shared)$")
  message(FATAL_ERROR "Invalid STL: ${ANDROID_STL} (none, c++_static or c++_shared)")
endif()
if(NOT ANDROID_ARM_MODE)
  set(ANDROID_ARM_MODE thumb)
endif()

# try_compile projects read this file again: hand them the same choices and
# the sysroot made below.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  ANDROID_ABI ANDROID_PLATFORM ANDROID_STL ANDROID_ARM_MODE
  ANDROID_ALLOW_UNDEFINED_SYMBOLS ANDROID_DISABLE_FORMAT_STRING_CHECKS
  BRENVIK_NDK_SYSROOT)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(ANDROID TRUE)
set(CMAKE_SYSTEM_NAME Android)

# ABI: the CPU CMake sees, the clang target and the sysroot's folder name.
if(ANDROID_ABI STREQUAL armeabi-v7a)
  set(CMAKE_SYSTEM_PROCESSOR armv7-a)
  set(ANDROID_TOOLCHAIN_NAME arm-linux-androideabi)
  set(ANDROID_LLVM_TRIPLE armv7-none-linux-androideabi)
elseif(ANDROID_ABI STREQUAL arm64-v8a)
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(ANDROID_TOOLCHAIN_NAME aarch64-linux-android)
  set(ANDROID_LLVM_TRIPLE aarch64-none-linux-android)
elseif(ANDROID_ABI STREQUAL x86)
  set(CMAKE_SYSTEM_PROCESSOR i686)
  set(ANDROID_TOOLCHAIN_NAME i686-linux-android)
  set(ANDROID_LLVM_TRIPLE i686-none-linux-android)
elseif(ANDROID_ABI STREQUAL x86_64)
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(ANDROID_TOOLCHAIN_NAME x86_64-linux-android)
  set(ANDROID_LLVM_TRIPLE x86_64-none-linux-android)
else()
  message(FATAL_ERROR "Invalid Android ABI: ${ANDROID_ABI}")
endif()
string(APPEND ANDROID_LLVM_TRIPLE "${ANDROID_PLATFORM_LEVEL}")
set(CMAKE_ANDROID_ARCH_ABI "${ANDROID_ABI}")
set(CMAKE_ANDROID_STL_TYPE "${ANDROID_STL}")
set(ANDROID_NATIVE_API_LEVEL "${ANDROID_PLATFORM_LEVEL}")

find_program(BRENVIK_NDK_CLANG NAMES clang clang-14)
find_program(BRENVIK_NDK_CLANGXX NAMES clang++ clang++-14)
find_program(BRENVIK_NDK_LLD NAMES ld.lld ld.lld-14)
if(NOT BRENVIK_NDK_CLANG OR NOT BRENVIK_NDK_CLANGXX OR NOT BRENVIK_NDK_LLD)
  message(FATAL_ERROR "the stand-in NDK needs clang and lld: apt-get install clang lld")
endif()
set(CMAKE_C_COMPILER "${BRENVIK_NDK_CLANG}")
set(CMAKE_CXX_COMPILER "${BRENVIK_NDK_CLANGXX}")
set(CMAKE_C_COMPILER_TARGET "${ANDROID_LLVM_TRIPLE}")
set(CMAKE_CXX_COMPILER_TARGET "${ANDROID_LLVM_TRIPLE}")

# The sysroot, made once per build folder; try_compile gets its path.
if(NOT CMAKE_IN_TRY_COMPILE)
  set(BRENVIK_NDK_SYSROOT "${CMAKE_BINARY_DIR}/android-sysroot")
  include("${ANDROID_NDK}/../android-sysroot.cmake")
  brenvik_android_sysroot("${BRENVIK_NDK_SYSROOT}" "${CMAKE_CXX_COMPILER}"
    "${ANDROID_LLVM_TRIPLE}" "${ANDROID_TOOLCHAIN_NAME}" "${ANDROID_PLATFORM_LEVEL}")
endif()
set(CMAKE_SYSROOT "${BRENVIK_NDK_SYSROOT}")
set(CMAKE_LIBRARY_ARCHITECTURE "${ANDROID_TOOLCHAIN_NAME}")
set(CMAKE_FIND_ROOT_PATH "${CMAKE_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

include("${CMAKE_CURRENT_LIST_DIR}/flags.cmake")
# The NDK's clang links with lld by default; Debian's would take the build
# machine's ld.
list(PREPEND ANDROID_LINKER_FLAGS -fuse-ld=lld)
set(CMAKE_C_STANDARD_LIBRARIES_INIT "${ANDROID_STANDARD_LIBRARIES}")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "${ANDROID_STANDARD_LIBRARIES}")
set(CMAKE_POSITION_INDEPENDENT_CODE TRUE)

# As the NDK's file: the flags given on the command line (kept in the cache)
# come after the toolchain's, so neither replaces the other. This file is
# read more than once a configure: from the cache, so nothing doubles.
foreach(var C_FLAGS CXX_FLAGS C_FLAGS_DEBUG CXX_FLAGS_DEBUG C_FLAGS_RELEASE CXX_FLAGS_RELEASE
            SHARED_LINKER_FLAGS MODULE_LINKER_FLAGS EXE_LINKER_FLAGS)
  set(CMAKE_${var} "" CACHE STRING "Flags given in addition to the NDK's")
endforeach()
foreach(var ANDROID_COMPILER_FLAGS ANDROID_COMPILER_FLAGS_CXX ANDROID_COMPILER_FLAGS_DEBUG
            ANDROID_COMPILER_FLAGS_RELEASE ANDROID_LINKER_FLAGS ANDROID_LINKER_FLAGS_OPTIMISED)
  list(JOIN ${var} " " ${var})
endforeach()
set(CMAKE_C_FLAGS "${ANDROID_COMPILER_FLAGS} $CACHE{CMAKE_C_FLAGS}")
set(CMAKE_CXX_FLAGS "${ANDROID_COMPILER_FLAGS} ${ANDROID_COMPILER_FLAGS_CXX} $CACHE{CMAKE_CXX_FLAGS}")
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_DEBUG "${ANDROID_COMPILER_FLAGS_DEBUG} $CACHE{CMAKE_${lang}_FLAGS_DEBUG}")
  set(CMAKE_${lang}_FLAGS_RELEASE
      "${ANDROID_COMPILER_FLAGS_RELEASE} $CACHE{CMAKE_${lang}_FLAGS_RELEASE}")
endforeach()
foreach(kind SHARED MODULE EXE)
  set(CMAKE_${kind}_LINKER_FLAGS "${ANDROID_LINKER_FLAGS} $CACHE{CMAKE_${kind}_LINKER_FLAGS}")
endforeach()
foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
  set(CMAKE_SHARED_LINKER_FLAGS_${config}
      "${ANDROID_LINKER_FLAGS_OPTIMISED} $CACHE{CMAKE_SHARED_LINKER_FLAGS_${config}}")
endforeach()
