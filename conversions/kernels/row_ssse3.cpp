// SSSE3 row kernels, for both x86 ABIs: the baseline of Android x86 (and
// below the SSE4.2 baseline of Android x86_64), taken at run time on other
// x86-64 systems whose CPU has it (see native_entry/kernel_choice.cpp).
// Only these functions are compiled for SSSE3, through the target attribute,
// so the rest of the library stays runnable on any x86-64 CPU. The schedule
// is tuned for Silvermont-class Atoms, the in-order-ish cores that run this
// path on real devices; the out-of-order cores lose nothing by it.
// Four pixels per vector; each pixel is one 32-bit lane r | g << 8 | b << 16 |
// a << 24 (memory order R, G, B, A). Each kernel also comes with streaming
// stores (the *_stream names), for pictures larger than the caches.
#include "conversions/kernels/row_kernels.h"

#if defined(BRENVIK_KERNELS_X86)

#include <tmmintrin.h>

#include "conversions/kernels/row_portable.h"

#define BRENVIK_SSSE3 __attribute__((target("ssse3,tune=silvermont")))

namespace brenvik {
namespace {

BRENVIK_SSSE3 inline __m128i load4(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
BRENVIK_SSSE3 inline void store4(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
// A streaming store: p is aligned to the vector.
BRENVIK_SSSE3 inline void stream4(uint8_t* p, __m128i v) {
  _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
}

BRENVIK_SSSE3 inline __m128i alpha_of(__m128i pixels) {
  return _mm_and_si128(pixels, _mm_set1_epi32(static_cast<int>(0xFF000000u)));
}

// (r + g + b) / 3 as (sum x 21846) >> 16, exact for sums up to 765; the sum
// times 21846 stays below 2^24, so the quotient is byte 2 of the lane.
BRENVIK_SSSE3 inline __m128i grises4(__m128i x) {
  // Unsigned bytes times (1, 1, 1, 0): 16-bit r + g and b.
  const __m128i sums = _mm_maddubs_epi16(x, _mm_set1_epi32(0x00010101));
  const __m128i scaled = _mm_madd_epi16(sums, _mm_set1_epi16(21846));
  const __m128i spread = _mm_setr_epi8(2, 2, 2, -1, 6, 6, 6, -1, 10, 10, 10, -1, 14, 14, 14, -1);
  return _mm_or_si128(_mm_shuffle_epi8(scaled, spread), alpha_of(x));
}

// N = wr x r + wg x g + wb x b for one output channel, exactly, as 32-bit
// lanes, from the pixel's bytes rearranged as (g, r, g, b): unsigned bytes
// times signed byte weights (u0, u1, u2, u3) summed in pairs give the 16-bit
// halves u0 g + u1 r and u2 g + u3 b, and a multiply-add by (k0, k1) gives
//   N = k0 (u0 g + u1 r) + k1 (u2 g + u3 b).
// The factoring (kFactoredSepia, checked against the matrix) is the AVX2
// kernels' one.
BRENVIK_SSSE3 inline __m128i weighted_sum(__m128i grgb, const FactoredSepiaWeights& f) {
  const __m128i halves = _mm_maddubs_epi16(grgb, _mm_set1_epi32(f.byte_weights()));
  return _mm_madd_epi16(halves, _mm_set1_epi32(f.word_weights()));
}

// floor(N / 1000) = ((N >> 3) x 33555) >> 22 for every N up to 344505 (the
// largest sum, 1351 x 255): N >> 3 fits an unsigned 16-bit lane, so the
// product's high half is one multiply, then a shift by 6. The clamp at 255
// is the unsigned saturation of the final pack.
BRENVIK_SSSE3 inline __m128i sepia4(__m128i x) {
  const __m128i to_grgb = _mm_setr_epi8(1, 0, 1, 2, 5, 4, 5, 6, 9, 8, 9, 10, 13, 12, 13, 14);
  const __m128i grgb = _mm_shuffle_epi8(x, to_grgb);
  const __m128i n_red = weighted_sum(grgb, kFactoredSepia[0]);
  const __m128i n_green = weighted_sum(grgb, kFactoredSepia[1]);
  const __m128i n_blue = weighted_sum(grgb, kFactoredSepia[2]);
  // 16-bit lanes (N_red >> 3, N_green >> 3) and (N_blue >> 3, 0) per pixel.
  const __m128i green_high =
      _mm_and_si128(_mm_slli_epi32(n_green, 13), _mm_set1_epi32(static_cast<int>(0xFFFF0000u)));
  const __m128i red_green = _mm_or_si128(_mm_srli_epi32(n_red, 3), green_high);
  const __m128i blue = _mm_srli_epi32(n_blue, 3);
  // (r, g, b, 0) in 16-bit lanes, two pixels per register, divided, then
  // packed to bytes.
  const __m128i k = _mm_set1_epi16(static_cast<short>(33555));
  const __m128i low = _mm_srli_epi16(_mm_mulhi_epu16(_mm_unpacklo_epi32(red_green, blue), k), 6);
  const __m128i high = _mm_srli_epi16(_mm_mulhi_epu16(_mm_unpackhi_epi32(red_green, blue), k), 6);
  return _mm_or_si128(_mm_packus_epi16(low, high), alpha_of(x));
}

// Gray's step is short: four vectors a pass keep the Atom's two pipes busy.
struct Grises4 {
  static constexpr bool kFourVectors = true;
  BRENVIK_SSSE3 static inline __m128i step(__m128i x) { return grises4(x); }
  static inline void tail(const uint8_t* s, uint8_t* d, uint32_t n) { grises_tail(s, d, n); }
};
struct Sepia4 {
  static constexpr bool kFourVectors = false;
  BRENVIK_SSSE3 static inline __m128i step(__m128i x) { return sepia4(x); }
  static inline void tail(const uint8_t* s, uint8_t* d, uint32_t n) { sepia_tail(s, d, n); }
};

template <typename Kernel>
BRENVIK_SSSE3 inline void position_free_row(const uint8_t* src, uint8_t* dst, uint32_t width) {
  uint32_t x = 0;
  if constexpr (Kernel::kFourVectors) {
    for (; width - x >= 16; x += 16) {
      const size_t at = 4 * static_cast<size_t>(x);
      const __m128i a = load4(src + at), b = load4(src + at + 4 * 4),
                    c = load4(src + at + 8 * 4), d = load4(src + at + 12 * 4);
      store4(dst + at, Kernel::step(a));
      store4(dst + at + 4 * 4, Kernel::step(b));
      store4(dst + at + 8 * 4, Kernel::step(c));
      store4(dst + at + 12 * 4, Kernel::step(d));
    }
  }
  // Two independent vectors a step; all are loaded before any is stored.
  for (; width - x >= 8; x += 8) {
    const size_t at = 4 * static_cast<size_t>(x);
    const __m128i a = load4(src + at);
    const __m128i b = load4(src + at + 4 * 4);
    store4(dst + at, Kernel::step(a));
    store4(dst + at + 4 * 4, Kernel::step(b));
  }
  for (; width - x >= 4; x += 4) {
    const size_t at = 4 * static_cast<size_t>(x);
    store4(dst + at, Kernel::step(load4(src + at)));
  }
  const size_t at = 4 * static_cast<size_t>(x);
  Kernel::tail(src + at, dst + at, width - x);
}

// Streaming stores fill whole 64-byte lines: ordinary stores up to the
// destination's first line boundary and after its last whole line (so that
// no line gets both), streaming stores for the lines between.
template <typename Kernel>
BRENVIK_SSSE3 inline void position_free_row_stream(const uint8_t* src, uint8_t* dst, uint32_t width) {
  const uint32_t head = pixels_before_line(dst, width);
  const uint32_t lines_end = head + ((width - head) & ~15u);
  position_free_row<Kernel>(src, dst, head);
  for (uint32_t x = head; x != lines_end; x += 8) {
    const size_t at = 4 * static_cast<size_t>(x);
    const __m128i a = load4(src + at);
    const __m128i b = load4(src + at + 4 * 4);
    stream4(dst + at, Kernel::step(a));
    stream4(dst + at + 4 * 4, Kernel::step(b));
  }
  const size_t at = 4 * static_cast<size_t>(lines_end);
  position_free_row<Kernel>(src + at, dst + at, width - lines_end);
}

struct Ssse3FrameSpans {
  BRENVIK_SSSE3 static inline void black(const uint8_t* src, uint8_t* dst, uint32_t count) {
    uint32_t i = 0;
    for (; count - i >= 4; i += 4) {
      const size_t at = 4 * static_cast<size_t>(i);
      store4(dst + at, alpha_of(load4(src + at)));
    }
    const size_t at = 4 * static_cast<size_t>(i);
    PortableFrameSpans::black(src + at, dst + at, count - i);
  }
  BRENVIK_SSSE3 static inline void copy(const uint8_t* src, uint8_t* dst, uint32_t count) {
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

// The same spans with streaming stores for their whole lines (see
// position_free_row_stream).
struct Ssse3FrameSpansStream {
  BRENVIK_SSSE3 static inline void black(const uint8_t* src, uint8_t* dst, uint32_t count) {
    const uint32_t head = pixels_before_line(dst, count);
    const uint32_t lines_end = head + ((count - head) & ~15u);
    Ssse3FrameSpans::black(src, dst, head);
    for (uint32_t i = head; i != lines_end; i += 4) {
      const size_t at = 4 * static_cast<size_t>(i);
      stream4(dst + at, alpha_of(load4(src + at)));
    }
    const size_t at = 4 * static_cast<size_t>(lines_end);
    Ssse3FrameSpans::black(src + at, dst + at, count - lines_end);
  }
  BRENVIK_SSSE3 static inline void copy(const uint8_t* src, uint8_t* dst, uint32_t count) {
    const uint32_t head = pixels_before_line(dst, count);
    const uint32_t lines_end = head + ((count - head) & ~15u);
    Ssse3FrameSpans::copy(src, dst, head);
    for (uint32_t i = head; i != lines_end; i += 4) {
      const size_t at = 4 * static_cast<size_t>(i);
      stream4(dst + at, load4(src + at));
    }
    const size_t at = 4 * static_cast<size_t>(lines_end);
    Ssse3FrameSpans::copy(src + at, dst + at, count - lines_end);
  }
};

}  // namespace

BRENVIK_SSSE3 void grises_row_ssse3(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t,
                                    uint32_t) {
  position_free_row<Grises4>(src, dst, width);
}
BRENVIK_SSSE3 void grises_row_ssse3_stream(const uint8_t* src, uint8_t* dst, uint32_t width,
                                           uint32_t, uint32_t) {
  position_free_row_stream<Grises4>(src, dst, width);
}

BRENVIK_SSSE3 void sepia_row_ssse3(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t,
                                   uint32_t) {
  position_free_row<Sepia4>(src, dst, width);
}
BRENVIK_SSSE3 void sepia_row_ssse3_stream(const uint8_t* src, uint8_t* dst, uint32_t width,
                                          uint32_t, uint32_t) {
  position_free_row_stream<Sepia4>(src, dst, width);
}

BRENVIK_SSSE3 void marco_row_ssse3(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,
                                   uint32_t height) {
  marco_row_by_spans<Ssse3FrameSpans>(src, dst, width, y, height);
}
BRENVIK_SSSE3 void marco_row_ssse3_stream(const uint8_t* src, uint8_t* dst, uint32_t width,
                                          uint32_t y, uint32_t height) {
  marco_row_by_spans<Ssse3FrameSpansStream>(src, dst, width, y, height);
}

}  // namespace brenvik

#endif
