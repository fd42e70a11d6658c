// One picture's part in a run: its input, the results it is to give, and
// what the runner keeps of it while it is in flight.
#ifndef BRENVIK_TOOL_JOB_H
#define BRENVIK_TOOL_JOB_H

#include <host_platform/log.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "batch.h"
#include "staged_file.h"
#include "tool/src/formats/picture_file.h"

namespace brenvik_tool {

// One result of a picture: where it goes, how the listing names it and,
// while it is written, its staging file or its bytes in memory.
struct Output {
  std::string path;  // where it goes; empty: standard output
  std::string shown;  // how the listing names it
  std::string note;   // what the file holds
  const Method* method = nullptr;  // null: the picture itself (the sample)
  std::string method_name;          // as given
  const PictureFormat* format = nullptr;
  StagedFile file;
  // A result for standard output, kept whole in memory until it is complete.
  char* buffer = nullptr;
  size_t buffer_size = 0;
  std::FILE* memory = nullptr;
  std::vector<host_platform::LogLine> log;

  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { drop_memory(); }
  void drop_memory() {
    if (memory != nullptr) std::fclose(memory);
    memory = nullptr;
    std::free(buffer);
    buffer = nullptr;
    buffer_size = 0;
  }
};

// A picture of the run, with its results.
struct Job {
  PictureInput input;  // path empty: the built-in sample
  std::string label;   // how messages name it
  std::string stem;    // %s
  std::string folder;  // %d
  Picture picture;
  std::vector<std::unique_ptr<Output>> outputs;
  size_t index = 0;    // among the pictures
  bool viable = true;  // false: refused before the run, already reported
  bool reported = false;  // its refusal has been said
  uint64_t memory = 0;  // what it takes in flight, by conversion_memory()

  // Under the runner's mutex.
  size_t pending = 0;
  bool failed = false;
  std::string error;  // the first one: a picture gets one message
};

}  // namespace brenvik_tool

#endif
