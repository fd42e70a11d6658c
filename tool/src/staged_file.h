// An output file that appears under its name only once it is complete.
#ifndef BRENVIK_TOOL_STAGED_FILE_H
#define BRENVIK_TOOL_STAGED_FILE_H

#include <cstdio>
#include <string>

namespace brenvik_tool {

// Written as a hidden temporary file in the destination's folder and renamed
// over the destination by commit(), so a reader sees the old file or the
// whole new one, never part of one. Destroyed uncommitted, it removes its
// temporary file.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Creates the temporary file for `path`. On failure sets `error` to one
  // line naming `path`.
  bool open(const std::string& path, std::string* error);

  std::FILE* stream() { return stream_; }
  const std::string& path() const { return path_; }

  // Flushes the data to disk and renames it to the destination.
  bool commit(std::string* error);

 private:
  void discard();

  std::string path_;
  std::string temporary_;
  std::FILE* stream_ = nullptr;
};

}  // namespace brenvik_tool

#endif
