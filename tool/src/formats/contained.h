// Work done in a child process, for libraries whose faults cannot be ruled
// out by checking their input first: a crash, a sanitizer's report, memory
// or time out of proportion, or messages of their own on stderr stay in the
// child, and the caller gets one line in the tool's words. The child is a
// fork of the calling thread: it sees the caller's memory as it was (a
// library context, a parsed file), and hands its results back through a
// SharedMemory made before the fork. Any reader may use it.
#ifndef BRENVIK_TOOL_CONTAINED_H
#define BRENVIK_TOOL_CONTAINED_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace brenvik_tool {

// Anonymous shared memory (MAP_SHARED): what the child writes into it the
// parent reads. Pages are only taken as they are written.
class SharedMemory {
 public:
  explicit SharedMemory(size_t bytes);
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  uint8_t* data() const { return data_; }  // null when it could not be made
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

struct ContainedLimits {
  // Address space the child may take beyond what it starts with (it shares
  // the caller's until either writes); 0 for no limit. Not applied in
  // sanitized builds, whose runtimes reserve terabytes.
  uint64_t memory = 0;
  // CPU time the child may use, all its threads together.
  unsigned cpu_seconds = 10;
  // Time it may take in all; 0: 4 x cpu_seconds + 10.
  unsigned wall_seconds = 0;
  // Time it may go without using CPU: a decoder never waits, so one that
  // does is stuck (on a lock a thread of this process held at the fork),
  // and the work is run once more.
  unsigned idle_seconds = 5;
  // The file descriptor the work reads from (-1: none); every other one
  // is closed in the child.
  int keep_fd = -1;
  // What the work is, for messages: "the HEVC decoder".
  std::string what = "the decoder";
};

// Runs `work` in a child process within `limits` and waits for it. The
// child's stdout and stderr are read and dropped. Returns empty when `work`
// returned empty; otherwise the reason: the one `work` returned (at most
// 1000 bytes kept; then `refused`, when given, is set), or why the child
// ended ("the decoder failed (SIGSEGV)", "... took more than 10 s of CPU",
// "... stopped, using no CPU for 5 s").
std::string run_contained(const ContainedLimits& limits, const std::function<std::string()>& work,
                          bool* refused = nullptr);

// The children that ended otherwise than by returning from their work
// (crashed, killed, stopped by a sanitizer) since the process started: a
// fault of a library the tool's own checks did not foresee. For tests and
// fuzzers.
uint64_t contained_faults();

}  // namespace brenvik_tool

#endif
