# libbrenvik.so for Android x86 (API 21) without the NDK:
#   cmake -S . -B build-android-x86 -DCMAKE_TOOLCHAIN_FILE=cross/android-x86.cmake
# clang's Android target brings the ABI's baseline: i686 with SSSE3, PIC code
# that keeps ebx for the GOT.
set(BRENVIK_ANDROID_TRIPLE i686-linux-android)
set(BRENVIK_ANDROID_MULTIARCH i686-linux-android)
set(CMAKE_SYSTEM_PROCESSOR i686)
include("${CMAKE_CURRENT_LIST_DIR}/android-clang.cmake")
