// The host bitmap service's side for bitmaps that come from Java: a real
// android.graphics.Bitmap object (the host stand-in of the test tree), read
// and updated through JNI as the platform reads its own Bitmap class.
#ifndef BRENVIK_HOST_JAVA_BITMAP_H
#define BRENVIK_HOST_JAVA_BITMAP_H

#include <android/bitmap.h>

namespace host_platform {
namespace java {

// Same contracts as AndroidBitmap_getInfo/lockPixels/unlockPixels, for a
// non-null env. They never leave a Java exception pending.
int get_info(JNIEnv* env, jobject bitmap, AndroidBitmapInfo* info);
int lock_pixels(JNIEnv* env, jobject bitmap, void** address);
int unlock_pixels(JNIEnv* env, jobject bitmap);

}  // namespace java
}  // namespace host_platform

#endif
