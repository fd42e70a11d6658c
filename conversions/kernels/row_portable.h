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

// Sepia as the x86 kernels compute it (and NEON its red and green), in
// 16-bit lanes: one lane per pixel and channel, so that each byte
// multiply-add (pmaddubsw: unsigned bytes times signed byte weights, summed
// in pairs) gives a term for as many pixels as the vector has lanes, and no
// 32-bit sum is needed. For each
// channel M = floor(N / 8) fits a 16-bit lane (at most 43063), and then
// floor(N / 1000) = floor(M / 125) = (M x 33555) >> 22 (see
// kSepiaQuotient). The sums come from the pixels' (r, g) and (b, g) byte
// pairs through one shared sum Y = 44 r + 83 g + 21 b:
//   green = 8 Y + E,        E = -3 r + 22 g     M_green = Y + floor(E / 8)
//   red   = 9 Y + E,                            M_red   = Y + floor((Y + E) / 8)
//   blue  = 8 (Y - D) + L,  D = 10 r + 16 g,    M_blue  = Y - D + floor(L / 8)
//                           L = -37 b - 2 g
// E and L may be negative. Five byte multiply-adds in all (Y takes two),
// where a 32-bit sum per channel takes twelve. Each sum's weights, as
// (r, g, b); the checks below hold them to the matrix and to the lanes.
struct SepiaSums {
  int y[3], e[3], d[3], l[3];
};
constexpr SepiaSums kSepiaSums = {{44, 83, 21}, {-3, 22, 0}, {10, 16, 0}, {0, -2, -37}};

// The multiplier of the quotient: floor(M / 125) = (M x 33555) >> 22 for
// every M up to 43063 (the largest floor(N / 8), 1351 x 255 / 8), the high
// half of a 16-bit product, then a shift by 6.
constexpr uint32_t kSepiaQuotient = 33555;

constexpr bool sepia_sums_hold(const SepiaSums& s) {
  const SepiaWeights& red = kSepiaMatrix[0];
  const SepiaWeights& green = kSepiaMatrix[1];
  const SepiaWeights& blue = kSepiaMatrix[2];
  const uint32_t rows[3][3] = {{red.red, red.green, red.blue},
                               {green.red, green.green, green.blue},
                               {blue.red, blue.green, blue.blue}};
  for (int i = 0; i != 3; ++i) {
    if (static_cast<int>(rows[0][i]) != 9 * s.y[i] + s.e[i]) return false;
    if (static_cast<int>(rows[1][i]) != 8 * s.y[i] + s.e[i]) return false;
    if (static_cast<int>(rows[2][i]) != 8 * (s.y[i] - s.d[i]) + s.l[i]) return false;
  }
  // E and D come from (r, g) pairs alone, L from (b, g) pairs alone.
  if (s.e[2] != 0 || s.d[2] != 0 || s.l[0] != 0) return false;
  // No multiply-add saturates: each pair's weights sum to at most 127 in
  // magnitude (Y's two pairs each, though Y itself reaches 37740 and is
  // read as an unsigned lane).
  const int pairs[5][2] = {{s.y[0], s.y[1]}, {s.y[2], 0}, {s.e[0], s.e[1]}, {s.d[0], s.d[1]},
                           {s.l[2], s.l[1]}};
  for (const auto& p : pairs) {
    if ((p[0] < 0 ? -p[0] : p[0]) + (p[1] < 0 ? -p[1] : p[1]) > 127) return false;
  }
  // Y, Y + E and Y - D take no negative weight, so their unsigned lanes
  // hold them exactly: at most 65535.
  for (int i = 0; i != 3; ++i) {
    if (s.y[i] < 0 || s.y[i] + s.e[i] < 0 || s.y[i] - s.d[i] < 0) return false;
  }
  if ((s.y[0] + s.e[0] + s.y[1] + s.e[1] + s.y[2] + s.e[2]) * 255 > 65535) return false;
  // Every floor(N / 8) is at most 43063, where the quotient's multiplier is
  // exact (sepia_quotient_exact).
  for (const auto& row : rows) {
    if ((row[0] + row[1] + row[2]) * 255 / 8 > 43063) return false;
  }
  // Blue's quotient never exceeds 255 (the kernels store it unclamped).
  if ((rows[2][0] + rows[2][1] + rows[2][2]) * 255 / 1000 > 255) return false;
  return true;
}
static_assert(sepia_sums_hold(kSepiaSums), "the shared sums must give the sepia matrix");

constexpr bool sepia_quotient_exact() {
  for (uint32_t m = 0; m <= 43063; ++m) {
    if ((m * kSepiaQuotient) >> 22 != m / 125) return false;
  }
  return true;
}
static_assert(sepia_quotient_exact(), "the quotient's multiplier must divide exactly");

// The byte weights of each multiply-add, as the 16-bit value the vector
// kernels broadcast: the weight of a pair's first byte in the low byte.
// Constants, so that no compiler has to inline anything to fold them.
constexpr short sepia_byte_pair(int first, int second) {
  return static_cast<short>(static_cast<uint16_t>((first & 0xFF) | (second & 0xFF) << 8));
}
struct SepiaPairWeights {
  short y_rg, y_bg, e_rg, d_rg, l_bg;
};
constexpr SepiaPairWeights kSepiaPairs = {sepia_byte_pair(kSepiaSums.y[0], kSepiaSums.y[1]),
                                          sepia_byte_pair(kSepiaSums.y[2], 0),
                                          sepia_byte_pair(kSepiaSums.e[0], kSepiaSums.e[1]),
                                          sepia_byte_pair(kSepiaSums.d[0], kSepiaSums.d[1]),
                                          sepia_byte_pair(kSepiaSums.l[2], kSepiaSums.l[1])};

}  // namespace brenvik

#endif
