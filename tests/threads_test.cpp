// Calls on distinct bitmaps may run at the same time on different threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tests/test_support.h"

namespace brenvik_test {
namespace {

// Converts separate source and destination pairs on eight threads at once and compares each
// result, byte for byte, with one computed beforehand on the main thread. Each thread touches only
// its own Work entry; the start counter is all they share here.
TEST(ThreadsTest, DistinctBitmapsConvertedConcurrently) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  constexpr uint32_t kWidth = 97, kHeight = 61;

  struct Work {
    std::unique_ptr<OwnedBitmap> source, destination;
    std::vector<uint8_t> expected[3];
    int mismatches = 0;
  };
  std::vector<Work> work(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    Work& w = work[t];
    w.source = std::make_unique<OwnedBitmap>(kWidth, kHeight, kWidth * 4 + 4 * t);
    w.destination = std::make_unique<OwnedBitmap>(kWidth + t, kHeight, (kWidth + t) * 4);
    fill_pattern(*w.source, 100 + t);
    fill_pattern(*w.destination, 200 + t);
    for (int m = 0; m < 3; ++m) {
      // Computed from the destination's initial pattern, yet the destination is not refilled
      // between rounds, so the comparison needs bytes a method leaves alone to be the same after
      // every method.
      w.expected[m] = expected_destination(kMethodCases[m], *w.source, *w.destination);
    }
  }

  // All threads start converting together, so that their calls overlap.
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w = work[t], &waiting, t] {
      waiting.fetch_sub(1);
      while (waiting.load() != 0) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        // Thread 0 starts with method 0, thread 1 with method 1; twelve rounds run each method
        // four times per thread.
        const int m = (round + t) % 3;
        call(kMethods[m], w.source->object(), w.destination->object());
        if (w.destination->bytes != w.expected[m]) ++w.mismatches;
      }
    });
  }
  // Joining first lets mismatches be a plain int.
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(work[t].mismatches, 0) << "thread " << t;
    EXPECT_EQ(work[t].source->bitmap.lock_count, kRounds);
    EXPECT_EQ(work[t].source->bitmap.unlock_count, kRounds);
    EXPECT_EQ(work[t].destination->bitmap.locks_held, 0);
  }
}

}  // namespace
}  // namespace brenvik_test
