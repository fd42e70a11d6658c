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

// Streaming stores are meant to fill whole 64-byte lines: the pixels before
// the destination's first line boundary take ordinary stores. A destination
// that is not 4-byte aligned never reaches one, so all of it does.
inline uint32_t pixels_before_line(const uint8_t* dst, uint32_t count) {
  const uint32_t offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dst) & 63u);
  if ((offset & 3u) != 0) return count;
  const uint32_t head = ((64u - offset) & 63u) >> 2;
  return head < count ? head : count;
}

// Tails of the position-free rules go to the reference itself.
inline void grises_tail(const uint8_t* src, uint8_t* dst, uint32_t count) {
  rule_row<GrisesRule>(src, dst, count, 0, 1);
}
inline void sepia_tail(const uint8_t* src, uint8_t* dst, uint32_t count) {
  rule_row<SepiaRule>(src, dst, count, 0, 1);
}

// The sepia sums as the x86 kernels form them: for one output channel,
//   N = wr r + wg g + wb b = k0 (u0 g + u1 r) + k1 (u2 g + u3 b),
// unsigned pixel bytes (g, r, g, b) times signed byte weights (u0 .. u3)
// summed in pairs (16-bit halves), then a multiply-add of the halves by the
// 16-bit weights (k0, k1). The factors fit a signed byte and no half exceeds
// 15810, below the 16-bit saturation:
//   red    393 r + 769 g + 189 b = 131 (4 g + 3 r) + 7 (35 g + 27 b)
//   green  349 r + 686 g + 168 b = 349 (0 g + 1 r) + 14 (49 g + 12 b)
//   blue   272 r + 534 g + 131 b = 272 (1 g + 1 r) + 131 (2 g + 1 b)
struct FactoredSepiaWeights {
  int8_t u0, u1, u2, u3;
  int16_t k0, k1;
  // The byte weights as one 32-bit lane, u0 in the low byte.
  constexpr int byte_weights() const {
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint8_t>(u0)) |
                            static_cast<uint32_t>(static_cast<uint8_t>(u1)) << 8 |
                            static_cast<uint32_t>(static_cast<uint8_t>(u2)) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(u3)) << 24);
  }
  // The 16-bit weights as one 32-bit lane, k0 in the low half.
  constexpr int word_weights() const {
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint16_t>(k0)) |
                            static_cast<uint32_t>(static_cast<uint16_t>(k1)) << 16);
  }
};
constexpr FactoredSepiaWeights kFactoredSepia[3] = {
    {4, 3, 35, 27, 131, 7},
    {0, 1, 49, 12, 349, 14},
    {1, 1, 2, 1, 272, 131},
};
// The factoring is checked here against the matrix the rule uses.
constexpr bool factors(const FactoredSepiaWeights& f, const SepiaWeights& w) {
  return f.k0 * f.u1 == static_cast<int>(w.red) &&
         f.k0 * f.u0 + f.k1 * f.u2 == static_cast<int>(w.green) &&
         f.k1 * f.u3 == static_cast<int>(w.blue) && (f.u0 + f.u1) * 255 <= 32767 &&
         (f.u2 + f.u3) * 255 <= 32767;
}
static_assert(factors(kFactoredSepia[0], kSepiaMatrix[0]) &&
                  factors(kFactoredSepia[1], kSepiaMatrix[1]) &&
                  factors(kFactoredSepia[2], kSepiaMatrix[2]),
              "the factored weights must give the sepia matrix");

}  // namespace brenvik

#endif
