/*
 * Turns in-memory pictures into PNG files through libpng's low-level writer and reads them back
 * through its simplified png_image interface. The writers share one path: each fills a WriteJob
 * with header, rows and optional palette or key colour, then write_job opens the file and
 * run_write makes the libpng calls in the order PNG chunks need. libpng errors become test
 * failures and come back as a false result by longjmp. The last function copies small files a test
 * left behind into a seed folder named by the environment.
 */
#include "png_fixtures.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

namespace brenvik_tool_test {
namespace {

// What the setjmp frame changes lives here, outside it.
struct WriteJob {
  std::FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<std::vector<png_byte>>* rows = nullptr;
  // One pointer per picture row, as png_write_image needs; stays empty when only the first row is
  // written.
  std::vector<png_bytep> row_pointers;
  std::vector<png_color>* palette = nullptr;
  // Must be set whenever palette is, since run_write dereferences it then; an empty vector means
  // no tRNS chunk.
  std::vector<png_byte>* palette_alpha = nullptr;
  png_color_16 key{};
  bool has_key = false;
  uint32_t width = 0, height = 0;
  Layout layout{};
  bool first_row_only = false;
};

// Needs job.png, job.info and job.file set up by write_job. Keeps no locals with destructors,
// because the longjmp from fail_png would skip them.
bool run_write(WriteJob& job) {
  if (setjmp(png_jmpbuf(job.png))) return false;
  png_init_io(job.png, job.file);
  // Stored uncompressed, the first row alone fills IDAT chunks that libpng
  // writes out before the picture is complete.
  if (job.first_row_only) png_set_compression_level(job.png, 0);
  png_set_IHDR(job.png, job.info, job.width, job.height, job.layout.bit_depth,
               job.layout.color_type,
               job.layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (job.palette != nullptr) {
    png_set_PLTE(job.png, job.info, job.palette->data(), static_cast<int>(job.palette->size()));
    // tRNS may be shorter than the palette: entries past its end count as opaque.
    if (!job.palette_alpha->empty()) {
      png_set_tRNS(job.png, job.info, job.palette_alpha->data(),
                   static_cast<int>(job.palette_alpha->size()), nullptr);
    }
  }
  if (job.has_key) png_set_tRNS(job.png, job.info, nullptr, 0, &job.key);
  png_write_info(job.png, job.info);
  // Returning without png_write_end leaves the file without its remaining rows and its IEND chunk.
  if (job.first_row_only) {
    png_write_row(job.png, (*job.rows)[0].data());
    return true;
  }
  // Handles the Adam7 passes itself, so the rows hold whole, non-interlaced lines in either case.
  png_write_image(job.png, job.row_pointers.data());
  png_write_end(job.png, nullptr);
  return true;
}

// libpng's error handler must not return, so it records the failure and jumps back to the setjmp
// in run_write.
void fail_png(png_structp png, png_const_charp message) {
  ADD_FAILURE() << "libpng: " << message;
  png_longjmp(png, 1);
}

// Owns the file and the libpng structs and releases them whether or not run_write succeeds. After
// a failure, what was already written stays on disk.
bool write_job(const std::string& path, WriteJob& job) {
  job.file = std::fopen(path.c_str(), "wb");
  if (job.file == nullptr) {
    ADD_FAILURE() << "cannot create " << path;
    return false;
  }
  job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail_png, nullptr);
  job.info = png_create_info_struct(job.png);
  const bool ok = run_write(job);
  png_destroy_write_struct(&job.png, &job.info);
  std::fclose(job.file);
  return ok;
}

// Puts `value` (of `depth` bits) at sample position `index` of a row.
void put_sample(std::vector<png_byte>& row, size_t index, int depth, unsigned value) {
  // PNG stores 16-bit samples high byte first.
  if (depth == 16) {
    row[2 * index] = static_cast<png_byte>(value >> 8);
    row[2 * index + 1] = static_cast<png_byte>(value);
  } else if (depth == 8) {
    row[index] = static_cast<png_byte>(value);
  } else {
    // Samples below 8 bits are packed from the high bits down: at depth 2, index 5 starts at bit
    // 10, so it goes into byte 1 shifted left by 4. The OR relies on rows that start as zeros and
    // on each position being written once.
    const size_t bit = index * depth;
    const int shift = 8 - depth - static_cast<int>(bit % 8);
    row[bit / 8] |= static_cast<png_byte>(value << shift);
  }
}

// A byte of the picture as a sample of `depth` bits.
unsigned to_depth(uint8_t byte, int depth) {
  // Repeats the byte in both halves, so 0xAB becomes 0xABAB and 255 becomes 65535.
  if (depth == 16) return byte * 257u;
  // At depth 4 the maximum is 15 and levels lie 17 apart, so 51 becomes 3, while 50 fails the
  // test.
  const unsigned max = (1u << depth) - 1;
  EXPECT_EQ(byte % (255 / max), 0u) << "level not representable in " << depth << " bits";
  return byte / (255 / max);
}

}  // namespace

Picture make_picture(uint32_t width, uint32_t height,
                     const std::function<Rgba(uint32_t x, uint32_t y)>& colour) {
  Picture picture;
  picture.width = width;
  picture.height = height;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) picture.pixels.push_back(colour(x, y));
  }
  return picture;
}

void write_png(const std::string& path, const Picture& picture, const Layout& layout) {
  const bool palette = layout.color_type == PNG_COLOR_TYPE_PALETTE;
  // The palette type also has the colour bit set, so it doesn't count as gray.
  const bool gray = (layout.color_type & PNG_COLOR_MASK_COLOR) == 0;
  const bool alpha = (layout.color_type & PNG_COLOR_MASK_ALPHA) != 0;
  const int channels = palette ? 1 : (gray ? 1 : 3) + (alpha ? 1 : 0);
  // Rounds up to whole bytes: 10 pixels of 1-bit gray take 2 bytes.
  const size_t row_bytes = (static_cast<size_t>(picture.width) * channels * layout.bit_depth + 7) / 8;

  WriteJob job;
  job.width = picture.width;
  job.height = picture.height;
  job.layout = layout;
  std::vector<std::vector<png_byte>> rows(picture.height, std::vector<png_byte>(row_bytes, 0));
  std::vector<png_color> colours;
  std::vector<png_byte> colour_alpha;
  std::map<uint32_t, unsigned> index_of;

  for (uint32_t y = 0; y < picture.height; ++y) {
    for (uint32_t x = 0; x < picture.width; ++x) {
      const Rgba p = picture.at(x, y);
      if (palette) {
        // Alpha is part of the key, so one RGB colour with two alphas takes two palette entries.
        // Indices follow first appearance.
        const uint32_t key = static_cast<uint32_t>(p.r) << 24 | p.g << 16 | p.b << 8 | p.a;
        auto found = index_of.find(key);
        if (found == index_of.end()) {
          found = index_of.emplace(key, static_cast<unsigned>(colours.size())).first;
          colours.push_back(png_color{p.r, p.g, p.b});
          colour_alpha.push_back(p.a);
        }
        put_sample(rows[y], x, layout.bit_depth, found->second);
        continue;
      }
      if (!alpha && p.a != 255) {
        ASSERT_TRUE(layout.key_transparent && p.a == 0) << "alpha not representable";
        // Every transparent pixel sets the key again, which is harmless only because they all
        // share one colour.
        job.has_key = true;
        job.key.red = static_cast<png_uint_16>(to_depth(p.r, layout.bit_depth));
        job.key.green = static_cast<png_uint_16>(to_depth(p.g, layout.bit_depth));
        job.key.blue = static_cast<png_uint_16>(to_depth(p.b, layout.bit_depth));
        // libpng takes the key from gray or from red, green and blue depending on the colour type,
        // so both are filled.
        job.key.gray = job.key.red;
      }
      if (gray) {
        ASSERT_TRUE(p.r == p.g && p.g == p.b) << "not gray";
      }
      const uint8_t samples[4] = {p.r, p.g, p.b, p.a};
      // Puts alpha right after the gray level, so channel 1 of gray with alpha reads p.a.
      const uint8_t gray_samples[2] = {p.r, p.a};
      const uint8_t* source = gray ? gray_samples : samples;
      for (int c = 0; c < channels; ++c) {
        put_sample(rows[y], static_cast<size_t>(x) * channels + c, layout.bit_depth,
                   to_depth(source[c], layout.bit_depth));
      }
    }
  }
  if (palette) {
    ASSERT_LE(colours.size(), size_t{1} << layout.bit_depth) << "too many colours";
    // Trailing opaque entries need no tRNS entry.
    while (!colour_alpha.empty() && colour_alpha.back() == 255) colour_alpha.pop_back();
    job.palette = &colours;
    job.palette_alpha = &colour_alpha;
  }
  job.rows = &rows;
  for (auto& row : rows) job.row_pointers.push_back(row.data());
  ASSERT_TRUE(write_job(path, job));
}

void write_first_row_only(const std::string& path, uint32_t width, uint32_t height) {
  WriteJob job;
  job.width = width;
  job.height = height;
  job.layout = Layout{PNG_COLOR_TYPE_RGB_ALPHA, 8};
  job.first_row_only = true;
  // One row is enough whatever the height, so a huge claimed height costs no memory here.
  std::vector<std::vector<png_byte>> rows(1, std::vector<png_byte>(4 * size_t{width}, 0x80));
  job.rows = &rows;
  ASSERT_TRUE(write_job(path, job));
}

void write_two_colour_png(const std::string& path, uint32_t width, uint32_t height) {
  // Keeps each row a whole number of bytes, one byte per 8-pixel cell.
  ASSERT_EQ(width % 8, 0u);
  WriteJob job;
  job.width = width;
  job.height = height;
  job.layout = Layout{PNG_COLOR_TYPE_PALETTE, 1};
  std::vector<png_color> colours = {png_color{200, 30, 40}, png_color{10, 220, 90}};
  std::vector<png_byte> opaque;
  job.palette = &colours;
  job.palette_alpha = &opaque;
  std::vector<std::vector<png_byte>> rows(height);
  for (uint32_t y = 0; y < height; ++y) {
    // Rows 0 to 63 start with 0x00 and rows 64 to 127 with 0xff; flipping every odd byte below
    // then gives a checkerboard.
    rows[y].assign(width / 8, (y / 64) % 2 == 0 ? 0x00 : 0xff);
    for (size_t i = 1; i < rows[y].size(); i += 2) rows[y][i] ^= 0xff;
    job.row_pointers.push_back(rows[y].data());
  }
  job.rows = &rows;
  ASSERT_TRUE(write_job(path, job));
}

bool read_rgba_png(const std::string& path, Picture* picture) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << path << ": " << image.message;
    return false;
  }
  // 8 bits a sample: the tool writes no other depth, and libpng would
  // convert a 16-bit file's samples from linear light.
  const bool eight_bits = (image.format & PNG_FORMAT_FLAG_LINEAR) == 0;
  // Does not stop the read: the picture is still filled for a 16-bit file, but the result is
  // false.
  EXPECT_TRUE(eight_bits) << path << " is not an 8-bit PNG (format " << image.format << ")";
  image.format = PNG_FORMAT_RGBA;
  picture->width = image.width;
  picture->height = image.height;
  picture->pixels.assign(static_cast<size_t>(image.width) * image.height, Rgba{});
  // Writes straight into the Rgba array, whose four bytes match PNG_FORMAT_RGBA's order; row
  // stride 0 means tightly packed rows.
  if (!png_image_finish_read(&image, nullptr, picture->pixels.data(), 0, nullptr)) {
    ADD_FAILURE() << path << ": " << image.message;
    return false;
  }
  return eight_bits;
}

void keep_as_fuzz_seeds(const std::string& dir) {
  namespace fs = std::filesystem;
  const char* seeds = std::getenv("BRENVIK_FUZZ_SEEDS");
  if (seeds == nullptr || seeds[0] == '\0') return;
  // Must run while a test is current, as its info is dereferenced.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string prefix = std::string(test->test_suite_name()) + "." + test->name();
  // Parameterised test names contain slashes, which would otherwise act as folders in the target
  // path.
  std::replace(prefix.begin(), prefix.end(), '/', '_');
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir, ignored)) {
    if (!entry.is_regular_file(ignored) || entry.file_size(ignored) > 64 * 1024) continue;
    // Flattens subfolders into the name, so a/b.png ends in a_b.png.
    std::string name = fs::relative(entry.path(), dir, ignored).string();
    std::replace(name.begin(), name.end(), '/', '_');
    fs::copy_file(entry.path(), fs::path(seeds) / (prefix + "-" + name),
                  fs::copy_options::overwrite_existing, ignored);
  }
}

}  // namespace brenvik_tool_test
