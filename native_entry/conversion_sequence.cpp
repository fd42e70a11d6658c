#include "native_entry/conversion_sequence.h"

#include <android/bitmap.h>
#include <android/log.h>

#include "native_entry/kernel_choice.h"

namespace brenvik {
namespace {

constexpr char kTag[] = "rezuvavevu";

#define LOG_INFO(...) __android_log_print(ANDROID_LOG_INFO, kTag, __VA_ARGS__)
#define LOG_ERROR(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

void log_description(const AndroidBitmapInfo& info) {
  LOG_INFO("imagen color :: ancho %d;alto %d;avance %d;formato %d;flags %d",
           static_cast<int>(info.width), static_cast<int>(info.height),
           static_cast<int>(info.stride), static_cast<int>(info.format),
           static_cast<int>(info.flags));
}

// A row of `width` pixels must fit between two row starts.
bool check_stride(const AndroidBitmapInfo& info) {
  if (info.stride / 4u >= info.width) return true;
  LOG_ERROR("Bitmap avance invalido ! ancho %d;avance %d", static_cast<int>(info.width),
            static_cast<int>(info.stride));
  return false;
}

// The walk is bounded by the source, so the destination must cover it.
bool check_sizes(const AndroidBitmapInfo& source, const AndroidBitmapInfo& destination) {
  if (destination.width >= source.width && destination.height >= source.height) return true;
  LOG_ERROR("Bitmap destino menor que origen ! origen %dx%d;destino %dx%d",
            static_cast<int>(source.width), static_cast<int>(source.height),
            static_cast<int>(destination.width), static_cast<int>(destination.height));
  return false;
}

// Longest run handed to a kernel in one call when rows are joined: the
// kernel counts pixels in 32 bits.
constexpr uint32_t kMaxJoinedRun = 1u << 30;

// Converts the source's W x H pixels with one row kernel.
void walk_rows_with(RowKernel row, const AndroidBitmapInfo& src_info, const uint8_t* src,
                    const AndroidBitmapInfo& dst_info, uint8_t* dst, bool position_free) {
  const uint32_t width = src_info.width;
  const uint32_t height = src_info.height;

  // Rows without padding between them form one long row for a rule that
  // ignores the position: no short rows, no tail per row.
  const uint32_t row_bytes = 4u * width;  // fits: stride >= 4 x width was checked
  if (position_free && src_info.stride == row_bytes && dst_info.stride == row_bytes) {
    uint64_t remaining = static_cast<uint64_t>(width) * height;
    size_t offset = 0;
    while (remaining != 0) {
      const uint32_t run =
          remaining > kMaxJoinedRun ? kMaxJoinedRun : static_cast<uint32_t>(remaining);
      row(src + offset, dst + offset, run, 0, 1);
      offset += 4 * static_cast<size_t>(run);
      remaining -= run;
    }
    return;
  }

  for (uint32_t y = 0; y != height; ++y) {
    row(src + static_cast<size_t>(y) * src_info.stride,
        dst + static_cast<size_t>(y) * dst_info.stride, width, y, height);
  }
}

// Converts the source's W x H pixels with the kernel chosen for this CPU and
// for the pictures' size: streaming stores, and the fence they need before
// the bitmaps are unlocked, where the two pictures exceed the cache.
void walk_rows(const AndroidBitmapInfo& src_info, const void* src_pixels,
               const AndroidBitmapInfo& dst_info, void* dst_pixels, const RowKernels& kernels) {
  const uint8_t* src = static_cast<const uint8_t*>(src_pixels);
  uint8_t* dst = static_cast<uint8_t*>(dst_pixels);
  const uint32_t width = src_info.width;
  const uint32_t height = src_info.height;
  // An empty source leaves nothing to convert, however many rows it claims.
  if (width == 0 || height == 0) return;
  // The bytes between the first and the last pixel of both pictures. In
  // place, every destination line has just been read into the cache, so
  // streaming stores would save no traffic: measured, they cost time.
  const uint64_t last_row = static_cast<uint64_t>(height - 1);
  const uint64_t src_span = last_row * src_info.stride + 4u * static_cast<uint64_t>(width);
  const uint64_t dst_span = last_row * dst_info.stride + 4u * static_cast<uint64_t>(width);
  const RowChoice choice =
      choose_row_kernel(kernels, src_pixels == dst_pixels ? 0 : src_span + dst_span);
  walk_rows_with(choice.row, src_info, src, dst_info, dst, kernels.position_free);
  if (choice.streaming) finish_streaming_stores();
}

}  // namespace

void run_conversion(JNIEnv* env, jobject source, jobject destination,
                    const Conversion& conversion) {
  LOG_INFO("%s", conversion.entry_message);

  AndroidBitmapInfo src_info;
  AndroidBitmapInfo dst_info;
  int result = AndroidBitmap_getInfo(env, source, &src_info);
  if (result < 0) {
    LOG_ERROR("AndroidBitmap_getInfo() failed ! error=%d", result);
    return;
  }
  result = AndroidBitmap_getInfo(env, destination, &dst_info);
  if (result < 0) {
    LOG_ERROR("AndroidBitmap_getInfo() failed ! error=%d", result);
    return;
  }

  log_description(src_info);
  if (src_info.format != ANDROID_BITMAP_FORMAT_RGBA_8888) {
    LOG_ERROR("Bitmap no es formato RGBA_8888 !");
    return;
  }
  log_description(dst_info);
  if (dst_info.format != ANDROID_BITMAP_FORMAT_RGBA_8888) {
    LOG_ERROR("Bitmap no es formato RGBA_8888 !");
    return;
  }
  if (!check_stride(src_info) || !check_stride(dst_info) || !check_sizes(src_info, dst_info)) {
    return;
  }

  void* src_pixels = nullptr;
  void* dst_pixels = nullptr;
  const int src_lock = AndroidBitmap_lockPixels(env, source, &src_pixels);
  if (src_lock < 0) LOG_ERROR("AndroidBitmap_lockPixels() failed ! error=%d", src_lock);
  const int dst_lock = AndroidBitmap_lockPixels(env, destination, &dst_pixels);
  if (dst_lock < 0) LOG_ERROR("AndroidBitmap_lockPixels() fallo ! error=%d", dst_lock);

  if (src_lock >= 0 && dst_lock >= 0) {
    walk_rows(src_info, src_pixels, dst_info, dst_pixels, conversion.kernels);
  }

  LOG_INFO("unlocking pixels");
  // Unlock only what was locked: on the platform an unlock drops a reference
  // whether or not a lock took one.
  if (src_lock >= 0) AndroidBitmap_unlockPixels(env, source);
  if (dst_lock >= 0) AndroidBitmap_unlockPixels(env, destination);
}

}  // namespace brenvik
