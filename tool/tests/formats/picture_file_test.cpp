// The picture formats through their one interface (picture_file.h): the
// sample, readers and writers on several threads, results in a stream in
// memory, the files every format refuses; and the tool itself on files of
// any format, told by their content, from a pipe, at the pixel limit.
#include <png.h>
#include <sys/stat.h>
#include <tiff.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "format_test.h"

namespace brenvik_tool_test {
namespace {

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

// Files the tool refuses, each with one line naming it.
struct BadFile {
  const char* name;
  void (*make)(const std::string& path);
  const char* message;  // after the quoted file name's position: see expected()
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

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
    {"empty", [](const std::string& p) { std::ofstream(p).flush(); }, "'@' is empty"},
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
    {"animated_webp_with_garbage_in_its_first_frame",
     [](const std::string& p) {
       write_animated_webp(p, colourful(64, 64), /*lossless=*/true);
       overwrite_at(p, 0.3, "\xff\xff\xff\xff\xff\xff\xff\xff");
     },
     "cannot decode '@': the WebP data is corrupt"},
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

// A picture of 2^26 pixels in a 1-bit palette file of a few kilobytes, converted three ways at once takes the original's pixels
// and three results' (16 bytes a pixel) and buffers that do not grow with
// the picture: results are written from their pixels, PNG rows a band at a
// time. The estimate pictures are admitted by covers it.
TEST_F(ToolRunTest, PictureAtThePixelLimitTakesSixteenBytesAPixel) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory grows with the picture";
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

}  // namespace
}  // namespace brenvik_tool_test
