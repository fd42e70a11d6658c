// What a result keeps of its original's metadata across formats, and the
// EXIF helpers behind it.
#include <png.h>

#include <algorithm>
#include <string>

#include "format_test.h"

namespace brenvik_tool_test {
namespace {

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
    EXPECT_EQ(exif_orientation(out.meta.exif), 6);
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
    EXPECT_EQ(exif_orientation(out.meta.exif), 6);
    EXPECT_EQ(std::string(out.meta.xmp.begin(), out.meta.xmp.end()), kXmpPacket);
    const Rgba shown_transparent = out.pixels.at(4, 16), shown_opaque = out.pixels.at(44, 16);
    EXPECT_GE(std::min({shown_transparent.r, shown_transparent.g, shown_transparent.b}), 250)
        << "over white";
    EXPECT_NEAR(shown_opaque.r, (200 + 40 + 40) / 3, 3);
  }
}

}  // namespace
}  // namespace brenvik_tool_test
