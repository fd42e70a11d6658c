#include "staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>

#include "interruption.h"

namespace brenvik_tool {
namespace {

// The signal handler's view of the temporary files: a table allocated once,
// before any thread starts, whose slots are claimed and released with atomic
// operations only, so that the handler may read it at any moment.
enum SlotState : int {
  kFree,     // unused
  kFilling,  // its owner is writing the path
  kArmed,    // the path names a temporary file (or one about to be created)
  kTaken,    // the handler has removed it; never used again
};

struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};

static_assert(std::atomic<int>::is_always_lock_free, "atomics the signal handler may use");

Slot* g_slots = nullptr;
size_t g_slot_count = 0;

// The handler's part: every temporary file still armed goes. Creating a
// file and arming its slot is one Uninterrupted step, so the handler never
// misses a file that is there.
void remove_staged_files(void*) {
  for (size_t i = 0; i < g_slot_count; ++i) {
    int expected = kArmed;
    if (g_slots[i].state.compare_exchange_strong(expected, kTaken)) unlink(g_slots[i].path);
  }
}

// Six characters of a temporary name, as mkstemp makes them.
std::string random_suffix() {
  static std::atomic<uint64_t> counter{std::random_device{}() * 0x9e3779b97f4a7c15ull};
  uint64_t z = counter.fetch_add(0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  static const char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix(6, 'X');
  for (char& c : suffix) {
    c = kChars[z % 62];
    z /= 62;
  }
  return suffix;
}

std::string failure(const std::string& path, int error_number) {
  return "cannot write '" + path + "': " + std::strerror(error_number);
}

}  // namespace

void StagedFile::prepare_for_signals(size_t capacity) {
  if (g_slots != nullptr || capacity == 0) return;
  g_slots = new Slot[capacity];
  g_slot_count = capacity;
  on_interruption(Cleanup::kStagedFiles, remove_staged_files, g_slots);
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::release_slot() {
  if (slot_ < 0) return;
  // Fails only when the handler has taken the slot: the process is ending.
  int expected = kArmed;
  g_slots[slot_].state.compare_exchange_strong(expected, kFree);
  slot_ = -1;
}

void StagedFile::discard() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    temporary_.clear();
  }
  release_slot();  // after the unlink, so the handler never misses the file
  finished_ = false;
  synced_ = false;
}

bool StagedFile::open(const std::string& path, std::string* error) {
  discard();
  path_ = path;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  int fd = -1;
  int error_number = 0;
  {
    // Inside this step the handler is not looking at the slots, so they may
    // be written with plain stores.
    Uninterrupted step;
    if (!step.begun()) {
      *error = failure(path, EINTR);
      return false;
    }
    Slot* slot = nullptr;
    for (size_t i = 0; i < g_slot_count && slot == nullptr; ++i) {
      int expected = kFree;
      if (g_slots[i].state.compare_exchange_strong(expected, kFilling)) {
        slot = &g_slots[i];
        slot_ = static_cast<int>(i);
      }
    }
    if (slot == nullptr && g_slot_count != 0) {
      *error = failure(path, EMFILE);
      return false;
    }
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      temporary_ = folder + "." + name + "." + random_suffix();
      if (slot != nullptr) {
        if (temporary_.size() >= sizeof slot->path) {
          error_number = ENAMETOOLONG;
          break;
        }
        // Armed before the file exists: the handler may remove a file that
        // is not there yet, never miss one that is.
        std::memcpy(slot->path, temporary_.c_str(), temporary_.size() + 1);
        slot->state.store(kArmed);
      }
      // 0666 less the umask, the usual permissions of a finished picture.
      fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      error_number = errno;
      if (slot != nullptr && fd < 0) slot->state.store(kFilling);
      if (fd < 0 && error_number != EEXIST) break;
    }
    if (fd < 0) {
      temporary_.clear();
      if (slot != nullptr) slot->state.store(kFree);
      slot_ = -1;
      *error = failure(path, error_number);
      return false;
    }
  }
  stream_ = fdopen(fd, "wb");
  if (stream_ == nullptr) {
    *error = failure(path, errno);
    close(fd);
    discard();
    return false;
  }
  return true;
}

bool StagedFile::finish(std::string* error) {
  if (finished_) return true;
  if (stream_ == nullptr) {
    *error = failure(path_, EBADF);
    return false;
  }
  // Errors of buffered writes show up here. The disk gets the bytes while
  // the run goes on: sync() then waits for less, and the file system can
  // commit a picture's results in one go. The file is closed, so that a run
  // holds no more descriptors than it has threads writing.
  bool ok = std::fflush(stream_) == 0;
  int error_number = errno;
  if (ok) sync_file_range(fileno(stream_), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (std::fclose(stream_) != 0 && ok) {
    ok = false;
    error_number = errno;
  }
  stream_ = nullptr;
  if (!ok) {
    *error = failure(path_, error_number);
    discard();
    return false;
  }
  finished_ = true;
  return true;
}

bool StagedFile::sync(std::string* error) {
  if (synced_) return true;
  if (!finish(error)) return false;
  // A descriptor opened now reports the write errors no other has seen.
  const int fd = ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && fsync(fd) == 0;
  const int error_number = errno;
  if (fd >= 0) close(fd);
  if (!ok) {
    *error = failure(path_, error_number);
    discard();
    return false;
  }
  synced_ = true;
  return true;
}

bool StagedFile::commit(std::string* error) {
  if (!sync(error)) return false;
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    *error = failure(path_, errno);
    discard();
    return false;
  }
  temporary_.clear();
  finished_ = false;
  synced_ = false;
  release_slot();
  return true;
}

}  // namespace brenvik_tool
