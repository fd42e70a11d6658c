// The folders a run makes for its results, so that those it leaves empty
// go again: after a failed picture, and when a signal ends the run.
#ifndef BRENVIK_TOOL_MADE_FOLDERS_H
#define BRENVIK_TOOL_MADE_FOLDERS_H

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brenvik_tool {

class MadeFolders {
 public:
  // `folders` are the folders the run may make its results in. Each of them
  // that is missing now, and each missing folder above one, gets a place in
  // a list fixed here, which the signal handler walks (registered here: made
  // before any thread starts, one at a time).
  explicit MadeFolders(const std::vector<std::string>& folders);
  ~MadeFolders();
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;

  // Makes `folder` and each folder above it that is missing. On failure
  // sets `error` to one line naming `folder`. Not at the same time as
  // remove_empty().
  bool make(const std::string& folder, std::string* error);

  // Removes the folders it made that are empty, innermost first.
  void remove_empty();

 private:
  struct Place {
    std::string path;
    std::atomic<bool> made{false};
  };
  void remove_on_signal();

  std::unique_ptr<Place[]> places_;  // innermost first
  size_t count_ = 0;
  std::map<std::string, Place*> by_path_;
};

}  // namespace brenvik_tool

#endif
