// What a result carries besides its pixels: only metadata that is
// well-formed (EXIF a TIFF structure, XMP well-formed XML, an ICC profile
// with a sound header, IPTC-IIM records) and within what a result keeps,
// IPTC where the format holds it, and every picture read upright.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "format_rule_support.h"
#include "picture_fixtures.h"
#include "webp_tiff_fixtures.h"
#include "tool/src/formats/picture_file.h"
#include "tool/src/formats/picture_format.h"

namespace brenvik_tool_test {
namespace {

namespace fs = std::filesystem;
using host_platform::OwnedBitmap;

class MetadataTest : public FormatRuleTest {
 protected:
  // Writes the picture's own pixels as a result in `format` and reads it back.
  brenvik_tool::Picture round_trip(const brenvik_tool::Picture& picture,
                                   const brenvik_tool::PictureFormat* format,
                                   const std::string& name) {
    std::FILE* file = std::fopen(path(name).c_str(), "wb");
    EXPECT_NE(file, nullptr);
    std::string error;
    EXPECT_TRUE(brenvik_tool::write_result(file, picture, *picture.pixels,
                                           brenvik_tool::WriteOptions(), &error, format))
        << error;
    std::fclose(file);
    return read(name);
  }
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

const brenvik_tool::PictureFormat* const kResultFormats[] = {
    &brenvik_tool::kPngFormat, &brenvik_tool::kJpegFormat, &brenvik_tool::kWebpFormat,
    &brenvik_tool::kTiffFormat, &brenvik_tool::kHeicFormat};

// IPTC-IIM: the record version, then keywords and a caption.
Bytes iptc_records() {
  Bytes iptc = {0x1c, 2, 0, 0, 2, 0, 4};
  for (const std::string& value : {std::string("harbour"), std::string("Brenvik at dawn")}) {
    iptc.insert(iptc.end(), {0x1c, 2, static_cast<uint8_t>(value.size() > 8 ? 120 : 25), 0,
                             static_cast<uint8_t>(value.size())});
    iptc.insert(iptc.end(), value.begin(), value.end());
  }
  return iptc;
}

// The checks themselves, on blocks each one step from sound.
TEST(MetadataChecks, EachKindPassesWhenSoundAndFailsWhenBroken) {
  Bytes exif = make_exif(6);
  brenvik_tool::drop_exif_thumbnail(exif);
  Bytes exif_link_out = exif;  // an EXIF directory link past the end
  exif_link_out[9] = 2;
  Bytes icc = make_icc_profile("RGB ", 100);
  const Bytes icc_short(icc.begin(), icc.end() - 1);
  Bytes icc_tag_out = icc;
  icc_tag_out[143] = 200;  // its tag's size
  Bytes icc_no_signature = icc;
  icc_no_signature[36] = 'x';
  Bytes icc_not_d50 = icc;
  icc_not_d50[71] ^= 1;
  Bytes iptc = iptc_records();
  Bytes iptc_cut(iptc.begin(), iptc.end() - 3);
  Bytes iptc_padded = iptc;
  iptc_padded.insert(iptc_padded.end(), 3, 0);
  struct Case {
    const char* name;
    bool (*check)(const Bytes&);
    Bytes block;
    bool sound;
  };
  const Case cases[] = {
      {"exif", brenvik_tool::exif_is_well_formed, exif, true},
      {"exif_tiff_header_only", brenvik_tool::exif_is_well_formed, {'I', 'I', 42, 0}, false},
      {"exif_ifd_past_end", brenvik_tool::exif_is_well_formed, exif_link_out, false},
      {"xmp", brenvik_tool::xmp_is_well_formed, text(kXmpPacket), true},
      {"xmp_packet_wrapper",
       brenvik_tool::xmp_is_well_formed,
       text(std::string("<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>") +
            kXmpPacket + "\n   <?xpacket end=\"w\"?>"),
       true},
      {"xmp_cut", brenvik_tool::xmp_is_well_formed, text(std::string(kXmpPacket).substr(0, 50)),
       false},
      {"xmp_undeclared_prefix", brenvik_tool::xmp_is_well_formed, text("<x:xmpmeta/>"), false},
      {"xmp_doctype", brenvik_tool::xmp_is_well_formed,
       text("<!DOCTYPE a [<!ENTITY e \"e\">]><a>&e;</a>"), false},
      {"icc", brenvik_tool::icc_is_well_formed, icc, true},
      {"icc_shorter_than_it_says", brenvik_tool::icc_is_well_formed, icc_short, false},
      {"icc_tag_past_end", brenvik_tool::icc_is_well_formed, icc_tag_out, false},
      {"icc_no_signature", brenvik_tool::icc_is_well_formed, icc_no_signature, false},
      {"icc_illuminant_not_d50", brenvik_tool::icc_is_well_formed, icc_not_d50, false},
      {"iptc", brenvik_tool::iptc_is_well_formed, iptc, true},
      {"iptc_padded", brenvik_tool::iptc_is_well_formed, iptc_padded, true},
      {"iptc_cut", brenvik_tool::iptc_is_well_formed, iptc_cut, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.check(c.block), c.sound) << c.name;
}

// The mutated JPEG of the bug report: EXIF that is four bytes of TIFF
// header, XMP cut short. Both are left out with one note; the profile,
// sound, stays; every result format opens clean.
TEST_F(MetadataTest, BrokenBlocksAreLeftOutWithOneNoteAndSoundOnesKept) {
  JpegSpec spec;
  spec.meta.exif = {'I', 'I', 42, 0};
  spec.meta.xmp = text(std::string(kXmpPacket).substr(0, 60));
  spec.meta.icc = make_icc_profile("RGB ", 500);
  write_jpeg(path("in.jpg"), colourful(24, 16), spec);
  const brenvik_tool::Picture picture = read("in.jpg");
  ASSERT_NE(picture.pixels, nullptr);
  EXPECT_EQ(picture.note, "'" + path("in.jpg") +
                              "': the results go without its EXIF, which is not a TIFF structure "
                              "and its XMP packet, which is not well-formed XML");
  EXPECT_TRUE(picture.kept->exif.empty());
  EXPECT_TRUE(picture.kept->xmp.empty());
  for (const auto* format : kResultFormats) {
    SCOPED_TRACE(format->name);
    const brenvik_tool::Picture back = round_trip(picture, format, "out");
    EXPECT_TRUE(back.kept->exif.empty());
    EXPECT_TRUE(back.kept->xmp.empty());
    EXPECT_EQ(back.kept->icc, spec.meta.icc);
    EXPECT_EQ(back.note, "");
  }
}

// Metadata larger than a result keeps is not even copied: a WebP carrying
// a 3 MB XMP packet gives results without it, and a note.
TEST_F(MetadataTest, XmpOverWhatAResultKeepsIsLeftOut) {
  WebpSpec spec;
  spec.lossless = true;
  std::string big = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">";
  big.append(size_t{3} << 20, ' ');
  big += "</x:xmpmeta>";
  spec.meta.xmp = text(big);
  spec.meta.exif = make_exif(1);
  write_webp(path("in.webp"), colourful(32, 24), spec);
  const brenvik_tool::Picture picture = read("in.webp");
  ASSERT_NE(picture.pixels, nullptr);
  EXPECT_TRUE(picture.kept->xmp.empty());
  EXPECT_FALSE(picture.kept->exif.empty());
  EXPECT_NE(picture.note.find("its XMP packet (3 MB; a result keeps at most 2 MB)"),
            std::string::npos)
      << picture.note;
}

// A TIFF text tag too long for the 16 KB the text tags share is left out,
// with a note; those after it are kept.
TEST_F(MetadataTest, TiffTextTagsThatFitAreKeptBesideOneTooLong) {
  TIFF* tiff = open_gray_tiff(path("in.tif"), 4, 2, 8);
  ASSERT_NE(tiff, nullptr);
  const std::string description(17000, 'd');
  TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
  TIFFSetField(tiff, TIFFTAG_MAKE, kTiffMake);
  TIFFSetField(tiff, TIFFTAG_MODEL, "Model Nine");
  TIFFSetField(tiff, TIFFTAG_COPYRIGHT, "(c) Ana Brenvik");
  uint8_t row[4] = {1, 2, 3, 4};
  TIFFWriteScanline(tiff, row, 0, 0);
  TIFFWriteScanline(tiff, row, 1, 0);
  TIFFClose(tiff);
  const brenvik_tool::Picture picture = read("in.tif");
  ASSERT_NE(picture.pixels, nullptr);
  EXPECT_EQ(picture.note, "'" + path("in.tif") +
                              "': the results go without its ImageDescription, longer than the "
                              "16 KB of text tags a result keeps");
  round_trip(picture, &brenvik_tool::kTiffFormat, "out.tif");
  TIFF* out = TIFFOpen(path("out.tif").c_str(), "r");
  ASSERT_NE(out, nullptr);
  const char* value = nullptr;
  EXPECT_FALSE(TIFFGetField(out, TIFFTAG_IMAGEDESCRIPTION, &value));
  for (const auto& tag : {std::make_pair(TIFFTAG_MAKE, kTiffMake),
                          std::make_pair(TIFFTAG_MODEL, "Model Nine"),
                          std::make_pair(TIFFTAG_COPYRIGHT, "(c) Ana Brenvik")}) {
    ASSERT_TRUE(TIFFGetField(out, tag.first, &value)) << tag.first;
    EXPECT_STREQ(value, tag.second);
  }
  TIFFClose(out);
}

// A JPEG's IPTC (Photoshop's APP13, resource 0x0404) goes into JPEG and
// TIFF results, and from a TIFF's tag 33723 into JPEG results.
TEST_F(MetadataTest, IptcIsKeptInJpegAndTiffResults) {
  const Bytes iptc = iptc_records();
  write_jpeg(path("plain.jpg"), colourful(24, 16), JpegSpec());
  Bytes jpeg = read_bytes(path("plain.jpg"));
  Bytes app13 = text(std::string("Photoshop 3.0") + '\0' + "8BIM");
  app13.insert(app13.end(), {0x04, 0x04, 0, 0, 0, 0, 0, static_cast<uint8_t>(iptc.size())});
  app13.insert(app13.end(), iptc.begin(), iptc.end());
  if (app13.size() % 2) app13.push_back(0);
  const size_t length = app13.size() + 2;
  Bytes marker = {0xff, 0xed, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  marker.insert(marker.end(), app13.begin(), app13.end());
  jpeg.insert(jpeg.begin() + 2, marker.begin(), marker.end());
  std::ofstream(path("in.jpg"), std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));

  const brenvik_tool::Picture picture = read("in.jpg");
  ASSERT_NE(picture.pixels, nullptr);
  EXPECT_EQ(picture.kept->iptc, iptc);
  const brenvik_tool::Picture from_jpeg = round_trip(picture, &brenvik_tool::kJpegFormat, "out.jpg");
  EXPECT_EQ(from_jpeg.kept->iptc, iptc);
  const brenvik_tool::Picture from_tiff = round_trip(picture, &brenvik_tool::kTiffFormat, "out.tif");
  EXPECT_EQ(from_tiff.kept->iptc, iptc);
  TIFF* tiff = TIFFOpen(path("out.tif").c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  uint32_t count = 0;
  void* data = nullptr;
  ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_RICHTIFFIPTC, &count, &data));
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + count), iptc);
  TIFFClose(tiff);
  const brenvik_tool::Picture again = round_trip(from_tiff, &brenvik_tool::kJpegFormat, "again.jpg");
  EXPECT_EQ(again.kept->iptc, iptc);

  // Results that cannot hold it: one note for the run, however many.
  fs::copy_file(path("in.jpg"), path("second.jpg"));
  EXPECT_EQ(run_tool("--format png -o '" + path("out/") + "' '" + path("in.jpg") + "' '" +
                     path("second.jpg") + "'"),
            "brenvik: IPTC data (keywords, caption, copyright) is kept in JPEG and TIFF "
                  "results only: PNG results go without it (the XMP editors write beside it "
                  "carries the same fields)\n");
}

// A JPEG result holds XMP in one APP1 marker: a larger packet is left out
// of JPEG results, said once for the run.
TEST_F(MetadataTest, XmpTooLargeForAJpegIsSaidOnceARun) {
  PngMeta meta;
  meta.xmp = std::string("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">") + std::string(70000, ' ') +
             "</x:xmpmeta>";
  write_png_with(path("a.png"), colourful(16, 8), PNG_COLOR_TYPE_RGB, meta);
  fs::copy_file(path("a.png"), path("b.png"));
  EXPECT_EQ(run_tool("--format jpeg -o '" + path("out/") + "' '" + path("a.png") + "' '" +
                     path("b.png") + "'"),
            "brenvik: an XMP packet over 64 KB does not fit a JPEG result, which goes without it\n");
  JpegFile result;
  ASSERT_TRUE(read_jpeg(path("out/a-grises.jpg"), &result));
  EXPECT_TRUE(result.meta.xmp.empty());
}

// Pixels as stored under each EXIF orientation, and as shown: the tool
// reads them as shown, saying orientation 1.
TEST_F(MetadataTest, EveryOrientationIsReadUpright) {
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
TEST_F(MetadataTest, FrameBandsAreWhereTheViewerSeesThemForEveryOrientation) {
  const uint32_t w = 64, h = 40;
  const Picture white = make_picture(w, h, [](uint32_t, uint32_t) { return Rgba{255, 255, 255, 255}; });
  for (const uint16_t orientation : {1, 3, 6, 8}) {
    for (const char* ending : {"png", "tif"}) {
      SCOPED_TRACE(std::to_string(orientation) + " " + ending);
      PngMeta meta;
      meta.exif = make_exif(orientation);
      write_png_with(path("in.png"), white, PNG_COLOR_TYPE_RGB, meta);
      run_tool("-q -m frame -o '" + path(std::string("framed.") + ending) + "' '" +
               path("in.png") + "'");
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
