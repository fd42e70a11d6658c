// libjnigraphics.so of the do-nothing platform: a jobject is a
// NullPlatformBitmap*.
#include "bench/null_platform/null_platform.h"

extern "C" {

// The environment is ignored, so a null one works; bitmap and info are dereferenced unchecked and
// must be valid.
__attribute__((visibility("default"))) int AndroidBitmap_getInfo(JNIEnv*, jobject bitmap,
                                                                 AndroidBitmapInfo* info) {
  const AndroidBitmapInfo& from = reinterpret_cast<const NullPlatformBitmap*>(bitmap)->info;
  info->width = from.width;
  info->height = from.height;
  info->stride = from.stride;
  info->format = from.format;
  info->flags = from.flags;
  return ANDROID_BITMAP_RESULT_SUCCESS;
}

// Hands out the caller's own buffer, neither copied nor counted as locked, so writes through the
// pointer land there at once.
__attribute__((visibility("default"))) int AndroidBitmap_lockPixels(JNIEnv*, jobject bitmap,
                                                                    void** pixels) {
  *pixels = reinterpret_cast<const NullPlatformBitmap*>(bitmap)->pixels;
  return ANDROID_BITMAP_RESULT_SUCCESS;
}

// Has nothing to release or write back, since locking took no resource.
__attribute__((visibility("default"))) int AndroidBitmap_unlockPixels(JNIEnv*, jobject) {
  return ANDROID_BITMAP_RESULT_SUCCESS;
}

}  // extern "C"
