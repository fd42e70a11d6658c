/*
 * Makes synthetic pictures, moves them between the tests' Picture and the tool's OwnedBitmap, and
 * measures how far a decoded copy strays from its source. The fixture methods call the tool's
 * reader and writer in this process, on files in a folder that SetUp makes and TearDown deletes.
 * read_in_child and ToolRunTest::run fork instead, so that a crash, a CPU limit or a memory peak
 * belongs to one child and reaches the test as a status and usage figures.
 */
#include "format_test.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brenvik_tool_test {

// Red rises with x from 40, green falls with y from 220 and blue rises along the diagonal from 30,
// none of them wrapping. At 64 x 64 the last pixel is 217, 43, 128.
Picture colourful(uint32_t width, uint32_t height) {
  return make_picture(width, height, [=](uint32_t x, uint32_t y) {
    return Rgba{static_cast<uint8_t>(40 + 180 * x / width), static_cast<uint8_t>(220 - 180 * y / height),
                static_cast<uint8_t>(30 + 100 * (x + y) / (width + height)), 255};
  });
}

Picture with_alpha(Picture picture) {
  for (uint32_t y = 0; y < picture.height; ++y) {
    for (uint32_t x = 0; x < picture.width; ++x) {
      // Alpha stays within 56 to 255 and is never zero: x = 28, y = 3 gives 255 - 199 = 56.
      picture.at(x, y).a = static_cast<uint8_t>(255 - (x * 7 + y) % 200);
    }
  }
  return picture;
}

Picture grayed(Picture picture) {
  for (Rgba& p : picture.pixels) p.g = p.b = p.r;
  return picture;
}

Picture from_bitmap(OwnedBitmap& bitmap) {
  return make_picture(bitmap.bitmap.info.width, bitmap.bitmap.info.height,
                      [&](uint32_t x, uint32_t y) {
                        const uint8_t* p = bitmap.pixel(x, y);
                        return Rgba{p[0], p[1], p[2], p[3]};
                      });
}

std::unique_ptr<OwnedBitmap> to_bitmap(const Picture& picture) {
  auto bitmap = std::make_unique<OwnedBitmap>(picture.width, picture.height);
  for (uint32_t y = 0; y < picture.height; ++y) {
    for (uint32_t x = 0; x < picture.width; ++x) {
      const Rgba p = picture.at(x, y);
      uint8_t* out = bitmap->pixel(x, y);
      out[0] = p.r;
      out[1] = p.g;
      out[2] = p.b;
      out[3] = p.a;
    }
  }
  return bitmap;
}

int largest_difference(const Picture& a, const Picture& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  // EXPECT_EQ lets the function go on, so unequal pixel counts must leave before the loop indexes
  // both; 256 is more than two 8-bit channels can differ by.
  if (a.pixels.size() != b.pixels.size()) return 256;
  int largest = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const Rgba p = a.pixels[i], q = b.pixels[i];
    for (const int d : {p.r - q.r, p.g - q.g, p.b - q.b, p.a - q.a}) {
      largest = std::max(largest, std::abs(d));
    }
  }
  return largest;
}

// Works on a copy, so the caller's bytes stay as they were.
Bytes as_carried(Bytes tiff) {
  std::fill_n(tiff.begin() + kExifThumbnailLink, 4, 0);
  if (exif_orientation(tiff) != 0) tiff[19] = 1;  // make_exif's orientation value
  return tiff;
}

double psnr(const Picture& a, const Picture& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const Rgba p = a.pixels[i], q = b.pixels[i];
    for (const int d : {p.r - q.r, p.g - q.g, p.b - q.b, p.a - q.a}) sum += d * d;
  }
  const double mse = sum / (4.0 * static_cast<double>(a.pixels.size()));
  // Equal pictures would divide by zero, hence the fixed 99. With every channel off by 1, mse is 1
  // and the result about 48.1 dB.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

void good_jpeg(const std::string& path, bool progressive) {
  JpegSpec spec;
  spec.progressive = progressive;
  write_jpeg(path, colourful(64, 64), spec);
}

void good_heif(const std::string& path, bool avif) {
  HeifSpec spec;
  spec.avif = avif;
  write_heif(path, colourful(64, 64), spec);
}

// The child exits with 0 when the picture was read, 1 when it was refused and 2 when its own setup
// failed; 2 or death by a signal leaves `finished` false.
ChildRead read_in_child(const std::string& file, rlim_t cpu_limit) {
  ChildRead outcome;
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return outcome;
  const pid_t pid = fork();
  if (pid < 0) return outcome;
  if (pid == 0) {
    close(pipe_ends[0]);
    const rlimit limit{cpu_limit, cpu_limit};
    if (setrlimit(RLIMIT_CPU, &limit) != 0) _exit(2);
    brenvik_tool::Picture picture;
    std::string error;
    const bool read = brenvik_tool::read_picture(file, &picture, &error);
    if (!error.empty() && write(pipe_ends[1], error.data(), error.size()) < 0) _exit(2);
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    _exit(read ? 0 : 1);
  }
  // While the parent holds a write end, the loop below never sees end of file. Draining before
  // wait4 keeps a child whose message overfills the pipe from blocking forever.
  close(pipe_ends[1]);
  char buffer[512];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    outcome.error.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_ends[0]);
  int wait_status = 0;
  rusage usage{};
  if (wait4(pid, &wait_status, 0, &usage) != pid) return outcome;
  outcome.finished = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) <= 1;
  outcome.read = outcome.finished && WEXITSTATUS(wait_status) == 0;
  outcome.peak_kilobytes = usage.ru_maxrss;
  outcome.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return outcome;
}

long peak_kilobytes_reading(const std::string& file) {
  const ChildRead outcome = read_in_child(file);
  return outcome.read ? outcome.peak_kilobytes : -1;
}


void PictureFileTest::SetUp() {
  std::string pattern = (fs::path(::testing::TempDir()) / "brenvik-formats-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
}

void PictureFileTest::TearDown() {
  // Has to run while the files still exist.
  keep_as_fuzz_seeds(dir_);
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

brenvik_tool::Picture PictureFileTest::read(const std::string& name) {
  brenvik_tool::Picture picture;
  std::string error;
  // A fatal assertion cannot be used in a function that returns a value, so callers check `pixels`
  // themselves, as round_trip does.
  EXPECT_TRUE(brenvik_tool::read_picture(path(name), &picture, &error)) << error;
  return picture;
}

void PictureFileTest::write(const std::string& name, const brenvik_tool::Picture& original,
                            const Picture& pixels, const WriteOptions& options) {
  const auto bitmap = to_bitmap(pixels);
  std::FILE* file = std::fopen(path(name).c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::string error;
  const bool ok = brenvik_tool::write_result(file, original, *bitmap, options, &error);
  // Closed before the assertion, which returns from here on failure.
  std::fclose(file);
  ASSERT_TRUE(ok) << error;
}

ToolRunTest::Run ToolRunTest::run(const std::vector<std::string>& args) {
  const std::string err = path("stderr");
  // execv takes writable char pointers, so the arguments are copied; `copies` must not change once
  // argv points into it.
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  std::string program = BRENVIK_TOOL;
  argv.push_back(program.data());
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir_.c_str()) != 0 || !freopen("/dev/null", "w", stdout) ||
        !freopen(err.c_str(), "w", stderr)) {
      _exit(127);
    }
    // Runs after chdir, so a relative program path would be looked up in the test's folder. execv
    // returns only on failure, reported as 127.
    execv(argv[0], argv.data());
    _exit(127);
  }
  int wait_status = 0;
  rusage usage{};
  EXPECT_EQ(wait4(pid, &wait_status, 0, &usage), pid);
  Run result;
  // A child killed by a signal keeps the status -1.
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  result.peak_kilobytes = usage.ru_maxrss;
  std::ifstream in(err);
  std::ostringstream text;
  text << in.rdbuf();
  result.err = text.str();
  fs::remove(err);
  return result;
}

}  // namespace brenvik_tool_test
