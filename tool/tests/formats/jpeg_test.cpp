// JPEG files of every kind the tool reads, made with libjpeg: read as
// libjpeg decodes them, written back in their kind at the quality asked,
// with what a result keeps of them; files whose work is out of proportion.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "format_test.h"

namespace brenvik_tool_test {
namespace {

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

struct JpegKindTrip {
  const JpegCase& c;
  JpegFile reference;

  std::string original() const { return "in.jpg"; }
  std::string result() const { return "out.jpg"; }

  // Not a whole number of blocks either way: the edges need padding.
  Picture source() const {
    return c.kind == JpegKind::kGray ? grayed(colourful(37, 29)) : colourful(37, 29);
  }

  void write_original(const std::string& path, const Picture& source) const {
    JpegSpec spec;
    spec.kind = c.kind;
    spec.h_sampling = c.h_sampling;
    spec.v_sampling = c.v_sampling;
    spec.progressive = c.progressive;
    spec.arithmetic = c.arithmetic;
    write_jpeg(path, source, spec);
  }

  void check_read(const std::string& path, const brenvik_tool::Picture& picture,
                  const Picture& decoded, const Picture& source) {
    ASSERT_TRUE(read_jpeg(path, &reference));
    EXPECT_STREQ(brenvik_tool::result_extension(picture), ".jpg");
    EXPECT_EQ(largest_difference(decoded, reference.pixels), 0);
    EXPECT_LE(largest_difference(decoded, source), 40) << "far from what was written";
  }

  // A result of the same pixels: a JPEG of the original's kind, with its
  // subsampling (or the nearest one libjpeg writes), close to them.
  Picture result_pixels(const Picture& decoded) const { return decoded; }

  void check_result(const std::string& path, const Picture& pixels) const {
    JpegFile result;
    ASSERT_TRUE(read_jpeg(path, &result));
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
    EXPECT_LE(largest_difference(result.pixels, pixels), 40);
  }
};

class JpegKindTest : public PictureFileTest, public ::testing::WithParamInterface<JpegCase> {};

TEST_P(JpegKindTest, IsReadAsLibjpegDecodesItAndWrittenBackInKind) {
  round_trip(JpegKindTrip{GetParam(), {}});
}

INSTANTIATE_TEST_SUITE_P(Jpeg, JpegKindTest, ::testing::ValuesIn(kJpegCases));

bool read_jpeg_pixels(const std::string& path, Picture* pixels) {
  JpegFile file;
  if (!read_jpeg(path, &file)) return false;
  *pixels = file.pixels;
  return true;
}

TEST_F(PictureFileTest, JpegResultsAreWrittenAtTheQualityAsked) {
  const Picture source = colourful(64, 48);
  write_jpeg(path("in.jpg"), source, JpegSpec());
  const brenvik_tool::Picture picture = read("in.jpg");
  write_at_qualities(picture, source, ".jpg", {{30, 60}, {90, 24}, {100, 24}}, read_jpeg_pixels);
}

// What a JPEG result keeps of its original, for results of colour and of
// gray pixels: the EXIF (thumbnail link cut, orientation 1 as read upright), the XMP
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

struct JpegKeptTrip {
  const KeptCase& c;
  JpegSpec spec;

  std::string original() const { return "in.jpg"; }
  std::string result() const { return "out.jpg"; }

  Picture source() const {
    return c.kind == JpegKind::kGray ? grayed(colourful(40, 24)) : colourful(40, 24);
  }

  void write_original(const std::string& path, const Picture& source) {
    spec.kind = c.kind;
    spec.meta.exif = make_exif(6);
    spec.meta.xmp.assign(kXmpPacket, kXmpPacket + sizeof kXmpPacket - 1);
    if (c.icc_space[0] != '\0') {
      spec.meta.icc = make_icc_profile(c.icc_space, c.icc_payload);
    }
    spec.meta.jfif = false;  // as cameras write them: EXIF first
    write_jpeg(path, source, spec);
  }

  void check_read(const std::string&, const brenvik_tool::Picture&, const Picture&,
                  const Picture&) const {}

  Picture result_pixels(const Picture&) const {
    return c.gray_pixels ? grayed(colourful(40, 24)) : colourful(40, 24);
  }

  void check_result(const std::string& path, const Picture& pixels) const {
    JpegFile result;
    ASSERT_TRUE(read_jpeg(path, &result));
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
};

class JpegKeptTest : public PictureFileTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(JpegKeptTest, ResultCarriesWhatFits) { round_trip(JpegKeptTrip{GetParam(), {}}); }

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

// A one-component JPEG is known gray from its header, the others' content
// is looked for in their pixels; the run hands what it knows to the
// writers. A colour JPEG taken for gray would lose its frame result's
// colour, a gray one's sepia result is colour all the same.
TEST_F(ToolOnJpegTest, ResultsAreStoredAsTheirPixelsNeedWhateverTheKind) {
  const Picture levels = make_picture(48, 32, [](uint32_t x, uint32_t y) {
    const auto v = static_cast<uint8_t>(40 + 4 * x + y);
    return Rgba{v, v, v, 255};
  });
  const Picture colour = colourful(48, 32);
  struct Case {
    const char* name;
    JpegKind kind;
    const Picture& picture;
    uint16_t orientation;
    int grises, sepia, marco;  // each result's components
  };
  const Case cases[] = {
      {"gray", JpegKind::kGray, levels, 1, 1, 3, 1},
      {"gray, turned", JpegKind::kGray, levels, 6, 1, 3, 1},
      {"YCbCr of gray levels", JpegKind::kYcc, levels, 1, 1, 3, 1},
      {"YCbCr", JpegKind::kYcc, colour, 1, 1, 3, 3},
      {"YCbCr, turned", JpegKind::kYcc, colour, 8, 1, 3, 3},
      {"RGB", JpegKind::kRgb, colour, 1, 1, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpegSpec spec;
    spec.kind = c.kind;
    spec.meta.exif = make_exif(c.orientation);
    write_jpeg(path("photo.jpg"), c.picture, spec);
    const Run result = run({"--out", "res", "photo.jpg"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::pair<const char*, int> results[] = {
        {"photo-grises.jpg", c.grises}, {"photo-sepia.jpg", c.sepia}, {"photo-marco.jpg", c.marco}};
    for (const auto& [name, components] : results) {
      JpegFile out;
      ASSERT_TRUE(read_jpeg(path(std::string("res/") + name), &out));
      EXPECT_EQ(out.components, components) << name;
    }
    fs::remove_all(dir_ / "res");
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

}  // namespace
}  // namespace brenvik_tool_test
