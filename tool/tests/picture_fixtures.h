// JPEG files, PNG files with colour and metadata chunks, ICC profiles and
// EXIF blocks for the tests of the tool's picture formats, made and read
// with libjpeg and libpng directly rather than with the tool's own code.
#ifndef BRENVIK_TOOL_TESTS_PICTURE_FIXTURES_H
#define BRENVIK_TOOL_TESTS_PICTURE_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "png_fixtures.h"

namespace brenvik_tool_test {

using Bytes = std::vector<uint8_t>;

// An ICC profile libpng and libjpeg accept: a header for `colour_space`
// (its first four characters: "RGB " or "GRAY") and one private tag of `payload` made-up bytes, so the
// whole profile is 144 + payload bytes.
Bytes make_icc_profile(const char* colour_space, size_t payload);

// An EXIF TIFF structure (big-endian): IFD0 holding the orientation (1 to
// 8) and a link to an IFD1 describing a thumbnail.
Bytes make_exif(uint16_t orientation);
// The orientation tag of a TIFF structure made by make_exif, or 0.
uint16_t exif_orientation(const Bytes& tiff);
// Where make_exif puts IFD0's link to IFD1 (4 bytes).
constexpr size_t kExifThumbnailLink = 8 + 2 + 12;

const char kXmpPacket[] =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/"
    "22-rdf-syntax-ns#\"/></x:xmpmeta>";

// What a JPEG holds besides its pixels, written by write_jpeg and read by
// read_jpeg.
struct JpegMeta {
  Bytes icc;
  Bytes exif;  // the TIFF structure, without "Exif\0\0"
  Bytes xmp;   // the packet, without its namespace
  bool jfif = true;
};

enum class JpegKind { kYcc, kGray, kRgb, kCmyk, kYcck };

struct JpegSpec {
  JpegKind kind = JpegKind::kYcc;
  int h_sampling = 2, v_sampling = 2;  // of Y, chroma at 1 x 1
  bool progressive = false;
  bool arithmetic = false;  // arithmetic coding instead of Huffman's
  int quality = 95;
  JpegMeta meta;
};

// Writes `picture` (alpha dropped; gray kinds take r) as a JPEG. A
// subsampling whose MCU would hold more than 10 blocks is written as such
// files are made: each component in scans of its own. Fails the current
// test on error.
void write_jpeg(const std::string& path, const Picture& picture, const JpegSpec& spec);

// A flat mid-gray progressive JPEG of width x height. `scans` 0: libjpeg's
// own progression (6 scans). Otherwise a DC scan, then pairs of an AC scan
// of the whole band at half precision and its refinement, repeated up to
// `scans` scans: each pair may follow the one before it, every scan passes
// over every block, and each costs a few bytes. Fails the current test on
// error.
void write_flat_progressive_jpeg(const std::string& path, uint32_t width, uint32_t height,
                                 int scans);

struct JpegFile {
  Picture pixels;  // as RGBA, alpha 255 (empty for CMYK)
  int components = 0;
  bool progressive = false;
  int sampling[3][2] = {};  // h and v factors of each component
  JpegMeta meta;
};

// Reads a JPEG with libjpeg's accurate defaults. Returns false (and adds a
// test failure) when it is not a whole, undamaged JPEG.
bool read_jpeg(const std::string& path, JpegFile* file);

// Rewrites the frame header of a JPEG to claim width x height.
void claim_jpeg_size(const std::string& path, uint16_t width, uint16_t height);

// What a PNG holds besides its pixels.
struct PngMeta {
  Bytes icc;
  std::string icc_name;
  int srgb_intent = -1;
  int32_t gamma = 0;  // 0: no gAMA
  bool chromaticities = false;  // cHRM with the sRGB primaries
  Bytes exif;
  std::string xmp;
};

// Writes an 8-bit PNG of `color_type` (gray, gray + alpha, RGB or RGBA;
// the picture must fit it) with `meta`. Fails the current test on error.
void write_png_with(const std::string& path, const Picture& picture, int color_type,
                    const PngMeta& meta);

struct PngFile {
  int color_type = -1;
  int bit_depth = 0;
  PngMeta meta;  // chromaticities true when any cHRM is present
};

// Reads a PNG's layout and chunks. Returns false (and adds a test failure)
// when it is not a valid PNG.
bool read_png_meta(const std::string& path, PngFile* file);

Bytes read_bytes(const std::string& path);

}  // namespace brenvik_tool_test

#endif
