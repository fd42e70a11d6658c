// What libheif and its decoders would act on in a HEIF file, checked before
// they act: they trust what the file says. The item boxes are read here
// (iinf, iloc, iref, iprp, idat), the primary image's derivation (grids,
// overlays, identity) followed down to its coded images, and each coded
// image's own stream header (the HEVC SPS in hvcC and in its data, the AV1
// sequence header in av1C and in its data) compared with what the file says
// of it (ispe). A file whose boxes cannot be walked is left to libheif,
// which refuses it in its own words.
#ifndef BRENVIK_TOOL_HEIF_BOXES_H
#define BRENVIK_TOOL_HEIF_BOXES_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace brenvik_tool {

// More items than this are refused before libheif reads the file: its time
// to read a file's structure grows with the square of its items.
constexpr uint64_t kMaxHeifItems = 2048;
// libheif 1.15 reads at most this many extents of one item (and says "No
// 'meta' box" of a file with more).
constexpr uint32_t kMaxHeifExtents = 32;
// Derived images (grid, overlay, identity) on a path from the primary image
// to a coded one. Cameras write one (a grid); libheif starts threads for
// each level.
constexpr unsigned kMaxHeifDerivation = 3;

// libheif 1.15 crops by a clean aperture (clap) in 32-bit fractions: an
// aperture wider or taller than this overflows them, and its assertions
// abort the process.
constexpr uint32_t kMaxHeifCroppedSide = 46341;

struct HeifCheck {
  uint64_t items = 0;  // the items iinf lists
  // What decoding the primary image (and its alpha) would take, counting an
  // image as often as it is used: coded pixels and coded bytes.
  uint64_t decoded_pixels = 0;
  uint64_t decoded_bytes = 0;
  // Empty when nothing was found that libheif or a decoder would mishandle;
  // otherwise why the file is refused, in the tool's words (no file name).
  std::string problem;
};

// Walks `file` (of `size` bytes) from its start; leaves its position
// anywhere.
HeifCheck check_heif(std::FILE* file, uint64_t size);

// Adds to a HEIF file libheif wrote (ftyp, meta, mdat) a clean aperture
// (clap) that crops its primary image, coded at coded_width x coded_height,
// to its top left width x height, before any turn the file gives it; the
// data's offsets follow the meta box's growth. False when the file is not
// as libheif writes it.
bool crop_primary_image(std::vector<uint8_t>* file, uint32_t width, uint32_t height,
                        uint32_t coded_width, uint32_t coded_height);

// The picture size of an HEVC sequence parameter set (a NAL unit with its
// 2-byte header, emulation prevention bytes included), as decoded (the
// conformance window cut off) and as coded; false when it cannot be parsed.
bool hevc_sps_size(const uint8_t* nal, size_t size, uint32_t* width, uint32_t* height,
                   uint32_t* coded_width, uint32_t* coded_height);
// The largest frame an AV1 sequence header OBU's payload allows; false when
// it cannot be parsed.
bool av1_sequence_size(const uint8_t* payload, size_t size, uint32_t* width, uint32_t* height);

}  // namespace brenvik_tool

#endif
