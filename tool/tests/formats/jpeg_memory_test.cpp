// The memory a JPEG's decoding takes: a multi-scan (progressive) JPEG's
// coefficient arrays are held in pixel memory that the picture's first
// result takes next, given back whether the decoding succeeds or not; the
// pixels are libjpeg's own decoding either way.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "format_test.h"
#include "picture_fixtures.h"
#include "tool/src/formats/picture_file.h"
#include "tool/src/formats/pixel_memory.h"

namespace brenvik_tool_test {
namespace {

using brenvik_tool::give_pixel_memory;
using brenvik_tool::pixel_memory_capacity;
using brenvik_tool::pixel_memory_use;
using brenvik_tool::release_kept_pixel_memory;
using brenvik_tool::take_pixel_memory;

class JpegMemoryTest : public ToolRunTest {
 protected:
  void SetUp() override {
    ToolRunTest::SetUp();
    release_kept_pixel_memory();
  }
  void TearDown() override {
    release_kept_pixel_memory();
    ToolRunTest::TearDown();
  }
};

struct Layout {
  const char* name;
  JpegKind kind;
  int h_sampling, v_sampling;
  bool progressive;
  uint32_t width, height;
};

// Sizes whose pictures fill whole 2 MiB blocks (1024x512) and do not
// (1000x700), each subsampling, gray, and sequential files beside them.
const Layout kLayouts[] = {
    {"progressive444", JpegKind::kYcc, 1, 1, true, 1000, 700},
    {"progressive444_whole_blocks", JpegKind::kYcc, 1, 1, true, 1024, 512},
    {"progressive420", JpegKind::kYcc, 2, 2, true, 1000, 700},
    {"progressive422", JpegKind::kYcc, 2, 1, true, 1024, 512},
    {"progressive_gray", JpegKind::kGray, 1, 1, true, 1000, 700},
    {"progressive_rgb", JpegKind::kRgb, 1, 1, true, 640, 480},
    {"sequential420", JpegKind::kYcc, 2, 2, false, 1000, 700},
    {"sequential_gray", JpegKind::kGray, 1, 1, false, 1024, 512},
};

TEST_F(JpegMemoryTest, AMultiScanJpegsCoefficientsAreHeldWhereItsFirstResultGoes) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    release_kept_pixel_memory();
    JpegSpec spec;
    spec.kind = layout.kind;
    spec.h_sampling = layout.h_sampling;
    spec.v_sampling = layout.v_sampling;
    spec.progressive = layout.progressive;
    const std::string name = std::string(layout.name) + ".jpg";
    write_jpeg(path(name), colourful(layout.width, layout.height), spec);
    JpegFile reference;
    ASSERT_TRUE(read_jpeg(path(name), &reference));

    const size_t bitmap_bytes = 4 * size_t{layout.width} * layout.height;
    {
      const brenvik_tool::Picture picture = read(name);
      ASSERT_NE(picture.pixels, nullptr);
      EXPECT_EQ(largest_difference(from_bitmap(*picture.pixels), reference.pixels), 0);
      // Only the picture is in use: the loan is back.
      EXPECT_EQ(pixel_memory_use().in_use, pixel_memory_capacity(bitmap_bytes));
      if (!layout.progressive) {
        EXPECT_EQ(pixel_memory_use().kept, 0u);  // nothing lent
        continue;
      }
      // The first result takes the memory the coefficients were in: its
      // pages are there already, holding what libjpeg wrote (at least each
      // block's DC coefficient, in memory that was mapped all zero).
      const uint64_t held = pixel_memory_use().in_use + pixel_memory_use().kept;
      uint8_t* result = take_pixel_memory(bitmap_bytes);
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(pixel_memory_use().in_use + pixel_memory_use().kept, held);
      size_t written = 0;
      for (size_t i = 0; i < bitmap_bytes; ++i) written += result[i] != 0;
      EXPECT_GE(written, size_t{layout.width} * layout.height / 64)
          << "the coefficients were not in the lent memory";
      give_pixel_memory(result);
    }
  }
}

// A refused file gives its loan back too.
TEST_F(JpegMemoryTest, ARefusedMultiScanJpegGivesItsLoanBack) {
  good_jpeg(path("whole.jpg"), /*progressive=*/true);
  const Bytes whole = read_bytes(path("whole.jpg"));
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"cut_in_its_scans",
       [&whole](const std::string& p) {
         std::FILE* f = std::fopen(p.c_str(), "wb");
         std::fwrite(whole.data(), 1, whole.size() * 2 / 3, f);
         std::fclose(f);
       }},
      {"of_more_scans_than_it_may_take",
       [](const std::string& p) { write_flat_progressive_jpeg(p, 1024, 1024, 600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release_kept_pixel_memory();
    c.make(path(c.name));
    brenvik_tool::Picture picture;
    std::string error;
    EXPECT_FALSE(brenvik_tool::read_picture(path(c.name), &picture, &error));
    EXPECT_EQ(picture.pixels, nullptr);
    EXPECT_EQ(pixel_memory_use().in_use, 0u);
  }
}

// libjpeg-turbo takes its large objects from the tool's allocator, both
// ways: were only one bound to the tool, libjpeg would free memory it did
// not allocate.
TEST_F(JpegMemoryTest, TheToolsLibjpegUsesItsAllocatorBothWays) {
  good_jpeg(path("in.jpg"), /*progressive=*/true);
  // Read by the dynamic linker of the child only.
  setenv("LD_DEBUG", "bindings", 1);
  const Run result = run({"-q", "-m", "gray", "-o", "out/", "in.jpg"});
  unsetenv("LD_DEBUG");
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char* symbol : {"jpeg_get_large", "jpeg_free_large"}) {
    bool bound = false;
    std::istringstream lines(result.err);
    for (std::string line; !bound && std::getline(lines, line);) {
      bound = line.find(std::string("`") + symbol + "'") != std::string::npos &&
              line.find("libjpeg.so") != std::string::npos &&
              line.find("/brenvik [0]") != std::string::npos;
    }
    EXPECT_TRUE(bound) << symbol << " of libjpeg is not bound to the tool's";
  }
}

}  // namespace
}  // namespace brenvik_tool_test
