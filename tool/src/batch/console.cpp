#include "console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace brenvik_tool {

Console::Console(size_t pictures, bool progress, std::string stdout_header, bool quiet)
    : progress_(progress && !quiet),
      stdout_header_(std::move(stdout_header)),
      quiet_(quiet),
      finished_(pictures, false),
      summaries_(pictures) {}

void Console::hide_progress() {
  if (!progress_shown_) return;
  std::fputs("\r\033[K", stderr);  // back to the line's start, and clear it
  progress_shown_ = false;
}

void Console::show_progress() {
  if (!progress_) return;
  std::fprintf(stderr, "\rbrenvik: %zu/%zu done", done_, finished_.size());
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
                       const std::vector<std::string>& errors, std::string summary) {
  std::lock_guard<std::mutex> hold(mutex_);
  hide_progress();
  for (const std::string& text : log) std::fprintf(stderr, "%s\n", text.c_str());
  for (const std::string& text : errors) std::fprintf(stderr, "brenvik: %s\n", text.c_str());
  std::fflush(stderr);

  ++done_;
  if (failed) ++failed_;
  finished_[index] = true;
  summaries_[index] = std::move(summary);
  bool wrote = false;
  while (next_summary_ < finished_.size() && finished_[next_summary_]) {
    std::string& text = summaries_[next_summary_++];
    if (text.empty() || quiet_ || stdout_closed_) {
      std::string().swap(text);
      continue;
    }
    if (!header_written_) {
      std::fputs(stdout_header_.c_str(), stdout);
      header_written_ = true;
    }
    std::fputs(text.c_str(), stdout);
    std::string().swap(text);
    wrote = true;
  }
  // SIGPIPE is ignored: a reader that has gone (`brenvik *.jpg | head -2`)
  // shows here as EPIPE, and the pictures are worth more than their list.
  if (wrote && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
    stdout_closed_ = true;
    std::fprintf(stderr,
                 "brenvik: cannot write the listing to standard output (%s): the pictures are "
                 "still converted, without it\n",
                 std::strerror(errno));
  }
  show_progress();
}

void Console::close() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (progress_shown_) {
    std::fputs("\n", stderr);
    progress_shown_ = false;
  }
}

}  // namespace brenvik_tool
