// WebP and TIFF files for the tests of the tool's picture formats, made and
// read with libwebp (and its mux library) and libtiff directly rather than
// with the tool's own code.
#ifndef BRENVIK_TOOL_TESTS_WEBP_TIFF_FIXTURES_H
#define BRENVIK_TOOL_TESTS_WEBP_TIFF_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "picture_fixtures.h"

namespace brenvik_tool_test {

// What a WebP or TIFF holds besides its pixels.
struct ImageMeta {
  Bytes icc;
  Bytes exif;  // WebP's EXIF chunk
  Bytes xmp;
  uint16_t orientation = 0;  // TIFF's orientation tag; 0: none
  float dpi = 0;             // TIFF's resolution, per inch both ways; 0: none
};

struct WebpSpec {
  bool lossless = false;
  int quality = 90;
  ImageMeta meta;
};

// Writes `picture` as a WebP (alpha stored when any pixel has some).
// Fails the current test on error.
void write_webp(const std::string& path, const Picture& picture, const WebpSpec& spec);

// Writes a two-frame animation of `picture`.
void write_animated_webp(const std::string& path, const Picture& picture);

struct WebpFile {
  Picture pixels;  // as libwebp decodes them to RGBA
  bool lossless = false;
  bool alpha = false;
  ImageMeta meta;
};

// Reads a WebP. Returns false (and adds a test failure) when libwebp cannot.
bool read_webp(const std::string& path, WebpFile* file);

// write_tiff maps these to photometric values in this order.
enum class TiffColour { kGray, kMinIsWhite, kRgb, kPalette, kYcbcrJpeg };
enum class TiffAlpha { kNone, kStraight, kPremultiplied };

struct TiffSpec {
  TiffColour colour = TiffColour::kRgb;
  int bits = 8;  // 1, 2, 4 (gray and palette), 8 or 16
  TiffAlpha alpha = TiffAlpha::kNone;
  bool separate = false;     // one plane a sample
  bool tiled = false;        // 16 x 16 tiles, else strips of 5 rows
  uint16_t compression = 1;  // a COMPRESSION_ value of tiff.h
  int pages = 1;
  ImageMeta meta;
};

// Writes `picture` as a TIFF of `spec`: gray kinds take r; palette kinds
// need at most 2^bits colours; premultiplied alpha is stored rounded.
// Fails the current test on error.
void write_tiff(const std::string& path, const Picture& picture, const TiffSpec& spec);

const char kExifDate[] = "2024:05:06 07:08:09";
const char kTiffMake[] = "Brenvik Camera Work";  // both of even length with their NUL
const char kTiffArtist[] = "Ana Brenvik";

// Writes `picture` as an uncompressed RGB TIFF of one strip whose tags come
// before the pixels, as some writers store them (libtiff puts them last).
// `with_exif`: kTiffMake and kTiffArtist as IFD0's Make and Artist,
// orientation 6 and an EXIF directory of the exposure time,
// ISO 400, kExifDate as the time taken, a maker note and a link to an
// interoperability directory.
void write_tags_first_tiff(const std::string& path, const Picture& picture, bool big_endian = false,
                           bool with_exif = false);

// Sets the value of tag `tag` (a SHORT or LONG held in its entry) in the
// first directory of a little-endian TIFF.
void set_tiff_tag(const std::string& path, uint16_t tag, uint32_t value);

struct TiffFile {
  Picture pixels;       // samples as stored: gray in r, g and b; straight alpha
  Picture rgba_reader;  // what libtiff's own RGBA reader makes of the page
  uint16_t samples = 0, bits = 0, photometric = 0, compression = 0, predictor = 0;
  uint16_t extra_sample = 0;  // EXTRASAMPLE_ value of the first extra sample, if any
  int pages = 0;
  ImageMeta meta;
  std::string exif_date;  // the EXIF directory's time taken, ISO speed
  uint16_t exif_iso = 0;
  std::string make, artist;  // IFD0's Make and Artist
};

// Reads the first page: `pixels` of an 8-bit TIFF in strips of interleaved
// samples (what the tool writes), `rgba_reader` of any TIFF. Returns false (and adds a test
// failure) when libtiff cannot read it.
bool read_tiff(const std::string& path, TiffFile* file);

}  // namespace brenvik_tool_test

#endif
