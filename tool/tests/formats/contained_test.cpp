// Work in a child process (formats/contained.h): what it hands back, and
// each way it can end, as one reason and nothing on this process's stderr.
#include "tool/src/formats/contained.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "format_test.h"

namespace {

using brenvik_tool::ContainedLimits;
using brenvik_tool::run_contained;
using brenvik_tool::SharedMemory;

using brenvik_tool_test::kSanitized;

// What this process writes to its stderr while `run` runs.
std::string stderr_during(const std::function<void()>& run) {
  std::fflush(stderr);
  std::string name = ::testing::TempDir() + "brenvik-stderr-XXXXXX";
  const int capture = mkstemp(name.data());
  unlink(name.c_str());
  const int saved = dup(STDERR_FILENO);
  dup2(capture, STDERR_FILENO);
  run();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text(static_cast<size_t>(lseek(capture, 0, SEEK_END)), '\0');
  pread(capture, text.data(), text.size(), 0);
  close(capture);
  return text;
}

TEST(ContainedTest, HandsBackWhatTheChildWroteAndDropsWhatItPrinted) {
  SharedMemory shared(1 << 20);
  ASSERT_NE(shared.data(), nullptr);
  std::string reason = "unset";
  const uint64_t faults = brenvik_tool::contained_faults();
  // More than a pipe holds, on stdout and stderr: the child must not stop
  // on a full pipe.
  const std::string printed = stderr_during([&] {
    reason = run_contained(ContainedLimits(), [&] {
      for (int i = 0; i < 4000; ++i) {
        std::fprintf(stderr, "decoder line %d of its own\n", i);
        std::printf("and on stdout %d\n", i);
      }
      for (size_t i = 0; i < shared.size(); ++i) shared.data()[i] = static_cast<uint8_t>(i * 7);
      return std::string();
    });
  });
  EXPECT_EQ(reason, "");
  EXPECT_EQ(printed, "");
  for (size_t i = 0; i < shared.size(); i += 4099) {
    ASSERT_EQ(shared.data()[i], static_cast<uint8_t>(i * 7)) << i;
  }
  EXPECT_EQ(brenvik_tool::contained_faults(), faults);
}

TEST(ContainedTest, GivesTheWorksReasonAsItsOwn) {
  bool refused = false;
  EXPECT_EQ(run_contained(
                ContainedLimits(), [] { return std::string("its data is damaged"); }, &refused),
            "its data is damaged");
  EXPECT_TRUE(refused);
}

struct Ending {
  const char* name;
  ContainedLimits limits;
  std::function<std::string()> work;
  const char* reason;
  bool release_only;  // the address space limit is not applied under sanitizers
};

ContainedLimits limited(unsigned cpu, unsigned wall, uint64_t memory, unsigned idle = 5) {
  ContainedLimits limits;
  limits.cpu_seconds = cpu;
  limits.wall_seconds = wall;
  limits.idle_seconds = idle;
  limits.memory = memory;
  limits.what = "the decoder";
  return limits;
}

TEST(ContainedTest, EachWayTheChildEndsIsOneReasonAndAFault) {
  const Ending endings[] = {
      {"crash", limited(10, 0, 0),
       [] {
         raise(SIGSEGV);
         return std::string();
       },
       "the decoder failed (SIGSEGV)", false},
      {"abort", limited(10, 0, 0),
       [] {
         std::fprintf(stderr, "terminate called after throwing an instance of ...\n");
         signal(SIGABRT, SIG_DFL);
         abort();
         return std::string();
       },
       "the decoder failed (SIGABRT)", false},
      {"exit", limited(10, 0, 0),
       [] {
         _exit(1);
         return std::string();
       },
       "the decoder failed (it ended with status 1)", false},
      {"spinning", limited(1, 0, 0),
       [] {
         for (volatile uint64_t i = 0;; ++i) {
         }
         return std::string();
       },
       "the decoder took more than 1 s of CPU", false},
      {"waiting", limited(10, 0, 0, 1),
       [] {
         pause();
         return std::string();
       },
       "the decoder stopped, using no CPU for 1 s", false},
      {"past its time", limited(10, 1, 0),
       [] {
         for (;;) usleep(100);  // using a little CPU
         return std::string();
       },
       "the decoder did not finish in 1 s", false},
      {"out of memory", limited(10, 0, 64 << 20),
       [] {
         std::vector<uint8_t> huge;
         huge.resize(size_t{512} << 20);
         return std::string();
       },
       "the decoder ran out of memory (64 MB)", true},
      {"exception", limited(10, 0, 0),
       []() -> std::string { throw std::runtime_error("a library's own"); },
       "the decoder failed (an exception)", false},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    if (e.release_only && kSanitized) continue;
    const uint64_t faults = brenvik_tool::contained_faults();
    std::string reason;
    bool refused = true;
    const std::string printed =
        stderr_during([&] { reason = run_contained(e.limits, e.work, &refused); });
    // A sanitizer takes SIGSEGV itself, reports and exits.
    if (kSanitized && std::strcmp(e.name, "crash") == 0) {
      EXPECT_EQ(reason.rfind("the decoder failed (", 0), 0u) << reason;
    } else {
      EXPECT_EQ(reason, e.reason);
    }
    EXPECT_FALSE(refused);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(brenvik_tool::contained_faults(), faults + 1);
  }
}

// A child stuck on a lock held at the fork is not the work's fault: the
// work is run once more.
TEST(ContainedTest, AStuckChildIsRunOnceMore) {
  SharedMemory runs(sizeof(int));
  ContainedLimits limits;
  limits.idle_seconds = 1;
  const uint64_t faults = brenvik_tool::contained_faults();
  const std::string reason = run_contained(limits, [&] {
    int* count = reinterpret_cast<int*>(runs.data());
    if ((*count)++ == 0) pause();
    return std::string();
  });
  EXPECT_EQ(reason, "");
  EXPECT_EQ(*reinterpret_cast<int*>(runs.data()), 2);
  EXPECT_EQ(brenvik_tool::contained_faults(), faults);
}

// Heap memory the child takes is zero until written, whatever the heap held:
// a decoder that leaves part of a picture unwritten cannot show another's.
TEST(ContainedTest, MemoryTheChildTakesIsZeroBeforeItIsWritten) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' allocators fill memory their own way";
  // Heap left full of a pattern by this process.
  for (int i = 0; i < 64; ++i) {
    auto* block = static_cast<uint8_t*>(std::malloc(4096 + 64 * i));
    std::memset(block, 0xa5, 4096 + 64 * i);
    std::free(block);
  }
  SharedMemory shared(sizeof(int));
  const std::string reason = run_contained(ContainedLimits(), [&] {
    int nonzero = 0;
    for (int i = 0; i < 64; ++i) {
      auto* block = static_cast<volatile uint8_t*>(std::malloc(4096 + 64 * i));
      for (int b = 0; b < 4096 + 64 * i; ++b) nonzero += block[b] != 0;
      std::free(const_cast<uint8_t*>(block));
    }
    std::memcpy(shared.data(), &nonzero, sizeof nonzero);
    return std::string();
  });
  ASSERT_EQ(reason, "");
  int nonzero = -1;
  std::memcpy(&nonzero, shared.data(), sizeof nonzero);
  EXPECT_EQ(nonzero, 0);
}

}  // namespace
