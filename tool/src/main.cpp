// brenvik: runs the library's conversions on picture files, through its
// exported functions and the host bitmap and log services, as an app would
// on a device.
#include <cstdio>
#include <new>
#include <string>

#include "batch.h"
#include "native_entry/exports.h"

namespace {

using brenvik_tool::Method;

const Method kMethods[] = {
    {"grises", "convertirGrises", &Java_com_korvath_brenvik_Vuduv_1oduze_convertirGrises},
    {"sepia", "convertirSepia", &Java_com_korvath_brenvik_Vuduv_1oduze_convertirSepia},
    {"marco", "convertirMarco", &Java_com_korvath_brenvik_Vuduv_1oduze_convertirMarco},
};

const char kDefaultFolder[] = "brenvik-out";
constexpr unsigned kMaxJobs = 1024;

const char kHelp[] =
    "Usage: brenvik [OPTION]... [INPUT]...\n"
    "\n"
    "Converts pictures with libbrenvik's native methods and writes the results\n"
    "in the format of each input. Without INPUT it converts a built-in sample\n"
    "picture and also writes the sample itself, as sample.png.\n"
    "\n"
    "Options:\n"
    "  -m, --method METHOD  grises  gray copy (convertirGrises)\n"
    "                       sepia   sepia-toned copy (convertirSepia)\n"
    "                       marco   copy with a black frame (convertirMarco)\n"
    "                       all     all three (the default)\n"
    "  -o, --out FOLDER     folder for the results, created if missing\n"
    "                       (default: brenvik-out in the current folder)\n"
    "  -q, --quality N      quality of JPEG and lossy WebP results, 1 to 100\n"
    "                       (default: JPEG 90, WebP 80)\n"
    "  -j, --jobs N         pictures and results handled at once\n"
    "                       (default: the number of cores, here %u)\n"
    "  -v, --verbose        show the library's log lines for every picture\n"
    "                       (they are shown anyway when there is one)\n"
    "  -h, --help           show this help and exit\n"
    "\n"
    "Pictures are PNG, JPEG, HEIC, AVIF, WebP or TIFF files (told by their\n"
    "content, not their names); a TIFF's first page is converted.\n"
    "Each result is named after its input and the method, in the input's\n"
    "format: photo.jpg gives photo-grises.jpg, photo-sepia.jpg and\n"
    "photo-marco.jpg. A result keeps its original's colour profile and EXIF\n"
    "(orientation included); existing results are replaced. A picture's\n"
    "results appear together once all are complete. Inputs whose results\n"
    "would have the same name, the same file given twice, or a result that\n"
    "would replace an input are refused before anything is written. The\n"
    "library's log lines go to stderr as \"I/rezuvavevu: convertirSepia\"; on\n"
    "a terminal, more than three inputs show a progress line there.\n"
    "\n"
    "Interrupted (SIGINT, SIGTERM, SIGHUP, SIGPIPE), it removes the results it\n"
    "has not finished and ends by the signal; finished ones stay.\n"
    "\n"
    "Exit status: 0 when every picture was converted, 1 when any could not be\n"
    "read, converted or written (each gets one message; the others are still\n"
    "converted, and no result is left half-written), 2 on a usage error or\n"
    "inputs refused together.\n";

struct Options {
  brenvik_tool::Batch batch;
  bool help = false;
};

int usage_error(const std::string& message) {
  std::fprintf(stderr, "brenvik: %s (try brenvik --help)\n", message.c_str());
  return 2;
}

// A whole number from `low` to `high`, digits only.
bool parse_number(const std::string& text, unsigned low, unsigned high, unsigned* value) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long number = std::stoul(text);
  if (number < low || number > high) return false;
  *value = static_cast<unsigned>(number);
  return true;
}

// Returns 0, or the exit status of a usage error it has reported.
int parse(int argc, char** argv, Options* options) {
  brenvik_tool::Batch& batch = options->batch;
  batch.folder = kDefaultFolder;
  batch.jobs = brenvik_tool::available_cores();
  bool methods_given = false;
  bool only_operands = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!only_operands && arg == "--") {
      only_operands = true;
      continue;
    }
    if (!only_operands && (arg == "-h" || arg == "--help")) {
      options->help = true;
      return 0;
    }
    if (!only_operands && (arg == "-v" || arg == "--verbose")) {
      batch.verbose = true;
      continue;
    }
    if (!only_operands && arg.size() > 1 && arg[0] == '-') {
      std::string name = arg;
      std::string value;
      bool has_value = false;
      const size_t equals = arg.find('=');
      if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
        name = arg.substr(0, equals);
        value = arg.substr(equals + 1);
        has_value = true;
      }
      const bool is_method = name == "-m" || name == "--method";
      const bool is_out = name == "-o" || name == "--out";
      const bool is_quality = name == "-q" || name == "--quality";
      const bool is_jobs = name == "-j" || name == "--jobs";
      if (!is_method && !is_out && !is_quality && !is_jobs) {
        return usage_error("unknown option '" + arg + "'");
      }
      if (!has_value) {
        if (i + 1 == argc) return usage_error("option '" + name + "' needs a value");
        value = argv[++i];
      }
      if (is_out) {
        if (value.empty()) return usage_error("the output folder name is empty");
        batch.folder = value;
        continue;
      }
      if (is_quality) {
        unsigned quality = 0;
        if (!parse_number(value, 1, 100, &quality)) {
          return usage_error("quality '" + value + "' is not a whole number from 1 to 100");
        }
        batch.write.quality = static_cast<int>(quality);
        continue;
      }
      if (is_jobs) {
        if (!parse_number(value, 1, kMaxJobs, &batch.jobs)) {
          return usage_error("jobs '" + value + "' is not a whole number from 1 to " +
                             std::to_string(kMaxJobs));
        }
        continue;
      }
      if (methods_given) return usage_error("give --method only once");
      methods_given = true;
      for (const Method& method : kMethods) {
        if (value == "all" || value == method.option) batch.methods.push_back(&method);
      }
      if (batch.methods.empty()) {
        return usage_error("unknown method '" + value + "': choose grises, sepia, marco or all");
      }
      continue;
    }
    if (arg.empty()) return usage_error("an input file name is empty");
    batch.inputs.push_back(arg);
  }
  if (!methods_given) {
    for (const Method& method : kMethods) batch.methods.push_back(&method);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int status = parse(argc, argv, &options)) return status;
  if (options.help) {
    std::printf(kHelp, brenvik_tool::available_cores());
    return 0;
  }
  try {
    return brenvik_tool::run_batch(options.batch);
  } catch (const std::bad_alloc&) {
    std::fputs("brenvik: out of memory\n", stderr);
    return 1;
  }
}
