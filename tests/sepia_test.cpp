// Sepia: the fixed colour matrix, clamped at 255 and truncated, exactly as
// the double-precision route with its rounding to float gives it.
#include <gtest/gtest.h>

#include "tests/pixel_cases.h"

namespace brenvik_test {
namespace {

const Method& kSepia = kMethods[1];

TEST(SepiaTest, KnownPixels) {
  expect_pixels(kSepia, {
      {{0, 0, 0, 255}, {0, 0, 0, 255}},
      {{255, 255, 255, 255}, {255, 255, 238, 255}},  // red, green clamp; blue truncates
      {{255, 0, 0, 255}, {100, 88, 69, 255}},        // green 88.995 truncates to 88
      {{0, 255, 0, 255}, {196, 174, 136, 255}},
      {{0, 0, 255, 255}, {48, 42, 33, 255}},
      {{128, 128, 128, 255}, {172, 153, 119, 255}},
      // Sums that are whole in decimals fall one ulp short in double; the
      // rounding to float lifts them back before truncation.
      {{4, 11, 21, 255}, {14, 12, 9, 255}},
      {{28, 2, 17, 255}, {15, 14, 10, 255}},
      {{65, 15, 10, 255}, {38, 34, 27, 255}},
      {{200, 100, 50, 0}, {164, 146, 114, 0}},  // alpha 0 passes through
      {{9, 8, 7, 131}, {11, 9, 7, 131}},
  });
}

TEST(SepiaTest, ReferenceRouteMatchesWholeNumberThousandths) {
  // Guards the reference itself: the route through double and float equals
  // min(255, N / 1000) for N in thousandths, for a sweep of colours.
  for (int r = 0; r < 256; r += 3) {
    for (int g = 0; g < 256; g += 5) {
      for (int b = 0; b < 256; b += 7) {
        const Rgba s = {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b),
                        255};
        const int red = std::min(255, (393 * r + 769 * g + 189 * b) / 1000);
        const int green = std::min(255, (349 * r + 686 * g + 168 * b) / 1000);
        const int blue = std::min(255, (272 * r + 534 * g + 131 * b) / 1000);
        const Rgba expected = {static_cast<uint8_t>(red), static_cast<uint8_t>(green),
                               static_cast<uint8_t>(blue), 255};
        ASSERT_EQ(sepia_reference(s), expected) << r << "," << g << "," << b;
      }
    }
  }
}

TEST(SepiaTest, EveryColourAgainstDoublePrecisionRoute) {
  OwnedBitmap source(4096, 4096);
  fill_all_colours(source);
  OwnedBitmap destination(4096, 4096);
  call(kSepia, source.object(), destination.object());
  for (uint32_t i = 0; i < (1u << 24); ++i) {
    const uint32_t x = i % 4096, y = i / 4096;
    ASSERT_EQ(read(destination, x, y), sepia_reference(read(source, x, y))) << "colour " << i;
  }
}

}  // namespace
}  // namespace brenvik_test
