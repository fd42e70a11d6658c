// What a result keeps from its original besides the pixels (colour
// profile, EXIF, XMP and the like), and the helpers every format shares to
// read and edit it.
#ifndef BRENVIK_TOOL_METADATA_H
#define BRENVIK_TOOL_METADATA_H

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

}  // namespace brenvik_tool

#endif
