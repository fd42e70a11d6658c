// brenvik: runs the library's conversions on PNG files, through its exported
// functions and the host bitmap and log services, as an app would on a
// device.
#include <android/log.h>
#include <host_platform/bitmap.h>
#include <host_platform/log.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "native_entry/exports.h"
#include "picture_file.h"
#include "sample.h"
#include "staged_file.h"

namespace {

using NativeMethod = void (*)(JNIEnv*, jobject, jobject, jobject);

struct Method {
  const char* option;  // as given to --method, and the output name's suffix
  const char* native_name;
  NativeMethod native;
};

const Method kMethods[] = {
    {"grises", "convertirGrises", &Java_com_korvath_brenvik_Vuduv_1oduze_convertirGrises},
    {"sepia", "convertirSepia", &Java_com_korvath_brenvik_Vuduv_1oduze_convertirSepia},
    {"marco", "convertirMarco", &Java_com_korvath_brenvik_Vuduv_1oduze_convertirMarco},
};

const char kDefaultFolder[] = "brenvik-out";

const char kHelp[] =
    "Usage: brenvik [--method METHOD] [--out FOLDER] [INPUT.png]\n"
    "\n"
    "Converts a PNG picture with libbrenvik's native methods and writes the\n"
    "results as PNG files. Without INPUT.png it converts a built-in sample\n"
    "picture and also writes the sample itself, as sample.png.\n"
    "\n"
    "Options:\n"
    "  -m, --method METHOD  grises  gray copy (convertirGrises)\n"
    "                       sepia   sepia-toned copy (convertirSepia)\n"
    "                       marco   copy with a black frame (convertirMarco)\n"
    "                       all     all three (the default)\n"
    "  -o, --out FOLDER     folder for the results, created if missing\n"
    "                       (default: brenvik-out in the current folder)\n"
    "  -h, --help           show this help and exit\n"
    "\n"
    "Each result is named after the input and the method: photo.png gives\n"
    "photo-grises.png, photo-sepia.png and photo-marco.png. Any PNG is read\n"
    "(palette, gray, RGB, with or without alpha, 1 to 16 bits) and converted\n"
    "to 8-bit RGBA first; existing results are replaced. The library's log\n"
    "lines go to stderr as \"I/rezuvavevu: convertirSepia\".\n"
    "\n"
    "Exit status: 0 on success, 1 when a picture cannot be read, converted\n"
    "or written (no result is then left half-written), 2 on a usage error.\n";

struct Options {
  std::vector<const Method*> methods;
  std::string folder = kDefaultFolder;
  std::string input;  // empty: the built-in sample
  bool help = false;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "brenvik: %s\n", message.c_str());
  return 1;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "brenvik: %s (try brenvik --help)\n", message.c_str());
  return 2;
}

// Returns 0, or the exit status of a usage error it has reported.
int parse(int argc, char** argv, Options* options) {
  bool methods_given = false;
  bool input_given = false;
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
      if (!is_method && !is_out) return usage_error("unknown option '" + arg + "'");
      if (!has_value) {
        if (i + 1 == argc) return usage_error("option '" + name + "' needs a value");
        value = argv[++i];
      }
      if (is_out) {
        if (value.empty()) return usage_error("the output folder name is empty");
        options->folder = value;
        continue;
      }
      if (methods_given) return usage_error("give --method only once");
      methods_given = true;
      for (const Method& method : kMethods) {
        if (value == "all" || value == method.option) options->methods.push_back(&method);
      }
      if (options->methods.empty()) {
        return usage_error("unknown method '" + value + "': choose grises, sepia, marco or all");
      }
      continue;
    }
    if (input_given) return usage_error("give at most one input picture");
    if (arg.empty()) return usage_error("the input file name is empty");
    options->input = arg;
    input_given = true;
  }
  if (!methods_given) {
    for (const Method& method : kMethods) options->methods.push_back(&method);
  }
  return 0;
}

// "photo" for "some/where/photo.png".
std::string stem_of(const std::string& path) {
  const std::string stem = std::filesystem::path(path).stem().string();
  return stem.empty() ? "picture" : stem;
}

bool make_folder(const std::string& folder, std::string* error) {
  std::error_code code;
  const std::filesystem::file_status status = std::filesystem::status(folder, code);
  if (std::filesystem::is_directory(status)) return true;
  if (std::filesystem::exists(status)) {
    *error = "cannot write to '" + folder + "': it is not a folder";
    return false;
  }
  std::filesystem::create_directories(folder, code);
  if (code) {
    *error = "cannot create folder '" + folder + "': " + code.message();
    return false;
  }
  return true;
}

// Runs one native method as the Java runtime would (no JNIEnv is needed by
// the host bitmap service). True when the library logged no error.
bool convert(const Method& method, host_platform::OwnedBitmap& source,
             host_platform::OwnedBitmap& destination) {
  host_platform::clear_log();
  method.native(nullptr, nullptr, source.object(), destination.object());
  for (const host_platform::LogLine& line : host_platform::log_lines()) {
    if (line.priority >= ANDROID_LOG_ERROR) return false;
  }
  return true;
}

struct Output {
  std::string name;
  std::string note;  // what the file holds
  brenvik_tool::StagedFile file;
};

int run(const Options& options) {
  std::string error;
  brenvik_tool::Picture picture;
  std::string stem;
  if (options.input.empty()) {
    auto sample = std::make_unique<host_platform::OwnedBitmap>(brenvik_tool::kSampleWidth,
                                                               brenvik_tool::kSampleHeight);
    brenvik_tool::paint_sample(*sample);
    picture = brenvik_tool::plain_png_picture(std::move(sample));
    stem = "sample";
  } else {
    if (!brenvik_tool::read_picture(options.input, &picture, &error)) return fail(error);
    stem = stem_of(options.input);
  }
  host_platform::OwnedBitmap& source = *picture.pixels;
  const AndroidBitmapInfo& info = source.bitmap.info;
  const std::string extension = brenvik_tool::result_extension(picture);
  const brenvik_tool::WriteOptions write_options;

  // Every output file is opened before anything is converted, so a folder
  // that cannot take them fails early and alone.
  if (!make_folder(options.folder, &error)) return fail(error);
  const std::string prefix = options.folder + (options.folder.back() == '/' ? "" : "/");
  std::vector<std::unique_ptr<Output>> outputs;
  auto add_output = [&](const std::string& name, const std::string& note) {
    outputs.push_back(std::make_unique<Output>());
    outputs.back()->name = name;
    outputs.back()->note = note;
    return outputs.back()->file.open(prefix + name, &error);
  };
  if (options.input.empty() && !add_output(stem + extension, "the built-in sample")) {
    return fail(error);
  }
  for (const Method* method : options.methods) {
    if (!add_output(stem + "-" + method->option + extension, method->native_name)) return fail(error);
  }

  size_t next = 0;
  if (options.input.empty()) {
    Output& original = *outputs[next++];
    if (!brenvik_tool::write_result(original.file.stream(), picture, source, write_options,
                                     &error)) {
      return fail("cannot write '" + original.file.path() + "': " + error);
    }
  }
  host_platform::set_log_echo(true);
  for (const Method* method : options.methods) {
    Output& output = *outputs[next++];
    host_platform::OwnedBitmap destination(info.width, info.height);
    if (!convert(*method, source, destination)) {
      return fail(std::string(method->native_name) + " failed (see the log lines above)");
    }
    if (!brenvik_tool::write_result(output.file.stream(), picture, destination, write_options,
                                     &error)) {
      return fail("cannot write '" + output.file.path() + "': " + error);
    }
  }
  host_platform::set_log_echo(false);
  for (auto& output : outputs) {
    if (!output->file.commit(&error)) return fail(error);
  }

  std::printf("%s: %ux%u\n",
              options.input.empty() ? "built-in sample" : options.input.c_str(),
              static_cast<unsigned>(info.width), static_cast<unsigned>(info.height));
  std::printf("wrote to folder %s:\n", options.folder.c_str());
  for (const auto& output : outputs) {
    std::printf("  %-24s %s\n", output->name.c_str(), output->note.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int status = parse(argc, argv, &options)) return status;
  if (options.help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  try {
    return run(options);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}
