# libbrenvik.so for Android arm64-v8a (API 21) without the NDK:
#   cmake -S . -B build-android-arm64-v8a \
#     -DCMAKE_TOOLCHAIN_FILE=cross/android-arm64-v8a.cmake
set(BRENVIK_ANDROID_TRIPLE aarch64-linux-android)
set(BRENVIK_ANDROID_MULTIARCH aarch64-linux-android)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/android-clang.cmake")
