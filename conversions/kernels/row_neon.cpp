// NEON row kernels for armeabi-v7a (NEON is part of that ABI) and arm64-v8a:
// the same intrinsics serve both. Gray and sepia take sixteen pixels per
// step (sepia eight on armeabi-v7a), loaded as four byte planes (R, G, B, A);
// the frame's spans take sixteen (four q registers, 64 bytes), then four.
// scripts/kernel-cycles.sh gives their cycles per pixel by LLVM's models.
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

// Sepia, one output channel: min(255, floor(N / 1000)) with N the sum in
// thousandths (393 r + 769 g + 189 b for red, up to 344505).
//
// 1. M = floor(N / 8) in 16 bits. Each weight is w = 8 x (w >> 3) + (w & 7),
//    so N = 8 x A + B with A the sum of the (w >> 3) products (at most
//    168 x 255 = 42840) and B that of the (w & 7) ones (at most 7 x 765), and
//    M = A + (B >> 3) <= 43063: widening multiply-accumulates on the bytes.
// 2. floor(N / 1000) = floor(M / 125), since 8 divides 1000.
// 3. For 0 <= M <= 32767, floor(M / 125) = floor((16777 M + 2^14) / 2^21):
//    the rounding doubling multiply-high by 16777 gives
//    floor((16777 M + 2^14) / 2^15), and the saturating narrow by 6 the rest
//    and the clamp at 255. (With M = 125 q + j: 16777 M + 2^14 >= 2^21 q needs
//    2^14 >= 27 q, true up to q = 606; and < 2^21 (q + 1) needs
//    2^14 < 16804 + 27 q, always.) For M >= 32768 the signed multiply sees a
//    negative lane and returns a negative one, at least 48759 read unsigned,
//    which the narrow clamps at 255: right, as M / 125 >= 262 there.
// tests/kernels_test.cpp checks steps 2 and 3 for every N up to 344505.
template <uint32_t Red, uint32_t Green, uint32_t Blue>
struct SepiaChannel {
  static_assert(Red < 2048 && Green < 2048 && Blue < 2048, "weights >> 3 must be bytes");
  static_assert(255u * ((Red >> 3) + (Green >> 3) + (Blue >> 3)) +
                        (255u * ((Red & 7u) + (Green & 7u) + (Blue & 7u)) >> 3) <=
                    0xFFFFu,
                "M must fit 16 bits");

  // A over 8 pixels.
  static inline uint16x8_t high_part(uint8x8_t r, uint8x8_t g, uint8x8_t b) {
    uint16x8_t a = vmull_u8(r, vdup_n_u8(static_cast<uint8_t>(Red >> 3)));
    a = vmlal_u8(a, g, vdup_n_u8(static_cast<uint8_t>(Green >> 3)));
    return vmlal_u8(a, b, vdup_n_u8(static_cast<uint8_t>(Blue >> 3)));
  }
  // B over 8 pixels: only the non-zero weights, a plain widening add for a
  // pair of ones.
  static inline uint16x8_t low_part(uint8x8_t r, uint8x8_t g, uint8x8_t b) {
    constexpr uint32_t lr = Red & 7u, lg = Green & 7u, lb = Blue & 7u;
    uint16x8_t s;
    if constexpr (lr == 1 && lg == 1) {
      s = vaddl_u8(r, g);
    } else if constexpr (lr != 0) {
      s = vmull_u8(r, vdup_n_u8(static_cast<uint8_t>(lr)));
      if constexpr (lg != 0) s = vmlal_u8(s, g, vdup_n_u8(static_cast<uint8_t>(lg)));
    } else if constexpr (lg != 0) {
      s = vmull_u8(g, vdup_n_u8(static_cast<uint8_t>(lg)));
    } else {
      s = vdupq_n_u16(0);
    }
    if constexpr (lb != 0) s = vmlal_u8(s, b, vdup_n_u8(static_cast<uint8_t>(lb)));
    return s;
  }
  static inline uint8x8_t eight(uint8x8_t r, uint8x8_t g, uint8x8_t b) {
    const uint16x8_t m = vsraq_n_u16(high_part(r, g, b), low_part(r, g, b), 3);
    const int16x8_t t = vqrdmulhq_n_s16(vreinterpretq_s16_u16(m), 16777);
    return vqshrn_n_u16(vreinterpretq_u16_s16(t), 6);
  }
};

template <int Row>
using SepiaRow = SepiaChannel<kSepiaMatrix[Row].red, kSepiaMatrix[Row].green, kSepiaMatrix[Row].blue>;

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

// Eight pixels loaded as four d-register planes: every multiply is then the
// 8-lane form against one set of byte weights, which stays in registers
// (q-register forms would need a second copy of every weight).
inline uint8x8x4_t sepia8(const uint8x8x4_t& p) {
  uint8x8x4_t out;
  out.val[0] = SepiaRow<0>::eight(p.val[0], p.val[1], p.val[2]);
  out.val[1] = SepiaRow<1>::eight(p.val[0], p.val[1], p.val[2]);
  out.val[2] = SepiaRow<2>::eight(p.val[0], p.val[1], p.val[2]);
  out.val[3] = p.val[3];
  return out;
}

// A step: on arm64, sixteen pixels as two independent halves of 8, which
// hide each other's latency; with half the registers (16 q registers against
// 32), armeabi-v7a does better by every 32-bit model with 8 pixels a step.
#if defined(__aarch64__)
constexpr uint32_t kSepiaStep = 16;
inline void sepia_step(const uint8_t* src, uint8_t* dst) {
  const uint8x8x4_t p = vld4_u8(src);
  const uint8x8x4_t q = vld4_u8(src + 32);
  vst4_u8(dst, sepia8(p));
  vst4_u8(dst + 32, sepia8(q));
}
#else
constexpr uint32_t kSepiaStep = 8;
inline void sepia_step(const uint8_t* src, uint8_t* dst) { vst4_u8(dst, sepia8(vld4_u8(src))); }
#endif

template <uint32_t Pixels, void (*Step)(const uint8_t*, uint8_t*),
          void (*Tail)(const uint8_t*, uint8_t*, uint32_t)>
inline void position_free_row(const uint8_t* src, uint8_t* dst, uint32_t width) {
  uint32_t x = 0;
  for (; width - x >= Pixels; x += Pixels) {
    const size_t at = 4 * static_cast<size_t>(x);
    Step(src + at, dst + at);
  }
  const size_t at = 4 * static_cast<size_t>(x);
  Tail(src + at, dst + at, width - x);
}

// The frame's spans: 16 pixels (four q registers, a pair of load/store pairs
// on arm64) a step, then 4, then the portable rule. Every load of a step comes
// before its stores, so a span copied over itself is still right.
struct NeonFrameSpans {
  template <typename Op>
  static inline void each(const uint8_t* src, uint8_t* dst, uint32_t count, Op op) {
    while (count >= 16) {
      const uint8x16_t a = vld1q_u8(src), b = vld1q_u8(src + 16);
      const uint8x16_t c = vld1q_u8(src + 32), d = vld1q_u8(src + 48);
      vst1q_u8(dst, op(a));
      vst1q_u8(dst + 16, op(b));
      vst1q_u8(dst + 32, op(c));
      vst1q_u8(dst + 48, op(d));
      src += 64;
      dst += 64;
      count -= 16;
    }
    for (; count >= 4; count -= 4) {
      vst1q_u8(dst, op(vld1q_u8(src)));
      src += 16;
      dst += 16;
    }
  }
  static inline void black(const uint8_t* src, uint8_t* dst, uint32_t count) {
    const uint8x16_t alpha = vreinterpretq_u8_u32(vdupq_n_u32(0xFF000000u));
    each(src, dst, count, [alpha](uint8x16_t p) { return vandq_u8(p, alpha); });
    const size_t done = 4 * static_cast<size_t>(count & ~3u);
    PortableFrameSpans::black(src + done, dst + done, count & 3u);
  }
  static inline void copy(const uint8_t* src, uint8_t* dst, uint32_t count) {
    each(src, dst, count, [](uint8x16_t p) { return p; });
    const size_t done = 4 * static_cast<size_t>(count & ~3u);
    PortableFrameSpans::copy(src + done, dst + done, count & 3u);
  }
};

}  // namespace

void grises_row_neon(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t, uint32_t) {
  position_free_row<16, gray16, grises_tail>(src, dst, width);
}

void sepia_row_neon(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t, uint32_t) {
  position_free_row<kSepiaStep, sepia_step, sepia_tail>(src, dst, width);
}

void marco_row_neon(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,
                    uint32_t height) {
  marco_row_by_spans<NeonFrameSpans>(src, dst, width, y, height);
}

}  // namespace brenvik

#endif
