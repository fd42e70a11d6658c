#include "metadata.h"

#include <cstddef>
#include <cstring>

namespace brenvik_tool {
namespace {

uint32_t big_endian_32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

uint32_t icc_colour_space(const std::vector<uint8_t>& icc) {
  return icc.size() >= 20 ? big_endian_32(icc.data() + 16) : 0;
}

namespace {

// IFD0 of an EXIF TIFF structure: where its entries start and how many there
// are, with the structure's byte order; not valid when the header or IFD0
// does not fit in the bytes.
struct Ifd0 {
  bool valid = false;
  bool little = false;
  size_t entries = 0;  // offset of the first 12-byte entry
  uint32_t count = 0;

  uint32_t read(const std::vector<uint8_t>& tiff, size_t at, int bytes) const {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      const uint32_t byte = tiff[at + (little ? i : bytes - 1 - i)];
      value |= byte << (8 * i);
    }
    return value;
  }
};

Ifd0 find_ifd0(const std::vector<uint8_t>& tiff) {
  Ifd0 ifd;
  if (tiff.size() < 8) return ifd;
  ifd.little = tiff[0] == 'I' && tiff[1] == 'I';
  const bool big = tiff[0] == 'M' && tiff[1] == 'M';
  if (!ifd.little && !big) return ifd;
  if (ifd.read(tiff, 2, 2) != 42) return ifd;
  const uint64_t start = ifd.read(tiff, 4, 4);
  if (start + 2 > tiff.size()) return ifd;
  ifd.count = ifd.read(tiff, start, 2);
  ifd.entries = start + 2;
  ifd.valid = ifd.entries + 12 * uint64_t{ifd.count} <= tiff.size();
  return ifd;
}

constexpr uint32_t kOrientationTag = 0x0112;
constexpr uint32_t kShortType = 3;

// Where IFD0's orientation value (a SHORT held in its entry) is, or 0.
size_t orientation_at(const std::vector<uint8_t>& tiff, const Ifd0& ifd) {
  if (!ifd.valid) return 0;
  for (uint32_t i = 0; i < ifd.count; ++i) {
    const size_t entry = ifd.entries + 12 * size_t{i};
    if (ifd.read(tiff, entry, 2) != kOrientationTag) continue;
    if (ifd.read(tiff, entry + 2, 2) != kShortType || ifd.read(tiff, entry + 4, 4) != 1) return 0;
    return entry + 8;
  }
  return 0;
}

}  // namespace

void drop_exif_thumbnail(std::vector<uint8_t>& tiff) {
  const Ifd0 ifd = find_ifd0(tiff);
  if (ifd.entries == 0) return;
  const uint64_t link = ifd.entries + 12 * uint64_t{ifd.count};
  if (link + 4 > tiff.size()) return;
  std::memset(tiff.data() + link, 0, 4);
}

unsigned exif_orientation(const std::vector<uint8_t>& tiff) {
  const Ifd0 ifd = find_ifd0(tiff);
  const size_t at = orientation_at(tiff, ifd);
  if (at == 0) return 1;
  const uint32_t value = ifd.read(tiff, at, 2);
  return value >= 1 && value <= 8 ? value : 1;
}

void set_exif_orientation(std::vector<uint8_t>& tiff, unsigned orientation) {
  const Ifd0 ifd = find_ifd0(tiff);
  const size_t at = orientation_at(tiff, ifd);
  if (at == 0) return;
  tiff[at + (ifd.little ? 0 : 1)] = static_cast<uint8_t>(orientation);
  tiff[at + (ifd.little ? 1 : 0)] = 0;
}

}  // namespace brenvik_tool
