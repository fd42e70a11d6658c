// Runs over one picture and many: what the results hold, the listing, the
// library's log lines, the threads and the memory budget, pipes in and
// out, the progress line on a terminal.
#include <fcntl.h>
#include <png.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tool_run.h"

namespace brenvik_tool_test {
namespace {

TEST_F(ToolTest, SampleIsWrittenWithItsThreeConversions) {
  const Result result = run({"--sample"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("brenvik-out"), std::string::npos) << result.out;

  EXPECT_EQ(result.err, "") << "the library's log lines only with -v";

  // Exactly the four pictures: no temporary file is left behind.
  const fs::path folder = dir() / "brenvik-out";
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
  for (const Rgba& p : sample.pixels) {
    transparent += p.a == 0;
    translucent += p.a > 0 && p.a < 255;
    coloured += p.a == 255 && !(p.r == p.g && p.g == p.b);
  }
  EXPECT_GT(transparent, 1000u);
  EXPECT_GT(translucent, 1000u);
  EXPECT_GT(coloured, 10000u);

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
    EXPECT_TRUE(made.width == committed.width && made.height == committed.height &&
                made.pixels == committed.pixels)
        << "docs/images is out of date: run brenvik --sample --out docs/images";
  }
}

// One method on a picture of a single colour, one pixel looked at.
struct KnownPixel {
  const char* method;
  Rgba in;
  uint32_t x, y;  // in a 24 x 24 picture
  Rgba out;
};

void PrintTo(const KnownPixel& c, std::ostream* os) {
  *os << c.method << pixel_text(c.in) << "@" << c.x << "," << c.y;
}

class KnownPixelTest : public ToolTest, public ::testing::WithParamInterface<KnownPixel> {};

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

  std::multiset<std::vector<std::string>> expected, seen;
  for (const Input& input : inputs) {
    for (const char* method : {"convertirGrises", "convertirSepia", "convertirMarco"}) {
      expected.insert(log_of(method, input.picture.width, input.picture.height));
    }
  }
  const std::vector<std::string> lines = lines_of(result.err);
  ASSERT_EQ(lines.size(), 4 * expected.size()) << result.err;
  for (size_t i = 0; i < lines.size(); i += 4) {
    seen.insert(std::vector<std::string>(lines.begin() + i, lines.begin() + i + 4));
  }
  EXPECT_EQ(seen, expected) << result.err;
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
    if (r.folder.rfind("single", 0) != 0) {
      for (const Input& input : inputs) r.args.push_back(input.name);
    }
    const Result result = run(r.args);
    ASSERT_EQ(result.status, 0) << r.folder << ": " << result.err;
  }
  auto same_files = [&](const std::string& a, const std::string& b) {
    SCOPED_TRACE(a + " against " + b);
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
  EXPECT_EQ(file_names(dir() / "one").size(), 12u);
  for (const Input& input : inputs) expect_results(dir() / "one", input);
}

// Runs the tool with stderr on a pseudo-terminal (stdout stays a file) and
// returns what the terminal showed.
std::string run_on_terminal(const fs::path& folder, const fs::path& out,
                            const std::vector<std::string>& args, int* status) {
  std::vector<char*> argv;
  std::string program = BRENVIK_TOOL;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0 || !freopen(out.c_str(), "w", stdout)) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  std::string shown;
  char buffer[4096];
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
  const std::vector<Input> inputs = write_inputs(dir(), 5);
  std::vector<std::string> args = {"-j", "2", "missing.png"};
  for (const Input& input : inputs) args.push_back(input.name);
  int status = -1;
  const std::string shown = run_on_terminal(dir(), work_ / "logs" / "stdout", args, &status);
  EXPECT_EQ(status, 1);
  // One line, rewritten in place; the failure's message passes over it.
  EXPECT_NE(shown.find("\rbrenvik: 6/6 done, 1 failed\r\n"), std::string::npos) << shown;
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

// Standard input, a FIFO and standard output: read whole, then decoded;
// the one result written whole.
TEST_F(ToolTest, PipesInAndOut) {
  const std::vector<Input> inputs = write_inputs(dir(), 1, 64, 48);
  const std::string bytes = read_text(dir() / inputs[0].name);
  const fs::path fifo = work_ / "logs" / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Feeds the FIFO once, as `cat photo | ...` would.
  auto feed = [&](const std::string& data) {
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
    stdin_from_ = c.on_stdin ? fifo.string() : "";
    std::thread feeder = feed(bytes);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-m", "grises"});
    const Result result = run(args);
    feeder.join();
    ASSERT_EQ(result.status, 0) << result.err;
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
    stdin_from_.clear();
    const fs::path out_fifo = dir() / "result.png";
    ASSERT_EQ(mkfifo(out_fifo.c_str(), 0600), 0);
    // Opened for reading first, without waiting, so that the tool's open
    // does not wait either; the small result fits the pipe's buffer, and
    // a tool that never writes into the FIFO leaves it empty, not hanging.
    const int reader = open(out_fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const Result result = run({"-m", "grises", "-o", "result.png", inputs[0].name});
    std::string received;
    char buffer[4096];
    for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;) received.append(buffer, got);
    close(reader);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::is_fifo(out_fifo));
    const fs::path copy = work_ / "logs" / "from-fifo.png";
    std::ofstream(copy, std::ios::binary) << received;
    Picture gray;
    ASSERT_TRUE(read_rgba_png(copy.string(), &gray));
    const Picture& p = inputs[0].picture;
    EXPECT_TRUE(pixels_match(gray, [&](uint32_t x, uint32_t y) { return grises(p.at(x, y)); }));
  }

  // What is read from a pipe is bounded: 4 bytes a pixel of the largest
  // picture allowed and 16 MB, here 16 MB and 4 bytes.
  stdin_from_ = fifo.string();
  std::string endless = bytes.substr(0, 8);
  endless.resize((size_t{16} << 20) + 64, '\0');
  std::thread feeder = std::thread([&fifo, &endless] {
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
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(lines_of(result.err),
            std::vector<std::string>{"brenvik: cannot write the listing to standard output (Broken "
                                     "pipe): the pictures are still converted, without it"});
  for (const Input& input : inputs) expect_results(dir() / "out", input);
}

// A picture whose results its format cannot hold is refused by its
// header's size before it is read; the others are still converted.
TEST_F(ToolTest, PictureTooWideForItsResultsIsRefusedBeforeItIsRead) {
  write_inputs(dir(), 1, 16384, 1);
  fs::rename(dir() / "p0.png", dir() / "wide.png");
  write_inputs(dir(), 1, 30, 20);
  const Result result = finish(
      start({"-o", "out/%s-%m.webp", "wide.png", "p0.png"}, {"BRENVIK_TEST_TRACE_ADMISSION=1"}));
  EXPECT_EQ(result.status, 1);
  const std::vector<std::string> lines = lines_of(result.err);
  ASSERT_EQ(lines.size(), 2u) << result.err;
  EXPECT_EQ(lines[0],
            "brenvik: cannot write 'out/wide-grises.webp': WebP results hold at most 16383 pixels "
            "a side, and the picture is 16384x1 (give --format with another format, such as png)");
  EXPECT_EQ(lines[1].rfind("brenvik: test hook: admitted p0.png with 1 in flight", 0), 0u)
      << lines[1];
  EXPECT_EQ(file_names(dir() / "out"),
            (std::vector<std::string>{"p0-grises.webp", "p0-marco.webp", "p0-sepia.webp"}));
}

// Pictures come into memory only while the ones in flight fit the budget;
// the hook says what was in flight at each admission.
TEST_F(ToolTest, MemoryBudgetAdmitsPicturesThatFit) {
  const std::vector<Input> inputs = write_inputs(dir(), 6, 200, 150);
  struct Admissions {
    size_t admitted = 0, most = 0, alone = 0;
    uint64_t first = 0;  // what the first picture takes, alone in flight
  };
  auto run_with = [&](const std::string& megabytes, const std::string& out) {
    std::vector<std::string> args = {"-j", "6", "--memory-budget", megabytes, "-o", out};
    for (const Input& input : inputs) args.push_back(input.name);
    const Result result = finish(start(args, {"BRENVIK_TEST_TRACE_ADMISSION=1"}));
    EXPECT_EQ(result.status, 0) << result.err;
    Admissions a;
    for (const std::string& line : lines_of(result.err)) {
      unsigned long long in_flight = 0, used = 0, budget = 0;
      if (std::sscanf(line.c_str(), "brenvik: test hook: admitted %*s with %llu in flight, %llu of %llu",
                      &in_flight, &used, &budget) == 3) {
        if (a.admitted++ == 0) a.first = used;
        a.most = std::max<size_t>(a.most, in_flight);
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
  ASSERT_GT(each, 2 * megabyte) << "pictures large enough for budgets in whole MB";
  struct Budget {
    uint64_t megabytes;
    size_t most_in_flight;
    bool alone;
  };
  for (const Budget& b : {Budget{each * 3 / 2 / megabyte, 1, false},
                          Budget{each * 5 / 2 / megabyte, 2, false},
                          Budget{each / 2 / megabyte, 1, true}}) {
    SCOPED_TRACE("budget " + std::to_string(b.megabytes) + " MB");
    const std::string megabytes = std::to_string(b.megabytes);
    const Admissions a = run_with(megabytes, "out" + megabytes);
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
  fs::create_directory(dir() / "coded");
  const std::vector<Input> coded = write_inputs(dir() / "coded", 1, 160, 120);
  for (const std::string format : {"jpeg", "heic", "avif"}) {
    SCOPED_TRACE(format);
    const bool jpeg = format == "jpeg";
    const std::vector<Input>& inputs = jpeg ? small : coded;
    for (const std::string jobs : {"1", "7"}) {
      std::vector<std::string> args = {"-j", jobs, "--format", format, "-o",
                                       format + jobs + "/%s-%m"};
      for (const Input& input : inputs) args.push_back(jpeg ? input.name : "coded/" + input.name);
      ASSERT_EQ(run(args).status, 0);
    }
    const fs::path one = dir() / (format + "1"), seven = dir() / (format + "7");
    ASSERT_EQ(file_names(one).size(), 3 * inputs.size());
    for (const std::string& name : file_names(one)) {
      EXPECT_EQ(read_text(one / name), read_text(seven / name)) << name;
      EXPECT_EQ(format_of(one / name), format) << name;
    }
  }
}

}  // namespace
}  // namespace brenvik_tool_test
