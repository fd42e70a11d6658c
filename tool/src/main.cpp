// brenvik: runs the library's conversions on picture files, through its
// exported functions and the host bitmap and log services, as an app would
// on a device.
#include <signal.h>

#include <cstdio>
#include <new>

#include "native_entry/kernel_choice.h"
#include "tool/src/batch/batch.h"
#include "tool/src/cli/options.h"
#include "tool/src/formats/picture_file.h"

int main(int argc, char** argv) {
  // A closed pipe shows as a failed write, which the tool reports, not as a
  // signal that would end it with the batch half done.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    brenvik_tool::print_usage(stderr);
    return 2;
  }
  const brenvik_tool::ParsedOptions parsed = brenvik_tool::parse_options(argc, argv);
  if (!parsed.error.empty()) return brenvik_tool::usage_error(parsed.error);
  const brenvik_tool::Options& options = parsed.options;
  if (options.help) {
    brenvik_tool::print_help();
    return 0;
  }
  if (options.version) {
    std::printf("brenvik %s\nkernels: %s\n", BRENVIK_VERSION, brenvik::chosen_kernel_set_name());
    return 0;
  }
  if (options.max_pixels != 0) brenvik_tool::set_max_pixels(options.max_pixels);
  try {
    return brenvik_tool::run_batch(options.batch);
  } catch (const std::bad_alloc&) {
    std::fputs("brenvik: out of memory\n", stderr);
    return 1;
  }
}
