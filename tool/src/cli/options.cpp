/*
 * Turns the command line into an Options value or a one-line usage error, and prints the help.
 * parse_options() sets the defaults that options may override, runs a Parser over the arguments,
 * then fills in what was left open. The Parser finds an option's row in kOptions and calls its
 * set_ function, which checks the value and stores it. Along that path an empty string means
 * success, and the first message that is not empty ends the parse. Nothing is printed while
 * parsing: the message goes back to the caller, and usage_error() prints what it is handed.
 */
#include "options.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "native_entry/exports.h"
#include "tool/src/batch/resources.h"
#include "tool/src/formats/picture_file.h"

namespace brenvik_tool {
namespace {

// The order counts: kMethodNames points into this table by index, and "all" adds the methods in
// this order.
const Method kMethods[] = {
    // Sepia turns gray levels to colours; the frame's band is black.
    {"grises", "convertirGrises", &Java_com_korvath_brenvik_Vuduv_1oduze_convertirGrises, true, true},
    {"sepia", "convertirSepia", &Java_com_korvath_brenvik_Vuduv_1oduze_convertirSepia, false, false},
    {"marco", "convertirMarco", &Java_com_korvath_brenvik_Vuduv_1oduze_convertirMarco, false, true},
};

// What --method takes: the library's Spanish names and English ones.
struct MethodName {
  // In lower case, since add_methods() lowers what was typed before it compares.
  const char* name;
  // Names of one method must share this pointer: add_methods() tells a method given twice by
  // comparing pointers, not names.
  const Method* method;
};
// One row a name: add_methods() takes every row that matches, so a repeated row would make a
// single mention count as given twice. "all" is handled apart and has no row.
const MethodName kMethodNames[] = {
    {"grises", &kMethods[0]}, {"gray", &kMethods[0]}, {"grey", &kMethods[0]},
    {"sepia", &kMethods[1]},  {"marco", &kMethods[2]}, {"frame", &kMethods[2]},
};

constexpr unsigned kMaxJobs = 1024;

const char kUsage[] =
    "Usage: brenvik [OPTION]... INPUT...\n"
    "Converts pictures to gray, sepia and framed copies (brenvik --help tells more;\n"
    "brenvik --sample converts a built-in picture).\n";

// Printed as it stands, like kHelpEnd: {name} is replaced in the texts of kOptions, not in these
// two.
const char kHelpStart[] =
    "Usage: brenvik [OPTION]... INPUT...\n"
    "\n"
    "Converts pictures with libbrenvik's native methods. An INPUT is a picture\n"
    "file, or - for standard input; pipes and /dev/stdin are read whole first.\n"
    "\n"
    "Options:\n";

const char kHelpEnd[] =
    "\n"
    "Short options group and take their value attached or as the next argument\n"
    "(-qj4 -msepia -oout/); long ones take it after = or as the next argument\n"
    "(--jobs=4, --jobs 4). Given twice, an option's later value counts, and of\n"
    "-q and -v the later one; -m lists add up. -- ends the options.\n"
    "\n"
    "Pictures are PNG, JPEG, HEIC, AVIF, WebP or TIFF files (told by their\n"
    "content, not their names); a TIFF's first page, an animated PNG's still\n"
    "image and an animated WebP's first frame are converted. Pictures are read\n"
    "upright (their EXIF orientation applied), so the frame is where a viewer\n"
    "sees it. A result keeps its original's colour profile, EXIF and XMP, in\n"
    "whatever format it is written, and IPTC in JPEG and TIFF results; metadata\n"
    "that is not well-formed is left out, with a note. A JPEG result of a\n"
    "picture with transparency shows it over white. Existing results are\n"
    "replaced. A picture's results appear together once all are complete.\n"
    "Inputs whose results would have the same name, the same file given twice,\n"
    "or a result that would replace an input are refused before anything is\n"
    "written. On a terminal, more than three inputs show a progress line on\n"
    "stderr. A listing whose reader has gone (brenvik *.jpg | head -2) stops\n"
    "with a note on stderr, and the pictures are still converted.\n"
    "\n"
    "Pictures are read while they fit the memory budget beside those in\n"
    "flight; one larger than the whole budget is converted alone.\n"
    "\n"
    "Interrupted (SIGINT, SIGTERM, SIGHUP), it removes the results it has not\n"
    "finished and the folders it made that are left empty, lists the pictures\n"
    "whose results it kept, and ends by the signal.\n"
    "\n"
    "Exit status: 0 when every picture was converted, 1 when any could not be\n"
    "read, converted or written (each gets one message; the others are still\n"
    "converted, and no result is left half-written), 2 on a usage error or\n"
    "inputs refused together.\n";

// ASCII letters alone, whatever the locale, so the bytes of a UTF-8 name pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_case(std::string text) {
  for (char& c : text) c = lower(c);
  return text;
}

// A whole number from `low` to `high`, digits only.
bool parse_number(const std::string& text, unsigned low, unsigned high, unsigned* value) {
  // Nine digits at most, so stoul() cannot throw and the number fits an unsigned. Leading zeros
  // count towards the nine; a sign or a space is refused, where stoul() alone would take it.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long number = std::stoul(text);
  // On failure `value` keeps what it held, which set_jobs() relies on when it passes the field
  // itself.
  if (number < low || number > high) return false;
  *value = static_cast<unsigned>(number);
  return true;
}

// Megapixels, "24" or "0.5": more than none, at most a picture of 65535 a side.
bool parse_megapixels(const std::string& text, uint64_t* pixels) {
  // With digits and at most one point let through, strtod() meets no sign, exponent, "inf" or
  // "nan".
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789.") != std::string::npos ||
      text.find('.') != text.rfind('.') || text == ".") {
    return false;
  }
  const double value = std::strtod(text.c_str(), nullptr);
  // 65535 x 65535 is 4294836225 pixels, hence the limit of 4294.836225.
  if (!(value > 0) || value > 4294.836225) return false;
  *pixels = static_cast<uint64_t>(value * 1e6 + 0.5);
  // A value above 0 can still round to no pixels: 0.0000001 megapixels is 0.1 of a pixel, which
  // becomes 0 and is refused here.
  return *pixels > 0;
}

// Adds the methods of a comma list, by their names in any case; returns an
// error message or "". Result names use the name given, in lower case.
std::string add_methods(const std::string& list, Batch& batch) {
  // For "Gray,sepia" the first comma is at 4, so the first item is "Gray" and the next starts at
  // 5. An empty list, or the empty item after a trailing comma, matches no name and is reported as
  // unknown method ''.
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string given = list.substr(start, comma == std::string::npos ? comma : comma - start);
    const std::string name = lower_case(given);
    std::vector<ChosenMethod> chosen;
    if (name == "all") {
      // "all" names the results by each method's `option`, not by a name the user typed.
      for (const Method& method : kMethods) chosen.push_back({&method, method.option});
    }
    for (const MethodName& known : kMethodNames) {
      if (name == known.name) chosen.push_back({known.method, name});
    }
    if (chosen.empty()) {
      return "unknown method '" + given + "': choose gray (grises), sepia, frame (marco) or all";
    }
    // Compared with everything in the batch, so a clash with an earlier -m is found as well as one
    // within this list. "gray,grises" gives "method 'grises' is given twice (also as 'gray')",
    // while "sepia,sepia" leaves out the bracket. Methods added before the clash stay in the
    // batch; the error ends the parse.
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

// What each option does with its value (empty for one that takes none):
// sets it, or returns the usage error it makes.
using Apply = std::string (*)(const std::string& value, Options* options);

std::string set_methods(const std::string& value, Options* options) {
  return add_methods(value, options->batch);
}

std::string set_out(const std::string& value, Options* options) {
  // --out= and -o '' both get here, as the parser passes an empty value on and leaves it to the
  // set_ function to judge.
  if (value.empty()) return "the output name is empty";
  options->batch.out = value;
  options->batch.out_given = true;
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
  // parse_number() writes straight into the field, and only on success, so a refused value leaves
  // the default from parse_options() in place.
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
  // A MB is 2^20 bytes here, while a megapixel is 10^6 pixels. Widened before the shift: in 32
  // bits, 4096 MB would wrap to 0. Nine digits of MB stay below 2^50 bytes.
  options->batch.memory_budget = uint64_t{megabytes} << 20;
  return "";
}

// Clears the opposite flag, as set_verbose() does, so the two are not both set: -qv ends verbose,
// -vq quiet.
std::string set_quiet(const std::string&, Options* options) {
  options->batch.quiet = true;
  options->batch.verbose = false;
  return "";
}

std::string set_verbose(const std::string&, Options* options) {
  options->batch.verbose = true;
  options->batch.quiet = false;
  return "";
}

std::string set_sample(const std::string&, Options* options) {
  options->batch.sample = true;
  return "";
}

// The parser looks at this flag and at `help` after each option, and stops at the first one set.
std::string set_version(const std::string&, Options* options) {
  options->version = true;
  return "";
}

std::string set_help(const std::string&, Options* options) {
  options->help = true;
  return "";
}

// An option: its names, its value, its text in --help and what it does.
// The parser and --help are both made from kOptions.
struct Option {
  // The '\0' also marks the options that letter_suggestion() may offer.
  char short_name;        // '\0' when it has none
  const char* long_name;  // without its dashes
  // Null also tells the parser not to take a value: --quiet=1 is an error, and in -qj4 the letters
  // after q are read as further options.
  const char* value;      // the value's name in --help; null when it takes none
  Apply apply;
  // --help's lines, after the names; {formats}, {cores}, {max-megapixels}
  // and {memory-budget} stand for this machine's values.
  const char* help;
};

// --help lists the rows in this order, and where two options fit a mistyped name equally well, the
// earlier row is suggested. Help lines are parted by \n with none at the end, since option_help()
// ends each line itself.
const Option kOptions[] = {
    {'m', "method", "LIST", set_methods,
     "methods, a comma list, in any case (default all):\n"
     "gray, grey or grises  gray copy (convertirGrises)\n"
     "sepia                 sepia-toned copy (convertirSepia)\n"
     "frame or marco        black frame (convertirMarco)\n"
     "all                   all three: grises, sepia, marco\n"
     "Results are named as given (-m gray: photo-gray.jpg)."},
    {'o', "out", "TARGET", set_out,
     "where results go (default: folder brenvik-out):\n"
     "FOLDER (one that exists, or a name ending in /) gets\n"
     "  photo-sepia.jpg and so on, made if missing;\n"
     "a pattern with %s (the input's name without its ending),\n"
     "  %m (the method as given), %d (the input's folder), %%,\n"
     "  as -o 'out/%s-%m.png', or -o '%d/%s-sepia' beside each\n"
     "  input; without an ending, the format's is added;\n"
     "a FILE name ending in a picture format's ending\n"
     "  (photo.png), when the run makes one result;\n"
     "- (or /dev/stdout): the one result to standard output;\n"
     "  an existing FIFO or device gets it streamed in.\n"
     "A name ending as a format brenvik does not write (.gif,\n"
     ".bmp) is refused; any other name is a folder, made if\n"
     "missing."},
    {'\0', "format", "NAME", set_format,
     "format of the results: {formats}\n"
     "(default: told by TARGET's ending, else the input's)"},
    {'\0', "quality", "N", set_quality,
     "quality of JPEG and lossy WebP results, 1 to 100\n"
     "(default: JPEG 90, WebP 80); a note says when results\n"
     "of the run do not use it"},
    {'j', "jobs", "N", set_jobs,
     "pictures and results handled at once\n"
     "(default: the number of cores, here {cores})"},
    {'\0', "max-megapixels", "N", set_max_megapixels,
     "refuse pictures of more than N megapixels\n"
     "(default {max-megapixels}; any side up to 65535 pixels)"},
    {'\0', "memory-budget", "MB", set_memory_budget,
     "memory the pictures in flight may take (default:\n"
     "half of what this process may use, here {memory-budget} MB)"},
    {'q', "quiet", nullptr, set_quiet, "errors only: no listing, no notes"},
    {'v', "verbose", nullptr, set_verbose,
     "also show the library's log lines on stderr\n"
     "(\"I/rezuvavevu: convertirSepia\"), for every picture"},
    {'\0', "sample", nullptr, set_sample,
     "convert the built-in sample picture as well, and\n"
     "into a folder also write it, as sample.png"},
    {'\0', "version", nullptr, set_version,
     "print the version and the CPU's kernels, and exit"},
    {'h', "help", nullptr, set_help, "show this help and exit"},
};

// Whole names in exact case: --qual and --QUALITY are not taken for --quality, but lead to a
// suggestion of it.
const Option* option_named(const std::string& long_name) {
  for (const Option& option : kOptions) {
    if (long_name == option.long_name) return &option;
  }
  return nullptr;
}

const Option* option_lettered(char short_name) {
  for (const Option& option : kOptions) {
    // Without the first test, a '\0' would match the first option that has no letter.
    if (option.short_name != '\0' && option.short_name == short_name) return &option;
  }
  return nullptr;
}

// Edits (insertions, deletions, changes, swaps of neighbours) from a to b.
size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the number of edits from the first i characters of a to the first j of b; the last
  // cell is the answer.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Down to an empty string takes i deletions; up from one, in the next loop, j insertions.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two neighbours swapped cost one edit rather than two changes: "fromat" is 1 away from
      // "format". i and j above 1 keep the indices i - 2 and j - 2 in range.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// ": did you mean --quality?" for "qualty", "output" or "verb": the long
// option nearest to `typed`, when one is near enough; "" otherwise.
std::string suggestion(const std::string& typed) {
  const std::string name = lower_case(typed);
  const Option* best = nullptr;
  size_t best_score = 0;
  for (const Option& option : kOptions) {
    const std::string candidate = option.long_name;
    const size_t shorter = std::min(name.size(), candidate.size());
    // Either may be the start of the other: "verb" begins "verbose", and "output" begins with
    // "out". Such a pair scores 1 whatever its distance, which for "output" and "out" would be 3,
    // too far to be suggested. Under three letters in common length, the distance decides.
    const bool prefix = shorter >= 3 && name.compare(0, shorter, candidate, 0, shorter) == 0;
    const size_t score = prefix ? 1 : edit_distance(name, candidate);
    // Strictly less, so the earlier row wins a tie: "ver" starts both verbose and version, and
    // gives --verbose.
    if (best == nullptr || score < best_score) {
      best = &option;
      best_score = score;
    }
  }
  // A third of the typed length, but no less than 1 and no more than 2: 4 letters allow one edit,
  // 6 allow two, and 12 still two. The lower bound of 1 also lets a prefix match through.
  const size_t allowed = std::max<size_t>(1, std::min<size_t>(name.size() / 3, 2));
  if (best == nullptr || best_score > allowed) return "";
  return std::string(": did you mean --") + best->long_name + "?";
}

// For an unknown -X: the long option of that letter that has no letter of
// its own (-V: --version, -f: --format), if there is one.
std::string letter_suggestion(char letter) {
  for (const Option& option : kOptions) {
    // The first fitting row counts: -M gives --max-megapixels, not --memory-budget.
    if (option.short_name == '\0' && option.long_name[0] == lower(letter)) {
      return std::string(": did you mean --") + option.long_name + "?";
    }
  }
  return "";
}

// Reads a command line as getopt_long does, but that an option's later
// value replaces the earlier one through its own set_ function.
class Parser {
 public:
  Parser(int argc, char** argv, Options* options) : argc_(argc), argv_(argv), options_(options) {}

  // The usage error, or "".
  std::string parse() {
    // The index is a member because next_value() moves it past an argument used as a value; the
    // loop then goes on behind that one.
    for (i_ = 1; i_ < argc_; ++i_) {
      const std::string arg = argv_[i_];
      std::string error;
      // only_inputs_ comes first, so after -- a name such as -x.png, or a second --, is an input.
      // A lone - still means standard input there. An empty argument goes to add_input() for its
      // error message.
      if (only_inputs_ || arg == "-" || arg.empty() || arg[0] != '-') {
        error = add_input(arg);
      } else if (arg == "--") {
        only_inputs_ = true;
      } else if (arg[1] == '-') {
        error = long_option(arg);
      } else {
        error = short_options(arg);
      }
      // Errors come before the help test: --bogus --help reports the unknown option, while --help
      // --bogus shows the help.
      if (!error.empty()) return error;
      // --help and --version end the parsing: what follows does not matter.
      if (options_->help || options_->version) return "";
    }
    return "";
  }

 private:
  // The next argument, as an option's value.
  bool next_value(std::string* value) {
    // The next argument is taken whatever it looks like. That lets -o - work, and makes --quiet
    // the refused value in --jobs --quiet.
    if (i_ + 1 >= argc_) return false;
    *value = argv_[++i_];
    return true;
  }

  // --name, --name=value, --name value.
  std::string long_option(const std::string& arg) {
    // The first = ends the name, so a value may hold more of them: --out=a=b/ gives "a=b/". In
    // --jobs=4 it is at 6, which leaves 4 characters of name after the dashes.
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(2, equals == std::string::npos ? equals : equals - 2);
    const Option* option = option_named(name);
    if (option == nullptr) return "unknown option '--" + name + "'" + suggestion(name);
    std::string value;
    if (option->value == nullptr) {
      if (equals != std::string::npos) return "option '--" + name + "' takes no value";
    } else if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (!next_value(&value)) {
      return "option '--" + name + "' needs a value";
    }
    return option->apply(value, options_);
  }

  // -q, -qv, -j4, -qj 4, -msepia.
  std::string short_options(const std::string& arg) {
    // ImageMagick's spelling of a long option (-quality 90, -format png)
    // would otherwise read as letters and values: -o "ut" for -out.
    const size_t equals = arg.find('=');
    const std::string word = arg.substr(1, equals == std::string::npos ? equals : equals - 1);
    // A group of letters that happens to spell a long name is refused too, so -help is not read as
    // -h and more. -qj4 spells none and goes on.
    if (word.size() > 1 && option_named(word) != nullptr) {
      return "unknown option '-" + word + "': did you mean --" + word + "?";
    }
    // In -qj4, q is applied at once, then j takes the rest, "4", and ends the argument.
    for (size_t j = 1; j < arg.size(); ++j) {
      const Option* option = option_lettered(arg[j]);
      if (option == nullptr) {
        const std::string where = arg.size() > 2 ? " in '" + arg + "'" : "";
        // For a group the whole word is tried before the letter: -verison stops at e, yet suggests
        // --version. A letter on its own goes straight to letter_suggestion().
        const std::string hint = arg.size() > 2 ? suggestion(arg.substr(1)) : "";
        return std::string("unknown option '-") + arg[j] + "'" + where +
               (hint.empty() ? letter_suggestion(arg[j]) : hint);
      }
      if (option->value == nullptr) {
        const std::string error = option->apply("", options_);
        // Help or version ends the group as well, so letters after h in -hX are not looked at.
        if (!error.empty() || options_->help || options_->version) return error;
        continue;
      }
      // Everything after the letter is the value, an = included: -j=4 passes "=4", which
      // set_jobs() refuses.
      std::string value = arg.substr(j + 1);
      if (value.empty() && !next_value(&value)) {
        return std::string("option '-") + arg[j] + "' needs a value";
      }
      return option->apply(value, options_);
    }
    return "";
  }

  // An input: a file name, or - for standard input, once.
  std::string add_input(const std::string& arg) {
    if (arg.empty()) return "an input file name is empty";
    if (arg == "-") {
      // The stream can be read through just once. File names given twice are not looked for here.
      if (standard_input_) return "standard input ('-') is given twice";
      standard_input_ = true;
    }
    options_->batch.inputs.push_back(arg);
    return "";
  }

  const int argc_;
  char** const argv_;
  Options* const options_;
  int i_ = 1;
  bool only_inputs_ = false;
  bool standard_input_ = false;
};

// An option's help text with this machine's values in place of {name}.
std::string with_values(const std::string& text) {
  const std::pair<const char*, std::string> values[] = {
      {"{formats}", format_names()},
      {"{cores}", std::to_string(available_cores())},
      {"{max-megapixels}", megapixels(kDefaultMaxPixels)},
      {"{memory-budget}", std::to_string(default_memory_budget() >> 20)},
  };
  std::string result = text;
  for (const auto& [name, value] : values) {
    // Replaces until the name is gone, so a value must not contain its own {name}, or the loop
    // would not end.
    for (size_t at; (at = result.find(name)) != std::string::npos;) {
      result.replace(at, std::string(name).size(), value);
    }
  }
  return result;
}

// "  -m, --method LIST    methods..." and its further lines, aligned.
std::string option_help(const Option& option) {
  // Width of the names' column. "  -m, --method LIST" takes 19 and gets 4 spaces. "
  // --max-megapixels N" takes 24, too wide, so its text follows after two spaces, while its
  // further lines still start at the column.
  constexpr size_t kColumn = 23;
  // Six spaces stand in for "  -m, ", so that the long names line up.
  std::string names = option.short_name != '\0' ? std::string("  -") + option.short_name + ", "
                                                : std::string(6, ' ');
  names += std::string("--") + option.long_name;
  if (option.value != nullptr) names += std::string(" ") + option.value;
  names += names.size() + 2 <= kColumn ? std::string(kColumn - names.size(), ' ') : "  ";
  std::string text;
  const std::string help = with_values(option.help);
  size_t start = 0;
  for (bool first = true;; first = false) {
    const size_t end = help.find('\n', start);
    // On the last line `end` is npos, and substr() cuts the oversized length at the end of the
    // text.
    text += (first ? names : std::string(kColumn, ' ')) + help.substr(start, end - start) + "\n";
    if (end == std::string::npos) return text;
    start = end + 1;
  }
}

}  // namespace

ParsedOptions parse_options(int argc, char** argv) {
  ParsedOptions parsed;
  Options& options = parsed.options;
  // Set before the parse, so that -j replaces it.
  options.batch.jobs = available_cores();
  parsed.error = Parser(argc, argv, &options).parse();
  // After an error, --help or --version the options are as far as the parse got; the methods may
  // be empty.
  if (!parsed.error.empty() || options.help || options.version) return parsed;
  // Filled in after the parse because -m adds to the list: with "all" there from the start, -m
  // sepia would be a method given twice. On an empty list "all" cannot clash, so the result needs
  // no check.
  if (options.batch.methods.empty()) add_methods("all", options.batch);
  if (options.batch.inputs.empty() && !options.batch.sample) parsed.error = "no input given";
  return parsed;
}

void print_usage(std::FILE* stream) { std::fputs(kUsage, stream); }

void print_help() {
  std::string help = kHelpStart;
  for (const Option& option : kOptions) help += option_help(option);
  help += kHelpEnd;
  // fputs, not printf: the help holds %s, %m and %d, which must appear as written.
  std::fputs(help.c_str(), stdout);
}

// Returns the exit status of a usage error, for the caller to end with.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "brenvik: %s (try brenvik --help)\n", message.c_str());
  return 2;
}

}  // namespace brenvik_tool
