// TIFF files, made with libtiff: each kind of page read with its samples as
// stored and written back 8-bit, deflate with the predictor; what a result
// keeps (profile, XMP, resolution, orientation, the EXIF directory); pages
// after the first.
#include <tiff.h>

#include <algorithm>
#include <string>

#include "format_test.h"

namespace brenvik_tool_test {
namespace {

// TIFF: each kind of page read with its samples as stored; results 8-bit,
// deflate with the predictor, straight alpha.
struct TiffCase {
  const char* name;
  TiffColour colour;
  // Bits per stored sample. Below 8, tiff_source limits a gray picture to the levels this depth
  // can hold, or a palette picture to the number of entries.
  int bits;
  TiffAlpha alpha;
  bool separate, tiled;
  uint16_t compression;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TiffCase. Failures then show the case's name instead of its raw bytes.
void PrintTo(const TiffCase& c, std::ostream* os) { *os << c.name; }

// check_read picks its comparison from the compression and alpha given here. Any row that is
// neither JPEG nor premultiplied must come back exactly, so another lossy compression would need a
// branch of its own there.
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
    // The picture must not use more colours than the palette has entries. Blocks of 5 by 4 pixels
    // share an index, which runs up to 7 + 3 * 7 = 28 here: 4 bits wrap it at 16, while 8 bits
    // leave it as it is. Red is 17 * i modulo 256, which differs for every index below 256, so no
    // two entries coincide.
    const unsigned colours = 1u << c.bits;
    source = make_picture(37, 29, [=](uint32_t x, uint32_t y) {
      const unsigned i = (x / 5 + 3 * (y / 4)) % colours;
      return Rgba{static_cast<uint8_t>(17 * i), static_cast<uint8_t>(255 - 13 * i),
                  static_cast<uint8_t>(90 + 7 * i), 255};
    });
  } else if (c.colour == TiffColour::kGray || c.colour == TiffColour::kMinIsWhite) {
    // Graying comes first because the rounding below reads only the red channel and copies its
    // result to all three.
    source = grayed(source);
    if (c.bits < 8) {
      const unsigned top = (1u << c.bits) - 1;
      for (Rgba& p : source.pixels) {
        // Rounds to the nearest level the depth can store, then spreads that level back over 0 to
        // 255. At 4 bits, 100 gives (1500 + 127) / 255 = 6, and 6 * 255 / 15 = 102. At 1 bit, 127
        // becomes 0 and 128 becomes 255. Without this step the exact comparison in check_read
        // would fail on the depth's own rounding.
        p.r = p.g = p.b = static_cast<uint8_t>((p.r * top + 127) / 255 * 255 / top);
      }
    }
  }
  return c.alpha == TiffAlpha::kNone ? source : with_alpha(source);
}

// Colour times alpha, rounded as a premultiplying writer does.
Picture premultiplied(Picture picture) {
  for (Rgba& p : picture.pixels) {
    // Adding 127 makes the integer division round to nearest: 200 at alpha 128 gives 25727 / 255 =
    // 100. Alpha 255 leaves a colour unchanged and alpha 0 turns it into 0, whatever it was.
    for (uint8_t* c : {&p.r, &p.g, &p.b}) *c = static_cast<uint8_t>((*c * p.a + 127) / 255);
  }
  return picture;
}

// The steps round_trip needs for one row of kTiffCases. It holds the case by reference, so the
// parameter has to outlive it.
struct TiffKindTrip {
  const TiffCase& c;

  std::string original() const { return "in.tif"; }
  std::string result() const { return "out.tif"; }

  Picture source() const { return tiff_source(c); }

  void write_original(const std::string& path, const Picture& source) const {
    TiffSpec spec;
    spec.colour = c.colour;
    spec.bits = c.bits;
    spec.alpha = c.alpha;
    spec.separate = c.separate;
    spec.tiled = c.tiled;
    spec.compression = c.compression;
    write_tiff(path, source, spec);
  }

  // Compares the decoded pixels with the source as strictly as the case allows, and with libtiff's
  // own reading of the same file where that is comparable. A failed ASSERT here leaves only this
  // method, not the test that called it.
  void check_read(const std::string& path, const brenvik_tool::Picture& picture,
                  const Picture& decoded, const Picture& source) const {
    TiffFile reference;
    ASSERT_TRUE(read_tiff(path, &reference));
    EXPECT_STREQ(brenvik_tool::result_extension(picture), ".tif");
    EXPECT_EQ(picture.note, "");
    if (c.compression == COMPRESSION_JPEG) {
      // libtiff's own RGBA reader decodes through libjpeg just the same.
      EXPECT_EQ(largest_difference(decoded, reference.rgba_reader), 0);
      // JPEG is lossy, so the source is only matched within 40 levels; the strict check is the one
      // against libtiff above.
      EXPECT_LE(largest_difference(decoded, source), 40);
    } else if (c.alpha == TiffAlpha::kPremultiplied) {
      // Dividing by a small alpha cannot bring back the exact colour, so both sides are compared
      // after multiplying. Colour 200 at alpha 10 is stored as 8, which may be read back as 204;
      // multiplied again, both give 8. Where alpha is 0, any colour passes.
      EXPECT_EQ(largest_difference(premultiplied(decoded), premultiplied(source)), 0);
    } else {
      EXPECT_EQ(largest_difference(decoded, source), 0);
      // libtiff's RGBA reader gets 16-bit gray tiles wrong.
      if (c.alpha == TiffAlpha::kNone && c.bits <= 8) {
        // Pages with alpha are skipped too, since libtiff's RGBA interface returns colour
        // multiplied by alpha while the decoded picture holds it straight.
        EXPECT_EQ(largest_difference(decoded, reference.rgba_reader), 0);
      }
    }
  }

  // The result is held against what was read, not against the source, so losses from JPEG or from
  // undoing premultiplied alpha are not counted a second time.
  Picture result_pixels(const Picture& decoded) const { return decoded; }

  void check_result(const std::string& path, const Picture& pixels) const {
    TiffFile result;
    ASSERT_TRUE(read_tiff(path, &result));
    // Palette pages count as colour, so they are expected back as three RGB samples. A
    // min-is-white page is expected back as min-is-black, with its pixel values, not its stored
    // bits, unchanged.
    const bool gray = c.colour == TiffColour::kGray || c.colour == TiffColour::kMinIsWhite;
    // One or three colour samples, plus one for alpha: gray with alpha gives 2, a palette page 3,
    // RGB with alpha 4.
    EXPECT_EQ(result.samples, (gray ? 1 : 3) + (c.alpha == TiffAlpha::kNone ? 0 : 1));
    EXPECT_EQ(result.bits, 8);
    EXPECT_EQ(result.photometric, gray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    EXPECT_EQ(result.compression, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_EQ(result.predictor, PREDICTOR_HORIZONTAL);
    // Premultiplied input is also expected back as straight alpha; 0 stands for a result without
    // an extra sample.
    EXPECT_EQ(result.extra_sample, c.alpha == TiffAlpha::kNone ? 0 : EXTRASAMPLE_UNASSALPHA);
    EXPECT_EQ(largest_difference(result.pixels, pixels), 0);
  }
};

class TiffKindTest : public PictureFileTest, public ::testing::WithParamInterface<TiffCase> {};

TEST_P(TiffKindTest, IsReadAsStoredAndWrittenBackAsDeflate) {
  round_trip(TiffKindTrip{GetParam()});
}

INSTANTIATE_TEST_SUITE_P(Tiff, TiffKindTest, ::testing::ValuesIn(kTiffCases));

// What a TIFF result keeps: the ICC profile where the stored colour space
// fits it, the XMP packet, the resolution and the orientation (as EXIF for
// other formats).
struct TiffKeptCase {
  const char* name;
  // The colour space signature of an ICC profile is four bytes long, hence the space that pads
  // "RGB ".
  const char* icc_space;
  // Whether the pixels given to the result are gray, independently of the page that was read.
  bool gray_pixels;
  int samples;
  bool icc_kept;
};

void PrintTo(const TiffKeptCase& c, std::ostream* os) { *os << c.name; }

// The profile decides what fits. An RGB profile stays with gray pixels because the result keeps
// three samples, while a gray profile cannot describe three-sample colour and is dropped.
const TiffKeptCase kTiffKept[] = {
    {"rgb_profile_colour", "RGB ", false, 3, true},
    {"rgb_profile_gray_result", "RGB ", true, 3, true},
    {"gray_profile_gray_result", "GRAY", true, 1, true},
    {"gray_profile_colour_result", "GRAY", false, 3, false},
};

struct TiffKeptTrip {
  const TiffKeptCase& c;
  // Filled by write_original and read again by check_result, so both must run on the same object
  // and in that order. This is why write_original is not const here.
  TiffSpec spec;

  std::string original() const { return "in.tif"; }
  std::string result() const { return "out.tif"; }

  Picture source() const { return colourful(30, 20); }

  void write_original(const std::string& path, const Picture& source) {
    spec.colour = std::string(c.icc_space) == "GRAY" ? TiffColour::kGray : TiffColour::kRgb;
    spec.compression = COMPRESSION_LZW;
    spec.meta.icc = make_icc_profile(c.icc_space, 3000);
    // The array's closing zero is not part of the packet, hence the one byte less.
    spec.meta.xmp.assign(kXmpPacket, kXmpPacket + sizeof kXmpPacket - 1);
    // Orientation 6 means a quarter turn for display, so the 30 by 20 page must be read as 20
    // wide. A square page would not show whether it was turned.
    spec.meta.orientation = 6;
    spec.meta.dpi = 300;
    write_tiff(path, source, spec);
  }

  void check_read(const std::string&, const brenvik_tool::Picture& picture, const Picture&,
                  const Picture&) const {
    // Read upright: turned, and saying so for every format's results.
    EXPECT_EQ(picture.pixels->bitmap.info.width, 20u);
    EXPECT_EQ(brenvik_tool::exif_orientation(picture.kept->exif), 1u);
  }

  Picture result_pixels(const Picture&) const {
    // Fresh pixels, not the decoded ones, which are turned. This lets a gray page lead to a colour
    // result and an RGB page to a gray one.
    return c.gray_pixels ? grayed(colourful(30, 20)) : colourful(30, 20);
  }

  void check_result(const std::string& path, const Picture& pixels) const {
    TiffFile result;
    ASSERT_TRUE(read_tiff(path, &result));
    EXPECT_EQ(result.samples, c.samples);
    // A dropped profile is expected to be missing altogether, so the result is compared with empty
    // bytes.
    EXPECT_EQ(result.meta.icc, c.icc_kept ? spec.meta.icc : Bytes());
    EXPECT_EQ(result.meta.xmp, spec.meta.xmp);
    EXPECT_EQ(result.meta.orientation, 0) << "upright: no tag";
    EXPECT_EQ(result.meta.dpi, 300);
    EXPECT_EQ(largest_difference(result.pixels, pixels), 0);
  }
};

class TiffKeptTest : public PictureFileTest, public ::testing::WithParamInterface<TiffKeptCase> {};

TEST_P(TiffKeptTest, ResultCarriesWhatFits) { round_trip(TiffKeptTrip{GetParam(), {}}); }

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
    // A reference into the picture, not a copy: the picture has to live until the JPEG comparison
    // at the end of the loop.
    const Bytes& exif = picture.kept->exif;
    EXPECT_EQ(brenvik_tool::exif_orientation(exif), 1u) << "read upright";
    // The search takes in the whole array with its closing zero, as EXIF text values end in one.
    EXPECT_NE(std::search(exif.begin(), exif.end(), kExifDate, kExifDate + sizeof kExifDate),
              exif.end());
    EXPECT_NE(std::search(exif.begin(), exif.end(), kTiffMake, kTiffMake + sizeof kTiffMake),
              exif.end());
    const char kMakerNote[] = "ABCD";
    // Only the four letters are searched for, without the terminator, so the note is found even if
    // other bytes follow it.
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
    // The JPEG must carry the kept EXIF byte for byte, whichever byte order the TIFF had.
    EXPECT_EQ(jpeg.meta.exif, exif);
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
  // The result holds one page, so the pages left out on reading do not come back on writing.
  EXPECT_EQ(result.pages, 1);
}

TEST_F(ToolOnJpegTest, TiffPagesLeftOutAreANoteNotAFailure) {
  TiffSpec spec;
  spec.pages = 2;
  write_tiff(path("scan.tif"), colourful(20, 10), spec);
  // Runs the tool itself, where the test above calls the reader directly. The note must reach the
  // error output with the path as given on the command line, and the exit status must stay 0.
  const Run result = run({"-m", "sepia", "-o", "res", "scan.tif"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("brenvik: 'scan.tif' has more than one page; only the first is "
                            "converted\n"),
            std::string::npos)
      << result.err;
  TiffFile out;
  // A note alone would not prove the conversion went on, so the result must also exist and be
  // readable as a TIFF.
  EXPECT_TRUE(read_tiff(path("res/scan-sepia.tif"), &out));
}

}  // namespace
}  // namespace brenvik_tool_test
