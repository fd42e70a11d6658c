// The tool's picture formats through their interface (picture_file.h):
// files made with libjpeg and libpng directly are read, results are
// written and read back the same way; a few runs of the tool itself show
// the formats end to end.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <tiff.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "heif_fixtures.h"
#include "picture_fixtures.h"
#include "png_fixtures.h"
#include "webp_tiff_fixtures.h"
#include "tool/src/formats/picture_file.h"
#include "tool/src/formats/picture_format.h"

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

// The EXIF a result carries: the original's, without its thumbnail link,
// saying upright (orientation 1), as the pixels are read turned upright.
Bytes as_carried(Bytes tiff) {
  std::fill_n(tiff.begin() + kExifThumbnailLink, 4, 0);
  if (exif_orientation(tiff) != 0) tiff[19] = 1;  // make_exif's orientation value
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
  EXPECT_EQ(result.meta.exif, as_carried(spec.meta.exif));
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
  EXPECT_EQ(result.meta.exif, as_carried(spec.meta.exif));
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
  EXPECT_EQ(result.meta.exif, as_carried(meta.exif));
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

// The image data of a PNG file, checked as strictly as a reader may: every
// chunk's CRC, the IDAT chunks in one run, and one zlib stream in them that
// ends exactly where they do, its checksum right. Returns the inflated
// bytes; empty (with a failure added) when the file breaks a rule.
Bytes strict_image_data(const Bytes& file) {
  Bytes deflated;
  size_t at = 8, idat_runs = 0;
  bool in_idat = false;
  while (at + 12 <= file.size()) {
    const uint32_t length = uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 |
                            uint32_t{file[at + 2]} << 8 | file[at + 3];
    if (at + 12 + length > file.size()) break;
    const uint8_t* type = file.data() + at + 4;
    const uLong crc = crc32(crc32(0, nullptr, 0), type, length + 4);
    const uint8_t* stored = type + 4 + length;
    EXPECT_EQ(crc, uLong{stored[0]} << 24 | uLong{stored[1]} << 16 | uLong{stored[2]} << 8 |
                       stored[3]);
    const bool idat = std::equal(type, type + 4, "IDAT");
    if (idat && !in_idat) ++idat_runs;
    in_idat = idat;
    if (idat) deflated.insert(deflated.end(), type + 4, type + 4 + length);
    at += 12 + length;
  }
  EXPECT_EQ(at, file.size()) << "the chunks do not fill the file";
  EXPECT_EQ(idat_runs, 1u);
  Bytes inflated(1 << 16), all;
  z_stream stream{};
  EXPECT_EQ(inflateInit(&stream), Z_OK);
  stream.next_in = deflated.data();
  stream.avail_in = static_cast<uInt>(deflated.size());
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = inflated.data();
    stream.avail_out = static_cast<uInt>(inflated.size());
    result = inflate(&stream, Z_NO_FLUSH);
    all.insert(all.end(), inflated.data(), stream.next_out);
  }
  inflateEnd(&stream);
  EXPECT_EQ(result, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u) << "data after the zlib stream";
  if (result != Z_STREAM_END || stream.avail_in != 0) all.clear();
  return all;
}

// Big enough for several bands of compressed rows (of about 1 MiB of
// filtered rows each), joined at every kind of bit boundary: the stream
// must be one valid zlib stream whatever the number of threads, and the
// same bytes.
TEST_F(PictureFileTest, PngBandsMakeOneStreamWhateverTheThreads) {
  struct Case {
    const char* name;
    uint32_t width, height;
    bool gray;
    bool noise;  // incompressible: stored blocks
  };
  for (const Case& c : {Case{"rgba", 1100, 1500, false, false}, Case{"gray", 2000, 1300, true, false},
                        Case{"noise", 700, 800, false, true},
                        Case{"widest rows", brenvik_tool::kMaxSide, 40, false, false}}) {
    SCOPED_TRACE(c.name);
    uint32_t state = 1;
    Picture pixels = make_picture(c.width, c.height, [&](uint32_t x, uint32_t y) {
      if (c.noise) {
        state = state * 1664525u + 1013904223u;
        return Rgba{static_cast<uint8_t>(state >> 24), static_cast<uint8_t>(state >> 16),
                    static_cast<uint8_t>(state >> 8), static_cast<uint8_t>(128 | state)};
      }
      return Rgba{static_cast<uint8_t>(x * y), static_cast<uint8_t>(x + 3 * y),
                  static_cast<uint8_t>(x ^ y), static_cast<uint8_t>(255 - (x * 7 + y) % 200)};
    });
    if (c.gray) pixels = grayed(pixels);
    const brenvik_tool::Picture sample = brenvik_tool::plain_png_picture(to_bitmap(pixels));
    Bytes first;
    // Threads of its own, and threads joining from a run's spare ones.
    struct Threads {
      unsigned own, spare;
    };
    for (const Threads threads : {Threads{1, 0}, Threads{3, 0}, Threads{0, 0}, Threads{1, 3}}) {
      SCOPED_TRACE(testing::Message() << threads.own << " + " << threads.spare);
      brenvik_tool::SpareThreads spare(threads.spare);
      spare.give(threads.spare);
      WriteOptions options;
      options.threads = threads.own;
      options.spare = &spare;
      write("bands.png", sample, pixels, options);
      unsigned given_back = 0;
      while (spare.take()) ++given_back;
      EXPECT_EQ(given_back, threads.spare);
      Picture back;
      ASSERT_TRUE(read_rgba_png(path("bands.png"), &back));
      EXPECT_EQ(largest_difference(back, pixels), 0);
      const Bytes bytes = read_bytes(path("bands.png"));
      const size_t row_bytes = size_t{c.width} * (c.gray ? 2 : 4) + 1;
      EXPECT_EQ(strict_image_data(bytes).size(), row_bytes * c.height);
      if (first.empty()) first = bytes;
      EXPECT_TRUE(bytes == first) << "bytes depend on the threads";
    }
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
  Bytes big = make_exif(1);
  brenvik_tool::drop_exif_thumbnail(big);
  EXPECT_EQ(big, as_carried(make_exif(1)));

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

template <size_t N>
void overwrite_at(const std::string& path, double fraction, const char (&bytes)[N]) {
  const uintmax_t size = fs::file_size(path);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(size * fraction));
  f.write(bytes, N - 1);
}

void good_heif(const std::string& path, bool avif = false) {
  HeifSpec spec;
  spec.avif = avif;
  write_heif(path, colourful(64, 64), spec);
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites the start of the coded picture, the mdat box's payload, with
// a pattern no encoder writes. (HEVC and AV1 data hold no checksums: damage
// further in that keeps the syntax whole decodes to wrong pixels, as it
// does with every decoder.)
void spoil_heif_data(const std::string& path) {
  Bytes bytes = read_bytes(path);
  const char kMdat[] = "mdat";
  const auto mdat = std::search(bytes.begin(), bytes.end(), kMdat, kMdat + 4);
  ASSERT_LE(mdat + 36, bytes.end());
  for (int i = 4; i < 36; ++i) mdat[i] = static_cast<uint8_t>(i * 151 + 7);
  write_bytes(path, bytes);
}

// Rewrites the primary image's ispe property to claim width x height.
void claim_heif_size(const std::string& path, uint32_t width, uint32_t height) {
  Bytes bytes = read_bytes(path);
  const char kIspe[] = "ispe";
  const auto ispe = std::search(bytes.begin(), bytes.end(), kIspe, kIspe + 4);
  ASSERT_LE(ispe + 16, bytes.end());
  uint8_t* size = &*ispe + 8;  // after the version and flags
  for (int i = 0; i < 4; ++i) {
    size[i] = static_cast<uint8_t>(width >> (24 - 8 * i));
    size[4 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
  }
  write_bytes(path, bytes);
}

const BadFile kBadFiles[] = {
    {"missing", [](const std::string&) {}, "cannot open '@': No such file or directory"},
    {"empty", [](const std::string& p) { std::ofstream(p).flush(); },
     "'@' is not a PNG file, a JPEG file"},
    {"text", [](const std::string& p) { std::ofstream(p) << "GIF89a, or so it says\n"; },
     "'@' is not a PNG file, a JPEG file"},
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
    {"jpeg_panorama_too_large",
     [](const std::string& p) {
       good_jpeg(p);
       claim_jpeg_size(p, 65500, 3100);  // libjpeg's widest
     },
     "cannot decode '@': picture of 65500x3100 pixels (203.1 MP) is too large: at most 200 MP "
     "(--max-megapixels)"},
    {"jpeg_too_large",
     [](const std::string& p) {
       good_jpeg(p);
       claim_jpeg_size(p, 16000, 16000);
     },
     "cannot decode '@': picture of 16000x16000 pixels (256 MP) is too large: at most 200 MP "
     "(--max-megapixels)"},
    {"jpeg_of_no_height",
     [](const std::string& p) {
       good_jpeg(p);
       claim_jpeg_size(p, 64, 0);
     },
     "cannot decode '@': "},
    {"truncated_webp",
     [](const std::string& p) {
       write_webp(p, colourful(64, 64), WebpSpec());
       cut_to_fraction(p, 0.6);
     },
     "cannot decode '@': the file ends too early"},
    {"truncated_lossless_webp",
     [](const std::string& p) {
       WebpSpec spec;
       spec.lossless = true;
       write_webp(p, colourful(64, 64), spec);
       cut_to_fraction(p, 0.6);
     },
     "cannot decode '@': the file ends too early"},
    {"lossless_webp_with_garbage_in_its_data",
     [](const std::string& p) {
       WebpSpec spec;
       spec.lossless = true;
       write_webp(p, with_alpha(colourful(64, 64)), spec);
       overwrite_at(p, 0.5, "\xff\xff\xff\xff\xff\xff\xff\xff");
     },
     "cannot decode '@': the WebP data is corrupt"},
    {"animated_webp", [](const std::string& p) { write_animated_webp(p, colourful(16, 16)); },
     "'@' is an animated WebP, which brenvik does not convert"},
    {"webp_too_large",
     [](const std::string& p) {
       write_webp(p, colourful(16, 16), WebpSpec());
       std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
       f.seekp(26);  // the VP8 frame header's size: 16383 x 16383
       f.write("\xff\x3f\xff\x3f", 4);
     },
     "cannot decode '@': picture of 16383x16383 pixels (268.4 MP) is too large: at most 200 MP "
     "(--max-megapixels)"},
    // libtiff writes the directory after the data: a cut file has none.
    {"truncated_tiff",
     [](const std::string& p) {
       TiffSpec spec;
       spec.compression = COMPRESSION_LZW;
       write_tiff(p, colourful(64, 64), spec);
       cut_to_fraction(p, 0.6);
     },
     "cannot decode '@': the file ends too early"},
    // The tags first, then the strips, cut short.
    {"tiff_with_its_strips_cut",
     [](const std::string& p) {
       write_tags_first_tiff(p, colourful(64, 64));
       cut_to_fraction(p, 0.8);
     },
     "cannot decode '@': the file ends too early"},
    {"lzw_tiff_with_garbage_in_its_data",
     [](const std::string& p) {
       TiffSpec spec;
       spec.compression = COMPRESSION_LZW;
       write_tiff(p, colourful(64, 64), spec);
       overwrite_at(p, 0.5, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff");
     },
     "cannot decode '@': "},
    {"jpeg_tiff_with_garbage_in_its_data",
     [](const std::string& p) {
       TiffSpec spec;
       spec.colour = TiffColour::kYcbcrJpeg;
       spec.compression = COMPRESSION_JPEG;
       write_tiff(p, colourful(64, 64), spec);
       overwrite_at(p, 0.3, "\xff\xd0\xff\xd3\xff\x01");  // in the strips, before the tags
     },
     "cannot decode '@': Corrupt JPEG data"},
    // The widest a 16-bit width tag can claim is within the side limit.
    {"tiff_panorama_too_large",
     [](const std::string& p) {
       write_tiff(p, colourful(16, 16), TiffSpec());
       set_tiff_tag(p, TIFFTAG_IMAGEWIDTH, 65535);
       set_tiff_tag(p, TIFFTAG_IMAGELENGTH, 4000);
     },
     "cannot decode '@': picture of 65535x4000 pixels (262.1 MP) is too large: at most 200 MP "
     "(--max-megapixels)"},
    {"tiff_too_large",
     [](const std::string& p) {
       write_tiff(p, colourful(16, 16), TiffSpec());
       set_tiff_tag(p, TIFFTAG_IMAGEWIDTH, 16000);
       set_tiff_tag(p, TIFFTAG_IMAGELENGTH, 16000);
     },
     "cannot decode '@': picture of 16000x16000 pixels (256 MP) is too large: at most 200 MP "
     "(--max-megapixels)"},
    // A tile of 512 MiB claimed by a 3 KB file: refused before it is taken.
    {"tiff_tiles_too_large",
     [](const std::string& p) {
       TiffSpec spec;
       spec.bits = 16;
       spec.alpha = TiffAlpha::kStraight;
       spec.tiled = true;
       write_tiff(p, colourful(16, 16), spec);
       set_tiff_tag(p, TIFFTAG_TILEWIDTH, 8192);
       set_tiff_tag(p, TIFFTAG_TILELENGTH, 8192);
     },
     "cannot decode '@': its tiles are larger than 64 MiB"},
    {"heic_ftyp_only",
     [](const std::string& p) {
       good_heif(p);
       fs::resize_file(p, 32);
     },
     "cannot decode '@': Invalid input: No 'meta' box"},
    {"truncated_heic",
     [](const std::string& p) {
       good_heif(p);
       cut_to_fraction(p, 0.6);
     },
     "cannot decode '@': the file ends too early"},
    {"truncated_avif",
     [](const std::string& p) {
       good_heif(p, true);
       cut_to_fraction(p, 0.8);
     },
     "cannot decode '@': the file ends too early"},
    {"heic_with_garbage_in_its_data",
     [](const std::string& p) {
       good_heif(p);
       spoil_heif_data(p);
     },
     "cannot decode '@': Invalid input: "},
    {"avif_with_garbage_in_its_data",
     [](const std::string& p) {
       good_heif(p, true);
       spoil_heif_data(p);
     },
     "cannot decode '@': Invalid input: "},
    // libheif's time to read the boxes grows with the square of the items
    // they list: a count past the limit is refused before libheif reads.
    {"heic_with_too_many_items",
     [](const std::string& p) {
       good_heif(p);
       Bytes bytes = read_bytes(p);
       const char kIinf[] = "iinf";
       const auto iinf = std::search(bytes.begin(), bytes.end(), kIinf, kIinf + 4);
       ASSERT_LE(iinf + 10, bytes.end());
       ASSERT_EQ(iinf[4], 0) << "version 0: a 16-bit count";
       iinf[8] = 3000 >> 8;
       iinf[9] = 3000 & 0xff;
       write_bytes(p, bytes);
     },
     "cannot decode '@': the file has 3000 items, more than 2048"},
    {"heic_too_wide",
     [](const std::string& p) {
       good_heif(p);
       claim_heif_size(p, 65536, 8);
     },
     "cannot decode '@': picture is wider or taller than 65535 pixels"},
    {"heic_too_large",
     [](const std::string& p) {
       good_heif(p);
       claim_heif_size(p, 16000, 16000);
     },
     "cannot decode '@': picture of 16000x16000 pixels (256 MP) is too large: at most 200 MP "
     "(--max-megapixels)"},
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

// WebP: each kind read as libwebp decodes it; results of the original's
// kind (lossless stays lossless), with its chunks where they fit.
struct WebpCase {
  const char* name;
  bool lossless;
  bool alpha;
  const char* icc_space;
  bool icc_kept;
};

void PrintTo(const WebpCase& c, std::ostream* os) { *os << c.name; }

const WebpCase kWebpCases[] = {
    {"lossy", false, false, "RGB ", true},
    {"lossy_alpha", false, true, "RGB ", true},
    {"lossless", true, false, "RGB ", true},
    // A WebP's pixels are RGB: a gray profile does not describe them.
    {"lossless_alpha_gray_profile", true, true, "GRAY", false},
};

class WebpKindTest : public PictureFileTest, public ::testing::WithParamInterface<WebpCase> {};

TEST_P(WebpKindTest, IsReadAsLibwebpDecodesItAndWrittenBackInKind) {
  const WebpCase& c = GetParam();
  Picture source = colourful(37, 29);
  if (c.alpha) {
    source = with_alpha(source);
    // A colour no one sees, kept by lossless WebP (lossy may change it).
    if (c.lossless) source.at(3, 4) = Rgba{200, 10, 90, 0};
  }
  WebpSpec spec;
  spec.lossless = c.lossless;
  spec.meta.icc = make_icc_profile(c.icc_space, 700);
  spec.meta.exif = make_exif(1);
  spec.meta.xmp.assign(kXmpPacket, kXmpPacket + sizeof kXmpPacket - 1);
  write_webp(path("in.webp"), source, spec);
  WebpFile reference;
  ASSERT_TRUE(read_webp(path("in.webp"), &reference));

  brenvik_tool::Picture picture = read("in.webp");
  ASSERT_NE(picture.pixels, nullptr);
  EXPECT_STREQ(brenvik_tool::result_extension(picture), ".webp");
  const Picture decoded = from_bitmap(*picture.pixels);
  EXPECT_EQ(largest_difference(decoded, reference.pixels), 0);
  EXPECT_LE(largest_difference(decoded, source), c.lossless ? 0 : 40);

  // A gray result of the decoded pixels, alpha and all as they are.
  const Picture pixels = grayed(decoded);
  write("out.webp", picture, pixels);
  WebpFile result;
  ASSERT_TRUE(read_webp(path("out.webp"), &result));
  EXPECT_EQ(result.lossless, c.lossless);
  EXPECT_EQ(result.alpha, c.alpha);
  EXPECT_LE(largest_difference(result.pixels, pixels), c.lossless ? 0 : 12);
  for (size_t i = 0; i < pixels.pixels.size(); ++i) {
    ASSERT_EQ(result.pixels.pixels[i].a, pixels.pixels[i].a) << "alpha is stored losslessly";
  }
  EXPECT_EQ(result.meta.exif, as_carried(spec.meta.exif));
  EXPECT_EQ(result.meta.xmp, spec.meta.xmp);
  EXPECT_EQ(result.meta.icc, c.icc_kept ? spec.meta.icc : Bytes());
}

INSTANTIATE_TEST_SUITE_P(Webp, WebpKindTest, ::testing::ValuesIn(kWebpCases));

TEST_F(PictureFileTest, WebpResultsAreWrittenAtTheQualityAsked) {
  const Picture source = colourful(64, 48);
  write_webp(path("in.webp"), source, WebpSpec());
  const brenvik_tool::Picture picture = read("in.webp");
  std::map<int, Bytes> files;
  for (const int quality : {0, 30, 80, 95}) {
    SCOPED_TRACE(quality);
    WriteOptions options;
    options.quality = quality;
    const std::string name = "q" + std::to_string(quality) + ".webp";
    write(name, picture, source, options);
    WebpFile result;
    ASSERT_TRUE(read_webp(path(name), &result));
    EXPECT_FALSE(result.lossless);
    EXPECT_LE(largest_difference(result.pixels, source), quality >= 80 || quality == 0 ? 12 : 40);
    files[quality] = read_bytes(path(name));
  }
  EXPECT_TRUE(files[0] == files[80]) << "the default is quality 80";
  EXPECT_LT(files[30].size(), files[80].size());
  EXPECT_LT(files[80].size(), files[95].size());
}

// A WebP result of another format's original (--format) is lossless when
// the original stores its pixels exactly.
TEST_F(PictureFileTest, WebpResultsAreLosslessWhereTheOriginalIs) {
  const Picture source = colourful(24, 16);
  write_png(path("in.png"), source, Layout{PNG_COLOR_TYPE_RGB, 8});
  TiffSpec lzw;
  lzw.compression = COMPRESSION_LZW;
  write_tiff(path("lzw.tif"), source, lzw);
  TiffSpec jpeg;
  jpeg.compression = COMPRESSION_JPEG;
  write_tiff(path("jpeg.tif"), source, jpeg);
  write_jpeg(path("in.jpg"), source, JpegSpec());
  const std::pair<const char*, bool> kOriginals[] = {
      {"in.png", true}, {"lzw.tif", true}, {"jpeg.tif", false}, {"in.jpg", false}};
  for (const auto& [name, lossless] : kOriginals) {
    SCOPED_TRACE(name);
    brenvik_tool::Picture picture = read(name);
    picture.format = &brenvik_tool::kWebpFormat;
    write("out.webp", picture, source);
    WebpFile result;
    ASSERT_TRUE(read_webp(path("out.webp"), &result));
    EXPECT_EQ(result.lossless, lossless);
    if (lossless) {
      EXPECT_EQ(largest_difference(result.pixels, source), 0);
    }
  }
}

// TIFF: each kind of page read with its samples as stored; results 8-bit,
// deflate with the predictor, straight alpha.
struct TiffCase {
  const char* name;
  TiffColour colour;
  int bits;
  TiffAlpha alpha;
  bool separate, tiled;
  uint16_t compression;
};

void PrintTo(const TiffCase& c, std::ostream* os) { *os << c.name; }

const TiffCase kTiffCases[] = {
    {"gray8", TiffColour::kGray, 8, TiffAlpha::kNone, false, false, COMPRESSION_NONE},
    {"gray16_deflate_tiles", TiffColour::kGray, 16, TiffAlpha::kNone, false, true,
     COMPRESSION_ADOBE_DEFLATE},
    {"gray4_lzw", TiffColour::kGray, 4, TiffAlpha::kNone, false, false, COMPRESSION_LZW},
    {"bilevel_min_is_white", TiffColour::kMinIsWhite, 1, TiffAlpha::kNone, false, false,
     COMPRESSION_PACKBITS},
    {"gray_alpha_lzw", TiffColour::kGray, 8, TiffAlpha::kStraight, false, false, COMPRESSION_LZW},
    {"rgb_lzw", TiffColour::kRgb, 8, TiffAlpha::kNone, false, false, COMPRESSION_LZW},
    {"rgb_deflate_tiles", TiffColour::kRgb, 8, TiffAlpha::kNone, false, true,
     COMPRESSION_ADOBE_DEFLATE},
    {"rgb16_deflate", TiffColour::kRgb, 16, TiffAlpha::kNone, false, false,
     COMPRESSION_ADOBE_DEFLATE},
    {"rgb_planes", TiffColour::kRgb, 8, TiffAlpha::kNone, true, false, COMPRESSION_NONE},
    {"rgb_jpeg", TiffColour::kRgb, 8, TiffAlpha::kNone, false, false, COMPRESSION_JPEG},
    {"ycbcr_jpeg", TiffColour::kYcbcrJpeg, 8, TiffAlpha::kNone, false, false, COMPRESSION_JPEG},
    {"ycbcr_jpeg_tiles", TiffColour::kYcbcrJpeg, 8, TiffAlpha::kNone, false, true,
     COMPRESSION_JPEG},
    {"rgba_straight_lzw", TiffColour::kRgb, 8, TiffAlpha::kStraight, false, false, COMPRESSION_LZW},
    {"rgba_premultiplied_tiles", TiffColour::kRgb, 8, TiffAlpha::kPremultiplied, false, true,
     COMPRESSION_ADOBE_DEFLATE},
    {"rgba16_straight_planes", TiffColour::kRgb, 16, TiffAlpha::kStraight, true, false,
     COMPRESSION_ADOBE_DEFLATE},
    {"palette8_lzw", TiffColour::kPalette, 8, TiffAlpha::kNone, false, false, COMPRESSION_LZW},
    {"palette4", TiffColour::kPalette, 4, TiffAlpha::kNone, false, false, COMPRESSION_NONE},
};

// The picture a TIFF case stores without loss (up to its alpha's rounding).
Picture tiff_source(const TiffCase& c) {
  Picture source = colourful(37, 29);  // partial strips and tiles at the edges
  if (c.colour == TiffColour::kPalette) {
    const unsigned colours = 1u << c.bits;
    source = make_picture(37, 29, [=](uint32_t x, uint32_t y) {
      const unsigned i = (x / 5 + 3 * (y / 4)) % colours;
      return Rgba{static_cast<uint8_t>(17 * i), static_cast<uint8_t>(255 - 13 * i),
                  static_cast<uint8_t>(90 + 7 * i), 255};
    });
  } else if (c.colour == TiffColour::kGray || c.colour == TiffColour::kMinIsWhite) {
    source = grayed(source);
    if (c.bits < 8) {
      const unsigned top = (1u << c.bits) - 1;
      for (Rgba& p : source.pixels) {
        p.r = p.g = p.b = static_cast<uint8_t>((p.r * top + 127) / 255 * 255 / top);
      }
    }
  }
  return c.alpha == TiffAlpha::kNone ? source : with_alpha(source);
}

// Colour times alpha, rounded as a premultiplying writer does.
Picture premultiplied(Picture picture) {
  for (Rgba& p : picture.pixels) {
    for (uint8_t* c : {&p.r, &p.g, &p.b}) *c = static_cast<uint8_t>((*c * p.a + 127) / 255);
  }
  return picture;
}

class TiffKindTest : public PictureFileTest, public ::testing::WithParamInterface<TiffCase> {};

TEST_P(TiffKindTest, IsReadAsStoredAndWrittenBackAsDeflate) {
  const TiffCase& c = GetParam();
  const Picture source = tiff_source(c);
  TiffSpec spec;
  spec.colour = c.colour;
  spec.bits = c.bits;
  spec.alpha = c.alpha;
  spec.separate = c.separate;
  spec.tiled = c.tiled;
  spec.compression = c.compression;
  write_tiff(path("in.tif"), source, spec);
  TiffFile reference;
  ASSERT_TRUE(read_tiff(path("in.tif"), &reference));

  brenvik_tool::Picture picture = read("in.tif");
  ASSERT_NE(picture.pixels, nullptr);
  EXPECT_STREQ(brenvik_tool::result_extension(picture), ".tif");
  EXPECT_EQ(picture.note, "");
  const Picture decoded = from_bitmap(*picture.pixels);
  if (c.compression == COMPRESSION_JPEG) {
    // libtiff's own RGBA reader decodes through libjpeg just the same.
    EXPECT_EQ(largest_difference(decoded, reference.rgba_reader), 0);
    EXPECT_LE(largest_difference(decoded, source), 40);
  } else if (c.alpha == TiffAlpha::kPremultiplied) {
    EXPECT_EQ(largest_difference(premultiplied(decoded), premultiplied(source)), 0);
  } else {
    EXPECT_EQ(largest_difference(decoded, source), 0);
    // libtiff's RGBA reader gets 16-bit gray tiles wrong.
    if (c.alpha == TiffAlpha::kNone && c.bits <= 8) {
      EXPECT_EQ(largest_difference(decoded, reference.rgba_reader), 0);
    }
  }

  write("out.tif", picture, decoded);
  TiffFile result;
  ASSERT_TRUE(read_tiff(path("out.tif"), &result));
  const bool gray = c.colour == TiffColour::kGray || c.colour == TiffColour::kMinIsWhite;
  EXPECT_EQ(result.samples, (gray ? 1 : 3) + (c.alpha == TiffAlpha::kNone ? 0 : 1));
  EXPECT_EQ(result.bits, 8);
  EXPECT_EQ(result.photometric, gray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  EXPECT_EQ(result.compression, COMPRESSION_ADOBE_DEFLATE);
  EXPECT_EQ(result.predictor, PREDICTOR_HORIZONTAL);
  EXPECT_EQ(result.extra_sample, c.alpha == TiffAlpha::kNone ? 0 : EXTRASAMPLE_UNASSALPHA);
  EXPECT_EQ(largest_difference(result.pixels, decoded), 0);
}

INSTANTIATE_TEST_SUITE_P(Tiff, TiffKindTest, ::testing::ValuesIn(kTiffCases));

// What a TIFF result keeps: the ICC profile where the stored colour space
// fits it, the XMP packet, the resolution and the orientation (as EXIF for
// other formats).
struct TiffKeptCase {
  const char* name;
  const char* icc_space;
  bool gray_pixels;
  int samples;
  bool icc_kept;
};

void PrintTo(const TiffKeptCase& c, std::ostream* os) { *os << c.name; }

const TiffKeptCase kTiffKept[] = {
    {"rgb_profile_colour", "RGB ", false, 3, true},
    {"rgb_profile_gray_result", "RGB ", true, 3, true},
    {"gray_profile_gray_result", "GRAY", true, 1, true},
    {"gray_profile_colour_result", "GRAY", false, 3, false},
};

class TiffKeptTest : public PictureFileTest, public ::testing::WithParamInterface<TiffKeptCase> {};

TEST_P(TiffKeptTest, ResultCarriesWhatFits) {
  const TiffKeptCase& c = GetParam();
  TiffSpec spec;
  spec.colour = std::string(c.icc_space) == "GRAY" ? TiffColour::kGray : TiffColour::kRgb;
  spec.compression = COMPRESSION_LZW;
  spec.meta.icc = make_icc_profile(c.icc_space, 3000);
  spec.meta.xmp.assign(kXmpPacket, kXmpPacket + sizeof kXmpPacket - 1);
  spec.meta.orientation = 6;
  spec.meta.dpi = 300;
  write_tiff(path("in.tif"), colourful(30, 20), spec);
  const brenvik_tool::Picture picture = read("in.tif");
  // Read upright: turned, and saying so for every format's results.
  EXPECT_EQ(picture.pixels->bitmap.info.width, 20u);
  EXPECT_EQ(brenvik_tool::exif_orientation(picture.kept->exif), 1u);

  const Picture pixels = c.gray_pixels ? grayed(colourful(30, 20)) : colourful(30, 20);
  write("out.tif", picture, pixels);
  TiffFile result;
  ASSERT_TRUE(read_tiff(path("out.tif"), &result));
  EXPECT_EQ(result.samples, c.samples);
  EXPECT_EQ(result.meta.icc, c.icc_kept ? spec.meta.icc : Bytes());
  EXPECT_EQ(result.meta.xmp, spec.meta.xmp);
  EXPECT_EQ(result.meta.orientation, 0) << "upright: no tag";
  EXPECT_EQ(result.meta.dpi, 300);
  EXPECT_EQ(largest_difference(result.pixels, pixels), 0);
}

INSTANTIATE_TEST_SUITE_P(Tiff, TiffKeptTest, ::testing::ValuesIn(kTiffKept));

// A TIFF's EXIF directory goes with its orientation and its text tags
// (Make, Artist: IFD0's in EXIF) into the EXIF the other formats carry, and
// back into a TIFF result's own tags and EXIF directory; the maker note and
// links to other directories are left out.
TEST_F(PictureFileTest, TiffExifDirectoryIsCarriedInEitherByteOrder) {
  const Picture source = colourful(20, 12);
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    write_tags_first_tiff(path("in.tif"), source, big_endian, true);
    brenvik_tool::Picture picture = read("in.tif");
    ASSERT_NE(picture.pixels, nullptr);
    const Bytes& exif = picture.kept->exif;
    EXPECT_EQ(brenvik_tool::exif_orientation(exif), 1u) << "read upright";
    EXPECT_NE(std::search(exif.begin(), exif.end(), kExifDate, kExifDate + sizeof kExifDate),
              exif.end());
    EXPECT_NE(std::search(exif.begin(), exif.end(), kTiffMake, kTiffMake + sizeof kTiffMake),
              exif.end());
    const char kMakerNote[] = "ABCD";
    EXPECT_EQ(std::search(exif.begin(), exif.end(), kMakerNote, kMakerNote + 4), exif.end());

    write("out.tif", picture, source);
    TiffFile result;
    ASSERT_TRUE(read_tiff(path("out.tif"), &result));
    EXPECT_EQ(result.meta.orientation, 0);
    EXPECT_EQ(result.exif_date, kExifDate);
    EXPECT_EQ(result.exif_iso, 400);
    EXPECT_EQ(result.make, kTiffMake);
    EXPECT_EQ(result.artist, kTiffArtist);
    EXPECT_EQ(largest_difference(result.pixels, source), 0);

    // The same EXIF in a JPEG result (--format).
    picture.format = &brenvik_tool::kJpegFormat;
    write("out.jpg", picture, source);
    JpegFile jpeg;
    ASSERT_TRUE(read_jpeg(path("out.jpg"), &jpeg));
    EXPECT_EQ(jpeg.meta.exif, exif);
  }
}

// Standard output is a stream in memory (open_memstream), which ends where
// the last write did: a writer that seeks back must still make the file it
// makes on disk, byte for byte.
TEST_F(PictureFileTest, ResultsInAStreamInMemoryAreTheFilesOnDisk) {
  const Picture source = with_alpha(colourful(40, 30));
  write_tags_first_tiff(path("in.tif"), source, false, true);  // with EXIF
  WebpSpec lossless;
  lossless.lossless = true;
  write_webp(path("in.webp"), source, lossless);
  write_png(path("in.png"), source, Layout{PNG_COLOR_TYPE_RGB_ALPHA, 8});
  write_jpeg(path("in.jpg"), source, JpegSpec());
  for (const char* name : {"in.tif", "in.webp", "in.png", "in.jpg"}) {
    SCOPED_TRACE(name);
    const brenvik_tool::Picture picture = read(name);
    write("disk", picture, source);
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* memory = open_memstream(&buffer, &size);
    ASSERT_NE(memory, nullptr);
    const auto bitmap = to_bitmap(source);
    std::string error;
    EXPECT_TRUE(brenvik_tool::write_result(memory, picture, *bitmap, WriteOptions(), &error))
        << error;
    std::fclose(memory);
    const Bytes in_memory(buffer, buffer + size);
    std::free(buffer);
    EXPECT_TRUE(in_memory == read_bytes(path("disk")))
        << in_memory.size() << " bytes against " << fs::file_size(path("disk"));
  }
}

TEST_F(PictureFileTest, TiffPagesAfterTheFirstAreLeftOutWithANote) {
  TiffSpec spec;
  spec.pages = 3;
  write_tiff(path("pages.tif"), colourful(20, 10), spec);
  const brenvik_tool::Picture picture = read("pages.tif");
  ASSERT_NE(picture.pixels, nullptr);
  EXPECT_EQ(largest_difference(from_bitmap(*picture.pixels), colourful(20, 10)), 0);
  EXPECT_EQ(picture.note, "'" + path("pages.tif") +
                              "' has more than one page; only the first is converted");
  write("out.tif", picture, colourful(20, 10));
  TiffFile result;
  ASSERT_TRUE(read_tiff(path("out.tif"), &result));
  EXPECT_EQ(result.pages, 1);
}

// The tool itself, run in a child.
class ToolRunTest : public PictureFileTest {
 protected:
  struct Run {
    int status = -1;
    std::string err;
    long peak_kilobytes = -1;  // the child's peak resident memory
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
    rusage usage{};
    EXPECT_EQ(wait4(pid, &wait_status, 0, &usage), pid);
    Run result;
    if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    result.peak_kilobytes = usage.ru_maxrss;
    std::ifstream in(err);
    std::ostringstream text;
    text << in.rdbuf();
    result.err = text.str();
    fs::remove(err);
    return result;
  }
};

// The tool itself on JPEG files.
class ToolOnJpegTest : public ToolRunTest {};

// A picture of 2^26 pixels in a 1-bit palette file of a few kilobytes, converted three ways at once takes the original's pixels
// and three results' (16 bytes a pixel) and buffers that do not grow with
// the picture: results are written from their pixels, PNG rows a band at a
// time. The estimate pictures are admitted by covers it.
TEST_F(ToolRunTest, PictureAtThePixelLimitTakesSixteenBytesAPixel) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory grows with the picture";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's shadow memory grows with the picture";
#endif
#endif
  constexpr uint32_t kWidth = 16384, kHeight = 4096;
  constexpr uint64_t kPixels = uint64_t{kWidth} * kHeight;
  write_two_colour_png(path("limit.png"), kWidth, kHeight);
  const unsigned kResults = 3;
  const Run result = run({"--method", "all", "--jobs", "3", "--out", "res", "limit.png"});
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char* name : {"limit-grises.png", "limit-sepia.png", "limit-marco.png"}) {
    EXPECT_TRUE(fs::exists(dir_ / "res" / name)) << name;
  }
  const long pixels_kilobytes = static_cast<long>(4 * (1 + kResults) * (kPixels >> 10));
  const long allowance_kilobytes = 32 * 1024;  // code, libraries, buffers
  EXPECT_LE(result.peak_kilobytes, pixels_kilobytes + allowance_kilobytes)
      << "bytes a pixel: " << 1024.0 * result.peak_kilobytes / kPixels;
  const uint64_t estimate = brenvik_tool::conversion_memory(kWidth, kHeight, kResults, 3);
  EXPECT_LE(uint64_t(result.peak_kilobytes) << 10, estimate + (uint64_t{16} << 20))
      << "the estimate leaves out more than the code and libraries";
}

TEST_F(ToolOnJpegTest, ResultsAreJpegsKeepingProfileTurnedUpright) {
  JpegSpec spec;
  spec.meta.icc = make_icc_profile("RGB ", 80000);
  spec.meta.exif = make_exif(6);  // stored turned: shown turned back, 32 x 48
  write_jpeg(path("photo.jpeg"), colourful(48, 32), spec);
  const Run result = run({"--out", "res", "photo.jpeg"});
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char* name : {"photo-grises.jpg", "photo-sepia.jpg", "photo-marco.jpg"}) {
    SCOPED_TRACE(name);
    JpegFile out;
    ASSERT_TRUE(read_jpeg(path(std::string("res/") + name), &out));
    EXPECT_EQ(out.pixels.width, 32u);
    EXPECT_EQ(out.pixels.height, 48u);
    EXPECT_EQ(out.components, 3) << "RGB profile: gray stays in its space";
    EXPECT_EQ(out.meta.icc, spec.meta.icc);
    EXPECT_EQ(exif_orientation(out.meta.exif), 1);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "res"), fs::directory_iterator()), 3);
}

// A result in another format than its original's carries the same
// metadata, and a JPEG result shows transparency over white.
TEST_F(ToolOnJpegTest, ResultsInAnotherFormatCarryTheMetadata) {
  const Bytes icc = make_icc_profile("RGB ", 3000);
  const Bytes exif = make_exif(6);
  {
    JpegSpec spec;
    spec.meta.icc = icc;
    spec.meta.exif = exif;
    spec.meta.xmp.assign(kXmpPacket, kXmpPacket + sizeof kXmpPacket - 1);
    write_jpeg(path("photo.jpg"), colourful(48, 32), spec);
    const Run result = run({"-m", "sepia", "-o", "sepia.png", "photo.jpg"});
    ASSERT_EQ(result.status, 0) << result.err;
    PngFile out;
    ASSERT_TRUE(read_png_meta(path("sepia.png"), &out));
    EXPECT_EQ(out.color_type, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(out.meta.icc, icc);
    EXPECT_EQ(out.meta.exif, as_carried(exif));
    EXPECT_EQ(out.meta.xmp, kXmpPacket);
  }
  {
    // Left half transparent (its stored colour black), right half opaque.
    const Picture picture = make_picture(48, 32, [](uint32_t x, uint32_t) {
      return x < 24 ? Rgba{0, 0, 0, 0} : Rgba{200, 40, 40, 255};
    });
    PngMeta meta;
    meta.icc = icc;
    meta.icc_name = "camera";
    meta.exif = exif;
    meta.xmp = kXmpPacket;
    write_png_with(path("cut-out.png"), picture, PNG_COLOR_TYPE_RGB_ALPHA, meta);
    const Run result = run({"--format", "jpeg", "-m", "gray", "-o", "res", "cut-out.png"});
    ASSERT_EQ(result.status, 0) << result.err;
    JpegFile out;
    ASSERT_TRUE(read_jpeg(path("res/cut-out-gray.jpg"), &out));
    EXPECT_EQ(out.meta.icc, icc);
    EXPECT_EQ(out.meta.exif, as_carried(exif));
    EXPECT_EQ(std::string(out.meta.xmp.begin(), out.meta.xmp.end()), kXmpPacket);
    // Turned upright (32 x 48): the stored left half is the top one.
    const Rgba shown_transparent = out.pixels.at(16, 4), shown_opaque = out.pixels.at(16, 44);
    EXPECT_GE(std::min({shown_transparent.r, shown_transparent.g, shown_transparent.b}), 250)
        << "over white";
    EXPECT_NEAR(shown_opaque.r, (200 + 40 + 40) / 3, 3);
  }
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

// Every format is read from a pipe as from a file: read whole, then
// decoded from memory (a reader that asks its file's descriptor fails).
TEST_F(ToolOnJpegTest, EveryFormatIsReadFromAPipe) {
  struct Source {
    const char* name;
    void (*make)(const std::string& path);
    const char* result;
  };
  const Source sources[] = {
      {"png", [](const std::string& p) { write_png(p, colourful(40, 30), Layout{PNG_COLOR_TYPE_RGB, 8}); },
       "res/fifo-sepia.png"},
      {"jpeg", [](const std::string& p) { good_jpeg(p); }, "res/fifo-sepia.jpg"},
      {"heic", [](const std::string& p) { good_heif(p); }, "res/fifo-sepia.heic"},
      {"avif", [](const std::string& p) { good_heif(p, true); }, "res/fifo-sepia.avif"},
  };
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    source.make(path("picture"));
    const Bytes bytes = read_bytes(path("picture"));
    std::thread feeder([&] {
      std::ofstream out(fifo, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    });
    const Run result = run({"-m", "sepia", "-o", "res", "fifo"});
    feeder.join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::exists(path(source.result)));
  }
}

TEST_F(ToolOnJpegTest, TiffPagesLeftOutAreANoteNotAFailure) {
  TiffSpec spec;
  spec.pages = 2;
  write_tiff(path("scan.tif"), colourful(20, 10), spec);
  const Run result = run({"-m", "sepia", "-o", "res", "scan.tif"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("brenvik: 'scan.tif' has more than one page; only the first is "
                            "converted\n"),
            std::string::npos)
      << result.err;
  TiffFile out;
  EXPECT_TRUE(read_tiff(path("res/scan-sepia.tif"), &out));
}

// Every damaged file of the table, whatever its format, through the tool.
TEST_F(ToolOnJpegTest, BadFilesLeaveNothing) {
  for (const BadFile& c : kBadFiles) {
    SCOPED_TRACE(c.name);
    c.make(path("bad.jpg"));
    const Run result = run({"--out", "res", "bad.jpg"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("brenvik: " + expected(c, "bad.jpg"), 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(fs::exists(dir_ / "res") && !fs::is_empty(dir_ / "res"));
    fs::remove(path("bad.jpg"));
  }
}

// HEIC and AVIF.

// Peak signal to noise ratio of `b` against `a` over all four channels, in
// dB; 99 when they are equal.
double psnr(const Picture& a, const Picture& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const Rgba p = a.pixels[i], q = b.pixels[i];
    for (const int d : {p.r - q.r, p.g - q.g, p.b - q.b, p.a - q.a}) sum += d * d;
  }
  const double mse = sum / (4.0 * static_cast<double>(a.pixels.size()));
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The picture turned as EXIF orientation 6 says: 90 degrees clockwise.
Picture turned_clockwise(const Picture& picture) {
  return make_picture(picture.height, picture.width, [&](uint32_t x, uint32_t y) {
    return picture.at(y, picture.height - 1 - x);
  });
}

// Every kind of HEIF the tool reads, decoded as libheif itself decodes it,
// and a result of its pixels written back in its flavour and layout.
struct HeifCase {
  const char* name;
  bool avif, alpha, gray, grid;
  uint32_t width, height;
};

void PrintTo(const HeifCase& c, std::ostream* os) { *os << c.name; }

const HeifCase kHeifCases[] = {
    {"heic", false, false, false, false, 40, 24},
    {"heic_alpha", false, true, false, false, 40, 24},
    {"heic_gray", false, false, true, false, 40, 24},
    {"heic_gray_alpha", false, true, true, false, 40, 24},
    // Odd sides: libheif puts the coded picture in a grid of one tile, as
    // phones put theirs in grids of many.
    {"heic_grid_odd_sides", false, false, false, true, 37, 29},
    {"avif", true, false, false, false, 40, 24},
    {"avif_alpha", true, true, false, false, 40, 24},
};

class HeifKindTest : public PictureFileTest, public ::testing::WithParamInterface<HeifCase> {};

TEST_P(HeifKindTest, IsReadAsLibheifDecodesItAndWrittenBackInKind) {
  const HeifCase& c = GetParam();
  Picture source = colourful(c.width, c.height);
  if (c.gray) source = grayed(source);
  if (c.alpha) source = with_alpha(source);
  HeifSpec spec;
  spec.avif = c.avif;
  spec.alpha = c.alpha;
  spec.gray = c.gray;
  spec.grid = c.grid;
  const std::string name = c.avif ? "in.avif" : "in.heic";
  write_heif(path(name), source, spec);
  HeifFile reference;
  ASSERT_TRUE(read_heif(path(name), &reference));
  ASSERT_EQ(reference.alpha, c.alpha);

  brenvik_tool::Picture picture = read(name);
  ASSERT_NE(picture.pixels, nullptr);
  EXPECT_STREQ(brenvik_tool::result_extension(picture), c.avif ? ".avif" : ".heic");
  const Picture decoded = from_bitmap(*picture.pixels);
  EXPECT_EQ(largest_difference(decoded, reference.pixels), 0);
  EXPECT_GE(psnr(decoded, source), 30) << "far from what was written";

  write("out", picture, decoded);
  HeifFile result;
  ASSERT_TRUE(read_heif(path("out"), &result));
  EXPECT_EQ(result.avif, c.avif);
  EXPECT_EQ(result.alpha, c.alpha);
  EXPECT_EQ(std::all_of(result.pixels.pixels.begin(), result.pixels.pixels.end(),
                        [](Rgba p) { return p.r == p.g && p.g == p.b; }),
            c.gray);
  EXPECT_GE(psnr(result.pixels, decoded), 30);
}

INSTANTIATE_TEST_SUITE_P(Heif, HeifKindTest, ::testing::ValuesIn(kHeifCases));

// As phones store photos: a grid of tiles, cut to the picture's size.
TEST_F(PictureFileTest, HeicGridIsReadWhole) {
  const Picture source = colourful(150, 100);
  write_heic_grid(path("grid.heic"), source, 64);  // 3 x 2 tiles
  HeifFile reference;
  ASSERT_TRUE(read_heif(path("grid.heic"), &reference));
  const brenvik_tool::Picture picture = read("grid.heic");
  ASSERT_NE(picture.pixels, nullptr);
  const Picture decoded = from_bitmap(*picture.pixels);
  EXPECT_EQ(largest_difference(decoded, reference.pixels), 0);
  EXPECT_GE(psnr(decoded, source), 30) << "tiles out of place";
}

HeifMeta camera_meta() {
  HeifMeta meta;
  meta.icc = make_icc_profile("RGB ", 3000);
  meta.exif = make_exif(6);
  meta.xmp.assign(kXmpPacket, kXmpPacket + sizeof kXmpPacket - 1);
  return meta;
}

// As a phone stores a photo taken upright: the sensor's pixels, turned by
// irot, and an EXIF orientation saying the same. The tool reads it upright,
// so a result says "upright" in its EXIF and has no turn of its own.
TEST_F(PictureFileTest, HeifIsReadTurnedAndItsResultsShowAsItDoes) {
  HeifSpec spec;
  spec.orientation = 6;
  spec.meta = camera_meta();
  const Picture stored = colourful(40, 24);
  write_heif(path("in.heic"), stored, spec);
  HeifFile reference;
  ASSERT_TRUE(read_heif(path("in.heic"), &reference));
  ASSERT_EQ(reference.orientation, 6);
  ASSERT_GE(psnr(reference.pixels, turned_clockwise(stored)), 30);

  const brenvik_tool::Picture picture = read("in.heic");
  ASSERT_NE(picture.pixels, nullptr);
  const Picture decoded = from_bitmap(*picture.pixels);
  EXPECT_EQ(largest_difference(decoded, reference.pixels), 0);

  write("out.heic", picture, decoded);
  HeifFile result;
  ASSERT_TRUE(read_heif(path("out.heic"), &result));
  EXPECT_EQ(result.orientation, 1);
  EXPECT_GE(psnr(result.pixels, decoded), 30);
  EXPECT_EQ(result.meta.icc, spec.meta.icc);
  Bytes upright = as_carried(make_exif(1));
  EXPECT_EQ(result.meta.exif, upright);
  EXPECT_EQ(result.meta.xmp, spec.meta.xmp);
}

// Without an ICC profile a HEIF says what its RGB means by nclx codes: a
// result in HEIF says the same (here Display P3's primaries, sRGB's curve).
TEST_F(PictureFileTest, HeifResultsKeepTheNclxColourDescription) {
  for (const bool avif : {false, true}) {
    SCOPED_TRACE(avif ? "AVIF" : "HEIC");
    HeifSpec spec;
    spec.avif = avif;
    spec.meta.nclx_primaries = 12;
    spec.meta.nclx_transfer = 13;
    write_heif(path("in"), colourful(40, 24), spec);
    const brenvik_tool::Picture picture = read("in");
    ASSERT_NE(picture.pixels, nullptr);
    write("out", picture, grayed(colourful(40, 24)));
    HeifFile result;
    ASSERT_TRUE(read_heif(path("out"), &result));
    EXPECT_TRUE(result.meta.icc.empty());
    EXPECT_EQ(result.meta.nclx_primaries, 12);
    EXPECT_EQ(result.meta.nclx_transfer, 13);
  }
}

// A JPEG stored turned, with an EXIF orientation to show it upright, is read
// upright: its HEIF result is stored upright, with no turn of its own.
TEST_F(PictureFileTest, HeifResultOfATurnedJpegIsStoredUpright) {
  JpegSpec spec;
  spec.meta.exif = make_exif(6);
  const Picture stored = colourful(40, 24);
  write_jpeg(path("in.jpg"), stored, spec);
  brenvik_tool::Picture picture = read("in.jpg");
  ASSERT_NE(picture.pixels, nullptr);
  picture.format = &brenvik_tool::kHeicFormat;
  const Picture decoded = from_bitmap(*picture.pixels);
  EXPECT_GE(psnr(decoded, turned_clockwise(stored)), 30);
  write("out.heic", picture, decoded);
  HeifFile result;
  ASSERT_TRUE(read_heif(path("out.heic"), &result));
  EXPECT_EQ(result.orientation, 1);
  EXPECT_GE(psnr(result.pixels, decoded), 30);
  EXPECT_EQ(exif_orientation(result.meta.exif), 1);
}

// The tool itself: each result in the original's flavour, within its loss
// of the same result made from a lossless copy of the original as the tool
// decodes it, with the original's profile, EXIF and XMP.
// A HEIC or AVIF result takes its encoder's buffers besides its pixels: the
// estimate pictures are admitted by covers them, three results at once.
TEST_F(ToolRunTest, HeifConversionFitsTheMemoryEstimate) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory grows with the picture";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's shadow memory grows with the picture";
#endif
#endif
  constexpr uint32_t kWidth = 640, kHeight = 480;
  for (const bool avif : {false, true}) {
    SCOPED_TRACE(avif ? "AVIF" : "HEIC");
    HeifSpec spec;
    spec.avif = avif;
    write_heif(path("photo"), colourful(kWidth, kHeight), spec);
    const Run result = run({"--method", "all", "--jobs", "3", "--out", "res", "photo"});
    ASSERT_EQ(result.status, 0) << result.err;
    const uint64_t estimate = brenvik_tool::conversion_memory(kWidth, kHeight, 3, 3);
    // The estimate leaves out the program, whose code and the codecs' own
    // tables (x265, aom, dav1d, libde265 loaded) take some 20 to 30 MB.
    EXPECT_LE(uint64_t(result.peak_kilobytes) << 10, estimate + (uint64_t{32} << 20))
        << "peak kilobytes " << result.peak_kilobytes;
    fs::remove_all(dir_ / "res");
  }
}

TEST_F(ToolOnJpegTest, HeifResultsAreCloseToTheRuleAppliedToTheDecodedOriginal) {
  for (const bool avif : {false, true}) {
    SCOPED_TRACE(avif ? "AVIF" : "HEIC");
    const std::string ext = avif ? ".avif" : ".heic";
    HeifSpec spec;
    spec.avif = avif;
    spec.meta = camera_meta();
    write_heif(path("photo" + ext), colourful(48, 32), spec);
    const brenvik_tool::Picture original = read("photo" + ext);
    ASSERT_NE(original.pixels, nullptr);
    write_png(path("lossless.png"), from_bitmap(*original.pixels), Layout{PNG_COLOR_TYPE_RGB_ALPHA, 8});
    const Run result = run({"--out", "res", "photo" + ext, "lossless.png"});
    ASSERT_EQ(result.status, 0) << result.err;
    for (const char* method : {"grises", "sepia", "marco"}) {
      SCOPED_TRACE(method);
      HeifFile out;
      ASSERT_TRUE(read_heif(path("res/photo-" + std::string(method) + ext), &out));
      Picture rule;
      ASSERT_TRUE(read_rgba_png(path("res/lossless-" + std::string(method) + ".png"), &rule));
      EXPECT_EQ(out.avif, avif);
      EXPECT_GE(psnr(out.pixels, rule), 30);
      EXPECT_EQ(out.meta.icc, spec.meta.icc);
      EXPECT_EQ(exif_orientation(out.meta.exif), 1);
      EXPECT_EQ(out.meta.xmp, spec.meta.xmp);
    }
    fs::remove_all(dir_ / "res");
  }
}

}  // namespace
}  // namespace brenvik_tool_test
