// Host log, built as liblog.so.
#include <android/log.h>
#include <host_platform/log.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace host_platform {
namespace {

struct Log {
  std::mutex mutex;
  std::vector<LogLine> lines;
  bool echo = false;
};

// Built on first use, so a line logged during another file's static initialisation still finds a
// constructed log.
Log& the_log() {
  static Log log;
  return log;
}

// Priority 4 gives 'I' and 6 gives 'E'; values outside 0 to 8 give '?' instead of reading past the
// table.
char priority_letter(int priority) {
  static const char kLetters[] = "??VDIWEFS";
  return priority >= 0 && priority < 9 ? kLetters[priority] : '?';
}

}  // namespace

std::vector<LogLine> log_lines() {
  Log& log = the_log();
  std::lock_guard<std::mutex> hold(log.mutex);
  // The copy is made while the lock is held, so callers can walk it while other threads keep
  // logging.
  return log.lines;
}

void clear_log() {
  Log& log = the_log();
  std::lock_guard<std::mutex> hold(log.mutex);
  log.lines.clear();
}

void set_log_echo(bool on) {
  Log& log = the_log();
  std::lock_guard<std::mutex> hold(log.mutex);
  log.echo = on;
}

std::string brief(const LogLine& line) {
  return std::string(1, priority_letter(line.priority)) + "/" + line.tag + ": " + line.text;
}

}  // namespace host_platform

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list measure;
  // The first vsnprintf uses up the list it is given, so measuring works on a copy and args stays
  // fresh for the real formatting.
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  // The extra byte is for the terminator, which lands on the string's own closing null.
  if (length > 0) std::vsnprintf(&text[0], text.size() + 1, fmt, args);
  va_end(args);

  host_platform::LogLine line{prio, tag != nullptr ? tag : "", text};
  host_platform::Log& log = host_platform::the_log();
  // Formatting is done before locking; echo and append share one lock, so stderr and lines keep
  // the same order.
  std::lock_guard<std::mutex> hold(log.mutex);
  if (log.echo) std::fprintf(stderr, "%s\n", host_platform::brief(line).c_str());
  log.lines.push_back(std::move(line));
  return length < 0 ? -1 : length;
}
