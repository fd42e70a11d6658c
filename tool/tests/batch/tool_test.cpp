// The brenvik tool, run as a user runs it: a child process with arguments,
// a working folder, and its exit status, stdout, stderr and files checked.
#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "png_fixtures.h"

namespace brenvik_tool_test {
namespace {

namespace fs = std::filesystem;

// Filled by finish() from the wait status and the two log files. A tool that exits normally sets
// status (0 to 255) and leaves signal at 0; one ended by a signal leaves status at -1 and sets
// signal. Since no exit status can be -1, a test that expects 0, 1 or 2 also fails when the tool
// was killed.
struct Result {
  int status = -1;  // exit status, or -1 when the tool did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

// Reads the file as bytes, so results can be compared exactly. A file that does not exist or
// cannot be opened gives an empty string, not an error: the polling loops depend on this, because
// they may look at the stderr log before the child has created it.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits at newlines; the newline that ends the text adds no empty line after it. "a\nb\n" gives
// two lines and an empty text gives none, so a size of 1 means exactly one message.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every file and folder under `root` with its size: what a run left behind.
std::map<std::string, uintmax_t> tree(const fs::path& root) {
  // The map sorts by relative path, which makes listings comparable whatever order the file system
  // returns. Folders are entries too, with size 0. The iterator is used without an error code, so
  // a `root` that does not exist throws instead of looking like an empty folder.
  std::map<std::string, uintmax_t> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    entries[fs::relative(entry.path(), root).string()] =
        entry.is_regular_file() ? entry.file_size() : 0;
  }
  return entries;
}

// Gives each test a temporary folder of its own and runs the tool there as a child process.
// start() forks and execs, finish() waits and collects, run() does both. The log files are shared
// by all runs of a test and truncated by each start, so finish one run before starting the next.
// stdin_from_ and closed_stdout_ are read at each start and keep their value for later runs until
// a test changes them.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "brenvik-tool-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside `pattern` itself, so work_ can only be taken from it
    // afterwards. A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs
    // without its folder.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    work_ = pattern;
    fs::create_directory(work_ / "work");
    // Kept beside the working folder, not in it: otherwise the tool's own stdout and stderr files
    // would show up in tree(dir()) and break the checks that a run wrote nothing.
    fs::create_directory(work_ / "logs");
  }
  void TearDown() override {
    // Has to come before remove_all, while the files the test made are still there.
    keep_as_fuzz_seeds(dir());
    std::error_code ignored;
    // With the error code given, a failed removal neither throws nor fails the test.
    fs::remove_all(work_, ignored);
  }

  // The folder the tool runs in.
  fs::path dir() const { return work_ / "work"; }
  std::string in_dir(const std::string& name) const { return (dir() / name).string(); }

  // Starts the tool in dir() with `environment` ("NAME=value") added; its
  // stdout and stderr go to files that finish() reads. `file_size_limit`
  // (bytes) makes writes beyond it fail as on a full disk; `unprivileged`
  // runs it as user nobody when the test runs as root, for whom permissions
  // do not apply; `ignore_sigint` starts it as a shell starts a background
  // job.
  pid_t start(const std::vector<std::string>& args,
              const std::vector<std::string>& environment = {},
              rlim_t file_size_limit = RLIM_INFINITY, bool unprivileged = false,
              bool ignore_sigint = false) {
    // execv takes pointers to mutable characters and needs a null pointer at the end. The pointers
    // lead into `program` and `copies`, so `copies` is complete before the first one is taken:
    // adding a string later could move the others and leave argv pointing at freed memory. fork()
    // then gives the child its own copy of all of it.
    std::vector<char*> argv;
    std::string program = BRENVIK_TOOL;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;

    const std::string input = stdin_from_;
    const bool closed_stdout = closed_stdout_;
    int listing[2] = {-1, -1};
    // Made before the fork so that the child inherits both ends. For the tool to see a reader that
    // has gone, the read end must be closed in the child and in the parent alike.
    if (closed_stdout && pipe(listing) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      // The redirections are done on the child's own descriptors, which execv keeps. Failures
      // leave through _exit, not exit, so that the child does not run the exit handlers of the
      // test program or flush buffers it copied from it; finish() then reports status 127.
      if (chdir(dir().c_str()) != 0 || !freopen(stderr_path().c_str(), "w", stderr)) _exit(127);
      if (closed_stdout) {
        // A reader that has gone, as `| head` leaves it.
        close(listing[0]);
        if (dup2(listing[1], STDOUT_FILENO) < 0) _exit(127);
      } else if (!freopen(stdout_path().c_str(), "w", stdout)) {
        _exit(127);
      }
      // Opening a FIFO for reading waits until someone opens it for writing. That wait happens
      // here in the child, before the tool starts, so a test that names a FIFO needs a writer on
      // another thread.
      if (!input.empty() && !freopen(input.c_str(), "r", stdin)) _exit(127);
      // As from a shell: signals at their default actions, none blocked.
      signal(SIGINT, ignore_sigint ? SIG_IGN : SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      // execv keeps the signal mask and keeps ignored signals ignored. Without these resets the
      // tool would inherit whatever the test runner was started with, and the interruption tests
      // would depend on how the suite was launched.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // putenv stores the pointer, not a copy, so the strings must stay alive and unchanged until
      // execv. `variables` is a local copy that does.
      for (auto& variable : variables) putenv(variable.data());
      if (file_size_limit != RLIM_INFINITY) {
        signal(SIGXFSZ, SIG_IGN);  // a failing write, not a killed process
        // Set in the child only, so the test itself keeps its own limit. With SIGXFSZ ignored, a
        // write beyond the limit fails with EFBIG, whose text is "File too large". The limit
        // counts per file, not in total, and covers the log files as well, since they are regular
        // files too.
        const rlimit limit{file_size_limit, file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (unprivileged && geteuid() == 0) {
        const uid_t nobody = 65534;
        // The order matters: groups first, then the group id, the user id last, because after
        // setuid the process no longer has the right to change the others. A failure ends with
        // 126, apart from the 127 of the other preparations. When the test does not run as root
        // this block is skipped, as permissions already apply.
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(126);
      }
      // Returns only when the tool could not be started, so the next line is reached only on
      // failure.
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (closed_stdout) {
      // If the parent kept the read end open, the pipe would still have a reader: the tool's
      // writes would go into its buffer and succeed, and the broken pipe the test wants would not
      // occur.
      close(listing[0]);
      close(listing[1]);
    }
    EXPECT_GT(pid, 0);
    return pid;
  }

  // Blocks until the tool ends and reads the logs only then, so they are complete. It reaps the
  // child, so it can be called only once for a pid, and the pid must not be signalled after it
  // returns.
  Result finish(pid_t pid) {
    Result result;
    int wait_status = 0;
    EXPECT_EQ(waitpid(pid, &wait_status, 0), pid);
    if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
    result.out = read_text(stdout_path());
    result.err = read_text(stderr_path());
    return result;
  }

  // The usual way to run the tool: no added environment, and the call returns only when the tool
  // has ended. Whatever must happen during the run, such as feeding a FIFO, needs a thread of its
  // own; a test that signals the tool or sets a variable calls start() and finish() itself.
  Result run(const std::vector<std::string>& args, rlim_t file_size_limit = RLIM_INFINITY,
             bool unprivileged = false) {
    return finish(start(args, {}, file_size_limit, unprivileged));
  }

  fs::path stdout_path() const { return work_ / "logs" / "stdout"; }
  fs::path stderr_path() const { return work_ / "logs" / "stderr"; }

  fs::path work_;
  std::string stdin_from_;       // the tool's standard input, when not the test's
  bool closed_stdout_ = false;   // the tool's stdout: a pipe nobody reads
};

// The expected grey is the plain mean, cut down to a whole number: (10, 20, 31) gives 61 / 3 = 20
// and (2, 2, 1) gives 5 / 3 = 1. The sum is an int, so three times 255 does not overflow. Alpha
// passes through, and a fully transparent pixel is converted like the others.
Rgba grises(Rgba s) {
  const uint8_t v = static_cast<uint8_t>((s.r + s.g + s.b) / 3);
  return {v, v, v, s.a};
}

Rgba sepia(Rgba s) {
  // Weights are in thousandths, the division cuts off the fraction, and the result is capped at
  // 255 before the cast, which would otherwise wrap. Pure red gives 393 * 255 / 1000 = 100, 88 and
  // 69. White gives 344, 306 and 238, of which the first two become 255: that is why white comes
  // out as (255, 255, 238).
  auto channel = [&](int cr, int cg, int cb) {
    return static_cast<uint8_t>(std::min(255, (cr * s.r + cg * s.g + cb * s.b) / 1000));
  };
  return {channel(393, 769, 189), channel(349, 686, 168), channel(272, 534, 131), s.a};
}

Rgba marco(Rgba s, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  // The band is not symmetric: 11 pixels at the left and top (0 to 10), 10 at the right and
  // bottom. Written as x + 10 < w, not x < w - 10, because the unsigned subtraction would wrap for
  // pictures under 10 pixels. A width of 22 leaves only column 11 inside; anything narrower is all
  // band. The band turns black but keeps its alpha.
  const bool inside = x >= 11 && x + 10 < w && y >= 11 && y + 10 < h;
  return inside ? s : Rgba{0, 0, 0, s.a};
}

// std::to_string turns the channels into numbers; streaming a uint8_t directly would print it as a
// character.
std::string pixel_text(Rgba p) {
  return "(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) +
         ", " + std::to_string(p.a) + ")";
}

// The first pixel where `actual` differs from `expected(x, y)`, if any.
template <typename Expected>
::testing::AssertionResult pixels_match(const Picture& actual, Expected expected) {
  // Walks the size of `actual` only and stops at the first difference, row by row. It does not
  // check that the size is right: a result that is too small could match, and one that is too
  // large would call `expected` outside its source, so the size has to be asserted separately.
  for (uint32_t y = 0; y < actual.height; ++y) {
    for (uint32_t x = 0; x < actual.width; ++x) {
      const Rgba want = expected(x, y);
      if (actual.at(x, y) != want) {
        return ::testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is " << pixel_text(actual.at(x, y))
               << ", expected " << pixel_text(want);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The four lines one conversion logs, in order: the method, the same description twice, and the
// unlocking. The stride is 4 bytes a pixel, so a width of 320 gives "avance 1280". Tests rely on
// the count of four to cut a log into conversions.
std::vector<std::string> log_of(const char* method, uint32_t w, uint32_t h) {
  const std::string info = "I/rezuvavevu: imagen color :: ancho " + std::to_string(w) +
                           ";alto " + std::to_string(h) + ";avance " + std::to_string(4 * w) +
                           ";formato 1;flags 0";
  return {std::string("I/rezuvavevu: ") + method, info, info, "I/rezuvavevu: unlocking pixels"};
}

TEST_F(ToolTest, SampleIsWrittenWithItsThreeConversions) {
  const Result result = run({"--sample"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("brenvik-out"), std::string::npos) << result.out;

  // The whole of stderr is compared in sequence: three conversions of four lines each, 12 lines,
  // in the order grises, sepia, marco. A line too many or two conversions out of order fails here.
  std::vector<std::string> expected_log;
  for (const char* method : {"convertirGrises", "convertirSepia", "convertirMarco"}) {
    for (const auto& line : log_of(method, 320, 240)) expected_log.push_back(line);
  }
  EXPECT_EQ(lines_of(result.err), expected_log);

  // Exactly the four pictures: no temporary file is left behind.
  const fs::path folder = dir() / "brenvik-out";
  // tree() also lists hidden names, so a leftover staging file would show up as an extra entry.
  // The order is that of the bytes: '-' sorts before '.', which puts sample.png last.
  std::vector<std::string> names;
  for (const auto& [name, size] : tree(folder)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"sample-grises.png", "sample-marco.png",
                                             "sample-sepia.png", "sample.png"}));

  Picture sample, gray, toned, framed;
  ASSERT_TRUE(read_rgba_png((folder / "sample.png").string(), &sample));
  ASSERT_TRUE(read_rgba_png((folder / "sample-grises.png").string(), &gray));
  ASSERT_TRUE(read_rgba_png((folder / "sample-sepia.png").string(), &toned));
  ASSERT_TRUE(read_rgba_png((folder / "sample-marco.png").string(), &framed));
  for (const Picture* picture : {&sample, &gray, &toned, &framed}) {
    EXPECT_EQ(picture->width, 320u);
    EXPECT_EQ(picture->height, 240u);
  }

  // The sample shows what the conversions do to transparency and colour.
  size_t transparent = 0, translucent = 0, coloured = 0;
  // Each comparison adds 0 or 1, so these are pixel counts out of 320 x 240 = 76800. The three
  // groups do not overlap: alpha 0, alpha 1 to 254, and opaque pixels whose channels are not all
  // equal. The thresholds keep the sample from becoming a picture on which the conversions show
  // little.
  for (const Rgba& p : sample.pixels) {
    transparent += p.a == 0;
    translucent += p.a > 0 && p.a < 255;
    coloured += p.a == 255 && !(p.r == p.g && p.g == p.b);
  }
  EXPECT_GT(transparent, 1000u);
  EXPECT_GT(translucent, 1000u);
  EXPECT_GT(coloured, 10000u);

  // The expected results are computed from the sample.png this run wrote, so the check does not
  // depend on what the sample looks like, only on how its results relate to it.
  auto source = [&](uint32_t x, uint32_t y) { return sample.at(x, y); };
  EXPECT_TRUE(pixels_match(gray, [&](uint32_t x, uint32_t y) { return grises(source(x, y)); }));
  EXPECT_TRUE(pixels_match(toned, [&](uint32_t x, uint32_t y) { return sepia(source(x, y)); }));
  EXPECT_TRUE(pixels_match(
      framed, [&](uint32_t x, uint32_t y) { return marco(source(x, y), x, y, 320, 240); }));
}

// The README shows the pictures in docs/images; they must be what the tool
// makes today.
TEST_F(ToolTest, CommittedPicturesAreCurrent) {
  const Result result = run({"--sample"});
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char* name :
       {"sample.png", "sample-grises.png", "sample-sepia.png", "sample-marco.png"}) {
    SCOPED_TRACE(name);
    Picture made, committed;
    ASSERT_TRUE(read_rgba_png((dir() / "brenvik-out" / name).string(), &made));
    ASSERT_TRUE(read_rgba_png((fs::path(BRENVIK_DOCS_IMAGES) / name).string(), &committed));
    // Compares decoded pixels, not file bytes, so another compression of the same picture still
    // counts as current. The sides are compared too, because two pictures of different shape can
    // hold the same number of pixels.
    EXPECT_TRUE(made.width == committed.width && made.height == committed.height &&
                made.pixels == committed.pixels)
        << "docs/images is out of date: run brenvik --sample --out docs/images";
  }
}

TEST_F(ToolTest, HelpDescribesTheInterface) {
  const Result result = run({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // rfind with position 0 can only match at the very start, so a result of 0 means "starts with".
  // The same idiom is used for messages throughout these tests.
  EXPECT_EQ(result.out.rfind("Usage: brenvik [OPTION]... INPUT...", 0), 0u);
  for (const char* word :
       {"grises", "gray", "grey", "sepia", "marco", "frame", "all", "--out", "%s", "%m", "%d",
        "--format", "png, jpeg", "--quality", "--jobs", "--max-megapixels", "--memory-budget",
        "--quiet", "--verbose", "--sample", "--version", "JPEG", "SIGTERM", "Exit status"}) {
    EXPECT_NE(result.out.find(word), std::string::npos) << word;
  }
  EXPECT_TRUE(tree(dir()).empty());
}

// One method on a picture of a single colour, one pixel looked at.
struct KnownPixel {
  const char* method;
  Rgba in;
  uint32_t x, y;  // in a 24 x 24 picture
  Rgba out;
};

// GoogleTest finds this function by the argument's type and uses it to show the parameter when a
// case fails; without it, the struct would be printed as raw bytes.
void PrintTo(const KnownPixel& c, std::ostream* os) {
  *os << c.method << pixel_text(c.in) << "@" << c.x << "," << c.y;
}

class KnownPixelTest : public ToolTest, public ::testing::WithParamInterface<KnownPixel> {};

// The input has one colour everywhere, so for grises and sepia the position does not matter; for
// marco it decides between band and inside. Running a single method also shows that --method
// limits what is written: exactly one file may appear.
TEST_P(KnownPixelTest, ChosenMethodGivesTheKnownResult) {
  const KnownPixel& c = GetParam();
  write_png(in_dir("flat.png"), make_picture(24, 24, [&](uint32_t, uint32_t) { return c.in; }),
            Layout{PNG_COLOR_TYPE_RGB_ALPHA, 8});
  const Result result = run({"--method", c.method, "--out", "res", "flat.png"});
  ASSERT_EQ(result.status, 0) << result.err;

  const std::string name = std::string("flat-") + c.method + ".png";
  EXPECT_EQ(tree(dir() / "res").size(), 1u) << "only the chosen method's result";
  Picture out;
  ASSERT_TRUE(read_rgba_png((dir() / "res" / name).string(), &out));
  ASSERT_EQ(out.width, 24u);
  ASSERT_EQ(out.height, 24u);
  EXPECT_EQ(out.at(c.x, c.y), c.out) << pixel_text(out.at(c.x, c.y));
}

// The third sepia row lies exactly on a step: 393 * 4 + 769 * 11 + 189 * 21 = 14000, so red must
// be 14, and arithmetic that lands a hair below would give 13. The marco rows test both edges of
// the inside in a 24 pixel side: 11 and 13 are kept, 10 and 14 are black.
INSTANTIATE_TEST_SUITE_P(
    Pixels, KnownPixelTest,
    ::testing::Values(
        KnownPixel{"grises", {10, 20, 31, 77}, 5, 5, {20, 20, 20, 77}},
        KnownPixel{"grises", {2, 2, 1, 0}, 0, 0, {1, 1, 1, 0}},
        KnownPixel{"sepia", {255, 0, 0, 255}, 7, 3, {100, 88, 69, 255}},
        KnownPixel{"sepia", {255, 255, 255, 9}, 7, 3, {255, 255, 238, 9}},
        KnownPixel{"sepia", {4, 11, 21, 200}, 12, 12, {14, 12, 9, 200}},
        // 24 wide: columns and rows 11 to 13 keep their colour.
        KnownPixel{"marco", {10, 20, 30, 40}, 11, 11, {10, 20, 30, 40}},
        KnownPixel{"marco", {10, 20, 30, 40}, 13, 13, {10, 20, 30, 40}},
        KnownPixel{"marco", {10, 20, 30, 40}, 10, 12, {0, 0, 0, 40}},
        KnownPixel{"marco", {10, 20, 30, 40}, 14, 12, {0, 0, 0, 40}},
        KnownPixel{"marco", {10, 20, 30, 40}, 12, 14, {0, 0, 0, 40}}));

// A stored layout and the 8-bit RGBA picture it holds.
struct StoredLayout {
  const char* name;
  Layout layout;
  // Gives the picture as the tool should see it after decoding, always in 8-bit RGBA. The same
  // function supplies the pixels for writing the file, so each colour must be one the stored
  // layout can hold without loss.
  Rgba (*colour)(uint32_t x, uint32_t y);
};

// Spreads `levels` greys evenly over 0 to 255 so that a low bit depth holds them exactly: the step
// is 255 for 2 levels, 17 for 16 and 1 for 256. With 16 levels, x = 1 and y = 2 give 5 * 17 = 85.
// `levels` must be at least 2, as the step divides by levels - 1.
Rgba gray_level(uint32_t x, uint32_t y, unsigned levels) {
  const uint8_t v = static_cast<uint8_t>((x * 3 + y) % levels * (255 / (levels - 1)));
  return {v, v, v, 255};
}

const StoredLayout kLayouts[] = {
    {"gray1", {PNG_COLOR_TYPE_GRAY, 1}, [](uint32_t x, uint32_t y) { return gray_level(x, y, 2); }},
    {"gray4", {PNG_COLOR_TYPE_GRAY, 4}, [](uint32_t x, uint32_t y) { return gray_level(x, y, 16); }},
    {"gray8", {PNG_COLOR_TYPE_GRAY, 8}, [](uint32_t x, uint32_t y) { return gray_level(x, y, 256); }},
    {"gray16", {PNG_COLOR_TYPE_GRAY, 16},
     [](uint32_t x, uint32_t y) { return gray_level(x, y, 256); }},
    {"gray8_key", {PNG_COLOR_TYPE_GRAY, 8, false, true},
     [](uint32_t x, uint32_t y) {
       // With a colour key, the sample value alone decides what is transparent. The visible greys
       // therefore run from 1 to 255 and never take the 0 of the transparent pixels; an opaque 0
       // could not be told from the key.
       if ((x + y) % 7 == 0) return Rgba{0, 0, 0, 0};
       const uint8_t v = static_cast<uint8_t>(1 + (x * 5 + y) % 255);
       return Rgba{v, v, v, 255};
     }},
    {"gray_alpha8", {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
     [](uint32_t x, uint32_t y) {
       // Values beyond 255 wrap in the cast: at x = 31, y = 31 the alpha is 279 - 256 = 23. That
       // is harmless, as the same function gives both the input and the expected result.
       const uint8_t v = static_cast<uint8_t>(x * 8), a = static_cast<uint8_t>(y * 8 + x);
       return Rgba{v, v, v, a};
     }},
    {"gray_alpha16", {PNG_COLOR_TYPE_GRAY_ALPHA, 16},
     [](uint32_t x, uint32_t y) {
       const uint8_t v = static_cast<uint8_t>(y * 8), a = static_cast<uint8_t>(255 - x * 7);
       return Rgba{v, v, v, a};
     }},
    {"rgb8", {PNG_COLOR_TYPE_RGB, 8},
     [](uint32_t x, uint32_t y) {
       return Rgba{static_cast<uint8_t>(x * 8), static_cast<uint8_t>(y * 8),
                   static_cast<uint8_t>(x * y), 255};
     }},
    {"rgb8_key", {PNG_COLOR_TYPE_RGB, 8, false, true},
     [](uint32_t x, uint32_t y) {
       // The opaque pixels have red values x * 8 + 4, that is 4 to 252 in a 32 pixel row and all
       // divisible by 4. None can equal the red 1 of the key colour, whatever green and blue are.
       if ((x + 2 * y) % 5 == 0) return Rgba{1, 2, 3, 0};
       return Rgba{static_cast<uint8_t>(x * 8 + 4), static_cast<uint8_t>(y * 8),
                   static_cast<uint8_t>(x * y), 255};
     }},
    {"rgb16", {PNG_COLOR_TYPE_RGB, 16},
     [](uint32_t x, uint32_t y) {
       return Rgba{static_cast<uint8_t>(255 - x * 8), static_cast<uint8_t>(x + y),
                   static_cast<uint8_t>(y * 8), 255};
     }},
    {"rgba8", {PNG_COLOR_TYPE_RGB_ALPHA, 8},
     [](uint32_t x, uint32_t y) {
       return Rgba{static_cast<uint8_t>(x * 8), static_cast<uint8_t>(y * 8),
                   static_cast<uint8_t>(255 - x * 4), static_cast<uint8_t>(x * y)};
     }},
    {"rgba16", {PNG_COLOR_TYPE_RGB_ALPHA, 16},
     [](uint32_t x, uint32_t y) {
       return Rgba{static_cast<uint8_t>(y * 8), static_cast<uint8_t>(x * 8),
                   static_cast<uint8_t>(x ^ y), static_cast<uint8_t>(255 - x * y / 4)};
     }},
    {"palette8_alpha", {PNG_COLOR_TYPE_PALETTE, 8},
     [](uint32_t x, uint32_t y) {
       // Forty palette entries, each with its own alpha from 0 to 234, so the file needs
       // transparency for palette entries and not only colours. The red value i * 6 differs for
       // each entry, which keeps the entries distinct.
       const uint8_t i = static_cast<uint8_t>((x + 2 * y) % 40);
       return Rgba{static_cast<uint8_t>(i * 6), static_cast<uint8_t>(255 - i * 6),
                   static_cast<uint8_t>(i * 37), static_cast<uint8_t>(i * 6)};
     }},
    {"palette2", {PNG_COLOR_TYPE_PALETTE, 2},
     [](uint32_t x, uint32_t y) {
       // Four colours are the most that 2-bit indexes can address, so every index value occurs.
       const Rgba colours[4] = {{200, 30, 40, 255}, {20, 180, 90, 255}, {0, 0, 0, 255},
                                {250, 240, 10, 255}};
       return colours[(x + y) % 4];
     }},
    {"rgba8_interlaced", {PNG_COLOR_TYPE_RGB_ALPHA, 8, true},
     [](uint32_t x, uint32_t y) {
       // Red and green follow the position, so a pixel that an interlaced pass puts in the wrong
       // place shows as a wrong colour.
       return Rgba{static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 7),
                   static_cast<uint8_t>(x * y), static_cast<uint8_t>(255 - y)};
     }},
    {"gray16_interlaced", {PNG_COLOR_TYPE_GRAY, 16, true},
     [](uint32_t x, uint32_t y) { return gray_level(x, y, 256); }},
};

void PrintTo(const StoredLayout& c, std::ostream* os) { *os << c.name; }

class LayoutTest : public ToolTest, public ::testing::WithParamInterface<StoredLayout> {};

// The frame copies the inside exactly, so it shows what the tool decoded;
// its band shows the decoded alpha.
TEST_P(LayoutTest, IsReadAsEightBitRgba) {
  const StoredLayout& c = GetParam();
  // With sides of 32, columns and rows 11 to 21 lie inside the frame: 121 pixels are compared in
  // full, the rest by alpha only.
  const Picture picture = make_picture(32, 32, c.colour);
  write_png(in_dir("in.png"), picture, c.layout);
  const Result result = run({"-m", "marco", "-o", ".", "in.png"});
  ASSERT_EQ(result.status, 0) << result.err;
  Picture out;
  ASSERT_TRUE(read_rgba_png(in_dir("in-marco.png"), &out));
  ASSERT_EQ(out.width, 32u);
  ASSERT_EQ(out.height, 32u);
  EXPECT_TRUE(pixels_match(
      out, [&](uint32_t x, uint32_t y) { return marco(picture.at(x, y), x, y, 32, 32); }));
}

INSTANTIATE_TEST_SUITE_P(Png, LayoutTest, ::testing::ValuesIn(kLayouts));

// A run that must fail with one message and change nothing.
struct Failure {
  // One row of the failure tables. `prepare` is a plain function pointer, so the lambdas in the
  // tables cannot capture anything and receive the folder as an argument. In these tables status 2
  // stands for a command line or set of inputs refused as a whole, status 1 for a run that failed
  // on its files.
  const char* name;
  void (*prepare)(const fs::path& dir);
  std::vector<std::string> args;
  int status;
  const char* message_start;  // the one line on stderr starts with this
};

// The ordinary good input of these tests: 30 x 30 opaque pixels. Both the size and the 900 pixels
// are relied on elsewhere, by the expected log lines and by the row that lowers the megapixel
// limit.
void valid_png(const fs::path& path) {
  write_png(path.string(), make_picture(30, 30, [](uint32_t x, uint32_t y) {
              return Rgba{static_cast<uint8_t>(x * 8), static_cast<uint8_t>(y * 8), 90, 255};
            }),
            Layout{PNG_COLOR_TYPE_RGB_ALPHA, 8});
}

void cut_to(const fs::path& path, uintmax_t size) { fs::resize_file(path, size); }

// Each row runs in a fresh folder. The two oversized pictures have headers that declare far more
// than the file holds, so the refusal has to come from the header: 16000 x 16000 is 256 million
// pixels, above the 200 MP limit, though neither side passes 65535.
const Failure kFailures[] = {
    {"missing_file", [](const fs::path&) {}, {"missing.png"}, 1,
     "brenvik: cannot open 'missing.png': No such file or directory"},
    {"not_png",
     [](const fs::path& d) { std::ofstream(d / "notes.png") << "these are notes\n"; },
     {"notes.png"}, 1, "brenvik: 'notes.png' is not a PNG file"},
    {"empty_file", [](const fs::path& d) { std::ofstream(d / "empty.png").flush(); },
     {"empty.png"}, 1, "brenvik: 'empty.png' is not a PNG file"},
    {"folder_as_input", [](const fs::path& d) { fs::create_directory(d / "pictures"); },
     {"pictures"}, 1, "brenvik: cannot read 'pictures'"},
    {"truncated_png",
     [](const fs::path& d) {
       valid_png(d / "cut.png");
       // A PNG ends with a 12 byte IEND chunk, so cutting 30 bytes removes more than the end
       // marker and reaches into the chunk before it.
       cut_to(d / "cut.png", fs::file_size(d / "cut.png") - 30);
     },
     {"cut.png"}, 1, "brenvik: cannot decode 'cut.png'"},
    {"corrupt_png",
     [](const fs::path& d) {
       valid_png(d / "bad.png");
       // Opened for both reading and writing, because opening for output alone would empty the
       // file. The put then overwrites a single byte and the size stays the same.
       std::fstream f(d / "bad.png", std::ios::in | std::ios::out | std::ios::binary);
       f.seekp(60);
       f.put('\x5a');  // inside the image data: its CRC no longer matches
     },
     {"bad.png"}, 1, "brenvik: cannot decode 'bad.png'"},
    {"huge_side",
     [](const fs::path& d) { write_first_row_only((d / "wide.png").string(), 100000, 10); },
     {"wide.png"}, 1,
     "brenvik: cannot decode 'wide.png': picture is wider or taller than 65535 pixels"},
    {"huge_area",
     [](const fs::path& d) { write_first_row_only((d / "big.png").string(), 16000, 16000); },
     {"big.png"}, 1,
     "brenvik: cannot decode 'big.png': picture of 16000x16000 pixels (256 MP) is too large: at "
     "most 200 MP (--max-megapixels)"},
    {"out_is_a_file",
     [](const fs::path& d) { std::ofstream(d / "taken") << "keep me\n"; },
     {"--sample", "--out", "taken"}, 1, "brenvik: cannot write to 'taken': it is not a folder"},
    {"out_below_a_file",
     [](const fs::path& d) { std::ofstream(d / "taken") << "keep me\n"; },
     {"--sample", "--out", "taken/results"}, 1, "brenvik: cannot create folder 'taken/results'"},
    {"unknown_method", [](const fs::path&) {}, {"--method", "blur"}, 2,
     "brenvik: unknown method 'blur'"},
    {"unknown_option", [](const fs::path&) {}, {"--fast"}, 2, "brenvik: unknown option '--fast'"},
    {"missing_value", [](const fs::path&) {}, {"--out"}, 2, "brenvik: option '--out' needs a value"},
    {"empty_input_name", [](const fs::path& d) { valid_png(d / "a.png"); }, {"a.png", ""}, 2,
     "brenvik: an input file name is empty"},
    // Inputs that cannot be converted together: refused before anything is
    // written, the output folder included.
    {"same_input_twice", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "sepia", "a.png", "./a.png"}, 2,
     "brenvik: 'a.png' and './a.png' are the same file; nothing was written"},
    {"same_file_by_another_name",
     [](const fs::path& d) {
       // Two names for one file on disk: comparing the paths as text would not find this, so the
       // row requires the tool to compare the files themselves.
       valid_png(d / "a.png");
       fs::create_hard_link(d / "a.png", d / "b.png");
     },
     {"a.png", "b.png"}, 2, "brenvik: 'a.png' and 'b.png' are the same file; nothing was written"},
    {"same_result_name",
     [](const fs::path& d) {
       fs::create_directory(d / "a");
       fs::create_directory(d / "b");
       // Nothing is wrong with this input, and it comes first on the command line. The test's
       // comparison of the folder shows that the clash between the other two keeps it from being
       // converted as well.
       valid_png(d / "ok.png");
       valid_png(d / "a" / "photo.png");
       valid_png(d / "b" / "photo.png");
     },
     {"ok.png", "a/photo.png", "b/photo.png"}, 2,
     "brenvik: 'a/photo.png' and 'b/photo.png' would both write 'brenvik-out/photo-grises.png'; "
     "nothing was written"},
    {"result_replaces_an_input",
     [](const fs::path& d) {
       // The sepia result of a.png in `out` has the name of the second input. Converting in
       // sequence would destroy that input, possibly before it was read.
       valid_png(d / "a.png");
       fs::create_directory(d / "out");
       valid_png(d / "out" / "a-sepia.png");
     },
     {"-o", "out", "a.png", "out/a-sepia.png"}, 2,
     "brenvik: writing 'out/a-sepia.png' would replace the input 'out/a-sepia.png'; nothing was "
     "written"},
    {"result_replaces_an_input_through_a_link",
     [](const fs::path& d) {
       valid_png(d / "a.png");
       fs::create_directory(d / "out");
       // A link's target is resolved from the folder the link is in, so ../a.png leads from `out`
       // back to the input. The result's path differs from the input's and only following the link
       // reveals that they are one file.
       fs::create_symlink("../a.png", d / "out" / "a-marco.png");
     },
     {"-m", "marco", "-o", "out", "a.png"}, 2,
     "brenvik: writing 'out/a-marco.png' would replace the input 'a.png'; nothing was written"},
    // A result that cannot take the place of what is under its name fails
    // its picture before any of its results is kept.
    {"result_name_is_a_folder",
     [](const fs::path& d) {
       valid_png(d / "a.png");
       // The folder stands under the name of only one of the three results. The other two could be
       // written, yet the unchanged tree the test expects means that they must not be kept.
       fs::create_directories(d / "out" / "a-sepia.png");
     },
     {"-o", "out", "a.png"}, 1, "brenvik: cannot write 'out/a-sepia.png': Is a directory"},
    {"quality_zero", [](const fs::path&) {}, {"--quality", "0"}, 2,
     "brenvik: quality '0' is not a whole number from 1 to 100"},
    {"quality_above_100", [](const fs::path&) {}, {"--quality", "101"}, 2,
     "brenvik: quality '101' is not a whole number from 1 to 100"},
    {"quality_negative", [](const fs::path&) {}, {"--quality", "-5"}, 2,
     "brenvik: quality '-5' is not a whole number from 1 to 100"},
    {"quality_not_a_number", [](const fs::path&) {}, {"--quality=9x"}, 2,
     "brenvik: quality '9x' is not a whole number from 1 to 100"},
    {"quality_empty", [](const fs::path&) {}, {"--quality="}, 2,
     "brenvik: quality '' is not a whole number from 1 to 100"},
    {"quality_huge", [](const fs::path&) {}, {"--quality", "99999999999999999999"}, 2,
     "brenvik: quality '99999999999999999999' is not a whole number from 1 to 100"},
    {"jobs_zero", [](const fs::path&) {}, {"--jobs", "0"}, 2,
     "brenvik: jobs '0' is not a whole number from 1 to 1024"},
    {"jobs_not_a_number", [](const fs::path&) {}, {"-j", "many"}, 2,
     "brenvik: jobs 'many' is not a whole number from 1 to 1024"},
    {"jobs_missing_value", [](const fs::path&) {}, {"a.png", "--jobs"}, 2,
     "brenvik: option '--jobs' needs a value"},
    // One message for the folder, not one per picture.
    {"out_is_a_file_for_several",
     [](const fs::path& d) {
       // Five pictures would all fail for the same reason; the test's check for exactly one line
       // makes sure it is said once.
       for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png"}) valid_png(d / name);
       std::ofstream(d / "taken") << "keep me\n";
     },
     {"--out", "taken", "a.png", "b.png", "c.png", "d.png", "e.png"}, 1,
     "brenvik: cannot write to 'taken': it is not a folder"},
};

void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }

class FailureTest : public ToolTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailureTest, OneMessageNothingWritten) {
  const Failure& c = GetParam();
  c.prepare(dir());
  // Taken after prepare(), so the files a row sets up do not count as changes. The comparison at
  // the end covers names and sizes, including folders, so an output folder made before the refusal
  // would be noticed.
  const auto before = tree(dir());
  const Result result = run(c.args);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, "");
  const std::vector<std::string> lines = lines_of(result.err);
  // Must be fatal: the next line reads lines[0], which does not exist when the tool said nothing.
  ASSERT_EQ(lines.size(), 1u) << result.err;
  EXPECT_EQ(lines[0].rfind(c.message_start, 0), 0u) << lines[0];
  EXPECT_EQ(tree(dir()), before);
}

INSTANTIATE_TEST_SUITE_P(Runs, FailureTest, ::testing::ValuesIn(kFailures));

// A write that fails part way (here: beyond a file size limit, as on a full
// disk) leaves no result at all, not even those already complete.
TEST_F(ToolTest, FailedWriteLeavesNoResult) {
  for (const rlim_t limit : {rlim_t{100}, rlim_t{12000}}) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    const Result result = run({"--sample"}, limit);
    EXPECT_EQ(result.status, 1);
    std::vector<std::string> messages;
    for (const auto& line : lines_of(result.err)) {
      // The library's log lines go to stderr as well, starting with "I/"; only the tool's own
      // messages are counted.
      if (line.rfind("brenvik: ", 0) == 0) messages.push_back(line);
    }
    ASSERT_EQ(messages.size(), 1u) << result.err;
    EXPECT_NE(messages[0].find("cannot write 'brenvik-out/sample"), std::string::npos)
        << messages[0];
    EXPECT_NE(messages[0].find("File too large"), std::string::npos) << messages[0];
    EXPECT_FALSE(fs::exists(dir() / "brenvik-out")) << "the folder it made goes too";
  }
}

TEST_F(ToolTest, ReadOnlyFolderIsRefusedBeforeConverting) {
  fs::create_directory(dir() / "locked");
  fs::permissions(dir() / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
  if (geteuid() == 0) {
    // mkdtemp makes a folder only its owner can enter, so user nobody could not even reach the
    // working folder. The log files need no such change, because start() opens them before it
    // gives up root.
    fs::permissions(work_, fs::perms::all);
    fs::permissions(dir(), fs::perms::all);
    // The tool may lie in a folder that user nobody cannot enter. A harmless --help finds that out
    // first, so the test is skipped there instead of failing for a reason that has nothing to do
    // with the tool.
    if (run({"--help"}, RLIM_INFINITY, true).status != 0) {
      GTEST_SKIP() << "user nobody cannot run " << BRENVIK_TOOL;
    }
  }
  const Result result = run({"--sample", "--out", "locked"}, RLIM_INFINITY, true);
  // Restored before the first check, so that the folder can be cleaned up however the checks turn
  // out.
  fs::permissions(dir() / "locked", fs::perms::owner_all);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines_of(result.err),
            std::vector<std::string>{"brenvik: cannot write 'locked/sample.png': Permission denied"});
  EXPECT_TRUE(tree(dir() / "locked").empty());
}

TEST_F(ToolTest, OutFolderIsCreatedAndResultsAreReplaced) {
  valid_png(dir() / "photo.png");
  fs::create_directories(dir() / "a" / "b");
  // Not a picture, so that reading a PNG from this name after the second run proves the old file
  // was replaced and not left in place. The first run writes into a/b/c and must not touch it.
  std::ofstream(dir() / "a" / "b" / "photo-sepia.png") << "an old result\n";
  const Result result = run({"--out=a/b/c/", "--method=sepia", "photo.png"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(lines_of(result.err), log_of("convertirSepia", 30, 30));
  Picture out;
  EXPECT_TRUE(read_rgba_png((dir() / "a/b/c/photo-sepia.png").string(), &out));

  const Result again = run({"-o", "a/b", "-m", "sepia", "photo.png"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(read_rgba_png((dir() / "a/b/photo-sepia.png").string(), &out));
  EXPECT_EQ(tree(dir() / "a" / "b").size(), 3u) << "c, c/photo-sepia.png, photo-sepia.png";
  EXPECT_EQ(fs::status(dir() / "a/b/photo-sepia.png").permissions() & fs::perms::others_read,
            fs::perms::others_read)
      << "results get the usual permissions, not those of a temporary file";
}

// Many pictures in one run.

// A picture of its own for each seed, with colour and alpha everywhere.
Picture varied(uint32_t width, uint32_t height, unsigned seed) {
  // The seed shifts every channel, so a result written under another input's name does not match.
  // Alpha stays between 56 and 255, so no pixel is fully transparent. With seed 1, pixel (2, 3) is
  // (45, 32, 2, 249): 14 + 31, 15 + 17, (2 ^ 3) + 1 and 255 - 6. Larger values wrap in the casts.
  return make_picture(width, height, [seed](uint32_t x, uint32_t y) {
    return Rgba{static_cast<uint8_t>(x * 7 + seed * 31), static_cast<uint8_t>(y * 5 + seed * 17),
                static_cast<uint8_t>((x ^ y) + seed), static_cast<uint8_t>(255 - (x + y + seed) % 200)};
  });
}

// Pairs a file with the pixels written into it, so that results are checked against the known
// source and not against the file read back.
struct Input {
  std::string name;
  Picture picture;
};

std::vector<Input> write_inputs(const fs::path& folder, unsigned count, uint32_t width = 0,
                                uint32_t height = 0) {
  std::vector<Input> inputs;
  for (unsigned i = 0; i < count; ++i) {
    // Without a given size, each picture gets its own: 22x40, 31x37, 40x34 and so on, which lets
    // listing and log lines be told apart by size. The first is the narrowest with any inside in
    // the frame. The height is unsigned and would wrap from the fifteenth picture on, so larger
    // counts need an explicit height.
    const uint32_t w = width != 0 ? width : 22 + 9 * i;
    const uint32_t h = height != 0 ? height : 40 - 3 * i;
    inputs.push_back({"p" + std::to_string(i) + ".png", varied(w, h, i)});
    write_png((folder / inputs.back().name).string(), inputs.back().picture,
              Layout{PNG_COLOR_TYPE_RGB_ALPHA, 8});
  }
  return inputs;
}

// Without a dot, rfind gives npos and the whole name is returned.
std::string stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

// The three results of `input` in `folder` hold its converted pixels.
void expect_results(const fs::path& folder, const Input& input) {
  // Expects PNG results named after the library's methods, so it fits only runs with the default
  // method names and format. Sizes are asserted before the pixels because pixels_match does not
  // check them. The assertions return from this function only; the calling test goes on.
  const Picture& p = input.picture;
  Picture gray, toned, framed;
  ASSERT_TRUE(read_rgba_png((folder / (stem(input.name) + "-grises.png")).string(), &gray));
  ASSERT_TRUE(read_rgba_png((folder / (stem(input.name) + "-sepia.png")).string(), &toned));
  ASSERT_TRUE(read_rgba_png((folder / (stem(input.name) + "-marco.png")).string(), &framed));
  for (const Picture* result : {&gray, &toned, &framed}) {
    ASSERT_EQ(result->width, p.width);
    ASSERT_EQ(result->height, p.height);
  }
  EXPECT_TRUE(pixels_match(gray, [&](uint32_t x, uint32_t y) { return grises(p.at(x, y)); }));
  EXPECT_TRUE(pixels_match(toned, [&](uint32_t x, uint32_t y) { return sepia(p.at(x, y)); }));
  EXPECT_TRUE(pixels_match(framed, [&](uint32_t x, uint32_t y) {
    return marco(p.at(x, y), x, y, p.width, p.height);
  }));
}

// Relative paths in byte order. Folders are included, so a count of results made with it holds
// only where the folder has no subfolders.
std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& [name, size] : tree(folder)) names.push_back(name);
  return names;
}

TEST_F(ToolTest, ManyInputsAreAllConverted) {
  const std::vector<Input> inputs = write_inputs(dir(), 5);
  std::vector<std::string> args = {"-j", "3"};
  for (const Input& input : inputs) args.push_back(input.name);
  const Result result = run(args);
  ASSERT_EQ(result.status, 0) << result.err;
  // Not a terminal: no progress line; several pictures: no log lines.
  EXPECT_EQ(result.err, "");

  std::vector<std::string> expected_out = {"wrote to folder brenvik-out:"};
  std::vector<std::string> expected_files;
  for (const Input& input : inputs) {
    const std::string s = stem(input.name);
    // For the first input the line is "  p0.png (22x40): p0-grises.png p0-sepia.png p0-marco.png".
    // The listing names results in conversion order, whereas the files below are expected in
    // alphabetical order, the one file_names() gives; hence the two different sequences of
    // methods.
    expected_out.push_back("  " + input.name + " (" + std::to_string(input.picture.width) + "x" +
                           std::to_string(input.picture.height) + "): " + s + "-grises.png " + s +
                           "-sepia.png " + s + "-marco.png");
    for (const char* method : {"grises", "marco", "sepia"}) {
      expected_files.push_back(s + "-" + method + ".png");
    }
  }
  EXPECT_EQ(lines_of(result.out), expected_out) << "in the order given";
  EXPECT_EQ(file_names(dir() / "brenvik-out"), expected_files);
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    expect_results(dir() / "brenvik-out", input);
  }
}

// With --verbose every conversion's four log lines come out together, never
// mixed with another's, though the conversions run on several threads.
TEST_F(ToolTest, VerboseShowsEachConversionsLogWhole) {
  const std::vector<Input> inputs = write_inputs(dir(), 4);
  std::vector<std::string> args = {"--verbose", "--jobs=6"};
  for (const Input& input : inputs) args.push_back(input.name);
  const Result result = run(args);
  ASSERT_EQ(result.status, 0) << result.err;

  // Which conversion finishes first depends on the threads, so the groups are compared without
  // order. A multiset, not a set, so that a conversion logged twice or left out is noticed.
  std::multiset<std::vector<std::string>> expected, seen;
  for (const Input& input : inputs) {
    for (const char* method : {"convertirGrises", "convertirSepia", "convertirMarco"}) {
      expected.insert(log_of(method, input.picture.width, input.picture.height));
    }
  }
  const std::vector<std::string> lines = lines_of(result.err);
  // Four pictures with three conversions of four lines each make 48 lines. The exact count has to
  // hold before the loop, which takes four lines at a time and would run past the end otherwise.
  ASSERT_EQ(lines.size(), 4 * expected.size()) << result.err;
  for (size_t i = 0; i < lines.size(); i += 4) {
    seen.insert(std::vector<std::string>(lines.begin() + i, lines.begin() + i + 4));
  }
  EXPECT_EQ(seen, expected) << result.err;
}

TEST_F(ToolTest, BadInputsGetOneMessageEachAndTheOthersAreConverted) {
  const std::vector<Input> inputs = write_inputs(dir(), 2);
  std::ofstream(dir() / "notes.png") << "these are notes\n";
  valid_png(dir() / "cut.png");
  cut_to(dir() / "cut.png", fs::file_size(dir() / "cut.png") - 30);
  const Result result =
      run({"-o", "out", inputs[0].name, "notes.png", "cut.png", "missing.png", inputs[1].name});
  EXPECT_EQ(result.status, 1);

  std::vector<std::string> messages = lines_of(result.err);
  // The inputs are worked on by several threads, so the order of the messages is not fixed.
  // Sorting makes it so: the quote after "brenvik: " comes before the letters, then "cannot
  // decode" before "cannot open".
  std::sort(messages.begin(), messages.end());
  ASSERT_EQ(messages.size(), 3u) << result.err;
  EXPECT_EQ(messages[0].rfind("brenvik: 'notes.png' is not a PNG file, a JPEG file", 0), 0u) << messages[0];
  EXPECT_EQ(messages[1].rfind("brenvik: cannot decode 'cut.png'", 0), 0u) << messages[1];
  EXPECT_EQ(messages[2], "brenvik: cannot open 'missing.png': No such file or directory");

  EXPECT_EQ(file_names(dir() / "out"),
            (std::vector<std::string>{"p0-grises.png", "p0-marco.png", "p0-sepia.png",
                                      "p1-grises.png", "p1-marco.png", "p1-sepia.png"}));
  for (const Input& input : inputs) expect_results(dir() / "out", input);
  const std::vector<std::string> out = lines_of(result.out);
  // A heading and one line for each picture converted. The failed inputs do not appear in the
  // listing, and the other two keep the order of the command line.
  ASSERT_EQ(out.size(), 3u) << result.out;
  EXPECT_EQ(out[1].rfind("  p0.png ", 0), 0u) << out[1];
  EXPECT_EQ(out[2].rfind("  p1.png ", 0), 0u) << out[2];
}

// How many threads work changes nothing in what is written.
TEST_F(ToolTest, JobsDoNotChangeTheResults) {
  const std::vector<Input> inputs = write_inputs(dir(), 4);
  struct Run {
    std::vector<std::string> args;
    std::string folder;
  };
  std::vector<Run> runs = {{{"-j", "1"}, "one"}, {{"-j", "8"}, "eight"},
                           {{"-j", "1", "p0.png"}, "single_one"},
                           {{"-j", "3", "p0.png"}, "single_three"},
                           {{"-j", "2", "--quality", "1"}, "low_quality"},
                           {{"-j", "2", "--quality=100"}, "high_quality"}};
  for (Run& r : runs) {
    r.args.insert(r.args.end(), {"-o", r.folder});
    // The runs whose folder begins with "single" already name p0.png; the others get all four
    // inputs.
    if (r.folder.rfind("single", 0) != 0) {
      for (const Input& input : inputs) r.args.push_back(input.name);
    }
    const Result result = run(r.args);
    ASSERT_EQ(result.status, 0) << r.folder << ": " << result.err;
  }
  auto same_files = [&](const std::string& a, const std::string& b) {
    SCOPED_TRACE(a + " against " + b);
    // Comparing the names first also catches a file that exists only in the second folder, which
    // the loop over the first would not visit.
    ASSERT_EQ(file_names(dir() / a), file_names(dir() / b));
    for (const std::string& name : file_names(dir() / a)) {
      EXPECT_EQ(read_text(dir() / a / name), read_text(dir() / b / name)) << name;
    }
  };
  same_files("one", "eight");
  same_files("single_one", "single_three");
  // PNG results take no quality.
  same_files("one", "low_quality");
  same_files("one", "high_quality");
  // Four pictures with three results each. Without a fixed count, two folders lacking the same
  // files would still compare equal.
  EXPECT_EQ(file_names(dir() / "one").size(), 12u);
  for (const Input& input : inputs) expect_results(dir() / "one", input);
}

// Runs the tool with stderr on a pseudo-terminal (stdout stays a file) and
// returns what the terminal showed.
std::string run_on_terminal(const fs::path& folder, const fs::path& out,
                            const std::vector<std::string>& args, int* status) {
  // Same rule as in start(): the strings must be complete before pointers to them are taken, and
  // live until execv.
  std::vector<char*> argv;
  std::string program = BRENVIK_TOOL;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int terminal = -1;
  // In the child, stdin, stdout and stderr are all the new terminal; stdout is then turned to a
  // file, so that only what the tool writes to stderr is shown. In the parent, `terminal` is the
  // other end, from which that output is read.
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0 || !freopen(out.c_str(), "w", stdout)) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  std::string shown;
  char buffer[4096];
  // Reads until the end and only then waits for the child. The other way round, a tool with more
  // output than the terminal can buffer would block on its write while the test blocked in
  // waitpid.
  for (;;) {
    const ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the tool has exited
    shown.append(buffer, static_cast<size_t>(got));
  }
  close(terminal);
  int wait_status = 0;
  EXPECT_EQ(waitpid(pid, &wait_status, 0), pid);
  *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return shown;
}

TEST_F(ToolTest, ProgressIsShownOnATerminalForMoreThanThreeInputs) {
  // Five good pictures and a missing one: the count reaches 6/6 with 1 failed, and 5 x 3 = 15
  // results are written.
  const std::vector<Input> inputs = write_inputs(dir(), 5);
  std::vector<std::string> args = {"-j", "2", "missing.png"};
  for (const Input& input : inputs) args.push_back(input.name);
  int status = -1;
  const std::string shown = run_on_terminal(dir(), work_ / "logs" / "stdout", args, &status);
  EXPECT_EQ(status, 1);
  // One line, rewritten in place; the failure's message passes over it.
  EXPECT_NE(shown.find("\rbrenvik: 6/6 done, 1 failed\r\n"), std::string::npos) << shown;
  // The tool writes a plain newline; the terminal turns it into "\r\n", which is why the expected
  // text has both.
  EXPECT_NE(shown.find("brenvik: cannot open 'missing.png': No such file or directory\r\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(file_names(dir() / "brenvik-out").size(), 15u);

  // Three are not "more than a few".
  const std::string few = run_on_terminal(
      dir(), work_ / "logs" / "stdout", {"-o", "few", "p0.png", "p1.png", "p2.png"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(few, "") << few;
}

// A run stopped by a signal: what is not finished is removed, what is
// finished stays whole, and the exit status tells the signal.
struct Interruption {
  const char* name;
  int signal;
  const char* jobs;
  // Counts results as they reach the commit, starting at 1. With one thread and 4, the three
  // results of p0 are committed and the first of p1 waits. With four threads and 1, no result is
  // committed and each thread holds one, so `waiting` is 4 and `finished` is empty.
  long pause_from;  // the hook's count: this result and all after it wait
  size_t waiting;   // results waiting, each in a staging file, when the signal comes
  std::vector<std::string> finished;  // results committed by then
};

void PrintTo(const Interruption& c, std::ostream* os) { *os << c.name; }

class InterruptionTest : public ToolTest, public ::testing::WithParamInterface<Interruption> {};

TEST_P(InterruptionTest, RemovesStagingFilesAndKeepsFinishedResults) {
  const Interruption& c = GetParam();
  // Three pictures make nine results, enough for four threads to have one each at the hook.
  const std::vector<Input> inputs = write_inputs(dir(), 3, 400, 300);
  std::vector<std::string> args = {"-j", c.jobs, "-o", "out"};
  for (const Input& input : inputs) args.push_back(input.name);
  const pid_t pid =
      start(args, {"BRENVIK_TEST_PAUSE_BEFORE_COMMIT=" + std::to_string(c.pause_from)});
  struct Reaper {  // a failed assertion must not leave the tool running
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};

  // Reads the whole log again at each call and counts the hook's lines. Before the child has
  // created the log, the count is 0.
  auto waiting = [&] {
    size_t count = 0;
    for (const std::string& line : lines_of(read_text(stderr_path()))) {
      count += line.rfind("brenvik: test hook: paused before committing", 0) == 0;
    }
    return count;
  };
  // The hook is what makes this deterministic; the bound only keeps a
  // broken tool from hanging the suite.
  for (int i = 0; waiting() < c.waiting; ++i) {
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the tool ended early: "
                                                 << read_text(stderr_path());
    // At 10 ms a round, 12000 rounds are at least two minutes.
    ASSERT_LT(i, 12000) << "the tool did not reach the hook";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Staging files are hidden names. Seeing them before the signal gives the later check its
  // meaning: without this, a tool that never made any would pass as one that cleaned up.
  size_t staging = 0;
  for (const std::string& name : file_names(dir() / "out")) staging += name[0] == '.';
  ASSERT_EQ(staging, c.waiting) << "a staging file per waiting result";

  ASSERT_EQ(kill(pid, c.signal), 0);
  const Result result = finish(pid);
  // finish() has already reaped the child. From here on its pid may belong to another process, so
  // the destructor must not send it SIGKILL.
  reaper.reaped = true;
  // Requires that the signal really ended the process. A tool that cleaned up and then exited with
  // a status of its own would leave signal at 0 and fail here.
  EXPECT_EQ(result.signal, c.signal) << "status " << result.status << ": " << result.err;

  // An exact list: it fails both when a staging file remains and when a finished result was
  // removed with them.
  EXPECT_EQ(file_names(dir() / "out"), c.finished);
  if (!c.finished.empty()) expect_results(dir() / "out", inputs[0]);
  for (const Input& input : inputs) {
    Picture kept;
    ASSERT_TRUE(read_rgba_png(in_dir(input.name), &kept));
    EXPECT_TRUE(kept.pixels == input.picture.pixels) << "inputs are untouched";
  }
}

const std::vector<std::string> kFirstPictureResults = {"p0-grises.png", "p0-marco.png",
                                                       "p0-sepia.png"};

// A finished list of p0's results is only possible with one thread, where the order of the commits
// is fixed. With four threads the hook stops every result, so there is nothing to keep.
INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptionTest,
    ::testing::Values(
        // One thread: the first picture is done, the second's first result waits.
        Interruption{"term_after_one_picture", SIGTERM, "1", 4, 1, kFirstPictureResults},
        Interruption{"int_after_one_picture", SIGINT, "1", 4, 1, kFirstPictureResults},
        // Four threads, each waiting with a staging file of its own.
        Interruption{"term_with_four_staging_files", SIGTERM, "4", 1, 4, {}},
        Interruption{"int_with_four_staging_files", SIGINT, "4", 1, 4, {}}));

// Without the hook: the signal comes while a large result is being written,
// as soon as its staging file appears.
TEST_F(ToolTest, SignalWhileWritingLeavesNoStagingFile) {
  const Input big = {"big.png", varied(1600, 1200, 7)};
  write_png(in_dir(big.name), big.picture, Layout{PNG_COLOR_TYPE_RGB_ALPHA, 8});
  // Does not use file_names(), because the folder does not exist until the tool makes it and the
  // recursive listing would throw. With an error code, a missing folder counts as no staging
  // files.
  auto staging_files = [&] {
    size_t count = 0;
    std::error_code ignored;
    for (fs::directory_iterator it(dir() / "out", ignored), end; it != end; it.increment(ignored)) {
      count += it->path().filename().string()[0] == '.';
    }
    return count;
  };
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE("signal " + std::to_string(signal_number));
    // The result of the round before would otherwise still be there and spoil the comparison of
    // names.
    fs::remove_all(dir() / "out");
    const pid_t pid = start({"-m", "sepia", "-o", "out", big.name});
    bool running = true;
    // Looks every 100 microseconds, to catch the short time in which the staging file exists, and
    // gives up after at least a minute. WNOWAIT asks whether the tool has ended without reaping
    // it; si_pid stays 0 while it runs. So finish() can still collect the status, and the pid
    // cannot have been reused when the signal is sent.
    for (int i = 0; running && staging_files() == 0 && i < 600000; ++i) {
      siginfo_t info{};
      running = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == 0;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    kill(pid, signal_number);
    const Result result = finish(pid);
    // Either outcome is valid, as the timing is not controlled: the tool ended first and its
    // result must be complete, or the signal ended it and nothing may remain.
    if (result.signal == 0) {
      // Finished before the signal came: nothing to clean up, then.
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(file_names(dir() / "out"), std::vector<std::string>{"big-sepia.png"});
      continue;
    }
    EXPECT_EQ(result.signal, signal_number);
    EXPECT_EQ(staging_files(), 0u);
    EXPECT_TRUE(file_names(dir() / "out").empty()) << "the result was not finished";
  }
}

// A background job started with SIGINT ignored keeps ignoring it: Ctrl-C at
// the terminal is not meant for it.
TEST_F(ToolTest, SignalIgnoredAtStartStaysIgnored) {
  write_inputs(dir(), 1, 100, 80);
  const pid_t pid = start({"-m", "grises", "-o", "out", "p0.png"},
                          {"BRENVIK_TEST_PAUSE_BEFORE_COMMIT=1"}, RLIM_INFINITY, false, true);
  // Looks without reaping, so it can be called again and finish() still gets the exit status.
  auto running = [&] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  };
  for (int i = 0; running() && read_text(stderr_path()).find("test hook") == std::string::npos;
       ++i) {
    // After about two minutes the tool is killed once; running() then turns false, the loop ends
    // and the assertion below reports what the tool had written.
    if (i == 12000) kill(pid, SIGKILL);  // the tool never reached the hook
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(running()) << read_text(stderr_path());
  kill(pid, SIGINT);
  // Gives a wrongly handled SIGINT time to take effect. Checking at once could find the tool still
  // running although it was about to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(running());
  EXPECT_EQ(file_names(dir() / "out").size(), 1u) << "its staging file is still there";
  // Only SIGINT was ignored at the start, so SIGTERM must still stop the tool and remove the
  // staging file.
  kill(pid, SIGTERM);
  const Result result = finish(pid);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_TRUE(file_names(dir() / "out").empty());
}


// The command line as vips and ImageMagick users know it.

// "png", "jpeg" or "?" by a file's first bytes.
std::string format_of(const fs::path& path) {
  // Judges by content, so a file whose name promises another format is found out. For JPEG only
  // the first three bytes are compared, because the fourth differs between files.
  const std::string start = read_text(path).substr(0, 4);
  if (start == "\x89PNG") return "png";
  if (start.rfind("\xff\xd8\xff", 0) == 0) return "jpeg";
  // HEIC and AVIF files begin with a four byte length, followed by "ftyp" and the brand, hence the
  // offset of 4. A file of fewer than four bytes would make substr throw.
  if (read_text(path).substr(4, 8) == "ftypheic") return "heic";
  if (read_text(path).substr(4, 8) == "ftypavif") return "avif";
  return "?";
}

// What a run added to dir(): each new file with its format, each new
// folder with "/".
std::map<std::string, std::string> added(const std::map<std::string, uintmax_t>& before,
                                         const fs::path& root) {
  // Looks at names only: a file that was there before and has been replaced is not listed.
  std::map<std::string, std::string> entries;
  for (const auto& [name, size] : tree(root)) {
    if (before.count(name) != 0) continue;
    entries[name] = fs::is_directory(root / name) ? "/" : format_of(root / name);
  }
  return entries;
}

struct OutputCase {
  const char* name;
  void (*prepare)(const fs::path& dir);
  std::vector<std::string> args;
  std::map<std::string, std::string> made;  // what the run adds, as added() gives it
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

// Two different photos with the same file name, told apart only by their folder. Results named
// after the file alone clash; a pattern with %d keeps them apart.
void two_photos_in_camera_folders(const fs::path& d) {
  fs::create_directories(d / "DCIM" / "100CANON");
  fs::create_directories(d / "DCIM" / "101CANON");
  valid_png(d / "DCIM" / "100CANON" / "IMG_0001.png");
  valid_png(d / "DCIM" / "101CANON" / "IMG_0001.png");
}

// The rows fix how -o is read. A name with a known picture ending is a file; an existing folder, a
// final slash or an ending that names no format, such as .v2, makes it a folder; --format wins
// over the ending. Results carry the method name as it was given: grey gives a-grey.png, while
// `all` uses grises, sepia and marco.
const OutputCase kOutputs[] = {
    {"file_name_picks_the_format", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "sepia", "-o", "sepia.jpg", "a.png"}, {{"sepia.jpg", "jpeg"}}},
    {"file_name_any_case", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "gray", "-o", "Gray.JPEG", "a.png"}, {{"Gray.JPEG", "jpeg"}}},
    {"file_name_of_the_same_format", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "frame", "-o", "framed.png", "a.png"}, {{"framed.png", "png"}}},
    {"file_name_in_a_new_folder", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "frame", "-o", "new/framed.png", "a.png"}, {{"new", "/"}, {"new/framed.png", "png"}}},
    {"existing_folder_with_an_ending",
     [](const fs::path& d) {
       // The folder exists before the run, so sepia.jpg is a place to write into, and the result
       // takes the default PNG format, not the JPEG its folder's name suggests.
       valid_png(d / "a.png");
       fs::create_directory(d / "sepia.jpg");
     },
     {"-m", "sepia", "-o", "sepia.jpg", "a.png"}, {{"sepia.jpg/a-sepia.png", "png"}}},
    {"folder_by_its_slash", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "sepia", "-o", "new.jpg/", "a.png"}, {{"new.jpg", "/"}, {"new.jpg/a-sepia.png", "png"}}},
    {"name_without_an_ending_is_a_folder", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "grey", "-o", "results.v2", "a.png"},
     {{"results.v2", "/"}, {"results.v2/a-grey.png", "png"}}},
    {"format_option_into_a_folder", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"--format", "jpeg", "-m", "gray", "-o", "out", "a.png"},
     {{"out", "/"}, {"out/a-gray.jpg", "jpeg"}}},
    {"format_option_over_the_ending", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"--format=PNG", "-m", "gray", "-o", "g.jpg", "a.png"}, {{"g.jpg", "png"}}},
    {"pattern_with_name_and_method",
     [](const fs::path& d) {
       // Two inputs with two methods make four results, so the pattern needs both %s and %m to
       // give each a name of its own.
       valid_png(d / "a.png");
       valid_png(d / "b.png");
     },
     {"-o", "out/%s-%m.jpg", "-m", "gray,sepia", "a.png", "b.png"},
     {{"out", "/"},
      {"out/a-gray.jpg", "jpeg"},
      {"out/a-sepia.jpg", "jpeg"},
      {"out/b-gray.jpg", "jpeg"},
      {"out/b-sepia.jpg", "jpeg"}}},
    {"pattern_beside_each_input", two_photos_in_camera_folders,
     {"-o", "%d/%s-%m", "-m", "sepia", "DCIM/100CANON/IMG_0001.png",
      "DCIM/101CANON/IMG_0001.png"},
     {{"DCIM/100CANON/IMG_0001-sepia.png", "png"}, {"DCIM/101CANON/IMG_0001-sepia.png", "png"}}},
    {"pattern_keeping_the_camera_folders", two_photos_in_camera_folders,
     {"-o", "out/%d/%s.jpg", "-m", "frame", "DCIM/100CANON/IMG_0001.png",
      "DCIM/101CANON/IMG_0001.png"},
     {{"out", "/"},
      {"out/DCIM", "/"},
      {"out/DCIM/100CANON", "/"},
      {"out/DCIM/100CANON/IMG_0001.jpg", "jpeg"},
      {"out/DCIM/101CANON", "/"},
      {"out/DCIM/101CANON/IMG_0001.jpg", "jpeg"}}},
    {"pattern_with_a_percent_sign", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-o", "%s-100%%.png", "-m", "marco", "a.png"}, {{"a-100%.png", "png"}}},
    {"methods_by_english_and_spanish_names", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "grey,frame", "--method", "sepia", "-o", "out", "a.png"},
     {{"out", "/"}, {"out/a-grey.png", "png"}, {"out/a-frame.png", "png"}, {"out/a-sepia.png", "png"}}},
    {"all_by_the_library_names", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-m", "all", "-o", "out", "a.png"},
     {{"out", "/"},
      {"out/a-grises.png", "png"},
      {"out/a-sepia.png", "png"},
      {"out/a-marco.png", "png"}}},
    {"panorama_of_20000_by_40",
     [](const fs::path& d) {
       write_png((d / "wide.png").string(), varied(20000, 40, 3), Layout{PNG_COLOR_TYPE_RGB_ALPHA, 8});
     },
     {"-m", "frame", "-o", "wide-frame.png", "wide.png"}, {{"wide-frame.png", "png"}}},
};

class OutputTest : public ToolTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputTest, WritesWhereAndAsAsked) {
  const OutputCase& c = GetParam();
  c.prepare(dir());
  const auto before = tree(dir());
  const Result result = run(c.args);
  ASSERT_EQ(result.status, 0) << result.err;
  // Compares everything the run added, so a file too many fails the test as surely as a missing
  // one or one in the wrong format.
  EXPECT_EQ(added(before, dir()), c.made);
}

INSTANTIATE_TEST_SUITE_P(Targets, OutputTest, ::testing::ValuesIn(kOutputs));

// Usage errors and refusals of the command line: one message, nothing
// written (the rows join the failure table's).
const Failure kCommandLineFailures[] = {
    {"no_input", [](const fs::path&) {}, {"-m", "sepia"}, 2, "brenvik: no input given"},
    {"file_name_for_three_results", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-o", "one.jpg", "a.png"}, 2,
     "brenvik: -o 'one.jpg' takes one result, and this run makes 3: give a folder or a pattern "
     "such as 'out/%s-%m.jpg'"},
    {"standard_output_for_two_results",
     [](const fs::path& d) {
       // One method on two inputs makes the two results the message speaks of.
       valid_png(d / "a.png");
       valid_png(d / "b.png");
     },
     {"-m", "sepia", "-o", "-", "a.png", "b.png"}, 2,
     "brenvik: -o '-' takes one result, and this run makes 2"},
    {"pattern_with_an_unknown_percent", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-o", "out/%x.png", "a.png"}, 2, "brenvik: -o 'out/%x.png': a pattern takes %s"},
    {"pattern_with_an_unknown_ending", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-o", "out/%s-%m.bmp", "a.png"}, 2,
     "brenvik: '.bmp' names no format brenvik writes (png, jpeg"},
    {"pattern_without_the_method",
     [](const fs::path& d) {
       // The pattern separates the inputs but not the methods: a.png's three results would all be
       // out/a.png.
       valid_png(d / "a.png");
       valid_png(d / "b.png");
     },
     {"-o", "out/%s.png", "a.png", "b.png"}, 2,
     "brenvik: -o 'out/%s.png' names one file for each input, and each gets 3 results: put %m in "
     "the pattern"},
    // Said once, though all three results would replace it.
    {"pattern_naming_the_input", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-o", "%d/%s.png", "-m", "sepia", "a.png"}, 2,
     "brenvik: writing './a.png' would replace the input 'a.png'; nothing was written"},
    {"file_name_naming_the_input", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"-o", "a.png", "-m", "sepia", "a.png"}, 2,
     "brenvik: writing 'a.png' would replace the input 'a.png'; nothing was written"},
    {"camera_folders_into_one", two_photos_in_camera_folders,
     {"-o", "out", "DCIM/100CANON/IMG_0001.png", "DCIM/101CANON/IMG_0001.png"}, 2,
     "brenvik: 'DCIM/100CANON/IMG_0001.png' and 'DCIM/101CANON/IMG_0001.png' would both write "
     "'out/IMG_0001-grises.png'; nothing was written (to write each beside its input: -o "
     "'%d/%s-%m')"},
    {"camera_folders_into_one_pattern", two_photos_in_camera_folders,
     {"-o", "out/%s-%m.jpg", "-m", "gray", "DCIM/100CANON/IMG_0001.png",
      "DCIM/101CANON/IMG_0001.png"},
     2,
     "brenvik: 'DCIM/100CANON/IMG_0001.png' and 'DCIM/101CANON/IMG_0001.png' would both write "
     "'out/IMG_0001-gray.jpg'; nothing was written (to write each beside its input"},
    {"unknown_format", [](const fs::path&) {}, {"--format", "bmp"}, 2,
     "brenvik: unknown format 'bmp': choose png, jpeg"},
    {"method_twice", [](const fs::path&) {}, {"-m", "gray,grises"}, 2,
     "brenvik: method 'grises' is given twice (also as 'gray')"},
    {"method_twice_through_all", [](const fs::path&) {}, {"-m", "all", "-m", "frame"}, 2,
     "brenvik: method 'frame' is given twice (also as 'marco')"},
    {"method_list_with_an_empty_name", [](const fs::path&) {}, {"-m", "gray,"}, 2,
     "brenvik: unknown method '': choose gray (grises), sepia, frame (marco) or all"},
    {"standard_input_twice", [](const fs::path&) {}, {"-", "-"}, 2,
     "brenvik: standard input ('-') is given twice"},
    {"megapixels_zero", [](const fs::path&) {}, {"--max-megapixels", "0"}, 2,
     "brenvik: megapixels '0' is not a number above 0"},
    {"megapixels_not_a_number", [](const fs::path&) {}, {"--max-megapixels=12MP"}, 2,
     "brenvik: megapixels '12MP' is not a number above 0"},
    {"memory_budget_zero", [](const fs::path&) {}, {"--memory-budget", "0"}, 2,
     "brenvik: memory budget '0' is not a whole number of MB above 0"},
    // -q is quiet, as in vips and ImageMagick; the JPEG quality is --quality.
    {"q_is_not_the_quality", [](const fs::path&) {}, {"-q", "90"}, 1,
     "brenvik: cannot open '90': No such file or directory"},
    {"picture_above_a_lowered_limit", [](const fs::path& d) { valid_png(d / "a.png"); },
     {"--max-megapixels", "0.0005", "a.png"}, 1,
     "brenvik: cannot decode 'a.png': picture of 30x30 pixels (900 pixels) is too large: at most "
     "500 pixels (--max-megapixels)"},
};

// The same test body over the second table; the different prefix keeps the test names apart. In
// the table's last row, 0.0005 megapixels are 500 pixels, fewer than the 30 x 30 = 900 of the
// standard input.
INSTANTIATE_TEST_SUITE_P(CommandLine, FailureTest, ::testing::ValuesIn(kCommandLineFailures));

// The same usage text as --help gives, but as an error: on stderr with status 2, where --help
// writes to stdout with status 0.
TEST_F(ToolTest, WithoutArgumentsPrintsTheUsage) {
  const Result result = run({});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("Usage: brenvik [OPTION]... INPUT...\n", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("--sample"), std::string::npos) << result.err;
  EXPECT_TRUE(tree(dir()).empty());
}

TEST_F(ToolTest, VersionNamesTheProjectVersionAndTheKernels) {
  const Result result = run({"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  // The first line must match the version the tests were built with; of the second only the label
  // is fixed, and that something follows it.
  EXPECT_EQ(lines[0], std::string("brenvik ") + BRENVIK_VERSION);
  EXPECT_EQ(lines[1].rfind("kernels: ", 0), 0u) << lines[1];
  EXPECT_GT(lines[1].size(), std::string("kernels: ").size());
  EXPECT_TRUE(tree(dir()).empty());
}

TEST_F(ToolTest, QuietShowsErrorsOnly) {
  const std::vector<Input> inputs = write_inputs(dir(), 1);
  // Quiet removes the listing and the log lines, but neither the error message nor the failure
  // status, and the good input is still converted.
  const Result result = run({"-q", "-o", "out", inputs[0].name, "missing.png"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(lines_of(result.err),
            std::vector<std::string>{"brenvik: cannot open 'missing.png': No such file or directory"});
  expect_results(dir() / "out", inputs[0]);

  const Result one = run({"--quiet", "-o", "alone", inputs[0].name});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out + one.err, "") << "no log lines even for one picture";
}

TEST_F(ToolTest, FolderInputSuggestsItsPictures) {
  fs::create_directory(dir() / "DCIM");
  const Result result = run({"DCIM/", "-o", "out"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines_of(result.err),
            std::vector<std::string>{"brenvik: cannot read 'DCIM/': it is a folder (to convert "
                                     "the pictures in it, give 'DCIM/*')"});
}

// Standard input, a FIFO and standard output: read whole, then decoded;
// the one result written whole.
TEST_F(ToolTest, PipesInAndOut) {
  const std::vector<Input> inputs = write_inputs(dir(), 1, 64, 48);
  const std::string bytes = read_text(dir() / inputs[0].name);
  const fs::path fifo = work_ / "logs" / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Feeds the FIFO once, as `cat photo | ...` would.
  auto feed = [&](const std::string& data) {
    // Opening a FIFO for writing waits for a reader, and run() blocks the test's own thread, so
    // the writing needs another. `data` is copied into the thread, as it may outlive this call;
    // `fifo` is only referred to, which holds because each thread is joined before the test ends.
    return std::thread([&fifo, data] {
      std::ofstream out(fifo, std::ios::binary);
      out << data;
    });
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool on_stdin;
    const char* result;  // in dir(); empty: stdout
  };
  const Case cases[] = {
      {"dash", {"-", "-o", "out"}, true, "out/stdin-grises.png"},
      {"dev_stdin", {"/dev/stdin", "-o", "out2"}, true, "out2/stdin-grises.png"},
      {"fifo", {"-o", "fifo-%m.png", fifo.string()}, false, "fifo-grises.png"},
      {"to_stdout", {"-", "-o", "-"}, true, ""},
      {"to_dev_stdout", {"-", "-o", "/dev/stdout"}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for every case, since the fixture keeps the value from one run to the next. When
    // the FIFO is an argument instead, stdin is left alone.
    stdin_from_ = c.on_stdin ? fifo.string() : "";
    std::thread feeder = feed(bytes);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-m", "grises"});
    const Result result = run(args);
    // Before the assertions, because a fatal one returns from the test, and destroying a thread
    // that has not been joined ends the whole program.
    feeder.join();
    ASSERT_EQ(result.status, 0) << result.err;
    // For the cases that write to standard output, the picture is what start() collected in the
    // stdout log.
    const fs::path written = c.result[0] == '\0' ? stdout_path() : dir() / c.result;
    Picture gray;
    ASSERT_TRUE(read_rgba_png(written.string(), &gray));
    const Picture& p = inputs[0].picture;
    EXPECT_TRUE(pixels_match(gray, [&](uint32_t x, uint32_t y) { return grises(p.at(x, y)); }));
  }

  // A FIFO named by -o gets the result streamed into it, and stays a FIFO
  // (a finished file renamed over it would take its place unread).
  {
    SCOPED_TRACE("into a fifo");
    // Left set, the next start would open the FIFO for reading with no feeder behind it and wait
    // forever.
    stdin_from_.clear();
    const fs::path out_fifo = dir() / "result.png";
    ASSERT_EQ(mkfifo(out_fifo.c_str(), 0600), 0);
    // Opened for reading first, without waiting, so that the tool's open
    // does not wait either; the small result fits the pipe's buffer, and
    // a tool that never writes into the FIFO leaves it empty, not hanging.
    const int reader = open(out_fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The picture is 64 x 48, that is 12288 bytes even uncompressed, whereas a Linux pipe holds
    // 65536 by default. So the tool can write everything before anyone reads.
    const Result result = run({"-m", "grises", "-o", "result.png", inputs[0].name});
    std::string received;
    char buffer[4096];
    // The tool has ended and closed its side, so read delivers what is in the pipe and then 0.
    // Nothing is lost as long as `reader` stays open until here.
    for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;) received.append(buffer, got);
    close(reader);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::is_fifo(out_fifo));
    const fs::path copy = work_ / "logs" / "from-fifo.png";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(copy, std::ios::binary) << received;
    Picture gray;
    ASSERT_TRUE(read_rgba_png(copy.string(), &gray));
    const Picture& p = inputs[0].picture;
    EXPECT_TRUE(pixels_match(gray, [&](uint32_t x, uint32_t y) { return grises(p.at(x, y)); }));
  }

  // What is read from a pipe is bounded: 4 bytes a pixel of the largest
  // picture allowed and 16 MB, here 16 MB and 4 bytes.
  stdin_from_ = fifo.string();
  // Starts with the PNG signature, so that the refusal is for the length and not for an unknown
  // format. A limit of 0.000001 megapixels is one pixel, so the bound is 16777216 + 4 bytes; this
  // input has 16777280, just 60 more.
  std::string endless = bytes.substr(0, 8);
  endless.resize((size_t{16} << 20) + 64, '\0');
  std::thread feeder = std::thread([&fifo, &endless] {
    // The tool stops reading before the end, and the next write into the FIFO would then end the
    // test program with SIGPIPE. Ignored, the write just fails. The setting holds for the whole
    // process, not for this thread alone.
    signal(SIGPIPE, SIG_IGN);
    std::ofstream out(fifo, std::ios::binary);
    out << endless;
  });
  const Result result = run({"--max-megapixels", "0.000001", "-o", "big", "-"});
  feeder.join();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines_of(result.err),
            std::vector<std::string>{"brenvik: cannot read standard input: it holds more than 16 MB, "
                                     "the most read from a pipe"});
  EXPECT_FALSE(fs::exists(dir() / "big"));
}

// `brenvik *.png | head -2`: the listing stops, the pictures do not.
TEST_F(ToolTest, ClosedStdoutStopsOnlyTheListing) {
  const std::vector<Input> inputs = write_inputs(dir(), 5);
  std::vector<std::string> args = {"-j", "2", "-o", "out"};
  for (const Input& input : inputs) args.push_back(input.name);
  closed_stdout_ = true;
  const Result result = run(args);
  // A tool that let SIGPIPE take its course would have signal set and status -1; checking the
  // signal first names that cause directly.
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(lines_of(result.err),
            std::vector<std::string>{"brenvik: cannot write the listing to standard output (Broken "
                                     "pipe): the pictures are still converted, without it"});
  for (const Input& input : inputs) expect_results(dir() / "out", input);
}

// A picture whose results cannot be written leaves no folder its pattern
// made, and none of the results.
TEST_F(ToolTest, FailedPictureLeavesNoFolderItMade) {
  const std::vector<Input> inputs = write_inputs(dir(), 2, 200, 150);
  // The first run has to make two levels of folders, the second only one below a folder that was
  // there. The limit of 2000 bytes a file makes the results fail, and the tree must then be as
  // before: `made` gone, `kept` still there.
  fs::create_directory(dir() / "kept");
  const auto before = tree(dir());
  const Result result = run({"-o", "made/deeper/%s-%m.png", "p0.png", "p1.png"}, 2000);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(tree(dir()), before) << result.err;
  const Result into_kept = run({"-o", "kept/new/%s-%m.png", "p0.png"}, 2000);
  EXPECT_EQ(into_kept.status, 1);
  EXPECT_EQ(tree(dir()), before) << "a folder that was there stays: " << into_kept.err;
}

// Pictures come into memory only while the ones in flight fit the budget;
// the hook says what was in flight at each admission.
TEST_F(ToolTest, MemoryBudgetAdmitsPicturesThatFit) {
  const std::vector<Input> inputs = write_inputs(dir(), 6, 200, 150);
  struct Admissions {
    // Summary of one run's trace: admissions, the largest number in flight at once, and how often
    // a picture was announced as converted alone.
    size_t admitted = 0, most = 0, alone = 0;
    uint64_t first = 0;  // what the first picture takes, alone in flight
  };
  auto run_with = [&](const std::string& megabytes, const std::string& out) {
    std::vector<std::string> args = {"-j", "6", "--memory-budget", megabytes, "-o", out};
    for (const Input& input : inputs) args.push_back(input.name);
    // Calls start() and finish() directly, because run() has no way to pass the variable that
    // turns the trace on.
    const Result result = finish(start(args, {"BRENVIK_TEST_TRACE_ADMISSION=1"}));
    EXPECT_EQ(result.status, 0) << result.err;
    Admissions a;
    for (const std::string& line : lines_of(result.err)) {
      unsigned long long in_flight = 0, used = 0, budget = 0;
      // %*s skips the picture's name without counting it, so a full match returns 3. A line that
      // is neither an admission nor the notice about a lone picture fails the test, so no other
      // message goes unnoticed.
      if (std::sscanf(line.c_str(), "brenvik: test hook: admitted %*s with %llu in flight, %llu of %llu",
                      &in_flight, &used, &budget) == 3) {
        if (a.admitted++ == 0) a.first = used;
        a.most = std::max<size_t>(a.most, in_flight);
        // A picture larger than the whole budget is still admitted when nothing else is in flight,
        // so the budget is a bound only from two pictures on.
        if (in_flight > 1) {
          EXPECT_LE(used, budget) << line;
        }
      } else if (line.find("more than the memory budget of " + megabytes +
                           " MB: it is converted alone") != std::string::npos) {
        ++a.alone;
      } else {
        ADD_FAILURE() << line;
      }
    }
    EXPECT_EQ(a.admitted, inputs.size());
    for (const Input& input : inputs) expect_results(dir() / out, input);
    return a;
  };
  // The estimate of one picture, from a budget that takes them all.
  const Admissions all = run_with("100000", "all");
  EXPECT_EQ(all.alone, 0u);
  const uint64_t megabyte = 1 << 20;
  const uint64_t each = all.first;
  // Budgets are whole megabytes and 0 is refused by the tool. Above 2 MB, half an estimate is
  // still at least 1 after rounding down, and the other two budgets stay large enough for one and
  // for two pictures.
  ASSERT_GT(each, 2 * megabyte) << "pictures large enough for budgets in whole MB";
  struct Budget {
    uint64_t megabytes;
    size_t most_in_flight;
    bool alone;
  };
  // Budgets of one and a half, two and a half and half an estimate. If a picture takes 10 MB,
  // these are 15, 25 and 5 MB: room for one, room for two, and too little for any, so that each of
  // the six is announced as converted alone.
  for (const Budget& b : {Budget{each * 3 / 2 / megabyte, 1, false},
                          Budget{each * 5 / 2 / megabyte, 2, false},
                          Budget{each / 2 / megabyte, 1, true}}) {
    SCOPED_TRACE("budget " + std::to_string(b.megabytes) + " MB");
    const std::string megabytes = std::to_string(b.megabytes);
    const Admissions a = run_with(megabytes, "out" + megabytes);
    // An upper bound only: how many pictures really overlap depends on the timing of the threads.
    EXPECT_LE(a.most, b.most_in_flight);
    EXPECT_EQ(a.alone, b.alone ? inputs.size() : 0u);
  }
}

// The format a result is written in, like the threads, changes nothing
// between runs: the same bytes for any --jobs.
// HEIC and AVIF too: x265's thread pool (used when the tool may run on
// every core, as in CI) and aom on one thread or several code other bytes,
// so neither may follow --jobs. For them one picture, so that -j 7 leaves
// each result threads of its own, and of some rows of coding blocks, which
// those threads share out.
TEST_F(ToolTest, JobsDoNotChangeResultsInAnotherFormat) {
  const std::vector<Input> small = write_inputs(dir(), 3);
  // A folder of its own, as write_inputs names its pictures from p0.png on and would overwrite the
  // small ones.
  fs::create_directory(dir() / "coded");
  const std::vector<Input> coded = write_inputs(dir() / "coded", 1, 160, 120);
  for (const std::string format : {"jpeg", "heic", "avif"}) {
    SCOPED_TRACE(format);
    const bool jpeg = format == "jpeg";
    const std::vector<Input>& inputs = jpeg ? small : coded;
    for (const std::string jobs : {"1", "7"}) {
      // The pattern has no ending, so the format comes from --format alone. Each format and number
      // of jobs gets its own folder, such as jpeg1 and jpeg7.
      std::vector<std::string> args = {"-j", jobs, "--format", format, "-o",
                                       format + jobs + "/%s-%m"};
      for (const Input& input : inputs) args.push_back(jpeg ? input.name : "coded/" + input.name);
      ASSERT_EQ(run(args).status, 0);
    }
    const fs::path one = dir() / (format + "1"), seven = dir() / (format + "7");
    // Three results for each input: 9 for JPEG, 3 for HEIC and AVIF. It also keeps the comparison
    // below from passing on an empty folder.
    ASSERT_EQ(file_names(one).size(), 3 * inputs.size());
    for (const std::string& name : file_names(one)) {
      EXPECT_EQ(read_text(one / name), read_text(seven / name)) << name;
      // Equal bytes alone would not show that the requested format was written; both runs could
      // have fallen back to the same other one.
      EXPECT_EQ(format_of(one / name), format) << name;
    }
  }
}

}  // namespace
}  // namespace brenvik_tool_test
