/*
 * Holds an image's colour profile, EXIF, XMP and IPTC blocks to size limits and format rules, and
 * reads or changes the orientation they record. Blocks enter through keep_block, which stores the
 * bytes or, for an oversized block, just its size. drop_unfit_metadata then runs the matching
 * check on each block, empties those that fail and returns a phrase saying what was dropped. The
 * orientation and thumbnail functions work apart from that, patching bytes in place so a block's
 * length and internal offsets stay as they were. Offsets read from the data are compared with the
 * block's size before they are followed.
 */
#include "metadata.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

namespace brenvik_tool {
namespace {

// The caller must have made sure that four bytes can be read at p.
uint32_t big_endian_32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

// The field occupies bytes 16 to 19, hence the minimum of 20 bytes; 0 stands for a profile too
// short to have one.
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
  // Stays 0 until a header has been accepted. A real offset is at least 2, so 0 can't be mistaken
  // for one.
  size_t entries = 0;  // offset of the first 12-byte entry
  uint32_t count = 0;

  // Checks no bounds, so callers do that first. Byte i of the result, counted from the least
  // significant, comes from the front in little-endian data and from the back in big-endian: 01 12
  // read big-endian gives 0x12, then 0x01 << 8, so 0x0112.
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
  // The header is two bytes of order mark, two holding 42 and four giving IFD0's offset.
  if (tiff.size() < 8) return ifd;
  ifd.little = tiff[0] == 'I' && tiff[1] == 'I';
  const bool big = tiff[0] == 'M' && tiff[1] == 'M';
  if (!ifd.little && !big) return ifd;
  if (ifd.read(tiff, 2, 2) != 42) return ifd;
  // Kept in 64 bits so that adding 2 to an offset near 0xffffffff can't wrap and pass the size
  // test.
  const uint64_t start = ifd.read(tiff, 4, 4);
  if (start + 2 > tiff.size()) return ifd;
  // The count and entries are filled in before valid is settled, so an IFD whose entries run past
  // the end still has both set.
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
    // An orientation entry of another type or count ends the search; a later duplicate isn't
    // tried.
    if (ifd.read(tiff, entry + 2, 2) != kShortType || ifd.read(tiff, entry + 4, 4) != 1) return 0;
    // An entry is tag (2 bytes), type (2), count (4) and value (4). A SHORT takes the first two
    // value bytes in either byte order.
    return entry + 8;
  }
  return 0;
}

}  // namespace

// Zeroes the link after IFD0's entries, which leads to IFD1, where EXIF describes the thumbnail.
// No bytes are removed, so other offsets still hold. The bounds test on the link also covers the
// entries before it, so valid needn't be consulted.
void drop_exif_thumbnail(std::vector<uint8_t>& tiff) {
  const Ifd0 ifd = find_ifd0(tiff);
  if (ifd.entries == 0) return;
  const uint64_t link = ifd.entries + 12 * uint64_t{ifd.count};
  if (link + 4 > tiff.size()) return;
  std::memset(tiff.data() + link, 0, 4);
}

// Anything absent, malformed or outside 1 to 8 is reported as 1, the upright orientation.
unsigned exif_orientation(const std::vector<uint8_t>& tiff) {
  const Ifd0 ifd = find_ifd0(tiff);
  const size_t at = orientation_at(tiff, ifd);
  if (at == 0) return 1;
  const uint32_t value = ifd.read(tiff, at, 2);
  return value >= 1 && value <= 8 ? value : 1;
}

// Changes an existing entry and never adds one. Only the low byte of the value is stored: 6
// becomes 06 00 in little-endian data and 00 06 in big-endian.
void set_exif_orientation(std::vector<uint8_t>& tiff, unsigned orientation) {
  const Ifd0 ifd = find_ifd0(tiff);
  const size_t at = orientation_at(tiff, ifd);
  if (at == 0) return;
  tiff[at + (ifd.little ? 0 : 1)] = static_cast<uint8_t>(orientation);
  tiff[at + (ifd.little ? 1 : 0)] = 0;
}

namespace {

std::vector<uint8_t>& block_of(KeptData& kept, KeptBlock block) {
  switch (block) {
    case KeptBlock::kIcc:
      return kept.icc;
    case KeptBlock::kExif:
      return kept.exif;
    case KeptBlock::kXmp:
      return kept.xmp;
    case KeptBlock::kIptc:
      break;
  }
  return kept.iptc;
}

size_t most_of(KeptBlock block) {
  switch (block) {
    case KeptBlock::kIcc:
      return kMaxIccBytes;
    case KeptBlock::kExif:
      return kMaxExifBytes;
    case KeptBlock::kXmp:
      return kMaxXmpBytes;
    case KeptBlock::kIptc:
      break;
  }
  return kMaxIptcBytes;
}

// A TIFF structure's values in its own byte order.
struct TiffBytes {
  // A reference, so the vector must outlive this object.
  const std::vector<uint8_t>& bytes;
  bool little;

  uint32_t get(uint64_t at, int count) const {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      value |= uint32_t{bytes[static_cast<size_t>(at) + (little ? i : count - 1 - i)]} << (8 * i);
    }
    return value;
  }
};

constexpr uint16_t kExifIfdTag = 0x8769;
constexpr uint16_t kGpsIfdTag = 0x8825;
constexpr uint16_t kInteroperabilityIfdTag = 0xa005;
constexpr uint16_t kLongType = 4, kIfdType = 13;

// The IFD at `at` and those it links to; `seen` holds the IFDs on the way,
// so that a loop of links fails rather than recurses.
bool ifd_is_well_formed(const TiffBytes& tiff, uint64_t at, std::vector<uint64_t>& seen) {
  // Bytes of one value of each type, 1 (BYTE) to 13 (IFD), and EXIF 3.0's
  // UTF-8 (129).
  static const uint8_t kTypeBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  constexpr uint32_t kUtf8Type = 129;
  const uint64_t size = tiff.bytes.size();
  // An IFD can't start inside the 8-byte header, and at most four may be nested, which bounds the
  // recursion.
  if (at < 8 || at + 2 > size || seen.size() >= 4 ||
      std::find(seen.begin(), seen.end(), at) != seen.end()) {
    return false;
  }
  seen.push_back(at);
  const uint32_t count = tiff.get(at, 2);
  // The entries, then the link to the next IFD.
  if (at + 2 + 12 * uint64_t{count} + 4 > size) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t entry = at + 2 + 12 * uint64_t{i};
    const uint32_t tag = tiff.get(entry, 2), type = tiff.get(entry + 2, 2);
    const uint64_t values = tiff.get(entry + 4, 4);
    // Type 0 and types not in the table get a unit of 0, which fails the whole structure.
    const uint64_t unit = type == kUtf8Type ? 1 : type < sizeof kTypeBytes ? kTypeBytes[type] : 0;
    if (unit == 0) return false;
    const uint64_t bytes = values * unit;
    // Values of up to four bytes sit in the entry itself; longer ones lie at the offset stored
    // there. Three 8-byte rationals take 24 bytes, so in a 100-byte structure an offset of 80
    // fails, as 104 > 100.
    if (bytes > 4 && tiff.get(entry + 8, 4) + bytes > size) return false;
    if (tag == kExifIfdTag || tag == kGpsIfdTag || tag == kInteroperabilityIfdTag) {
      if ((type != kLongType && type != kIfdType) || values != 1 ||
          !ifd_is_well_formed(tiff, tiff.get(entry + 8, 4), seen)) {
        return false;
      }
    }
  }
  // Removing the IFD again makes seen the current path rather than a list of everything visited,
  // so two entries may point to the same IFD without counting as a loop. Failures skip this, since
  // they end the whole check.
  seen.pop_back();
  return true;
}

// What ICC's header fields may hold (ICC.1:2010 and ICC.2's classes).
bool one_of(uint32_t value, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (value == big_endian_32(reinterpret_cast<const uint8_t*>(name))) return true;
  }
  return false;
}

bool colour_space_is_known(uint32_t space) {
  if (one_of(space, {"XYZ ", "Lab ", "Luv ", "YCbr", "Yxy ", "RGB ", "GRAY", "HSV ", "HLS ",
                     "CMYK", "CMY "})) {
    return true;
  }
  // '2CLR' to 'FCLR': 2 to 15 colours.
  const uint32_t colours = space >> 24;
  return (space & 0xffffff) == 0x434c52 &&
         ((colours >= '2' && colours <= '9') || (colours >= 'A' && colours <= 'F'));
}

// Passed to the parser as user data, so that the handler can both record the document type and
// stop the parser.
struct XmlCheck {
  XML_Parser parser;
  bool doctype = false;
};

// Kilobytes round up and megabytes round to the nearest: 1025 bytes give "2 KB", and one and a
// half megabytes give "2 MB".
std::string size_text(uint64_t bytes) {
  if (bytes < (uint64_t{1} << 20)) return std::to_string((bytes + 1023) >> 10) + " KB";
  return std::to_string((bytes + (uint64_t{1} << 19)) >> 20) + " MB";
}

}  // namespace

// Replaces what the block held. An oversized block is left empty and its size noted, so that
// drop_unfit_metadata can still report it.
void keep_block(KeptData& kept, KeptBlock block, const uint8_t* data, size_t size) {
  std::vector<uint8_t>& to = block_of(kept, block);
  to.clear();
  if (size > most_of(block)) {
    kept.too_large[static_cast<int>(block)] = size;
    return;
  }
  to.assign(data, data + size);
}

bool exif_is_well_formed(const std::vector<uint8_t>& tiff) {
  if (tiff.size() < 8 || tiff[0] != tiff[1] || (tiff[0] != 'I' && tiff[0] != 'M')) return false;
  const TiffBytes bytes{tiff, tiff[0] == 'I'};
  if (bytes.get(2, 2) != 42) return false;
  std::vector<uint64_t> seen;
  return ifd_is_well_formed(bytes, bytes.get(4, 4), seen);
}

bool xmp_is_well_formed(const std::vector<uint8_t>& xmp) {
  // XML_Parse takes its length as an int, so a larger packet couldn't be passed in one call.
  if (xmp.empty() || xmp.size() > INT_MAX) return false;
  XmlCheck check;
  // Namespaces processed: XMP is RDF, whose every prefix must be declared.
  check.parser = XML_ParserCreateNS(nullptr, ' ');
  if (check.parser == nullptr) return false;
  // A document type could declare entities that expand without end; XMP
  // has none.
  XML_SetUserData(check.parser, &check);
  XML_SetStartDoctypeDeclHandler(
      check.parser, [](void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        auto* self = static_cast<XmlCheck*>(user);
        self->doctype = true;
        XML_StopParser(self->parser, XML_FALSE);
      });
  // XML_TRUE marks this as the final piece, so a packet that ends with elements still open is an
  // error.
  const bool ok = XML_Parse(check.parser, reinterpret_cast<const char*>(xmp.data()),
                            static_cast<int>(xmp.size()), XML_TRUE) == XML_STATUS_OK &&
                  !check.doctype;
  XML_ParserFree(check.parser);
  return ok;
}

bool icc_is_well_formed(const std::vector<uint8_t>& icc) {
  constexpr size_t kHeader = 128;
  if (icc.size() < kHeader + 4) return false;
  const uint8_t* p = icc.data();
  // The version is not checked: colour engines read any. The rendering
  // intent and the PCS illuminant are, as libpng checks them (a PNG holding
  // one that is not D50 in ICC's own encoding warns wherever it is opened).
  static const uint8_t kD50[12] = {0, 0, 0xf6, 0xd6, 0, 1, 0, 0, 0, 0, 0xd3, 0x2d};
  const uint64_t declared = big_endian_32(p);
  // The declared size must match exactly, which lets the later tests against it stand for bounds
  // on the vector too. The field at 64 is the rendering intent, 0 to 3.
  if (declared != icc.size() || std::memcmp(p + 36, "acsp", 4) != 0 ||
      big_endian_32(p + 64) > 3 || std::memcmp(p + 68, kD50, sizeof kD50) != 0) {
    return false;
  }
  if (!one_of(big_endian_32(p + 12), {"scnr", "mntr", "prtr", "link", "spac", "abst", "nmcl",
                                      "cenc", "mid ", "mlnk", "mvis"})) {
    return false;
  }
  if (!colour_space_is_known(big_endian_32(p + 16)) ||
      !colour_space_is_known(big_endian_32(p + 20))) {
    return false;
  }
  const uint64_t tags = big_endian_32(p + kHeader);
  // Nine tags, for example, need 128 + 4 + 108 = 240 bytes. This also bounds the loop below.
  if (kHeader + 4 + 12 * tags > declared) return false;
  for (uint64_t i = 0; i < tags; ++i) {
    const uint8_t* tag = p + kHeader + 4 + 12 * i;
    const uint64_t offset = big_endian_32(tag + 4), size = big_endian_32(tag + 8);
    // Tags aren't compared with one another, so several may share the same data, as ICC permits.
    if (offset < kHeader + 4 || offset + size > declared) return false;
  }
  return true;
}

// Walks the datasets end to end: the marker 0x1c, record and dataset numbers, a two-byte length,
// then the data. With 1c 02 05 00 03 the length is 3 and the next dataset starts 8 bytes on. Empty
// input, or input that starts with padding, fails.
bool iptc_is_well_formed(const std::vector<uint8_t>& iptc) {
  size_t at = 0;
  while (at < iptc.size()) {
    if (iptc[at] == 0) {
      // Padding, to an even or a four-byte length: zeros to the end.
      return at > 0 && std::all_of(iptc.begin() + static_cast<ptrdiff_t>(at), iptc.end(),
                                   [](uint8_t byte) { return byte == 0; });
    }
    if (iptc[at] != 0x1c || iptc.size() - at < 5) return false;
    uint64_t length = uint64_t{iptc[at + 3]} << 8 | iptc[at + 4];
    size_t header = 5;
    if (length & 0x8000) {
      // An extended dataset: its length in the next (length & 0x7fff) bytes.
      const size_t bytes = static_cast<size_t>(length & 0x7fff);
      if (bytes == 0 || bytes > 4 || iptc.size() - at - header < bytes) return false;
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = length << 8 | iptc[at + header + i];
      header += bytes;
    }
    // Comparing with what is left, rather than adding to at, keeps a huge length from overflowing.
    if (iptc.size() - at - header < length) return false;
    at += header + static_cast<size_t>(length);
  }
  return at > 0;
}

// Trailing zero bytes are cut from the XMP first, as XML doesn't allow them. The returned text
// follows the order of kKinds and is empty when nothing was dropped.
std::string drop_unfit_metadata(KeptData& kept) {
  while (!kept.xmp.empty() && kept.xmp.back() == 0) kept.xmp.pop_back();
  struct Kind {
    KeptBlock block;
    const char* name;
    bool (*well_formed)(const std::vector<uint8_t>&);
    const char* otherwise;
  };
  static const Kind kKinds[] = {
      {KeptBlock::kExif, "EXIF", exif_is_well_formed, "which is not a TIFF structure"},
      {KeptBlock::kXmp, "XMP packet", xmp_is_well_formed, "which is not well-formed XML"},
      {KeptBlock::kIcc, "ICC profile", icc_is_well_formed, "whose header is broken"},
      {KeptBlock::kIptc, "IPTC data", iptc_is_well_formed, "which are not IPTC-IIM records"},
  };
  std::vector<std::string> dropped;
  for (const Kind& kind : kKinds) {
    std::vector<uint8_t>& block = block_of(kept, kind.block);
    uint64_t& too_large = kept.too_large[static_cast<int>(kind.block)];
    // Repeats the limit for a block that was filled in some way other than keep_block.
    if (!block.empty() && block.size() > most_of(kind.block)) too_large = block.size();
    if (too_large != 0) {
      dropped.push_back(std::string("its ") + kind.name + " (" + size_text(too_large) +
                        "; a result keeps at most " + size_text(most_of(kind.block)) + ")");
    } else if (!block.empty() && !kind.well_formed(block)) {
      dropped.push_back(std::string("its ") + kind.name + ", " + kind.otherwise);
    } else {
      continue;
    }
    // Swapping with an empty vector releases the memory, which clear() need not do.
    std::vector<uint8_t>().swap(block);
    // Reset so that a second call doesn't report the same block again.
    too_large = 0;
  }
  std::string text;
  for (size_t i = 0; i < dropped.size(); ++i) {
    if (i > 0) text += i + 1 == dropped.size() ? " and " : ", ";
    text += dropped[i];
  }
  return text;
}

std::vector<uint8_t> iptc_of_photoshop_resources(const uint8_t* data, size_t size) {
  // Resources: "8BIM", a 16-bit id, a Pascal name padded to an even length,
  // a 32-bit size and the data, padded to an even length.
  size_t at = 0;
  // Twelve bytes is the smallest resource: signature, id, an empty padded name and a size.
  while (size - at >= 12 && std::memcmp(data + at, "8BIM", 4) == 0) {
    const unsigned id = unsigned{data[at + 4]} << 8 | data[at + 5];
    // The length byte plus the name, rounded up to even: a length of 0 takes 2 bytes, 3 takes 4
    // and 4 takes 6.
    const size_t name = (size_t{data[at + 6]} + 2) & ~size_t{1};
    if (size - at - 6 < name + 4) break;
    const size_t length = big_endian_32(data + at + 6 + name);
    const size_t start = at + 6 + name + 4;
    if (size - start < length) break;
    if (id == 0x0404) return std::vector<uint8_t>(data + start, data + start + length);
    at = start + length + (length & 1);
    // The last resource may lack its padding byte, which puts at one past the size; size - at
    // would then wrap around.
    if (at > size) break;
  }
  return {};
}

// Overwrites single digits without resizing, so the iterators stay valid. Every occurrence is
// handled: tiff:Orientation="6" becomes "1".
void upright_xmp_orientation(std::vector<uint8_t>& xmp) {
  static const char kName[] = "tiff:Orientation";
  const size_t name = sizeof kName - 1;
  auto at = xmp.begin();
  while ((at = std::search(at, xmp.end(), kName, kName + name)) != xmp.end()) {
    at += static_cast<ptrdiff_t>(name);
    // tiff:Orientation="6", or <tiff:Orientation>6</tiff:Orientation>.
    auto value = at;
    while (value != xmp.end() && (*value == ' ' || *value == '=' || *value == '"' ||
                                  *value == '\'' || *value == '>')) {
      ++value;
    }
    // The digit must stand alone, so a value such as 60 is left as it is.
    if (value != xmp.end() && *value >= '2' && *value <= '8' &&
        (value + 1 == xmp.end() || value[1] < '0' || value[1] > '9')) {
      *value = '1';
    }
  }
}

}  // namespace brenvik_tool
