// NEON row kernels for armeabi-v7a (NEON is part of that ABI) and arm64-v8a:
// the same intrinsics serve both. Gray and sepia take sixteen pixels per
// step, loaded as four byte planes (R, G, B, A); the frame's spans take four.
#include "conversions/kernels/row_kernels.h"

#if defined(BRENVIK_KERNELS_NEON)

#include <arm_neon.h>

#include "conversions/kernels/row_portable.h"

namespace brenvik {
namespace {

// (r + g + b) / 3 for 8 sums up to 765: (2 x s x 10923) >> 16, the doubling
// multiply-high, equals (s x 21846) >> 16, which is exact there.
inline uint8x8_t gray8(uint8x8_t r, uint8x8_t g, uint8x8_t b) {
  const uint16x8_t sum = vaddw_u8(vaddl_u8(r, g), b);
  const int16x8_t v = vqdmulhq_n_s16(vreinterpretq_s16_u16(sum), 10923);
  return vmovn_u16(vreinterpretq_u16_s16(v));
}

// One sepia channel of 8 pixels, min(255, floor(N / 1000)). With each weight
// w = 8 x (w >> 3) + (w & 7), N = 8 x A + B, where A sums the (w >> 3)
// products and B the (w & 7) ones, both in 16 bits; N >> 3 = A + (B >> 3).
// Then floor(N / 1000) = ((N >> 3) x 33555) >> 22 for every N up to 344505,
// and the saturating narrow clamps at 255.
inline uint8x8_t sepia8(uint8x8_t r, uint8x8_t g, uint8x8_t b, const SepiaWeights& w) {
  uint16x8_t a = vmull_u8(r, vdup_n_u8(static_cast<uint8_t>(w.red >> 3)));
  a = vmlal_u8(a, g, vdup_n_u8(static_cast<uint8_t>(w.green >> 3)));
  a = vmlal_u8(a, b, vdup_n_u8(static_cast<uint8_t>(w.blue >> 3)));
  uint16x8_t low = vmull_u8(r, vdup_n_u8(static_cast<uint8_t>(w.red & 7u)));
  low = vmlal_u8(low, g, vdup_n_u8(static_cast<uint8_t>(w.green & 7u)));
  low = vmlal_u8(low, b, vdup_n_u8(static_cast<uint8_t>(w.blue & 7u)));
  const uint16x8_t eighth = vsraq_n_u16(a, low, 3);  // N >> 3, at most 43063
  const uint16x4_t k = vdup_n_u16(33555);
  const uint16x8_t product_high =
      vcombine_u16(vshrn_n_u32(vmull_u16(vget_low_u16(eighth), k), 16),
                   vshrn_n_u32(vmull_u16(vget_high_u16(eighth), k), 16));
  return vqshrn_n_u16(product_high, 6);
}

inline void gray16(const uint8_t* src, uint8_t* dst) {
  uint8x16x4_t p = vld4q_u8(src);
  const uint8x16_t v =
      vcombine_u8(gray8(vget_low_u8(p.val[0]), vget_low_u8(p.val[1]), vget_low_u8(p.val[2])),
                  gray8(vget_high_u8(p.val[0]), vget_high_u8(p.val[1]), vget_high_u8(p.val[2])));
  p.val[0] = v;
  p.val[1] = v;
  p.val[2] = v;
  vst4q_u8(dst, p);
}

inline uint8x16_t sepia_channel16(const uint8x16x4_t& p, const SepiaWeights& w) {
  return vcombine_u8(
      sepia8(vget_low_u8(p.val[0]), vget_low_u8(p.val[1]), vget_low_u8(p.val[2]), w),
      sepia8(vget_high_u8(p.val[0]), vget_high_u8(p.val[1]), vget_high_u8(p.val[2]), w));
}

inline void sepia16(const uint8_t* src, uint8_t* dst) {
  const uint8x16x4_t p = vld4q_u8(src);
  uint8x16x4_t out;
  out.val[0] = sepia_channel16(p, kSepiaMatrix[0]);
  out.val[1] = sepia_channel16(p, kSepiaMatrix[1]);
  out.val[2] = sepia_channel16(p, kSepiaMatrix[2]);
  out.val[3] = p.val[3];
  vst4q_u8(dst, out);
}

template <void (*Step)(const uint8_t*, uint8_t*), void (*Tail)(const uint8_t*, uint8_t*, uint32_t)>
inline void position_free_row(const uint8_t* src, uint8_t* dst, uint32_t width) {
  uint32_t x = 0;
  for (; width - x >= 16; x += 16) {
    const size_t at = 4 * static_cast<size_t>(x);
    Step(src + at, dst + at);
  }
  const size_t at = 4 * static_cast<size_t>(x);
  Tail(src + at, dst + at, width - x);
}

struct NeonFrameSpans {
  static inline void black(const uint8_t* src, uint8_t* dst, uint32_t count) {
    const uint32x4_t alpha = vdupq_n_u32(0xFF000000u);
    uint32_t i = 0;
    for (; count - i >= 4; i += 4) {
      const size_t at = 4 * static_cast<size_t>(i);
      const uint32x4_t p = vreinterpretq_u32_u8(vld1q_u8(src + at));
      vst1q_u8(dst + at, vreinterpretq_u8_u32(vandq_u32(p, alpha)));
    }
    const size_t at = 4 * static_cast<size_t>(i);
    PortableFrameSpans::black(src + at, dst + at, count - i);
  }
  static inline void copy(const uint8_t* src, uint8_t* dst, uint32_t count) {
    uint32_t i = 0;
    for (; count - i >= 4; i += 4) {
      const size_t at = 4 * static_cast<size_t>(i);
      vst1q_u8(dst + at, vld1q_u8(src + at));
    }
    const size_t at = 4 * static_cast<size_t>(i);
    PortableFrameSpans::copy(src + at, dst + at, count - i);
  }
};

}  // namespace

void grises_row_neon(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t, uint32_t) {
  position_free_row<gray16, grises_tail>(src, dst, width);
}

void sepia_row_neon(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t, uint32_t) {
  position_free_row<sepia16, sepia_tail>(src, dst, width);
}

void marco_row_neon(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,
                    uint32_t height) {
  marco_row_by_spans<NeonFrameSpans>(src, dst, width, y, height);
}

}  // namespace brenvik

#endif
