/*
 * Reports on a batch of pictures: progress, messages and logs go to stderr, summaries to stdout.
 * Pictures may finish in any order, but their summaries are held back and printed by index. Each
 * public method holds the mutex throughout, taking the progress line down before writing other
 * lines and redrawing it after.
 */
#include "console.h"

#include <cstdio>
#include <utility>

namespace brenvik_tool {

Console::Console(size_t pictures, bool progress, std::string stdout_header)
    : progress_(progress),
      stdout_header_(std::move(stdout_header)),
      finished_(pictures, false),
      summaries_(pictures) {}

// Takes no lock itself; the caller must already hold mutex_.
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

void Console::message(const std::string& text) {
  std::lock_guard<std::mutex> hold(mutex_);
  hide_progress();
  std::fprintf(stderr, "brenvik: %s\n", text.c_str());
  show_progress();
}

// Call once per picture, with index below the constructor's count.
void Console::finished(size_t index, bool failed, const std::vector<std::string>& log,
                       const std::vector<std::string>& errors, std::string summary) {
  std::lock_guard<std::mutex> hold(mutex_);
  hide_progress();
  for (const std::string& line : log) std::fprintf(stderr, "%s\n", line.c_str());
  for (const std::string& line : errors) std::fprintf(stderr, "brenvik: %s\n", line.c_str());
  std::fflush(stderr);

  ++done_;
  if (failed) ++failed_;
  finished_[index] = true;
  summaries_[index] = std::move(summary);
  bool wrote = false;
  // If 2 finishes first, it waits; 0 then prints alone, and 1 releases both 1 and 2.
  while (next_summary_ < finished_.size() && finished_[next_summary_]) {
    std::string& text = summaries_[next_summary_++];
    // An empty summary prints nothing, yet doesn't hold up later ones.
    if (text.empty()) continue;
    if (!header_written_) {
      std::fputs(stdout_header_.c_str(), stdout);
      header_written_ = true;
    }
    std::fputs(text.c_str(), stdout);
    // Swapping with a temporary frees the printed text's memory now.
    std::string().swap(text);
    wrote = true;
  }
  if (wrote) std::fflush(stdout);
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
