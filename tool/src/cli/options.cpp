#include "options.h"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "native_entry/exports.h"
#include "tool/src/batch/resources.h"
#include "tool/src/formats/picture_file.h"

namespace brenvik_tool {
namespace {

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
std::string add_methods(const std::string& list, Batch& batch) {
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string name = list.substr(start, comma == std::string::npos ? comma : comma - start);
    std::vector<ChosenMethod> chosen;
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

// The options that take a value: each sets it, or returns the usage error
// it makes.
std::string set_methods(const std::string& value, Options* options) {
  return add_methods(value, options->batch);
}

std::string set_out(const std::string& value, Options* options) {
  if (value.empty()) return "the output name is empty";
  options->batch.out = value;
  return "";
}

std::string set_format(const std::string& value, Options* options) {
  options->batch.format = format_named(value);
  if (options->batch.format == nullptr) {
    return "unknown format '" + value + "': choose " + format_names();
  }
  return "";
}

std::string set_quality(const std::string& value, Options* options) {
  unsigned quality = 0;
  if (!parse_number(value, 1, 100, &quality)) {
    return "quality '" + value + "' is not a whole number from 1 to 100";
  }
  options->batch.write.quality = static_cast<int>(quality);
  return "";
}

std::string set_jobs(const std::string& value, Options* options) {
  if (!parse_number(value, 1, kMaxJobs, &options->batch.jobs)) {
    return "jobs '" + value + "' is not a whole number from 1 to " + std::to_string(kMaxJobs);
  }
  return "";
}

std::string set_max_megapixels(const std::string& value, Options* options) {
  if (!parse_megapixels(value, &options->max_pixels)) {
    return "megapixels '" + value + "' is not a number above 0 and at most 4294 (65535 x 65535)";
  }
  return "";
}

std::string set_memory_budget(const std::string& value, Options* options) {
  unsigned megabytes = 0;
  if (!parse_number(value, 1, 1u << 30, &megabytes)) {
    return "memory budget '" + value + "' is not a whole number of MB above 0";
  }
  options->batch.memory_budget = uint64_t{megabytes} << 20;
  return "";
}

struct ValueOption {
  const char* short_name;  // null when it has none
  const char* long_name;
  std::string (*set)(const std::string& value, Options* options);
};

const ValueOption kValueOptions[] = {
    {"-m", "--method", set_methods},
    {"-o", "--out", set_out},
    {nullptr, "--format", set_format},
    {nullptr, "--quality", set_quality},
    {"-j", "--jobs", set_jobs},
    {nullptr, "--max-megapixels", set_max_megapixels},
    {nullptr, "--memory-budget", set_memory_budget},
};

// The options that take none. --help and --version end the parsing: what
// follows them does not matter.
struct Flag {
  const char* short_name;  // null when it has none
  const char* long_name;
  bool Options::*flag;
  bool Batch::*batch_flag;
};

const Flag kFlags[] = {
    {"-h", "--help", &Options::help, nullptr},
    {nullptr, "--version", &Options::version, nullptr},
    {"-v", "--verbose", nullptr, &Batch::verbose},
    {"-q", "--quiet", nullptr, &Batch::quiet},
    {nullptr, "--sample", nullptr, &Batch::sample},
};

bool is_named(const std::string& arg, const char* short_name, const char* long_name) {
  return (short_name != nullptr && arg == short_name) || arg == long_name;
}

const Flag* flag_named(const std::string& arg) {
  for (const Flag& flag : kFlags) {
    if (is_named(arg, flag.short_name, flag.long_name)) return &flag;
  }
  return nullptr;
}

const ValueOption* value_option_named(const std::string& name) {
  for (const ValueOption& option : kValueOptions) {
    if (is_named(name, option.short_name, option.long_name)) return &option;
  }
  return nullptr;
}

// The option at argv[*i] that takes a value, its value attached
// (--name=value) or the next argument, which it then consumes.
std::string take_value_option(int argc, char** argv, int* i, Options* options) {
  const std::string arg = argv[*i];
  std::string name = arg;
  std::string value;
  bool has_value = false;
  const size_t equals = arg.find('=');
  if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
    name = arg.substr(0, equals);
    value = arg.substr(equals + 1);
    has_value = true;
  }
  const ValueOption* option = value_option_named(name);
  if (option == nullptr) return "unknown option '" + arg + "'";
  if (!has_value) {
    if (*i + 1 == argc) return "option '" + name + "' needs a value";
    value = argv[++*i];
  }
  return option->set(value, options);
}

// An input: a file name, or - for standard input, once.
std::string add_input(const std::string& arg, bool* standard_input, Batch* batch) {
  if (arg.empty()) return "an input file name is empty";
  if (arg == "-") {
    if (*standard_input) return "standard input ('-') is given twice";
    *standard_input = true;
  }
  batch->inputs.push_back(arg);
  return "";
}

}  // namespace

ParsedOptions parse_options(int argc, char** argv) {
  ParsedOptions parsed;
  Options& options = parsed.options;
  options.batch.jobs = available_cores();
  bool only_operands = false;
  bool standard_input = false;
  for (int i = 1; i < argc && parsed.error.empty(); ++i) {
    const std::string arg = argv[i];
    if (!only_operands && arg == "--") {
      only_operands = true;
      continue;
    }
    if (const Flag* flag = only_operands ? nullptr : flag_named(arg)) {
      if (flag->flag != nullptr) {
        options.*flag->flag = true;
        return parsed;
      }
      options.batch.*flag->batch_flag = true;
    } else if (!only_operands && arg.size() > 1 && arg[0] == '-') {
      parsed.error = take_value_option(argc, argv, &i, &options);
    } else {
      parsed.error = add_input(arg, &standard_input, &options.batch);
    }
  }
  if (!parsed.error.empty()) return parsed;
  if (options.batch.methods.empty()) add_methods("all", options.batch);
  if (options.batch.inputs.empty() && !options.batch.sample) parsed.error = "no input given";
  return parsed;
}

void print_usage(std::FILE* stream) { std::fputs(kUsage, stream); }

void print_help() {
  std::printf(kHelp, format_names().c_str(), available_cores(),
              megapixels(kDefaultMaxPixels).c_str(),
              static_cast<unsigned long long>(default_memory_budget() >> 20));
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "brenvik: %s (try brenvik --help)\n", message.c_str());
  return 2;
}

}  // namespace brenvik_tool
