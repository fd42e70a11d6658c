// What the tests of the format rules (metadata_test.cpp, tiff_layout_test.cpp)
// share: a folder of their own for the files they make, kept as fuzz seeds,
// the tool's reader on them, and the tool run as a program.
#ifndef BRENVIK_TOOL_TESTS_FORMAT_RULE_SUPPORT_H
#define BRENVIK_TOOL_TESTS_FORMAT_RULE_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <tiffio.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "picture_fixtures.h"
#include "tool/src/formats/picture_file.h"

namespace brenvik_tool_test {

class FormatRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::path(::testing::TempDir()) / "brenvik-rules-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    keep_as_fuzz_seeds(dir_.string());
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Reads `name`, failing the test when the tool cannot.
  brenvik_tool::Picture read(const std::string& name) {
    brenvik_tool::Picture picture;
    std::string error;
    EXPECT_TRUE(brenvik_tool::read_picture(path(name), &picture, &error)) << error;
    return picture;
  }

  // Runs the tool with `arguments` (quoted for the shell by the caller) and
  // returns what it said on stderr; a non-zero status fails the test.
  std::string run_tool(const std::string& arguments) {
    const std::string command = std::string(BRENVIK_TOOL) + " " + arguments + " 2>'" +
                                path("stderr") + "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const Bytes said = read_bytes(path("stderr"));
    return std::string(said.begin(), said.end());
  }

  std::filesystem::path dir_;
};

// A gray TIFF of width x height at `bits` bits a sample, open for its tags
// and rows (null after a test failure); the caller closes it.
inline TIFF* open_gray_tiff(const std::string& path, uint32_t width, uint32_t height, int bits) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(tiff, nullptr) << path;
  if (tiff == nullptr) return nullptr;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  return tiff;
}

// A smooth picture whose channels differ everywhere.
inline Picture colourful(uint32_t width, uint32_t height) {
  return make_picture(width, height, [=](uint32_t x, uint32_t y) {
    return Rgba{static_cast<uint8_t>(40 + 180 * x / width),
                static_cast<uint8_t>(220 - 180 * y / height),
                static_cast<uint8_t>(30 + 100 * (x + y) / (width + height)), 255};
  });
}

}  // namespace brenvik_tool_test

#endif
