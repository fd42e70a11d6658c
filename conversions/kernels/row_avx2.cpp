// AVX2 row kernels, taken at run time where the CPU has AVX2 (see
// native_entry/kernel_choice.cpp), on both x86 ABIs. Only these functions
// are compiled for AVX2, through the target attribute: the file needs no
// special flags, and the rest of the library stays runnable on any x86 CPU.
// Each kernel also comes with streaming stores (the *_stream names), for
// pictures larger than the caches.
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
// A streaming store: p is aligned to the vector.
BRENVIK_AVX2 inline void stream8(uint8_t* p, __m256i v) {
  _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
}

// The stores of a loop, and how far ahead it asks for its source: the
// streaming loops run on pictures larger than the caches, where reads
// further ahead keep more of them in flight.
struct Cached {
  static constexpr uintptr_t kAhead = 1024;
  BRENVIK_AVX2 static inline void put(uint8_t* p, __m256i v) { store8(p, v); }
};
struct Streaming {
  static constexpr uintptr_t kAhead = 2048;
  BRENVIK_AVX2 static inline void put(uint8_t* p, __m256i v) { stream8(p, v); }
};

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

// Sepia, sixteen pixels (two vectors) at a time, in 16-bit lanes through
// the shared sums of kSepiaSums (row_portable.h), as the SSSE3 kernel does.
// Every step is within a 128-bit half, so the first output vector holds
// pixels 0 to 7 and the second 8 to 15.
BRENVIK_AVX2 inline __m256i quotient(__m256i m) {
  const __m256i k = _mm256_set1_epi16(static_cast<short>(kSepiaQuotient));
  return _mm256_srli_epi16(_mm256_mulhi_epu16(m, k), 6);
}
// kSplit shapes it for the cores that split every 256-bit operation in two
// (see sepia_row_avx2_split): there the byte blend runs only on the pipe of
// the multiplies, which sixteen multiplies a pass already fill, so the second
// output takes the source's alpha by an and and an or, which any pipe runs.
// Elsewhere two blends are the cheaper.
template <bool kSplit>
BRENVIK_AVX2 inline void sepia16(__m256i x0, __m256i x1, __m256i& out0, __m256i& out1) {
  // Each half's (r, g) pairs to its low 8 bytes, its (b, g) pairs to the high.
  const __m256i split = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 1, 6, 5, 10, 9, 14, 13,
                                         0, 1, 4, 5, 8, 9, 12, 13, 2, 1, 6, 5, 10, 9, 14, 13);
  __m256i s0 = _mm256_shuffle_epi8(x0, split);
  __m256i s1 = _mm256_shuffle_epi8(x1, split);
  // Left to itself, the compiler merges the split with the unpacks below.
  BRENVIK_OPAQUE(s0);
  BRENVIK_OPAQUE(s1);
  const __m256i rg = _mm256_unpacklo_epi64(s0, s1);
  const __m256i bg = _mm256_unpackhi_epi64(s0, s1);
  constexpr SepiaPairWeights w = kSepiaPairs;
  const __m256i y = _mm256_add_epi16(_mm256_maddubs_epi16(rg, _mm256_set1_epi16(w.y_rg)),
                                     _mm256_maddubs_epi16(bg, _mm256_set1_epi16(w.y_bg)));
  const __m256i e = _mm256_maddubs_epi16(rg, _mm256_set1_epi16(w.e_rg));
  const __m256i m_red = _mm256_add_epi16(y, _mm256_srli_epi16(_mm256_add_epi16(y, e), 3));
  const __m256i m_green = _mm256_add_epi16(y, _mm256_srai_epi16(e, 3));
  const __m256i y_less_d =
      _mm256_sub_epi16(y, _mm256_maddubs_epi16(rg, _mm256_set1_epi16(w.d_rg)));
  const __m256i l = _mm256_maddubs_epi16(bg, _mm256_set1_epi16(w.l_bg));
  const __m256i m_blue = _mm256_add_epi16(y_less_d, _mm256_srai_epi16(l, 3));
  // Bytes (r0..r7, g0..g7) of each half interleaved to (r, g) pairs; blue's
  // quotient lanes are (b, 0) pairs as they stand. Then the pairs to pixels
  // and the source's alpha.
  const __m256i to_pairs = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,
                                            0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  const __m256i red_green =
      _mm256_shuffle_epi8(_mm256_packus_epi16(quotient(m_red), quotient(m_green)), to_pairs);
  const __m256i blue = quotient(m_blue);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  out0 = _mm256_blendv_epi8(_mm256_unpacklo_epi16(red_green, blue), x0, alpha);
  if constexpr (kSplit) {
    out1 = _mm256_or_si256(_mm256_unpackhi_epi16(red_green, blue), _mm256_and_si256(x1, alpha));
  } else {
    out1 = _mm256_blendv_epi8(_mm256_unpackhi_epi16(red_green, blue), x1, alpha);
  }
}

// 32 pixels (two cache lines) a pass from x while end - x allows; returns
// where it stopped. The prefetch is position_free_row's.
template <typename Store, bool kSplit>
BRENVIK_AVX2 __attribute__((always_inline)) inline uint32_t sepia_passes(const uint8_t* src,
                                                                        uint8_t* dst, uint32_t x,
                                                                        uint32_t end) {
  for (; end - x >= 32; x += 32) {
    const size_t at = 4 * static_cast<size_t>(x);
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(src + at) + Store::kAhead;
    _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(ahead + 64), _MM_HINT_T0);
    const __m256i a = load8(src + at), b = load8(src + at + 4 * 8), c = load8(src + at + 8 * 8),
                  d = load8(src + at + 12 * 8);
    __m256i oa, ob, oc, od;
    sepia16<kSplit>(a, b, oa, ob);
    sepia16<kSplit>(c, d, oc, od);
    Store::put(dst + at, oa);
    Store::put(dst + at + 4 * 8, ob);
    Store::put(dst + at + 8 * 8, oc);
    Store::put(dst + at + 12 * 8, od);
  }
  return x;
}

// Sepia rows: 32 pixels a pass, then sixteen, then eight (the
// second half of that step is discarded), then the portable tail.
// Inlined into both kernels (the cycle script finds the loop by their symbols).
template <bool kSplit>
BRENVIK_AVX2 __attribute__((always_inline)) inline void sepia_row(const uint8_t* src, uint8_t* dst,
                                                                 uint32_t width) {
  uint32_t x = sepia_passes<Cached, kSplit>(src, dst, 0, width);
  for (; width - x >= 8; x += 8) {
    const size_t at = 4 * static_cast<size_t>(x);
    const __m256i a = load8(src + at);
    if (width - x >= 16) {
      __m256i oa, ob;
      sepia16<kSplit>(a, load8(src + at + 4 * 8), oa, ob);
      store8(dst + at, oa);
      store8(dst + at + 4 * 8, ob);
      x += 8;
    } else {
      __m256i oa, unused;
      sepia16<kSplit>(a, a, oa, unused);
      store8(dst + at, oa);
    }
  }
  const size_t at = 4 * static_cast<size_t>(x);
  sepia_tail(src + at, dst + at, width - x);
}

// The same with streaming stores for the destination's whole lines (see
// position_free_row_stream): two lines a pass, then one.
template <bool kSplit>
BRENVIK_AVX2 inline void sepia_row_stream(const uint8_t* src, uint8_t* dst, uint32_t width) {
  const uint32_t head = pixels_before_line(dst, width);
  const uint32_t lines_end = head + ((width - head) & ~15u);
  sepia_row<kSplit>(src, dst, head);
  const uint32_t x = sepia_passes<Streaming, kSplit>(src, dst, head, lines_end);
  if (x != lines_end) {
    const size_t at = 4 * static_cast<size_t>(x);
    __m256i oa, ob;
    sepia16<kSplit>(load8(src + at), load8(src + at + 4 * 8), oa, ob);
    stream8(dst + at, oa);
    stream8(dst + at + 4 * 8, ob);
  }
  const size_t at = 4 * static_cast<size_t>(lines_end);
  sepia_row<kSplit>(src + at, dst + at, width - lines_end);
}

struct Grises8 {
  BRENVIK_AVX2 static inline __m256i step(__m256i x) { return grises8(x); }
  static inline void tail(const uint8_t* s, uint8_t* d, uint32_t n) { grises_tail(s, d, n); }
};

// Two independent vectors, one cache line, a step from x while end - x
// allows; both are loaded before either is stored. Returns where it stopped.
// Asking for the line 1 KB ahead keeps more of a large picture's reads in
// flight (a few per cent less time at 4000x3000 on the development machine).
// A prefetch past the end of the row never faults; its address is formed as
// an integer, not as a pointer beyond the row.
template <typename Kernel, typename Store>
BRENVIK_AVX2 inline uint32_t line_steps(const uint8_t* src, uint8_t* dst, uint32_t x,
                                        uint32_t end) {
  for (; end - x >= 16; x += 16) {
    const size_t at = 4 * static_cast<size_t>(x);
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(src + at) + Store::kAhead;
    _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
    const auto a = load8(src + at);
    const auto b = load8(src + at + 4 * 8);
    Store::put(dst + at, Kernel::step(a));
    Store::put(dst + at + 4 * 8, Kernel::step(b));
  }
  return x;
}

template <typename Kernel>
BRENVIK_AVX2 inline void position_free_row(const uint8_t* src, uint8_t* dst, uint32_t width) {
  uint32_t x = line_steps<Kernel, Cached>(src, dst, 0, width);
  for (; width - x >= 8; x += 8) {
    const size_t at = 4 * static_cast<size_t>(x);
    store8(dst + at, Kernel::step(load8(src + at)));
  }
  const size_t at = 4 * static_cast<size_t>(x);
  Kernel::tail(src + at, dst + at, width - x);
}

// Streaming stores fill whole 64-byte lines: ordinary stores up to the
// destination's first line boundary and after its last whole line (so that
// no line gets both), streaming stores for the lines between.
template <typename Kernel>
BRENVIK_AVX2 inline void position_free_row_stream(const uint8_t* src, uint8_t* dst, uint32_t width) {
  const uint32_t head = pixels_before_line(dst, width);
  const uint32_t lines_end = head + ((width - head) & ~15u);
  position_free_row<Kernel>(src, dst, head);
  line_steps<Kernel, Streaming>(src, dst, head, lines_end);
  const size_t at = 4 * static_cast<size_t>(lines_end);
  position_free_row<Kernel>(src + at, dst + at, width - lines_end);
}

// The black span's pixels, eight a step from i while end - i allows; returns
// where it stopped.
template <typename Store>
BRENVIK_AVX2 inline uint32_t black_steps(const uint8_t* src, uint8_t* dst, uint32_t i,
                                         uint32_t end) {
  for (; end - i >= 8; i += 8) {
    const size_t at = 4 * static_cast<size_t>(i);
    Store::put(dst + at, alpha_of(load8(src + at)));
  }
  return i;
}

struct Avx2FrameSpans {
  BRENVIK_AVX2 static inline void black(const uint8_t* src, uint8_t* dst, uint32_t count) {
    const uint32_t i = black_steps<Cached>(src, dst, 0, count);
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

// The same spans with streaming stores for their whole lines (see
// position_free_row_stream).
struct Avx2FrameSpansStream {
  BRENVIK_AVX2 static inline void black(const uint8_t* src, uint8_t* dst, uint32_t count) {
    const uint32_t head = pixels_before_line(dst, count);
    const uint32_t lines_end = head + ((count - head) & ~15u);
    Avx2FrameSpans::black(src, dst, head);
    black_steps<Streaming>(src, dst, head, lines_end);
    const size_t at = 4 * static_cast<size_t>(lines_end);
    Avx2FrameSpans::black(src + at, dst + at, count - lines_end);
  }
  BRENVIK_AVX2 static inline void copy(const uint8_t* src, uint8_t* dst, uint32_t count) {
    const uint32_t head = pixels_before_line(dst, count);
    const uint32_t lines_end = head + ((count - head) & ~15u);
    Avx2FrameSpans::copy(src, dst, head);
    // A whole line's loads before its stores: with the destination 16 or
    // 48 bytes past the source modulo a line, a store's address shares its
    // low bits with the next load's, and a step of one load and one store
    // made every load wait (1.20x the streaming copy's time at 4000x3000,
    // against 1.02x).
    for (uint32_t i = head; i != lines_end; i += 16) {
      const size_t at = 4 * static_cast<size_t>(i);
      const __m256i a = load8(src + at), b = load8(src + at + 4 * 8);
      stream8(dst + at, a);
      stream8(dst + at + 4 * 8, b);
    }
    const size_t at = 4 * static_cast<size_t>(lines_end);
    Avx2FrameSpans::copy(src + at, dst + at, count - lines_end);
  }
};

}  // namespace

BRENVIK_AVX2 void grises_row_avx2(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t,
                                  uint32_t) {
  position_free_row<Grises8>(src, dst, width);
}
BRENVIK_AVX2 void grises_row_avx2_stream(const uint8_t* src, uint8_t* dst, uint32_t width,
                                         uint32_t, uint32_t) {
  position_free_row_stream<Grises8>(src, dst, width);
}

BRENVIK_AVX2 void sepia_row_avx2(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t,
                                 uint32_t) {
  sepia_row<false>(src, dst, width);
}
BRENVIK_AVX2 void sepia_row_avx2_stream(const uint8_t* src, uint8_t* dst, uint32_t width,
                                        uint32_t, uint32_t) {
  sepia_row_stream<false>(src, dst, width);
}

// For the cores that split 256-bit operations in two (AMD Zen 1 and Zen+;
// see kernel_choice.cpp), which LLVM's znver1 model gives 1.16 cycles a pixel
// against 1.25 for sepia_row_avx2.
BRENVIK_AVX2 void sepia_row_avx2_split(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t,
                                       uint32_t) {
  sepia_row<true>(src, dst, width);
}
BRENVIK_AVX2 void sepia_row_avx2_split_stream(const uint8_t* src, uint8_t* dst, uint32_t width,
                                              uint32_t, uint32_t) {
  sepia_row_stream<true>(src, dst, width);
}

BRENVIK_AVX2 void marco_row_avx2(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,
                                 uint32_t height) {
  marco_row_by_spans<Avx2FrameSpans>(src, dst, width, y, height);
}
BRENVIK_AVX2 void marco_row_avx2_stream(const uint8_t* src, uint8_t* dst, uint32_t width,
                                        uint32_t y, uint32_t height) {
  marco_row_by_spans<Avx2FrameSpansStream>(src, dst, width, y, height);
}

}  // namespace brenvik

#endif
