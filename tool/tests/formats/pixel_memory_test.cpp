// The memory of pictures' pixels: kept and reused within the most ever in
// use, and never cleared, so every reader must write every byte of the
// bitmap it decodes into: one left unwritten would show an earlier
// picture's pixels. Each kind of file is read once into fresh memory (all
// zero) and once into memory holding a pattern; the two must be the same.
#include <gtest/gtest.h>
#include <png.h>
#include <tiff.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "heif_fixtures.h"
#include "picture_fixtures.h"
#include "png_fixtures.h"
#include "webp_tiff_fixtures.h"
#include "tool/src/formats/picture_file.h"
#include "tool/src/formats/pixel_memory.h"

namespace brenvik_tool_test {
namespace {

namespace fs = std::filesystem;
using brenvik_tool::give_pixel_memory;
using brenvik_tool::pixel_memory_use;
using brenvik_tool::release_kept_pixel_memory;
using brenvik_tool::take_pixel_memory;

constexpr size_t kMiB = size_t{1} << 20;

class PixelMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { release_kept_pixel_memory(); }
  void TearDown() override { release_kept_pixel_memory(); }
};

TEST_F(PixelMemoryTest, ABitmapsMemoryIsTakenAgainByTheNextItFits) {
  uint8_t* first = take_pixel_memory(3 * kMiB);
  ASSERT_NE(first, nullptr);
  std::memset(first, 1, 3 * kMiB);
  give_pixel_memory(first);
  EXPECT_EQ(pixel_memory_use().kept, 4 * kMiB);  // whole huge pages
  uint8_t* again = take_pixel_memory(3 * kMiB - 100);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again[0], 1);  // not cleared
  // While it is in use, another of its size is new memory.
  uint8_t* other = take_pixel_memory(3 * kMiB);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first);
  EXPECT_EQ(pixel_memory_use().in_use, 8 * kMiB);
  give_pixel_memory(other);
  give_pixel_memory(again);
  EXPECT_EQ(pixel_memory_use().in_use, 0u);
  EXPECT_EQ(pixel_memory_use().kept, 8 * kMiB);
}

TEST_F(PixelMemoryTest, LargeBlocksStartOnHugePagesAndSmallOnesOnPages) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (const size_t bytes : {size_t{1}, size_t{4096}, size_t{100000}, 2 * kMiB, 17 * kMiB + 3}) {
    uint8_t* memory = take_pixel_memory(bytes);
    ASSERT_NE(memory, nullptr) << bytes;
    const uintptr_t unit = bytes >= 2 * kMiB ? 2 * kMiB : page;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % unit, 0u) << bytes;
    std::memset(memory, 0xff, bytes);  // all of it writable
    give_pixel_memory(memory);
  }
}

TEST_F(PixelMemoryTest, TheSmallestKeptBlockThatFitsIsTaken) {
  uint8_t* large = take_pixel_memory(8 * kMiB);
  uint8_t* small = take_pixel_memory(4 * kMiB);
  give_pixel_memory(large);
  give_pixel_memory(small);
  uint8_t* taken = take_pixel_memory(3 * kMiB);
  EXPECT_EQ(taken, small);
  uint8_t* next = take_pixel_memory(3 * kMiB);
  EXPECT_EQ(next, large);  // larger, but no new memory
  give_pixel_memory(taken);
  give_pixel_memory(next);
}

TEST_F(PixelMemoryTest, WhatIsKeptAndInUseStaysWithinTheMostEverInUse) {
  // Two pictures of 4 MiB at once, then a larger one alone: the smaller
  // blocks go rather than staying beside it.
  uint8_t* a = take_pixel_memory(4 * kMiB);
  uint8_t* b = take_pixel_memory(4 * kMiB);
  give_pixel_memory(a);
  give_pixel_memory(b);
  EXPECT_EQ(pixel_memory_use().peak_in_use, 8 * kMiB);
  uint8_t* large = take_pixel_memory(12 * kMiB);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(pixel_memory_use().in_use, 12 * kMiB);
  EXPECT_EQ(pixel_memory_use().kept, 0u);
  give_pixel_memory(large);
  // Then small ones again: one new block beside the large one kept, within
  // the 12 MiB once in use.
  uint8_t* c = take_pixel_memory(4 * kMiB);
  EXPECT_EQ(c, large);
  uint8_t* d = take_pixel_memory(4 * kMiB);
  const brenvik_tool::PixelMemoryUse use = pixel_memory_use();
  EXPECT_EQ(use.in_use, 16 * kMiB);
  EXPECT_EQ(use.kept, 0u);
  give_pixel_memory(c);
  give_pixel_memory(d);
  release_kept_pixel_memory();
  EXPECT_EQ(pixel_memory_use().kept, 0u);
  EXPECT_EQ(pixel_memory_use().peak_in_use, 0u);
}

TEST_F(PixelMemoryTest, MemoryThatCannotBeHadIsNull) {
  EXPECT_EQ(take_pixel_memory(SIZE_MAX - 10), nullptr);
  EXPECT_EQ(take_pixel_memory(size_t{1} << 60), nullptr);
  EXPECT_EQ(pixel_memory_use().in_use, 0u);
}

// Every reader, on the kinds of file whose pixels reach the bitmap by
// different paths: rows, interlaced passes, tiles, planes, samples of 1 to
// 16 bits, palettes, alpha or none, a decoder's own buffer copied.
struct ReaderCase {
  const char* name;
  const char* file;
  std::function<void(const std::string& path, const Picture& picture)> write;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

// Odd sizes: no row or tile fits a vector or a block exactly.
constexpr uint32_t kWidth = 37, kHeight = 23;

Picture photo_like(bool alpha) {
  return make_picture(kWidth, kHeight, [alpha](uint32_t x, uint32_t y) {
    return Rgba{static_cast<uint8_t>(7 * x + y), static_cast<uint8_t>(200 - 3 * y),
                static_cast<uint8_t>(x * y), static_cast<uint8_t>(alpha ? 255 - 5 * x : 255)};
  });
}

Picture gray_like() {
  return make_picture(kWidth, kHeight, [](uint32_t x, uint32_t y) {
    const uint8_t level = static_cast<uint8_t>(x * 255 / kWidth >= 128 ? 255 : (y % 2) * 255);
    return Rgba{level, level, level, 255};
  });
}

Picture few_colours() {
  return make_picture(kWidth, kHeight, [](uint32_t x, uint32_t y) {
    const uint8_t i = static_cast<uint8_t>((x / 3 + y / 2) % 4);
    return Rgba{static_cast<uint8_t>(60 * i), static_cast<uint8_t>(255 - 50 * i),
                static_cast<uint8_t>(30 + 40 * i), 255};
  });
}

std::function<void(const std::string&, const Picture&)> png(int type, int depth, bool interlaced) {
  return [=](const std::string& path, const Picture& picture) {
    write_png(path, picture, Layout{type, depth, interlaced, false});
  };
}

std::function<void(const std::string&, const Picture&)> tiff(TiffColour colour, int bits,
                                                             TiffAlpha alpha, bool separate,
                                                             bool tiled) {
  return [=](const std::string& path, const Picture& picture) {
    TiffSpec spec;
    spec.colour = colour;
    spec.bits = bits;
    spec.alpha = alpha;
    spec.separate = separate;
    spec.tiled = tiled;
    write_tiff(path, picture, spec);
  };
}

const ReaderCase kReaderCases[] = {
    {"png_rgba", "in.png", png(PNG_COLOR_TYPE_RGB_ALPHA, 8, false)},
    {"png_rgb_interlaced", "in.png", png(PNG_COLOR_TYPE_RGB, 8, true)},
    {"png_rgba16_interlaced", "in.png", png(PNG_COLOR_TYPE_RGB_ALPHA, 16, true)},
    {"png_gray", "in.png", png(PNG_COLOR_TYPE_GRAY, 8, false)},
    {"png_gray1_interlaced", "in.png", png(PNG_COLOR_TYPE_GRAY, 1, true)},
    {"png_palette", "in.png", png(PNG_COLOR_TYPE_PALETTE, 2, false)},
    {"jpeg_420", "in.jpg",
     [](const std::string& path, const Picture& picture) { write_jpeg(path, picture, JpegSpec()); }},
    {"jpeg_progressive_gray", "in.jpg",
     [](const std::string& path, const Picture& picture) {
       JpegSpec spec;
       spec.kind = JpegKind::kGray;
       spec.progressive = true;
       write_jpeg(path, picture, spec);
     }},
    {"webp_lossy", "in.webp",
     [](const std::string& path, const Picture& picture) { write_webp(path, picture, WebpSpec()); }},
    {"webp_lossless_alpha", "in.webp",
     [](const std::string& path, const Picture& picture) {
       WebpSpec spec;
       spec.lossless = true;
       write_webp(path, picture, spec);
     }},
    {"tiff_rgb_strips", "in.tif", tiff(TiffColour::kRgb, 8, TiffAlpha::kNone, false, false)},
    {"tiff_rgba_separate_tiles", "in.tif",
     tiff(TiffColour::kRgb, 8, TiffAlpha::kStraight, true, true)},
    {"tiff_rgb16_premultiplied", "in.tif",
     tiff(TiffColour::kRgb, 16, TiffAlpha::kPremultiplied, false, true)},
    {"tiff_gray4", "in.tif", tiff(TiffColour::kGray, 4, TiffAlpha::kNone, false, false)},
    {"tiff_min_is_white_alpha", "in.tif",
     tiff(TiffColour::kMinIsWhite, 8, TiffAlpha::kStraight, true, false)},
    {"tiff_palette", "in.tif", tiff(TiffColour::kPalette, 4, TiffAlpha::kNone, false, true)},
    {"heic", "in.heic",
     [](const std::string& path, const Picture& picture) { write_heif(path, picture, HeifSpec()); }},
    {"avif_alpha", "in.avif",
     [](const std::string& path, const Picture& picture) {
       HeifSpec spec;
       spec.avif = true;
       spec.alpha = true;
       write_heif(path, picture, spec);
     }},
};

class ReaderWritesEveryByte : public PixelMemoryTest,
                              public ::testing::WithParamInterface<ReaderCase> {
 protected:
  void SetUp() override {
    PixelMemoryTest::SetUp();
    std::string pattern = (fs::path(::testing::TempDir()) / "brenvik-memory-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    PixelMemoryTest::TearDown();
  }

  // The pixels read from `path`, into memory that held `fill` everywhere
  // (fresh memory holds zeros).
  std::vector<uint8_t> read_over(const std::string& path, int fill) {
    release_kept_pixel_memory();
    if (fill != 0) {
      // A bitmap of the picture's size filled and dropped: the one block
      // kept, which the reader's bitmap then takes.
      std::unique_ptr<host_platform::OwnedBitmap> stale(brenvik_tool::new_bitmap(kWidth, kHeight));
      EXPECT_NE(stale, nullptr);
      if (stale == nullptr) return {};
      std::memset(stale->pixel(0, 0), fill, 4 * size_t{kWidth} * kHeight);
    }
    brenvik_tool::Picture picture;
    std::string error;
    EXPECT_TRUE(brenvik_tool::read_picture(path, &picture, &error)) << error;
    if (picture.pixels == nullptr) return {};
    EXPECT_EQ(picture.pixels->bitmap.info.width, kWidth);
    EXPECT_EQ(picture.pixels->bitmap.info.height, kHeight);
    const uint8_t* first = picture.pixels->pixel(0, 0);
    return std::vector<uint8_t>(first, first + 4 * size_t{kWidth} * kHeight);
  }

  fs::path dir_;
};

TEST_P(ReaderWritesEveryByte, OverAnEarlierPicturesPixels) {
  const ReaderCase& c = GetParam();
  const std::string name = c.name;
  const Picture source = name.find("gray") != std::string::npos ? gray_like()
                         : name.find("palette") != std::string::npos
                             ? few_colours()
                             : photo_like(name.find("alpha") != std::string::npos ||
                                          name.find("rgba") != std::string::npos ||
                                          name.find("premultiplied") != std::string::npos);
  const std::string path = (dir_ / c.file).string();
  c.write(path, source);
  const std::vector<uint8_t> fresh = read_over(path, 0);
  ASSERT_FALSE(fresh.empty());
  for (const int fill : {0xa5, 0xff}) {
    const std::vector<uint8_t> stale = read_over(path, fill);
    ASSERT_EQ(stale.size(), fresh.size());
    for (size_t i = 0; i < fresh.size(); ++i) {
      ASSERT_EQ(stale[i], fresh[i]) << "byte " << i % 4 << " of pixel (" << i / 4 % kWidth << ", "
                                    << i / 4 / kWidth << ") was left as the memory held it ("
                                    << fill << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderWritesEveryByte, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace brenvik_tool_test
