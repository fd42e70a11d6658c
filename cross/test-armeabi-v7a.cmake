# The unit suite on the armeabi-v7a libbrenvik.so, without a device:
#   cmake -S . -B build-armeabi-v7a -DCMAKE_TOOLCHAIN_FILE=cross/test-armeabi-v7a.cmake
#   cmake --build build-armeabi-v7a && ctest --test-dir build-armeabi-v7a
# The test programs and the host platform layer are Debian armel programs
# for the same CPU and calling convention as the Android ABI (armv7-a, NEON,
# softfp), so they load the Android-ABI library unmodified; ctest runs them
# under qemu-arm. The libraries are sub-builds of this source tree, through
# the NDK's toolchain as Gradle builds them and with android-armeabi-v7a.cmake
# (cmake/android_library.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(BRENVIK_TARGET_SYSROOT /usr/arm-linux-gnueabi)

# -Wno-psabi: GCC's notes on a parameter passing change of GCC 7.1, which
# concerns nothing built here.
add_compile_options(-march=armv7-a -mfpu=neon -mfloat-abi=softfp -Wno-psabi)

set(BRENVIK_ANDROID_ABI armeabi-v7a)
set(BRENVIK_EMULATOR_NAME qemu-arm)
set(BRENVIK_ANDROID_LIBRARY_TOOLCHAIN "${CMAKE_CURRENT_LIST_DIR}/android-armeabi-v7a.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/debian-emulated.cmake")
