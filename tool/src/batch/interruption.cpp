#include "interruption.h"

#include <pthread.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace brenvik_tool {
namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<void*>::is_always_lock_free,
              "atomics the signal handler may use");

std::atomic<int> g_interrupted{0};
std::atomic<int> g_steps{0};  // Uninterrupted steps under way
struct Part {
  void (*clean)(void* object) = nullptr;
  std::atomic<void*> object{nullptr};
};
Part g_parts[static_cast<int>(Cleanup::kCount)];
bool g_installed = false;

void clean_up_and_die(int signal_number) {
  const int saved_errno = errno;
  g_interrupted.store(1);
  while (g_steps.load() != 0) {
    const timespec pause{0, 100000};
    nanosleep(&pause, nullptr);
  }
  for (Part& part : g_parts) {
    if (void* object = part.object.load()) part.clean(object);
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

}  // namespace

void on_interruption(Cleanup part, void (*clean)(void* object), void* object) {
  Part& registered = g_parts[static_cast<int>(part)];
  registered.clean = clean;
  registered.object.store(object);
  if (g_installed) return;
  g_installed = true;
  struct sigaction action {};
  action.sa_handler = clean_up_and_die;
  action.sa_mask = handled_signals();  // one cleanup at a time
  for (const int s : kSignals) {
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

// The object is let go before the flag is looked at, as the handler sets
// the flag before it takes the object: one of the two sees the other.
void end_interruption(Cleanup part) {
  SignalsBlocked blocked;
  g_parts[static_cast<int>(part)].object.store(nullptr);
  if (interrupted()) {
    for (;;) pause();
  }
}

bool interrupted() { return g_interrupted.load() != 0; }

SignalsBlocked::SignalsBlocked() {
  const sigset_t set = handled_signals();
  pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

// Counted before the flag is looked at, as the handler sets the flag before
// it looks at the count: one of the two sees the other.
Uninterrupted::Uninterrupted() {
  g_steps.fetch_add(1);
  begun_ = g_interrupted.load() == 0;
}

Uninterrupted::~Uninterrupted() { g_steps.fetch_sub(1); }

}  // namespace brenvik_tool
