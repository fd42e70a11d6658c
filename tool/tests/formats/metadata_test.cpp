// What a result keeps of its original's metadata across formats, and the
// helpers behind it: only well-formed metadata within what a result keeps,
// IPTC where the format holds it, one note for what is left out.
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "format_test.h"

namespace brenvik_tool_test {
namespace {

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

// The format rules, on pictures read and written through picture_file.h
// and on the tool run.
class MetadataRuleTest : public ToolRunTest {
 protected:
  // `picture`'s own pixels written as a result in `format` to `name`, and
  // read back.
  brenvik_tool::Picture written_as(const brenvik_tool::Picture& picture,
                                   const brenvik_tool::PictureFormat* format,
                                   const std::string& name) {
    std::FILE* file = std::fopen(path(name).c_str(), "wb");
    EXPECT_NE(file, nullptr);
    std::string error;
    EXPECT_TRUE(brenvik_tool::write_result(file, picture, *picture.pixels, WriteOptions(), &error,
                                           format))
        << error;
    std::fclose(file);
    return read(name);
  }
};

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
TEST_F(MetadataRuleTest, BrokenBlocksAreLeftOutWithOneNoteAndSoundOnesKept) {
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
    const brenvik_tool::Picture back = written_as(picture, format, "out");
    EXPECT_TRUE(back.kept->exif.empty());
    EXPECT_TRUE(back.kept->xmp.empty());
    EXPECT_EQ(back.kept->icc, spec.meta.icc);
    EXPECT_EQ(back.note, "");
  }
}

// Metadata larger than a result keeps is not even copied: a WebP carrying
// a 3 MB XMP packet gives results without it, and a note.
TEST_F(MetadataRuleTest, XmpOverWhatAResultKeepsIsLeftOut) {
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
TEST_F(MetadataRuleTest, TiffTextTagsThatFitAreKeptBesideOneTooLong) {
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
  written_as(picture, &brenvik_tool::kTiffFormat, "out.tif");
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
TEST_F(MetadataRuleTest, IptcIsKeptInJpegAndTiffResults) {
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
  const brenvik_tool::Picture from_jpeg = written_as(picture, &brenvik_tool::kJpegFormat, "out.jpg");
  EXPECT_EQ(from_jpeg.kept->iptc, iptc);
  const brenvik_tool::Picture from_tiff = written_as(picture, &brenvik_tool::kTiffFormat, "out.tif");
  EXPECT_EQ(from_tiff.kept->iptc, iptc);
  TIFF* tiff = TIFFOpen(path("out.tif").c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  uint32_t count = 0;
  void* data = nullptr;
  ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_RICHTIFFIPTC, &count, &data));
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + count), iptc);
  TIFFClose(tiff);
  const brenvik_tool::Picture again = written_as(from_tiff, &brenvik_tool::kJpegFormat, "again.jpg");
  EXPECT_EQ(again.kept->iptc, iptc);

  // Results that cannot hold it: one note for the run, however many.
  fs::copy_file(path("in.jpg"), path("second.jpg"));
  const Run run_png = run({"--format", "png", "-o", "out/", "in.jpg", "second.jpg"});
  EXPECT_EQ(run_png.status, 0);
  EXPECT_EQ(run_png.err,
            "brenvik: IPTC data (keywords, caption, copyright) is kept in JPEG and TIFF "
                  "results only: PNG results go without it (the XMP editors write beside it "
                  "carries the same fields)\n");
}

// A JPEG result holds XMP in one APP1 marker: a larger packet is left out
// of JPEG results, said once for the run.
TEST_F(MetadataRuleTest, XmpTooLargeForAJpegIsSaidOnceARun) {
  PngMeta meta;
  meta.xmp = std::string("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">") + std::string(70000, ' ') +
             "</x:xmpmeta>";
  write_png_with(path("a.png"), colourful(16, 8), PNG_COLOR_TYPE_RGB, meta);
  fs::copy_file(path("a.png"), path("b.png"));
  const Run run_jpeg = run({"--format", "jpeg", "-o", "out/", "a.png", "b.png"});
  EXPECT_EQ(run_jpeg.status, 0);
  EXPECT_EQ(run_jpeg.err,
            "brenvik: an XMP packet over 64 KB does not fit a JPEG result, which goes without it\n");
  JpegFile result;
  ASSERT_TRUE(read_jpeg(path("out/a-grises.jpg"), &result));
  EXPECT_TRUE(result.meta.xmp.empty());
}

}  // namespace
}  // namespace brenvik_tool_test
