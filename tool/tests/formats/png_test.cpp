// PNG files, made with libpng: results stored in the smallest layout that
// holds their pixels, with the original's colour chunks, EXIF and XMP; one
// zlib stream whatever the threads; text chunks that claim too much.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "format_test.h"

namespace brenvik_tool_test {
namespace {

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

struct PngKeptTrip {
  const PngCase& c;
  PngMeta meta;

  std::string original() const { return "in.png"; }
  std::string result() const { return "out.png"; }

  Picture source() const {
    Picture source = colourful(33, 21);
    if ((c.original_type & PNG_COLOR_MASK_COLOR) == 0) source = grayed(source);
    if ((c.original_type & PNG_COLOR_MASK_ALPHA) != 0) source = with_alpha(source);
    return source;
  }

  void write_original(const std::string& path, const Picture& source) {
    meta.exif = make_exif(8);
    meta.xmp = kXmpPacket;
    if (c.icc_space[0] != '\0') {
      meta.icc = make_icc_profile(c.icc_space, 1000);
      meta.icc_name = "Camera space";
    }
    write_png_with(path, source, c.original_type, meta);
  }

  void check_read(const std::string&, const brenvik_tool::Picture& picture, const Picture&,
                  const Picture&) const {
    EXPECT_STREQ(brenvik_tool::result_extension(picture), ".png");
  }

  Picture result_pixels(const Picture&) const {
    Picture pixels = colourful(33, 21);
    if (c.gray_pixels) pixels = grayed(pixels);
    if (!c.opaque_pixels) pixels = with_alpha(pixels);
    return pixels;
  }

  void check_result(const std::string& path, const Picture& pixels) const {
    PngFile result;
    ASSERT_TRUE(read_png_meta(path, &result));
    EXPECT_EQ(result.color_type, c.result_type);
    EXPECT_EQ(result.bit_depth, 8);
    Picture back;
    ASSERT_TRUE(read_rgba_png(path, &back));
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
};

class PngKeptTest : public PictureFileTest, public ::testing::WithParamInterface<PngCase> {};

TEST_P(PngKeptTest, ResultIsStoredSmallWithWhatFits) { round_trip(PngKeptTrip{GetParam(), {}}); }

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

}  // namespace
}  // namespace brenvik_tool_test
