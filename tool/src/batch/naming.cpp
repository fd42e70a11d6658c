/*
 * Turns -o's argument into a path for each result and refuses runs whose results would clash with
 * one another or with an input. out_kind() sorts the argument, and the later steps depend on that
 * kind: check_out() tests the argument against the run as a whole, and add_outputs() gives a job
 * its results. refuse_clashes() then compares the jobs, so their outputs have to be filled in
 * before it is called. Refusals marks the jobs it has reported, which keeps one mistake from being
 * told again and again.
 */
#include "naming.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <utility>

namespace brenvik_tool {
namespace {

// Endings of picture formats brenvik does not write, with the formats'
// names: -o naming one is a mistake, not the name of a folder. Those of the
// formats it writes come first (format_for_extension).
struct OtherPictureEnding {
  // With the dot and in lower case, as the lookup lowers the ending it is given before comparing.
  const char* ending;
  const char* format;
};
const OtherPictureEnding kOtherPictureEndings[] = {
    {".gif", "GIF"},          {".bmp", "BMP"},        {".dib", "BMP"},
    {".jxl", "JPEG XL"},      {".jp2", "JPEG 2000"},  {".j2k", "JPEG 2000"},
    {".j2c", "JPEG 2000"},    {".jpf", "JPEG 2000"},  {".jpx", "JPEG 2000"},
    {".ppm", "PPM"},          {".pgm", "PGM"},        {".pbm", "PBM"},
    {".pnm", "PNM"},          {".pam", "PAM"},        {".pfm", "PFM"},
    {".svg", "SVG"},          {".svgz", "SVG"},       {".ico", "ICO"},
    {".cur", "CUR"},          {".psd", "Photoshop"},  {".psb", "Photoshop"},
    {".xcf", "GIMP"},         {".tga", "TGA"},        {".exr", "OpenEXR"},
    {".hdr", "Radiance HDR"}, {".pcx", "PCX"},        {".qoi", "QOI"},
    {".dds", "DDS"},          {".xpm", "XPM"},        {".xbm", "XBM"},
    {".fits", "FITS"},        {".raw", "camera raw"}, {".dng", "DNG"},
    {".cr2", "camera raw"},   {".cr3", "camera raw"}, {".crw", "camera raw"},
    {".nef", "camera raw"},   {".nrw", "camera raw"}, {".arw", "camera raw"},
    {".orf", "camera raw"},   {".rw2", "camera raw"}, {".raf", "camera raw"},
    {".pef", "camera raw"},   {".srw", "camera raw"}, {".x3f", "camera raw"},
};

// The format of a picture ending brenvik does not write, or null.
const char* unwritten_picture_format(const std::string& extension) {
  // Endings brenvik writes are turned away first, so an answer other than null can be reported as
  // a format it does not write.
  if (extension.empty() || format_for_extension(extension) != nullptr) return nullptr;
  std::string lower = extension;
  // std::tolower() is undefined for negative values, which a byte of a non-ASCII name can be where
  // char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const OtherPictureEnding& other : kOtherPictureEndings) {
    if (lower == other.ending) return other.format;
  }
  return nullptr;
}

// -o's pattern for one result: %s, %m and %d replaced, %% a '%'.
std::string expand(const std::string& pattern, const Job& job, const std::string& method) {
  // For the stem cat, the folder photos and a method given as sharp, "%d/%s-%m" gives
  // photos/cat-sharp. Text put in is not scanned again, so a '%' in an input's name stays as it
  // is.
  std::string name;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A '%' at the very end has no letter to go with and is copied; check_out() refuses such a
    // pattern.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      name += pattern[i];
      continue;
    }
    // The increment moves to the letter and the loop's own moves past it, so "%%s" gives "%s"
    // rather than a '%' and the stem.
    switch (pattern[++i]) {
      case 's': name += job.stem; break;
      case 'm': name += method; break;
      case 'd': name += job.folder; break;
      default: name += pattern[i]; break;  // '%': checked by check_out()
    }
  }
  return name;
}

// The results' paths compared as the same file when they are the same path
// written differently ("out/./a.png", "out//a.png").
std::string comparable(const std::string& path) {
  // Works on the text alone, as a result need not exist yet.
  return std::filesystem::path(path).lexically_normal().string();
}

// Says each refusal once for the inputs it involves.
class Refusals {
 public:
  explicit Refusals(Console& console) : console_(console) {}

  // Prints when at least one job involved has not been reported yet. If a, b and c would all write
  // one path, the first message names a and b, the second a and c, as c is new. A clash between
  // jobs already reported adds no line but still counts as a refusal.
  void refuse(std::initializer_list<Job*> involved, const std::string& message,
              const std::string& hint = "") {
    refused_ = true;
    bool new_one = false;
    // Has to be asked before the next loop marks the jobs, or no message would ever count as new.
    for (Job* job : involved) new_one = new_one || !job->reported;
    for (Job* job : involved) job->reported = true;
    if (new_one) console_.error(message + "; nothing was written" + hint);
  }

  bool refused() const { return refused_; }

 private:
  Console& console_;
  bool refused_ = false;
};

using InputFiles = std::map<std::pair<dev_t, ino_t>, Job*>;

// The inputs by their file; the second name of a file is refused.
InputFiles inputs_by_file(std::vector<std::unique_ptr<Job>>& jobs, Refusals& refusals) {
  InputFiles input_files;
  for (auto& job : jobs) {
    if (!job->viable || job->input.in_memory || job->input.path.empty()) continue;
    // Device and inode identify the file itself, so two hard links to one picture meet here
    // although their names differ.
    const auto inserted =
        input_files.emplace(std::make_pair(job->input.device, job->input.inode), job.get());
    if (!inserted.second) {
      refusals.refuse({inserted.first->second, job.get()},
                      in_quotes(inserted.first->second->input.path) + " and " +
                          in_quotes(job->input.path) + " are the same file");
      // check_result_paths() passes over this job from now on, so its results raise no further
      // complaint; the first name of the file stays viable.
      job->viable = false;
    }
  }
  return input_files;
}

// Two results of one name, and a result that would replace an input.
void check_result_paths(std::vector<std::unique_ptr<Job>>& jobs, OutKind kind,
                        const InputFiles& input_files, Refusals& refusals) {
  // For inputs of the same name from different folders: a/cat.jpg and b/cat.jpg both become
  // cat-sharp.jpg in one folder, while %d keeps them apart.
  const std::string around = kind == OutKind::kFolder || kind == OutKind::kPattern
                                 ? " (to write each beside its input: -o '%d/%s-%m')"
                                 : "";
  std::map<std::string, std::pair<Job*, const Output*>> result_paths;
  for (auto& job : jobs) {
    if (!job->viable) continue;
    for (const auto& output : job->outputs) {
      // An empty path is standard output, where there is no file to clash over.
      if (output->path.empty()) continue;
      // The first result to claim a path stays in the map, so later ones are reported against it.
      const auto inserted =
          result_paths.emplace(comparable(output->path), std::make_pair(job.get(), output.get()));
      if (inserted.second) continue;
      Job* other = inserted.first->second.first;
      // Within one picture %s and %d are the same for both results, so the message names the
      // methods instead of two inputs.
      if (other == job.get()) {
        refusals.refuse({job.get()},
                        "the results of " + in_quotes(job->label) + " by " +
                            inserted.first->second.second->method_name + " and " +
                            output->method_name + " would both be " + in_quotes(output->path),
                        " (put %m in the pattern)");
      } else {
        refusals.refuse({other, job.get()},
                        in_quotes(other->label) + " and " + in_quotes(job->label) +
                            " would both write " + in_quotes(output->path),
                        around);
      }
    }
    for (const auto& output : job->outputs) {
      struct stat status {};
      // A path that does not exist yet cannot replace an input. One that exists is compared by
      // file with the inputs of the whole run, not just this job's own.
      if (output->path.empty() || stat(output->path.c_str(), &status) != 0) continue;
      const auto input = input_files.find(std::make_pair(status.st_dev, status.st_ino));
      if (input == input_files.end()) continue;
      refusals.refuse({job.get()}, "writing " + in_quotes(output->path) +
                                       " would replace the input " +
                                       in_quotes(input->second->input.path));
    }
  }
}

}  // namespace

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

// The last ending of the last part of the path, with its dot: "a.tar.gz" gives ".gz", while
// "out.d/cat" and the hidden ".png" give "". An ending with a '%' in it, as in "%s.%m", is not
// settled before the pattern is expanded and counts as none.
std::string extension_of(const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  const std::string extension = last.substr(dot);
  return extension.find('%') == std::string::npos ? extension : "";
}

// out_kind() also answers kStandardOutput for an existing FIFO or device, so callers that need to
// tell "-" from those ask this again.
bool is_standard_output(const std::string& out) { return out == "-" || out == "/dev/stdout"; }

std::string stem_of(const std::string& path) {
  if (path == "-") return "stdin";
  const std::string stem = std::filesystem::path(path).stem().string();
  return stem.empty() ? "picture" : stem;
}

// A bare name gives ".", so that "%d/%s" leads to the current folder and not to the root.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (path == "-" || slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Unlike folder_of(), gives "" for a bare name: the walk up in missing_from() ends on that.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// `out` must not be empty, as its last character is read. The order of the tests matters:
// "out/%s.png" is a pattern before its ending is looked at, and an existing folder called a.png is
// a folder in spite of its name.
OutKind out_kind(const std::string& out) {
  if (is_standard_output(out)) return OutKind::kStandardOutput;
  if (out.find('%') != std::string::npos) return OutKind::kPattern;
  struct stat status {};
  const bool exists = stat(out.c_str(), &status) == 0;
  if (out.back() == '/' || (exists && S_ISDIR(status.st_mode))) return OutKind::kFolder;
  // Renaming a finished file over a FIFO or a device would take its place
  // and send nothing to whoever reads it.
  if (exists && !S_ISREG(status.st_mode)) return OutKind::kStandardOutput;
  const std::string extension = extension_of(out);
  if (!extension.empty() && format_for_extension(extension) != nullptr) return OutKind::kFile;
  // Whatever is left is taken for a folder, out.gif included; check_out() deals with that name.
  return OutKind::kFolder;
}

bool check_out(const Batch& batch, OutKind kind, std::string* error) {
  // A name such as out.gif is no folder anyone means to make: refused,
  // with what brenvik writes instead and how a folder of that name is given.
  const char* unwritten = unwritten_picture_format(extension_of(batch.out));
  struct stat status {};
  // A trailing slash or a folder already there shows that a folder is meant, so an existing folder
  // called out.gif is accepted.
  const bool folder = batch.out.back() == '/' ||
                      (stat(batch.out.c_str(), &status) == 0 && S_ISDIR(status.st_mode));
  if (unwritten != nullptr && kind == OutKind::kPattern) {
    *error = "-o " + in_quotes(batch.out) + " names " + unwritten +
             " files, which brenvik does not write: end it with " + format_extensions() +
             ", or with no ending for the format of each input";
    return false;
  }
  if (unwritten != nullptr && kind == OutKind::kFolder && !folder) {
    *error = "-o " + in_quotes(batch.out) + " names a " + unwritten +
             " file, which brenvik does not write: name a " + format_extensions() +
             " file, or a folder with a trailing / (-o " + in_quotes(batch.out + "/") + ")";
    return false;
  }
  if (kind == OutKind::kPattern) {
    for (size_t i = 0; i < batch.out.size(); ++i) {
      if (batch.out[i] != '%') continue;
      // At the end of the pattern the '\0' matches none of the letters, so a lone last '%' is
      // refused.
      const char next = i + 1 < batch.out.size() ? batch.out[i + 1] : '\0';
      if (next != 's' && next != 'm' && next != 'd' && next != '%') {
        *error = "-o " + in_quotes(batch.out) +
                 ": a pattern takes %s (the input's name), %m (the method), %d (the input's "
                 "folder) and %%";
        return false;
      }
      // Steps over the letter, so that the second '%' of "%%" is not read as the start of another
      // code.
      ++i;
    }
    // Said once for the run, not once for each input.
    if (batch.methods.size() > 1 && batch.out.find("%m") == std::string::npos) {
      *error = "-o " + in_quotes(batch.out) + " names one file for each input, and each gets " +
               std::to_string(batch.methods.size()) + " results: put %m in the pattern";
      return false;
    }
  }
  if (kind == OutKind::kFile || kind == OutKind::kStandardOutput) {
    // The sample counts as one more input: two inputs, the sample and two methods make (2 + 1) * 2
    // = 6. Its own picture is left out, as add_outputs() plans that for a folder alone.
    const size_t results = (batch.inputs.size() + (batch.sample ? 1 : 0)) * batch.methods.size();
    if (results != 1) {
      const std::string ending =
          kind == OutKind::kFile ? extension_of(batch.out) : std::string(".png");
      *error = "-o " + in_quotes(batch.out) + " takes one result, and this run makes " +
               std::to_string(results) + ": give a folder or a pattern such as 'out/%s-%m" +
               ending + "'";
      return false;
    }
    if (kind == OutKind::kStandardOutput && is_standard_output(batch.out) &&
        isatty(STDOUT_FILENO)) {
      *error = "-o - writes the picture to standard output, which is a terminal: redirect it";
      return false;
    }
  }
  return true;
}

// Appends to job.outputs, which refuse_clashes() reads later. On failure `error` is set before
// anything is appended.
bool add_outputs(Job& job, const Batch& batch, OutKind kind, std::string* error) {
  struct Planned {
    const Method* method;
    std::string name;  // as given, or the sample's own name
  };
  std::vector<Planned> planned;
  // The sample itself goes only into a folder: a pattern or a file name is
  // for the results.
  if (job.input.path.empty() && kind == OutKind::kFolder) planned.push_back({nullptr, ""});
  for (const ChosenMethod& chosen : batch.methods) planned.push_back({chosen.method, chosen.name});

  const PictureFormat* named = nullptr;  // by -o's ending
  // A folder's name may hold a dot without naming a format, so its ending is not looked at.
  const std::string extension =
      kind == OutKind::kPattern || kind == OutKind::kFile ||
              (kind == OutKind::kStandardOutput && !is_standard_output(batch.out))
          ? extension_of(batch.out)
          : std::string();
  if (!extension.empty()) {
    named = format_for_extension(extension);
    // With --format an ending brenvik does not know is no mistake: the name is kept and --format
    // decides what the file holds.
    if (named == nullptr && batch.format == nullptr) {
      *error = "'" + extension + "' names no format brenvik writes (" + format_names() +
               "): end -o's name with one, or give --format";
      return false;
    }
  }
  // --format goes before -o's ending, and that before the input's own format, so a JPEG stays a
  // JPEG when neither is given.
  const PictureFormat* format =
      batch.format != nullptr ? batch.format : named != nullptr ? named : job.input.format;
  for (const Planned& plan : planned) {
    auto output = std::make_unique<Output>();
    output->method = plan.method;
    output->method_name = plan.name;
    output->format = format;
    output->note = plan.method != nullptr ? plan.method->native_name : "the built-in sample";
    const std::string ending = format_extension(format);
    switch (kind) {
      case OutKind::kFolder: {
        // The sample's own picture has no method and takes the bare stem. A result for cat.jpg by
        // a method given as sharp is cat-sharp.jpg, and the listing shows it without the folder.
        const std::string name = job.stem + (plan.method != nullptr ? "-" + plan.name : "") + ending;
        output->path = batch.out + (batch.out.back() == '/' ? "" : "/") + name;
        output->shown = name;
        break;
      }
      case OutKind::kPattern:
        // The format's ending is added just when the pattern has none: "%s-%m" becomes
        // cat-sharp.jpg, while "%s-%m.png" stays as it is written.
        output->path = expand(batch.out, job, plan.name) + (extension.empty() ? ending : "");
        output->shown = output->path;
        break;
      case OutKind::kFile:
        output->path = batch.out;
        output->shown = output->path;
        break;
      case OutKind::kStandardOutput:
        // The path stays empty, which marks the result as one for standard output.
        output->shown = "standard output";
        break;
    }
    job.outputs.push_back(std::move(output));
  }
  return true;
}

// True when anything was refused. inputs_by_file() goes first, as it fills the map the second
// check looks in and takes repeated inputs out of it; the second check runs even after a refusal,
// so that both kinds of clash are told in one run.
bool refuse_clashes(std::vector<std::unique_ptr<Job>>& jobs, OutKind kind, Console& console) {
  Refusals refusals(console);
  const InputFiles input_files = inputs_by_file(jobs, refusals);
  check_result_paths(jobs, kind, input_files, refusals);
  return refusals.refused();
}

}  // namespace brenvik_tool
