// Test and tool side of the host bitmap service: describe a bitmap, script
// what the service answers for it, and read back what the library asked.
//
// A C++ caller hands the library `as_jobject(bitmap)` with a null JNIEnv;
// the service then treats the jobject as a pointer to that HostBitmap. With a
// non-null JNIEnv the call comes from the Java runtime and the jobject is an
// android.graphics.Bitmap (the stand-in in tests/java), read through JNI.
#ifndef BRENVIK_HOST_PLATFORM_BITMAP_H
#define BRENVIK_HOST_PLATFORM_BITMAP_H

#include <android/bitmap.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host_platform {

enum class BitmapCall { GetInfo, Lock, Unlock };

struct HostBitmap;

// One call as the service received it, with the result it returned.
struct CallRecord {
  const HostBitmap* bitmap;
  BitmapCall call;
  int result;
};

// Calls of several bitmaps in the order they arrived. Not synchronised:
// share one only among bitmaps used from a single thread.
using CallJournal = std::vector<CallRecord>;

struct HostBitmap {
  AndroidBitmapInfo info{};
  void* pixels = nullptr;  // owned by the caller

  // Scripted answers: a negative value makes that call fail with it.
  int get_info_result = ANDROID_BITMAP_RESULT_SUCCESS;
  int lock_result = ANDROID_BITMAP_RESULT_SUCCESS;

  // What the service saw. lock_count counts successful locks only.
  std::vector<BitmapCall> calls;
  int lock_count = 0;
  int unlock_count = 0;
  int locks_held = 0;
  // Unlocks that arrived while no lock was held: on a device each one drops
  // a reference that was never taken.
  int unbalanced_unlocks = 0;
  CallJournal* journal = nullptr;  // optional, shared with other bitmaps
};

inline jobject as_jobject(HostBitmap& bitmap) { return reinterpret_cast<jobject>(&bitmap); }

// An RGBA_8888 bitmap owning its pixels, rows `stride` bytes apart
// (4 x width when stride is 0).
struct OwnedBitmap {
  // Pixels in `bytes`, all zero.
  OwnedBitmap(uint32_t width, uint32_t height, uint32_t stride = 0);
  // Pixels in `memory` (at least height x stride bytes) as it is, not
  // cleared, for a caller that writes every pixel before any is read;
  // `release` gets it back when the bitmap goes. `bytes` stays empty.
  OwnedBitmap(uint32_t width, uint32_t height, uint32_t stride, uint8_t* memory,
              void (*release)(uint8_t* memory));
  ~OwnedBitmap();
  OwnedBitmap(const OwnedBitmap&) = delete;
  OwnedBitmap& operator=(const OwnedBitmap&) = delete;

  uint8_t* pixel(uint32_t x, uint32_t y) {
    return static_cast<uint8_t*>(bitmap.pixels) + static_cast<std::size_t>(y) * bitmap.info.stride +
           4u * x;
  }
  jobject object() { return as_jobject(bitmap); }

  std::vector<uint8_t> bytes;
  HostBitmap bitmap;

 private:
  void (*release_)(uint8_t*) = nullptr;
};

const char* call_name(BitmapCall call);

}  // namespace host_platform

#endif
