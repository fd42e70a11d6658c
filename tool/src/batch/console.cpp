/*
 * Turns the reports of several threads into whole lines on stderr and passes the pictures' states
 * to the listing that writes stdout. Messages are printed under one mutex, between wiping the
 * progress line and drawing it again, and that mutex also keeps write_ready() to one thread at a
 * time.
 */
#include "console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "tool/src/formats/picture_file.h"

namespace brenvik_tool {

Console::Console(size_t pictures, bool progress, std::string stdout_header, bool quiet)
    : progress_(progress && !quiet),
      quiet_(quiet),
      pictures_(pictures),
      listing_(pictures, std::move(stdout_header), !quiet) {}

// Needs the mutex held, as show_progress() does. With no progress line standing, no escape code
// goes to stderr.
void Console::hide_progress() {
  if (!progress_shown_) return;
  std::fputs("\r\033[K", stderr);  // back to the line's start, and clear it
  progress_shown_ = false;
}

void Console::show_progress() {
  if (!progress_) return;
  std::fprintf(stderr, "\rbrenvik: %zu/%zu done", done_, pictures_);
  if (failed_ != 0) std::fprintf(stderr, ", %zu failed", failed_);
  std::fflush(stderr);
  progress_shown_ = true;
}

void Console::start() {
  std::lock_guard<std::mutex> hold(mutex_);
  show_progress();
}

void Console::line(const std::string& text) {
  std::lock_guard<std::mutex> hold(mutex_);
  hide_progress();
  std::fprintf(stderr, "brenvik: %s\n", text.c_str());
  show_progress();
}

void Console::error(const std::string& text) { line(text); }

void Console::note(const std::string& text) {
  if (!quiet_) line(text);
}

void Console::finished(size_t index, bool failed, const std::vector<std::string>& log,
                       const std::vector<std::string>& errors) {
  std::lock_guard<std::mutex> hold(mutex_);
  hide_progress();
  for (const std::string& text : log) std::fprintf(stderr, "%s\n", text.c_str());
  for (const std::string& text : errors) std::fprintf(stderr, "brenvik: %s\n", text.c_str());
  std::fflush(stderr);

  ++done_;
  if (failed) {
    ++failed_;
    // A failed picture must be passed, or write_ready() would stop at its index and hold back the
    // pictures after it.
    listing_.passed(index);
  }
  // SIGPIPE is ignored: a reader that has gone (`brenvik *.jpg | head -2`)
  // shows here as EPIPE, and the pictures are worth more than their list.
  if (!listing_.write_ready()) {
    // Said once: the failed write closes the listing, and later calls then return true.
    std::fprintf(stderr,
                 "brenvik: cannot write the listing to standard output (%s): the pictures are "
                 "still converted, without it\n",
                 std::strerror(errno));
  }
  show_progress();
}

void Console::close() {
  std::lock_guard<std::mutex> hold(mutex_);
  // The line feed leaves the last count readable; clearing the flag lets the destructor call this
  // again without a second one.
  if (progress_shown_) {
    std::fputs("\n", stderr);
    progress_shown_ = false;
  }
}

}  // namespace brenvik_tool
