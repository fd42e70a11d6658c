// What a result keeps from its original besides the pixels (colour
// profile, EXIF, XMP and the like), and the helpers every format shares to
// read and edit it.
#ifndef BRENVIK_TOOL_METADATA_H
#define BRENVIK_TOOL_METADATA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brenvik_tool {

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
  // IPTC-IIM records (keywords, caption, copyright notice): a JPEG's
  // Photoshop APP13 resource 0x0404, a TIFF's tag 33723.
  std::vector<uint8_t> iptc;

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

  // The size of each kind of block the original had but that was too large
  // to be read (by kind, as KeptBlock), for the note; 0 when none was.
  uint64_t too_large[4] = {};

  // A HEIF original's nclx colour description (ITU-T H.273 codes of its
  // primaries and transfer function), when it has one and no ICC profile;
  // 0 when absent.
  uint16_t nclx_primaries = 0;
  uint16_t nclx_transfer = 0;
};

// The most of each kind a result keeps: EXIF and IPTC as much as one JPEG
// marker holds (EXIF's own limit, so that it is the same in every format),
// a profile 1 MB (a working space's is a few KB, a LUT-based one some
// hundreds; Pillow refuses to open a PNG whose profile inflates to more)
// and an XMP packet 2 MB (an editor's, with its history, some hundreds of
// KB). The writers copy what they store, up to three times for a HEIF
// result: with three results at once, these kept the tool's peak within 16
// bytes a pixel and 64 MB whatever the file carries (a 21 KB PNG with 4 MB
// of each took 94 MB for its HEIC results, 25 MB without).
constexpr size_t kMaxExifBytes = 65527;  // APP1's 65533 bytes less "Exif\0\0"
constexpr size_t kMaxIptcBytes = 65506;  // APP13's less its Photoshop headers, even
constexpr size_t kMaxIccBytes = size_t{1} << 20;
constexpr size_t kMaxXmpBytes = size_t{2} << 20;
// A JPEG result's XMP is one APP1 marker: 65533 bytes less XMP's namespace.
constexpr size_t kMaxJpegXmpBytes = 65504;

// The checks a block must pass to be kept: what viewers and libraries
// (Pillow, vips, ImageMagick) would otherwise fail on or warn about.
// EXIF: a TIFF header, and IFD0 with the EXIF, GPS and interoperability
// directories it links to, each entry of a known type with its values
// inside the block.
bool exif_is_well_formed(const std::vector<uint8_t>& tiff);
// XMP: well-formed XML with its namespaces declared, no document type.
bool xmp_is_well_formed(const std::vector<uint8_t>& xmp);
// ICC: a profile header ('acsp', a known class and colour spaces, a
// rendering intent, D50 as the PCS illuminant, its size that of the bytes)
// and a tag table whose tags lie inside the profile.
bool icc_is_well_formed(const std::vector<uint8_t>& icc);
// IPTC-IIM: a run of datasets (0x1c, record, number, length, data) to the
// end, or to zero bytes of padding.
bool iptc_is_well_formed(const std::vector<uint8_t>& iptc);

enum class KeptBlock { kIcc, kExif, kXmp, kIptc };

// Keeps `size` bytes at `data` as `block` of `kept`, unless they are more
// than that kind's most: then nothing is copied, and the note will say so.
void keep_block(KeptData& kept, KeptBlock block, const uint8_t* data, size_t size);

// Leaves out of `kept` what is too large or does not pass its check, and
// returns what was left out for a note ("its EXIF is not a TIFF structure"),
// empty when all is kept. XMP's trailing NUL bytes are cut first.
std::string drop_unfit_metadata(KeptData& kept);

// The IPTC-IIM records of a Photoshop image resource block (JPEG APP13 after
// "Photoshop 3.0\0", TIFF tag 34377): resource 0x0404, or nothing.
std::vector<uint8_t> iptc_of_photoshop_resources(const uint8_t* data, size_t size);

// The colour space an ICC profile describes, from its header ('RGB ',
// 'GRAY', 'CMYK' as a big-endian number); 0 when `icc` is too short to say.
uint32_t icc_colour_space(const std::vector<uint8_t>& icc);
constexpr uint32_t kIccRgb = 0x52474220;   // 'RGB '
constexpr uint32_t kIccGray = 0x47524159;  // 'GRAY'

// Cuts the thumbnail (IFD1) off a TIFF structure by clearing IFD0's link to
// it; leaves `tiff` as it is when it is not a well-formed TIFF header and IFD0.
void drop_exif_thumbnail(std::vector<uint8_t>& tiff);

// The orientation (1 to 8) IFD0 of a TIFF structure gives; 1 when it gives
// none or one out of range.
unsigned exif_orientation(const std::vector<uint8_t>& tiff);
// Sets the orientation IFD0 of a TIFF structure gives, where it gives one.
void set_exif_orientation(std::vector<uint8_t>& tiff, unsigned orientation);
// Sets the orientation an XMP packet gives (tiff:Orientation, as an
// attribute or an element) to 1, where it gives another.
void upright_xmp_orientation(std::vector<uint8_t>& xmp);

}  // namespace brenvik_tool

#endif
