// HEIC and AVIF files for the tests of the tool's picture formats, made and
// read with libheif directly rather than with the tool's own code.
#ifndef BRENVIK_TOOL_TESTS_HEIF_FIXTURES_H
#define BRENVIK_TOOL_TESTS_HEIF_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "png_fixtures.h"

namespace brenvik_tool_test {

// What a HEIF holds besides its pixels.
struct HeifMeta {
  std::vector<uint8_t> icc;   // 'prof'
  // nclx: colour primaries and transfer characteristics (ITU-T H.273); 0
  // for none (libheif then writes its sRGB default).
  uint16_t nclx_primaries = 0;
  uint16_t nclx_transfer = 0;
  std::vector<uint8_t> exif;  // the TIFF structure, without HEIF's 4-byte offset
  std::vector<uint8_t> xmp;
};

struct HeifSpec {
  bool avif = false;  // AV1 instead of HEVC
  bool alpha = false;
  bool gray = false;  // monochrome: the picture's r
  int quality = 90;
  // libheif turns the stored picture with irot/imir for viewers: an EXIF
  // orientation code, 1 to 8.
  int orientation = 1;
  bool grid = false;  // the picture as a grid of tiles, as phones write it
  HeifMeta meta;
};

// Writes `picture` as a HEIC or AVIF. Fails the current test on error.
void write_heif(const std::string& path, const Picture& picture, const HeifSpec& spec);

// Writes `picture` as a HEIC whose primary image is a grid of `tile` x
// `tile` HEVC tiles, cropped to the picture's size, as phones write photos
// (libheif 1.15 makes grids of one tile only).
void write_heic_grid(const std::string& path, const Picture& picture, uint32_t tile);

struct HeifFile {
  Picture pixels;  // the primary image as libheif shows it (turned), RGBA
  bool avif = false;
  bool alpha = false;
  bool gray = false;  // stored monochrome
  int orientation = 1;  // what the stored picture's irot/imir do, as an EXIF code
  HeifMeta meta;
};

// Reads a HEIF's primary image. Returns false (and adds a test failure)
// when it is not a whole, undamaged one.
bool read_heif(const std::string& path, HeifFile* file);

}  // namespace brenvik_tool_test

#endif
