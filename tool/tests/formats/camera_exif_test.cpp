// EXIF as cameras, phones and exiftool write it: maker notes with offsets of
// their own, thumbnails, GPS and interoperability directories, links typed
// IFD, empty entries, padding, EXIF 3.0's UTF-8 and Windows' tags. Each is
// kept in every result, the broken ones still left out; a TIFF result's
// EXIF and GPS directories read without a libtiff warning.
#include <tiffio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "format_test.h"
#include "tool/src/formats/metadata.h"

namespace brenvik_tool_test {
namespace {

constexpr uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7,
                   kSlong = 9, kIfd = 13, kUtf8 = 129;
constexpr char kDateTaken[] = "2024:05:06 07:08:09";

// One entry of an IFD: its value's bytes (stored in the entry when they
// fit, else after the IFD), or the offset of another IFD of the structure
// (`link`; kOwnTail: of the bytes after its own IFD's values), or a made-up
// offset (`offset`, for broken ones).
constexpr int kOwnTail = -2;
struct Entry {
  uint16_t tag, type;
  uint32_t count;
  Bytes value;
  int link = -1;
  uint32_t offset = 0;
};

struct Ifd {
  std::vector<Entry> entries{};
  int next = -1;      // the IFD the link after the entries names
  size_t gap = 0;     // zeros between the link and the values
  Bytes tail{};       // bytes after the values (a thumbnail)
};

// IFDs as one TIFF structure, in order after its 8-byte header.
class Structure {
 public:
  explicit Structure(bool big_endian) : big_(big_endian) {}

  Bytes u16(uint32_t v) const { Bytes b; put(b, v, 2); return b; }
  Bytes u32(uint32_t v) const { Bytes b; put(b, v, 4); return b; }
  Bytes rational(uint32_t n, uint32_t d) const {
    Bytes b = u32(n);
    const Bytes e = u32(d);
    b.insert(b.end(), e.begin(), e.end());
    return b;
  }
  static Bytes ascii(const std::string& s) { Bytes b(s.begin(), s.end()); b.push_back(0); return b; }

  // Where IFD `i` starts.
  uint32_t ifd_at(const std::vector<Ifd>& ifds, size_t i) const {
    uint32_t at = 8;
    for (size_t k = 0; k < i; ++k) at += size_of(ifds[k]);
    return at;
  }

  Bytes build(const std::vector<Ifd>& ifds, size_t trailing_zeros = 0) const {
    Bytes out = {static_cast<uint8_t>(big_ ? 'M' : 'I'), static_cast<uint8_t>(big_ ? 'M' : 'I')};
    put(out, 42, 2);
    put(out, 8, 4);
    for (size_t i = 0; i < ifds.size(); ++i) {
      const Ifd& ifd = ifds[i];
      uint32_t data_at = ifd_at(ifds, i) + 2 + 12 * static_cast<uint32_t>(ifd.entries.size()) +
                         4 + static_cast<uint32_t>(ifd.gap);
      Bytes data;
      put(out, static_cast<uint32_t>(ifd.entries.size()), 2);
      for (const Entry& e : ifd.entries) {
        put(out, e.tag, 2);
        put(out, e.type, 2);
        put(out, e.count, 4);
        if (e.link >= 0) {
          put(out, ifd_at(ifds, static_cast<size_t>(e.link)), 4);
        } else if (e.link == kOwnTail) {
          put(out, ifd_at(ifds, i) + size_of(ifd) - static_cast<uint32_t>(ifd.tail.size()), 4);
        } else if (e.value.empty() && e.count > 0) {
          put(out, e.offset, 4);
        } else if (e.value.size() <= 4) {
          Bytes v = e.value;
          v.resize(4);
          out.insert(out.end(), v.begin(), v.end());
        } else {
          put(out, data_at + static_cast<uint32_t>(data.size()), 4);
          data.insert(data.end(), e.value.begin(), e.value.end());
          if (data.size() % 2 != 0) data.push_back(0);
        }
      }
      put(out, ifd.next >= 0 ? ifd_at(ifds, static_cast<size_t>(ifd.next)) : 0, 4);
      out.insert(out.end(), ifd.gap, 0);
      out.insert(out.end(), data.begin(), data.end());
      out.insert(out.end(), ifd.tail.begin(), ifd.tail.end());
    }
    out.insert(out.end(), trailing_zeros, 0);
    return out;
  }

 private:
  uint32_t size_of(const Ifd& ifd) const {
    uint32_t size = 2 + 12 * static_cast<uint32_t>(ifd.entries.size()) + 4 +
                    static_cast<uint32_t>(ifd.gap + ifd.tail.size());
    for (const Entry& e : ifd.entries) {
      if (e.link == -1 && e.value.size() > 4) size += static_cast<uint32_t>((e.value.size() + 1) & ~size_t{1});
    }
    return size;
  }
  void put(Bytes& out, uint32_t v, int bytes) const {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * (big_ ? bytes - 1 - i : i))));
  }
  bool big_;
};

enum { kIfd0, kExifDir, kGpsDir, kInteropDir, kThumbnailDir, kExtraDir };

// What a camera writes: IFD0 (make, model, time, orientation 1, the links),
// the EXIF directory (time taken, exposure, a maker note, the
// interoperability link), GPS, interoperability, and IFD1 describing the
// thumbnail stored after it.
std::vector<Ifd> camera_exif(const Structure& s) {
  std::vector<Ifd> ifds(kExtraDir);
  ifds[kIfd0].entries = {
      {0x010f, kAscii, 6, Structure::ascii("Canon")},
      {0x0110, kAscii, 13, Structure::ascii("Canon EOS R5")},
      {0x0112, kShort, 1, s.u16(1)},
      {0x0132, kAscii, 20, Structure::ascii(kDateTaken)},
      {0x8769, kLong, 1, {}, kExifDir},
      {0x8825, kLong, 1, {}, kGpsDir},
  };
  ifds[kIfd0].next = kThumbnailDir;
  // A Nikon-style maker note: a TIFF structure of its own after its name,
  // its offsets counting from its own header.
  const Bytes maker_note = {'N', 'i', 'k', 'o', 'n', 0, 2, 0x10, 0, 0,           // name, version
                            'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,                 // header, 1 entry
                            0, 0x84, 0, 2, 0, 0, 0, 8, 0, 0, 0, 26, 0, 0, 0, 0,  // lens, at 26
                            'A', 'F', '-', 'S', ' ', '5', '0', 0};
  ifds[kExifDir].entries = {
      {0x829a, kRational, 1, s.rational(1, 200)},
      {0x9003, kAscii, 20, Structure::ascii(kDateTaken)},
      {0x927c, kUndefined, static_cast<uint32_t>(maker_note.size()), maker_note},
      {0xa005, kLong, 1, {}, kInteropDir},
  };
  ifds[kGpsDir].entries = {
      {0x0000, kByte, 4, {2, 3, 0, 0}},
      {0x0001, kAscii, 2, {'N', 0}},
      {0x0002, kRational, 3, [&] {
         Bytes b = s.rational(59, 1);
         for (const Bytes& r : {s.rational(54, 1), s.rational(0, 1)}) b.insert(b.end(), r.begin(), r.end());
         return b;
       }()},
  };
  ifds[kInteropDir].entries = {{0x0001, kAscii, 4, Structure::ascii("R98")}};
  // The thumbnail: a few bytes standing for a JPEG, right after IFD1.
  const Bytes thumbnail = {0xff, 0xd8, 0xff, 0xd9};
  ifds[kThumbnailDir].entries = {
      {0x0103, kShort, 1, s.u16(6)},
      {0x0201, kLong, 1, {}, kOwnTail},
      {0x0202, kLong, 1, s.u32(static_cast<uint32_t>(thumbnail.size()))},
  };
  ifds[kThumbnailDir].tail = thumbnail;
  return ifds;
}

Entry* find(Ifd& ifd, uint16_t tag) {
  for (Entry& e : ifd.entries) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

void add(Ifd& ifd, Entry entry) {
  ifd.entries.push_back(std::move(entry));
  std::sort(ifd.entries.begin(), ifd.entries.end(),
            [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
}

bool holds(const Bytes& block, const std::string& text) {
  return std::search(block.begin(), block.end(), text.begin(), text.end()) != block.end();
}

class CameraExifTest : public PictureFileTest {
 protected:
  // `picture`'s own pixels written as a result in `format` to `name`.
  void write_as(const std::string& name, const brenvik_tool::Picture& picture,
                const brenvik_tool::PictureFormat* format) {
    std::FILE* file = std::fopen(path(name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::string error;
    const bool ok = brenvik_tool::write_result(file, picture, *picture.pixels, WriteOptions(),
                                               &error, format);
    std::fclose(file);
    ASSERT_TRUE(ok) << error;
  }
};

// The EXIF of each kind, alone in a JPEG's APP1, read by the tool and
// written in every format that carries it.
TEST_F(CameraExifTest, WhatCamerasAndEditorsWriteIsKeptAndBrokenExifLeftOut) {
  struct Case {
    const char* name;
    bool big_endian;
    void (*edit)(const Structure&, std::vector<Ifd>&, size_t* trailing);
    bool kept;
  };
  const Case cases[] = {
      {"camera", false, [](const Structure&, std::vector<Ifd>&, size_t*) {}, true},
      {"camera_big_endian", true, [](const Structure&, std::vector<Ifd>&, size_t*) {}, true},
      {"links_typed_ifd", false,
       [](const Structure&, std::vector<Ifd>& d, size_t*) {
         find(d[kIfd0], 0x8769)->type = kIfd;
         find(d[kIfd0], 0x8825)->type = kIfd;
       },
       true},
      {"empty_entry", false,
       [](const Structure&, std::vector<Ifd>& d, size_t*) {
         add(d[kExifDir], {0x9286, kUndefined, 0, {}});  // a user comment of no bytes
       },
       true},
      {"padding_after_ifd0_and_after_all", false,
       [](const Structure&, std::vector<Ifd>& d, size_t* trailing) {
         d[kIfd0].gap = 100;
         *trailing = 4000;  // an APP1 padded to a fixed size
       },
       true},
      {"sub_ifds", false,
       [](const Structure& s, std::vector<Ifd>& d, size_t*) {
         d.push_back(Ifd{{{0x00fe, kLong, 1, s.u32(1)}, {0x0100, kLong, 1, s.u32(8)}}});
         add(d[kIfd0], {0x014a, kLong, 1, {}, kExtraDir});
       },
       true},
      {"windows_padding_and_offset_schema", false,
       [](const Structure& s, std::vector<Ifd>& d, size_t*) {
         Bytes padding(2060, 0);
         padding[0] = 0x1c;
         padding[1] = 0xea;
         add(d[kExifDir], {0xea1c, kUndefined, 2060, padding});
         add(d[kExifDir], {0xea1d, kSlong, 1, s.u32(4118)});
       },
       true},
      {"exif3_utf8", false,
       [](const Structure&, std::vector<Ifd>& d, size_t*) {
         add(d[kExifDir], {0xa430, kUtf8, 11, Structure::ascii("Åse Brenv")});
       },
       true},
      {"gps_link_zero", false,
       [](const Structure&, std::vector<Ifd>& d, size_t*) {
         Entry* gps = find(d[kIfd0], 0x8825);
         gps->link = -1;
         gps->value = Bytes(4, 0);
       },
       false},
      {"maker_note_past_the_end", false,
       [](const Structure&, std::vector<Ifd>& d, size_t*) {
         Entry* note = find(d[kExifDir], 0x927c);
         note->value.clear();
         note->count = 5000;
         note->offset = 60000;
       },
       false},
      {"interoperability_link_past_the_end", false,
       [](const Structure&, std::vector<Ifd>& d, size_t*) {
         Entry* link = find(d[kExifDir], 0xa005);
         link->link = -1;
         link->offset = 70000;
       },
       false},
      {"utf8_past_the_end", false,
       [](const Structure&, std::vector<Ifd>& d, size_t*) {
         add(d[kExifDir], {0xa430, kUtf8, 400, {}, -1, 60000});
       },
       false},
  };
  const brenvik_tool::PictureFormat* const carriers[] = {
      &brenvik_tool::kJpegFormat, &brenvik_tool::kPngFormat, &brenvik_tool::kWebpFormat};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Structure s(c.big_endian);
    std::vector<Ifd> ifds = camera_exif(s);
    size_t trailing = 0;
    c.edit(s, ifds, &trailing);
    const Bytes exif = s.build(ifds, trailing);
    EXPECT_EQ(brenvik_tool::exif_is_well_formed(exif), c.kept);

    JpegSpec spec;
    spec.meta.exif = exif;
    const std::string original = std::string(c.name) + ".jpg";
    write_jpeg(path(original), colourful(24, 16), spec);
    const brenvik_tool::Picture picture = read(original);
    ASSERT_NE(picture.pixels, nullptr);
    if (!c.kept) {
      EXPECT_TRUE(picture.kept->exif.empty());
      EXPECT_NE(picture.note.find("its EXIF, which is not a TIFF structure"), std::string::npos);
      continue;
    }
    EXPECT_EQ(picture.note, "");
    // Whole, but for the thumbnail's link.
    ASSERT_EQ(picture.kept->exif.size(), exif.size());
    for (const auto* format : carriers) {
      SCOPED_TRACE(format->name);
      const std::string result = std::string(c.name) + "-out." + format->name;
      write_as(result, picture, format);
      const brenvik_tool::Picture back = read(result);
      EXPECT_EQ(back.kept->exif, picture.kept->exif);
    }
  }
}

// A TIFF result's EXIF directory: Windows' Padding and OffsetSchema and a
// maker's private tag, which libtiff does not know, are left out, and texts
// padded with NULs or without one are cut after their first NUL; libtiff
// then reads the directory without a warning (read_tiff fails on one), and
// the time taken is there.
TEST_F(CameraExifTest, TiffResultsHoldTheExifTagsLibtiffReads) {
  const Structure s(false);
  std::vector<Ifd> ifds = camera_exif(s);
  Bytes padding(2060, 0);
  padding[0] = 0x1c;
  padding[1] = 0xea;
  add(ifds[kExifDir], {0xea1c, kUndefined, 2060, padding});
  add(ifds[kExifDir], {0xea1d, kSlong, 1, s.u32(4118)});
  add(ifds[kExifDir], {0xc123, kShort, 1, s.u16(7)});
  Bytes lens = Structure::ascii("RF24-105mm");
  lens.resize(32, 0);  // padded, as Canon pads its texts
  add(ifds[kExifDir], {0xa434, kAscii, 32, lens});
  add(ifds[kExifDir], {0xa431, kAscii, 7, {'0', '1', '2', '3', '4', '5', '6'}});  // no NUL
  JpegSpec spec;
  spec.meta.exif = s.build(ifds);
  write_jpeg(path("in.jpg"), colourful(24, 16), spec);
  const brenvik_tool::Picture picture = read("in.jpg");
  ASSERT_NE(picture.pixels, nullptr);
  ASSERT_FALSE(picture.kept->exif.empty());
  write_as("out.tif", picture, &brenvik_tool::kTiffFormat);
  TiffFile result;
  ASSERT_TRUE(read_tiff(path("out.tif"), &result));
  EXPECT_EQ(result.exif_date, kDateTaken);
  EXPECT_EQ(result.make, "Canon");
  // The tool reads back what libtiff does.
  const brenvik_tool::Picture back = read("out.tif");
  EXPECT_TRUE(holds(back.kept->exif, std::string("RF24-105mm") + '\0'));
  EXPECT_TRUE(holds(back.kept->exif, std::string("0123456") + '\0'));
  EXPECT_FALSE(holds(back.kept->exif, std::string(padding.begin(), padding.begin() + 2) + '\0'));
}

// A photo's position: its GPS directory goes into a TIFF result as the
// TIFF's own (libtiff reads it there), and from that TIFF into the EXIF of a
// result of any other format.
TEST_F(CameraExifTest, TiffResultsCarryTheGpsDirectory) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const Structure s(big);
    JpegSpec spec;
    spec.meta.exif = s.build(camera_exif(s));
    const std::string in = std::string("gps-") + (big ? "mm" : "ii") + ".jpg";
    write_jpeg(path(in), colourful(24, 16), spec);
    const brenvik_tool::Picture picture = read(in);
    ASSERT_NE(picture.pixels, nullptr);
    write_as(in + ".tif", picture, &brenvik_tool::kTiffFormat);

    TIFF* tiff = TIFFOpen(path(in + ".tif").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    toff_t gps_at = 0;
    ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_GPSIFD, &gps_at));
    ASSERT_EQ(TIFFReadGPSDirectory(tiff, gps_at), 1);
    const char* latitude_ref = nullptr;
    const double* latitude = nullptr;  // libtiff gives GPS rationals as doubles
    ASSERT_TRUE(TIFFGetField(tiff, GPSTAG_LATITUDEREF, &latitude_ref));
    ASSERT_TRUE(TIFFGetField(tiff, GPSTAG_LATITUDE, &latitude));
    EXPECT_STREQ(latitude_ref, "N");
    EXPECT_DOUBLE_EQ(latitude[0], 59.0);
    EXPECT_DOUBLE_EQ(latitude[1], 54.0);
    TIFFClose(tiff);
    TiffFile result;  // fails on any libtiff warning
    ASSERT_TRUE(read_tiff(path(in + ".tif"), &result));

    const brenvik_tool::Picture back = read(in + ".tif");
    ASSERT_NE(back.pixels, nullptr);
    write_as(in + ".tif.jpg", back, &brenvik_tool::kJpegFormat);
    const brenvik_tool::Picture again = read(in + ".tif.jpg");
    EXPECT_TRUE(brenvik_tool::exif_is_well_formed(again.kept->exif));
    const Bytes version = {2, 3, 0, 0};
    EXPECT_TRUE(holds(again.kept->exif, std::string(version.begin(), version.end())));
    EXPECT_TRUE(holds(again.kept->exif, std::string("N") + '\0'));
    const Bytes degrees = s.rational(59, 1);
    EXPECT_TRUE(holds(again.kept->exif, std::string(degrees.begin(), degrees.end())));
    EXPECT_TRUE(holds(again.kept->exif, std::string(kDateTaken) + '\0'));
  }
}

}  // namespace
}  // namespace brenvik_tool_test
