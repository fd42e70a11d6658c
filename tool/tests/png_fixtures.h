// PNG files for the tool's tests, written and read with libpng directly
// rather than with the tool's own code.
#ifndef BRENVIK_TOOL_TESTS_PNG_FIXTURES_H
#define BRENVIK_TOOL_TESTS_PNG_FIXTURES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brenvik_tool_test {

struct Rgba {
  uint8_t r, g, b, a;
  bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
  bool operator!=(const Rgba& o) const { return !(*this == o); }
};

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Rgba> pixels;  // row by row

  Rgba& at(uint32_t x, uint32_t y) { return pixels[static_cast<size_t>(y) * width + x]; }
  const Rgba& at(uint32_t x, uint32_t y) const {
    return pixels[static_cast<size_t>(y) * width + x];
  }
};

Picture make_picture(uint32_t width, uint32_t height,
                     const std::function<Rgba(uint32_t x, uint32_t y)>& colour);

// How a picture is stored. Colours must be representable in the layout:
// gray layouts need r == g == b at a level of the bit depth; layouts without
// alpha need a = 255 except where `key_transparent` stores transparency as a
// tRNS key colour (pixels with a = 0 must then all have the same colour,
// which appears nowhere else); palettes hold at most 2^depth colours.
struct Layout {
  int color_type;  // PNG_COLOR_TYPE_...
  int bit_depth;
  bool interlaced = false;
  bool key_transparent = false;
};

// Writes `picture` as a PNG in `layout`. Fails the current test on error.
void write_png(const std::string& path, const Picture& picture, const Layout& layout);

// Writes the start of a PNG of width x height: its header and image data
// for the first row, as a reader sees a huge picture before it runs out.
void write_first_row_only(const std::string& path, uint32_t width, uint32_t height);

// Writes a 1-bit palette PNG of width x height (a multiple of 8) in two
// colours, cells of 8 x 64 pixels: a picture at the pixel limit in a file of
// kilobytes, without a picture's memory.
void write_two_colour_png(const std::string& path, uint32_t width, uint32_t height);

// Reads an 8-bit PNG of any colour type as RGBA (gray repeated, alpha 255
// where there is none). Returns false (and adds a test failure) when the
// file is not one.
bool read_rgba_png(const std::string& path, Picture* picture);

// With BRENVIK_FUZZ_SEEDS set to a folder, copies every file of up to 64 KB
// under `dir` (originals, results, damaged files) there, named after the
// current test: the picture fuzzers' seeds (scripts/hardening.sh). Called
// by the tool tests as they clean up.
void keep_as_fuzz_seeds(const std::string& dir);

}  // namespace brenvik_tool_test

#endif
