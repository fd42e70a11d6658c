// Fixtures and independent reference results shared by the unit tests.
#ifndef BRENVIK_TESTS_TEST_SUPPORT_H
#define BRENVIK_TESTS_TEST_SUPPORT_H

#include <host_platform/bitmap.h>
#include <host_platform/log.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/brenvik_exports.h"

namespace brenvik_test {

using host_platform::LogLine;
using host_platform::OwnedBitmap;
using Rgba = std::array<uint8_t, 4>;

inline LogLine info(const std::string& text) { return {4, "rezuvavevu", text}; }
inline LogLine error(const std::string& text) { return {6, "rezuvavevu", text}; }

inline std::string description_line(const AndroidBitmapInfo& info) {
  char text[160];
  std::snprintf(text, sizeof text, "imagen color :: ancho %d;alto %d;avance %d;formato %d;flags %d",
                static_cast<int>(info.width), static_cast<int>(info.height),
                static_cast<int>(info.stride), static_cast<int>(info.format),
                static_cast<int>(info.flags));
  return text;
}

// Fills every byte, row padding included, with a reproducible pattern.
inline void fill_pattern(OwnedBitmap& bitmap, uint32_t seed) {
  uint32_t state = seed * 2654435761u + 1u;
  for (uint8_t& byte : bitmap.bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }
}

inline Rgba read(OwnedBitmap& bitmap, uint32_t x, uint32_t y) {
  const uint8_t* p = bitmap.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

inline void write(OwnedBitmap& bitmap, uint32_t x, uint32_t y, const Rgba& value) {
  uint8_t* p = bitmap.pixel(x, y);
  for (int i = 0; i < 4; ++i) p[i] = value[i];
}

// A 4096 x 4096 picture holding every colour once, pixel i being
// (i >> 16, i >> 8, i) & 0xFF, with alphas that vary independently.
inline uint8_t all_colours_alpha(uint32_t i) { return static_cast<uint8_t>((i * 167u) >> 5); }

inline void fill_all_colours(OwnedBitmap& bitmap) {
  for (uint32_t i = 0; i < (1u << 24); ++i) {
    uint8_t* p = bitmap.pixel(i % 4096, i / 4096);
    p[0] = static_cast<uint8_t>(i >> 16);
    p[1] = static_cast<uint8_t>(i >> 8);
    p[2] = static_cast<uint8_t>(i);
    p[3] = all_colours_alpha(i);
  }
}

// Reference results, written independently of the library's own rules.

inline Rgba gray_reference(const Rgba& s) {
  const int v = (s[0] + s[1] + s[2]) / 3;
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v), s[3]};
}

// The sepia route step by step: products and sums in double precision with
// the grouping (c0*r + c1*g) + c2*b, the sum rounded to float, clamped to
// 255 and truncated.
inline uint8_t sepia_channel_reference(double c0, double c1, double c2, uint8_t r, uint8_t g,
                                       uint8_t b) {
  volatile double p = c0 * static_cast<double>(r);
  volatile double q = c1 * static_cast<double>(g);
  volatile double u = p + q;
  volatile double t = c2 * static_cast<double>(b);
  volatile double sum = u + t;
  float value = static_cast<float>(sum);
  if (value > 255.0f) value = 255.0f;
  return static_cast<uint8_t>(static_cast<unsigned>(value));
}

inline Rgba sepia_reference(const Rgba& s) {
  return {sepia_channel_reference(0.393, 0.769, 0.189, s[0], s[1], s[2]),
          sepia_channel_reference(0.349, 0.686, 0.168, s[0], s[1], s[2]),
          sepia_channel_reference(0.272, 0.534, 0.131, s[0], s[1], s[2]), s[3]};
}

// Colour is kept on columns 11 .. W-11 and rows 11 .. H-11.
inline Rgba frame_reference(const Rgba& s, int64_t x, int64_t y, int64_t width, int64_t height) {
  const bool keep = x >= 11 && x <= width - 11 && y >= 11 && y <= height - 11;
  if (keep) return s;
  return {0, 0, 0, s[3]};
}

using Reference = Rgba (*)(const Rgba& source, uint32_t x, uint32_t y, uint32_t width,
                           uint32_t height);

inline Rgba gray_at(const Rgba& s, uint32_t, uint32_t, uint32_t, uint32_t) {
  return gray_reference(s);
}
inline Rgba sepia_at(const Rgba& s, uint32_t, uint32_t, uint32_t, uint32_t) {
  return sepia_reference(s);
}
inline Rgba frame_at(const Rgba& s, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  return frame_reference(s, x, y, width, height);
}

struct MethodCase {
  const Method& method;
  Reference reference;
};

inline const MethodCase kMethodCases[] = {
    {kMethods[0], &gray_at},
    {kMethods[1], &sepia_at},
    {kMethods[2], &frame_at},
};

inline std::string method_case_name(const MethodCase& c) { return c.method.name; }
inline void PrintTo(const MethodCase& c, std::ostream* out) { *out << c.method.name; }

// The whole destination as the reference says it should be after `method`
// converted `source` into a copy of `destination`: the source's W x H area
// replaced, every other byte as it was.
inline std::vector<uint8_t> expected_destination(const MethodCase& c, OwnedBitmap& source,
                                                 OwnedBitmap& destination) {
  std::vector<uint8_t> bytes = destination.bytes;
  const AndroidBitmapInfo& s = source.bitmap.info;
  const uint32_t stride = destination.bitmap.info.stride;
  for (uint32_t y = 0; y < s.height; ++y) {
    for (uint32_t x = 0; x < s.width; ++x) {
      const Rgba value = c.reference(read(source, x, y), x, y, s.width, s.height);
      for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(y) * stride + 4u * x + i] = value[i];
    }
  }
  return bytes;
}

}  // namespace brenvik_test

#endif
