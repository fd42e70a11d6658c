// How each method's results are stored: gray or colour, with alpha or
// without. What a result is known to hold comes from its original and its
// method, and the rest is looked for; a wrong guess either way shows here,
// as a colour stored as gray or alpha lost or added.
#include <png.h>

#include <fstream>
#include <functional>
#include <string>

#include "tool_run.h"

namespace brenvik_tool_test {
namespace {

// The colour type in a PNG's header.
int stored_colour_type(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[26] = {};
  in.read(header, sizeof header);
  return in ? static_cast<unsigned char>(header[25]) : -1;
}

struct StorageCase {
  const char* name;
  Layout layout;  // of the original
  std::function<Rgba(uint32_t x, uint32_t y)> colour;  // of a 40 x 30 picture
  int grises, sepia, marco;  // each result's colour type
};

void PrintTo(const StorageCase& c, std::ostream* os) { *os << c.name; }

constexpr int kGray = PNG_COLOR_TYPE_GRAY, kGrayAlpha = PNG_COLOR_TYPE_GRAY_ALPHA,
              kRgb = PNG_COLOR_TYPE_RGB, kRgba = PNG_COLOR_TYPE_RGB_ALPHA;

Rgba level(uint32_t x, uint32_t y) {
  const auto v = static_cast<uint8_t>(40 + 4 * x + y);
  return {v, v, v, 255};
}

const StorageCase kCases[] = {
    {"colour", {kRgb, 8}, [](uint32_t x, uint32_t y) { return Rgba{uint8_t(5 * x), 90, uint8_t(7 * y), 255}; },
     kGray, kRgb, kRgb},
    // The one translucent pixel is in the frame's band: every method keeps it.
    {"one translucent pixel", {kRgba, 8},
     [](uint32_t x, uint32_t y) { return x == 1 && y == 1 ? Rgba{9, 80, 7, 254} : Rgba{9, 80, 7, 255}; },
     kGrayAlpha, kRgba, kRgba},
    {"alpha channel, all opaque", {kRgba, 8}, [](uint32_t x, uint32_t) { return Rgba{uint8_t(x), 3, 200, 255}; },
     kGray, kRgb, kRgb},
    {"gray levels", {kGray, 8}, level, kGray, kRgb, kGray},
    {"gray levels, translucent", {kGrayAlpha, 8},
     [](uint32_t x, uint32_t y) { Rgba p = level(x, y); p.a = uint8_t(100 + x); return p; },
     kGrayAlpha, kRgba, kGrayAlpha},
    // Sepia keeps black black.
    {"black", {kRgb, 8}, [](uint32_t, uint32_t) { return Rgba{0, 0, 0, 255}; }, kGray, kGray, kGray},
    // Colour in the band only: the frame blacks it out.
    {"colour in the band", {kRgb, 8},
     [](uint32_t x, uint32_t y) { return x == 2 && y == 2 ? Rgba{250, 0, 0, 255} : level(x, y); },
     kGray, kRgb, kGray},
    // Colour in one pixel of the middle, found by the result's own look.
    {"colour in the middle", {kRgb, 8},
     [](uint32_t x, uint32_t y) { return x == 20 && y == 15 ? Rgba{250, 0, 0, 255} : level(x, y); },
     kGray, kRgb, kRgb},
};

class StorageTest : public ToolTest, public ::testing::WithParamInterface<StorageCase> {};

TEST_P(StorageTest, EachResultStoredAsItsPixelsNeed) {
  const StorageCase& c = GetParam();
  write_png(in_dir("in.png"), make_picture(40, 30, c.colour), c.layout);
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    const Result result = run({"--jobs", jobs, "--out", "res", "in.png"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(stored_colour_type((dir() / "res" / "in-grises.png").string()), c.grises);
    EXPECT_EQ(stored_colour_type((dir() / "res" / "in-sepia.png").string()), c.sepia);
    EXPECT_EQ(stored_colour_type((dir() / "res" / "in-marco.png").string()), c.marco);
  }
}

INSTANTIATE_TEST_SUITE_P(Originals, StorageTest, ::testing::ValuesIn(kCases));

}  // namespace
}  // namespace brenvik_tool_test
