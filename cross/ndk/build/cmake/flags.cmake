# The compile and link flags NDK r27's toolchain gives every build, for the
# stand-in's android.toolchain.cmake beside this file, and for
# anything else that wants to build with exactly those flags (the test builds
# give them to cross/android-<abi>.cmake). Expects ANDROID_ABI,
# ANDROID_PLATFORM_LEVEL, ANDROID_STL and ANDROID_ARM_MODE, and reads
# ANDROID_ALLOW_UNDEFINED_SYMBOLS and ANDROID_DISABLE_FORMAT_STRING_CHECKS.
# Sets lists:
#
#   ANDROID_COMPILER_FLAGS           C and C++, every build type
#   ANDROID_COMPILER_FLAGS_CXX       C++ only
#   ANDROID_COMPILER_FLAGS_DEBUG     Debug
#   ANDROID_COMPILER_FLAGS_RELEASE   Release
#   ANDROID_LINKER_FLAGS             every link
#   ANDROID_LINKER_FLAGS_OPTIMISED   Release, RelWithDebInfo and MinSizeRel
#   ANDROID_STANDARD_LIBRARIES       appended to every link

set(ANDROID_COMPILER_FLAGS -g -DANDROID -fdata-sections -ffunction-sections -funwind-tables
  -fstack-protector-strong -no-canonical-prefixes)
set(ANDROID_COMPILER_FLAGS_CXX)
set(ANDROID_COMPILER_FLAGS_DEBUG -fno-limit-debug-info)
set(ANDROID_COMPILER_FLAGS_RELEASE -O3 -DNDEBUG)
# SHA-1 rather than lld's faster default, which older debuggers do not read.
set(ANDROID_LINKER_FLAGS -Wl,--build-id=sha1)
if(ANDROID_PLATFORM_LEVEL LESS 30)
  list(APPEND ANDROID_LINKER_FLAGS -Wl,--no-rosegment)
endif()
list(APPEND ANDROID_LINKER_FLAGS -Wl,--no-undefined-version -Wl,--fatal-warnings)
# Not in debug builds, whose debugger may want a function nothing calls.
set(ANDROID_LINKER_FLAGS_OPTIMISED -Wl,--gc-sections)

if(ANDROID_ABI STREQUAL x86 AND ANDROID_PLATFORM_LEVEL LESS 24)
  # Older x86 devices call with a stack aligned to 4 bytes only.
  list(APPEND ANDROID_COMPILER_FLAGS -mstackrealign)
endif()
list(APPEND ANDROID_COMPILER_FLAGS -D_FORTIFY_SOURCE=2)
if(NOT ANDROID_ALLOW_UNDEFINED_SYMBOLS)
  list(APPEND ANDROID_LINKER_FLAGS -Wl,--no-undefined)
endif()
if(ANDROID_ABI STREQUAL armeabi-v7a)
  list(APPEND ANDROID_COMPILER_FLAGS -march=armv7-a)
  if(ANDROID_ARM_MODE STREQUAL thumb)
    list(APPEND ANDROID_COMPILER_FLAGS -mthumb)
  elseif(NOT ANDROID_ARM_MODE STREQUAL arm)
    message(FATAL_ERROR "Invalid Android ARM mode: ${ANDROID_ARM_MODE}")
  endif()
endif()
# CMake hands the compile flags to the linker too.
list(APPEND ANDROID_LINKER_FLAGS -Qunused-arguments)
if(ANDROID_DISABLE_FORMAT_STRING_CHECKS)
  list(APPEND ANDROID_COMPILER_FLAGS -Wno-error=format-security)
else()
  list(APPEND ANDROID_COMPILER_FLAGS -Wformat -Werror=format-security)
endif()

if(ANDROID_STL STREQUAL none)
  list(APPEND ANDROID_COMPILER_FLAGS_CXX -nostdinc++)
  list(APPEND ANDROID_LINKER_FLAGS -nostdlib++)
elseif(ANDROID_STL STREQUAL c++_static)
  list(APPEND ANDROID_LINKER_FLAGS -static-libstdc++)
endif()
set(ANDROID_STANDARD_LIBRARIES "-latomic -lm")
