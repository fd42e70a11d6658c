#include "listing.h"

#include <limits.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "interruption.h"

namespace brenvik_tool {
namespace {

enum State : int {
  kRunning,  // its results are not all kept yet
  kKept,     // its lines are ready to be written
  kPassed,   // not listed, or written already
};

// Writes all of `text` to standard output; false with errno set when it
// cannot. SIGPIPE is ignored: a reader that has gone shows as EPIPE.
bool write_all(const char* text, size_t size) {
  while (size > 0) {
    const ssize_t wrote = write(STDOUT_FILENO, text, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

// The handler's writes: a pipe nobody reads (a pager left waiting) must not
// keep the process from ending, so each piece of at most PIPE_BUF bytes,
// which a pipe with any room takes whole, waits a second at most for room.
bool write_before_dying(const char* text, size_t size) {
  while (size > 0) {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 1000) != 1 || (out.revents & POLLOUT) == 0) return false;
    const ssize_t wrote = write(STDOUT_FILENO, text, size < PIPE_BUF ? size : PIPE_BUF);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

struct Listing::Entry {
  std::atomic<int> state{kRunning};
  std::string lines;  // set before the state becomes kKept, then not changed
};

Listing::Listing(size_t pictures, std::string header, bool shown)
    : pictures_(pictures),
      header_(std::move(header)),
      shown_(shown),
      entries_(new Entry[pictures]) {
  if (shown_) on_interruption(Cleanup::kListing, [](void* self) {
    static_cast<Listing*>(self)->write_on_signal();
  }, this);
}

Listing::~Listing() {
  if (shown_) end_interruption(Cleanup::kListing);
}

void Listing::kept(size_t index, std::string lines) {
  entries_[index].lines = std::move(lines);
  entries_[index].state.store(kKept);
}

void Listing::passed(size_t index) { entries_[index].state.store(kPassed); }

bool Listing::write_ready() {
  // Not cut by the handler on this thread; on another, it waits for this.
  SignalsBlocked blocked;
  writing_.fetch_add(1);
  bool ok = true;
  if (!interrupted()) {
    for (size_t i = next_.load(); i < pictures_; next_.store(++i)) {
      Entry& entry = entries_[i];
      const int state = entry.state.load();
      if (state == kRunning) break;
      if (state == kKept && shown_ && !closed_.load() && !entry.lines.empty()) {
        if (!header_written_.exchange(true)) ok = write_all(header_.data(), header_.size());
        ok = ok && write_all(entry.lines.data(), entry.lines.size());
        if (!ok) closed_.store(true);
      }
      entry.state.store(kPassed);
      std::string().swap(entry.lines);
      if (!ok) break;
    }
  }
  const int saved_errno = errno;
  writing_.fetch_sub(1);
  errno = saved_errno;
  return ok;
}

// The pictures kept and not yet written, in order. A write_ready() under
// way gets a second to end (it may be stuck on a full pipe); then the
// listing is left as it is.
void Listing::write_on_signal() {
  for (int i = 0; writing_.load() != 0; ++i) {
    if (i == 1000) return;
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  if (closed_.load()) return;
  for (size_t i = next_.load(); i < pictures_; ++i) {
    Entry& entry = entries_[i];
    if (entry.state.load() != kKept || entry.lines.empty()) continue;
    if (!header_written_.exchange(true) && !write_before_dying(header_.data(), header_.size())) {
      return;
    }
    if (!write_before_dying(entry.lines.data(), entry.lines.size())) return;
  }
}

}  // namespace brenvik_tool
