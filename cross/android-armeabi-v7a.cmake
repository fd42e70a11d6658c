# libbrenvik.so for Android armeabi-v7a (API 21) without the NDK:
#   cmake -S . -B build-android-armeabi-v7a \
#     -DCMAKE_TOOLCHAIN_FILE=cross/android-armeabi-v7a.cmake
# armv7-a with VFPv3 and NEON, soft-float calling convention, Thumb-2, as the
# NDK builds this ABI.
set(BRENVIK_ANDROID_TRIPLE armv7a-linux-androideabi)
set(BRENVIK_ANDROID_MULTIARCH arm-linux-androideabi)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
include("${CMAKE_CURRENT_LIST_DIR}/android-clang.cmake")
add_compile_options(-march=armv7-a -mfpu=neon -mfloat-abi=softfp -mthumb)
