// TIFF layouts as scanners, GIS and desktop software write them: every
// depth from 1 to 16 bits for gray, RGB and palette pages, with or without
// alpha, samples interleaved or in planes, and old-style JPEG. The files
// are packed here, sample by sample, and written with libtiff; the tool
// must read each sample rounded to 8 bits.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "format_test.h"

namespace brenvik_tool_test {
namespace {

using TiffLayoutTest = PictureFileTest;

enum class Kind { kGray, kRgb, kPalette };

struct LayoutCase {
  Kind kind;
  int bits;
  bool alpha;
  bool planes;
};

std::string name_of(const LayoutCase& c) {
  const char* kinds[] = {"gray", "rgb", "palette"};
  return std::string(kinds[static_cast<int>(c.kind)]) + std::to_string(c.bits) +
         (c.alpha ? "_alpha" : "") + (c.planes ? "_planes" : "");
}

constexpr uint32_t kWidth = 13, kHeight = 5;  // rows that end inside a byte

// Sample s of pixel (x, y), at `bits` bits: values over the whole range.
unsigned sample_value(uint32_t x, uint32_t y, int s, int bits) {
  const unsigned top = (1u << bits) - 1;
  return (x * 37u + y * 101u + static_cast<unsigned>(s) * 59u) * 2654435761u % (top + 1);
}

// The palette's 16-bit RGB for entry i (values above 255: a 16-bit map).
uint16_t palette_entry(unsigned i, int c) {
  return static_cast<uint16_t>((i * 7919u + static_cast<unsigned>(c) * 21845u) * 40503u % 65536u | 0x100);
}

// Packs `values` at `bits` bits each, the first bit the highest (16-bit
// samples in this machine's byte order, as libtiff takes them).
std::vector<uint8_t> pack(const std::vector<unsigned>& values, int bits) {
  std::vector<uint8_t> row((values.size() * static_cast<size_t>(bits) + 7) / 8);
  if (bits == 16) {
    for (size_t i = 0; i < values.size(); ++i) {
      const uint16_t v = static_cast<uint16_t>(values[i]);
      std::memcpy(&row[2 * i], &v, 2);
    }
    return row;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    for (int b = 0; b < bits; ++b) {
      if ((values[i] >> (bits - 1 - b)) & 1) {
        const size_t bit = i * static_cast<size_t>(bits) + static_cast<size_t>(b);
        row[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
      }
    }
  }
  return row;
}

int colours_of(Kind kind) { return kind == Kind::kRgb ? 3 : 1; }

void write_layout(const std::string& path, const LayoutCase& c) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  const int samples = colours_of(c.kind) + (c.alpha ? 1 : 0);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, c.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, c.planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
               c.kind == Kind::kGray  ? PHOTOMETRIC_MINISBLACK
               : c.kind == Kind::kRgb ? PHOTOMETRIC_RGB
                                      : PHOTOMETRIC_PALETTE);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2);
  if (c.alpha) {
    const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  std::vector<uint16_t> map[3];
  if (c.kind == Kind::kPalette) {
    for (int ch = 0; ch < 3; ++ch) {
      map[ch].resize(size_t{1} << c.bits);
      for (unsigned i = 0; i < map[ch].size(); ++i) map[ch][i] = palette_entry(i, ch);
    }
    TIFFSetField(tiff, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
  }
  for (int plane = 0; plane < (c.planes ? samples : 1); ++plane) {
    for (uint32_t y = 0; y < kHeight; ++y) {
      std::vector<unsigned> values;
      for (uint32_t x = 0; x < kWidth; ++x) {
        for (int s = 0; s < samples; ++s) {
          if (!c.planes || s == plane) values.push_back(sample_value(x, y, s, c.bits));
        }
      }
      std::vector<uint8_t> row = pack(values, c.bits);
      ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, static_cast<uint16_t>(plane)), 1);
    }
  }
  TIFFClose(tiff);
}

// What the tool should make of pixel (x, y) of a case.
Rgba expected(const LayoutCase& c, uint32_t x, uint32_t y) {
  const unsigned top = (1u << c.bits) - 1;
  auto level = [&](int s) {
    return static_cast<uint8_t>(std::lround(255.0 * sample_value(x, y, s, c.bits) / top));
  };
  Rgba p{0, 0, 0, 255};
  if (c.kind == Kind::kPalette) {
    const unsigned i = sample_value(x, y, 0, c.bits);
    p = Rgba{static_cast<uint8_t>(palette_entry(i, 0) >> 8),
             static_cast<uint8_t>(palette_entry(i, 1) >> 8),
             static_cast<uint8_t>(palette_entry(i, 2) >> 8), 255};
  } else if (c.kind == Kind::kGray) {
    p.r = p.g = p.b = level(0);
  } else {
    p = Rgba{level(0), level(1), level(2), 255};
  }
  if (c.alpha) p.a = level(colours_of(c.kind));
  return p;
}

std::vector<LayoutCase> every_layout() {
  std::vector<LayoutCase> cases;
  for (const Kind kind : {Kind::kGray, Kind::kRgb, Kind::kPalette}) {
    for (int bits = 1; bits <= 16; ++bits) {
      for (const bool alpha : {false, true}) {
        for (const bool planes : {false, true}) {
          if (!alpha && planes && kind != Kind::kRgb) continue;  // one sample: no planes
          cases.push_back({kind, bits, alpha, planes});
        }
      }
    }
  }
  return cases;
}

TEST_F(TiffLayoutTest, EveryDepthOfGrayRgbAndPaletteIsReadRoundedToEightBits) {
  for (const LayoutCase& c : every_layout()) {
    const std::string name = name_of(c);
    SCOPED_TRACE(name);
    write_layout(path(name + ".tif"), c);
    const brenvik_tool::Picture picture = read(name + ".tif");
    ASSERT_NE(picture.pixels, nullptr);
    int worst = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const uint8_t* got = picture.pixels->pixel(x, y);
        const Rgba want = expected(c, x, y);
        const int wanted[4] = {want.r, want.g, want.b, want.a};
        for (int ch = 0; ch < 4; ++ch) worst = std::max(worst, std::abs(got[ch] - wanted[ch]));
      }
    }
    // 16-bit samples are rounded as libpng rounds them, within 1 of exact.
    EXPECT_LE(worst, c.bits == 16 ? 1 : 0);
  }
}

TEST_F(TiffLayoutTest, DepthsOverSixteenBitsAreRefusedSayingWhatIsRead) {
  TIFF* tiff = open_gray_tiff(path("deep.tif"), 2, 1, 32);
  ASSERT_NE(tiff, nullptr);
  uint32_t row[2] = {1, 2};
  TIFFWriteScanline(tiff, row, 0, 0);
  TIFFClose(tiff);
  brenvik_tool::Picture picture;
  std::string error;
  EXPECT_FALSE(brenvik_tool::read_picture(path("deep.tif"), &picture, &error));
  EXPECT_EQ(error, "cannot decode '" + path("deep.tif") +
                       "': it has 32-bit samples (brenvik reads 1 to 16 bits)");
}

void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// An old-style JPEG TIFF (compression 6), as scanners and fax software of
// the 1990s wrote it: the strip is a whole JPEG stream, which the
// JPEGInterchangeFormat tags point at too.
TEST_F(TiffLayoutTest, OldStyleJpegIsReadAsLibtiffDecodesIt) {
  const Picture source = make_picture(32, 16, [](uint32_t x, uint32_t y) {
    return Rgba{static_cast<uint8_t>(8 * x), static_cast<uint8_t>(16 * y), 120, 255};
  });
  JpegSpec spec;  // YCbCr, 4:2:0
  spec.meta.jfif = true;
  write_jpeg(path("stream.jpg"), source, spec);
  const Bytes jpeg = read_bytes(path("stream.jpg"));
  fs::remove(path("stream.jpg"));

  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  constexpr uint32_t kJpegAt = 8;
  const uint32_t size = static_cast<uint32_t>(jpeg.size());
  const uint32_t ifd_at = kJpegAt + size + (size & 1);
  const uint32_t bits_at = ifd_at + 2 + 14 * 12 + 4;
  const Entry entries[] = {
      {256, 3, 1, 32},        {257, 3, 1, 16},      {258, 3, 3, bits_at}, {259, 3, 1, 6},
      {262, 3, 1, 6},         {273, 4, 1, kJpegAt}, {277, 3, 1, 3},       {278, 3, 1, 16},
      {279, 4, 1, size},      {284, 3, 1, 1},       {512, 3, 1, 1},       {513, 4, 1, kJpegAt},
      {514, 4, 1, size},      {530, 3, 2, 2 | 2 << 16},
  };
  std::vector<uint8_t> file = {'I', 'I', 42, 0};
  put32(file, ifd_at);
  file.insert(file.end(), jpeg.begin(), jpeg.end());
  if (size & 1) file.push_back(0);
  put16(file, sizeof entries / sizeof entries[0]);
  for (const Entry& e : entries) {
    put16(file, e.tag);
    put16(file, e.type);
    put32(file, e.count);
    put32(file, e.value);
  }
  put32(file, 0);
  for (int i = 0; i < 3; ++i) put16(file, 8);
  std::ofstream(path("old.tif"), std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  JpegFile reference;
  write_jpeg(path("reference.jpg"), source, spec);
  ASSERT_TRUE(read_jpeg(path("reference.jpg"), &reference));
  const brenvik_tool::Picture picture = read("old.tif");
  ASSERT_NE(picture.pixels, nullptr);
  int worst = 0;
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      const uint8_t* got = picture.pixels->pixel(x, y);
      const Rgba want = reference.pixels.at(x, y);
      worst = std::max({worst, std::abs(got[0] - want.r), std::abs(got[1] - want.g),
                        std::abs(got[2] - want.b)});
      EXPECT_EQ(got[3], 255);
    }
  }
  // libtiff's own YCbCr conversion and chroma upsampling, not libjpeg's:
  // a few levels apart where the colour changes.
  EXPECT_LE(worst, 12);
}

}  // namespace
}  // namespace brenvik_tool_test
