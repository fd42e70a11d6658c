#include "made_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "interruption.h"
#include "naming.h"

namespace brenvik_tool {
namespace {

bool exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

// `folder` and the folders above it, innermost first, up to the first that
// exists: the ones make() would make now.
std::vector<std::string> missing_from(const std::string& folder) {
  std::vector<std::string> missing;
  for (std::string at = folder; !at.empty() && at != "/" && at != "." && !exists(at);
       at = parent_of(at)) {
    missing.push_back(at);
  }
  return missing;
}

}  // namespace

MadeFolders::MadeFolders(const std::vector<std::string>& folders) {
  std::vector<std::string> paths;
  for (const std::string& folder : folders) {
    for (std::string& path : missing_from(folder)) paths.push_back(std::move(path));
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  // A folder's name is longer than that of any folder above it.
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  count_ = paths.size();
  places_.reset(new Place[count_]);
  for (size_t i = 0; i < count_; ++i) {
    places_[i].path = paths[i];
    by_path_[paths[i]] = &places_[i];
  }
  on_interruption(Cleanup::kMadeFolders,
                  [](void* self) { static_cast<MadeFolders*>(self)->remove_on_signal(); }, this);
}

MadeFolders::~MadeFolders() { end_interruption(Cleanup::kMadeFolders); }

bool MadeFolders::make(const std::string& folder, std::string* error) {
  if (folder.empty()) return true;
  struct stat status {};
  if (stat(folder.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return true;
    *error = "cannot write to " + in_quotes(folder) + ": it is not a folder";
    return false;
  }
  const std::vector<std::string> missing = missing_from(folder);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Made and put on the list in one step: the handler sees both or neither.
    Uninterrupted step;
    if (!step.begun()) {
      *error = "cannot create folder " + in_quotes(folder) + ": " + std::strerror(EINTR);
      return false;
    }
    if (mkdir(it->c_str(), 0777) == 0) {
      const auto place = by_path_.find(*it);
      if (place != by_path_.end()) place->second->made.store(true);
    } else if (errno != EEXIST) {
      *error = "cannot create folder " + in_quotes(folder) + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Another picture may have made a folder, or use it too: the ones that are
// empty go (the others hold results or staging files), and a picture still
// to write makes its folder again.
void MadeFolders::remove_empty() {
  for (size_t i = 0; i < count_; ++i) {
    if (places_[i].made.load() && rmdir(places_[i].path.c_str()) == 0) {
      places_[i].made.store(false);
    }
  }
}

// After the staging files have gone; a folder holding a kept result stays.
void MadeFolders::remove_on_signal() {
  for (size_t i = 0; i < count_; ++i) {
    if (places_[i].made.load()) rmdir(places_[i].path.c_str());
  }
}

}  // namespace brenvik_tool
