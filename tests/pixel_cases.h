// Tables of single pixels and what a method makes of them.
#ifndef BRENVIK_TESTS_PIXEL_CASES_H
#define BRENVIK_TESTS_PIXEL_CASES_H

#include <gtest/gtest.h>

#include <vector>

#include "tests/test_support.h"

namespace brenvik_test {

struct PixelCase {
  Rgba source, expected;
};

// Converts the cases' sources as one row and checks each resulting pixel.
inline void expect_pixels(const Method& method, const std::vector<PixelCase>& cases) {
  const uint32_t width = static_cast<uint32_t>(cases.size());
  OwnedBitmap source(width, 1);
  OwnedBitmap destination(width, 1);
  for (uint32_t x = 0; x < width; ++x) write(source, x, 0, cases[x].source);
  call(method, source.object(), destination.object());
  for (uint32_t x = 0; x < width; ++x) {
    EXPECT_EQ(read(destination, x, 0), cases[x].expected) << "pixel " << x;
  }
}

}  // namespace brenvik_test

#endif
