/*
 * Builds HEIF files byte by byte. The put helpers append to a buffer, heif_box wraps a body in its
 * header, and HeifBuilder collects properties, items and references until build lays them out as
 * ftyp, meta and mdat. Coded images come from write_heif by way of a temporary file, out of which
 * encode_coded_image cuts the configuration box and the mdat payload. hvcc_claiming alters such a
 * configuration by taking its SPS apart bit by bit and writing it again with another size.
 * Properties are added before the items that use them, since add_item takes the indices
 * add_property returns.
 */
#include "heif_boxes_fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "heif_fixtures.h"
#include "picture_fixtures.h"

namespace brenvik_tool_test {
namespace {

// Appends the low `bytes` bytes, most significant first; higher bits are dropped without notice,
// so 0x12345 in 2 bytes becomes 23 45.
void put(Bytes& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void put(Bytes& out, const char* text) { out.insert(out.end(), text, text + std::strlen(text)); }
void put(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Reads big-endian, the inverse of put; at() throws when the field runs past the end.
uint64_t get(const Bytes& bytes, size_t at, int size) {
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = value << 8 | bytes.at(at + i);
  return value;
}

// The first box of `type` in bytes[from, to), descending into meta, iprp
// and ipco; its start and end, or {0, 0}.
std::pair<size_t, size_t> find(const Bytes& bytes, const char* type, size_t from, size_t to) {
  while (from + 8 <= to) {
    const size_t size = static_cast<size_t>(get(bytes, from, 4));
    // Stopping at sizes under 8 also keeps a size of 0 from looping forever on the same box.
    if (size < 8 || from + size > to) break;
    const char* name = reinterpret_cast<const char*>(&bytes[from + 4]);
    if (std::memcmp(name, type, 4) == 0) return {from, from + size};
    // A meta box is a full box, so its children start after 8 bytes of header and 4 of version and
    // flags; iprp and ipco have the 8 alone.
    const size_t skip = std::memcmp(name, "meta", 4) == 0 ? 12
                        : std::memcmp(name, "iprp", 4) == 0 || std::memcmp(name, "ipco", 4) == 0
                            ? 8
                            : 0;
    if (skip != 0) {
      const auto inner = find(bytes, type, from + skip, from + size);
      if (inner.second != 0) return inner;
    }
    from += size;
  }
  // No box that was found can end at 0, so callers test the second value alone.
  return {0, 0};
}

// Bits, for rewriting an SPS.
class BitReader {
 public:
  explicit BitReader(const Bytes& bytes) : bytes_(bytes) {}
  // Takes the most significant bit first; the result holds 32 bits, so `count` must not exceed
  // that.
  uint32_t u(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      value = value << 1 | ((bytes_.at(at_ >> 3) >> (7 - (at_ & 7))) & 1);
      ++at_;
    }
    return value;
  }
  // Exp-Golomb code: as many zeros as bits that follow the first 1. 00101 has two zeros, then 01,
  // and gives (4 - 1) + 1 = 4.
  uint32_t ue() {
    int zeros = 0;
    while (u(1) == 0) ++zeros;
    return (1u << zeros) - 1 + u(zeros);
  }
  bool done() const { return at_ >= 8 * bytes_.size(); }

 private:
  // A reference, not a copy: the bytes must outlive the reader.
  const Bytes& bytes_;
  size_t at_ = 0;
};

class BitWriter {
 public:
  void u(int count, uint32_t value) {
    for (int i = count - 1; i >= 0; --i) bits_.push_back((value >> i) & 1);
  }
  void ue(uint32_t value) {
    // Widened to 64 bits so that adding 1 to the largest value does not wrap to 0. For 4, v is 101
    // in binary, length 2, and the output 00101.
    const uint64_t v = uint64_t{value} + 1;
    int length = 0;
    while ((v >> length) > 1) ++length;
    u(length, 0);
    for (int i = length; i >= 0; --i) bits_.push_back((v >> i) & 1);
  }
  Bytes bytes() const {
    // Rounds up to whole bytes and leaves the unused low bits zero: 10 bits take 2 bytes.
    Bytes out((bits_.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits_.size(); ++i)
      out[i / 8] |= static_cast<uint8_t>(bits_[i] << (7 - i % 8));
    return out;
  }

 private:
  std::vector<int> bits_;
};

// Drops the 3 that a NAL unit carries after two zero bytes: 00 00 03 01 becomes 00 00 01.
Bytes unescape(const Bytes& nal) {
  Bytes out;
  int zeros = 0;
  for (const uint8_t c : nal) {
    if (zeros >= 2 && c == 3) {
      // The count restarts so that a 3 right after the dropped one is kept as data.
      zeros = 0;
      continue;
    }
    out.push_back(c);
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

// The inverse of unescape: a byte of 0 to 3 after two zeros gets a 3 before it, so five zeros
// become 00 00 03 00 00 03 00.
Bytes escape(const Bytes& rbsp) {
  Bytes out;
  int zeros = 0;
  for (const uint8_t c : rbsp) {
    if (zeros >= 2 && c <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(c);
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Copies the SPS field by field up to its size, puts the new size in and copies the rest. It works
// on unescaped bytes, because an inserted 3 would shift every later field, and escapes the new
// bytes at the end.
Bytes sps_claiming(const Bytes& nal, uint32_t width, uint32_t height) {
  const Bytes rbsp = unescape(nal);
  BitReader in(rbsp);
  BitWriter out;
  auto copy = [&](int bits) {
    // Fields may be longer than the 32 bits u returns, so they go in pieces: 88 bits as 24, 24, 24
    // and 16.
    for (; bits > 24; bits -= 24) out.u(24, in.u(24));
    out.u(bits, in.u(bits));
  };
  copy(16 + 4);
  const uint32_t sub_layers = in.u(3);
  out.u(3, sub_layers);
  copy(1 + 88 + 8);
  // The flags of all sub-layers come before the first sub-layer's data, so they are remembered
  // until that data is reached.
  std::vector<std::pair<bool, bool>> present;
  for (uint32_t i = 0; i < sub_layers; ++i) {
    const uint32_t profile = in.u(1), level = in.u(1);
    out.u(1, profile);
    out.u(1, level);
    present.push_back({profile != 0, level != 0});
  }
  // The flag pairs are padded to eight: with 2 sub-layers, 6 more pairs, or 12 bits, follow.
  if (sub_layers > 0) copy(static_cast<int>(2 * (8 - sub_layers)));
  for (const auto& [profile, level] : present) {
    if (profile) copy(88);
    if (level) copy(8);
  }
  out.ue(in.ue());
  const uint32_t chroma = in.ue();
  out.ue(chroma);
  if (chroma == 3) copy(1);
  // The old width and height are read only to move past them.
  in.ue();
  in.ue();
  out.ue(width);
  out.ue(height);
  // The window's four offsets are skipped too: kept, they would crop the claimed size.
  if (in.u(1) != 0) {
    for (int i = 0; i < 4; ++i) in.ue();
  }
  // A zero flag says that no window follows. The tail is then copied bit by bit, as it may no
  // longer start at the same bit: a width of 64 takes 13 bits, one of 16384 takes 29.
  out.u(1, 0);
  while (!in.done()) out.u(1, in.u(1));
  return escape(out.bytes());
}

}  // namespace

// The size counts the header itself, so `type` must have exactly four characters. `flags` must fit
// in 24 bits, or they would run into the version above them.
Bytes heif_box(const char* type, const Bytes& body, int version, uint32_t flags) {
  Bytes out;
  put(out, 8 + (version >= 0 ? 4 : 0) + body.size(), 4);
  put(out, type);
  if (version >= 0) put(out, (uint32_t{static_cast<uint8_t>(version)} << 24) | flags, 4);
  put(out, body);
  return out;
}

Bytes ispe_box(uint32_t width, uint32_t height) {
  Bytes body;
  put(body, width, 4);
  put(body, height, 4);
  return heif_box("ispe", body, 0);
}

Bytes alpha_auxc_box() {
  Bytes body;
  put(body, "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha");
  // The text ends in a zero byte, which put leaves out.
  body.push_back(0);
  return heif_box("auxC", body, 0);
}

Bytes grid_description(uint32_t rows, uint32_t columns, uint32_t width, uint32_t height) {
  // One flag covers both sides, so a 70000x10 grid stores its height in 4 bytes as well. Rows and
  // columns are stored less one, which lets a byte hold 1 to 256.
  const bool wide = width > 0xffff || height > 0xffff;
  Bytes out{0, static_cast<uint8_t>(wide ? 1 : 0), static_cast<uint8_t>(rows - 1),
            static_cast<uint8_t>(columns - 1)};
  put(out, width, wide ? 4 : 2);
  put(out, height, wide ? 4 : 2);
  return out;
}

Bytes overlay_description(uint32_t width, uint32_t height,
                          const std::vector<std::pair<int32_t, int32_t>>& offsets) {
  Bytes out{0, 0};
  for (int i = 0; i < 4; ++i) put(out, i == 3 ? 0xffff : 0, 2);  // opaque black
  put(out, width, 2);
  put(out, height, 2);
  for (const auto& [x, y] : offsets) {
    // Negative offsets go out as 16-bit two's complement: -5 becomes ff fb.
    put(out, static_cast<uint16_t>(x), 2);
    put(out, static_cast<uint16_t>(y), 2);
  }
  return out;
}

CodedImage encode_coded_image(const Picture& picture, bool avif, int quality, bool gray) {
  std::string path = ::testing::TempDir() + "brenvik-coded-XXXXXX";
  // mkstemp creates the file and puts its name in `path`; the descriptor is not needed, as
  // write_heif takes a path.
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  close(fd);
  HeifSpec spec;
  spec.avif = avif;
  spec.quality = quality;
  spec.gray = gray;
  write_heif(path, picture, spec);
  const Bytes file = read_bytes(path);
  std::remove(path.c_str());
  CodedImage image;
  image.avif = avif;
  const auto config = find(file, avif ? "av1C" : "hvcC", 0, file.size());
  // The configuration keeps its box header, since add_coded stores it as a property as it is; the
  // data below loses its 8-byte header.
  image.config.assign(file.begin() + static_cast<ptrdiff_t>(config.first),
                      file.begin() + static_cast<ptrdiff_t>(config.second));
  // libheif writes one image and nothing else: the whole of mdat is it.
  const auto mdat = find(file, "mdat", 0, file.size());
  EXPECT_NE(config.second, 0u);
  EXPECT_GT(mdat.second, mdat.first + 8);
  image.data.assign(file.begin() + static_cast<ptrdiff_t>(mdat.first + 8),
                    file.begin() + static_cast<ptrdiff_t>(mdat.second));
  return image;
}

Bytes hvcc_claiming(const Bytes& config, uint32_t width, uint32_t height) {
  // Skips the box header. What follows is 22 fixed bytes, the number of arrays, then the arrays,
  // each with a type byte, a 2-byte count and NAL units behind 2-byte lengths.
  Bytes body(config.begin() + 8, config.end());
  Bytes out(body.begin(), body.begin() + 22);
  const uint8_t arrays = body.at(22);
  out.push_back(arrays);
  size_t at = 23;
  for (uint8_t a = 0; a < arrays; ++a) {
    // The NAL type is in the low six bits; the upper two are left out of the comparison but copied
    // with the array's header.
    const uint8_t type = body.at(at) & 0x3f;
    const size_t count = static_cast<size_t>(get(body, at + 1, 2));
    out.insert(out.end(), body.begin() + static_cast<ptrdiff_t>(at),
               body.begin() + static_cast<ptrdiff_t>(at + 3));
    at += 3;
    for (size_t n = 0; n < count; ++n) {
      const size_t length = static_cast<size_t>(get(body, at, 2));
      Bytes nal(body.begin() + static_cast<ptrdiff_t>(at + 2),
                body.begin() + static_cast<ptrdiff_t>(at + 2 + length));
      at += 2 + length;
      // 33 is the SPS. Its length may change, so the length is written from the new bytes, and
      // heif_box works out the size of the whole box again.
      if (type == 33) nal = sps_claiming(nal, width, height);
      put(out, nal.size(), 2);
      put(out, nal);
    }
  }
  return heif_box("hvcC", out);
}

uint32_t HeifBuilder::add_property(const Bytes& box) {
  properties_.push_back(box);
  // Taken after the push, so indices start at 1, as ipma counts them.
  return static_cast<uint32_t>(properties_.size());
}

void HeifBuilder::add_item(uint32_t id, const char* type, const Bytes& data,
                           const std::vector<int>& properties, bool hidden, bool in_idat,
                           unsigned extents) {
  items_.push_back({id, type, data, properties, hidden, in_idat, extents});
}

void HeifBuilder::add_coded(uint32_t id, const CodedImage& image, uint32_t width, uint32_t height,
                            bool hidden) {
  // The configuration is negated below to mark it essential; the size is not.
  const int config = static_cast<int>(add_property(image.config));
  const int size = static_cast<int>(add_property(ispe_box(width, height)));
  add_item(id, image.avif ? "av01" : "hvc1", image.data, {-config, size}, hidden);
}

void HeifBuilder::add_reference(const char* type, uint32_t from, const std::vector<uint32_t>& to) {
  references_.push_back({type, from, to});
}

// `data_start` is the file offset of the first mdat payload byte. It changes only the values of
// 4-byte offsets, never the length of the result, and build relies on that.
Bytes HeifBuilder::meta(size_t data_start) const {
  Bytes infos;
  put(infos, items_.size(), 2);
  for (const Item& item : items_) {
    Bytes info;
    put(info, item.id, 2);
    put(info, 0, 2);
    put(info, item.type.c_str());
    info.push_back(0);
    put(infos, heif_box("infe", info, 2, item.hidden ? 1 : 0));
  }
  Bytes references;
  for (const Reference& reference : references_) {
    Bytes body;
    put(body, reference.from, 2);
    put(body, reference.to.size(), 2);
    for (const uint32_t to : reference.to) put(body, to, 2);
    put(references, heif_box(reference.type.c_str(), body));
  }
  Bytes properties;
  for (const Bytes& property : properties_) put(properties, property);
  Bytes associations;
  size_t associated = 0;
  for (const Item& item : items_) associated += item.properties.empty() ? 0 : 1;
  put(associations, associated, 4);
  for (const Item& item : items_) {
    if (item.properties.empty()) continue;
    put(associations, item.id, 2);
    associations.push_back(static_cast<uint8_t>(item.properties.size()));
    // The top bit marks an essential property: -3 is written as 0x8003.
    for (const int p : item.properties) put(associations, (p < 0 ? 0x8000 : 0) | std::abs(p), 2);
  }
  Bytes idat, locations;
  locations.push_back(0x44);  // 4-byte offsets and lengths
  locations.push_back(0x00);
  size_t located = 0;
  for (const Item& item : items_) located += item.data.empty() ? 0 : 1;
  put(locations, located, 2);
  size_t offset = data_start;
  for (const Item& item : items_) {
    // An item without data gets no location, and the count above leaves it out too.
    if (item.data.empty()) continue;
    put(locations, item.id, 2);
    put(locations, item.in_idat ? 1 : 0, 2);
    put(locations, 0, 2);
    const unsigned parts = item.in_idat ? 1 : item.extents;
    put(locations, parts, 2);
    for (unsigned p = 0; p < parts; ++p) {
      // Multiplying before dividing leaves no gaps and ends exactly at the size: 10 bytes in 3
      // parts split at 3 and 6.
      const size_t from = item.data.size() * p / parts, to = item.data.size() * (p + 1) / parts;
      // Offsets into idat count from the start of its body, those into mdat from the start of the
      // file.
      put(locations, item.in_idat ? idat.size() + from : offset, 4);
      put(locations, to - from, 4);
      if (!item.in_idat) offset += to - from;
    }
    if (item.in_idat) put(idat, item.data);
  }
  Bytes handler;
  put(handler, 0, 4);
  put(handler, "pict");
  handler.insert(handler.end(), 13, 0);
  Bytes primary;
  put(primary, primary_, 2);
  Bytes body;
  put(body, heif_box("hdlr", handler, 0));
  put(body, heif_box("pitm", primary, 0));
  // Version 1 is the one with the field that chooses between file and idat.
  put(body, heif_box("iloc", locations, 1));
  put(body, heif_box("iinf", infos, 0));
  if (!references.empty()) put(body, heif_box("iref", references, 0));
  Bytes iprp = heif_box("ipco", properties);
  // Flag 1 makes each association 16 bits wide, matching how they were written above.
  put(iprp, heif_box("ipma", associations, 0, 1));
  put(body, heif_box("iprp", iprp));
  if (!idat.empty()) put(body, heif_box("idat", idat));
  Bytes brands;
  put(brands, avif_ ? "avif" : "heic");
  put(brands, 0, 4);
  put(brands, "mif1");
  put(brands, avif_ ? "avif" : "heic");
  put(brands, "miaf");
  Bytes head = heif_box("ftyp", brands);
  put(head, heif_box("meta", body, 0));
  return head;
}

Bytes HeifBuilder::build() const {
  // The first pass only measures; the second gets the real start, past the 8-byte mdat header.
  const size_t head = meta(0).size();
  Bytes file = meta(head + 8);
  Bytes payload;
  // The payload must follow the item order in which meta handed out the offsets.
  for (const Item& item : items_) {
    if (!item.in_idat) put(payload, item.data);
  }
  put(file, heif_box("mdat", payload));
  return file;
}

void HeifBuilder::write(const std::string& path) const {
  const Bytes file = build();
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), out), file.size());
  std::fclose(out);
}

}  // namespace brenvik_tool_test
