// An output file that appears under its name only once it is complete.
#ifndef BRENVIK_TOOL_STAGED_FILE_H
#define BRENVIK_TOOL_STAGED_FILE_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace brenvik_tool {

// Written as a hidden temporary file in the destination's folder
// (".photo-sepia.png.Xk3q9Z") and renamed over the destination by commit(),
// so a reader sees the old file or the whole new one, never part of one.
// Destroyed uncommitted, it removes its temporary file.
//
// After prepare_for_signals(), a process ended by SIGINT, SIGTERM or SIGHUP
// removes every temporary file still open before it dies of the
// signal (interruption.h); committed files stay. Objects may be used from
// several threads at once (each object by one thread at a time).
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Makes room for `capacity` temporary files open at the same time and
  // registers their removal with the signal handler. Call once, before any
  // thread is started and before any open().
  static void prepare_for_signals(size_t capacity);

  // Creates the temporary file for `path`. On failure sets `error` to one
  // line naming `path`.
  bool open(const std::string& path, std::string* error);

  std::FILE* stream() { return stream_; }
  const std::string& path() const { return path_; }

  // Writes what the stream still holds to the temporary file, starts
  // writing the file to disk without waiting, and closes it: the result is
  // complete. Called by sync() when not called before.
  bool finish(std::string* error);

  // Waits until the finished file is on disk: what is left to commit() is
  // the rename. A run syncs all of a picture's results before it commits
  // any, so that they appear together. Called by commit() when not called
  // before.
  bool sync(std::string* error);

  // Renames the synced temporary file to the destination.
  bool commit(std::string* error);

  // Removes the temporary file, if any.
  void discard();

 private:
  void release_slot();

  std::string path_;
  std::string temporary_;
  std::FILE* stream_ = nullptr;
  bool finished_ = false;
  bool synced_ = false;
  int slot_ = -1;  // in the registry the signal handler cleans up
};

}  // namespace brenvik_tool

#endif
