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
// 1. M = floor(N / 8) in 16 bits. Red and green come from the sums they
//    share (sepia_red_green8). For blue each weight is split as w = 8 a + b
//    with a and b bytes: N = 8 A + B, A the sum of the a products and B that
//    of the b ones, so M = A + (B >> 3). The split costs one
//    multiply-accumulate per non-zero part, so a weight that 8 divides goes
//    whole into A, one that is a byte whole into B (131), and the rest as
//    (w >> 3, w & 7): blue is 34 r + 66 g and 6 g + 131 b. B is at most
//    137 x 255 = 34935 and every M at most 43063 (red): 16 bits suffice.
// 2. floor(N / 1000) = floor(M / 125), since 8 divides 1000.
// 3. For 0 <= M <= 32767, floor(M / 125) = floor((16777 M + 2^14) / 2^21):
//    the rounding doubling multiply-high by 16777 gives
//    floor((16777 M + 2^14) / 2^15), and the saturating narrow by 6 the rest
//    and the clamp at 255. (With M = 125 q + j: 16777 M + 2^14 >= 2^21 q needs
//    2^14 >= 27 q, true up to q = 606; and < 2^21 (q + 1) needs
//    2^14 < 16804 + 27 q, always.) For M >= 32768 the signed multiply sees a
//    negative lane and returns a negative one, at least 48759 read unsigned,
//    which the narrow clamps at 255: right, as M / 125 >= 262 there.
// tests/kernels_test.cpp checks steps 2 and 3 for every N up to 344505, and
// the whole for every colour.
struct WeightSplit {
  uint32_t a, b;
};

constexpr WeightSplit split(uint32_t w) {
  return w % 8 == 0 ? WeightSplit{w / 8, 0}
         : w <= 255 ? WeightSplit{0, w}
                    : WeightSplit{w >> 3, w & 7};
}

template <uint32_t Red, uint32_t Green, uint32_t Blue>
struct SepiaChannel {
  static constexpr WeightSplit kR = split(Red), kG = split(Green), kB = split(Blue);
  static_assert(kR.a <= 255 && kG.a <= 255 && kB.a <= 255, "A's weights must be bytes");
  static_assert(255u * (kR.b + kG.b + kB.b) <= 0xFFFFu, "B must fit 16 bits");
  static_assert(255u * (kR.a + kG.a + kB.a) + ((255u * (kR.b + kG.b + kB.b)) >> 3) <= 0xFFFFu,
                "M must fit 16 bits");

  // The sum of the weighted bytes for the non-zero weights (at least one),
  // with a plain widening add for a leading pair of ones.
  template <uint32_t Wr, uint32_t Wg, uint32_t Wb>
  static inline uint16x8_t weighted(uint8x8_t r, uint8x8_t g, uint8x8_t b) {
    static_assert(Wr + Wg + Wb != 0, "an empty sum");
    uint16x8_t s;
    if constexpr (Wr == 1 && Wg == 1) {
      s = vaddl_u8(r, g);
    } else if constexpr (Wr != 0) {
      s = vmull_u8(r, vdup_n_u8(static_cast<uint8_t>(Wr)));
      if constexpr (Wg != 0) s = vmlal_u8(s, g, vdup_n_u8(static_cast<uint8_t>(Wg)));
    } else if constexpr (Wg != 0) {
      s = vmull_u8(g, vdup_n_u8(static_cast<uint8_t>(Wg)));
    }
    if constexpr (Wr == 0 && Wg == 0) {
      s = vmull_u8(b, vdup_n_u8(static_cast<uint8_t>(Wb)));
    } else if constexpr (Wb != 0) {
      s = vmlal_u8(s, b, vdup_n_u8(static_cast<uint8_t>(Wb)));
    }
    return s;
  }

  static inline uint16x8_t m8(uint8x8_t r, uint8x8_t g, uint8x8_t b) {
    const uint16x8_t a = weighted<kR.a, kG.a, kB.a>(r, g, b);
    const uint16x8_t low = weighted<kR.b, kG.b, kB.b>(r, g, b);
    return vsraq_n_u16(a, low, 3);
  }
};

// Steps 2 and 3: floor(M / 125), clamped at 255.
inline uint8x8_t sepia_quotient8(uint16x8_t m) {
  const int16x8_t t = vqrdmulhq_n_s16(vreinterpretq_s16_u16(m), 16777);
  return vqshrn_n_u16(vreinterpretq_u16_s16(t), 6);
}

// Red and green through the sum they share, as the x86 kernels form it
// (kSepiaSums): green = 8 Y + E and red = 9 Y + E, so M_green = Y + floor(E / 8)
// and M_red = Y + floor((Y + E) / 8). Five multiplies for the two channels
// where their own splits take nine. E = 22 g - 3 r is negative for some
// colours: its lanes wrap, and the shift into M_green reads them signed.
inline void sepia_red_green8(uint8x8_t r, uint8x8_t g, uint8x8_t b, uint8x8_t& red,
                             uint8x8_t& green) {
  constexpr SepiaSums k = kSepiaSums;
  static_assert(k.e[0] < 0 && k.e[1] > 0 && k.e[2] == 0, "E is 22 g - 3 r");
  uint16x8_t y = vmull_u8(r, vdup_n_u8(static_cast<uint8_t>(k.y[0])));
  y = vmlal_u8(y, g, vdup_n_u8(static_cast<uint8_t>(k.y[1])));
  y = vmlal_u8(y, b, vdup_n_u8(static_cast<uint8_t>(k.y[2])));
  uint16x8_t e = vmull_u8(g, vdup_n_u8(static_cast<uint8_t>(k.e[1])));
  e = vmlsl_u8(e, r, vdup_n_u8(static_cast<uint8_t>(-k.e[0])));
  const uint16x8_t m_red = vsraq_n_u16(y, vaddq_u16(y, e), 3);
  const uint16x8_t m_green = vreinterpretq_u16_s16(
      vsraq_n_s16(vreinterpretq_s16_u16(y), vreinterpretq_s16_u16(e), 3));
  red = sepia_quotient8(m_red);
  green = sepia_quotient8(m_green);
}

template <int Row>
using SepiaRow =
    SepiaChannel<kSepiaMatrix[Row].red, kSepiaMatrix[Row].green, kSepiaMatrix[Row].blue>;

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
  sepia_red_green8(p.val[0], p.val[1], p.val[2], out.val[0], out.val[1]);
  out.val[2] = sepia_quotient8(SepiaRow<2>::m8(p.val[0], p.val[1], p.val[2]));
  out.val[3] = p.val[3];
  return out;
}

// A step: on arm64, sixteen pixels as two independent halves of 8, which
// hide each other's latency; with half the registers (16 q registers against
// 32), armeabi-v7a does better by every 32-bit model with 8 pixels a step.
#if defined(__aarch64__)
constexpr uint32_t kSepiaStep = 16;
inline void sepia_step(const uint8_t* src, uint8_t* dst) {
  uint8x8x4_t p = vld4_u8(src);
  uint8x8x4_t q = vld4_u8(src + 32);
  const uint8x8x4_t out_p = sepia8(p), out_q = sepia8(q);
  // Written back into the loaded planes: clang then needs fewer registers
  // (64 cycles a step by the Cortex-A55 model, 65 with separate outputs).
  p.val[0] = out_p.val[0];
  p.val[1] = out_p.val[1];
  p.val[2] = out_p.val[2];
  q.val[0] = out_q.val[0];
  q.val[1] = out_q.val[1];
  q.val[2] = out_q.val[2];
  vst4_u8(dst, p);
  vst4_u8(dst + 32, q);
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
  // Moving pointers rather than an index: fewer address instructions a pass.
  for (; width >= kSepiaStep; width -= kSepiaStep) {
    sepia_step(src, dst);
    src += 4 * kSepiaStep;
    dst += 4 * kSepiaStep;
  }
  sepia_tail(src, dst, width);
}

void marco_row_neon(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,
                    uint32_t height) {
  marco_row_by_spans<NeonFrameSpans>(src, dst, width, y, height);
}

}  // namespace brenvik

#endif
