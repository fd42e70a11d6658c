# The unit suite on the arm64-v8a libbrenvik.so, without a device:
#   cmake -S . -B build-arm64-v8a -DCMAKE_TOOLCHAIN_FILE=cross/test-arm64-v8a.cmake
#   cmake --build build-arm64-v8a && ctest --test-dir build-arm64-v8a
# The test programs and the host platform layer are Debian arm64 programs,
# run by ctest under qemu-aarch64; the libraries are sub-builds of this
# source tree, through the NDK's toolchain as Gradle builds them and with
# android-arm64-v8a.cmake (cmake/android_library.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(BRENVIK_TARGET_SYSROOT /usr/aarch64-linux-gnu)

add_compile_options(-Wno-psabi)

set(BRENVIK_ANDROID_ABI arm64-v8a)
set(BRENVIK_EMULATOR_NAME qemu-aarch64)
set(BRENVIK_ANDROID_LIBRARY_TOOLCHAIN "${CMAKE_CURRENT_LIST_DIR}/android-arm64-v8a.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/debian-emulated.cmake")
