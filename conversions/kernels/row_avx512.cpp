// AVX-512BW kernels, taken at run time where the CPU has AVX-512BW (see
// native_entry/kernel_choice.cpp), on both x86 ABIs. Only these functions are
// compiled for AVX-512, through the target attribute, as in row_avx2.cpp.
// Each pass moves whole cache lines (four for sepia, two for gray and the
// frame; see the read policies below), all loaded before any is stored,
// and out of the caches asks for its source further ahead than the AVX2
// kernels do: that, more than the arithmetic, brings gray and the frame to
// the speed of a streaming copy; for sepia, sixteen pixels a vector also
// halve the instructions, which take as long as the memory with AVX2 (see
// docs/performance.md).
// Each pixel is one 32-bit lane r | g << 8 | b << 16 | a << 24. Shuffles,
// packs and unpacks work within each 128-bit quarter, which keeps pixels in
// order since every step maps a lane to the same lane. Rows shorter than a
// step are done with masked loads and stores (a masked-out lane is neither
// read nor written), so no pixel goes to the portable tail; the frame's
// bands are masks too, so its streaming stores also write the lines that
// hold band pixels.
#include "conversions/kernels/row_kernels.h"

#if defined(BRENVIK_KERNELS_X86)

// GCC 12's AVX-512 intrinsics start from an "undefined" vector that is
// initialised from itself, which its own warning then flags wherever they
// are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "conversions/kernels/row_portable.h"

#define BRENVIK_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))

namespace brenvik {
namespace {

BRENVIK_AVX512 inline __m512i load16(const uint8_t* p) { return _mm512_loadu_si512(p); }
BRENVIK_AVX512 inline void store16(uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }
// The first n (at most 16) pixels at p, and zeros for the rest.
BRENVIK_AVX512 inline __mmask16 first_pixels(uint32_t n) {
  return static_cast<__mmask16>(n >= 16 ? 0xFFFFu : (1u << n) - 1u);
}

// The stores of a pass, and how far ahead it asks for its source (as in
// row_avx2.cpp: the streaming passes run on pictures larger than the caches,
// where reads further ahead keep more of them in flight). This kernel gets
// through a line in half the AVX2 one's time, so it asks further ahead: at
// 4000x3000 on an AMD EPYC of the Zen 5 generation, 0.96-1.05x the streaming
// copy's time 6 KB ahead, 1.08-1.15x at AVX2's 2 KB, 1.15-1.23x at 1 KB.
struct Cached16 {
  static constexpr uintptr_t kAhead = 1024;
  BRENVIK_AVX512 static inline void put(uint8_t* p, __m512i v) { store16(p, v); }
};
struct Streaming16 {
  static constexpr uintptr_t kAhead = 6144;
  // p is aligned to the vector: a whole cache line.
  BRENVIK_AVX512 static inline void put(uint8_t* p, __m512i v) {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(p), v);
  }
};

// Sepia, 32 pixels (two vectors) at a time, in 16-bit lanes through the
// shared sums of kSepiaSums (row_portable.h), step for step the AVX2
// kernel's sepia16 at twice the width: the first output holds pixels 0 to 15,
// the second 16 to 31.
BRENVIK_AVX512 inline __m512i quotient(__m512i m) {
  const __m512i k = _mm512_set1_epi16(static_cast<short>(kSepiaQuotient));
  return _mm512_srli_epi16(_mm512_mulhi_epu16(m, k), 6);
}
BRENVIK_AVX512 inline void sepia32(__m512i x0, __m512i x1, __m512i& out0, __m512i& out1) {
  // Each quarter's (r, g) pairs to its low 8 bytes, its (b, g) pairs to the high.
  const __m512i split = _mm512_broadcast_i32x4(
      _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 1, 6, 5, 10, 9, 14, 13));
  __m512i s0 = _mm512_shuffle_epi8(x0, split);
  __m512i s1 = _mm512_shuffle_epi8(x1, split);
  // Left to itself, the compiler merges the split with the unpacks below.
  BRENVIK_OPAQUE(s0);
  BRENVIK_OPAQUE(s1);
  const __m512i rg = _mm512_unpacklo_epi64(s0, s1);
  const __m512i bg = _mm512_unpackhi_epi64(s0, s1);
  constexpr SepiaPairWeights w = kSepiaPairs;
  const __m512i y = _mm512_add_epi16(_mm512_maddubs_epi16(rg, _mm512_set1_epi16(w.y_rg)),
                                     _mm512_maddubs_epi16(bg, _mm512_set1_epi16(w.y_bg)));
  const __m512i e = _mm512_maddubs_epi16(rg, _mm512_set1_epi16(w.e_rg));
  const __m512i m_red = _mm512_add_epi16(y, _mm512_srli_epi16(_mm512_add_epi16(y, e), 3));
  const __m512i m_green = _mm512_add_epi16(y, _mm512_srai_epi16(e, 3));
  const __m512i y_less_d =
      _mm512_sub_epi16(y, _mm512_maddubs_epi16(rg, _mm512_set1_epi16(w.d_rg)));
  const __m512i l = _mm512_maddubs_epi16(bg, _mm512_set1_epi16(w.l_bg));
  const __m512i m_blue = _mm512_add_epi16(y_less_d, _mm512_srai_epi16(l, 3));
  // Red and green bytes interleaved to (r, g) pairs (the pack's unsigned
  // saturation clamps them at 255); blue's quotient lanes are (b, 0) pairs as
  // they stand. Then the pairs to pixels, and the source's alpha by a mask.
  const __m512i to_pairs = _mm512_broadcast_i32x4(
      _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15));
  const __m512i red_green =
      _mm512_shuffle_epi8(_mm512_packus_epi16(quotient(m_red), quotient(m_green)), to_pairs);
  const __m512i blue = quotient(m_blue);
  const __mmask64 alpha = 0x8888888888888888ull;
  out0 = _mm512_mask_blend_epi8(alpha, _mm512_unpacklo_epi16(red_green, blue), x0);
  out1 = _mm512_mask_blend_epi8(alpha, _mm512_unpackhi_epi16(red_green, blue), x1);
}

// How a rule's passes read (see passes): whole 512-bit loads, four lines a
// pass, for sepia; two 256-bit loads a vector and two lines a pass for gray
// and the frame. On an AMD EPYC of the Zen 5 generation, on pictures that
// fit the last-level cache but not L2 (640x480, 1280x960), gray with whole
// loads took 1.00-1.08x the AVX2 kernel's time, with halves 1.01-1.02x at
// four lines a pass and 0.98-1.00x at two (with the upper half loaded by
// the insert itself, 1.02-1.04x); the frame's ordinary stores likewise went
// from 1.01-1.02x to 0.96-1.00x. In L1 the halves and two lines take about
// 1.2x the time of whole loads and four, still well below the AVX2
// kernels', and out of the caches all were level. Sepia's arithmetic hides
// these differences.
struct WholeLoads {
  static constexpr uint32_t kLinesPerPass = 4;
  BRENVIK_AVX512 static inline __m512i load(const uint8_t* p) { return load16(p); }
};
struct HalfLoads {
  static constexpr uint32_t kLinesPerPass = 2;
  BRENVIK_AVX512 static inline __m512i load(const uint8_t* p) {
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    // Else the compiler joins the halves into one load again.
    BRENVIK_OPAQUE(low);
    BRENVIK_OPAQUE(high);
    return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
  }
};

struct Sepia32 : WholeLoads {
  BRENVIK_AVX512 static inline void step(__m512i x0, __m512i x1, __m512i& out0, __m512i& out1) {
    sepia32(x0, x1, out0, out1);
  }
};

// Gray, sixteen pixels a vector: (r + g + b) / 3 as (sum x 21846) >> 16,
// exact for sums up to 765 (as in row_avx2.cpp), then the quotient, byte 2
// of each lane, to the three colour bytes by a shuffle that keeps the
// source's alpha bytes where the mask leaves them out.
BRENVIK_AVX512 inline __m512i grises16(__m512i x) {
  // Unsigned bytes times (1, 1, 1, 0): 16-bit r + g and b.
  const __m512i sums = _mm512_maddubs_epi16(x, _mm512_set1_epi32(0x00010101));
  const __m512i scaled = _mm512_madd_epi16(sums, _mm512_set1_epi16(21846));
  const __m512i spread = _mm512_broadcast_i32x4(
      _mm_setr_epi8(2, 2, 2, 3, 6, 6, 6, 7, 10, 10, 10, 11, 14, 14, 14, 15));
  // The colour bytes' mask, from the sign bits of a vector the compiler
  // cannot see into: seen as a constant, it is turned by clang into byte
  // blends of 256-bit halves (and clang 14 fails on a 64-bit mask register
  // operand in the x86 build).
  __m512i colour_bytes = _mm512_set1_epi32(0x00808080);
  BRENVIK_OPAQUE(colour_bytes);
  return _mm512_mask_shuffle_epi8(x, _mm512_movepi8_mask(colour_bytes), scaled, spread);
}
struct Grises32 : HalfLoads {
  BRENVIK_AVX512 static inline void step(__m512i x0, __m512i x1, __m512i& out0, __m512i& out1) {
    out0 = grises16(x0);
    out1 = grises16(x1);
  }
};

// The row loops of a position-free rule whose Kernel::step converts 32
// pixels (two vectors, each output from its own input's lanes), read with
// Kernel::load.
//
// Kernel::kLinesPerPass cache lines (16 pixels each, two or four) a pass
// from x while end - x allows, all loaded before any is stored, asking for
// the source Store::kAhead bytes ahead (none: 0); returns where it stopped.
// A prefetch past the end of the row never faults; its address is formed as
// an integer.
template <typename Kernel, typename Store>
BRENVIK_AVX512 __attribute__((always_inline)) inline uint32_t passes(const uint8_t* src,
                                                                     uint8_t* dst, uint32_t x,
                                                                     uint32_t end) {
  constexpr uint32_t kLines = Kernel::kLinesPerPass;
  static_assert(kLines == 2 || kLines == 4, "one or two steps a pass");
  for (; end - x >= 16 * kLines; x += 16 * kLines) {
    const size_t at = 4 * static_cast<size_t>(x);
    if constexpr (Store::kAhead != 0) {
      const uintptr_t ahead = reinterpret_cast<uintptr_t>(src + at) + Store::kAhead;
      for (uintptr_t line = 0; line != 64 * kLines; line += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(ahead + line), _MM_HINT_T0);
      }
    }
    const __m512i a = Kernel::load(src + at), b = Kernel::load(src + at + 64);
    __m512i oa, ob;
    if constexpr (kLines == 4) {
      const __m512i c = Kernel::load(src + at + 128), d = Kernel::load(src + at + 192);
      __m512i oc, od;
      Kernel::step(a, b, oa, ob);
      Kernel::step(c, d, oc, od);
      Store::put(dst + at, oa);
      Store::put(dst + at + 64, ob);
      Store::put(dst + at + 128, oc);
      Store::put(dst + at + 192, od);
    } else {
      Kernel::step(a, b, oa, ob);
      Store::put(dst + at, oa);
      Store::put(dst + at + 64, ob);
    }
  }
  return x;
}

// Fewer than 32 pixels with masked loads and ordinary stores.
template <typename Kernel>
BRENVIK_AVX512 inline void short_row(const uint8_t* src, uint8_t* dst, uint32_t count) {
  const __mmask16 k0 = first_pixels(count);
  const __mmask16 k1 = first_pixels(count > 16 ? count - 16 : 0);
  const __m512i a = _mm512_maskz_loadu_epi32(k0, src);
  const __m512i b = _mm512_maskz_loadu_epi32(k1, src + 64);
  __m512i oa, ob;
  Kernel::step(a, b, oa, ob);
  _mm512_mask_storeu_epi32(dst, k0, oa);
  _mm512_mask_storeu_epi32(dst + 64, k1, ob);
}

// Rows: whole passes, then 32 pixels, then the rest masked.
// Inlined into every kernel (the cycle script finds the loop by their symbols).
template <typename Kernel>
BRENVIK_AVX512 __attribute__((always_inline)) inline void position_free_row(const uint8_t* src,
                                                                            uint8_t* dst,
                                                                            uint32_t width) {
  uint32_t x = passes<Kernel, Cached16>(src, dst, 0, width);
  if (width - x >= 32) {
    const size_t at = 4 * static_cast<size_t>(x);
    __m512i oa, ob;
    Kernel::step(Kernel::load(src + at), Kernel::load(src + at + 64), oa, ob);
    store16(dst + at, oa);
    store16(dst + at + 64, ob);
    x += 32;
  }
  const size_t at = 4 * static_cast<size_t>(x);
  if (x != width) short_row<Kernel>(src + at, dst + at, width - x);
}

// The same with streaming stores for the destination's whole lines:
// ordinary stores up to its first line boundary and after its last whole
// line (so that no line gets both; all of a destination that is not 4-byte
// aligned), streaming stores for the lines between, whole passes, then two
// lines, then one.
template <typename Kernel>
BRENVIK_AVX512 inline void position_free_row_stream(const uint8_t* src, uint8_t* dst,
                                                    uint32_t width) {
  const uint32_t head = pixels_before_line(dst, width);
  const uint32_t lines_end = head + ((width - head) & ~15u);
  position_free_row<Kernel>(src, dst, head);
  uint32_t x = passes<Kernel, Streaming16>(src, dst, head, lines_end);
  for (; x != lines_end; x += 16) {
    const size_t at = 4 * static_cast<size_t>(x);
    const __m512i a = Kernel::load(src + at);
    __m512i oa, ob;
    if (lines_end - x >= 32) {
      Kernel::step(a, Kernel::load(src + at + 64), oa, ob);
      Streaming16::put(dst + at + 64, ob);
      x += 16;
    } else {
      Kernel::step(a, a, oa, ob);
    }
    Streaming16::put(dst + at, oa);
  }
  const size_t at = 4 * static_cast<size_t>(lines_end);
  position_free_row<Kernel>(src + at, dst + at, width - lines_end);
}

// The frame, one row at a time: the pixels from keep_begin to keep_end keep
// their colour, the others (the side bands, or all of a row in the top or
// bottom band) are made black; alpha stays everywhere. src and dst point at
// the row's first pixel.
struct FrameRow {
  const uint8_t* src;
  uint8_t* dst;
  uint32_t keep_begin, keep_end;
};

// Which of the sixteen pixels from x keep their colour.
BRENVIK_AVX512 inline __mmask16 kept_lanes(const FrameRow& row, uint32_t x) {
  const uint32_t from = row.keep_begin > x ? row.keep_begin - x : 0;
  const uint32_t to = row.keep_end > x ? row.keep_end - x : 0;
  return static_cast<__mmask16>(first_pixels(to) & ~first_pixels(from));
}
BRENVIK_AVX512 inline __m512i frame16(__m512i v, __mmask16 kept) {
  const __m512i alpha = _mm512_set1_epi32(static_cast<int>(0xFF000000u));
  return _mm512_mask_and_epi32(v, static_cast<__mmask16>(~kept), v, alpha);
}

// A vector of pixels that all keep their colour, or all lose it.
struct Copy {
  BRENVIK_AVX512 static inline __m512i apply(__m512i v) { return v; }
};
struct Black {
  BRENVIK_AVX512 static inline __m512i apply(__m512i v) {
    return _mm512_and_si512(v, _mm512_set1_epi32(static_cast<int>(0xFF000000u)));
  }
};
// Either as a rule for passes, read as gray's source is.
template <typename Op>
struct FrameSpan : HalfLoads {
  BRENVIK_AVX512 static inline void step(__m512i x0, __m512i x1, __m512i& out0, __m512i& out1) {
    out0 = Op::apply(x0);
    out1 = Op::apply(x1);
  }
};

// Whole vectors from x to end that all take Op: whole passes, then one
// vector at a time; returns end.
template <typename Op, typename Store>
BRENVIK_AVX512 __attribute__((always_inline)) inline uint32_t frame_span(const FrameRow& row,
                                                                         uint32_t x,
                                                                         uint32_t end) {
  x = passes<FrameSpan<Op>, Store>(row.src, row.dst, x, end);
  for (; x != end; x += 16) {
    const size_t at = 4 * static_cast<size_t>(x);
    Store::put(row.dst + at, Op::apply(FrameSpan<Op>::load(row.src + at)));
  }
  return x;
}

// The first of the vectors from x, 16 pixels apart, that starts at or after
// `pixel`, but not beyond end.
inline uint32_t first_vector_from(uint32_t x, uint32_t pixel, uint32_t end) {
  const uint32_t first = pixel > x ? x + ((pixel - x + 15) & ~15u) : x;
  return first < end ? first : end;
}

// Pixels x to end, a multiple of 16 apart, in whole vectors: those wholly
// inside the kept span are copies, those wholly past it black, and the ones
// across its edges (at most one at each, none in a band row) masked.
template <typename Store>
BRENVIK_AVX512 __attribute__((always_inline)) inline void frame_vectors(const FrameRow& row,
                                                                        uint32_t x, uint32_t end) {
  const uint32_t copy_begin = first_vector_from(x, row.keep_begin, end);
  const uint32_t kept_end = row.keep_end < end ? row.keep_end : end;
  const uint32_t copy_end =
      kept_end > copy_begin ? copy_begin + ((kept_end - copy_begin) & ~15u) : copy_begin;
  const uint32_t black_begin = first_vector_from(copy_end, row.keep_end, end);
  for (; x != copy_begin; x += 16) {
    const size_t at = 4 * static_cast<size_t>(x);
    Store::put(row.dst + at, frame16(load16(row.src + at), kept_lanes(row, x)));
  }
  x = frame_span<Copy, Store>(row, x, copy_end);
  for (; x != black_begin; x += 16) {
    const size_t at = 4 * static_cast<size_t>(x);
    Store::put(row.dst + at, frame16(load16(row.src + at), kept_lanes(row, x)));
  }
  frame_span<Black, Store>(row, x, end);
}

// The frame's ordinary stores ask for nothing ahead: its loops do no
// arithmetic to wait behind, and in the caches (256x256 to 1280x960 on an
// AMD EPYC of the Zen 5 generation) the prefetches only added time.
struct FrameCached16 : Cached16 {
  static constexpr uintptr_t kAhead = 0;
};

// Pixels x to end with ordinary stores: whole vectors, then the rest masked.
// Inlined into both kernels, as position_free_row is.
BRENVIK_AVX512 __attribute__((always_inline)) inline void frame_pixels(const FrameRow& row,
                                                                       uint32_t x, uint32_t end) {
  const uint32_t whole_end = x + ((end - x) & ~15u);
  frame_vectors<FrameCached16>(row, x, whole_end);
  if (whole_end == end) return;
  const size_t at = 4 * static_cast<size_t>(whole_end);
  const __mmask16 k = first_pixels(end - whole_end);
  const __m512i v = _mm512_maskz_loadu_epi32(k, row.src + at);
  _mm512_mask_storeu_epi32(row.dst + at, k, frame16(v, kept_lanes(row, whole_end)));
}

// The band's extent as MarcoRule has it: columns 11 to W - 11 keep their
// colour in the rows inside, none in a picture narrower than 22 pixels.
inline FrameRow frame_row(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,
                          uint32_t height) {
  const bool inside = width >= 22 && MarcoRule::inside_row(static_cast<int32_t>(y), height);
  return FrameRow{src, dst, inside ? 11u : 0u, inside ? width - 10 : 0u};
}

}  // namespace

BRENVIK_AVX512 void grises_row_avx512(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t,
                                      uint32_t) {
  position_free_row<Grises32>(src, dst, width);
}
BRENVIK_AVX512 void grises_row_avx512_stream(const uint8_t* src, uint8_t* dst, uint32_t width,
                                             uint32_t, uint32_t) {
  position_free_row_stream<Grises32>(src, dst, width);
}

BRENVIK_AVX512 void sepia_row_avx512(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t,
                                     uint32_t) {
  position_free_row<Sepia32>(src, dst, width);
}
BRENVIK_AVX512 void sepia_row_avx512_stream(const uint8_t* src, uint8_t* dst, uint32_t width,
                                            uint32_t, uint32_t) {
  position_free_row_stream<Sepia32>(src, dst, width);
}

BRENVIK_AVX512 void marco_row_avx512(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,
                                     uint32_t height) {
  // A row of up to 16 pixels is band: one masked vector, without the
  // spans' bookkeeping (a call on a tiny picture is mostly that).
  if (width <= 16) {
    const __mmask16 k = first_pixels(width);
    _mm512_mask_storeu_epi32(dst, k, Black::apply(_mm512_maskz_loadu_epi32(k, src)));
    return;
  }
  frame_pixels(frame_row(src, dst, width, y, height), 0, width);
}
// Streaming stores for the destination's whole lines, the band's pixels
// with them (see position_free_row_stream).
BRENVIK_AVX512 void marco_row_avx512_stream(const uint8_t* src, uint8_t* dst, uint32_t width,
                                            uint32_t y, uint32_t height) {
  const FrameRow row = frame_row(src, dst, width, y, height);
  const uint32_t head = pixels_before_line(dst, width);
  const uint32_t lines_end = head + ((width - head) & ~15u);
  frame_pixels(row, 0, head);
  frame_vectors<Streaming16>(row, head, lines_end);
  frame_pixels(row, lines_end, width);
}

}  // namespace brenvik

#endif
