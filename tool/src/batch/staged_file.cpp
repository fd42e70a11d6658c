#include "staged_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>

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

// Creating a temporary file and arming its slot is one step for the handler:
// it waits until no thread is inside that step, and no thread enters it once
// `g_stopping` is set, so no file is created that the handler has not seen.
std::atomic<int> g_creating{0};
std::atomic<int> g_stopping{0};

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void remove_staged_files_and_die(int signal_number) {
  const int saved_errno = errno;
  g_stopping.store(1);
  while (g_creating.load() != 0) {
    const timespec pause{0, 100000};
    nanosleep(&pause, nullptr);
  }
  for (size_t i = 0; i < g_slot_count; ++i) {
    int expected = kArmed;
    if (g_slots[i].state.compare_exchange_strong(expected, kTaken)) unlink(g_slots[i].path);
  }
  // The signal is blocked while its handler runs: once this returns, it
  // arrives again with its default action, and the exit status tells it.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
  errno = saved_errno;
}

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kSignals) sigaddset(&set, s);
  return set;
}

// While a thread creates a file, the handler must not run on that thread:
// it would wait for the thread forever.
class CreationStep {
 public:
  CreationStep() {
    const sigset_t set = handled_signals();
    pthread_sigmask(SIG_BLOCK, &set, &saved_mask_);
    g_creating.fetch_add(1);
  }
  ~CreationStep() {
    g_creating.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  CreationStep(const CreationStep&) = delete;
  CreationStep& operator=(const CreationStep&) = delete;

 private:
  sigset_t saved_mask_;
};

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
  struct sigaction action {};
  action.sa_handler = remove_staged_files_and_die;
  action.sa_mask = handled_signals();  // one cleanup at a time on a thread
  for (const int s : kSignals) {
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

bool StagedFile::stopping() { return g_stopping.load() != 0; }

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
    CreationStep step;
    if (g_stopping.load() != 0) {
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
  // Errors of buffered writes show up here at the latest.
  bool ok = std::fflush(stream_) == 0 && fsync(fileno(stream_)) == 0;
  int error_number = errno;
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

bool StagedFile::commit(std::string* error) {
  if (!finish(error)) return false;
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    *error = failure(path_, errno);
    discard();
    return false;
  }
  temporary_.clear();
  finished_ = false;
  release_slot();
  return true;
}

}  // namespace brenvik_tool
