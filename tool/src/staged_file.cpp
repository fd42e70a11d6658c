/*
 * Builds an output under a temporary name and moves it into place at the end. open() creates the
 * file and its stream, the caller writes through that stream, and commit() flushes, syncs, closes
 * and renames. stream_ and temporary_ record what is still to be undone: discard() closes the one
 * and unlinks the other, for the destructor, a failed open() or commit(), and a reopening.
 */
#include "staged_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace brenvik_tool {
namespace {

std::string failure(const std::string& path, int error_number) {
  return "cannot write '" + path + "': " + std::strerror(error_number);
}

// mkstemp makes files only the owner can read; finished pictures get the
// usual permissions, 0666 less the umask.
mode_t file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    temporary_.clear();
  }
}

bool StagedFile::open(const std::string& path, std::string* error) {
  discard();
  path_ = path;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // 'out/a.png' gives 'out/.a.png.XXXXXX': rename() cannot cross file systems, so the file starts
  // in the destination's folder.
  std::string pattern = folder + "." + name + ".XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');

  const int fd = mkstemp(buffer.data());
  if (fd < 0) {
    *error = failure(path, errno);
    return false;
  }
  temporary_ = buffer.data();
  if (fchmod(fd, file_mode()) != 0 || (stream_ = fdopen(fd, "wb")) == nullptr) {
    *error = failure(path, errno);
    if (stream_ == nullptr) close(fd);
    discard();
    return false;
  }
  return true;
}

bool StagedFile::commit(std::string* error) {
  if (stream_ == nullptr) {
    *error = failure(path_, EBADF);
    return false;
  }
  // Errors of buffered writes show up here at the latest.
  bool ok = std::fflush(stream_) == 0 && fsync(fileno(stream_)) == 0;
  // Saved before fclose() can overwrite errno; the first failure is the one reported.
  int error_number = errno;
  if (std::fclose(stream_) != 0 && ok) {
    ok = false;
    error_number = errno;
  }
  stream_ = nullptr;
  if (ok && std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    ok = false;
    error_number = errno;
  }
  if (!ok) {
    *error = failure(path_, error_number);
    discard();
    return false;
  }
  // Nothing is left under this name after the rename, so discard() must not unlink it.
  temporary_.clear();
  return true;
}

}  // namespace brenvik_tool
