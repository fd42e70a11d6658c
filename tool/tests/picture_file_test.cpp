// The tool's picture formats through their interface (picture_file.h):
// files made with libjpeg and libpng directly are read, results are
// written and read back the same way; a few runs of the tool itself show
// the formats end to end.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "picture_fixtures.h"
#include "png_fixtures.h"
#include "tool/src/picture_file.h"
#include "tool/src/picture_format.h"

namespace brenvik_tool_test {
namespace {

namespace fs = std::filesystem;
using brenvik_tool::WriteOptions;
using host_platform::OwnedBitmap;

// A smooth colourful test picture whose channels differ everywhere, so that
// a swapped or dropped channel shows.
Picture colourful(uint32_t width, uint32_t height) {
  return make_picture(width, height, [=](uint32_t x, uint32_t y) {
    return Rgba{static_cast<uint8_t>(40 + 180 * x / width), static_cast<uint8_t>(220 - 180 * y / height),
                static_cast<uint8_t>(30 + 100 * (x + y) / (width + height)), 255};
  });
}

Picture with_alpha(Picture picture) {
  for (uint32_t y = 0; y < picture.height; ++y) {
    for (uint32_t x = 0; x < picture.width; ++x) {
      picture.at(x, y).a = static_cast<uint8_t>(255 - (x * 7 + y) % 200);
    }
  }
  return picture;
}

Picture grayed(Picture picture) {
  for (Rgba& p : picture.pixels) p.g = p.b = p.r;
  return picture;
}

Picture from_bitmap(OwnedBitmap& bitmap) {
  return make_picture(bitmap.bitmap.info.width, bitmap.bitmap.info.height,
                      [&](uint32_t x, uint32_t y) {
                        const uint8_t* p = bitmap.pixel(x, y);
                        return Rgba{p[0], p[1], p[2], p[3]};
                      });
}

std::unique_ptr<OwnedBitmap> to_bitmap(const Picture& picture) {
  auto bitmap = std::make_unique<OwnedBitmap>(picture.width, picture.height);
  for (uint32_t y = 0; y < picture.height; ++y) {
    for (uint32_t x = 0; x < picture.width; ++x) {
      const Rgba p = picture.at(x, y);
      uint8_t* out = bitmap->pixel(x, y);
      out[0] = p.r;
      out[1] = p.g;
      out[2] = p.b;
      out[3] = p.a;
    }
  }
  return bitmap;
}

// The largest difference of any channel between two pictures of one size.
int largest_difference(const Picture& a, const Picture& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  if (a.pixels.size() != b.pixels.size()) return 256;
  int largest = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const Rgba p = a.pixels[i], q = b.pixels[i];
    for (const int d : {p.r - q.r, p.g - q.g, p.b - q.b, p.a - q.a}) {
      largest = std::max(largest, std::abs(d));
    }
  }
  return largest;
}

// The EXIF a result carries: the original's, without its thumbnail link.
Bytes without_thumbnail(Bytes tiff) {
  std::fill_n(tiff.begin() + kExifThumbnailLink, 4, 0);
  return tiff;
}

class PictureFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "brenvik-formats-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    keep_as_fuzz_seeds(dir_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }


  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Reads `name`, failing the test when the tool cannot.
  brenvik_tool::Picture read(const std::string& name) {
    brenvik_tool::Picture picture;
    std::string error;
    EXPECT_TRUE(brenvik_tool::read_picture(path(name), &picture, &error)) << error;
    return picture;
  }

  // Writes `pixels` as a result of `original` to `name`.
  void write(const std::string& name, const brenvik_tool::Picture& original, const Picture& pixels,
             const WriteOptions& options = WriteOptions()) {
    const auto bitmap = to_bitmap(pixels);
    std::FILE* file = std::fopen(path(name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::string error;
    const bool ok = brenvik_tool::write_result(file, original, *bitmap, options, &error);
    std::fclose(file);
    ASSERT_TRUE(ok) << error;
  }

  fs::path dir_;
};

// Every kind of JPEG the tool reads, decoded as libjpeg itself decodes it.
struct JpegCase {
  const char* name;
  JpegKind kind;
  int h_sampling, v_sampling;
  bool progressive;
  bool arithmetic = false;
  // Y's factors in a result, where libjpeg cannot write the original's in
  // one interleaved scan (0: the original's).
  int result_h = 0, result_v = 0;
};

void PrintTo(const JpegCase& c, std::ostream* os) { *os << c.name; }

const JpegCase kJpegCases[] = {
    {"ycc420", JpegKind::kYcc, 2, 2, false},  {"ycc422", JpegKind::kYcc, 2, 1, false},
    {"ycc440", JpegKind::kYcc, 1, 2, false},  {"ycc444", JpegKind::kYcc, 1, 1, false},
    {"ycc411", JpegKind::kYcc, 4, 1, false},  {"progressive420", JpegKind::kYcc, 2, 2, true},
    {"progressive444", JpegKind::kYcc, 1, 1, true}, {"gray", JpegKind::kGray, 1, 1, false},
    {"progressive_gray", JpegKind::kGray, 1, 1, true}, {"rgb", JpegKind::kRgb, 1, 1, false},
    {"arithmetic420", JpegKind::kYcc, 2, 2, false, true},
    {"arithmetic_progressive", JpegKind::kYcc, 2, 2, true, true},
    // MCUs of 18 and 11 blocks, read from scans of one component each; the
    // results keep Y's factor across and halve it down (docs/tool.md).
    {"progressive_y4x4", JpegKind::kYcc, 4, 4, true, false, 4, 2},
    {"y4x4_one_component_scans", JpegKind::kYcc, 4, 4, false, false, 4, 2},
    {"y3x3_one_component_scans", JpegKind::kYcc, 3, 3, false, false, 3, 2},
};

class JpegKindTest : public PictureFileTest, public ::testing::WithParamInterface<JpegCase> {};

TEST_P(JpegKindTest, IsReadAsLibjpegDecodesItAndWrittenBackInKind) {
  const JpegCase& c = GetParam();
  // Not a whole number of blocks either way: the edges need padding.
  const Picture source = c.kind == JpegKind::kGray ? grayed(colourful(37, 29)) : colourful(37, 29);
  JpegSpec spec;
  spec.kind = c.kind;
  spec.h_sampling = c.h_sampling;
  spec.v_sampling = c.v_sampling;
  spec.progressive = c.progressive;
  spec.arithmetic = c.arithmetic;
  write_jpeg(path("in.jpg"), source, spec);
  JpegFile reference;
  ASSERT_TRUE(read_jpeg(path("in.jpg"), &reference));

  brenvik_tool::Picture picture = read("in.jpg");
  ASSERT_NE(picture.pixels, nullptr);
  EXPECT_STREQ(brenvik_tool::result_extension(picture), ".jpg");
  const Picture decoded = from_bitmap(*picture.pixels);
  EXPECT_EQ(largest_difference(decoded, reference.pixels), 0);
  EXPECT_LE(largest_difference(decoded, source), 40) << "far from what was written";

  // A result of the same pixels: a JPEG of the original's kind, with its
  // subsampling (or the nearest one libjpeg writes), close to them.
  write("out.jpg", picture, decoded);
  JpegFile result;
  ASSERT_TRUE(read_jpeg(path("out.jpg"), &result));
  EXPECT_EQ(result.components, reference.components);
  EXPECT_FALSE(result.progressive);
  int expected_sampling[3][2];
  std::memcpy(expected_sampling, reference.sampling, sizeof expected_sampling);
  if (c.result_h != 0) {
    expected_sampling[0][0] = c.result_h;
    expected_sampling[0][1] = c.result_v;
  }
  for (int i = 0; i < reference.components; ++i) {
    EXPECT_EQ(result.sampling[i][0], expected_sampling[i][0]) << "component " << i;
    EXPECT_EQ(result.sampling[i][1], expected_sampling[i][1]) << "component " << i;
  }
  EXPECT_LE(largest_difference(result.pixels, decoded), 40);
}

INSTANTIATE_TEST_SUITE_P(Jpeg, JpegKindTest, ::testing::ValuesIn(kJpegCases));

TEST_F(PictureFileTest, JpegResultsAreWrittenAtTheQualityAsked) {
  const Picture source = colourful(64, 48);
  write_jpeg(path("in.jpg"), source, JpegSpec());
  const brenvik_tool::Picture picture = read("in.jpg");
  std::map<int, uintmax_t> sizes;
  for (const int quality : {30, 90, 100}) {
    SCOPED_TRACE(quality);
    WriteOptions options;
    options.quality = quality;
    const std::string name = "q" + std::to_string(quality) + ".jpg";
    write(name, picture, source, options);
    JpegFile result;
    ASSERT_TRUE(read_jpeg(path(name), &result));
    EXPECT_LE(largest_difference(result.pixels, source), quality >= 90 ? 24 : 60);
    sizes[quality] = fs::file_size(path(name));
  }
  EXPECT_LT(sizes[30], sizes[90]);
  EXPECT_LT(sizes[90], sizes[100]);
}

// What a JPEG result keeps of its original, for results of colour and of
// gray pixels: the EXIF (orientation included, thumbnail link cut), the XMP
// packet and the ICC profile wherever the stored colour space fits it.
struct KeptCase {
  const char* name;
  JpegKind kind;
  const char* icc_space;  // "" for none
  size_t icc_payload;
  bool gray_pixels;
  int components;  // of the result
  bool icc_kept;
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

const KeptCase kJpegKept[] = {
    {"no_profile_colour", JpegKind::kYcc, "", 0, false, 3, false},
    {"no_profile_gray_result", JpegKind::kYcc, "", 0, true, 1, false},
    {"rgb_profile_colour", JpegKind::kYcc, "RGB ", 2000, false, 3, true},
    // Gray levels of a wide-gamut or camera space are not sRGB's: the
    // result stays in the original's space, RGB, with its profile.
    {"rgb_profile_gray_result", JpegKind::kYcc, "RGB ", 2000, true, 3, true},
    // More than one APP2 marker holds.
    {"big_rgb_profile", JpegKind::kYcc, "RGB ", 150000, false, 3, true},
    {"gray_profile_gray_result", JpegKind::kGray, "GRAY", 500, true, 1, true},
    // A gray profile cannot describe colour: left out.
    {"gray_profile_colour_result", JpegKind::kGray, "GRAY", 500, false, 3, false},
};

class JpegKeptTest : public PictureFileTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(JpegKeptTest, ResultCarriesWhatFits) {
  const KeptCase& c = GetParam();
  const Picture source = c.kind == JpegKind::kGray ? grayed(colourful(40, 24)) : colourful(40, 24);
  JpegSpec spec;
  spec.kind = c.kind;
  spec.meta.exif = make_exif(6);
  spec.meta.xmp.assign(kXmpPacket, kXmpPacket + sizeof kXmpPacket - 1);
  if (c.icc_space[0] != '\0') {
    spec.meta.icc = make_icc_profile(c.icc_space, c.icc_payload);
  }
  spec.meta.jfif = false;  // as cameras write them: EXIF first
  write_jpeg(path("in.jpg"), source, spec);
  const brenvik_tool::Picture picture = read("in.jpg");

  const Picture pixels = c.gray_pixels ? grayed(colourful(40, 24)) : colourful(40, 24);
  write("out.jpg", picture, pixels);
  JpegFile result;
  ASSERT_TRUE(read_jpeg(path("out.jpg"), &result));
  EXPECT_EQ(result.components, c.components);
  EXPECT_EQ(exif_orientation(result.meta.exif), 6);
  EXPECT_EQ(result.meta.exif, without_thumbnail(spec.meta.exif));
  EXPECT_EQ(result.meta.xmp, spec.meta.xmp);
  EXPECT_FALSE(result.meta.jfif);
  if (c.icc_kept) {
    EXPECT_EQ(result.meta.icc, spec.meta.icc);
  } else {
    EXPECT_TRUE(result.meta.icc.empty());
  }
  EXPECT_LE(largest_difference(result.pixels, pixels), 24);
}

INSTANTIATE_TEST_SUITE_P(Jpeg, JpegKeptTest, ::testing::ValuesIn(kJpegKept));

// A profile whose APP2 markers do not fit together is left out, as libpng
// leaves out a bad iCCP: the pixels are whole, so the picture is converted.
TEST_F(PictureFileTest, JpegProfileInBrokenMarkersIsLeftOut) {
  JpegSpec spec;
  spec.meta.icc = make_icc_profile("RGB ", 150000);  // three APP2 markers
  spec.meta.exif = make_exif(6);
  write_jpeg(path("in.jpg"), colourful(40, 24), spec);
  Bytes bytes = read_bytes(path("in.jpg"));
  const char kIcc[] = "ICC_PROFILE";
  auto second = std::search(bytes.begin(), bytes.end(), kIcc, kIcc + sizeof kIcc);
  ASSERT_NE(second, bytes.end());
  second = std::search(second + 1, bytes.end(), kIcc, kIcc + sizeof kIcc);
  ASSERT_NE(second, bytes.end());
  second[sizeof kIcc] = 1;  // its sequence number: the first marker's again
  std::ofstream(path("in.jpg"), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));

  const brenvik_tool::Picture picture = read("in.jpg");
  ASSERT_NE(picture.pixels, nullptr);
  write("out.jpg", picture, colourful(40, 24));
  JpegFile result;
  ASSERT_TRUE(read_jpeg(path("out.jpg"), &result));
  EXPECT_TRUE(result.meta.icc.empty());
  EXPECT_EQ(exif_orientation(result.meta.exif), 6);
  EXPECT_LE(largest_difference(result.pixels, colourful(40, 24)), 24);
}

// PNG results: the smallest layout that holds the pixels exactly, and the
// colour chunks, EXIF and XMP of the original.
struct PngCase {
  const char* name;
  int original_type;   // colour type of the original
  const char* icc_space;  // "" for none
  bool gray_pixels, opaque_pixels;
  int result_type;
  bool icc_kept;
};

void PrintTo(const PngCase& c, std::ostream* os) { *os << c.name; }

const PngCase kPngCases[] = {
    {"colour_alpha", PNG_COLOR_TYPE_RGB_ALPHA, "", false, false, PNG_COLOR_TYPE_RGB_ALPHA, false},
    {"colour_opaque", PNG_COLOR_TYPE_RGB_ALPHA, "", false, true, PNG_COLOR_TYPE_RGB, false},
    {"gray_alpha", PNG_COLOR_TYPE_RGB_ALPHA, "", true, false, PNG_COLOR_TYPE_GRAY_ALPHA, false},
    {"gray_opaque", PNG_COLOR_TYPE_RGB, "", true, true, PNG_COLOR_TYPE_GRAY, false},
    {"rgb_profile_colour", PNG_COLOR_TYPE_RGB_ALPHA, "RGB ", false, false,
     PNG_COLOR_TYPE_RGB_ALPHA, true},
    {"rgb_profile_gray_alpha", PNG_COLOR_TYPE_RGB_ALPHA, "RGB ", true, false,
     PNG_COLOR_TYPE_RGB_ALPHA, true},
    {"rgb_profile_gray_opaque", PNG_COLOR_TYPE_RGB, "RGB ", true, true, PNG_COLOR_TYPE_RGB, true},
    {"gray_profile_gray", PNG_COLOR_TYPE_GRAY_ALPHA, "GRAY", true, false,
     PNG_COLOR_TYPE_GRAY_ALPHA, true},
    {"gray_profile_colour", PNG_COLOR_TYPE_GRAY, "GRAY", false, true, PNG_COLOR_TYPE_RGB, false},
};

class PngKeptTest : public PictureFileTest, public ::testing::WithParamInterface<PngCase> {};

TEST_P(PngKeptTest, ResultIsStoredSmallWithWhatFits) {
  const PngCase& c = GetParam();
  const bool gray_original = (c.original_type & PNG_COLOR_MASK_COLOR) == 0;
  const bool alpha_original = (c.original_type & PNG_COLOR_MASK_ALPHA) != 0;
  Picture source = colourful(33, 21);
  if (gray_original) source = grayed(source);
  if (alpha_original) source = with_alpha(source);
  PngMeta meta;
  meta.exif = make_exif(8);
  meta.xmp = kXmpPacket;
  if (c.icc_space[0] != '\0') {
    meta.icc = make_icc_profile(c.icc_space, 1000);
    meta.icc_name = "Camera space";
  }
  write_png_with(path("in.png"), source, c.original_type, meta);
  const brenvik_tool::Picture picture = read("in.png");
  EXPECT_STREQ(brenvik_tool::result_extension(picture), ".png");

  Picture pixels = colourful(33, 21);
  if (c.gray_pixels) pixels = grayed(pixels);
  if (!c.opaque_pixels) pixels = with_alpha(pixels);
  write("out.png", picture, pixels);
  PngFile result;
  ASSERT_TRUE(read_png_meta(path("out.png"), &result));
  EXPECT_EQ(result.color_type, c.result_type);
  EXPECT_EQ(result.bit_depth, 8);
  Picture back;
  ASSERT_TRUE(read_rgba_png(path("out.png"), &back));
  EXPECT_EQ(largest_difference(back, pixels), 0);
  EXPECT_EQ(result.meta.exif, without_thumbnail(meta.exif));
  EXPECT_EQ(result.meta.xmp, meta.xmp);
  if (c.icc_kept) {
    EXPECT_EQ(result.meta.icc, meta.icc);
    EXPECT_EQ(result.meta.icc_name, meta.icc_name);
  } else {
    EXPECT_TRUE(result.meta.icc.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Png, PngKeptTest, ::testing::ValuesIn(kPngCases));

TEST_F(PictureFileTest, PngColourChunksAreKept) {
  PngMeta meta;
  meta.srgb_intent = PNG_sRGB_INTENT_RELATIVE;
  meta.gamma = 45455;
  meta.chromaticities = true;
  write_png_with(path("srgb.png"), colourful(20, 20), PNG_COLOR_TYPE_RGB, meta);
  PngMeta gamma_only;
  gamma_only.gamma = 55555;
  write_png_with(path("gamma.png"), colourful(20, 20), PNG_COLOR_TYPE_RGB, gamma_only);

  for (const Picture& pixels : {colourful(20, 20), grayed(colourful(20, 20))}) {
    write("srgb-out.png", read("srgb.png"), pixels);
    PngFile result;
    ASSERT_TRUE(read_png_meta(path("srgb-out.png"), &result));
    EXPECT_EQ(result.meta.srgb_intent, PNG_sRGB_INTENT_RELATIVE);
    EXPECT_EQ(result.meta.gamma, 45455);
    EXPECT_TRUE(result.meta.chromaticities);

    write("gamma-out.png", read("gamma.png"), pixels);
    PngFile gamma_result;
    ASSERT_TRUE(read_png_meta(path("gamma-out.png"), &gamma_result));
    EXPECT_EQ(gamma_result.meta.srgb_intent, -1);
    EXPECT_EQ(gamma_result.meta.gamma, 55555);
    EXPECT_FALSE(gamma_result.meta.chromaticities);
  }
}

TEST_F(PictureFileTest, SampleCarriesNothingAndIsWrittenAsPng) {
  brenvik_tool::Picture sample = brenvik_tool::plain_png_picture(to_bitmap(colourful(16, 16)));
  EXPECT_STREQ(brenvik_tool::result_extension(sample), ".png");
  write("sample.png", sample, colourful(16, 16));
  PngFile result;
  ASSERT_TRUE(read_png_meta(path("sample.png"), &result));
  EXPECT_EQ(result.color_type, PNG_COLOR_TYPE_RGB);
  EXPECT_TRUE(result.meta.icc.empty());
  EXPECT_TRUE(result.meta.exif.empty());
  EXPECT_EQ(result.meta.srgb_intent, -1);
}

// Big enough for several bands of compressed rows: the stream must be one
// valid zlib stream whatever the number of threads, and the same bytes.
TEST_F(PictureFileTest, PngBandsMakeOneStreamWhateverTheThreads) {
  Picture pixels = with_alpha(make_picture(700, 1000, [](uint32_t x, uint32_t y) {
    return Rgba{static_cast<uint8_t>(x * y), static_cast<uint8_t>(x + 3 * y),
                static_cast<uint8_t>(x ^ y), 255};
  }));
  const brenvik_tool::Picture sample = brenvik_tool::plain_png_picture(to_bitmap(pixels));
  Bytes first;
  for (const unsigned threads : {1u, 2u, 7u, 0u}) {
    SCOPED_TRACE(threads);
    WriteOptions options;
    options.threads = threads;
    write("bands.png", sample, pixels, options);
    Picture back;
    ASSERT_TRUE(read_rgba_png(path("bands.png"), &back));
    EXPECT_EQ(largest_difference(back, pixels), 0);
    const Bytes bytes = read_bytes(path("bands.png"));
    if (first.empty()) first = bytes;
    EXPECT_TRUE(bytes == first) << "bytes depend on the threads";
  }
}

// The driver reads and writes different pictures on several threads at
// once; each must come out as it does alone.
TEST_F(PictureFileTest, PicturesAreReadAndWrittenOnSeveralThreadsAtOnce) {
  JpegSpec spec;
  spec.meta.icc = make_icc_profile("RGB ", 70000);
  spec.meta.exif = make_exif(3);
  write_jpeg(path("in.jpg"), colourful(50, 50), spec);
  PngMeta meta;
  meta.icc = spec.meta.icc;
  meta.icc_name = "P";
  write_png_with(path("in.png"), with_alpha(colourful(50, 50)), PNG_COLOR_TYPE_RGB_ALPHA, meta);
  const Picture pixels = grayed(with_alpha(colourful(50, 50)));
  write("alone.jpg", read("in.jpg"), pixels);
  write("alone.png", read("in.png"), pixels);

  std::vector<std::thread> threads;
  std::vector<std::string> failures(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string in = t % 2 == 0 ? "in.jpg" : "in.png";
      const std::string out = "out" + std::to_string(t) + (t % 2 == 0 ? ".jpg" : ".png");
      for (int round = 0; round < 5 && failures[t].empty(); ++round) {
        brenvik_tool::Picture picture;
        std::string error;
        if (!brenvik_tool::read_picture(path(in), &picture, &error)) {
          failures[t] = error;
          break;
        }
        const auto bitmap = to_bitmap(pixels);
        std::FILE* file = std::fopen(path(out).c_str(), "wb");
        if (!brenvik_tool::write_result(file, picture, *bitmap, WriteOptions(), &error)) {
          failures[t] = error;
        }
        std::fclose(file);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
    const std::string out = "out" + std::to_string(t) + (t % 2 == 0 ? ".jpg" : ".png");
    EXPECT_TRUE(read_bytes(path(out)) == read_bytes(path(t % 2 == 0 ? "alone.jpg" : "alone.png")))
        << out;
  }
}

TEST(ExifThumbnail, LinkIsCutInEitherByteOrderAndOddDataIsLeftAlone) {
  Bytes big = make_exif(6);
  brenvik_tool::drop_exif_thumbnail(big);
  EXPECT_EQ(big, without_thumbnail(make_exif(6)));

  // The same structure little-endian.
  Bytes little = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 1, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,
                  26, 0, 0, 0, 0, 0, 0, 0};
  Bytes expected = little;
  std::fill_n(expected.begin() + kExifThumbnailLink, 4, 0);
  brenvik_tool::drop_exif_thumbnail(little);
  EXPECT_EQ(little, expected);

  for (Bytes odd : {Bytes{}, Bytes{'M', 'M', 0, 42}, Bytes{'M', 'M', 0, 42, 0, 0, 0xff, 0},
                    Bytes{'X', 'X', 0, 42, 0, 0, 0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0, 0, 0, 26},
                    // IFD0 claims more entries than there are bytes.
                    Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 9, 0, 0, 0, 0}}) {
    const Bytes before = odd;
    brenvik_tool::drop_exif_thumbnail(odd);
    EXPECT_EQ(odd, before);
  }
}

// Files the tool refuses, each with one line naming it.
// A JFIF revision libjpeg does not know is a warning about the header, not
// about the pixels: the picture is read.
TEST_F(PictureFileTest, JpegOfAnotherJfifRevisionIsRead) {
  write_jpeg(path("in.jpg"), colourful(40, 24), JpegSpec());
  Bytes bytes = read_bytes(path("in.jpg"));
  const char kJfif[] = "JFIF";
  const auto jfif = std::search(bytes.begin(), bytes.end(), kJfif, kJfif + sizeof kJfif);
  ASSERT_NE(jfif, bytes.end());
  jfif[sizeof kJfif] = 2;  // version 2.01
  std::ofstream(path("in.jpg"), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const brenvik_tool::Picture picture = read("in.jpg");
  ASSERT_NE(picture.pixels, nullptr);
  EXPECT_LE(largest_difference(from_bitmap(*picture.pixels), colourful(40, 24)), 24);
}

// How a child process that read a picture went.
struct ChildRead {
  bool finished = false;  // exited by itself, not killed (by RLIMIT_CPU, say)
  bool read = false;      // read_picture() succeeded
  std::string error;      // what it said when it did not
  long peak_kilobytes = 0;
  double cpu_seconds = 0;
};

// Reads the picture at `file` in a child process, which is killed once it
// has used `cpu_limit` seconds of processor time.
ChildRead read_in_child(const std::string& file, rlim_t cpu_limit = RLIM_INFINITY) {
  ChildRead outcome;
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return outcome;
  const pid_t pid = fork();
  if (pid < 0) return outcome;
  if (pid == 0) {
    close(pipe_ends[0]);
    const rlimit limit{cpu_limit, cpu_limit};
    if (setrlimit(RLIMIT_CPU, &limit) != 0) _exit(2);
    brenvik_tool::Picture picture;
    std::string error;
    const bool read = brenvik_tool::read_picture(file, &picture, &error);
    if (!error.empty() && write(pipe_ends[1], error.data(), error.size()) < 0) _exit(2);
    _exit(read ? 0 : 1);
  }
  close(pipe_ends[1]);
  char buffer[512];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    outcome.error.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_ends[0]);
  int wait_status = 0;
  rusage usage{};
  if (wait4(pid, &wait_status, 0, &usage) != pid) return outcome;
  outcome.finished = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) <= 1;
  outcome.read = outcome.finished && WEXITSTATUS(wait_status) == 0;
  outcome.peak_kilobytes = usage.ru_maxrss;
  outcome.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return outcome;
}

// The peak resident memory, in kilobytes, of a child process that reads the
// picture at `file` and must succeed; -1 when it fails.
long peak_kilobytes_reading(const std::string& file) {
  const ChildRead outcome = read_in_child(file);
  return outcome.read ? outcome.peak_kilobytes : -1;
}

// A progressive JPEG of a 16384x4096 gray picture whose scans pass over its
// million blocks again and again, each pass a few bytes of the file: 500
// scans in 190 KB took 15 to 25 s to decode. The decoder's work is bounded
// by the file's size and the picture's, and such a file is refused after a
// few scans; the same picture in libjpeg's own progression, in about as
// many bytes, is read.
TEST_F(PictureFileTest, JpegScansCannotAskForMoreWorkThanTheFileCanNeed) {
  // A generous bound that holds under the sanitizers too (libjpeg itself
  // is not instrumented): the refusal takes a quarter of a second here.
  constexpr rlim_t kCpuSeconds = 5;
  for (const int scans : {501, 40}) {
    SCOPED_TRACE(std::to_string(scans) + " scans");
    write_flat_progressive_jpeg(path("scans.jpg"), 16384, 4096, scans);
    ASSERT_LT(fs::file_size(path("scans.jpg")), 200u * 1024);
    const ChildRead outcome = read_in_child(path("scans.jpg"), kCpuSeconds);
    ASSERT_TRUE(outcome.finished) << "not done within " << kCpuSeconds << " s of CPU";
    EXPECT_FALSE(outcome.read);
    const std::string expected = "cannot decode '" + path("scans.jpg") +
                                 "': its scans would take too long to decode: more work than a "
                                 "16384x4096 picture in ";
    EXPECT_EQ(outcome.error.rfind(expected, 0), 0u) << outcome.error;
    EXPECT_EQ(outcome.error.find('\n'), std::string::npos) << outcome.error;
  }

  write_flat_progressive_jpeg(path("simple.jpg"), 16384, 4096, 0);
  ASSERT_LT(fs::file_size(path("simple.jpg")), 400u * 1024);
  const ChildRead outcome = read_in_child(path("simple.jpg"), kCpuSeconds);
  ASSERT_TRUE(outcome.finished) << "not done within " << kCpuSeconds << " s of CPU";
  EXPECT_TRUE(outcome.read) << outcome.error;
}

// Compressed text is small on disk and large in memory: 200 zTXt chunks of
// 8 MB of one letter each fit in 2 MB of file.

TEST_F(PictureFileTest, PngTextCannotClaimGigabytes) {
  write_png(path("bomb.png"), colourful(32, 32), Layout{PNG_COLOR_TYPE_RGB_ALPHA, 8});
  const Bytes plain = read_bytes(path("bomb.png"));
  std::ofstream(path("plain.png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
  const Bytes letters((8u << 20) - 64, 'a');
  Bytes deflated(compressBound(letters.size()));
  uLongf deflated_size = deflated.size();
  ASSERT_EQ(compress2(deflated.data(), &deflated_size, letters.data(), letters.size(), 9), Z_OK);
  deflated.resize(deflated_size);
  auto chunk = [](const char* type, const Bytes& data) {
    Bytes out;
    for (const int shift : {24, 16, 8, 0}) {
      out.push_back(static_cast<uint8_t>(data.size() >> shift));
    }
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(type[i]));
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc =
        crc32(crc32(0, nullptr, 0), out.data() + 4, static_cast<uInt>(data.size() + 4));
    for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(crc >> shift));
    return out;
  };
  // zTXt: keyword, method; iTXt: keyword, compressed, method, language, translation.
  struct Text {
    const char* type;
    Bytes start;
  };
  const Text kTexts[] = {{"zTXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0}},
                         {"iTXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 1, 0, 0, 0}}};
  for (const Text& text : kTexts) {
    SCOPED_TRACE(text.type);
    Bytes bomb(plain.begin(), plain.begin() + 33);  // signature and IHDR
    for (int i = 0; i < 200; ++i) {
      Bytes data = text.start;
      data.insert(data.end(), deflated.begin(), deflated.end());
      const Bytes one = chunk(text.type, data);
      bomb.insert(bomb.end(), one.begin(), one.end());
    }
    bomb.insert(bomb.end(), plain.begin() + 33, plain.end());
    std::ofstream(path("bomb.png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bomb.data()),
               static_cast<std::streamsize>(bomb.size()));

    // Against the same picture without the text chunks, read the same way:
    // what the two children share with this process, and what a sanitizer's
    // own memory adds, cancels out. Unbounded, the chunks took a gigabyte.
    const long plain_peak = peak_kilobytes_reading(path("plain.png"));
    const long bomb_peak = peak_kilobytes_reading(path("bomb.png"));
    ASSERT_GT(plain_peak, 0);
    ASSERT_GT(bomb_peak, 0);
    EXPECT_LT(bomb_peak - plain_peak, 512 * 1024) << "peak kilobytes: " << bomb_peak << " against "
                                                  << plain_peak;
  }
}

struct BadFile {
  const char* name;
  void (*make)(const std::string& path);
  const char* message;  // after the quoted file name's position: see expected()
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

void good_jpeg(const std::string& path, bool progressive = false) {
  JpegSpec spec;
  spec.progressive = progressive;
  write_jpeg(path, colourful(64, 64), spec);
}

void cut_to_fraction(const std::string& path, double fraction) {
  fs::resize_file(path, static_cast<uintmax_t>(fs::file_size(path) * fraction));
}

const BadFile kBadFiles[] = {
    {"missing", [](const std::string&) {}, "cannot open '@': No such file or directory"},
    {"empty", [](const std::string& p) { std::ofstream(p).flush(); },
     "'@' is not a PNG file or a JPEG file"},
    {"text", [](const std::string& p) { std::ofstream(p) << "GIF89a, or so it says\n"; },
     "'@' is not a PNG file or a JPEG file"},
    {"jpeg_start_only",
     [](const std::string& p) { std::ofstream(p) << "\xff\xd8\xff"; },
     "cannot decode '@': the file ends too early"},
    {"truncated_jpeg",
     [](const std::string& p) {
       good_jpeg(p);
       cut_to_fraction(p, 0.6);
     },
     "cannot decode '@': the file ends too early"},
    {"truncated_progressive_jpeg",
     [](const std::string& p) {
       good_jpeg(p, true);
       cut_to_fraction(p, 0.6);
     },
     "cannot decode '@': the file ends too early"},
    {"jpeg_without_its_end",
     [](const std::string& p) {
       good_jpeg(p);
       fs::resize_file(p, fs::file_size(p) - 2);
     },
     "cannot decode '@': the file ends too early"},
    {"jpeg_with_garbage_in_its_data",
     [](const std::string& p) {
       good_jpeg(p);
       const uintmax_t size = fs::file_size(p);
       std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
       f.seekp(static_cast<std::streamoff>(size / 2));
       f.write("\xff\xd0\xff\xd3\xff\x01", 6);  // markers where there are none
     },
     "cannot decode '@': Corrupt JPEG data"},
    {"cmyk_jpeg",
     [](const std::string& p) {
       JpegSpec spec;
       spec.kind = JpegKind::kCmyk;
       write_jpeg(p, colourful(16, 16), spec);
     },
     "'@' is a CMYK JPEG, which brenvik does not convert"},
    {"ycck_jpeg",
     [](const std::string& p) {
       JpegSpec spec;
       spec.kind = JpegKind::kYcck;
       write_jpeg(p, colourful(16, 16), spec);
     },
     "'@' is a CMYK JPEG, which brenvik does not convert"},
    {"jpeg_too_wide",
     [](const std::string& p) {
       good_jpeg(p);
       claim_jpeg_size(p, 60000, 8);
     },
     "cannot decode '@': picture is wider or taller than 16384 pixels"},
    {"jpeg_too_large",
     [](const std::string& p) {
       good_jpeg(p);
       claim_jpeg_size(p, 16000, 16000);
     },
     "cannot decode '@': picture of 16000x16000 pixels is too large (at most 67108864 pixels)"},
    {"jpeg_of_no_height",
     [](const std::string& p) {
       good_jpeg(p);
       claim_jpeg_size(p, 64, 0);
     },
     "cannot decode '@': "},
};

std::string expected(const BadFile& c, const std::string& path) {
  std::string message = c.message;
  message.replace(message.find('@'), 1, path);
  return message;
}

class BadFileTest : public PictureFileTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadFileTest, IsRefusedWithOneMessageNamingIt) {
  const BadFile& c = GetParam();
  c.make(path("bad"));
  brenvik_tool::Picture picture;
  std::string error;
  EXPECT_FALSE(brenvik_tool::read_picture(path("bad"), &picture, &error));
  EXPECT_EQ(error.rfind(expected(c, path("bad")), 0), 0u) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  EXPECT_EQ(picture.pixels, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Formats, BadFileTest, ::testing::ValuesIn(kBadFiles));

// The tool itself on JPEG files.
class ToolOnJpegTest : public PictureFileTest {
 protected:
  struct Run {
    int status = -1;
    std::string err;
  };

  Run run(const std::vector<std::string>& args) {
    const std::string err = path("stderr");
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    std::string program = BRENVIK_TOOL;
    argv.push_back(program.data());
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0 || !freopen("/dev/null", "w", stdout) ||
          !freopen(err.c_str(), "w", stderr)) {
        _exit(127);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    int wait_status = 0;
    EXPECT_EQ(waitpid(pid, &wait_status, 0), pid);
    Run result;
    if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    std::ifstream in(err);
    std::ostringstream text;
    text << in.rdbuf();
    result.err = text.str();
    fs::remove(err);
    return result;
  }
};

TEST_F(ToolOnJpegTest, ResultsAreJpegsKeepingProfileAndOrientation) {
  JpegSpec spec;
  spec.meta.icc = make_icc_profile("RGB ", 80000);
  spec.meta.exif = make_exif(6);  // stored turned: shown turned back
  write_jpeg(path("photo.jpeg"), colourful(48, 32), spec);
  const Run result = run({"--out", "res", "photo.jpeg"});
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char* name : {"photo-grises.jpg", "photo-sepia.jpg", "photo-marco.jpg"}) {
    SCOPED_TRACE(name);
    JpegFile out;
    ASSERT_TRUE(read_jpeg(path(std::string("res/") + name), &out));
    EXPECT_EQ(out.pixels.width, 48u);
    EXPECT_EQ(out.pixels.height, 32u);
    EXPECT_EQ(out.components, 3) << "RGB profile: gray stays in its space";
    EXPECT_EQ(out.meta.icc, spec.meta.icc);
    EXPECT_EQ(exif_orientation(out.meta.exif), 6);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "res"), fs::directory_iterator()), 3);
}

// Y sampled 4x4 and Cb, Cr 1x1: a valid progressive JPEG of a couple of
// hundred bytes, whose MCU of 18 blocks libjpeg cannot write in one scan.
TEST_F(ToolOnJpegTest, SamplingLibjpegCannotWriteBecomesTheNearestItCan) {
  JpegSpec spec;
  spec.h_sampling = spec.v_sampling = 4;
  spec.progressive = true;
  write_jpeg(path("coarse.jpg"), colourful(16, 16), spec);
  ASSERT_LT(fs::file_size(path("coarse.jpg")), 1024u);
  const Run result = run({"--out", "res", "coarse.jpg"});
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char* name : {"coarse-grises.jpg", "coarse-sepia.jpg", "coarse-marco.jpg"}) {
    SCOPED_TRACE(name);
    JpegFile out;
    ASSERT_TRUE(read_jpeg(path(std::string("res/") + name), &out));
    if (out.components == 1) continue;  // a gray result has no chroma
    const int expected[3][2] = {{4, 2}, {1, 1}, {1, 1}};
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(out.sampling[c][0], expected[c][0]) << "component " << c;
      EXPECT_EQ(out.sampling[c][1], expected[c][1]) << "component " << c;
    }
  }
}

TEST_F(ToolOnJpegTest, FormatIsToldByContentNotName) {
  write_jpeg(path("looks.png"), colourful(24, 24), JpegSpec());
  write_png(path("looks.jpg"), with_alpha(colourful(24, 24)), Layout{PNG_COLOR_TYPE_RGB_ALPHA, 8});
  ASSERT_EQ(run({"-m", "marco", "-o", "a", "looks.png"}).status, 0);
  ASSERT_EQ(run({"-m", "marco", "-o", "b", "looks.jpg"}).status, 0);
  JpegFile jpeg;
  EXPECT_TRUE(read_jpeg(path("a/looks-marco.jpg"), &jpeg));
  Picture png;
  EXPECT_TRUE(read_rgba_png(path("b/looks-marco.png"), &png));
}

TEST_F(ToolOnJpegTest, BadJpegsLeaveNothing) {
  for (const BadFile& c : kBadFiles) {
    if (std::string(c.name).find("jpeg") == std::string::npos) continue;
    SCOPED_TRACE(c.name);
    c.make(path("bad.jpg"));
    const Run result = run({"--out", "res", "bad.jpg"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("brenvik: " + expected(c, "bad.jpg"), 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(fs::exists(dir_ / "res") && !fs::is_empty(dir_ / "res"));
  }
}

}  // namespace
}  // namespace brenvik_tool_test
