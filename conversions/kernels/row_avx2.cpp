// AVX2 row kernels, taken at run time where the CPU has AVX2 (see
// native_entry/kernel_choice.cpp). Only these functions are compiled for
// AVX2, through the target attribute, so the file needs no special flags and
// nothing of it runs on a CPU without AVX2 unless chosen.
// Eight pixels per step; each pixel is one 32-bit lane r | g << 8 | b << 16 |
// a << 24 (memory order R, G, B, A). 256-bit shuffles, blends and packs work
// within each 128-bit half, which keeps pixels in order here since every
// step maps a lane to the same lane.
#include "conversions/kernels/row_kernels.h"

#if defined(BRENVIK_KERNELS_X86)

#include <immintrin.h>

#include "conversions/kernels/row_portable.h"

#define BRENVIK_AVX2 __attribute__((target("avx2")))

namespace brenvik {
namespace {

BRENVIK_AVX2 inline __m256i load8(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
BRENVIK_AVX2 inline void store8(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

BRENVIK_AVX2 inline __m256i alpha_of(__m256i pixels) {
  return _mm256_and_si256(pixels, _mm256_set1_epi32(static_cast<int>(0xFF000000u)));
}

// (r + g + b) / 3 as (sum x 21846) >> 16, exact for sums up to 765; the
// product stays below 2^24, so the quotient is byte 2 of the lane.
BRENVIK_AVX2 inline __m256i grises8(__m256i x) {
  // Unsigned bytes times (1, 1, 1, 0): 16-bit r + g and b.
  const __m256i sums = _mm256_maddubs_epi16(x, _mm256_set1_epi32(0x00010101));
  const __m256i scaled = _mm256_madd_epi16(sums, _mm256_set1_epi16(21846));
  const __m256i spread = _mm256_setr_epi8(2, 2, 2, -1, 6, 6, 6, -1, 10, 10, 10, -1, 14, 14, 14, -1,
                                          2, 2, 2, -1, 6, 6, 6, -1, 10, 10, 10, -1, 14, 14, 14, -1);
  return _mm256_or_si256(_mm256_shuffle_epi8(scaled, spread), alpha_of(x));
}

// N = wr x r + wg x g + wb x b as 32-bit lanes: the 16-bit halves of the
// lane hold (r, b) and (g, a), so two multiply-adds give the three products.
BRENVIK_AVX2 inline __m256i weighted_sum(__m256i red_blue, __m256i green_alpha,
                                         const SepiaWeights& w) {
  const __m256i rb = _mm256_madd_epi16(
      red_blue, _mm256_set1_epi32(static_cast<int>(w.red | (w.blue << 16))));
  const __m256i g = _mm256_madd_epi16(green_alpha, _mm256_set1_epi32(static_cast<int>(w.green)));
  return _mm256_add_epi32(rb, g);
}

// floor(N / 1000) = ((N >> 3) x 33555) >> 22 for every N up to 344505 (the
// largest sum, 1351 x 255): N >> 3 fits an unsigned 16-bit lane, so the
// product's high half is one multiply, then a shift by 6. The clamp at 255
// is the unsigned saturation of the final pack.
BRENVIK_AVX2 inline __m256i sepia8(__m256i x) {
  const __m256i red_blue = _mm256_and_si256(x, _mm256_set1_epi32(0x00FF00FF));
  const __m256i green_alpha = _mm256_srli_epi16(x, 8);
  const __m256i n_red = weighted_sum(red_blue, green_alpha, kSepiaMatrix[0]);
  const __m256i n_green = weighted_sum(red_blue, green_alpha, kSepiaMatrix[1]);
  const __m256i n_blue = weighted_sum(red_blue, green_alpha, kSepiaMatrix[2]);
  // 16-bit lanes (N_red >> 3, N_green >> 3): the high half of N_green << 13.
  const __m256i red_green =
      _mm256_blend_epi16(_mm256_srli_epi32(n_red, 3), _mm256_slli_epi32(n_green, 13), 0xAA);
  const __m256i blue = _mm256_srli_epi32(n_blue, 3);
  const __m256i k = _mm256_set1_epi16(static_cast<short>(33555));
  const __m256i rg = _mm256_srli_epi16(_mm256_mulhi_epu16(red_green, k), 6);
  // (blue, alpha): alpha is the high half of green_alpha.
  const __m256i ba =
      _mm256_blend_epi16(_mm256_srli_epi16(_mm256_mulhi_epu16(blue, k), 6), green_alpha, 0xAA);
  // (r, g, b, a) in 16-bit lanes, two pixels per 128-bit half, packed to
  // bytes with unsigned saturation.
  return _mm256_packus_epi16(_mm256_unpacklo_epi32(rg, ba), _mm256_unpackhi_epi32(rg, ba));
}

struct Grises8 {
  BRENVIK_AVX2 static inline __m256i step(__m256i x) { return grises8(x); }
  static inline void tail(const uint8_t* s, uint8_t* d, uint32_t n) { grises_tail(s, d, n); }
};
struct Sepia8 {
  BRENVIK_AVX2 static inline __m256i step(__m256i x) { return sepia8(x); }
  static inline void tail(const uint8_t* s, uint8_t* d, uint32_t n) { sepia_tail(s, d, n); }
};

template <typename Kernel>
BRENVIK_AVX2 inline void position_free_row(const uint8_t* src, uint8_t* dst, uint32_t width) {
  uint32_t x = 0;
  // Two independent vectors a step; both are loaded before either is stored.
  for (; width - x >= 16; x += 16) {
    const size_t at = 4 * static_cast<size_t>(x);
    const auto a = load8(src + at);
    const auto b = load8(src + at + 4 * 8);
    store8(dst + at, Kernel::step(a));
    store8(dst + at + 4 * 8, Kernel::step(b));
  }
  for (; width - x >= 8; x += 8) {
    const size_t at = 4 * static_cast<size_t>(x);
    store8(dst + at, Kernel::step(load8(src + at)));
  }
  const size_t at = 4 * static_cast<size_t>(x);
  Kernel::tail(src + at, dst + at, width - x);
}

struct Avx2FrameSpans {
  BRENVIK_AVX2 static inline void black(const uint8_t* src, uint8_t* dst, uint32_t count) {
    uint32_t i = 0;
    for (; count - i >= 8; i += 8) {
      const size_t at = 4 * static_cast<size_t>(i);
      store8(dst + at, alpha_of(load8(src + at)));
    }
    const size_t at = 4 * static_cast<size_t>(i);
    PortableFrameSpans::black(src + at, dst + at, count - i);
  }
  BRENVIK_AVX2 static inline void copy(const uint8_t* src, uint8_t* dst, uint32_t count) {
    uint32_t i = 0;
    // Four vectors a step: a plain copy is bound by loads and stores alone.
    for (; count - i >= 32; i += 32) {
      const size_t at = 4 * static_cast<size_t>(i);
      const __m256i a = load8(src + at), b = load8(src + at + 4 * 8),
                c = load8(src + at + 8 * 8), d = load8(src + at + 12 * 8);
      store8(dst + at, a);
      store8(dst + at + 4 * 8, b);
      store8(dst + at + 8 * 8, c);
      store8(dst + at + 12 * 8, d);
    }
    for (; count - i >= 8; i += 8) {
      const size_t at = 4 * static_cast<size_t>(i);
      store8(dst + at, load8(src + at));
    }
    const size_t at = 4 * static_cast<size_t>(i);
    PortableFrameSpans::copy(src + at, dst + at, count - i);
  }
};

}  // namespace

BRENVIK_AVX2 void grises_row_avx2(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t,
                                  uint32_t) {
  position_free_row<Grises8>(src, dst, width);
}

BRENVIK_AVX2 void sepia_row_avx2(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t,
                                 uint32_t) {
  position_free_row<Sepia8>(src, dst, width);
}

BRENVIK_AVX2 void marco_row_avx2(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,
                                 uint32_t height) {
  marco_row_by_spans<Avx2FrameSpans>(src, dst, width, y, height);
}

}  // namespace brenvik

#endif
