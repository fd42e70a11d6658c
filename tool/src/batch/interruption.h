// A run ended by SIGINT, SIGTERM or SIGHUP: the handler that puts things
// right before the process dies of the signal, and the steps it does not
// cut in two.
//
// The handler sets a flag, waits for the steps under way to end (none
// begins after the flag), then does each part's cleanup in the order of
// Cleanup, and ends the process by the signal's default action, so that the
// exit status tells it. Everything it touches is allocated before the run's
// threads start and read with atomic operations only.
#ifndef BRENVIK_TOOL_INTERRUPTION_H
#define BRENVIK_TOOL_INTERRUPTION_H

#include <signal.h>

namespace brenvik_tool {

// The handler's parts, in the order it does them: the staging files go,
// then the folders the run made that are left empty, then the listing
// names the pictures whose results were kept.
enum class Cleanup { kStagedFiles, kMadeFolders, kListing, kCount };

// Registers `clean(object)` (async-signal-safe) as `part` and installs the
// handler, once. Call before any thread is started. A signal that was
// ignored when the program started (a background job, nohup) stays ignored.
void on_interruption(Cleanup part, void (*clean)(void* object), void* object);

// Unregisters `part`, whose object may then be destroyed. When a signal has
// come, the handler may be using the object on another thread: this then
// waits for the end of the process.
void end_interruption(Cleanup part);

// True once one of the signals has come: the process is about to end, and
// what fails from now on need not be reported.
bool interrupted();

// The handled signals blocked on the calling thread while it exists, so
// that the handler runs on another thread.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// A short step on files (creating a staging file, making a folder, renaming
// a picture's results) that the handler waits for rather than cut: it sees
// the files as they were before the step or as they are after it. None
// begins once a signal has come; then begun() is false and the step must
// change nothing.
class Uninterrupted {
 public:
  Uninterrupted();
  ~Uninterrupted();
  Uninterrupted(const Uninterrupted&) = delete;
  Uninterrupted& operator=(const Uninterrupted&) = delete;

  bool begun() const { return begun_; }

 private:
  SignalsBlocked blocked_;
  bool begun_;
};

}  // namespace brenvik_tool

#endif
