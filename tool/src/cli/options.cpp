// brenvik: runs the library's conversions on picture files, through its
// exported functions and the host bitmap and log services, as an app would
// on a device.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "tool/src/batch/batch.h"
#include "tool/src/batch/resources.h"
#include "native_entry/exports.h"
#include "native_entry/kernel_choice.h"

namespace {

using brenvik_tool::Method;

const Method kMethods[] = {
    {"grises", "convertirGrises", &Java_com_korvath_brenvik_Vuduv_1oduze_convertirGrises},
    {"sepia", "convertirSepia", &Java_com_korvath_brenvik_Vuduv_1oduze_convertirSepia},
    {"marco", "convertirMarco", &Java_com_korvath_brenvik_Vuduv_1oduze_convertirMarco},
};

// What --method takes: the library's Spanish names and English ones.
struct MethodName {
  const char* name;
  const Method* method;
};
const MethodName kMethodNames[] = {
    {"grises", &kMethods[0]}, {"gray", &kMethods[0]}, {"grey", &kMethods[0]},
    {"sepia", &kMethods[1]},  {"marco", &kMethods[2]}, {"frame", &kMethods[2]},
};

constexpr unsigned kMaxJobs = 1024;

const char kUsage[] =
    "Usage: brenvik [OPTION]... INPUT...\n"
    "Converts pictures to gray, sepia and framed copies (brenvik --help tells more;\n"
    "brenvik --sample converts a built-in picture).\n";

const char kHelp[] =
    "Usage: brenvik [OPTION]... INPUT...\n"
    "\n"
    "Converts pictures with libbrenvik's native methods. An INPUT is a picture\n"
    "file, or - for standard input; pipes and /dev/stdin are read whole first.\n"
    "\n"
    "Options:\n"
    "  -m, --method LIST    methods, a comma list (default all):\n"
    "                       gray, grey or grises  gray copy (convertirGrises)\n"
    "                       sepia                 sepia-toned copy (convertirSepia)\n"
    "                       frame or marco        black frame (convertirMarco)\n"
    "                       all                   all three, named grises, sepia, marco\n"
    "                       Result names use the name given: -m gray gives photo-gray.jpg.\n"
    "  -o, --out TARGET     where results go (default: folder brenvik-out):\n"
    "                       FOLDER (one that exists, or a name ending in /) gets\n"
    "                         photo-sepia.jpg and so on, made if missing;\n"
    "                       a pattern with %%s (the input's name without its ending),\n"
    "                         %%m (the method as given), %%d (the input's folder), %%%%:\n"
    "                         -o 'out/%%s-%%m.png', -o '%%d/%%s-sepia' (beside each input);\n"
    "                         without an ending, the format's is added;\n"
    "                       a FILE name ending in a picture format's ending\n"
    "                         (photo.png), when the run makes one result;\n"
    "                       - (or /dev/stdout) writes the one result to standard\n"
    "                         output; an existing FIFO or device gets it streamed in.\n"
    "                       Any other name is a folder, made if missing.\n"
    "      --format NAME    format of the results: %s\n"
    "                       (default: told by TARGET's ending, else the input's)\n"
    "      --quality N      quality of JPEG and lossy WebP results, 1 to 100\n"
    "                       (default: JPEG 90, WebP 80)\n"
    "  -j, --jobs N         pictures and results handled at once\n"
    "                       (default: the number of cores, here %u)\n"
    "      --max-megapixels N  refuse pictures of more than N megapixels\n"
    "                       (default %s; any side up to 65535 pixels)\n"
    "      --memory-budget MB  memory the pictures in flight may take (default:\n"
    "                       half of what this process may use, here %llu MB)\n"
    "  -q, --quiet          errors only: no listing, no log lines, no notes\n"
    "  -v, --verbose        show the library's log lines for every picture\n"
    "                       (they are shown anyway when there is one)\n"
    "      --sample         convert the built-in sample picture as well, and\n"
    "                       into a folder also write it, as sample.png\n"
    "      --version        print the version and the CPU's kernels, and exit\n"
    "  -h, --help           show this help and exit\n"
    "\n"
    "Pictures are PNG, JPEG, HEIC, AVIF, WebP or TIFF files (told by their\n"
    "content, not their names); a TIFF's first page is converted. A result\n"
    "keeps its original's colour profile, EXIF (orientation included) and\n"
    "XMP, in whatever format it is written; a JPEG result of a picture with\n"
    "transparency shows it over white. Existing results are replaced. A\n"
    "picture's results appear together once all are complete. Inputs whose\n"
    "results would have the same name, the same file given twice, or a result\n"
    "that would replace an input are refused before anything is written. The\n"
    "library's log lines go to stderr as \"I/rezuvavevu: convertirSepia\"; on a\n"
    "terminal, more than three inputs show a progress line there. A listing\n"
    "whose reader has gone (brenvik *.jpg | head -2) stops with a note on\n"
    "stderr, and the pictures are still converted.\n"
    "\n"
    "Pictures are read while they fit the memory budget beside those in\n"
    "flight; one larger than the whole budget is converted alone.\n"
    "\n"
    "Interrupted (SIGINT, SIGTERM, SIGHUP), it removes the results it has not\n"
    "finished and ends by the signal; finished ones stay.\n"
    "\n"
    "Exit status: 0 when every picture was converted, 1 when any could not be\n"
    "read, converted or written (each gets one message; the others are still\n"
    "converted, and no result is left half-written), 2 on a usage error or\n"
    "inputs refused together.\n";

struct Options {
  brenvik_tool::Batch batch;
  bool help = false;
  bool version = false;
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

// Megapixels, "24" or "0.5": more than none, at most a picture of 65535 a side.
bool parse_megapixels(const std::string& text, uint64_t* pixels) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789.") != std::string::npos ||
      text.find('.') != text.rfind('.') || text == ".") {
    return false;
  }
  const double value = std::strtod(text.c_str(), nullptr);
  if (!(value > 0) || value > 4294.836225) return false;
  *pixels = static_cast<uint64_t>(value * 1e6 + 0.5);
  return *pixels > 0;
}

// Adds the methods of a comma list; returns an error message or "".
std::string add_methods(const std::string& list, brenvik_tool::Batch& batch) {
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string name = list.substr(start, comma == std::string::npos ? comma : comma - start);
    std::vector<brenvik_tool::ChosenMethod> chosen;
    if (name == "all") {
      for (const Method& method : kMethods) chosen.push_back({&method, method.option});
    }
    for (const MethodName& known : kMethodNames) {
      if (name == known.name) chosen.push_back({known.method, name});
    }
    if (chosen.empty()) {
      return "unknown method '" + name + "': choose gray (grises), sepia, frame (marco) or all";
    }
    for (const auto& method : chosen) {
      for (const auto& earlier : batch.methods) {
        if (earlier.method == method.method) {
          return "method '" + method.name + "' is given twice" +
                 (earlier.name != method.name ? " (also as '" + earlier.name + "')" : "");
        }
      }
      batch.methods.push_back(method);
    }
    if (comma == std::string::npos) return "";
    start = comma + 1;
  }
}

// Returns 0, or the exit status of a usage error it has reported.
int parse(int argc, char** argv, Options* options) {
  brenvik_tool::Batch& batch = options->batch;
  batch.jobs = brenvik_tool::available_cores();
  bool only_operands = false;
  bool standard_input = false;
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
    if (!only_operands && arg == "--version") {
      options->version = true;
      return 0;
    }
    if (!only_operands && (arg == "-v" || arg == "--verbose")) {
      batch.verbose = true;
      continue;
    }
    if (!only_operands && (arg == "-q" || arg == "--quiet")) {
      batch.quiet = true;
      continue;
    }
    if (!only_operands && arg == "--sample") {
      batch.sample = true;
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
      const bool is_format = name == "--format";
      const bool is_quality = name == "--quality";
      const bool is_jobs = name == "-j" || name == "--jobs";
      const bool is_pixels = name == "--max-megapixels";
      const bool is_budget = name == "--memory-budget";
      if (!is_method && !is_out && !is_format && !is_quality && !is_jobs && !is_pixels &&
          !is_budget) {
        return usage_error("unknown option '" + arg + "'");
      }
      if (!has_value) {
        if (i + 1 == argc) return usage_error("option '" + name + "' needs a value");
        value = argv[++i];
      }
      if (is_out) {
        if (value.empty()) return usage_error("the output name is empty");
        batch.out = value;
      } else if (is_format) {
        batch.format = brenvik_tool::format_named(value);
        if (batch.format == nullptr) {
          return usage_error("unknown format '" + value + "': choose " +
                             brenvik_tool::format_names());
        }
      } else if (is_quality) {
        unsigned quality = 0;
        if (!parse_number(value, 1, 100, &quality)) {
          return usage_error("quality '" + value + "' is not a whole number from 1 to 100");
        }
        batch.write.quality = static_cast<int>(quality);
      } else if (is_jobs) {
        if (!parse_number(value, 1, kMaxJobs, &batch.jobs)) {
          return usage_error("jobs '" + value + "' is not a whole number from 1 to " +
                             std::to_string(kMaxJobs));
        }
      } else if (is_pixels) {
        uint64_t pixels = 0;
        if (!parse_megapixels(value, &pixels)) {
          return usage_error("megapixels '" + value +
                             "' is not a number above 0 and at most 4294 (65535 x 65535)");
        }
        brenvik_tool::set_max_pixels(pixels);
      } else if (is_budget) {
        unsigned megabytes = 0;
        if (!parse_number(value, 1, 1u << 30, &megabytes)) {
          return usage_error("memory budget '" + value + "' is not a whole number of MB above 0");
        }
        batch.memory_budget = uint64_t{megabytes} << 20;
      } else {
        const std::string error = add_methods(value, batch);
        if (!error.empty()) return usage_error(error);
      }
      continue;
    }
    if (arg.empty()) return usage_error("an input file name is empty");
    if (arg == "-") {
      if (standard_input) return usage_error("standard input ('-') is given twice");
      standard_input = true;
    }
    batch.inputs.push_back(arg);
  }
  if (batch.methods.empty()) add_methods("all", batch);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe shows as a failed write, which the tool reports, not as a
  // signal that would end it with the batch half done.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Options options;
  if (const int status = parse(argc, argv, &options)) return status;
  if (options.help) {
    std::printf(kHelp, brenvik_tool::format_names().c_str(), brenvik_tool::available_cores(),
                brenvik_tool::megapixels(brenvik_tool::kDefaultMaxPixels).c_str(),
                static_cast<unsigned long long>(brenvik_tool::default_memory_budget() >> 20));
    return 0;
  }
  if (options.version) {
    std::printf("brenvik %s\nkernels: %s\n", BRENVIK_VERSION, brenvik::chosen_kernel_set_name());
    return 0;
  }
  if (options.batch.inputs.empty() && !options.batch.sample) {
    return usage_error("no input given");
  }
  try {
    return brenvik_tool::run_batch(options.batch);
  } catch (const std::bad_alloc&) {
    std::fputs("brenvik: out of memory\n", stderr);
    return 1;
  }
}
