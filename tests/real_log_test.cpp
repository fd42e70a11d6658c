// libbrenvik.so logging through AOSP's own liblog (Debian's android-liblog)
// instead of the host stand-in: every line of a call must come out of the
// real library with the library's tag, priority and exact text. On a host
// that library writes each line to stderr as
//   rezuvavevu I 12-22 07:27:51 13710 13710 imagen color :: ...
// (tag, priority letter, date and time, process, thread, text).
//
// The test is linked to the host bitmap service only; ctest puts a folder
// holding a liblog.so link to the real library first on the loader path.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/test_support.h"

#ifndef BRENVIK_AOSP_LIBLOG
#error "BRENVIK_AOSP_LIBLOG names AOSP's liblog the test expects to be loaded"
#endif

namespace host_platform {
// brief() belongs to the host log, which this test does not load.
void PrintTo(const LogLine& line, std::ostream* out) {
  *out << line.priority << " " << line.tag << ": " << line.text;
}
}  // namespace host_platform

namespace brenvik_test {
namespace {

using host_platform::HostBitmap;

std::string real_path(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) != nullptr ? resolved : std::string("(unresolved) ") + path;
}

// Everything written to file descriptor 2 between construction and
// finish(), the real log's own writes included.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(dup(2)) {
    std::fflush(stderr);
    if (file_ != nullptr && saved_ >= 0) dup2(fileno(file_), 2);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { finish(); }

  std::string finish() {
    std::string text;
    if (saved_ < 0 || file_ == nullptr) return text;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    std::fclose(file_);
    file_ = nullptr;
    return text;
  }

 private:
  std::FILE* file_;
  int saved_;
};

// The lines of the real log's output, with their process and thread
// checked; a line of any other shape is returned as an UNKNOWN line so
// that the comparison shows it.
std::vector<LogLine> parse_log(const std::string& output) {
  static const std::regex kLine(
      R"(^(\S+) ([VDIWEF]) \d\d-\d\d \d\d:\d\d:\d\d +(\d+) +(\d+) (.*)$)");
  static const char kLetters[] = "VDIWEF";  // ANDROID_LOG_VERBOSE = 2 onwards
  const std::string self = std::to_string(getpid());
  std::vector<LogLine> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      lines.push_back({0, "", line});
      continue;
    }
    // One thread here: the calling thread is the process's first.
    EXPECT_EQ(m[3].str(), self) << line;
    EXPECT_EQ(m[4].str(), self) << line;
    const int priority = static_cast<int>(std::strchr(kLetters, m[2].str()[0]) - kLetters) + 2;
    lines.push_back({priority, m[1].str(), m[5].str()});
  }
  return lines;
}

TEST(RealLogTest, TheLibraryLogsThroughAospsLiblog) {
  void* print = dlsym(RTLD_DEFAULT, "__android_log_print");
  ASSERT_NE(print, nullptr);
  Dl_info where{};
  ASSERT_NE(dladdr(print, &where), 0);
  EXPECT_EQ(real_path(where.dli_fname), real_path(BRENVIK_AOSP_LIBLOG))
      << "__android_log_print comes from " << where.dli_fname;
}

struct RealLogCase {
  const char* name;
  int method;  // index in kMethods
  std::function<void(HostBitmap& source, HostBitmap& destination)> setup;
  // "$S" and "$D" stand for the source's and destination's descriptions.
  std::vector<LogLine> log;
};

void PrintTo(const RealLogCase& c, std::ostream* out) { *out << c.name; }

const RealLogCase kCases[] = {
    {"GrisesNormal", 0, [](HostBitmap&, HostBitmap&) {},
     {info("convertirGrises"), info("$S"), info("$D"), info("unlocking pixels")}},
    {"SepiaNormal", 1, [](HostBitmap&, HostBitmap&) {},
     {info("convertirSepia"), info("$S"), info("$D"), info("unlocking pixels")}},
    {"MarcoNormal", 2, [](HostBitmap&, HostBitmap&) {},
     {info("convertirMarco"), info("$S"), info("$D"), info("unlocking pixels")}},
    {"SourceInfoFails", 1, [](HostBitmap& s, HostBitmap&) { s.get_info_result = -1; },
     {info("convertirSepia"), error("AndroidBitmap_getInfo() failed ! error=-1")}},
    {"DestinationTooSmall", 0, [](HostBitmap&, HostBitmap& d) { d.info.width = 29; },
     {info("convertirGrises"), info("$S"), info("$D"),
      error("Bitmap destino menor que origen ! origen 30x25;destino 29x25")}},
    {"BothLocksFail", 2,
     [](HostBitmap& s, HostBitmap& d) {
       s.lock_result = -2;
       d.lock_result = -4;
     },
     {info("convertirMarco"), info("$S"), info("$D"),
      error("AndroidBitmap_lockPixels() failed ! error=-2"),
      error("AndroidBitmap_lockPixels() fallo ! error=-4"), info("unlocking pixels")}},
};

class RealLogLinesTest : public ::testing::TestWithParam<RealLogCase> {};

TEST_P(RealLogLinesTest, EveryLineComesOutWithTagPriorityAndText) {
  const RealLogCase& c = GetParam();
  OwnedBitmap source(30, 25);
  OwnedBitmap destination(30, 25, 4 * 30 + 8);
  c.setup(source.bitmap, destination.bitmap);

  std::vector<LogLine> expected = c.log;
  for (LogLine& line : expected) {
    if (line.text == "$S") line.text = description_line(source.bitmap.info);
    if (line.text == "$D") line.text = description_line(destination.bitmap.info);
  }

  StderrCapture capture;
  call(kMethods[c.method], source.object(), destination.object());
  const std::string output = capture.finish();

  EXPECT_EQ(parse_log(output), expected) << "stderr was:\n" << output;
}

INSTANTIATE_TEST_SUITE_P(Calls, RealLogLinesTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvik_test
