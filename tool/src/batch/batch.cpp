#include "batch.h"

#include <android/log.h>
#include <host_platform/bitmap.h>
#include <host_platform/log.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "console.h"
#include "sample.h"
#include "staged_file.h"

namespace brenvik_tool {
namespace {

// The host log is one for the whole process, and the library's part of a
// picture takes milliseconds against the writer's hundreds: the library
// calls take turns, each with its own log.
std::mutex g_library_turn;

struct Conversion {
  std::vector<host_platform::LogLine> log;
  std::string error;  // the library's first ERROR line; empty on success
};

Conversion convert(const Method& method, host_platform::OwnedBitmap& source,
                   host_platform::OwnedBitmap& destination) {
  Conversion conversion;
  std::lock_guard<std::mutex> turn(g_library_turn);
  host_platform::clear_log();
  method.native(nullptr, nullptr, source.object(), destination.object());
  conversion.log = host_platform::log_lines();
  for (const host_platform::LogLine& line : conversion.log) {
    if (line.priority >= ANDROID_LOG_ERROR) {
      conversion.error = line.text;
      break;
    }
  }
  return conversion;
}

// Test hook: with BRENVIK_TEST_PAUSE_BEFORE_COMMIT=K, the K-th result to be
// complete under its hidden name, and every later one, is not committed:
// its thread says so on stderr and sleeps until a signal ends the process.
// The tests use it to interrupt a run at a known point.
long g_pause_from = 0;
std::atomic<long> g_results_finished{0};

void test_hook_before_commit(const std::string& path) {
  if (g_pause_from <= 0 || g_results_finished.fetch_add(1) + 1 < g_pause_from) return;
  std::fprintf(stderr, "brenvik: test hook: paused before committing '%s'\n", path.c_str());
  for (;;) pause();
}

// Test hook: with BRENVIK_TEST_TRACE_ADMISSION set, each picture admitted
// into memory is said on stderr with what is then in flight, so that the
// tests can watch the memory budget at work with small pictures.
bool g_trace_admission = false;

struct Output {
  std::string path;  // where it goes; empty: standard output
  std::string shown;  // how the listing names it
  std::string note;   // what the file holds
  const Method* method = nullptr;  // null: the picture itself (the sample)
  std::string method_name;          // as given
  const PictureFormat* format = nullptr;
  StagedFile file;
  // A result for standard output, kept whole in memory until it is complete.
  char* buffer = nullptr;
  size_t buffer_size = 0;
  std::FILE* memory = nullptr;
  std::vector<host_platform::LogLine> log;

  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { drop_memory(); }
  void drop_memory() {
    if (memory != nullptr) std::fclose(memory);
    memory = nullptr;
    std::free(buffer);
    buffer = nullptr;
    buffer_size = 0;
  }
};

struct Job {
  PictureInput input;  // path empty: the built-in sample
  std::string label;   // how messages name it
  std::string stem;    // %s
  std::string folder;  // %d
  Picture picture;
  std::vector<std::unique_ptr<Output>> outputs;
  size_t index = 0;    // among the pictures
  bool viable = true;  // false: refused before the run, already reported
  bool reported = false;  // its refusal has been said
  uint64_t memory = 0;  // what it takes in flight, by conversion_memory()

  // Under the runner's mutex.
  size_t pending = 0;
  bool failed = false;
  std::string error;  // the first one: a picture gets one message
};

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

// -o - and -o /dev/stdout write to this process's standard output itself,
// whatever it is (a pipe, a file it was redirected to).
bool is_standard_output(const std::string& out) { return out == "-" || out == "/dev/stdout"; }

// "photo" for "some/where/photo.png".
std::string stem_of(const std::string& path) {
  if (path == "-") return "stdin";
  const std::string stem = std::filesystem::path(path).stem().string();
  return stem.empty() ? "picture" : stem;
}

// "some/where" for "some/where/photo.png", "." for "photo.png".
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (path == "-" || slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The ending of a name's last part, with its dot ("" when it has none);
// a part with '%' in its ending has none.
std::string extension_of(const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  const std::string extension = last.substr(dot);
  return extension.find('%') == std::string::npos ? extension : "";
}

// The folder part of a result path ("" for a bare name).
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes `folder` and any folder above it that is missing, adding those it
// made to `made`, outermost first.
bool make_folder(const std::string& folder, std::vector<std::string>* made, std::string* error) {
  if (folder.empty()) return true;
  struct stat status {};
  if (stat(folder.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return true;
    *error = "cannot write to " + in_quotes(folder) + ": it is not a folder";
    return false;
  }
  std::vector<std::string> missing;
  for (std::string at = folder; !at.empty() && at != "/" && at != ".";) {
    if (stat(at.c_str(), &status) == 0) break;
    missing.push_back(at);
    at = parent_of(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), 0777) == 0) {
      made->push_back(*it);
    } else if (errno != EEXIST) {
      *error = "cannot create folder " + in_quotes(folder) + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

class Runner {
 public:
  Runner(const Batch& batch, std::vector<std::unique_ptr<Job>>& jobs, Console& console,
         bool echo)
      : batch_(batch), jobs_(jobs), console_(console), echo_(echo) {}

  // At most `max_in_flight` pictures are held in memory at once, and more
  // than one only while their estimates fit `budget`.
  void run(unsigned threads, size_t max_in_flight, uint64_t budget) {
    max_in_flight_ = max_in_flight;
    budget_ = budget;
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) {
      try {
        workers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the ones there are do the work
      }
    }
    work();
    for (std::thread& worker : workers) worker.join();
  }

  bool any_failed() const { return any_failed_; }

 private:
  // Into a folder (-o FOLDER), the folder is checked once, when the first
  // result is about to be written, so that a run whose pictures all fail to
  // read leaves nothing behind, and a folder that cannot take the results
  // fails the run early and alone, with one message, not one per picture.
  // The same name whichever thread comes first, for the same message.
  const std::string& first_result_path() const {
    for (const auto& job : jobs_) {
      if (job->viable) return job->outputs.front()->path;
    }
    return jobs_.front()->outputs.front()->path;
  }

  bool folder_ready() {
    if (out_kind_ != OutKind::kFolder) return true;
    std::call_once(folder_checked_, [&] {
      std::string error;
      bool ok;
      {
        // The trial file too: a failed picture may remove the new, still
        // empty folder in between.
        std::lock_guard<std::mutex> hold(folders_mutex_);
        ok = make_folder(batch_.out, &made_folders_, &error);
        StagedFile trial;
        ok = ok && trial.open(first_result_path(), &error);
      }
      if (!ok) {
        console_.error(error);
        folder_failed_.store(true);
      }
    });
    return !folder_failed_.load();
  }

  // Writing comes before reading: results free memory, pictures take it.
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!writes_.empty()) {
        const auto task = writes_.front();
        writes_.pop_front();
        lock.unlock();
        write(*task.first, *task.second);
        lock.lock();
        continue;
      }
      while (next_read_ < jobs_.size() &&
             (!jobs_[next_read_]->viable || folder_failed_.load())) {
        ++next_read_;
      }
      if (next_read_ < jobs_.size() && admits(*jobs_[next_read_])) {
        const size_t index = next_read_++;
        Job& job = *jobs_[index];
        ++in_flight_;
        memory_in_flight_ += job.memory;
        if (g_trace_admission) {
          console_.note("test hook: admitted " + job.label + " with " + std::to_string(in_flight_) +
                        " in flight, " + std::to_string(memory_in_flight_) + " of " +
                        std::to_string(budget_) + " bytes");
        }
        if (job.memory > budget_ && job.input.width != 0) {
          console_.note(job.label + " takes about " + std::to_string((job.memory + (1 << 19)) >> 20) +
                        " MB, more than the memory budget of " +
                        std::to_string((budget_ + (1 << 19)) >> 20) + " MB: it is converted alone");
        }
        ++reading_;
        lock.unlock();
        read(index);
        lock.lock();
        --reading_;
        wake_.notify_all();
        continue;
      }
      if (next_read_ == jobs_.size() && reading_ == 0) break;
      wake_.wait(lock);
    }
    // Nothing is left for this thread to start: the results still being
    // written may use it.
    if (batch_.write.spare != nullptr) batch_.write.spare->give(1);
  }

  // Under mutex_. The next picture comes in while it fits beside the ones
  // in flight; one too large for the whole budget comes in alone.
  bool admits(const Job& job) const {
    if (in_flight_ == 0) return true;
    return in_flight_ < max_in_flight_ && memory_in_flight_ + job.memory <= budget_;
  }

  void fail(Job& job, const std::string& error) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!job.failed) job.error = error;
    job.failed = true;
  }

  void read(size_t index) {
    Job& job = *jobs_[index];
    std::string error;
    try {
      if (!job.input.path.empty()) {
        if (!read_picture(job.input, &job.picture, &error)) {
          fail(job, error);
        } else if (!job.picture.note.empty()) {
          console_.note(job.picture.note);
        }
      }
      job.input.bytes = std::vector<uint8_t>();  // decoded: the file's bytes are done with
    } catch (const std::bad_alloc&) {
      fail(job, job.label + ": out of memory");
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (job.failed) {
      lock.unlock();
      finish(index);
      return;
    }
    job.pending = job.outputs.size();
    for (auto& output : job.outputs) writes_.emplace_back(&job, output.get());
    wake_.notify_all();
  }

  void write(Job& job, Output& output) {
    bool skip;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      skip = job.failed;
    }
    if (!skip && !folder_ready()) {
      fail(job, "");
      skip = true;
    }
    if (!skip) {
      std::string error;
      try {
        if (!write_one(job, output, &error)) {
          output.file.discard();
          output.drop_memory();
          fail(job, error);
        }
      } catch (const std::bad_alloc&) {
        output.file.discard();
        output.drop_memory();
        fail(job, job.label + ": out of memory");
      }
    }
    bool last;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      last = --job.pending == 0;
    }
    if (last) finish(job.index);
  }

  // The staging file of a result on disk, in its folder, made if missing.
  // Under the folder mutex, so that no failed picture removes a folder
  // between its making and the file's creation.
  bool open_staged(Output& output, std::string* error) {
    std::lock_guard<std::mutex> hold(folders_mutex_);
    return make_folder(parent_of(output.path), &made_folders_, error) &&
           output.file.open(output.path, error);
  }

  bool write_one(Job& job, Output& output, std::string* error) {
    const bool to_stdout = output.path.empty();
    std::FILE* stream = nullptr;
    if (to_stdout) {
      output.memory = open_memstream(&output.buffer, &output.buffer_size);
      if (output.memory == nullptr) {
        *error = job.label + ": out of memory";
        return false;
      }
      stream = output.memory;
    } else {
      // rename() cannot put a file in a folder's place, and a picture's
      // results are committed one after another: found now, before any of
      // them is kept.
      struct stat status {};
      if (lstat(output.path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        *error = "cannot write " + in_quotes(output.path) + ": " + std::strerror(EISDIR);
        return false;
      }
      if (!open_staged(output, error)) return false;
      stream = output.file.stream();
    }
    const std::string shown = to_stdout ? "standard output" : in_quotes(output.path);
    host_platform::OwnedBitmap& source = *job.picture.pixels;
    auto converted = std::make_unique<host_platform::OwnedBitmap>(source.bitmap.info.width,
                                                                  source.bitmap.info.height);
    if (output.method == nullptr) {
      // The picture itself (the sample): a copy, since a writer may use
      // its pixels as room to work in while other threads convert them.
      const AndroidBitmapInfo& info = source.bitmap.info;
      for (uint32_t y = 0; y < info.height; ++y) {
        std::memcpy(converted->pixel(0, y), source.pixel(0, y), 4 * size_t{info.width});
      }
    } else {
      Conversion conversion = convert(*output.method, source, *converted);
      output.log = std::move(conversion.log);
      if (!conversion.error.empty()) {
        *error = job.label + ": " + output.method->native_name + " failed: " + conversion.error;
        return false;
      }
    }
    if (!write_result(stream, job.picture, *converted, batch_.write, error, output.format)) {
      *error = "cannot write " + shown + ": " + *error;
      return false;
    }
    converted.reset();
    if (to_stdout) {
      const bool ok = std::fflush(output.memory) == 0;
      std::fclose(output.memory);
      output.memory = nullptr;
      if (!ok) {
        *error = job.label + ": out of memory";
        return false;
      }
      return true;
    }
    if (!output.file.finish(error)) return false;
    test_hook_before_commit(output.file.path());
    return true;
  }

  // A result for standard output, or the pipe or device -o names, goes
  // there whole, once complete.
  bool commit(Output& output, std::string* error) {
    if (!output.path.empty()) return output.file.commit(error);
    const bool to_stdout = is_standard_output(batch_.out);
    std::FILE* stream = to_stdout ? stdout : std::fopen(batch_.out.c_str(), "w");
    bool ok = stream != nullptr &&
              std::fwrite(output.buffer, 1, output.buffer_size, stream) == output.buffer_size &&
              std::fflush(stream) == 0;
    int failure = ok ? 0 : errno;
    if (stream != nullptr && !to_stdout && std::fclose(stream) != 0 && ok) {
      ok = false;
      failure = errno;
    }
    if (!ok) {
      *error = "cannot write " +
               (to_stdout ? std::string("standard output") : in_quotes(batch_.out)) + ": " +
               std::strerror(failure);
    }
    output.drop_memory();
    return ok;
  }

  // A picture's results appear together, once all of them are complete.
  void finish(size_t index) {
    Job& job = *jobs_[index];
    bool failed;
    std::string error;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      failed = job.failed;
      error = job.error;
    }
    for (auto& output : job.outputs) {
      if (!failed && !commit(*output, &error)) failed = true;
    }
    for (auto& output : job.outputs) {
      output->file.discard();
      output->drop_memory();
    }
    if (failed) remove_empty_folders();

    // A failed picture gets its one message, which quotes the library's
    // error if the library failed; the log of its other results is noise.
    std::vector<std::string> log;
    if (echo_ && !failed) {
      for (const auto& output : job.outputs) {
        for (const auto& line : output->log) log.push_back(host_platform::brief(line));
      }
    }
    std::vector<std::string> errors;
    if (failed && !error.empty() && !StagedFile::stopping()) errors.push_back(error);
    std::string summary;
    if (!failed) summary = summary_of(job);
    job.picture = Picture();
    console_.finished(index, failed, log, errors, std::move(summary));

    std::lock_guard<std::mutex> hold(mutex_);
    if (failed) any_failed_ = true;
    --in_flight_;
    memory_in_flight_ -= job.memory;
    wake_.notify_all();
  }

  // The folders a failed picture's results made go with them. Another
  // picture may have made them, or use them too: the run's folders that are
  // empty go (the others hold results or staging files), and a picture
  // still to write makes its folder again.
  void remove_empty_folders() {
    std::lock_guard<std::mutex> hold(folders_mutex_);
    std::vector<std::string> kept;
    for (auto it = made_folders_.rbegin(); it != made_folders_.rend(); ++it) {
      if (rmdir(it->c_str()) != 0) kept.insert(kept.begin(), *it);
    }
    made_folders_.swap(kept);
  }

  std::string summary_of(const Job& job) const {
    if (out_kind_ == OutKind::kStandardOutput) return std::string();
    const AndroidBitmapInfo& info = job.picture.pixels->bitmap.info;
    char size[32];
    std::snprintf(size, sizeof size, "%ux%u", static_cast<unsigned>(info.width),
                  static_cast<unsigned>(info.height));
    std::string text;
    if (jobs_.size() == 1) {
      text = job.label + ": " + size + "\n" + listing_header(batch_, out_kind_);
      for (const auto& output : job.outputs) {
        char line[1024];
        std::snprintf(line, sizeof line, "  %-24s %s\n", output->shown.c_str(),
                      output->note.c_str());
        text += line;
      }
      return text;
    }
    text = "  " + job.label + " (" + size + "):";
    for (const auto& output : job.outputs) text += " " + output->shown;
    return text + "\n";
  }

 public:
  static std::string listing_header(const Batch& batch, OutKind kind) {
    return kind == OutKind::kFolder ? "wrote to folder " + batch.out + ":\n" : "wrote:\n";
  }

 private:
  const Batch& batch_;
  std::vector<std::unique_ptr<Job>>& jobs_;
  Console& console_;
  const bool echo_;
  const OutKind out_kind_ = out_kind(batch_.out);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Job*, Output*>> writes_;
  size_t next_read_ = 0;
  size_t reading_ = 0;
  size_t in_flight_ = 0;
  size_t max_in_flight_ = 1;
  uint64_t memory_in_flight_ = 0;
  uint64_t budget_ = 0;
  bool any_failed_ = false;
  std::once_flag folder_checked_;
  std::atomic<bool> folder_failed_{false};
  std::mutex folders_mutex_;  // making and removing folders, and made_folders_
  std::vector<std::string> made_folders_;  // by this run, outermost first
};

// -o's pattern for one result: %s, %m and %d replaced, %% a '%'.
std::string expand(const std::string& pattern, const Job& job, const std::string& method) {
  std::string name;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      name += pattern[i];
      continue;
    }
    switch (pattern[++i]) {
      case 's': name += job.stem; break;
      case 'm': name += method; break;
      case 'd': name += job.folder; break;
      default: name += pattern[i]; break;  // '%': checked by check_out()
    }
  }
  return name;
}

// Names the results of `job` and chooses their format. Returns false with
// `error` set when -o's name does not say a format brenvik writes.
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
  const std::string extension =
      kind == OutKind::kPattern || kind == OutKind::kFile ||
              (kind == OutKind::kStandardOutput && !is_standard_output(batch.out))
          ? extension_of(batch.out)
          : std::string();
  if (!extension.empty()) {
    named = format_for_extension(extension);
    if (named == nullptr && batch.format == nullptr) {
      *error = "'" + extension + "' names no format brenvik writes (" + format_names() +
               "): end -o's name with one, or give --format";
      return false;
    }
  }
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
        const std::string name = job.stem + (plan.method != nullptr ? "-" + plan.name : "") + ending;
        output->path = batch.out + (batch.out.back() == '/' ? "" : "/") + name;
        output->shown = name;
        break;
      }
      case OutKind::kPattern:
        output->path = expand(batch.out, job, plan.name) + (extension.empty() ? ending : "");
        output->shown = output->path;
        break;
      case OutKind::kFile:
        output->path = batch.out;
        output->shown = output->path;
        break;
      case OutKind::kStandardOutput:
        output->shown = "standard output";
        break;
    }
    job.outputs.push_back(std::move(output));
  }
  return true;
}

// The results' paths compared as the same file when they are the same path
// written differently ("out/./a.png", "out//a.png").
std::string comparable(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

// The usage errors of -o: a pattern with an unknown %, a single name for
// more than one result.
bool check_out(const Batch& batch, OutKind kind, std::string* error) {
  if (kind == OutKind::kPattern) {
    for (size_t i = 0; i < batch.out.size(); ++i) {
      if (batch.out[i] != '%') continue;
      const char next = i + 1 < batch.out.size() ? batch.out[i + 1] : '\0';
      if (next != 's' && next != 'm' && next != 'd' && next != '%') {
        *error = "-o " + in_quotes(batch.out) +
                 ": a pattern takes %s (the input's name), %m (the method), %d (the input's "
                 "folder) and %%";
        return false;
      }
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

uint64_t read_number(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return 0;
  char text[64] = "";
  const bool ok = std::fgets(text, sizeof text, file) != nullptr;
  std::fclose(file);
  if (!ok || text[0] < '0' || text[0] > '9') return 0;  // "max": no limit
  return std::strtoull(text, nullptr, 10);
}

// The room left under the cgroup limits of this process and of every
// cgroup above it; UINT64_MAX when there are none.
uint64_t cgroup_room() {
  uint64_t room = UINT64_MAX;
  std::FILE* file = std::fopen("/proc/self/cgroup", "r");
  if (file == nullptr) return room;
  char line[4096];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t first = text.find(':'), second = text.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = text.substr(first + 1, second - first - 1);
    std::string path = text.substr(second + 1);
    std::string root, limit_file, usage_file;
    if (controllers.empty()) {  // v2
      root = "/sys/fs/cgroup";
      limit_file = "/memory.max";
      usage_file = "/memory.current";
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {  // v1
      root = "/sys/fs/cgroup/memory";
      limit_file = "/memory.limit_in_bytes";
      usage_file = "/memory.usage_in_bytes";
    } else {
      continue;
    }
    for (;;) {
      const std::string folder = root + (path == "/" ? "" : path);
      const uint64_t limit = read_number(folder + limit_file);
      if (limit != 0) {
        const uint64_t usage = read_number(folder + usage_file);
        room = std::min(room, limit > usage ? limit - usage : 0);
      }
      if (path.empty() || path == "/") break;
      path = parent_of(path);
      if (path.empty()) path = "/";
    }
  }
  std::fclose(file);
  return room;
}

uint64_t mem_available() {
  std::FILE* file = std::fopen("/proc/meminfo", "r");
  if (file == nullptr) return UINT64_MAX;
  char line[256];
  uint64_t available = UINT64_MAX;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
      available = uint64_t{kb} << 10;
      break;
    }
  }
  std::fclose(file);
  return available;
}

}  // namespace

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
  return OutKind::kFolder;
}

unsigned available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

uint64_t default_memory_budget() {
  uint64_t room = std::min(mem_available(), cgroup_room());
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      room = std::min<uint64_t>(room, limit.rlim_cur);
    }
  }
  if (room == UINT64_MAX) room = uint64_t{4} << 30;  // nothing says: a small machine's share
  return std::max<uint64_t>(room / 2, uint64_t{64} << 20);
}

int run_batch(const Batch& batch) {
  if (const char* pause_from = std::getenv("BRENVIK_TEST_PAUSE_BEFORE_COMMIT")) {
    g_pause_from = std::strtol(pause_from, nullptr, 10);
  }
  g_trace_admission = std::getenv("BRENVIK_TEST_TRACE_ADMISSION") != nullptr;
  const OutKind kind = out_kind(batch.out);
  {
    std::string error;
    if (!check_out(batch, kind, &error)) {
      std::fprintf(stderr, "brenvik: %s (try brenvik --help)\n", error.c_str());
      return 2;
    }
  }
  const size_t pictures = batch.inputs.size() + (batch.sample ? 1 : 0);
  Console console(pictures, !batch.quiet && pictures > 3 && isatty(STDERR_FILENO),
                  pictures > 1 ? Runner::listing_header(batch, kind) : "", batch.quiet);

  // Each input's result names, from a look at its first bytes and its
  // header; nothing is read whole yet (but what cannot be read twice), so
  // that clashes are found before anything is written.
  std::vector<std::unique_ptr<Job>> jobs;
  bool any_failed = false;
  if (batch.sample) {
    auto job = std::make_unique<Job>();
    auto sample = std::make_unique<host_platform::OwnedBitmap>(kSampleWidth, kSampleHeight);
    paint_sample(*sample);
    job->picture = plain_png_picture(std::move(sample));
    job->input.format = job->picture.format;
    job->input.width = kSampleWidth;
    job->input.height = kSampleHeight;
    job->label = "built-in sample";
    job->stem = "sample";
    job->folder = ".";
    jobs.push_back(std::move(job));
  }
  for (const std::string& input : batch.inputs) {
    auto job = std::make_unique<Job>();
    job->index = jobs.size();
    job->label = input == "-" ? "standard input" : input;
    job->stem = stem_of(input);
    job->folder = folder_of(input);
    std::string error;
    if (!probe_picture(input, &job->input, &error)) {
      job->viable = false;
      console.finished(job->index, true, {}, {error}, "");
      any_failed = true;
    }
    jobs.push_back(std::move(job));
  }
  for (auto& job : jobs) {
    if (!job->viable) continue;
    std::string error;
    if (!add_outputs(*job, batch, kind, &error)) {
      std::fprintf(stderr, "brenvik: %s (try brenvik --help)\n", error.c_str());
      return 2;
    }
  }

  // Refusals: the same file twice, two results of one name, a result over
  // an input. Each input's is said once; then nothing at all is written.
  bool refused = false;
  auto refuse = [&](std::initializer_list<Job*> involved, const std::string& message,
                    const std::string& hint = "") {
    refused = true;
    bool new_one = false;
    for (Job* job : involved) new_one = new_one || !job->reported;
    for (Job* job : involved) job->reported = true;
    if (new_one) console.error(message + "; nothing was written" + hint);
  };
  std::map<std::pair<dev_t, ino_t>, Job*> input_files;
  for (auto& job : jobs) {
    if (!job->viable || job->input.in_memory || job->input.path.empty()) continue;
    const auto inserted =
        input_files.emplace(std::make_pair(job->input.device, job->input.inode), job.get());
    if (!inserted.second) {
      refuse({inserted.first->second, job.get()},
             in_quotes(inserted.first->second->input.path) + " and " + in_quotes(job->input.path) +
                 " are the same file");
      job->viable = false;
    }
  }
  const std::string around = kind == OutKind::kFolder || kind == OutKind::kPattern
                                 ? " (to write each beside its input: -o '%d/%s-%m')"
                                 : "";
  std::map<std::string, std::pair<Job*, const Output*>> result_paths;
  for (auto& job : jobs) {
    if (!job->viable) continue;
    for (const auto& output : job->outputs) {
      if (output->path.empty()) continue;
      const auto inserted =
          result_paths.emplace(comparable(output->path), std::make_pair(job.get(), output.get()));
      if (inserted.second) continue;
      Job* other = inserted.first->second.first;
      if (other == job.get()) {
        refuse({job.get()}, "the results of " + in_quotes(job->label) + " by " +
                                inserted.first->second.second->method_name + " and " +
                                output->method_name + " would both be " + in_quotes(output->path),
               " (put %m in the pattern)");
      } else {
        refuse({other, job.get()}, in_quotes(other->label) + " and " + in_quotes(job->label) +
                                       " would both write " + in_quotes(output->path),
               around);
      }
    }
    for (const auto& output : job->outputs) {
      struct stat status {};
      if (output->path.empty() || stat(output->path.c_str(), &status) != 0) continue;
      const auto input = input_files.find(std::make_pair(status.st_dev, status.st_ino));
      if (input == input_files.end()) continue;
      refuse({job.get()}, "writing " + in_quotes(output->path) + " would replace the input " +
                              in_quotes(input->second->input.path));
    }
  }
  if (refused) return 2;

  if (std::none_of(jobs.begin(), jobs.end(), [](const auto& job) { return job->viable; })) {
    return 1;
  }

  const unsigned jobs_at_once = batch.jobs > 0 ? batch.jobs : 1;
  size_t outputs_per_picture = 0;
  size_t tasks = 0;
  for (const auto& job : jobs) {
    if (!job->viable) continue;
    outputs_per_picture = std::max(outputs_per_picture, job->outputs.size());
    tasks += job->outputs.size();
  }
  StagedFile::prepare_for_signals(jobs_at_once * outputs_per_picture + 1);

  const bool echo = !batch.quiet && (batch.verbose || pictures == 1);
  const unsigned threads = static_cast<unsigned>(std::min<size_t>(jobs_at_once, tasks));
  // The cores left over when there are fewer results than jobs go to each
  // result's own compression, and so does each thread that runs out of
  // pictures and results, so --jobs bounds the threads either way.
  Batch tuned = batch;
  tuned.write.threads = std::max(1u, jobs_at_once / std::max(1u, threads));
  SpareThreads spare(jobs_at_once - 1);
  spare.give(jobs_at_once - std::min(jobs_at_once, std::max(1u, threads) * tuned.write.threads));
  tuned.write.spare = &spare;
  for (auto& job : jobs) {
    if (!job->viable) continue;
    uint32_t width = job->input.width, height = job->input.height;
    if (width == 0) {
      // Not known before decoding (or a header too damaged to say, which
      // its reader refuses soon): as large as allowed, without a note.
      width = height = static_cast<uint32_t>(std::sqrt(static_cast<double>(max_pixels())));
    } else if (!within_limits(width, height)) {
      continue;  // refused by its reader before it takes any memory
    }
    job->memory = conversion_memory(width, height, static_cast<unsigned>(job->outputs.size()),
                                    jobs_at_once, job->outputs.front()->format);
  }
  Runner runner(tuned, jobs, console, echo);
  console.start();
  runner.run(threads > 0 ? threads : 1, jobs_at_once,
             batch.memory_budget != 0 ? batch.memory_budget : default_memory_budget());
  console.close();
  return any_failed || runner.any_failed() ? 1 : 0;
}

}  // namespace brenvik_tool
