// Black frame: colour kept on columns 11 .. W-11 and rows 11 .. H-11, black
// elsewhere; alpha kept everywhere.
#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace brenvik_test {
namespace {

const Method& kMarco = kMethods[2];

// Converts a patterned W x H picture and reports which pixels kept their
// colour, checking along the way that every other pixel is black with its
// own alpha.
std::vector<std::vector<bool>> kept_pixels(uint32_t width, uint32_t height) {
  OwnedBitmap source(width, height);
  fill_pattern(source, width * 131 + height);
  // No source pixel is black already, so a kept pixel is told from a blacked one.
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) source.pixel(x, y)[0] |= 1;
  OwnedBitmap destination(width, height);
  call(kMarco, source.object(), destination.object());

  std::vector<std::vector<bool>> kept(height, std::vector<bool>(width));
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const Rgba s = read(source, x, y), d = read(destination, x, y);
      EXPECT_EQ(d[3], s[3]) << "alpha at " << x << "," << y;
      kept[y][x] = d == s;
      if (!kept[y][x]) {
        EXPECT_EQ(d, (Rgba{0, 0, 0, s[3]})) << "at " << x << "," << y;
      }
    }
  }
  return kept;
}

TEST(MarcoTest, BandIsElevenPixelsLeftAndTopButTenRightAndBottom) {
  const auto kept = kept_pixels(100, 100);
  const struct {
    uint32_t x, y;
    bool kept;
  } probes[] = {
      {10, 50, false}, {11, 50, true}, {89, 50, true}, {90, 50, false},
      {50, 10, false}, {50, 11, true}, {50, 89, true}, {50, 90, false},
      {0, 0, false},   {99, 99, false}, {11, 11, true}, {89, 89, true},
  };
  for (const auto& p : probes) {
    EXPECT_EQ(kept[p.y][p.x], p.kept) << "at " << p.x << "," << p.y;
  }
  std::size_t count = 0;
  for (const auto& row : kept) count += static_cast<std::size_t>(std::count(row.begin(), row.end(), true));
  EXPECT_EQ(count, 79u * 79u);
}

TEST(MarcoTest, SmallSizesAgainstReference) {
  // Around the sizes where the kept area shrinks to one column or row (22),
  // vanishes (21 and below) and where W - 10 wraps around (below 10).
  for (uint32_t width : {1u, 5u, 9u, 10u, 11u, 20u, 21u, 22u, 23u, 25u, 40u}) {
    for (uint32_t height : {1u, 9u, 10u, 21u, 22u, 23u, 31u}) {
      SCOPED_TRACE(testing::Message() << width << "x" << height);
      const auto kept = kept_pixels(width, height);
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
          const bool expected = frame_reference({1, 1, 1, 1}, x, y, width, height)[0] == 1;
          ASSERT_EQ(kept[y][x], expected) << "at " << x << "," << y;
        }
      }
    }
  }
}

TEST(MarcoTest, TwentyFiveByTwentyThreeKeepsEightPixels) {
  const auto kept = kept_pixels(25, 23);
  for (uint32_t y = 0; y < 23; ++y) {
    for (uint32_t x = 0; x < 25; ++x) {
      const bool expected = x >= 11 && x <= 14 && y >= 11 && y <= 12;
      EXPECT_EQ(kept[y][x], expected) << "at " << x << "," << y;
    }
  }
}

TEST(MarcoTest, TransparentBandPixelsStayTransparent) {
  OwnedBitmap source(30, 30);
  for (uint32_t y = 0; y < 30; ++y)
    for (uint32_t x = 0; x < 30; ++x) write(source, x, y, {200, 150, 100, 0});
  OwnedBitmap destination(30, 30);
  call(kMarco, source.object(), destination.object());
  EXPECT_EQ(read(destination, 0, 0), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(read(destination, 15, 15), (Rgba{200, 150, 100, 0}));
}

}  // namespace
}  // namespace brenvik_test
