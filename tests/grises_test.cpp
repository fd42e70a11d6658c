// Gray: the plain truncated average of red, green and blue; alpha copied.
#include <gtest/gtest.h>

#include "tests/pixel_cases.h"

namespace brenvik_test {
namespace {

const Method& kGrises = kMethods[0];

TEST(GrisesTest, KnownPixels) {
  expect_pixels(kGrises, {
      {{255, 255, 255, 255}, {255, 255, 255, 255}},
      {{0, 0, 0, 255}, {0, 0, 0, 255}},
      {{1, 1, 0, 255}, {0, 0, 0, 255}},  // 2 / 3 truncates to 0
      {{2, 2, 1, 255}, {1, 1, 1, 255}},  // 5 / 3 truncates to 1
      {{10, 20, 31, 255}, {20, 20, 20, 255}},
      {{255, 0, 0, 0}, {85, 85, 85, 0}},  // transparent pixels keep alpha 0
      {{90, 200, 7, 128}, {99, 99, 99, 128}},  // equal weights, not luminance
  });
}

TEST(GrisesTest, EveryColourAgainstReferenceAndIdempotent) {
  OwnedBitmap source(4096, 4096);
  fill_all_colours(source);
  OwnedBitmap gray(4096, 4096);
  call(kGrises, source.object(), gray.object());
  for (uint32_t i = 0; i < (1u << 24); ++i) {
    const uint32_t x = i % 4096, y = i / 4096;
    ASSERT_EQ(read(gray, x, y), gray_reference(read(source, x, y))) << "colour " << i;
  }

  // A gray picture is its own gray copy.
  OwnedBitmap again(4096, 4096);
  call(kGrises, gray.object(), again.object());
  EXPECT_EQ(again.bytes, gray.bytes);
}

}  // namespace
}  // namespace brenvik_test
