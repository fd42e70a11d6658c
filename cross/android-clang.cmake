# Common part of the Android toolchains that need no NDK: clang's own Android
# target, lld, no C library. Included by android-<abi>.cmake after it has set
# BRENVIK_ANDROID_TRIPLE and CMAKE_SYSTEM_PROCESSOR.
#
# CMAKE_SYSTEM_NAME stays Linux (the kernel Android runs on): CMake's Android
# platform module insists on an NDK. So ANDROID is not set, and the top-level
# build takes its no-NDK Android branch on BRENVIK_ANDROID_NO_NDK instead:
# AOSP's headers from Debian, link-only platform stand-ins.
set(CMAKE_SYSTEM_NAME Linux)
set(BRENVIK_ANDROID_NO_NDK ON)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET "${BRENVIK_ANDROID_TRIPLE}")
set(CMAKE_CXX_COMPILER_TARGET "${BRENVIK_ANDROID_TRIPLE}")

# Nothing links an executable for this target: there is no C library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Compile and link options rather than CMAKE_<LANG>_FLAGS_INIT, which a
# -DCMAKE_CXX_FLAGS=... on the command line would silently replace.
#
# Only clang's freestanding headers exist for this target, and the
# platform's own <android/*.h> and jni.h, which need no more than those.
add_compile_options(-ffreestanding -nostdlibinc)
add_link_options(-fuse-ld=lld -nostdlib)

# A shipped library carries no run path: the app's loader finds the
# platform libraries by name.
set(CMAKE_SKIP_RPATH ON)
