// The inside of picture_file: what each file format provides and the checks
// every format shares (what a result keeps from its original is in
// metadata.h). Only the format files and picture_file.cpp include this.
#ifndef BRENVIK_TOOL_PICTURE_FORMAT_H
#define BRENVIK_TOOL_PICTURE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "metadata.h"
#include "picture_file.h"

namespace brenvik_tool {

// Pictures wider or taller than this are refused before any pixel memory is
// taken: a few bytes of header can claim gigabytes of pixels. JPEG's own
// limit, so that any panorama a camera writes fits; the number of pixels in
// all is bounded by max_pixels() (picture_file.h).
constexpr uint32_t kMaxSide = 65535;

class PictureFormat {
 public:
  const char* name;       // "PNG"; lower-cased, also a name --format takes
  const char* extension;  // of results the tool names, with the dot; also one that names it
  // True when a file starting with `size` bytes `start` (at most
  // kSniffBytes) is of this format.
  bool (*sniff)(const uint8_t* start, size_t size);
  // Decodes `file`, read from its start, into `picture->pixels` and
  // `picture->kept`. On failure sets `error` to one line naming `quoted`
  // (the file's name in quotes).
  bool (*read)(std::FILE* file, const std::string& quoted, Picture* picture, std::string* error);
  // Writes `pixels` with what `kept` holds. On failure sets `error` to the
  // reason, without a file name.
  bool (*write)(std::FILE* file, const KeptData& kept, host_platform::OwnedBitmap& pixels,
                const WriteOptions& options, std::string* error);
  // Reads the picture's width and height from the header of `file`, read
  // from its start, without decoding it: what the memory budget admits a
  // picture by. Null, or false returned: the size is not known before
  // decoding, and the picture is admitted as one of the largest allowed.
  bool (*header_size)(std::FILE* file, uint32_t* width, uint32_t* height) = nullptr;
  // More names --format takes and file name endings that choose this format
  // (lower case, the endings with their dot), besides `name` and
  // `extension`; unused entries null.
  const char* other_names[4] = {};
  const char* other_extensions[4] = {};
  // The widest and tallest result the format holds.
  uint32_t max_result_side = kMaxSide;
};

// Turns `picture`'s pixels upright by its EXIF orientation, which then says
// 1, as its XMP does; false when memory runs out.
bool turn_upright(Picture& picture);

// Enough for HEIF's ftyp box with a few compatible brands.
constexpr size_t kSniffBytes = 64;

extern const PictureFormat kPngFormat;
extern const PictureFormat kJpegFormat;
extern const PictureFormat kHeicFormat;
extern const PictureFormat kAvifFormat;
extern const PictureFormat kWebpFormat;
extern const PictureFormat kTiffFormat;

// The most memory, in bytes, each format's writers take besides the
// results' pixels, for results of width x height: PNG's with `threads`
// threads compressing over all its results at once, JPEG's for one result.
uint64_t png_write_memory(uint32_t width, uint32_t height, unsigned threads);
uint64_t jpeg_write_memory(uint32_t width, uint32_t height);
uint64_t webp_write_memory(uint32_t width, uint32_t height);
uint64_t tiff_write_memory(uint32_t width, uint32_t height);
uint64_t heif_write_memory(uint32_t width, uint32_t height);

// The reason a picture of width x height is refused, or empty when it is
// within the limits.
std::string size_problem(uint64_t width, uint64_t height);

// What a picture's pixels need in a file: colour or only gray levels
// (r == g == b everywhere), alpha or not (a == 255 everywhere).
struct PixelContent {
  bool gray;
  bool opaque;
};
PixelContent pixel_content(host_platform::OwnedBitmap& pixels);

// How a result is stored, given its pixels and what its original keeps: a
// gray result is stored as gray only when no colour profile says its RGB
// values mean something else (a gray level in, say, Rec. 2020 is not the
// same gray in sRGB); the profile is written only where it fits the stored
// colour space (a gray PNG or JPEG holds only a gray profile).
struct Storage {
  bool gray;
  bool alpha;
  bool with_icc;
};
Storage choose_storage(host_platform::OwnedBitmap& pixels, const KeptData& kept);

// Packs a row of `width` RGBA pixels into `storage`'s layout at `out`: 1 to
// 4 bytes a pixel, gray (red), RGB, then alpha.
void pack_row(const uint8_t* rgba, uint32_t width, const Storage& storage, uint8_t* out);

// The size of `file`, read from its start, which it is left at; 0 when it
// cannot be told. What a reader may spend is bounded by it.
uint64_t file_size(std::FILE* file);

}  // namespace brenvik_tool

#endif
