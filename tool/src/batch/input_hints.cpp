/*
 * Builds the parenthesis that a message about an unreadable input ends with, from the command line
 * and a fresh look at the file system. A folder is searched level by level, and the first level
 * with picture endings becomes patterns to give instead. A path that does not exist is taken for
 * an unexpanded pattern or for a result's name given without -o.
 */
#include "input_hints.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "naming.h"

namespace brenvik_tool {
namespace {

// How far a folder is looked into: a camera's DCIM/100CANON/IMG_0001.JPG is
// two levels down. Bounded, so that a hint never takes long.
constexpr int kLevels = 3;
// Counted over the levels of one hint together, not for each folder.
constexpr size_t kMostEntries = 20000;
constexpr size_t kMostEndings = 4;

struct Level {
  std::set<std::string> endings;    // of picture files, as spelled: ".JPG"
  std::vector<std::string> folders;  // below, for the next level
};

// The picture endings and the folders in each of `folders`; hidden ones
// (.thumbnails) are passed over.
Level look_into(const std::vector<std::string>& folders, size_t* entries) {
  Level level;
  for (const std::string& folder : folders) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = readdir(dir)) {
      // Hidden names do not count. Past the limit the remaining names are still read, but no
      // longer looked up with stat().
      if (entry->d_name[0] == '.' || ++*entries > kMostEntries) continue;
      const std::string path = folder + "/" + entry->d_name;
      struct stat status {};
      // stat() follows links, so a linked folder is searched too; kLevels ends the search even
      // when links form a circle.
      if (stat(path.c_str(), &status) != 0) continue;
      if (S_ISDIR(status.st_mode)) {
        level.folders.push_back(path);
      } else if (S_ISREG(status.st_mode)) {
        const std::string ending = extension_of(entry->d_name);
        if (!ending.empty() && format_for_extension(ending) != nullptr) level.endings.insert(ending);
      }
    }
    closedir(dir);
  }
  return level;
}

std::string folder_hint(const std::string& given) {
  std::string folder = given;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::vector<std::string> folders = {folder};
  std::string stars = "/*";
  size_t entries = 0;
  for (int depth = 0; depth < kLevels && !folders.empty(); ++depth, stars += "/*") {
    const Level level = look_into(folders, &entries);
    if (!level.endings.empty()) {
      std::string words;
      size_t count = 0;
      for (const std::string& ending : level.endings) {
        if (count++ == kMostEndings) break;
        words += (words.empty() ? "" : " ") + shell_word(folder == "/" ? "" : folder) + stars + ending;
      }
      return " (to convert the pictures in it, give " + words + ")";
    }
    folders = level.folders;
  }
  return " (and neither it nor the folders in it hold a file with a picture's ending, such as " +
         format_extensions() + ")";
}

bool has_pattern(const std::string& path) { return path.find_first_of("*?[") != std::string::npos; }

}  // namespace

std::string shell_word(const std::string& word) {
  if (word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./+,:@%=-") ==
      std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  // Single quotes cannot hold a single quote, so it closes them, adds an escaped one and opens
  // them again: it's becomes 'it'\''s'.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string input_hint(const Batch& batch, size_t index) {
  const std::string& path = batch.inputs[index];
  if (path == "-") return "";
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) return S_ISDIR(status.st_mode) ? folder_hint(path) : "";
  // Other failures, such as a folder that may not be entered, do not show that the name is wrong,
  // so no guess is made.
  if (errno != ENOENT) return "";
  if (has_pattern(path)) {
    return " (as a pattern it matches no file; the shell expands patterns that are not in quotes)";
  }
  const std::string ending = extension_of(path);
  if (!batch.out_given && batch.inputs.size() == 2 && index == 1 && !ending.empty() &&
      format_for_extension(ending) != nullptr) {
    if (batch.methods.size() == 1) {
      return " (to write the result under that name, give -o " + shell_word(path) + ")";
    }
    // With several methods one name cannot serve, so %m goes in before the ending: out.jpg becomes
    // out-%m.jpg.
    const std::string pattern = path.substr(0, path.size() - ending.size()) + "-%m" + ending;
    return " (to write the results under names like it, give -o " + shell_word(pattern) + ")";
  }
  return "";
}

}  // namespace brenvik_tool
