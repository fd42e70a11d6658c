// NEON row kernels for armeabi-v7a (NEON is part of that ABI) and arm64-v8a:
// the same intrinsics serve both, but for arm64's sepia loop, which is
// assembly. Gray and sepia take sixteen pixels per step (sepia eight on
// armeabi-v7a), loaded as four byte planes (R, G, B, A); the frame's spans
// take 32 (eight q registers, 128 bytes), then 16, then four.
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
constexpr int16_t kSepiaQuotientNeon = 16777;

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

#if defined(__aarch64__)
// arm64: sixteen pixels a pass as four q-register planes, written as
// assembly in an order for the in-order little cores (Cortex-A55, A510), on
// which a result used before its latency has passed stalls the pipeline: the
// same arithmetic in intrinsics, as clang ordered it, took 4.31 and 3.50
// cycles a pixel by LLVM 19's models.
// The arithmetic is that of armeabi-v7a's sepia8 below, for each half of 8
// pixels (umull for the low half of each plane, umull2 for the high one, one
// copy of each byte weight serving both): Y and E for red and green, blue's
// two partial sums, the quotients by sqrdmulh and uqshrn. The next pass's
// pixels are loaded while this one's quotients are computed (on the last
// pass, this pass's own pixels again, so that nothing past the row is read);
// results go to v8-v11, alpha copied, so that the load may overwrite the
// planes before the store.
constexpr uint32_t kSepiaStep = 16;

void sepia_passes(const uint8_t* src, uint8_t* dst, uint32_t passes) {
  constexpr SepiaSums k = kSepiaSums;
  static_assert(k.e[0] < 0 && k.e[1] > 0 && k.e[2] == 0, "E is e_g g - e_r r");
  using Blue = SepiaRow<2>;
  static_assert(Blue::kR.b == 0 && Blue::kB.a == 0 && Blue::kR.a != 0 && Blue::kG.a != 0 &&
                    Blue::kG.b != 0 && Blue::kB.b != 0,
                "the assembly forms blue as A = a_r r + a_g g and B = b_g g + b_b b");
  const uint8x16_t y_r = vdupq_n_u8(static_cast<uint8_t>(k.y[0]));
  const uint8x16_t y_g = vdupq_n_u8(static_cast<uint8_t>(k.y[1]));
  const uint8x16_t y_b = vdupq_n_u8(static_cast<uint8_t>(k.y[2]));
  const uint8x16_t e_g = vdupq_n_u8(static_cast<uint8_t>(k.e[1]));
  const uint8x16_t e_r = vdupq_n_u8(static_cast<uint8_t>(-k.e[0]));
  const uint8x16_t a_r = vdupq_n_u8(static_cast<uint8_t>(Blue::kR.a));
  const uint8x16_t a_g = vdupq_n_u8(static_cast<uint8_t>(Blue::kG.a));
  const uint8x16_t b_g = vdupq_n_u8(static_cast<uint8_t>(Blue::kG.b));
  const uint8x16_t b_b = vdupq_n_u8(static_cast<uint8_t>(Blue::kB.b));
  const int16x8_t quotient = vdupq_n_s16(kSepiaQuotientNeon);
  const uint8_t *next, *prev;
  __asm__ volatile(
      "ld4 {v16.16b, v17.16b, v18.16b, v19.16b}, [%[src]], #64\n"
      "1:\n"
      "sub %[prev], %[src], #64\n"
      "mov v11.16b, v19.16b\n"
      "subs %w[steps], %w[steps], #1\n"
      "umull v22.8h, v17.8b, %[e_g].8b\n"
      "umull v26.8h, v17.8b, %[b_g].8b\n"
      "umull v20.8h, v16.8b, %[y_r].8b\n"
      "umull v24.8h, v16.8b, %[a_r].8b\n"
      "csel %[next], %[src], %[prev], ne\n"
      "add %[src], %[src], #64\n"
      "umull2 v21.8h, v16.16b, %[y_r].16b\n"
      "umlal v20.8h, v17.8b, %[y_g].8b\n"
      "umlal v26.8h, v18.8b, %[b_b].8b\n"
      "umlsl v22.8h, v16.8b, %[e_r].8b\n"
      "umlal v24.8h, v17.8b, %[a_g].8b\n"
      "umull2 v25.8h, v16.16b, %[a_r].16b\n"
      "umull2 v27.8h, v17.16b, %[b_g].16b\n"
      "umlal2 v21.8h, v17.16b, %[y_g].16b\n"
      "umull2 v23.8h, v17.16b, %[e_g].16b\n"
      "umlal v20.8h, v18.8b, %[y_b].8b\n"
      "usra v24.8h, v26.8h, #3\n"
      "umlal2 v25.8h, v17.16b, %[a_g].16b\n"
      "umlal2 v27.8h, v18.16b, %[b_b].16b\n"
      "umlsl2 v23.8h, v16.16b, %[e_r].16b\n"
      "umlal2 v21.8h, v18.16b, %[y_b].16b\n"
      "sqrdmulh v24.8h, v24.8h, %[k].h[0]\n"
      "add v26.8h, v20.8h, v22.8h\n"
      "sshr v22.8h, v22.8h, #3\n"
      "usra v25.8h, v27.8h, #3\n"
      "add v27.8h, v21.8h, v23.8h\n"
      "sshr v23.8h, v23.8h, #3\n"
      "add v22.8h, v22.8h, v20.8h\n"
      "usra v20.8h, v26.8h, #3\n"
      "add v23.8h, v23.8h, v21.8h\n"
      "usra v21.8h, v27.8h, #3\n"
      "sqrdmulh v20.8h, v20.8h, %[k].h[0]\n"
      "sqrdmulh v22.8h, v22.8h, %[k].h[0]\n"
      "sqrdmulh v23.8h, v23.8h, %[k].h[0]\n"
      "sqrdmulh v25.8h, v25.8h, %[k].h[0]\n"
      "uqshrn v10.8b, v24.8h, #6\n"
      "sqrdmulh v21.8h, v21.8h, %[k].h[0]\n"
      "uqshrn v9.8b, v22.8h, #6\n"
      "uqshrn v8.8b, v20.8h, #6\n"
      "ld4 {v16.16b, v17.16b, v18.16b, v19.16b}, [%[next]]\n"
      "uqshrn2 v10.16b, v25.8h, #6\n"
      "uqshrn2 v8.16b, v21.8h, #6\n"
      "uqshrn2 v9.16b, v23.8h, #6\n"
      "st4 {v8.16b, v9.16b, v10.16b, v11.16b}, [%[dst]], #64\n"
      "b.ne 1b\n"
      : [src] "+r"(src), [dst] "+r"(dst), [steps] "+r"(passes), [next] "=&r"(next),
        [prev] "=&r"(prev)
      : [y_r] "w"(y_r), [y_g] "w"(y_g), [y_b] "w"(y_b), [e_g] "w"(e_g), [e_r] "w"(e_r),
        [a_r] "w"(a_r), [a_g] "w"(a_g), [b_g] "w"(b_g), [b_b] "w"(b_b), [k] "x"(quotient)
      : "cc", "memory", "v8", "v9", "v10", "v11", "v16", "v17", "v18", "v19", "v20", "v21",
        "v22", "v23", "v24", "v25", "v26", "v27");
}
#else
// Steps 2 and 3: floor(M / 125), clamped at 255.
inline uint8x8_t sepia_quotient8(uint16x8_t m) {
  const int16x8_t t = vqrdmulhq_n_s16(vreinterpretq_s16_u16(m), kSepiaQuotientNeon);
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

// Eight pixels loaded as four d-register planes: every multiply is then the
// 8-lane form against one d register of byte weights, which stay in
// registers.
inline uint8x8x4_t sepia8(const uint8x8x4_t& p) {
  uint8x8x4_t out;
  sepia_red_green8(p.val[0], p.val[1], p.val[2], out.val[0], out.val[1]);
  out.val[2] = sepia_quotient8(SepiaRow<2>::m8(p.val[0], p.val[1], p.val[2]));
  out.val[3] = p.val[3];
  return out;
}

// armeabi-v7a: eight pixels a step; with half of arm64's registers (16 q
// registers against 32) every 32-bit model does better so than with 16.
constexpr uint32_t kSepiaStep = 8;
inline void sepia_passes(const uint8_t* src, uint8_t* dst, uint32_t passes) {
  for (; passes != 0; --passes) {
    vst4_u8(dst, sepia8(vld4_u8(src)));
    src += 4 * kSepiaStep;
    dst += 4 * kSepiaStep;
  }
}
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

// The frame's spans: 32 pixels (eight q registers, 128 bytes) a pass, then
// 16, then 4 at a time, then the portable rule. Every load of a pass comes
// before its stores, so a span copied over itself is still right. The passes
// are counted down to zero, one flag-setting subtract each. By the Cortex-A510
// model (an in-order core) 64 bytes a pass kept the black span's masks
// waiting on their loads: 0.69 cycles a pixel against CopyRow_NEON's 0.50;
// 128 bytes a pass take 0.44.
struct NeonFrameSpans {
  template <typename Op>
  static inline void pass16(const uint8_t* src, uint8_t* dst, Op op) {
    const uint8x16_t a = vld1q_u8(src), b = vld1q_u8(src + 16);
    const uint8x16_t c = vld1q_u8(src + 32), d = vld1q_u8(src + 48);
    vst1q_u8(dst, op(a));
    vst1q_u8(dst + 16, op(b));
    vst1q_u8(dst + 32, op(c));
    vst1q_u8(dst + 48, op(d));
  }
  template <typename Op>
  static inline void each(const uint8_t* src, uint8_t* dst, uint32_t count, Op op) {
    for (uint32_t passes = count / 32; passes != 0; --passes) {
      const uint8x16_t a = vld1q_u8(src), b = vld1q_u8(src + 16);
      const uint8x16_t c = vld1q_u8(src + 32), d = vld1q_u8(src + 48);
      const uint8x16_t e = vld1q_u8(src + 64), f = vld1q_u8(src + 80);
      const uint8x16_t g = vld1q_u8(src + 96), h = vld1q_u8(src + 112);
      vst1q_u8(dst, op(a));
      vst1q_u8(dst + 16, op(b));
      vst1q_u8(dst + 32, op(c));
      vst1q_u8(dst + 48, op(d));
      vst1q_u8(dst + 64, op(e));
      vst1q_u8(dst + 80, op(f));
      vst1q_u8(dst + 96, op(g));
      vst1q_u8(dst + 112, op(h));
      src += 128;
      dst += 128;
    }
    if ((count & 16) != 0) {
      pass16(src, dst, op);
      src += 64;
      dst += 64;
    }
    for (count &= 15; count >= 4; count -= 4) {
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
  const uint32_t passes = width / kSepiaStep;
  if (passes != 0) sepia_passes(src, dst, passes);
  const size_t done = 4 * static_cast<size_t>(passes) * kSepiaStep;
  sepia_tail(src + done, dst + done, width % kSepiaStep);
}

void marco_row_neon(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,
                    uint32_t height) {
  marco_row_by_spans<NeonFrameSpans>(src, dst, width, y, height);
}

}  // namespace brenvik

#endif
