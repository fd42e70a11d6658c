// Host bitmap service, built as libjnigraphics.so. A null JNIEnv comes from
// a C++ caller and the jobject is then a HostBitmap; otherwise the call comes
// from the Java runtime and the jobject is a Java bitmap.
#include <host_platform/bitmap.h>

#include "java_bitmap.h"

namespace host_platform {
namespace {

HostBitmap* resolve(jobject object) { return reinterpret_cast<HostBitmap*>(object); }

// Returns the result unchanged so that an entry point can end with it. The journal is optional and
// its entry carries the bitmap's address as well as the result; the bitmap's own list keeps only
// the call.
int record(HostBitmap& bitmap, BitmapCall call, int result) {
  bitmap.calls.push_back(call);
  if (bitmap.journal != nullptr) bitmap.journal->push_back({&bitmap, call, result});
  return result;
}

}  // namespace

OwnedBitmap::OwnedBitmap(uint32_t width, uint32_t height, uint32_t stride) {
  if (stride == 0) stride = 4u * width;
  // Widened before multiplying: with a 64-bit size_t, a stride of 16384 and 262144 rows give 2^32
  // bytes, where 32-bit arithmetic would wrap to 0.
  bytes.assign(static_cast<std::size_t>(stride) * height, 0);
  bitmap.info = {width, height, stride, ANDROID_BITMAP_FORMAT_RGBA_8888, 0};
  // Points into the vector's storage, so anything that reallocates bytes leaves pixels dangling.
  bitmap.pixels = bytes.data();
}

// Wraps the caller's memory without clearing it; a null release leaves freeing it to the caller.
OwnedBitmap::OwnedBitmap(uint32_t width, uint32_t height, uint32_t stride, uint8_t* memory,
                         void (*release)(uint8_t*))
    : release_(release) {
  if (stride == 0) stride = 4u * width;
  bitmap.info = {width, height, stride, ANDROID_BITMAP_FORMAT_RGBA_8888, 0};
  bitmap.pixels = memory;
}

OwnedBitmap::~OwnedBitmap() {
  // Passes on whatever pixels holds at this moment, so it must still be the pointer that release
  // expects.
  if (release_ != nullptr) release_(static_cast<uint8_t*>(bitmap.pixels));
}

const char* call_name(BitmapCall call) {
  switch (call) {
    case BitmapCall::GetInfo: return "getInfo";
    case BitmapCall::Lock: return "lock";
    case BitmapCall::Unlock: return "unlock";
  }
  return "?";
}

}  // namespace host_platform

using host_platform::BitmapCall;
using host_platform::HostBitmap;

extern "C" int AndroidBitmap_getInfo(JNIEnv* env, jobject jbitmap, AndroidBitmapInfo* info) {
  if (env != nullptr) return host_platform::java::get_info(env, jbitmap, info);
  HostBitmap* bitmap = host_platform::resolve(jbitmap);
  if (bitmap == nullptr || info == nullptr) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  // A negative preset result leaves *info untouched, yet the call is still recorded.
  if (bitmap->get_info_result >= 0) *info = bitmap->info;
  return host_platform::record(*bitmap, BitmapCall::GetInfo, bitmap->get_info_result);
}

extern "C" int AndroidBitmap_lockPixels(JNIEnv* env, jobject jbitmap, void** addrPtr) {
  if (env != nullptr) return host_platform::java::lock_pixels(env, jbitmap, addrPtr);
  HostBitmap* bitmap = host_platform::resolve(jbitmap);
  if (bitmap == nullptr) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  int result = bitmap->lock_result;
  // A failing lock changes neither the counters nor *addrPtr. A null addrPtr still takes a lock,
  // which needs its own unlock.
  if (result >= 0) {
    ++bitmap->lock_count;
    ++bitmap->locks_held;
    if (addrPtr != nullptr) *addrPtr = bitmap->pixels;
  }
  return host_platform::record(*bitmap, BitmapCall::Lock, result);
}

extern "C" int AndroidBitmap_unlockPixels(JNIEnv* env, jobject jbitmap) {
  if (env != nullptr) return host_platform::java::unlock_pixels(env, jbitmap);
  HostBitmap* bitmap = host_platform::resolve(jbitmap);
  if (bitmap == nullptr) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  ++bitmap->unlock_count;
  // Keeps locks_held from going below zero: lock, unlock, unlock ends with 0 held and 1
  // unbalanced, and both unlocks report success.
  if (bitmap->locks_held > 0) {
    --bitmap->locks_held;
  } else {
    ++bitmap->unbalanced_unlocks;
  }
  return host_platform::record(*bitmap, BitmapCall::Unlock, ANDROID_BITMAP_RESULT_SUCCESS);
}
