// Portable pieces that every vector kernel shares: the tails that do not fill
// a vector step, and the frame's split of a row into spans. The reference
// kernels themselves are the pixel rules applied pixel by pixel
// (rule_row<GrisesRule>, rule_row<SepiaRule>, rule_row<MarcoRule>).
#ifndef BRENVIK_CONVERSIONS_KERNELS_ROW_PORTABLE_H
#define BRENVIK_CONVERSIONS_KERNELS_ROW_PORTABLE_H

#include <stddef.h>
#include <stdint.h>

#include "conversions/grises.h"
#include "conversions/marco.h"
#include "conversions/sepia.h"
#include "native_entry/conversion.h"

namespace brenvik {

// The frame's two kinds of span, pixel by pixel: black with the source's
// alpha, and a plain copy. Written through the rule so that they are the
// reference's own arithmetic (and no loop the compiler could turn into a
// memcpy/memset call, which a library linked without libc cannot make).
struct PortableFrameSpans {
  static inline void black(const uint8_t* src, uint8_t* dst, uint32_t count) {
    // Column 0 of row 0 lies in the band.
    rule_span<MarcoRule>(src, dst, 0, count, 0, 0, 0);
  }
  static inline void copy(const uint8_t* src, uint8_t* dst, uint32_t count) {
    for (uint32_t i = 0; i != count; ++i) {
      const uint8_t* s = src + 4 * static_cast<size_t>(i);
      uint8_t* d = dst + 4 * static_cast<size_t>(i);
      // Column 11 of row 11 of a 22 x 22 picture is inside the frame.
      MarcoRule::apply(s, d, 11, 11, 22, 22);
    }
  }
};

// A frame row is at most three spans: black columns 0 to 10, copied columns
// 11 to W - 11, black columns W - 10 to W - 1. A row in the top or bottom
// band, and every row of a picture narrower than 22 pixels (where no column
// passes both x > 10 and x < W - 10, with W - 10 wrapping below 10), is one
// black span. Spans provides black(src, dst, count) and copy(src, dst, count).
template <typename Spans>
inline void marco_row_by_spans(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,
                               uint32_t height) {
  if (width < 22 || !MarcoRule::inside_row(static_cast<int32_t>(y), height)) {
    Spans::black(src, dst, width);
    return;
  }
  const size_t right_band = 4 * static_cast<size_t>(width - 10);
  Spans::black(src, dst, 11);
  Spans::copy(src + 44, dst + 44, width - 21);
  Spans::black(src + right_band, dst + right_band, 10);
}

// Tails of the position-free rules go to the reference itself.
inline void grises_tail(const uint8_t* src, uint8_t* dst, uint32_t count) {
  rule_row<GrisesRule>(src, dst, count, 0, 1);
}
inline void sepia_tail(const uint8_t* src, uint8_t* dst, uint32_t count) {
  rule_row<SepiaRule>(src, dst, count, 0, 1);
}

}  // namespace brenvik

#endif
