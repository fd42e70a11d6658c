// SSE2 row kernels: the x86-64 baseline, so every x86-64 CPU runs them.
// Four pixels per step; each pixel is one 32-bit lane r | g << 8 | b << 16 |
// a << 24 (memory order R, G, B, A).
#include "conversions/kernels/row_kernels.h"

#if defined(BRENVIK_KERNELS_X86)

#include <emmintrin.h>

#include "conversions/kernels/row_portable.h"

namespace brenvik {
namespace {

inline __m128i load4(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store4(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

inline __m128i alpha_of(__m128i pixels) {
  return _mm_and_si128(pixels, _mm_set1_epi32(static_cast<int>(0xFF000000u)));
}

// (r + g + b) / 3 as (sum x 21846) >> 16, exact for sums up to 765; the sum
// times 21846 stays below 2^24, so the quotient is byte 2 of the lane.
inline __m128i grises4(__m128i x) {
  const __m128i red_blue = _mm_and_si128(x, _mm_set1_epi32(0x00FF00FF));
  const __m128i green = _mm_and_si128(_mm_srli_epi32(x, 8), _mm_set1_epi32(0xFF));
  const __m128i sums = _mm_add_epi16(red_blue, green);  // 16-bit r + g, b
  const __m128i scaled = _mm_madd_epi16(sums, _mm_set1_epi16(21846));
  const __m128i v = _mm_srli_epi32(scaled, 16);
  const __m128i vv = _mm_mullo_epi16(v, _mm_set1_epi32(0x0101));  // v in bytes 0 and 1
  const __m128i v2 = _mm_and_si128(scaled, _mm_set1_epi32(0x00FF0000));
  return _mm_or_si128(_mm_or_si128(vv, v2), alpha_of(x));
}

// N = wr x r + wg x g + wb x b as 32-bit lanes: the 16-bit halves of the
// lane hold (r, b) and (g, a), so two multiply-adds give the three products.
inline __m128i weighted_sum(__m128i red_blue, __m128i green_alpha, const SepiaWeights& w) {
  const __m128i rb = _mm_madd_epi16(
      red_blue, _mm_set1_epi32(static_cast<int>(w.red | (w.blue << 16))));
  const __m128i g = _mm_madd_epi16(green_alpha, _mm_set1_epi32(static_cast<int>(w.green)));
  return _mm_add_epi32(rb, g);
}

// floor(N / 1000) = ((N >> 3) x 33555) >> 22 for every N up to 344505 (the
// largest sum, 1351 x 255): N >> 3 fits an unsigned 16-bit lane, so the
// product's high half is one multiply, then a shift by 6. The clamp at 255
// is the unsigned saturation of the final pack.
inline __m128i sepia4(__m128i x) {
  const __m128i red_blue = _mm_and_si128(x, _mm_set1_epi32(0x00FF00FF));
  const __m128i green_alpha = _mm_srli_epi16(x, 8);
  const __m128i n_red = weighted_sum(red_blue, green_alpha, kSepiaMatrix[0]);
  const __m128i n_green = weighted_sum(red_blue, green_alpha, kSepiaMatrix[1]);
  const __m128i n_blue = weighted_sum(red_blue, green_alpha, kSepiaMatrix[2]);
  // 16-bit lanes (red, green) and (blue, 0) per pixel.
  const __m128i green_high =
      _mm_and_si128(_mm_slli_epi32(n_green, 13), _mm_set1_epi32(static_cast<int>(0xFFFF0000u)));
  const __m128i red_green = _mm_or_si128(_mm_srli_epi32(n_red, 3), green_high);
  const __m128i blue = _mm_srli_epi32(n_blue, 3);
  const __m128i k = _mm_set1_epi16(static_cast<short>(33555));
  const __m128i rg = _mm_srli_epi16(_mm_mulhi_epu16(red_green, k), 6);
  const __m128i b0 = _mm_srli_epi16(_mm_mulhi_epu16(blue, k), 6);
  // (r, g, b, 0) in 16-bit lanes, two pixels per register, packed to bytes.
  const __m128i bytes =
      _mm_packus_epi16(_mm_unpacklo_epi32(rg, b0), _mm_unpackhi_epi32(rg, b0));
  return _mm_or_si128(bytes, alpha_of(x));
}

template <__m128i (*Step)(__m128i), void (*Tail)(const uint8_t*, uint8_t*, uint32_t)>
inline void position_free_row(const uint8_t* src, uint8_t* dst, uint32_t width) {
  uint32_t x = 0;
  // Two independent vectors a step; both are loaded before either is stored.
  for (; width - x >= 8; x += 8) {
    const size_t at = 4 * static_cast<size_t>(x);
    const auto a = load4(src + at);
    const auto b = load4(src + at + 4 * 4);
    store4(dst + at, Step(a));
    store4(dst + at + 4 * 4, Step(b));
  }
  for (; width - x >= 4; x += 4) {
    const size_t at = 4 * static_cast<size_t>(x);
    store4(dst + at, Step(load4(src + at)));
  }
  const size_t at = 4 * static_cast<size_t>(x);
  Tail(src + at, dst + at, width - x);
}

struct Sse2FrameSpans {
  static inline void black(const uint8_t* src, uint8_t* dst, uint32_t count) {
    uint32_t i = 0;
    for (; count - i >= 4; i += 4) {
      const size_t at = 4 * static_cast<size_t>(i);
      store4(dst + at, alpha_of(load4(src + at)));
    }
    const size_t at = 4 * static_cast<size_t>(i);
    PortableFrameSpans::black(src + at, dst + at, count - i);
  }
  static inline void copy(const uint8_t* src, uint8_t* dst, uint32_t count) {
    uint32_t i = 0;
    // Four vectors a step: a plain copy is bound by loads and stores alone.
    for (; count - i >= 16; i += 16) {
      const size_t at = 4 * static_cast<size_t>(i);
      const __m128i a = load4(src + at), b = load4(src + at + 4 * 4),
                c = load4(src + at + 8 * 4), d = load4(src + at + 12 * 4);
      store4(dst + at, a);
      store4(dst + at + 4 * 4, b);
      store4(dst + at + 8 * 4, c);
      store4(dst + at + 12 * 4, d);
    }
    for (; count - i >= 4; i += 4) {
      const size_t at = 4 * static_cast<size_t>(i);
      store4(dst + at, load4(src + at));
    }
    const size_t at = 4 * static_cast<size_t>(i);
    PortableFrameSpans::copy(src + at, dst + at, count - i);
  }
};

}  // namespace

void grises_row_sse2(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t, uint32_t) {
  position_free_row<grises4, grises_tail>(src, dst, width);
}

void sepia_row_sse2(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t, uint32_t) {
  position_free_row<sepia4, sepia_tail>(src, dst, width);
}

void marco_row_sse2(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,
                    uint32_t height) {
  marco_row_by_spans<Sse2FrameSpans>(src, dst, width, y, height);
}

}  // namespace brenvik

#endif
