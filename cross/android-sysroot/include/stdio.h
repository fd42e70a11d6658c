/* Stand-in <stdio.h> for building libbrenvik.so for Android without the NDK.
 *
 * The JDK's jni.h includes <stdio.h> but uses nothing it declares; the only
 * headers clang has for an Android target are its freestanding ones, which
 * have no <stdio.h>. This empty header lets jni.h compile there. It is on the
 * include path of the no-NDK Android builds only, so any use of stdio in the
 * library itself still fails to compile, as it must. */
#ifndef BRENVIK_ANDROID_SYSROOT_STDIO_H
#define BRENVIK_ANDROID_SYSROOT_STDIO_H
#endif
