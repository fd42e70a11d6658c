// WebP files, made with libwebp: each kind read as libwebp decodes it and
// written back in its kind (lossless stays lossless) with its chunks where
// they fit, at the quality asked.
#include <png.h>
#include <tiff.h>

#include <map>
#include <string>
#include <utility>

#include "format_test.h"

namespace brenvik_tool_test {
namespace {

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

struct WebpKindTrip {
  const WebpCase& c;
  WebpSpec spec;
  WebpFile reference;

  std::string original() const { return "in.webp"; }
  std::string result() const { return "out.webp"; }

  Picture source() const {
    Picture source = colourful(37, 29);
    if (c.alpha) {
      source = with_alpha(source);
      // A colour no one sees, kept by lossless WebP (lossy may change it).
      if (c.lossless) source.at(3, 4) = Rgba{200, 10, 90, 0};
    }
    return source;
  }

  void write_original(const std::string& path, const Picture& source) {
    spec.lossless = c.lossless;
    spec.meta.icc = make_icc_profile(c.icc_space, 700);
    spec.meta.exif = make_exif(1);
    spec.meta.xmp.assign(kXmpPacket, kXmpPacket + sizeof kXmpPacket - 1);
    write_webp(path, source, spec);
  }

  void check_read(const std::string& path, const brenvik_tool::Picture& picture,
                  const Picture& decoded, const Picture& source) {
    ASSERT_TRUE(read_webp(path, &reference));
    EXPECT_STREQ(brenvik_tool::result_extension(picture), ".webp");
    EXPECT_EQ(largest_difference(decoded, reference.pixels), 0);
    EXPECT_LE(largest_difference(decoded, source), c.lossless ? 0 : 40);
  }

  // A gray result of the decoded pixels, alpha and all as they are.
  Picture result_pixels(const Picture& decoded) const { return grayed(decoded); }

  void check_result(const std::string& path, const Picture& pixels) const {
    WebpFile result;
    ASSERT_TRUE(read_webp(path, &result));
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
};

class WebpKindTest : public PictureFileTest, public ::testing::WithParamInterface<WebpCase> {};

TEST_P(WebpKindTest, IsReadAsLibwebpDecodesItAndWrittenBackInKind) {
  round_trip(WebpKindTrip{GetParam(), {}, {}});
}

INSTANTIATE_TEST_SUITE_P(Webp, WebpKindTest, ::testing::ValuesIn(kWebpCases));

TEST_F(PictureFileTest, WebpResultsAreWrittenAtTheQualityAsked) {
  const Picture source = colourful(64, 48);
  write_webp(path("in.webp"), source, WebpSpec());
  const brenvik_tool::Picture picture = read("in.webp");
  auto read_lossy = [](const std::string& path, Picture* pixels) {
    WebpFile result;
    if (!read_webp(path, &result)) return false;
    EXPECT_FALSE(result.lossless);
    *pixels = result.pixels;
    return true;
  };
  std::map<int, Bytes> files = write_at_qualities(
      picture, source, ".webp", {{0, 12}, {30, 40}, {80, 12}, {95, 12}}, read_lossy);
  EXPECT_TRUE(files[0] == files[80]) << "the default is quality 80";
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

// A format's limit on a result's size is said before any encoding, with
// the way around it.
TEST(ResultSize, WebpOverItsLimitIsRefusedNamingItAndFormat) {
  EXPECT_EQ(brenvik_tool::result_size_problem(&brenvik_tool::kWebpFormat, 16384, 8),
            "WebP results hold at most 16383 pixels a side, and the picture is 16384x8 (give "
            "--format with another format, such as png)");
  EXPECT_EQ(brenvik_tool::result_size_problem(&brenvik_tool::kWebpFormat, 16383, 16383), "");
  EXPECT_EQ(brenvik_tool::result_size_problem(&brenvik_tool::kPngFormat, 16384, 8), "");
  brenvik_tool::Picture picture = brenvik_tool::plain_png_picture(std::make_unique<OwnedBitmap>(16384, 1));
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* file = open_memstream(&buffer, &size);
  std::string error;
  EXPECT_FALSE(brenvik_tool::write_result(file, picture, *picture.pixels, brenvik_tool::WriteOptions(),
                                          &error, &brenvik_tool::kWebpFormat));
  std::fclose(file);
  std::free(buffer);
  EXPECT_EQ(size, 0u) << "nothing written";
  EXPECT_EQ(error, brenvik_tool::result_size_problem(&brenvik_tool::kWebpFormat, 16384, 1));
}

}  // namespace
}  // namespace brenvik_tool_test
