// Independent reference results of the three methods, pixel by pixel, for
// tests and the fuzzer to compare the library's output with.
//
// Written from the rules themselves, not from the library's code: sepia here
// takes the double-precision route (products and sums in double, the sum
// rounded to float, clamped at 255, truncated), the library integer
// thousandths, so the two agreeing is a real check.
#ifndef BRENVIK_TESTS_PIXEL_REFERENCE_H
#define BRENVIK_TESTS_PIXEL_REFERENCE_H

#include <cstddef>
#include <cstdint>

namespace brenvik_test {

// Index of a method in brenvik_test::kMethods.
enum MethodIndex : std::size_t { kGrises = 0, kSepia = 1, kMarco = 2 };

inline uint8_t sepia_channel(double c0, double c1, double c2, uint8_t r, uint8_t g, uint8_t b) {
  const double sum = (c0 * r + c1 * g) + c2 * b;
  float value = static_cast<float>(sum);
  if (value > 255.0f) value = 255.0f;
  return static_cast<uint8_t>(static_cast<unsigned>(value));
}

// The pixel a method writes for source pixel `s` at column x, row y of a
// W x H source, with source and destination distinct.
inline void reference_pixel(std::size_t method, const uint8_t* s, uint8_t* d, uint32_t x,
                            uint32_t y, uint32_t width, uint32_t height) {
  const uint8_t r = s[0], g = s[1], b = s[2], a = s[3];
  switch (method) {
    case kGrises: {
      const uint8_t v = static_cast<uint8_t>((r + g + b) / 3);
      d[0] = d[1] = d[2] = v;
      break;
    }
    case kSepia:
      d[0] = sepia_channel(0.393, 0.769, 0.189, r, g, b);
      d[1] = sepia_channel(0.349, 0.686, 0.168, r, g, b);
      d[2] = sepia_channel(0.272, 0.534, 0.131, r, g, b);
      break;
    default: {
      // Band of 11 pixels at the left and top, 10 at the right and bottom.
      const bool keep = x >= 11 && y >= 11 && uint64_t{x} + 10 < width &&
                        uint64_t{y} + 10 < height;
      d[0] = keep ? r : 0;
      d[1] = keep ? g : 0;
      d[2] = keep ? b : 0;
      break;
    }
  }
  d[3] = a;
}

}  // namespace brenvik_test

#endif
