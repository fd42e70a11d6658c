// Test and tool side of the host log: every line the library wrote, and an
// optional echo to stderr in logcat's brief form.
#ifndef BRENVIK_HOST_PLATFORM_LOG_H
#define BRENVIK_HOST_PLATFORM_LOG_H

#include <string>
#include <vector>

namespace host_platform {

struct LogLine {
  int priority;
  std::string tag;
  std::string text;

  bool operator==(const LogLine& other) const {
    return priority == other.priority && tag == other.tag && text == other.text;
  }
};

std::vector<LogLine> log_lines();
void clear_log();

// When on, each line is also printed to stderr as it is written.
void set_log_echo(bool on);

// "I/rezuvavevu: convertirSepia"
std::string brief(const LogLine& line);

}  // namespace host_platform

#endif
