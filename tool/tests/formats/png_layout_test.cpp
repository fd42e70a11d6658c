// Every layout a PNG can store its pixels in, read by the tool as 8-bit
// RGBA.
#include <png.h>

#include <string>

#include "tool_run.h"

namespace brenvik_tool_test {
namespace {

// A stored layout and the 8-bit RGBA picture it holds.
struct StoredLayout {
  const char* name;
  Layout layout;
  // A plain function pointer, so the lambdas in the table can capture nothing: a colour depends on
  // x and y alone, and the same function gives both the pixels stored and those expected back.
  Rgba (*colour)(uint32_t x, uint32_t y);
};

// Grays spread evenly from 0 to 255. `levels` must be at least 2, or the step divides by zero; 2,
// 16 and 256 give whole steps of 255, 17 and 1.
Rgba gray_level(uint32_t x, uint32_t y, unsigned levels) {
  // The remainder is taken before the multiplication: with 16 levels, x = 5 and y = 2 give 17 % 16
  // = 1, so the gray is 17.
  const uint8_t v = static_cast<uint8_t>((x * 3 + y) % levels * (255 / (levels - 1)));
  return {v, v, v, 255};
}

// Each function must keep to colours its layout can hold, since the picture is compared after a
// trip through the file.
const StoredLayout kLayouts[] = {
    {"gray1", {PNG_COLOR_TYPE_GRAY, 1}, [](uint32_t x, uint32_t y) { return gray_level(x, y, 2); }},
    {"gray4", {PNG_COLOR_TYPE_GRAY, 4}, [](uint32_t x, uint32_t y) { return gray_level(x, y, 16); }},
    {"gray8", {PNG_COLOR_TYPE_GRAY, 8}, [](uint32_t x, uint32_t y) { return gray_level(x, y, 256); }},
    {"gray16", {PNG_COLOR_TYPE_GRAY, 16},
     [](uint32_t x, uint32_t y) { return gray_level(x, y, 256); }},
    {"gray8_key", {PNG_COLOR_TYPE_GRAY, 8, false, true},
     [](uint32_t x, uint32_t y) {
       // One single colour is transparent here, as a colour key can mark only one.
       if ((x + y) % 7 == 0) return Rgba{0, 0, 0, 0};
       // Runs from 1 to 255, so no opaque pixel has the key's gray of 0 and turns transparent.
       const uint8_t v = static_cast<uint8_t>(1 + (x * 5 + y) % 255);
       return Rgba{v, v, v, 255};
     }},
    {"gray_alpha8", {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
     [](uint32_t x, uint32_t y) {
       // The alpha passes 255 in the last row and wraps: x = 8, y = 31 gives 256, stored as 0.
       const uint8_t v = static_cast<uint8_t>(x * 8), a = static_cast<uint8_t>(y * 8 + x);
       return Rgba{v, v, v, a};
     }},
    {"gray_alpha16", {PNG_COLOR_TYPE_GRAY_ALPHA, 16},
     [](uint32_t x, uint32_t y) {
       const uint8_t v = static_cast<uint8_t>(y * 8), a = static_cast<uint8_t>(255 - x * 7);
       return Rgba{v, v, v, a};
     }},
    {"rgb8", {PNG_COLOR_TYPE_RGB, 8},
     [](uint32_t x, uint32_t y) {
       return Rgba{static_cast<uint8_t>(x * 8), static_cast<uint8_t>(y * 8),
                   static_cast<uint8_t>(x * y), 255};
     }},
    {"rgb8_key", {PNG_COLOR_TYPE_RGB, 8, false, true},
     [](uint32_t x, uint32_t y) {
       // Opaque reds below are multiples of 4, so none can equal the key's red of 1.
       if ((x + 2 * y) % 5 == 0) return Rgba{1, 2, 3, 0};
       return Rgba{static_cast<uint8_t>(x * 8 + 4), static_cast<uint8_t>(y * 8),
                   static_cast<uint8_t>(x * y), 255};
     }},
    {"rgb16", {PNG_COLOR_TYPE_RGB, 16},
     [](uint32_t x, uint32_t y) {
       return Rgba{static_cast<uint8_t>(255 - x * 8), static_cast<uint8_t>(x + y),
                   static_cast<uint8_t>(y * 8), 255};
     }},
    {"rgba8", {PNG_COLOR_TYPE_RGB_ALPHA, 8},
     [](uint32_t x, uint32_t y) {
       return Rgba{static_cast<uint8_t>(x * 8), static_cast<uint8_t>(y * 8),
                   static_cast<uint8_t>(255 - x * 4), static_cast<uint8_t>(x * y)};
     }},
    {"rgba16", {PNG_COLOR_TYPE_RGB_ALPHA, 16},
     [](uint32_t x, uint32_t y) {
       return Rgba{static_cast<uint8_t>(y * 8), static_cast<uint8_t>(x * 8),
                   static_cast<uint8_t>(x ^ y), static_cast<uint8_t>(255 - x * y / 4)};
     }},
    {"palette8_alpha", {PNG_COLOR_TYPE_PALETTE, 8},
     [](uint32_t x, uint32_t y) {
       // Forty entries, told apart by their red, are too many for a palette of 4 bits.
       const uint8_t i = static_cast<uint8_t>((x + 2 * y) % 40);
       // Alpha varies by entry, from 0 for the first to 234 for the last.
       return Rgba{static_cast<uint8_t>(i * 6), static_cast<uint8_t>(255 - i * 6),
                   static_cast<uint8_t>(i * 37), static_cast<uint8_t>(i * 6)};
     }},
    {"palette2", {PNG_COLOR_TYPE_PALETTE, 2},
     [](uint32_t x, uint32_t y) {
       // Four colours are the most that 2-bit indices can tell apart.
       const Rgba colours[4] = {{200, 30, 40, 255}, {20, 180, 90, 255}, {0, 0, 0, 255},
                                {250, 240, 10, 255}};
       return colours[(x + y) % 4];
     }},
    {"rgba8_interlaced", {PNG_COLOR_TYPE_RGB_ALPHA, 8, true},
     [](uint32_t x, uint32_t y) {
       return Rgba{static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 7),
                   static_cast<uint8_t>(x * y), static_cast<uint8_t>(255 - y)};
     }},
    {"gray16_interlaced", {PNG_COLOR_TYPE_GRAY, 16, true},
     [](uint32_t x, uint32_t y) { return gray_level(x, y, 256); }},
};

// Found by GoogleTest through the argument's type, so a failure shows the layout's name rather
// than its raw bytes.
void PrintTo(const StoredLayout& c, std::ostream* os) { *os << c.name; }

class LayoutTest : public ToolTest, public ::testing::WithParamInterface<StoredLayout> {};

// The frame copies the inside exactly, so it shows what the tool decoded;
// its band shows the decoded alpha.
TEST_P(LayoutTest, IsReadAsEightBitRgba) {
  const StoredLayout& c = GetParam();
  // At a side of 32, `x * 8` stops at 248 and still fits a byte.
  const Picture picture = make_picture(32, 32, c.colour);
  write_png(in_dir("in.png"), picture, c.layout);
  const Result result = run({"-m", "marco", "-o", ".", "in.png"});
  ASSERT_EQ(result.status, 0) << result.err;
  Picture out;
  ASSERT_TRUE(read_rgba_png(in_dir("in-marco.png"), &out));
  ASSERT_EQ(out.width, 32u);
  ASSERT_EQ(out.height, 32u);
  // What is expected comes from the source picture, not from the file written, so a decoding error
  // can't appear on both sides.
  EXPECT_TRUE(pixels_match(
      out, [&](uint32_t x, uint32_t y) { return marco(picture.at(x, y), x, y, 32, 32); }));
}

// With no name generator the tests are numbered by their place in the table: 4 is gray8_key, and a
// row put in earlier shifts the later numbers.
INSTANTIATE_TEST_SUITE_P(Png, LayoutTest, ::testing::ValuesIn(kLayouts));

}  // namespace
}  // namespace brenvik_tool_test
