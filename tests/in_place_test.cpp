// One bitmap passed as both source and destination gives the same pixels as
// two distinct bitmaps, and is locked and unlocked in balance.
#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace brenvik_test {
namespace {

class InPlaceTest : public ::testing::TestWithParam<MethodCase> {};

TEST_P(InPlaceTest, SameResultAsWithDistinctBitmaps) {
  for (uint32_t stride_padding : {0u, 20u}) {
    SCOPED_TRACE(testing::Message() << "row padding " << stride_padding);
    OwnedBitmap picture(64, 48, 64 * 4 + stride_padding);
    fill_pattern(picture, 11);
    OwnedBitmap distinct(64, 48, 64 * 4 + stride_padding);
    fill_pattern(distinct, 12);
    call(GetParam().method, picture.object(), distinct.object());

    // The pixels as the distinct call wrote them; row padding keeps its bytes.
    std::vector<uint8_t> expected = picture.bytes;
    for (uint32_t y = 0; y < 48; ++y) {
      for (uint32_t x = 0; x < 64; ++x) {
        for (int i = 0; i < 4; ++i) {
          expected[y * picture.bitmap.info.stride + 4 * x + i] = distinct.pixel(x, y)[i];
        }
      }
    }
    host_platform::clear_log();
    picture.bitmap.lock_count = picture.bitmap.unlock_count = 0;
    call(GetParam().method, picture.object(), picture.object());
    EXPECT_EQ(picture.bytes, expected);
    // Locked as source and as destination, unlocked as both.
    EXPECT_EQ(picture.bitmap.lock_count, 2);
    EXPECT_EQ(picture.bitmap.unlock_count, 2);
    EXPECT_EQ(picture.bitmap.unbalanced_unlocks, 0);
    EXPECT_EQ(host_platform::log_lines().back(), info("unlocking pixels"));
  }
}

INSTANTIATE_TEST_SUITE_P(AllMethods, InPlaceTest, ::testing::ValuesIn(kMethodCases),
                         [](const auto& info) { return method_case_name(info.param); });

TEST(InPlaceTest, SepiaReadsThePixelBeforeOverwritingIt) {
  // Re-reading red and green after writing them would give (100, 34, 45)
  // for pure red; the pixel must come out as from a distinct source.
  const struct {
    Rgba before, after;
  } cases[] = {
      {{255, 0, 0, 255}, {100, 88, 69, 255}},
      {{0, 255, 0, 7}, {196, 174, 136, 7}},
      {{128, 128, 128, 0}, {172, 153, 119, 0}},
  };
  for (const auto& c : cases) {
    OwnedBitmap picture(1, 1);
    write(picture, 0, 0, c.before);
    call(kMethods[1], picture.object(), picture.object());
    EXPECT_EQ(read(picture, 0, 0), c.after);
  }
}

}  // namespace
}  // namespace brenvik_test
