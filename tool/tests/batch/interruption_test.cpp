// Runs stopped by a signal: what is not finished is removed, with the
// folders made for it, what is finished stays whole and is listed, and the
// exit status tells the signal.
#include <png.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tool_run.h"

namespace brenvik_tool_test {
namespace {

struct Interruption {
  const char* name;
  int signal;
  const char* jobs;
  const char* pause;  // the hook: the result it counts to, or the name of those that wait
  std::vector<std::string> args;  // but -j and the inputs
  size_t waiting;  // results waiting, each in a staging file, when the signal comes
  std::vector<std::string> kept;     // what the run leaves beside the inputs
  std::vector<std::string> listing;  // stdout
};

void PrintTo(const Interruption& c, std::ostream* os) { *os << c.name; }

class InterruptionTest : public ToolTest, public ::testing::WithParamInterface<Interruption> {};

TEST_P(InterruptionTest, KeepsAndListsFinishedPicturesOnly) {
  const Interruption& c = GetParam();
  const std::vector<Input> inputs = write_inputs(dir(), 3, 400, 300);
  std::vector<std::string> args = {"-j", c.jobs};
  args.insert(args.end(), c.args.begin(), c.args.end());
  for (const Input& input : inputs) args.push_back(input.name);
  const pid_t pid = start(args, {std::string("BRENVIK_TEST_PAUSE_BEFORE_COMMIT=") + c.pause});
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

  auto waiting = [&] {
    size_t count = 0;
    for (const std::string& line : lines_of(read_text(stderr_path()))) {
      count += line.rfind("brenvik: test hook: paused before committing", 0) == 0;
    }
    return count;
  };
  // What the run has made, the inputs left out; staging files apart.
  auto made = [&](bool staging) {
    std::vector<std::string> names;
    for (const auto& [name, size] : tree(dir())) {
      const bool input = name.size() == 6 && name[0] == 'p' && name.compare(2, 4, ".png") == 0;
      if (!input && (fs::path(name).filename().string()[0] == '.') == staging) {
        names.push_back(name);
      }
    }
    return names;
  };
  // The hook is what makes this deterministic; the bound only keeps a
  // broken tool from hanging the suite.
  auto all_kept = [&] {
    return std::all_of(c.kept.begin(), c.kept.end(),
                       [&](const std::string& name) { return fs::exists(dir() / name); });
  };
  for (int i = 0; waiting() < c.waiting || !all_kept(); ++i) {
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the tool ended early: "
                                                 << read_text(stderr_path());
    ASSERT_LT(i, 12000) << "the tool did not reach the hook: " << read_text(stderr_path());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(made(true).size(), c.waiting) << "a staging file per waiting result";

  ASSERT_EQ(kill(pid, c.signal), 0);
  const Result result = finish(pid);
  reaper.reaped = true;
  EXPECT_EQ(result.signal, c.signal) << "status " << result.status << ": " << result.err;

  // No staging file, and no folder the run made and left empty.
  EXPECT_EQ(made(false), c.kept);
  EXPECT_TRUE(made(true).empty());
  EXPECT_EQ(lines_of(result.out), c.listing);
  for (const Input& input : inputs) {
    Picture kept;
    ASSERT_TRUE(read_rgba_png(in_dir(input.name), &kept));
    EXPECT_TRUE(kept.pixels == input.picture.pixels) << "inputs are untouched";
  }
  if (c.kept.size() == 4) expect_results(dir() / "out", inputs[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptionTest,
    ::testing::Values(
        // One thread: the first picture is done, the second's first result waits.
        Interruption{"term_after_one_picture", SIGTERM, "1", "4", {"-o", "out"}, 1,
                     {"out", "out/p0-grises.png", "out/p0-marco.png", "out/p0-sepia.png"},
                     {"wrote to folder out:",
                      "  p0.png (400x300): p0-grises.png p0-sepia.png p0-marco.png"}},
        Interruption{"int_after_one_picture", SIGINT, "1", "4", {"-o", "out"}, 1,
                     {"out", "out/p0-grises.png", "out/p0-marco.png", "out/p0-sepia.png"},
                     {"wrote to folder out:",
                      "  p0.png (400x300): p0-grises.png p0-sepia.png p0-marco.png"}},
        // Four threads, each waiting with a staging file of its own; the
        // folders made for them go.
        Interruption{"term_with_four_staging_files", SIGTERM, "4", "1", {"-o", "made/deeper"}, 4,
                     {}, {}},
        Interruption{"int_with_four_staging_files", SIGINT, "4", "1", {"-o", "out/"}, 4, {}, {}},
        // The first picture waits, the two after it are kept: listed though
        // the listing is in the order given.
        Interruption{"hup_with_later_pictures_kept", SIGHUP, "2", "p0-", {"-m", "sepia", "-o", "out"},
                     1, {"out", "out/p1-sepia.png", "out/p2-sepia.png"},
                     {"wrote to folder out:", "  p1.png (400x300): p1-sepia.png",
                      "  p2.png (400x300): p2-sepia.png"}},
        Interruption{"int_with_a_folder_each", SIGINT, "2", "p0-",
                     {"-m", "sepia", "-o", "out/%s/%s-%m.png"}, 1,
                     {"out", "out/p1", "out/p1/p1-sepia.png", "out/p2", "out/p2/p2-sepia.png"},
                     {"wrote:", "  p1.png (400x300): out/p1/p1-sepia.png",
                      "  p2.png (400x300): out/p2/p2-sepia.png"}}));

// Without the hook: the signal comes while a large result is being written,
// as soon as its staging file appears.
TEST_F(ToolTest, SignalWhileWritingLeavesNoStagingFile) {
  const Input big = {"big.png", varied(1600, 1200, 7)};
  write_png(in_dir(big.name), big.picture, Layout{PNG_COLOR_TYPE_RGB_ALPHA, 8});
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
    fs::remove_all(dir() / "out");
    const pid_t pid = start({"-m", "sepia", "-o", "out", big.name});
    bool running = true;
    for (int i = 0; running && staging_files() == 0 && i < 600000; ++i) {
      siginfo_t info{};
      running = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == 0;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    kill(pid, signal_number);
    const Result result = finish(pid);
    if (result.signal == 0) {
      // Finished before the signal came: nothing to clean up, then.
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(file_names(dir() / "out"), std::vector<std::string>{"big-sepia.png"});
      continue;
    }
    EXPECT_EQ(result.signal, signal_number);
    EXPECT_FALSE(fs::exists(dir() / "out")) << "the result was not finished, its folder goes";
  }
}

// A background job started with SIGINT ignored keeps ignoring it: Ctrl-C at
// the terminal is not meant for it.
TEST_F(ToolTest, SignalIgnoredAtStartStaysIgnored) {
  write_inputs(dir(), 1, 100, 80);
  const pid_t pid = start({"-m", "grises", "-o", "out", "p0.png"},
                          {"BRENVIK_TEST_PAUSE_BEFORE_COMMIT=1"}, RLIM_INFINITY, false, true);
  auto running = [&] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  };
  for (int i = 0; running() && read_text(stderr_path()).find("test hook") == std::string::npos;
       ++i) {
    if (i == 12000) kill(pid, SIGKILL);  // the tool never reached the hook
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(running()) << read_text(stderr_path());
  kill(pid, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(running());
  EXPECT_EQ(file_names(dir() / "out").size(), 1u) << "its staging file is still there";
  kill(pid, SIGTERM);
  const Result result = finish(pid);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_FALSE(fs::exists(dir() / "out"));
}

}  // namespace
}  // namespace brenvik_tool_test
