// A file that lives in memory but has a path and a descriptor, as the
// tool's picture readers and writers want: readers open paths, writers take
// FILE*s, and some formats' libraries use the descriptor underneath.
#ifndef BRENVIK_FUZZ_MEMORY_FILE_H
#define BRENVIK_FUZZ_MEMORY_FILE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace brenvik_fuzz {

class MemoryFile {
 public:
  explicit MemoryFile(const char* name) : fd_(memfd_create(name, 0)) {
    if (fd_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { close(fd_); }

  const std::string& path() const { return path_; }

  // Makes the file hold exactly `size` bytes from `data`.
  void fill(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0) std::abort();
    for (size_t done = 0; done < size;) {
      const ssize_t wrote = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (wrote <= 0) std::abort();
      done += static_cast<size_t>(wrote);
    }
  }

  // The file emptied, open for writing (and reading back) at its start; the
  // caller closes it.
  std::FILE* rewrite() {
    // The copy shares the descriptor's offset, which the last writer left
    // at its end.
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) std::abort();
    const int copy = dup(fd_);
    std::FILE* file = copy < 0 ? nullptr : fdopen(copy, "w+b");
    if (file == nullptr) std::abort();
    return file;
  }

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> all;
    uint8_t chunk[1 << 16];
    for (off_t at = 0;;) {
      const ssize_t got = pread(fd_, chunk, sizeof chunk, at);
      if (got < 0) std::abort();
      if (got == 0) return all;
      all.insert(all.end(), chunk, chunk + got);
      at += got;
    }
  }

 private:
  int fd_;
  std::string path_;
};

// The heap in use and its peak since reset_peak(), counted by the
// sanitizer's allocator hooks (AddressSanitizer builds; elsewhere both stay
// 0): a measure of one input's memory that is exact and repeatable, unlike
// the resident size, which freed memory held for reuse inflates.
class HeapMeter {
 public:
  static void install();
  static uint64_t peak_since_reset();
  static void reset_peak();
};

// Stops the run with a finding: libFuzzer saves the input that got here.
[[noreturn]] inline void finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

}  // namespace brenvik_fuzz

#endif
