# libbrenvik.so for Android x86_64 (API 21) without the NDK:
#   cmake -S . -B build-android-x86_64 -DCMAKE_TOOLCHAIN_FILE=cross/android-x86_64.cmake
# clang's Android target brings the ABI's baseline: SSE4.2 and POPCNT.
set(BRENVIK_ANDROID_TRIPLE x86_64-linux-android)
set(BRENVIK_ANDROID_MULTIARCH x86_64-linux-android)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include("${CMAKE_CURRENT_LIST_DIR}/android-clang.cmake")
