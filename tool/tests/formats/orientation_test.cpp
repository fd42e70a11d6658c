// Every picture is read upright, as it is shown: its EXIF orientation is
// applied to its pixels, and its results say 1, so that the frame's bands
// are where a viewer sees them whatever the orientation and the format.
#include <png.h>

#include <string>

#include "format_test.h"

namespace brenvik_tool_test {
namespace {

// Pixels as stored under each EXIF orientation, and as shown: the tool
// reads them as shown, saying orientation 1.
TEST_F(PictureFileTest, EveryOrientationIsReadUpright) {
  const uint32_t w = 5, h = 3;
  const Picture upright = make_picture(h, w, [](uint32_t x, uint32_t y) {
    return Rgba{static_cast<uint8_t>(10 * x), static_cast<uint8_t>(10 * y), 7, 255};
  });
  const Picture upright_wide = make_picture(w, h, [](uint32_t x, uint32_t y) {
    return Rgba{static_cast<uint8_t>(10 * x), static_cast<uint8_t>(10 * y), 7, 255};
  });
  for (uint16_t orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const bool turned = orientation >= 5;
    const Picture& shown = turned ? upright : upright_wide;
    // Stored pixel (sx, sy) is shown at (x, y) by EXIF's definitions.
    const Picture stored = make_picture(w, h, [&](uint32_t sx, uint32_t sy) {
      uint32_t x = sx, y = sy;
      switch (orientation) {
        case 2: x = w - 1 - sx; break;
        case 3: x = w - 1 - sx; y = h - 1 - sy; break;
        case 4: y = h - 1 - sy; break;
        case 5: x = sy; y = sx; break;
        case 6: x = h - 1 - sy; y = sx; break;
        case 7: x = h - 1 - sy; y = w - 1 - sx; break;
        case 8: x = sy; y = w - 1 - sx; break;
      }
      return shown.at(x, y);
    });
    PngMeta meta;
    meta.exif = make_exif(orientation);
    meta.xmp = std::string(kXmpPacket).insert(sizeof "<x:xmpmeta" - 1,
                                              " xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
                                              "tiff:Orientation=\"" +
                                                  std::to_string(orientation) + "\"");
    write_png_with(path("in.png"), stored, PNG_COLOR_TYPE_RGB, meta);
    const brenvik_tool::Picture picture = read("in.png");
    ASSERT_NE(picture.pixels, nullptr);
    ASSERT_EQ(picture.pixels->bitmap.info.width, shown.width);
    ASSERT_EQ(picture.pixels->bitmap.info.height, shown.height);
    for (uint32_t y = 0; y < shown.height; ++y) {
      for (uint32_t x = 0; x < shown.width; ++x) {
        const uint8_t* p = picture.pixels->pixel(x, y);
        ASSERT_TRUE(p[0] == shown.at(x, y).r && p[1] == shown.at(x, y).g) << x << "," << y;
      }
    }
    EXPECT_EQ(brenvik_tool::exif_orientation(picture.kept->exif), 1u);
    const std::string xmp(picture.kept->xmp.begin(), picture.kept->xmp.end());
    EXPECT_NE(xmp.find("tiff:Orientation=\"1\""), std::string::npos) << xmp;
  }
}

// The frame's bands as a viewer sees them, whatever the orientation and the
// result format: 11 pixels on the left and at the top, 10 on the right and
// at the bottom, made by the library's own convertirMarco.
TEST_F(ToolRunTest, FrameBandsAreWhereTheViewerSeesThemForEveryOrientation) {
  const uint32_t w = 64, h = 40;
  const Picture white = make_picture(w, h, [](uint32_t, uint32_t) { return Rgba{255, 255, 255, 255}; });
  for (const uint16_t orientation : {1, 3, 6, 8}) {
    for (const char* ending : {"png", "tif"}) {
      SCOPED_TRACE(std::to_string(orientation) + " " + ending);
      PngMeta meta;
      meta.exif = make_exif(orientation);
      write_png_with(path("in.png"), white, PNG_COLOR_TYPE_RGB, meta);
      const Run framing = run({"-q", "-m", "frame", "-o", std::string("framed.") + ending, "in.png"});
      ASSERT_EQ(framing.status, 0) << framing.err;
      const brenvik_tool::Picture framed = read(std::string("framed.") + ending);
      ASSERT_NE(framed.pixels, nullptr);
      EXPECT_EQ(brenvik_tool::exif_orientation(framed.kept->exif), 1u);
      const uint32_t fw = framed.pixels->bitmap.info.width, fh = framed.pixels->bitmap.info.height;
      EXPECT_EQ(fw, orientation >= 5 ? h : w);
      auto black = [&](uint32_t x, uint32_t y) { return framed.pixels->pixel(x, y)[0] == 0; };
      const uint32_t mid_x = fw / 2, mid_y = fh / 2;
      EXPECT_TRUE(black(10, mid_y) && !black(11, mid_y)) << "left: 11";
      EXPECT_TRUE(!black(fw - 11, mid_y) && black(fw - 10, mid_y)) << "right: 10";
      EXPECT_TRUE(black(mid_x, 10) && !black(mid_x, 11)) << "top: 11";
      EXPECT_TRUE(!black(mid_x, fh - 11) && black(mid_x, fh - 10)) << "bottom: 10";
    }
  }
}

}  // namespace
}  // namespace brenvik_tool_test
