// The run itself: threads that read, convert and write the pictures, each
// admitted into memory while it fits the budget beside those in flight, its
// results staged and then kept together, and each outcome reported.
#ifndef BRENVIK_TOOL_RUNNER_H
#define BRENVIK_TOOL_RUNNER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "batch.h"
#include "console.h"
#include "job.h"
#include "made_folders.h"
#include "naming.h"

namespace brenvik_tool {

// Reads the test hooks' settings from the environment (see runner.cpp).
void read_test_hooks();

// The line before the listing of results.
std::string listing_header(const Batch& batch, OutKind kind);

class Runner {
 public:
  // `jobs` are the run's pictures, named and checked; `echo`: the library's
  // log lines of each picture go to stderr.
  Runner(const Batch& batch, std::vector<std::unique_ptr<Job>>& jobs, Console& console, bool echo);

  // At most `max_in_flight` pictures are held in memory at once, and more
  // than one only while their estimates fit `budget`.
  void run(unsigned threads, size_t max_in_flight, uint64_t budget);

  bool any_failed() const { return any_failed_; }

 private:
  const std::string& first_result_path() const;
  bool folder_ready();
  void work();
  bool admits(const Job& job) const;
  void fail(Job& job, const std::string& error);
  void read(size_t index);
  void note_once_a_run(const Job& job);
  void write(Job& job, Output& output);
  bool open_staged(Output& output, std::string* error);
  bool write_one(Job& job, Output& output, std::string* error);
  bool commit(Output& output, std::string* error);
  bool keep(Job& job, std::string* error);
  void finish(size_t index);
  std::string summary_of(const Job& job) const;

  const Batch& batch_;
  std::vector<std::unique_ptr<Job>>& jobs_;
  Console& console_;
  const bool echo_;
  const OutKind out_kind_ = out_kind(batch_.out);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Job*, Output*>> writes_;
  size_t next_read_ = 0;
  size_t reading_ = 0;
  size_t in_flight_ = 0;
  size_t max_in_flight_ = 1;
  uint64_t memory_in_flight_ = 0;
  uint64_t budget_ = 0;
  bool any_failed_ = false;
  std::set<std::string> noted_;  // under mutex_: the notes said once a run
  std::once_flag folder_checked_;
  std::atomic<bool> folder_failed_{false};
  std::mutex folders_mutex_;  // making and removing folders
  MadeFolders made_folders_;
};

}  // namespace brenvik_tool

#endif
