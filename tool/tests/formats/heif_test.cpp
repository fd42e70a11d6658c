// HEIC and AVIF files, made with libheif: each kind read as libheif decodes
// it and written back in its flavour and layout; grids, turned pictures,
// nclx colour descriptions; the memory a conversion takes.
#include <png.h>

#include <algorithm>
#include <string>

#include "format_test.h"

namespace brenvik_tool_test {
namespace {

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

struct HeifKindTrip {
  const HeifCase& c;

  std::string original() const { return c.avif ? "in.avif" : "in.heic"; }
  std::string result() const { return "out"; }

  Picture source() const {
    Picture source = colourful(c.width, c.height);
    if (c.gray) source = grayed(source);
    if (c.alpha) source = with_alpha(source);
    return source;
  }

  void write_original(const std::string& path, const Picture& source) const {
    HeifSpec spec;
    spec.avif = c.avif;
    spec.alpha = c.alpha;
    spec.gray = c.gray;
    spec.grid = c.grid;
    write_heif(path, source, spec);
  }

  void check_read(const std::string& path, const brenvik_tool::Picture& picture,
                  const Picture& decoded, const Picture& source) const {
    HeifFile reference;
    ASSERT_TRUE(read_heif(path, &reference));
    ASSERT_EQ(reference.alpha, c.alpha);
    EXPECT_STREQ(brenvik_tool::result_extension(picture), c.avif ? ".avif" : ".heic");
    EXPECT_EQ(largest_difference(decoded, reference.pixels), 0);
    EXPECT_GE(psnr(decoded, source), 30) << "far from what was written";
  }

  Picture result_pixels(const Picture& decoded) const { return decoded; }

  void check_result(const std::string& path, const Picture& pixels) const {
    HeifFile result;
    ASSERT_TRUE(read_heif(path, &result));
    EXPECT_EQ(result.avif, c.avif);
    EXPECT_EQ(result.alpha, c.alpha);
    EXPECT_EQ(std::all_of(result.pixels.pixels.begin(), result.pixels.pixels.end(),
                          [](Rgba p) { return p.r == p.g && p.g == p.b; }),
              c.gray);
    EXPECT_GE(psnr(result.pixels, pixels), 30);
  }
};

class HeifKindTest : public PictureFileTest, public ::testing::WithParamInterface<HeifCase> {};

TEST_P(HeifKindTest, IsReadAsLibheifDecodesItAndWrittenBackInKind) {
  round_trip(HeifKindTrip{GetParam()});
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

// A HEIC or AVIF result takes its encoder's buffers besides its pixels: the
// estimate pictures are admitted by covers them, three results at once.
TEST_F(ToolRunTest, HeifConversionFitsTheMemoryEstimate) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory grows with the picture";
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

// The tool itself: each result in the original's flavour, within its loss
// of the same result made from a lossless copy of the original as the tool
// decodes it, with the original's profile, EXIF and XMP.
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
