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

// The stores of a loop: ordinary, or streaming; kPrefetch says whether a
// loop that computes asks for its source ahead with them (see
// prefetch_ahead).
struct Store4 {
  static constexpr bool kPrefetch = false;
  BRENVIK_SSSE3 static inline void put(uint8_t* p, __m128i v) { store4(p, v); }
};
struct Stream4 {
  static constexpr bool kPrefetch = true;
  BRENVIK_SSSE3 static inline void put(uint8_t* p, __m128i v) { stream4(p, v); }
};

// Asks for the source line 2 KB ahead of p, for the streaming loops: on
// pictures larger than the caches, reads that far ahead keep more of them in
// flight. A prefetch past the end of the row never faults; its address is
// formed as an integer, not as a pointer beyond the row.
BRENVIK_SSSE3 inline void prefetch_ahead(const uint8_t* p) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + 2048), _MM_HINT_T0);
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
  // The compiler would turn the alpha mask into a second byte shuffle, which
  // costs twice an and on Jaguar-class cores.
  __m128i mask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  BRENVIK_OPAQUE(mask);
  return _mm_or_si128(_mm_shuffle_epi8(scaled, spread), _mm_and_si128(x, mask));
}

// Sepia, eight pixels (two vectors) at a time, in 16-bit lanes through the
// shared sums of kSepiaSums (row_portable.h). The quotients above 255 are
// clamped by the final pack's unsigned saturation.
BRENVIK_SSSE3 inline __m128i quotient(__m128i m) {
  return _mm_srli_epi16(_mm_mulhi_epu16(m, _mm_set1_epi16(static_cast<short>(kSepiaQuotient))), 6);
}

BRENVIK_SSSE3 inline void sepia8(__m128i x0, __m128i x1, __m128i& out0, __m128i& out1) {
  // Each vector's (r, g) pairs to the low half, its (b, g) pairs to the high.
  const __m128i split = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 1, 6, 5, 10, 9, 14, 13);
  __m128i s0 = _mm_shuffle_epi8(x0, split);
  __m128i s1 = _mm_shuffle_epi8(x1, split);
  // Left to itself, the compiler merges the split with the unpacks below
  // into a byte shuffle and four word shuffles.
  BRENVIK_OPAQUE(s0);
  BRENVIK_OPAQUE(s1);
  const __m128i rg = _mm_unpacklo_epi64(s0, s1);
  const __m128i bg = _mm_unpackhi_epi64(s0, s1);
  constexpr SepiaPairWeights w = kSepiaPairs;
  const __m128i y = _mm_add_epi16(_mm_maddubs_epi16(rg, _mm_set1_epi16(w.y_rg)),
                                  _mm_maddubs_epi16(bg, _mm_set1_epi16(w.y_bg)));
  const __m128i e = _mm_maddubs_epi16(rg, _mm_set1_epi16(w.e_rg));
  const __m128i m_red = _mm_add_epi16(y, _mm_srli_epi16(_mm_add_epi16(y, e), 3));
  const __m128i m_green = _mm_add_epi16(y, _mm_srai_epi16(e, 3));
  const __m128i y_less_d = _mm_sub_epi16(y, _mm_maddubs_epi16(rg, _mm_set1_epi16(w.d_rg)));
  const __m128i l = _mm_maddubs_epi16(bg, _mm_set1_epi16(w.l_bg));
  const __m128i m_blue = _mm_add_epi16(y_less_d, _mm_srai_epi16(l, 3));
  // Bytes (r0..r7, g0..g7) interleaved to (r, g) pairs; blue is at most 238,
  // so its quotient's lanes are (b, 0) pairs as they stand. Then the pairs
  // to pixels and the source's alpha.
  const __m128i to_pairs = _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  const __m128i red_green =
      _mm_shuffle_epi8(_mm_packus_epi16(quotient(m_red), quotient(m_green)), to_pairs);
  const __m128i blue = quotient(m_blue);
  out0 = _mm_or_si128(_mm_unpacklo_epi16(red_green, blue), alpha_of(x0));
  out1 = _mm_or_si128(_mm_unpackhi_epi16(red_green, blue), alpha_of(x1));
}

// Gray's step is short: four vectors a pass keep the Atom's two pipes busy.
struct Grises4 {
  static constexpr bool kFourVectors = true;
  BRENVIK_SSSE3 static inline __m128i step(__m128i x) { return grises4(x); }
  static inline void tail(const uint8_t* s, uint8_t* d, uint32_t n) { grises_tail(s, d, n); }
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
// no line gets both), streaming stores for the lines between, a line a step
// with its loads first (see copy_lines) and the source
// asked for ahead (gray at 4000x3000: 1.29-1.40x the streaming copy's time
// without both, 1.00x with them).
template <typename Kernel>
BRENVIK_SSSE3 inline void position_free_row_stream(const uint8_t* src, uint8_t* dst, uint32_t width) {
  const uint32_t head = pixels_before_line(dst, width);
  const uint32_t lines_end = head + ((width - head) & ~15u);
  position_free_row<Kernel>(src, dst, head);
  for (uint32_t x = head; x != lines_end; x += 16) {
    const size_t at = 4 * static_cast<size_t>(x);
    prefetch_ahead(src + at);
    const __m128i a = load4(src + at), b = load4(src + at + 4 * 4),
                  c = load4(src + at + 8 * 4), d = load4(src + at + 12 * 4);
    stream4(dst + at, Kernel::step(a));
    stream4(dst + at + 4 * 4, Kernel::step(b));
    stream4(dst + at + 8 * 4, Kernel::step(c));
    stream4(dst + at + 12 * 4, Kernel::step(d));
  }
  const size_t at = 4 * static_cast<size_t>(lines_end);
  position_free_row<Kernel>(src + at, dst + at, width - lines_end);
}

// Sixteen pixels a pass (two independent steps of eight, all loaded before
// any is stored) from x while end - x allows, with Put's stores (the
// streaming ones asking for the source ahead); returns where it stopped.
template <typename Put>
BRENVIK_SSSE3 __attribute__((always_inline)) inline uint32_t sepia_passes(const uint8_t* src,
                                                                          uint8_t* dst, uint32_t x,
                                                                          uint32_t end) {
  for (; end - x >= 16; x += 16) {
    const size_t at = 4 * static_cast<size_t>(x);
    if constexpr (Put::kPrefetch) prefetch_ahead(src + at);
    const __m128i a = load4(src + at), b = load4(src + at + 4 * 4),
                  c = load4(src + at + 8 * 4), d = load4(src + at + 12 * 4);
    __m128i oa, ob, oc, od;
    sepia8(a, b, oa, ob);
    sepia8(c, d, oc, od);
    Put::put(dst + at, oa);
    Put::put(dst + at + 4 * 4, ob);
    Put::put(dst + at + 8 * 4, oc);
    Put::put(dst + at + 12 * 4, od);
  }
  return x;
}

// Sepia rows: sixteen pixels a pass, then eight, then the portable tail.
// Inlined into both kernels (the cycle script finds the loop by their
// symbols).
BRENVIK_SSSE3 __attribute__((always_inline)) inline void sepia_row(const uint8_t* src, uint8_t* dst,
                                                                  uint32_t width) {
  uint32_t x = sepia_passes<Store4>(src, dst, 0, width);
  for (; width - x >= 8; x += 8) {
    const size_t at = 4 * static_cast<size_t>(x);
    const __m128i a = load4(src + at), b = load4(src + at + 4 * 4);
    __m128i oa, ob;
    sepia8(a, b, oa, ob);
    store4(dst + at, oa);
    store4(dst + at + 4 * 4, ob);
  }
  const size_t at = 4 * static_cast<size_t>(x);
  sepia_tail(src + at, dst + at, width - x);
}

// The same with streaming stores for the destination's whole lines (see
// position_free_row_stream).
BRENVIK_SSSE3 inline void sepia_row_stream(const uint8_t* src, uint8_t* dst, uint32_t width) {
  const uint32_t head = pixels_before_line(dst, width);
  const uint32_t lines_end = head + ((width - head) & ~15u);
  sepia_row(src, dst, head);
  sepia_passes<Stream4>(src, dst, head, lines_end);
  const size_t at = 4 * static_cast<size_t>(lines_end);
  sepia_row(src + at, dst + at, width - lines_end);
}

// A copy, a line (four vectors) a step from i while end - i allows, all
// four loaded before any is stored: a plain copy is bound by loads and
// stores alone, and with the destination 16 or 48 bytes past the source
// modulo a line a store's address shares its low bits with the next load's,
// which a step of one load and one store makes wait (see the AVX2 kernel's
// streaming copy). It asks for nothing ahead: a copy keeps the memory busy
// by itself, and a prefetch measured no faster. Returns where it stopped.
template <typename Put>
BRENVIK_SSSE3 inline uint32_t copy_lines(const uint8_t* src, uint8_t* dst, uint32_t i,
                                         uint32_t end) {
  for (; end - i >= 16; i += 16) {
    const size_t at = 4 * static_cast<size_t>(i);
    const __m128i a = load4(src + at), b = load4(src + at + 4 * 4), c = load4(src + at + 8 * 4),
                  d = load4(src + at + 12 * 4);
    Put::put(dst + at, a);
    Put::put(dst + at + 4 * 4, b);
    Put::put(dst + at + 8 * 4, c);
    Put::put(dst + at + 12 * 4, d);
  }
  return i;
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
    uint32_t i = copy_lines<Store4>(src, dst, 0, count);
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
    copy_lines<Stream4>(src, dst, head, lines_end);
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
  sepia_row(src, dst, width);
}
BRENVIK_SSSE3 void sepia_row_ssse3_stream(const uint8_t* src, uint8_t* dst, uint32_t width,
                                          uint32_t, uint32_t) {
  sepia_row_stream(src, dst, width);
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
