// Sepia: each colour byte is a fixed weighted sum of the source's red, green
// and blue, clamped at 255; alpha is copied.
//
// The weights are given in thousandths (0.393, 0.769, 0.189 for red, ...).
// Summing them as whole numbers and dividing by 1000 gives, for every input,
// the same bytes as summing in double precision, rounding the sum to float,
// clamping and truncating: the float step lifts the sums that double
// arithmetic leaves one ulp under a whole number.
#ifndef BRENVIK_CONVERSIONS_SEPIA_H
#define BRENVIK_CONVERSIONS_SEPIA_H

#include <stdint.h>

namespace brenvik {

struct SepiaWeights {
  uint32_t red, green, blue;
};

// Rows are the output channels red, green, blue.
constexpr SepiaWeights kSepiaMatrix[3] = {
    {393, 769, 189},
    {349, 686, 168},
    {272, 534, 131},
};

struct SepiaRule {
  static inline uint8_t channel(uint32_t r, uint32_t g, uint32_t b, const SepiaWeights& w) {
    const uint32_t value = (w.red * r + w.green * g + w.blue * b) / 1000u;
    return static_cast<uint8_t>(value > 255u ? 255u : value);
  }

  static inline void apply(const uint8_t* s, uint8_t* d, int32_t, int32_t, uint32_t, uint32_t) {
    // All of the source pixel is read before any of it may be overwritten.
    const uint32_t r = s[0], g = s[1], b = s[2], a = s[3];
    d[0] = channel(r, g, b, kSepiaMatrix[0]);
    d[1] = channel(r, g, b, kSepiaMatrix[1]);
    d[2] = channel(r, g, b, kSepiaMatrix[2]);
    d[3] = static_cast<uint8_t>(a);
  }
};

}  // namespace brenvik

#endif
