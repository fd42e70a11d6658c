// The command line: what it asks for, parsed from argv, and the usage and
// help texts.
#ifndef BRENVIK_TOOL_OPTIONS_H
#define BRENVIK_TOOL_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "tool/src/batch/batch.h"

namespace brenvik_tool {

// What a command line asks for.
struct Options {
  Batch batch;
  uint64_t max_pixels = 0;  // --max-megapixels; 0: the default
  bool help = false;
  bool version = false;
};

// The options a command line gives, or the usage error it makes.
struct ParsedOptions {
  Options options;
  std::string error;  // empty when the command line is good
};

ParsedOptions parse_options(int argc, char** argv);

// The few lines a run without arguments prints.
void print_usage(std::FILE* stream);

// --help's text, with this machine's defaults.
void print_help();

// Says "brenvik: `message` (try brenvik --help)" on stderr; returns the
// exit status of a usage error.
int usage_error(const std::string& message);

}  // namespace brenvik_tool

#endif
