// What a conversion hands to the conversion sequence: its entry message and
// the row kernels that apply its pixel rule, one per instruction set.
#ifndef BRENVIK_NATIVE_ENTRY_CONVERSION_H
#define BRENVIK_NATIVE_ENTRY_CONVERSION_H

#include <stddef.h>
#include <stdint.h>

namespace brenvik {

// Converts the `width` pixels of row `y` of a picture `height` rows high.
// `src` and `dst` are either distinct rows or the very same row.
using RowKernel = void (*)(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,
                           uint32_t height);

// Every kernel of a set gives the same bytes for every input; `portable` is
// the reference the others are tested against. The `*_stream` kernels store
// with non-temporal (streaming) stores wherever a destination line can be
// written whole, and leave them unordered: whoever calls one finishes with
// finish_streaming_stores() (native_entry/kernel_choice.h) before the
// pixels are handed on.
struct RowKernels {
  RowKernel portable;       // the pixel rule applied pixel by pixel
  RowKernel vector;         // SSSE3 on x86, NEON on ARM; the portable one elsewhere
  RowKernel vector_stream;  // x86 only, null elsewhere
  RowKernel avx2;           // x86 only, null elsewhere; taken where the CPU has AVX2
  RowKernel avx2_stream;    // x86 only, null elsewhere
  // The rule ignores the position, so rows that follow each other in memory
  // may be converted as one long row.
  bool position_free;
  // x86 only, null elsewhere: taken where the CPU has AVX-512BW.
  RowKernel avx512 = nullptr;
  RowKernel avx512_stream = nullptr;
  // x86 only, and only where a rule gains by them (null elsewhere, where the
  // AVX2 kernels stand in): AVX2 kernels shaped for the CPUs that split
  // 256-bit operations in two.
  RowKernel avx2_split = nullptr;
  RowKernel avx2_split_stream = nullptr;
};

struct Conversion {
  const char* entry_message;
  RowKernels kernels;
};

// Applies Rule to pixels [x_begin, x_end) of a row whose first pixel is at
// src / dst. Rule provides
//   static void apply(const uint8_t* s, uint8_t* d, int32_t x, int32_t y,
//                     uint32_t width, uint32_t height);
// reading the 4 bytes at s and writing the 4 bytes at d, all reads of a pixel
// before its writes, so that s == d gives the same result.
template <typename Rule>
inline void rule_span(const uint8_t* src, uint8_t* dst, uint32_t x_begin, uint32_t x_end,
                      uint32_t y, uint32_t width, uint32_t height) {
  // Widths fit in int32_t: a row of them already needs stride >= 4 x width.
  for (uint32_t x = x_begin; x != x_end; ++x) {
    Rule::apply(src + 4 * static_cast<size_t>(x), dst + 4 * static_cast<size_t>(x),
                static_cast<int32_t>(x), static_cast<int32_t>(y), width, height);
  }
}

// The row kernel that applies Rule pixel by pixel: the reference kernel.
template <typename Rule>
void rule_row(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y, uint32_t height) {
  rule_span<Rule>(src, dst, 0, width, y, width, height);
}

}  // namespace brenvik

#endif
