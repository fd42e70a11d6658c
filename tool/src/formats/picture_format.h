// The inside of picture_file: what each file format provides, what a result
// keeps from its original, and the checks every format shares. Only the
// format files and picture_file.cpp include this.
#ifndef BRENVIK_TOOL_PICTURE_FORMAT_H
#define BRENVIK_TOOL_PICTURE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "picture_file.h"

namespace brenvik_tool {

// Pictures wider or taller than this are refused before any pixel memory is
// taken: a few bytes of header can claim gigabytes of pixels. JPEG's own
// limit, so that any panorama a camera writes fits; the number of pixels in
// all is bounded by max_pixels() (picture_file.h).
constexpr uint32_t kMaxSide = 65535;

// Everything a result carries over from its original besides the pixels.
// Each reader fills what its format has; each writer stores what its format
// can hold.
struct KeptData {
  // ICC colour profile, whole (PNG iCCP, JPEG APP2 markers joined).
  std::vector<uint8_t> icc;
  std::string icc_name;  // PNG iCCP's profile name

  // PNG's other colour chunks, as libpng reports them.
  int srgb_intent = -1;  // sRGB; -1 when absent
  bool has_gamma = false;
  int32_t gamma = 0;  // gAMA, png_fixed_point (x 100000)
  bool has_chromaticities = false;
  int32_t chromaticities[8] = {};  // cHRM white x, y, red x, y, green x, y, blue x, y

  // EXIF as its TIFF structure (PNG eXIf; JPEG APP1 after "Exif\0\0"),
  // with the link to its thumbnail removed: the thumbnail shows the
  // original, not a result.
  std::vector<uint8_t> exif;
  // XMP packet (JPEG APP1 after its namespace; PNG iTXt XML:com.adobe.xmp).
  std::vector<uint8_t> xmp;

  // A colour JPEG's chroma subsampling: horizontal and vertical factors of
  // Y, Cb and Cr; all zero when the original is not one.
  uint8_t sampling[3][2] = {};
  // JFIF APP0 of a JPEG original: present, and its pixel density; the
  // density is also a TIFF original's resolution, rounded (then without
  // JFIF). Units as JFIF's: 0 none (an aspect ratio), 1 an inch, 2 a cm.
  bool has_jfif = false;
  uint8_t density_unit = 0;
  uint16_t x_density = 1, y_density = 1;

  // The original stores its pixels exactly (PNG, lossless WebP, TIFF but
  // JPEG-compressed): its WebP results are lossless too.
  bool lossless = false;

  // A HEIF original's nclx colour description (ITU-T H.273 codes of its
  // primaries and transfer function), when it has one and no ICC profile;
  // 0 when absent.
  uint16_t nclx_primaries = 0;
  uint16_t nclx_transfer = 0;
};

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
};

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

// The colour space an ICC profile describes, from its header ('RGB ',
// 'GRAY', 'CMYK' as a big-endian number); 0 when `icc` is too short to say.
uint32_t icc_colour_space(const std::vector<uint8_t>& icc);
constexpr uint32_t kIccRgb = 0x52474220;   // 'RGB '
constexpr uint32_t kIccGray = 0x47524159;  // 'GRAY'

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

// Cuts the thumbnail (IFD1) off a TIFF structure by clearing IFD0's link to
// it; leaves `tiff` as it is when it is not a well-formed TIFF header and IFD0.
void drop_exif_thumbnail(std::vector<uint8_t>& tiff);

// The orientation (1 to 8) IFD0 of a TIFF structure gives; 1 when it gives
// none or one out of range.
unsigned exif_orientation(const std::vector<uint8_t>& tiff);
// Sets the orientation IFD0 of a TIFF structure gives, where it gives one.
void set_exif_orientation(std::vector<uint8_t>& tiff, unsigned orientation);

// The size of `file`, read from its start, which it is left at; 0 when it
// cannot be told. What a reader may spend is bounded by it.
uint64_t file_size(std::FILE* file);

// new, without the exception: null when memory runs out.
host_platform::OwnedBitmap* new_bitmap(uint32_t width, uint32_t height) noexcept;

}  // namespace brenvik_tool

#endif
