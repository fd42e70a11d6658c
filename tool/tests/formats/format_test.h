// What the tests of the picture formats share: a folder of their own for
// each test, the tool's reader and writer called on files in it, the tool
// itself run in it, pictures to make originals of, and the round trip that
// every format's kinds of file take.
#ifndef BRENVIK_TOOL_TESTS_FORMAT_TEST_H
#define BRENVIK_TOOL_TESTS_FORMAT_TEST_H

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "heif_fixtures.h"
#include "picture_fixtures.h"
#include "png_fixtures.h"
#include "tool/src/formats/picture_file.h"
#include "tool/src/formats/picture_format.h"
#include "webp_tiff_fixtures.h"

namespace brenvik_tool_test {

namespace fs = std::filesystem;

// Whether the tests run under AddressSanitizer or ThreadSanitizer, whose
// shadow memory and allocators change what memory figures and fills show.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRENVIK_TESTS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRENVIK_TESTS_SANITIZED 1
#endif
#if defined(BRENVIK_TESTS_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
using brenvik_tool::WriteOptions;
using host_platform::OwnedBitmap;

// A smooth colourful test picture whose channels differ everywhere, so that
// a swapped or dropped channel shows.
Picture colourful(uint32_t width, uint32_t height);
Picture with_alpha(Picture picture);
Picture grayed(Picture picture);

Picture from_bitmap(OwnedBitmap& bitmap);
std::unique_ptr<OwnedBitmap> to_bitmap(const Picture& picture);

// The largest difference of any channel between two pictures of one size.
int largest_difference(const Picture& a, const Picture& b);

// Peak signal to noise ratio of `b` against `a` over all four channels, in
// dB; 99 when they are equal.
double psnr(const Picture& a, const Picture& b);

// The EXIF a result carries: the original's, without its thumbnail link,
// saying upright (orientation 1), as the pixels are read turned upright.
Bytes as_carried(Bytes tiff);

// Good files of 64 x 64 colourful pixels.
void good_jpeg(const std::string& path, bool progressive = false);
void good_heif(const std::string& path, bool avif = false);

// How a child process that read a picture went.
struct ChildRead {
  bool finished = false;  // exited by itself, not killed (by RLIMIT_CPU, say)
  bool read = false;      // read_picture() succeeded
  std::string error;      // what it said when it did not
  long peak_kilobytes = 0;
  double cpu_seconds = 0;
};

// Reads the picture at `file` in a child process, which is killed once it
// has used `cpu_limit` seconds of processor time.
ChildRead read_in_child(const std::string& file, rlim_t cpu_limit = RLIM_INFINITY);

// The peak resident memory, in kilobytes, of a child process that reads the
// picture at `file` and must succeed; -1 when it fails.
long peak_kilobytes_reading(const std::string& file);

class PictureFileTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Reads `name`, failing the test when the tool cannot.
  brenvik_tool::Picture read(const std::string& name);

  // Writes `pixels` as a result of `original` to `name`.
  void write(const std::string& name, const brenvik_tool::Picture& original, const Picture& pixels,
             const WriteOptions& options = WriteOptions());

  // The round trip a format's kind of file takes, each step as `trip` says
  // for its format and case: the original is written from `trip.source()`
  // to `trip.original()` (by the format's own library), read by the tool and
  // checked (`check_read`, which may compare it with that library's
  // decoding); then `trip.result_pixels()` of what the tool decoded are
  // written as a result to `trip.result()` and checked (`check_result`).
  template <typename Trip>
  void round_trip(Trip trip) {
    const Picture source = trip.source();
    trip.write_original(path(trip.original()), source);
    if (HasFatalFailure()) return;
    const brenvik_tool::Picture picture = read(trip.original());
    ASSERT_NE(picture.pixels, nullptr);
    const Picture decoded = from_bitmap(*picture.pixels);
    trip.check_read(path(trip.original()), picture, decoded, source);
    if (HasFatalFailure()) return;
    const Picture pixels = trip.result_pixels(decoded);
    write(trip.result(), picture, pixels);
    if (HasFatalFailure()) return;
    trip.check_result(path(trip.result()), pixels);
  }

  // A result of `picture` written at each quality, read back by
  // `read_back(path, &pixels)`, must be within its tolerance of `source`,
  // and larger the higher the quality (0, the default, aside). Returns each
  // result's bytes by quality.
  struct Quality {
    int quality;
    int tolerance;  // largest difference from the source
  };
  template <typename ReadBack>
  std::map<int, Bytes> write_at_qualities(const brenvik_tool::Picture& picture,
                                          const Picture& source, const std::string& ending,
                                          const std::vector<Quality>& qualities,
                                          ReadBack read_back) {
    std::map<int, Bytes> files;
    for (const Quality& q : qualities) {
      SCOPED_TRACE(q.quality);
      WriteOptions options;
      options.quality = q.quality;
      const std::string name = "q" + std::to_string(q.quality) + ending;
      write(name, picture, source, options);
      Picture back;
      if (!read_back(path(name), &back)) {
        ADD_FAILURE() << "cannot read back " << name;
        return files;
      }
      EXPECT_LE(largest_difference(back, source), q.tolerance);
      files[q.quality] = read_bytes(path(name));
    }
    const Bytes* smaller = nullptr;
    for (const Quality& q : qualities) {
      if (q.quality == 0) continue;
      if (smaller != nullptr) {
        EXPECT_LT(smaller->size(), files[q.quality].size()) << "quality " << q.quality;
      }
      smaller = &files[q.quality];
    }
    return files;
  }

  fs::path dir_;
};

// The tool itself, run in a child.
class ToolRunTest : public PictureFileTest {
 protected:
  struct Run {
    int status = -1;
    std::string err;
    long peak_kilobytes = -1;  // the child's peak resident memory
  };

  Run run(const std::vector<std::string>& args);
};

// The tool itself on files of each format.
class ToolOnJpegTest : public ToolRunTest {};

}  // namespace brenvik_tool_test

#endif
