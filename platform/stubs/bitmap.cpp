// Link-only libjnigraphics.so: never loaded, so every call simply fails.
#include <android/bitmap.h>

int AndroidBitmap_getInfo(JNIEnv*, jobject, AndroidBitmapInfo*) {
  return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
}

int AndroidBitmap_lockPixels(JNIEnv*, jobject, void**) {
  return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
}

int AndroidBitmap_unlockPixels(JNIEnv*, jobject) {
  return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
}
