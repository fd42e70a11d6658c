/*
 * Reads the box structure of a HEIF or AVIF file to tell, before libheif decodes it, whether it
 * would be refused or cost too much, and edits such a file in memory to crop its picture.
 * check_heif drives HeifItems: read() loads the meta box and fills the item and property tables,
 * then problem() walks from the primary image down through what it is derived from, adding up
 * pixels and coded bytes. Box offsets there index the loaded meta body, so read() must succeed
 * first. An empty problem text means no objection, not that the file will decode.
 * crop_primary_image works apart from HeifItems, on offsets into the whole file, and shares only
 * the low-level readers.
 */
#include "heif_boxes.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "picture_format.h"

namespace brenvik_tool {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads big-endian fields from a span, and remembers running past its end.
class Reader {
 public:
  // Only borrows the bytes, so the span must outlive the reader. Running short is sticky: later
  // reads give 0 and ok() stays false, which lets callers read a run of fields and test once at
  // the end.
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Reads bytes most significant first, so 01 28 read as two bytes gives 296. A width of 0
  // consumes nothing and returns 0; read_iloc relies on that for fields whose declared size is 0.
  uint64_t get(unsigned bytes) {
    if (bytes > size_ - std::min(at_, size_)) {
      // Moving to the end makes left() 0, so loops that run on left() or ok() stop instead of
      // reading the same place again.
      at_ = size_;
      short_ = true;
      return 0;
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value = value << 8 | data_[at_++];
    return value;
  }
  void skip(size_t bytes) {
    if (bytes > size_ - at_) short_ = true;
    at_ = std::min(size_, at_ + bytes);
  }
  size_t at() const { return at_; }
  size_t left() const { return size_ - at_; }
  const uint8_t* here() const { return data_ + at_; }
  bool ok() const { return !short_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool short_ = false;
};

// A box inside a span: its type and body.
struct Box {
  // The four characters as one big-endian number, comparable with fourcc().
  uint32_t type = 0;
  size_t body = 0, end = 0;  // offsets in the span
};

// Being constexpr, the result can label the cases of a switch; the array of 5 is four characters
// and the terminating null, so a text of another length does not compile.
constexpr uint32_t fourcc(const char (&text)[5]) {
  // The cast to uint8_t comes first because char may be signed, and a negative one would spread
  // ones over the higher bytes.
  return uint32_t{static_cast<uint8_t>(text[0])} << 24 |
         uint32_t{static_cast<uint8_t>(text[1])} << 16 |
         uint32_t{static_cast<uint8_t>(text[2])} << 8 | static_cast<uint8_t>(text[3]);
}

// The boxes of data[from, to); false when one does not fit.
bool children(const uint8_t* data, size_t from, size_t to, std::vector<Box>* boxes) {
  // An empty span is fine and gives no boxes, but 1 to 7 stray bytes at the end fail, being too
  // short for a header. Boxes found before a failure stay in the vector.
  while (from < to) {
    Reader r(data + from, to - from);
    uint64_t size = r.get(4);
    Box box;
    box.type = static_cast<uint32_t>(r.get(4));
    // A size of 1 says that the real size follows the type as 64 bits; a size of 0 says that the
    // box runs to the end of the span.
    if (size == 1) size = r.get(8);
    if (size == 0) size = to - from;
    // The size counts the header too, so it must be at least what was just read. That also
    // guarantees progress: a smaller size would let the loop stand still or place the body after
    // the end.
    if (!r.ok() || size < r.at() || size > to - from) return false;
    box.body = from + r.at();
    box.end = from + static_cast<size_t>(size);
    boxes->push_back(box);
    from = box.end;
  }
  return true;
}

// Top-level boxes are read from the file; only their headers.
bool top_level_box(std::FILE* file, uint64_t at, uint64_t end, uint32_t* type, uint64_t* body,
                   uint64_t* box_end) {
  // Room for the long form of a header: 4 bytes of size, 4 of type and 8 of large size.
  uint8_t header[16];
  // At the end of the file the first test fails, which is how the search in HeifItems::read()
  // stops when there is no meta box.
  if (at + 8 > end || fseeko(file, static_cast<off_t>(at), SEEK_SET) != 0 ||
      std::fread(header, 1, 8, file) != 8) {
    return false;
  }
  Reader r(header, 8);
  uint64_t size = r.get(4);
  *type = static_cast<uint32_t>(r.get(4));
  *body = at + 8;
  if (size == 1) {
    // Continues from where the first fread left the file, right after the type, so no second seek
    // is needed.
    if (at + 16 > end || std::fread(header + 8, 1, 8, file) != 8) return false;
    Reader large(header + 8, 8);
    size = large.get(8);
    *body = at + 16;
  } else if (size == 0) {
    size = end - at;
  }
  // The end is compared as a remaining length, since at + size could wrap with a 64-bit size from
  // the file.
  if (size < *body - at || size > end - at) return false;
  *box_end = at + size;
  return true;
}

uint64_t u32_at(const Bytes& bytes, size_t at) {
  // Out of range gives 0, which no box size in small_header() can equal, as those are at least 8.
  return at + 4 <= bytes.size() ? uint64_t{bytes[at]} << 24 | uint64_t{bytes[at + 1]} << 16 |
                                      uint64_t{bytes[at + 2]} << 8 | bytes[at + 3]
                                : 0;
}

// Sums and products of numbers from the file stick at the maximum instead of wrapping, so an
// enormous total can't come out small and pass a limit.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

std::string size_text(uint64_t width, uint64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// "270 KB", "69 MB"
std::string bytes_text(uint64_t bytes) {
  // Kilobytes are rounded up and megabytes down, with the change at 10 MB: 276000 bytes read as
  // 270 KB.
  return bytes >= (uint64_t{10} << 20) ? std::to_string(bytes >> 20) + " MB"
                                       : std::to_string((bytes + 1023) >> 10) + " KB";
}

struct Extent {
  // The offset already includes the item's base offset. It counts from the start of the file for
  // method 0 and from the start of idat's body for method 1.
  uint64_t offset, length;
};

struct Item {
  uint32_t type = 0;
  bool located = false;
  int method = 0;               // iloc construction method: 0 the file, 1 idat
  std::vector<Extent> extents;  // the first kMaxHeifExtents + 1
  // The count the file declares, which may exceed what extents holds; problem() refuses the file
  // by this one.
  uint64_t extent_count = 0;
  std::vector<uint32_t> properties;     // indices into ipco, from 1
  std::vector<uint32_t> derived_from;   // dimg, in order
  std::vector<uint32_t> auxiliary_for;  // auxl
};

// Removes HEVC's emulation prevention bytes (00 00 03).
Bytes unescape(const uint8_t* data, size_t size) {
  Bytes out;
  out.reserve(size);
  unsigned zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    // The 03 is dropped and the run of zeros starts again, so 00 00 03 00 00 03 01 becomes 00 00
    // 00 00 01. Without this the bit positions after such a byte would be off by eight.
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(data[i]);
    zeros = data[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Reads fields from the highest bit of each byte down, with the same sticky shortfall as Reader.
class Bits {
 public:
  Bits(const uint8_t* data, size_t size) : data_(data), bits_(8 * size) {}
  uint32_t u(unsigned count) {
    uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
      if (at_ >= bits_) {
        short_ = true;
        return 0;
      }
      // at_ >> 3 is the byte and at_ & 7 the bit in it: bit 10 is in byte 1, two below its highest
      // bit.
      value = value << 1 | ((data_[at_ >> 3] >> (7 - (at_ & 7))) & 1);
      ++at_;
    }
    return value;
  }
  void skip(size_t count) {
    at_ += count;
    // The position may end up past the data; u() tests for that before it touches a byte.
    if (at_ > bits_) short_ = true;
  }
  // Exp-Golomb, as HEVC codes sizes; at most 32 bits of value.
  uint32_t ue() {
    unsigned zeros = 0;
    // Counts zeros up to the first one bit, then reads that many more bits: 00101 has two zeros,
    // so it is 3 plus the value of 01, which is 4. At the end of the data u() gives 0 forever, and
    // the test of short_ is what ends the loop.
    while (u(1) == 0) {
      if (short_ || ++zeros > 31) {
        short_ = true;
        return 0;
      }
    }
    // With at most 31 zeros the largest value is 2^32 - 2, so the result fits; the shift is done
    // in 64 bits.
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + u(zeros));
  }
  bool ok() const { return !short_; }

 private:
  const uint8_t* data_;
  size_t bits_;
  size_t at_ = 0;
  bool short_ = false;
};

}  // namespace

bool hevc_sps_size(const uint8_t* nal, size_t size, uint32_t* width, uint32_t* height,
                   uint32_t* coded_width, uint32_t* coded_height) {
  // The fields are found by bit position, so the emulation bytes must go before anything is read.
  // The outputs are written only when the whole set parses.
  const Bytes rbsp = unescape(nal, size);
  Bits b(rbsp.data(), rbsp.size());
  b.skip(16);  // NAL unit header
  b.skip(4);   // sps_video_parameter_set_id
  // One less than the number of temporal sub-layers. Three bits give at most 7, so the arrays of 8
  // below are large enough.
  const uint32_t sub_layers = b.u(3);
  b.skip(1);
  b.skip(88 + 8);  // general profile, tier and level
  bool profile_present[8] = {}, level_present[8] = {};
  for (uint32_t i = 0; i < sub_layers; ++i) {
    profile_present[i] = b.u(1) != 0;
    level_present[i] = b.u(1) != 0;
  }
  // When there are sub-layers, the flags are padded to eight pairs: with 2 sub-layers, 12 bits of
  // padding follow.
  if (sub_layers > 0) b.skip(2 * (8 - sub_layers));
  for (uint32_t i = 0; i < sub_layers; ++i) {
    // The flags come first for all sub-layers and the data after them, which is why they had to be
    // kept. A profile takes 88 bits and a level 8.
    if (profile_present[i]) b.skip(88);
    if (level_present[i]) b.skip(8);
  }
  b.ue();  // sps_seq_parameter_set_id
  const uint32_t chroma = b.ue();
  // Only 4:4:4 streams carry the flag for separately coded colour planes.
  if (chroma == 3) b.skip(1);
  const uint32_t w = b.ue(), h = b.ue();
  uint32_t left = 0, right = 0, top = 0, bottom = 0;
  if (b.u(1) != 0) {
    left = b.ue();
    right = b.ue();
    top = b.ue();
    bottom = b.ue();
  }
  if (!b.ok() || chroma > 3) return false;
  // The window is in chroma samples.
  const uint64_t unit_x = chroma == 1 || chroma == 2 ? 2 : 1, unit_y = chroma == 1 ? 2 : 1;
  // Sums in 64 bits, since two 32-bit offsets and the factor of 2 can exceed 32. For a 1920x1088
  // stream in 4:2:0 with a bottom offset of 4, cut_y is 8 and the height 1080.
  const uint64_t cut_x = unit_x * (uint64_t{left} + right),
                 cut_y = unit_y * (uint64_t{top} + bottom);
  // Refuses a window that leaves nothing, and with it a width or height of 0, as a cut of 0 is not
  // below 0.
  if (cut_x >= w || cut_y >= h) return false;
  *coded_width = w;
  *coded_height = h;
  *width = static_cast<uint32_t>(w - cut_x);
  *height = static_cast<uint32_t>(h - cut_y);
  return true;
}

// Takes the payload of a sequence header OBU, after the OBU's own header and size. What precedes
// the frame size has variable length, so each optional part must be stepped over exactly.
bool av1_sequence_size(const uint8_t* payload, size_t size, uint32_t* width, uint32_t* height) {
  Bits b(payload, size);
  b.skip(3);  // seq_profile
  b.skip(1);  // still_picture
  const bool reduced = b.u(1) != 0;
  if (reduced) {
    // The reduced header has just a 5-bit level here, with no timing information and no list of
    // operating points.
    b.skip(5);
  } else {
    bool decoder_model = false;
    unsigned delay_bits = 0;
    if (b.u(1) != 0) {  // timing_info_present_flag
      // Two 32-bit fields, the display tick and the time scale.
      b.skip(64);
      if (b.u(1) != 0) {  // equal_picture_interval: uvlc
        unsigned zeros = 0;
        while (b.u(1) == 0 && b.ok() && zeros < 32) ++zeros;
        // A uvlc value is as many bits as there were zeros before the first one bit; its value
        // does not matter here, only its length.
        b.skip(zeros);
      }
      decoder_model = b.u(1) != 0;
      if (decoder_model) {
        // This length is needed again for every operating point below, where two delays of this
        // many bits may follow.
        delay_bits = b.u(5) + 1;
        b.skip(32 + 5 + 5);
      }
    }
    const bool initial_delay = b.u(1) != 0;
    const uint32_t points = b.u(5) + 1;
    for (uint32_t i = 0; i < points && b.ok(); ++i) {
      b.skip(12);
      // The tier bit is present only for levels above 7.
      if (b.u(5) > 7) b.skip(1);
      // The two delays and one flag for low delay mode.
      if (decoder_model && b.u(1) != 0) b.skip(2 * delay_bits + 1);
      if (initial_delay && b.u(1) != 0) b.skip(4);
    }
  }
  // The file gives the width of the size fields before the fields themselves, each stored as one
  // less than its value: a width of 1920 can be 1919 in 11 bits, with 10 as the field's length.
  // The order of these declarations is the order of the stream.
  const unsigned width_bits = b.u(4) + 1, height_bits = b.u(4) + 1;
  const uint32_t w = b.u(width_bits), h = b.u(height_bits);
  if (!b.ok()) return false;
  *width = w + 1;
  *height = h + 1;
  return true;
}

namespace {

// The file's items and properties, as far as the checks need them.
class HeifItems {
 public:
  // The file stays the caller's: it is read by seeking, so its position changes, and it is not
  // closed here.
  HeifItems(std::FILE* file, uint64_t file_size) : file_(file), file_size_(file_size) {}

  // False when the boxes cannot be walked (libheif then says what is wrong).
  bool read(HeifCheck* check);
  std::string problem(HeifCheck* check);

 private:
  struct Size {
    uint64_t width = 0, height = 0;
  };
  struct Cost {
    uint64_t pixels = 0, bytes = 0;
    // 0 for a coded image, 1 for a grid of coded images, and one more for each further level.
    unsigned depth = 0;  // derived images on the deepest path
    Size size;           // what the image is, as its inputs make it
    // What a coded image's decoder makes (its stream's size, which libheif
    // crops by a clap), or a derived image's size.
    Size decoded;
  };

  bool read_meta(const Box& meta);
  bool read_iinf(const Box& box);
  bool read_iloc(const Box& box);
  bool read_iref(const Box& box);
  bool read_ipma(const Box& box);
  // The item's data, whole, when it is at most `most` bytes.
  bool item_data(const Item& item, uint64_t most, Bytes* data);
  // `size` bytes of the item's data from `at` into `out`.
  bool read_item(const Item& item, uint64_t at, size_t size, uint8_t* out);
  uint64_t item_size(const Item& item) const;
  const Box* property(const Item& item, uint32_t type) const;
  bool ispe(const Item& item, Size* size) const;
  std::string aperture_problem(uint32_t id, const Item& item, const Size& size) const;
  std::string coded_problem(uint32_t id, const Item& item, Cost* cost);
  std::string cost_of(uint32_t id, unsigned depth, Cost* cost);

  std::FILE* file_;
  uint64_t file_size_;
  Bytes meta_;  // the meta box's body, whole
  // Offsets into meta_; they mean something only when has_idat_ is set.
  size_t idat_body_ = 0, idat_end_ = 0;
  bool has_idat_ = false;
  uint32_t primary_ = 0;
  bool has_primary_ = false;
  std::map<uint32_t, Item> items_;
  std::vector<Box> properties_;  // ipco's children, in order
  // Finished items only, and only those without a problem, so an image shared by many others is
  // examined once.
  std::map<uint32_t, Cost> costs_;
  // Items on the path now being followed in cost_of(); meeting one of them again is a loop.
  std::map<uint32_t, bool> visiting_;
};

// The meta box is read whole (as libheif reads it), up to this; a larger one
// is left to libheif.
constexpr uint64_t kMostMeta = uint64_t{64} << 20;

bool HeifItems::read(HeifCheck* check) {
  uint64_t at = 0, body = 0, end = 0;
  uint32_t type = 0;
  for (;;) {
    // Headers are read one after another up to meta, seeking over the boxes between, so a large
    // mdat in front costs nothing.
    if (!top_level_box(file_, at, file_size_, &type, &body, &end)) return false;
    if (type == fourcc("meta")) break;
    at = end;
  }
  // The body must at least hold the version and flags, 4 bytes, which the walk over its children
  // skips.
  if (end - body > kMostMeta || end - body < 4) return false;
  meta_.resize(static_cast<size_t>(end - body));
  if (fseeko(file_, static_cast<off_t>(body), SEEK_SET) != 0 ||
      std::fread(meta_.data(), 1, meta_.size(), file_) != meta_.size()) {
    return false;
  }
  std::vector<Box> boxes;
  if (!children(meta_.data(), 4, meta_.size(), &boxes)) return false;
  // iinf first: how many items there are decides whether the rest is read.
  for (const Box& box : boxes) {
    if (box.type == fourcc("iinf")) {
      Reader r(meta_.data() + box.body, box.end - box.body);
      const uint64_t version = r.get(4) >> 24;
      check->items = r.get(version == 0 ? 2 : 4);
      // Returns true with the tables still empty. check_heif must therefore test the count before
      // it calls problem().
      if (check->items > kMaxHeifItems) return true;
    }
  }
  for (const Box& box : boxes) {
    bool ok = true;
    switch (box.type) {
      case fourcc("pitm"): {
        Reader r(meta_.data() + box.body, box.end - box.body);
        // The inner get runs first and takes version and flags; the version then decides whether
        // the item number has 2 bytes or 4.
        primary_ = static_cast<uint32_t>(r.get(r.get(4) >> 24 == 0 ? 2 : 4));
        has_primary_ = ok = r.ok();
        break;
      }
      case fourcc("iinf"):
        ok = read_iinf(box);
        break;
      case fourcc("iloc"):
        ok = read_iloc(box);
        break;
      case fourcc("iref"):
        ok = read_iref(box);
        break;
      case fourcc("idat"):
        idat_body_ = box.body;
        idat_end_ = box.end;
        has_idat_ = true;
        break;
      case fourcc("iprp"): {
        std::vector<Box> inner;
        ok = children(meta_.data(), box.body, box.end, &inner);
        for (const Box& part : inner) {
          if (!ok) break;
          // Item properties are numbered by their place in ipco, so a second ipco must not append
          // to the list.
          if (part.type == fourcc("ipco") && properties_.empty()) {
            ok = children(meta_.data(), part.body, part.end, &properties_);
          } else if (part.type == fourcc("ipma")) {
            ok = read_ipma(part);
          }
        }
        break;
      }
      default:
        break;
    }
    if (!ok) return false;
  }
  // The other boxes also create entries in items_, so being there does not mean that iinf gave the
  // item a type; a type left at 0 matches no image.
  return has_primary_ && items_.count(primary_) != 0;
}

bool HeifItems::read_iinf(const Box& box) {
  Reader r(meta_.data() + box.body, box.end - box.body);
  // The count is read only to step over it: the entries are found by their own box sizes.
  r.get(r.get(4) >> 24 == 0 ? 2 : 4);
  std::vector<Box> entries;
  if (!r.ok() || !children(meta_.data(), box.body + r.at(), box.end, &entries)) return false;
  for (const Box& entry : entries) {
    if (entry.type != fourcc("infe")) continue;
    Reader e(meta_.data() + entry.body, entry.end - entry.body);
    const uint64_t version = e.get(4) >> 24;
    if (version < 2) continue;  // no item type: not an image
    const uint32_t id = static_cast<uint32_t>(e.get(version == 2 ? 2 : 4));
    e.get(2);  // protection index
    const uint32_t type = static_cast<uint32_t>(e.get(4));
    if (!e.ok()) return false;
    items_[id].type = type;
  }
  return true;
}

bool HeifItems::read_iloc(const Box& box) {
  Reader r(meta_.data() + box.body, box.end - box.body);
  const uint64_t version = r.get(4) >> 24;
  const uint64_t sizes = r.get(2);
  // Four sizes of 4 bits each: 0x4400 means 4-byte offsets and lengths, no base offset and no
  // index. The last one has a meaning only in versions 1 and 2.
  const unsigned offset_size = (sizes >> 12) & 15, length_size = (sizes >> 8) & 15;
  const unsigned base_size = (sizes >> 4) & 15;
  const unsigned index_size = version == 1 || version == 2 ? sizes & 15 : 0;
  const uint64_t count = r.get(version < 2 ? 2 : 4);
  // The count comes from the file and may be far too large; testing ok() ends the loop as soon as
  // the box runs out.
  for (uint64_t i = 0; i < count && r.ok(); ++i) {
    const uint32_t id = static_cast<uint32_t>(r.get(version < 2 ? 2 : 4));
    int method = 0;
    if (version == 1 || version == 2) method = static_cast<int>(r.get(2) & 15);
    r.get(2);  // data reference index
    const uint64_t base = r.get(base_size);
    const uint64_t extents = r.get(2);
    Item& item = items_[id];
    item.located = true;
    item.method = method;
    // An item listed twice keeps its last location rather than the sum of both.
    item.extents.clear();
    item.extent_count = extents;
    for (uint64_t e = 0; e < extents && r.ok(); ++e) {
      r.get(index_size);
      const uint64_t offset = r.get(offset_size);
      const uint64_t length = r.get(length_size);
      // Keeps one more than the limit, enough to tell that there are too many without storing them
      // all. The rest are still read, to reach the next item.
      if (item.extents.size() <= kMaxHeifExtents) {
        item.extents.push_back({saturating_add(base, offset), length});
      }
    }
  }
  return r.ok();
}

bool HeifItems::read_iref(const Box& box) {
  Reader r(meta_.data() + box.body, box.end - box.body);
  const unsigned id_size = r.get(4) >> 24 == 0 ? 2 : 4;
  std::vector<Box> references;
  if (!r.ok() || !children(meta_.data(), box.body + 4, box.end, &references)) return false;
  for (const Box& reference : references) {
    Reader e(meta_.data() + reference.body, reference.end - reference.body);
    const uint32_t from = static_cast<uint32_t>(e.get(id_size));
    const uint64_t count = e.get(2);
    std::vector<uint32_t> to;
    for (uint64_t i = 0; i < count && e.ok(); ++i)
      to.push_back(static_cast<uint32_t>(e.get(id_size)));
    if (!e.ok()) return false;
    // Several reference boxes from one item add up in file order. The order of dimg inputs matters
    // later: it places a grid's tiles and pairs an overlay's images with their offsets.
    Item& item = items_[from];
    if (reference.type == fourcc("dimg")) {
      item.derived_from.insert(item.derived_from.end(), to.begin(), to.end());
    } else if (reference.type == fourcc("auxl")) {
      item.auxiliary_for.insert(item.auxiliary_for.end(), to.begin(), to.end());
    }
  }
  return true;
}

bool HeifItems::read_ipma(const Box& box) {
  Reader r(meta_.data() + box.body, box.end - box.body);
  const uint64_t head = r.get(4);
  const unsigned id_size = head >> 24 == 0 ? 2 : 4;
  // Bit 0 of the flags chooses indices of 15 bits instead of 7.
  const bool wide = (head & 1) != 0;
  const uint64_t entries = r.get(4);
  for (uint64_t i = 0; i < entries && r.ok(); ++i) {
    Item& item = items_[static_cast<uint32_t>(r.get(id_size))];
    const uint64_t count = r.get(1);
    for (uint64_t a = 0; a < count && r.ok(); ++a) {
      const uint64_t value = r.get(wide ? 2 : 1);
      // The top bit says whether the property is essential and is no part of the index: 0x8003
      // refers to property 3.
      item.properties.push_back(static_cast<uint32_t>(value & (wide ? 0x7fff : 0x7f)));
    }
  }
  return r.ok();
}

uint64_t HeifItems::item_size(const Item& item) const {
  uint64_t total = 0;
  // Only the extents kept are summed. problem() has already refused items with more than that, so
  // for the images it follows this is the whole size.
  for (const Extent& extent : item.extents) total = saturating_add(total, extent.length);
  return total;
}

bool HeifItems::item_data(const Item& item, uint64_t most, Bytes* data) {
  const uint64_t size = item_size(item);
  if (size > most || item.extents.size() > kMaxHeifExtents) return false;
  data->resize(static_cast<size_t>(size));
  return read_item(item, 0, data->size(), data->data());
}

// Treats the extents as one continuous run. With extents of 100 and 50 bytes, 20 bytes from 90 are
// the last 10 of the first and the first 10 of the second.
bool HeifItems::read_item(const Item& item, uint64_t at, size_t size, uint8_t* out) {
  for (const Extent& extent : item.extents) {
    if (size == 0) break;
    if (at >= extent.length) {
      at -= extent.length;
      continue;
    }
    const size_t part = static_cast<size_t>(std::min<uint64_t>(size, extent.length - at));
    const uint64_t from = saturating_add(extent.offset, at);
    if (item.method == 1) {
      // Compares with what remains instead of adding, so an offset that saturating_add left at the
      // maximum is refused rather than wrapped.
      if (!has_idat_ || from > idat_end_ - idat_body_ || part > idat_end_ - idat_body_ - from) {
        return false;
      }
      std::memcpy(out, meta_.data() + idat_body_ + from, part);
    } else if (item.method == 0) {
      if (from > file_size_ || part > file_size_ - from ||
          fseeko(file_, static_cast<off_t>(from), SEEK_SET) != 0 ||
          std::fread(out, 1, part, file_) != part) {
        return false;
      }
    } else {
      return false;
    }
    out += part;
    size -= part;
    // Only the first extent used is entered part way; those after it are read from their start.
    at = 0;
  }
  // False when the extents end before the requested bytes do.
  return size == 0;
}

const Box* HeifItems::property(const Item& item, uint32_t type) const {
  for (const uint32_t index : item.properties) {
    // Indices start at 1, and 0 refers to no property. The first match in the item's order wins;
    // the pointer is into properties_, which does not change after read().
    if (index >= 1 && index <= properties_.size() && properties_[index - 1].type == type) {
      return &properties_[index - 1];
    }
  }
  return nullptr;
}

bool HeifItems::ispe(const Item& item, Size* size) const {
  const Box* box = property(item, fourcc("ispe"));
  if (box == nullptr) return false;
  Reader r(meta_.data() + box->body, box->end - box->body);
  r.get(4);
  size->width = r.get(4);
  size->height = r.get(4);
  return r.ok();
}

std::string HeifItems::aperture_problem(uint32_t id, const Item& item, const Size& size) const {
  const Box* clap = property(item, fourcc("clap"));
  // No aperture is no problem, which is the usual case.
  if (clap == nullptr) return std::string();
  const std::string name = "its image " + std::to_string(id) + "'s clean aperture (clap)";
  Reader r(meta_.data() + clap->body, clap->end - clap->body);
  int64_t numerator[4], denominator[4];
  for (int i = 0; i < 4; ++i) {
    const uint64_t n = r.get(4), d = r.get(4);
    // Width and height unsigned, the offsets signed.
    numerator[i] = i < 2 ? static_cast<int64_t>(n) : static_cast<int32_t>(static_cast<uint32_t>(n));
    denominator[i] = static_cast<int64_t>(d);
  }
  if (!r.ok()) return std::string();  // libheif says the box is short
  for (const int64_t d : denominator) {
    // The denominators were read as unsigned 32-bit numbers, so only 0 can get here.
    if (d <= 0) return name + " divides by zero";
  }
  // Where libheif puts it: its centre at the picture's, moved by the offsets.
  const double width = static_cast<double>(numerator[0]) / static_cast<double>(denominator[0]);
  const double height = static_cast<double>(numerator[1]) / static_cast<double>(denominator[1]);
  // Centres are measured between the first and last pixel, hence the minus one. For a height of
  // 1088, an aperture of 1080 and an offset of -8/2, the top is 543.5 - 4 - 539.5 = 0.
  const double left = (static_cast<double>(size.width) - 1) / 2 +
                      static_cast<double>(numerator[2]) / static_cast<double>(denominator[2]) -
                      (width - 1) / 2;
  const double top = (static_cast<double>(size.height) - 1) / 2 +
                     static_cast<double>(numerator[3]) / static_cast<double>(denominator[3]) -
                     (height - 1) / 2;
  if (width > kMaxHeifCroppedSide || height > kMaxHeifCroppedSide) {
    return name + " is " + std::to_string(static_cast<uint64_t>(width)) + "x" +
           std::to_string(static_cast<uint64_t>(height)) +
           " pixels, more than libheif 1.15 crops: " + "at most " +
           std::to_string(kMaxHeifCroppedSide) + " a side";
  }
  // The half pixel allows for apertures whose fractions do not fall on whole pixels.
  if (width < 1 || height < 1 || left < 0 || top < 0 ||
      left + width > static_cast<double>(size.width) + 0.5 ||
      top + height > static_cast<double>(size.height) + 0.5) {
    return name + " lies outside its " + size_text(size.width, size.height) + " pixels";
  }
  return std::string();
}

// Coded data is scanned for its parameter sets, whose headers are all that
// is read of it; a parameter set is a few dozen bytes.
constexpr size_t kMostParameterSet = 4096;

// Compares the size the file declares with the sizes in the coded stream, from both the
// configuration property and the item's data, and fills the cost. A parameter set that does not
// parse adds no size and is no problem in itself.
std::string HeifItems::coded_problem(uint32_t id, const Item& item, Cost* cost) {
  const std::string name = "its image " + std::to_string(id);
  const bool hevc = item.type == fourcc("hvc1");
  const Box* config = property(item, fourcc(hevc ? "hvcC" : "av1C"));
  Size declared;
  const bool has_ispe = ispe(item, &declared);
  cost->bytes = item_size(item);
  // Each size a parameter set gives, as decoded and as coded.
  std::vector<Size> sizes, coded;
  auto add_sps = [&](const uint8_t* nal, size_t size) {
    uint32_t w = 0, h = 0, cw = 0, ch = 0;
    if (hevc_sps_size(nal, std::min(size, kMostParameterSet), &w, &h, &cw, &ch)) {
      sizes.push_back({w, h});
      coded.push_back({cw, ch});
    }
  };
  auto add_sequence = [&](const uint8_t* payload, size_t size) {
    uint32_t w = 0, h = 0;
    if (av1_sequence_size(payload, std::min(size, kMostParameterSet), &w, &h)) {
      sizes.push_back({w, h});
      coded.push_back({w, h});
    }
  };
  // AV1's OBUs: a header byte, an extension byte, a LEB128 size.
  auto scan_obus = [&](const uint8_t* data, size_t size) {
    Reader r(data, size);
    while (r.left() > 0) {
      const uint64_t header = r.get(1);
      // Bit 2 of the header announces the extension byte and bit 1 a size field; the type is in
      // the four bits above. A header of 0x0A is type 1, a sequence header, with a size.
      if ((header & 4) != 0) r.get(1);
      // Without a size field the unit takes all that is left.
      uint64_t length = r.left();
      if ((header & 2) != 0) {
        length = 0;
        for (unsigned i = 0; i < 8; ++i) {
          const uint64_t byte = r.get(1);
          // Seven bits a byte, the lowest first: E5 0E is 101 + 14 * 128 = 1893. Eight bytes make
          // 56 bits, so the shift stays within 64.
          length |= (byte & 0x7f) << (7 * i);
          if ((byte & 0x80) == 0) break;
        }
      }
      if (!r.ok() || length > r.left()) return;
      if (((header >> 3) & 15) == 1) add_sequence(r.here(), static_cast<size_t>(length));
      r.skip(static_cast<size_t>(length));
    }
  };
  unsigned length_size = 4;
  if (config != nullptr) {
    const uint8_t* body = meta_.data() + config->body;
    const size_t size = config->end - config->body;
    if (hevc) {
      Reader r(body, size);
      r.skip(21);
      // The 22nd byte of hvcC gives, in its low two bits, one less than the size of the length in
      // front of each unit. The scan of the item's data below needs it too.
      length_size = static_cast<unsigned>(r.get(1) & 3) + 1;
      const uint64_t arrays = r.get(1);
      for (uint64_t a = 0; a < arrays && r.ok(); ++a) {
        const uint64_t type = r.get(1) & 0x3f;
        const uint64_t count = r.get(2);
        for (uint64_t n = 0; n < count && r.ok(); ++n) {
          const uint64_t length = r.get(2);
          if (length > r.left()) break;
          // Type 33 is the sequence parameter set, the one that holds the picture size.
          if (type == 33) add_sps(r.here(), static_cast<size_t>(length));
          r.skip(static_cast<size_t>(length));
        }
      }
    } else if (size > 4) {
      // The first 4 bytes of av1C are its fixed fields; OBUs may follow them.
      scan_obus(body + 4, size - 4);
    }
  }
  // The data may carry parameter sets of its own, which the decoder takes
  // over those of the configuration: its units' headers are read, and the
  // parameter sets whole.
  if (item.located && item.extents.size() <= kMaxHeifExtents) {
    uint64_t at = 0;
    const uint64_t end = item_size(item);
    // Enough for the longest start of a unit: an OBU's header, extension and 8 size bytes make 10,
    // and an HEVC length and unit header at most 6.
    uint8_t head[10];
    Bytes unit;
    while (at < end) {
      if (hevc) {
        // Reads the length and the 2-byte unit header together. Data that cannot be read or does
        // not fit ends the scan without a problem; the sizes found so far still count.
        if (end - at < length_size + 2 || !read_item(item, at, length_size + 2, head)) break;
        Reader r(head, length_size + 2);
        const uint64_t length = r.get(length_size);
        at += length_size;
        if (length > end - at) break;
        // The unit type is in bits 1 to 6 of the first header byte, so 0x42 is type 33.
        if (length >= 2 && ((head[length_size] >> 1) & 0x3f) == 33) {
          unit.resize(static_cast<size_t>(std::min<uint64_t>(length, kMostParameterSet)));
          if (!read_item(item, at, unit.size(), unit.data())) break;
          add_sps(unit.data(), unit.size());
        }
        at += length;
      } else {
        // Near the end of the data fewer than 10 bytes may be left, so no more than those are
        // asked for.
        const size_t got = static_cast<size_t>(std::min<uint64_t>(sizeof head, end - at));
        if (!read_item(item, at, got, head)) break;
        Reader r(head, got);
        const uint64_t header = r.get(1);
        if ((header & 4) != 0) r.get(1);
        uint64_t length = 0;
        if ((header & 2) != 0) {
          for (unsigned i = 0; i < 8; ++i) {
            const uint64_t byte = r.get(1);
            length |= (byte & 0x7f) << (7 * i);
            if ((byte & 0x80) == 0) break;
          }
        } else {
          length = end - at - r.at();
        }
        if (!r.ok()) break;
        // The reader's position is the length of the header just parsed; at now points to the
        // payload.
        at += r.at();
        if (length > end - at) break;
        if (((header >> 3) & 15) == 1) {
          unit.resize(static_cast<size_t>(std::min<uint64_t>(length, kMostParameterSet)));
          if (!read_item(item, at, unit.size(), unit.data())) break;
          add_sequence(unit.data(), unit.size());
        }
        at += length;
      }
    }
  }
  if (sizes.empty()) {
    // Nothing says what the decoder will make: libheif or the decoder
    // refuses the image.
    cost->size = declared;
    // The declared size still counts towards the total. cost->decoded stays 0x0, which tells
    // cost_of() to measure the aperture against cost->size.
    cost->pixels = saturating_mul(declared.width, declared.height);
    return std::string();
  }
  // libheif cuts a decoded HEVC image down to its ispe, and encoders pad a
  // picture to whole coding blocks (libheif's x265 to 64 pixels a side at
  // least): an HEVC stream may be larger than the file says, by less than a
  // block of 64. AV1 codes any size, and libheif takes dav1d's frame as it
  // is. A smaller stream would leave part of the picture unwritten; a much
  // larger one is memory and time the picture cannot need.
  if (!has_ispe) declared = sizes.front();
  const auto padded = [hevc](uint64_t side) {
    // A height of 1080 allows a coded height up to 1088, as (1080 + 63) / 64 is 17 blocks; a side
    // of 30 allows 64.
    return hevc ? std::max<uint64_t>(64, (side + 63) / 64 * 64) : side;
  };
  for (size_t i = 0; i < sizes.size(); ++i) {
    const Size& s = sizes[i];
    // Two different sizes are compared: the window after cropping must be large enough, and the
    // coded picture, which takes the memory, must not be too large. Every set found has to pass,
    // since the decoder may use any of them.
    if (s.width < declared.width || s.height < declared.height ||
        coded[i].width > padded(declared.width) || coded[i].height > padded(declared.height)) {
      return name + "'s coded stream is of " + size_text(coded[i].width, coded[i].height) +
             " pixels, where the file says " + size_text(declared.width, declared.height);
    }
    cost->pixels = std::max(cost->pixels, saturating_mul(coded[i].width, coded[i].height));
  }
  const Size made = declared;
  cost->size = made;
  cost->decoded = sizes.front();
  if (!within_limits(made.width, made.height)) {
    // The substr drops the opening word of size_problem's text, so that it continues this
    // sentence; changing how that text starts would break the message.
    return name + " is of " + size_text(made.width, made.height) + " pixels, " +
           size_problem(made.width, made.height).substr(std::strlen("picture "));
  }
  return std::string();
}

// What libheif 1.15 decodes: HEVC and AV1 images and what is derived from
// them.
bool is_image(uint32_t type) {
  return type == fourcc("hvc1") || type == fourcc("av01") || type == fourcc("grid") ||
         type == fourcc("iovl") || type == fourcc("iden");
}

std::string too_deep() {
  return "its images are derived from derived images more than " +
         std::to_string(kMaxHeifDerivation) + " deep";
}

// The cost of decoding item `id`, with what it is derived from; `depth`
// derived images lead to it.
std::string HeifItems::cost_of(uint32_t id, unsigned depth, Cost* cost) {
  const auto known = costs_.find(id);
  if (known != costs_.end()) {
    // Reached before on another path: its own derivation counts from here.
    if (depth + known->second.depth > kMaxHeifDerivation) return too_deep();
    *cost = known->second;
    return std::string();
  }
  const auto found = items_.find(id);
  if (found == items_.end()) return std::string();  // libheif says it is missing
  const Item& item = found->second;
  Cost total;
  const bool grid = item.type == fourcc("grid"), overlay = item.type == fourcc("iovl");
  const bool identity = item.type == fourcc("iden");
  if (item.type == fourcc("hvc1") || item.type == fourcc("av01")) {
    std::string problem = coded_problem(id, item, &total);
    if (!problem.empty()) return problem;
  } else if (grid || overlay || identity) {
    // Tested after costs_, so an image used twice side by side is not taken for a loop: by then it
    // is finished.
    if (visiting_[id]) return "its images are derived from each other in a loop";
    if (depth + 1 > kMaxHeifDerivation) return too_deep();
    visiting_[id] = true;
    // Each input once, then counted as often as it is used.
    std::map<uint32_t, uint64_t> uses;
    for (const uint32_t input : item.derived_from) ++uses[input];
    std::map<uint32_t, Cost> inputs;
    const std::string name = "its " +
                             std::string(grid      ? "grid "
                                         : overlay ? "overlay "
                                                   : "image ") +
                             std::to_string(id);
    for (const auto& [input, count] : uses) {
      // libheif 1.15 fails an assertion on an overlay made of something it
      // cannot decode.
      const auto made_of = items_.find(input);
      if (made_of == items_.end() || !is_image(made_of->second.type)) {
        return name + " is made of item " + std::to_string(input) + ", " +
               (made_of == items_.end() ? "which the file does not have"
                                        : "which is no image libheif decodes");
      }
      Cost part;
      std::string problem = cost_of(input, depth + 1, &part);
      // Leaves visiting_ set for this item, which is harmless because a problem ends the whole
      // check.
      if (!problem.empty()) return problem;
      inputs[input] = part;
      total.pixels = saturating_add(total.pixels, saturating_mul(part.pixels, count));
      total.bytes = saturating_add(total.bytes, saturating_mul(part.bytes, count));
      total.depth = std::max(total.depth, part.depth);
    }
    visiting_[id] = false;
    total.depth += 1;
    Bytes description;
    // An identity image has no description to read. Where a description is missing, too long or
    // short, the item is neither remembered nor given a cost: *cost stays as the caller made it.
    if (!identity && !item_data(item, 1 << 20, &description)) return std::string();
    Reader r(description.data(), description.size());
    if (grid) {
      // The description is a version byte, a flags byte whose lowest bit chooses 4-byte fields,
      // then rows and columns, each stored as one less.
      r.get(1);
      const bool wide = (r.get(1) & 1) != 0;
      const uint64_t rows = r.get(1) + 1, columns = r.get(1) + 1;
      total.size.width = r.get(wide ? 4 : 2);
      total.size.height = r.get(wide ? 4 : 2);
      // rows * columns is at least 1, so this test also ensures that front() below has an element.
      if (!r.ok() || item.derived_from.size() != rows * columns) return std::string();
      // libheif places each tile by the first one's size and leaves what no
      // tile covers as it found the memory.
      const Size tile = inputs[item.derived_from.front()].size;
      for (const uint32_t input : item.derived_from) {
        const Size& s = inputs[input].size;
        if (s.width != tile.width || s.height != tile.height) {
          return name + "'s tiles are not all of one size (" + size_text(tile.width, tile.height) +
                 " and " + size_text(s.width, s.height) + ")";
        }
      }
      // Tiles may reach past the edges but not fall short: a picture of 4032x3024 needs 8x6 tiles
      // of 512, which make 4096x3072.
      if (columns * tile.width < total.size.width || rows * tile.height < total.size.height) {
        return name + "'s " + std::to_string(columns) + "x" + std::to_string(rows) + " tiles of " +
               size_text(tile.width, tile.height) + " do not cover its " +
               size_text(total.size.width, total.size.height) + " pixels";
      }
    } else if (overlay) {
      r.get(1);
      const bool wide = (r.get(1) & 1) != 0;
      r.skip(8);  // the canvas fill colour
      total.size.width = r.get(wide ? 4 : 2);
      total.size.height = r.get(wide ? 4 : 2);
      for (const uint32_t input : item.derived_from) {
        // One pair of offsets for each use of an input, in the order of the references, so the
        // loop runs over derived_from and not over the distinct inputs.
        const uint64_t x = r.get(wide ? 4 : 2), y = r.get(wide ? 4 : 2);
        if (!r.ok()) return std::string();
        // Signed offsets; libheif 1.15 reads outside its images for an image
        // placed partly off the canvas.
        const unsigned bits = wide ? 32 : 16;
        // The offsets were read as unsigned, so the sign is their top bit: with 2-byte fields,
        // 0xFFFF is -1. Once those are excluded, the plain sums below are right.
        const bool negative = (x >> (bits - 1)) != 0 || (y >> (bits - 1)) != 0;
        const Size& s = inputs[input].size;
        if (negative || x + s.width > total.size.width || y + s.height > total.size.height) {
          return name + " places an image of " + size_text(s.width, s.height) +
                 " partly outside its " + size_text(total.size.width, total.size.height) +
                 " canvas";
        }
      }
    } else if (!item.derived_from.empty()) {
      // An identity image has the size of its first input.
      total.size = inputs[item.derived_from.front()].size;
    }
    if (!within_limits(total.size.width, total.size.height)) {
      return name + " is of " + size_text(total.size.width, total.size.height) + " pixels, " +
             size_problem(total.size.width, total.size.height).substr(std::strlen("picture "));
    }
  }
  if (grid || overlay || identity || item.type == fourcc("hvc1") || item.type == fourcc("av01")) {
    // A coded image's aperture is measured against the stream's size, not the declared one,
    // because libheif crops what the decoder made.
    const bool coded = item.type == fourcc("hvc1") || item.type == fourcc("av01");
    std::string problem =
        aperture_problem(id, item, coded && total.decoded.width != 0 ? total.decoded : total.size);
    if (!problem.empty()) return problem;
  }
  // Stored last, after the item's own checks, so finding it in costs_ means that it has passed
  // them.
  costs_[id] = total;
  *cost = total;
  return std::string();
}

std::string HeifItems::problem(HeifCheck* check) {
  for (const auto& [id, item] : items_) {
    // Covers all items, including those the picture does not use, and must come before cost_of(),
    // which works with the extents kept.
    if (item.extent_count > kMaxHeifExtents) {
      return "its item " + std::to_string(id) + " is stored in " +
             std::to_string(item.extent_count) + " extents, more than the " +
             std::to_string(kMaxHeifExtents) + " libheif reads";
    }
  }
  // The picture's own size first, in the words of every format.
  Size declared;
  const auto found = items_.find(primary_);
  if (found != items_.end() && ispe(found->second, &declared) &&
      !within_limits(declared.width, declared.height)) {
    return size_problem(declared.width, declared.height);
  }
  Cost primary;
  std::string problem = cost_of(primary_, 0, &primary);
  if (!problem.empty()) return problem;
  uint64_t pixels = primary.pixels, bytes = primary.bytes;
  // libheif decodes an alpha image with the primary one (a depth map only
  // when asked for it).
  for (const auto& [id, item] : items_) {
    if (std::find(item.auxiliary_for.begin(), item.auxiliary_for.end(), primary_) ==
        item.auxiliary_for.end()) {
      continue;
    }
    const Box* kind = property(item, fourcc("auxC"));
    // The type is a string after 4 bytes of version and flags. It is searched and not compared, as
    // the bytes taken here may include the terminating null and data behind it.
    if (kind == nullptr || kind->end - kind->body < 4) continue;
    const std::string urn(reinterpret_cast<const char*>(meta_.data() + kind->body + 4),
                          kind->end - kind->body - 4);
    if (urn.find("alpha") == std::string::npos && urn.find("auxid:1") == std::string::npos)
      continue;
    Cost alpha;
    problem = cost_of(id, 0, &alpha);
    if (!problem.empty()) return problem;
    pixels = saturating_add(pixels, alpha.pixels);
    bytes = saturating_add(bytes, alpha.bytes);
  }
  // Set before the limits are tested, so the caller gets the figures also when they are the reason
  // for the refusal.
  check->decoded_pixels = pixels;
  check->decoded_bytes = bytes;
  // The work a decoder does is its coded bytes and its pixels. A file's
  // images are each decoded once, but a grid or overlay may use one coded
  // image many times: what that adds is bounded by the file's size, and
  // the pixels by the picture's (its alpha, and tiles past its edges).
  const uint64_t picture = saturating_mul(primary.size.width, primary.size.height);
  // Twice the file and 1 MB more, so that small files that repeat a tile pass. A file of 3 MB may
  // take 7 MB of coded data.
  const uint64_t most_bytes = saturating_add(2 * file_size_, uint64_t{1} << 20);
  // Twice the picture leaves room for its alpha, and the fixed part for tiles past the edges of
  // small pictures: 4000x3000 may cost 24000000 + 33554432 pixels.
  const uint64_t most_pixels = saturating_add(saturating_mul(2, picture), uint64_t{32} << 20);
  if (bytes > most_bytes) {
    return "decoding it would take " + bytes_text(bytes) + " of coded data, more than a file of " +
           bytes_text(file_size_) + " can need (it uses its coded images more than once)";
  }
  if (pixels > most_pixels) {
    return "decoding it would take " + megapixels(pixels) + " of coded images for a picture of " +
           megapixels(picture);
  }
  return std::string();
}

}  // namespace

namespace {

// Writes the low bytes of the value, highest first; anything above the given width is dropped, so
// callers must check the range where it matters.
void put_be(uint8_t* at, uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

void append_be(Bytes* out, uint64_t value, unsigned bytes) {
  out->resize(out->size() + bytes);
  put_be(out->data() + out->size() - bytes, value, bytes);
}

// The box of `type` among data[from, to), or null.
const Box* find_box(const std::vector<Box>& boxes, uint32_t type) {
  for (const Box& box : boxes) {
    if (box.type == type) return &box;
  }
  return nullptr;
}

// A box whose size is in its 32-bit header field, as libheif writes those
// of meta.
bool small_header(const Bytes& file, const Box& box) {
  // Required of each box that grows, because grow() patches the four bytes at body - 8. A box
  // whose size field is 0, running to the end, does not pass.
  return box.body >= 8 && u32_at(file, box.body - 8) == box.end - box.body + 8;
}

}  // namespace

bool crop_primary_image(std::vector<uint8_t>* file, uint32_t width, uint32_t height,
                        uint32_t coded_width, uint32_t coded_height) {
  // Adds a clap property to the file and links it to the primary image and its auxiliary images.
  // That takes four changes that must agree: the new box in ipco, a rewritten ipma, larger sizes
  // for the boxes around them, and moved offsets in iloc.
  Bytes& bytes = *file;
  std::vector<Box> top;
  if (!children(bytes.data(), 0, bytes.size(), &top)) return false;
  const Box* meta = find_box(top, fourcc("meta"));
  if (meta == nullptr || !small_header(bytes, *meta)) return false;
  std::vector<Box> inside;
  if (!children(bytes.data(), meta->body + 4, meta->end, &inside)) return false;
  const Box* pitm = find_box(inside, fourcc("pitm"));
  const Box* iprp = find_box(inside, fourcc("iprp"));
  const Box* iloc = find_box(inside, fourcc("iloc"));
  if (pitm == nullptr || iprp == nullptr || iloc == nullptr || !small_header(bytes, *iprp))
    return false;
  Reader primary_reader(bytes.data() + pitm->body, pitm->end - pitm->body);
  const uint32_t primary =
      static_cast<uint32_t>(primary_reader.get(primary_reader.get(4) >> 24 == 0 ? 2 : 4));
  std::vector<Box> properties;
  if (!children(bytes.data(), iprp->body, iprp->end, &properties)) return false;
  const Box* ipco = find_box(properties, fourcc("ipco"));
  const Box* ipma = find_box(properties, fourcc("ipma"));
  if (ipco == nullptr || ipma == nullptr || !small_header(bytes, *ipco) ||
      !small_header(bytes, *ipma)) {
    return false;
  }
  std::vector<Box> known;
  if (!children(bytes.data(), ipco->body, ipco->end, &known)) return false;
  // The new property goes to the end of ipco, so it gets the next number, counted from 1, and the
  // existing indices stay valid.
  const uint32_t index = static_cast<uint32_t>(known.size()) + 1;

  // clap: the aperture's width and height, then its centre's offset from
  // the coded picture's, as fractions.
  Bytes clap;
  // 8 bytes of header and 8 fields of 4 bytes.
  append_be(&clap, 40, 4);
  append_be(&clap, fourcc("clap"), 4);
  // The offset moves the centre so that the top left corner stays: 1080 rows of 1088 give -8/2,
  // four rows up. Negative values are stored in two's complement, -8 as 0xFFFFFFF8.
  for (const int64_t value :
       {int64_t{width}, int64_t{1}, int64_t{height}, int64_t{1}, int64_t{width} - coded_width,
        int64_t{2}, int64_t{height} - coded_height, int64_t{2}}) {
    append_be(&clap, static_cast<uint32_t>(value), 4);
  }

  // Which items get the aperture: the primary image and its alpha (and any
  // auxiliary image), which libheif matches to it by size.
  std::vector<uint32_t> cropped{primary};
  if (const Box* iref = find_box(inside, fourcc("iref"))) {
    Reader head(bytes.data() + iref->body, iref->end - iref->body);
    const unsigned id_size = head.get(4) >> 24 == 0 ? 2 : 4;
    std::vector<Box> references;
    if (!children(bytes.data(), iref->body + 4, iref->end, &references)) return false;
    for (const Box& reference : references) {
      if (reference.type != fourcc("auxl")) continue;
      Reader e(bytes.data() + reference.body, reference.end - reference.body);
      const uint32_t from = static_cast<uint32_t>(e.get(id_size));
      const uint64_t count = e.get(2);
      for (uint64_t i = 0; i < count && e.ok(); ++i) {
        if (e.get(id_size) == primary) cropped.push_back(from);
      }
    }
  }

  // ipma made again: in those items' entries the aperture goes after what
  // describes the coded picture (ispe, libheif's handle size follows the
  // order) and before the turn and mirroring (irot, imir), which apply to
  // the cropped picture.
  Reader r(bytes.data() + ipma->body, ipma->end - ipma->body);
  const uint64_t head = r.get(4);
  const unsigned id_size = head >> 24 == 0 ? 2 : 4;
  const bool wide = (head & 1) != 0;
  // A narrow entry has 7 bits for the index, and the table is not widened here.
  if (!wide && index > 0x7f) return false;
  const uint64_t entries = r.get(4);
  Bytes ipma_body;
  // The version, flags and number of entries stay, since entries get longer but none is added.
  append_be(&ipma_body, head, 4);
  append_be(&ipma_body, entries, 4);
  for (uint64_t i = 0; i < entries && r.ok(); ++i) {
    const uint32_t id = static_cast<uint32_t>(r.get(id_size));
    const uint64_t count = r.get(1);
    std::vector<uint64_t> values, transforms;
    for (uint64_t a = 0; a < count && r.ok(); ++a) {
      const uint64_t value = r.get(wide ? 2 : 1);
      const uint64_t at = value & (wide ? 0x7fff : 0x7f);
      // An index that refers to nothing gets type 0 and is kept among the plain properties.
      const uint32_t type = at >= 1 && at <= known.size() ? known[at - 1].type : 0;
      (type == fourcc("irot") || type == fourcc("imir") ? transforms : values).push_back(value);
    }
    if (std::find(cropped.begin(), cropped.end(), id) != cropped.end()) {
      // The count is a single byte, so an entry with 255 properties cannot take another.
      if (count == 0xff) return false;
      // The top bit marks the aperture as essential, so a reader that does not know it should not
      // show the image uncropped.
      values.push_back((wide ? 0x8000 : 0x80) | index);
    }
    values.insert(values.end(), transforms.begin(), transforms.end());
    append_be(&ipma_body, id, id_size);
    append_be(&ipma_body, values.size(), 1);
    for (const uint64_t value : values) append_be(&ipma_body, value, wide ? 2 : 1);
  }
  // The edits at the end rely on ipma lying after ipco: the later box is replaced first, which
  // leaves the earlier offset valid.
  if (!r.ok() || ipma->body < ipco->end) return false;
  // The new clap and what the association table gained: with 2-byte indices and one image cropped,
  // 40 + 2 = 42 bytes.
  const size_t growth = clap.size() + ipma_body.size() - (ipma->end - ipma->body);

  // The data after meta moves by the growth: iloc's offsets into the file.
  Reader locations(bytes.data() + iloc->body, iloc->end - iloc->body);
  const uint64_t version = locations.get(4) >> 24;
  const uint64_t sizes = locations.get(2);
  const unsigned offset_size = (sizes >> 12) & 15, length_size = (sizes >> 8) & 15;
  const unsigned base_size = (sizes >> 4) & 15;
  const unsigned index_size = version == 1 || version == 2 ? sizes & 15 : 0;
  const uint64_t items = locations.get(version < 2 ? 2 : 4);
  // The places are only collected here and changed after the whole box has been read. They count
  // from the start of iloc's body.
  std::vector<std::pair<size_t, unsigned>> offsets;  // where, how wide
  for (uint64_t i = 0; i < items && locations.ok(); ++i) {
    locations.get(version < 2 ? 2 : 4);
    const uint64_t method = version == 1 || version == 2 ? locations.get(2) & 15 : 0;
    locations.get(2);
    const size_t base_at = locations.at();
    const uint64_t base = locations.get(base_size);
    const uint64_t extents = locations.get(2);
    // When the base is moved, the extents' offsets must stay, as they count from it. Items in idat
    // need no change either: their offsets count from idat's own start.
    if (method == 0 && base_size != 0 && base >= meta->end) offsets.push_back({base_at, base_size});
    for (uint64_t e = 0; e < extents && locations.ok(); ++e) {
      locations.get(index_size);
      const size_t offset_at = locations.at();
      const uint64_t offset = locations.get(offset_size);
      locations.get(length_size);
      // Without a base field the extents' offsets count from the start of the file, so those at or
      // past meta's end move. An offset of 0 is left alone, and others before that end are
      // refused.
      if (method == 0 && base_size == 0 && offset >= meta->end)
        offsets.push_back({offset_at, offset_size});
      else if (method == 0 && base_size == 0 && offset != 0)
        return false;  // before meta's end
    }
  }
  if (!locations.ok()) return false;
  // Must happen before bytes are inserted, while iloc->body is still the place it was parsed at.
  for (const auto& [at, size] : offsets) {
    const size_t where = iloc->body + at;
    uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) value = value << 8 | bytes[where + i];
    value += growth;
    // The field keeps its width, so a 4-byte offset pushed past 4 GB cannot be stored. The test on
    // size avoids a shift by 64, which is undefined.
    if (size < 8 && value >> (8 * size) != 0) return false;
    put_be(bytes.data() + where, value, size);
  }

  // Sizes of the boxes that grow, then the changes, the later first.
  auto grow = [&](const Box& box, size_t by) {
    const size_t at = box.body - 8;
    put_be(bytes.data() + at, u32_at(bytes, at) + by, 4);
  };
  // meta and iprp contain both changes and grow by the sum; ipco contains only the clap. ipma gets
  // its new size with its new header below.
  grow(*meta, growth);
  grow(*iprp, growth);
  grow(*ipco, clap.size());
  Bytes ipma_box;
  append_be(&ipma_box, 8 + ipma_body.size(), 4);
  append_be(&ipma_box, fourcc("ipma"), 4);
  ipma_box.insert(ipma_box.end(), ipma_body.begin(), ipma_body.end());
  // The Box values are offsets held in vectors of their own, so they survive the reallocation of
  // bytes, but each is right only until something before it changes.
  bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(ipma->body - 8),
              bytes.begin() + static_cast<ptrdiff_t>(ipma->end));
  bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(ipma->body - 8), ipma_box.begin(),
               ipma_box.end());
  // At ipco's old end the box becomes its last child, as the index given to it assumes.
  bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(ipco->end), clap.begin(), clap.end());
  return true;
}

HeifCheck check_heif(std::FILE* file, uint64_t size) {
  HeifCheck check;
  HeifItems items(file, size);
  // Boxes that cannot be walked leave the problem empty, and libheif reports what is wrong. items
  // may already be set by then; the decoded figures are not.
  if (!items.read(&check)) return check;
  // Comes before items.problem(), because read() stops at such a count without having filled its
  // tables.
  if (check.items > kMaxHeifItems) {
    check.problem = "the file has " + std::to_string(check.items) + " items, more than " +
                    std::to_string(kMaxHeifItems);
    return check;
  }
  check.problem = items.problem(&check);
  return check;
}

}  // namespace brenvik_tool
