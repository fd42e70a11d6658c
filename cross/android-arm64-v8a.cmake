# libbrenvik.so for Android arm64-v8a (API 21) without the NDK:
#   cmake -S . -B build-android-arm64-v8a \
#     -DCMAKE_TOOLCHAIN_FILE=cross/android-arm64-v8a.cmake
set(BRENVIK_ANDROID_TRIPLE aarch64-linux-android21)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/android-clang.cmake")
# LOAD segments aligned for 16 KB pages, as app stores require of 64-bit
# libraries (lld's default is 4 KB).
add_link_options(-Wl,-z,max-page-size=16384)
