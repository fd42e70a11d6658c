#include "batch.h"

#include <android/log.h>
#include <host_platform/bitmap.h>
#include <host_platform/log.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

struct Output {
  std::string name;  // in the results' folder
  std::string note;  // what the file holds
  const Method* method = nullptr;  // null: the picture itself (the sample)
  StagedFile file;
  std::vector<host_platform::LogLine> log;
};

struct Job {
  std::string input;  // empty: the built-in sample
  std::string label;  // how messages name it
  std::string stem;
  std::string extension;
  Picture picture;
  std::vector<std::unique_ptr<Output>> outputs;
  size_t index = 0;    // among the pictures given
  bool viable = true;  // false: refused before the run, already reported
  dev_t device = 0;
  ino_t inode = 0;

  // Under the runner's mutex.
  size_t pending = 0;
  bool failed = false;
  std::string error;  // the first one: a picture gets one message
};

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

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
    *error = "cannot write to " + in_quotes(folder) + ": it is not a folder";
    return false;
  }
  std::filesystem::create_directories(folder, code);
  if (code) {
    *error = "cannot create folder " + in_quotes(folder) + ": " + code.message();
    return false;
  }
  return true;
}

class Runner {
 public:
  Runner(const Batch& batch, std::vector<std::unique_ptr<Job>>& jobs, Console& console,
         std::string prefix, bool echo)
      : batch_(batch), jobs_(jobs), console_(console), prefix_(std::move(prefix)), echo_(echo) {}

  // At most `max_in_flight` pictures are held in memory at once.
  void run(unsigned threads, size_t max_in_flight) {
    max_in_flight_ = max_in_flight;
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

  // The same name whichever thread comes first, for the same message.
  const std::string& first_result_name() const {
    for (const auto& job : jobs_) {
      if (job->viable) return job->outputs.front()->name;
    }
    return jobs_.front()->outputs.front()->name;
  }

  // The folder is made when the first result is about to be written, so
  // that a run whose pictures all fail to read leaves nothing behind. A
  // folder that cannot take the results fails the run early and alone,
  // with one message, not one per picture.
  bool folder_ready() {
    std::call_once(folder_checked_, [&] {
      std::string error;
      bool ok = make_folder(batch_.folder, &error);
      if (ok) {
        StagedFile trial;
        ok = trial.open(prefix_ + first_result_name(), &error);
      }
      if (!ok) {
        console_.message(error);
        folder_failed_.store(true);
      }
    });
    return !folder_failed_.load();
  }

 private:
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
      if (next_read_ < jobs_.size() && in_flight_ < max_in_flight_) {
        const size_t index = next_read_++;
        ++in_flight_;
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

  void fail(Job& job, const std::string& error) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!job.failed) job.error = error;
    job.failed = true;
  }

  void read(size_t index) {
    Job& job = *jobs_[index];
    std::string error;
    try {
      if (!job.input.empty()) {
        if (!read_picture(job.input, &job.picture, &error)) {
          fail(job, error);
        } else if (result_extension(job.picture) != job.extension) {
          fail(job, job.label + ": the file changed while it was being read");
        } else if (!job.picture.note.empty()) {
          console_.message(job.picture.note);
        }
      }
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
          fail(job, error);
        }
      } catch (const std::bad_alloc&) {
        output.file.discard();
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

  bool write_one(Job& job, Output& output, std::string* error) {
    // rename() cannot put a file in a folder's place, and a picture's
    // results are committed one after another: found now, before any of
    // them is kept.
    struct stat status {};
    if (lstat((prefix_ + output.name).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      *error = "cannot write " + in_quotes(prefix_ + output.name) + ": " + std::strerror(EISDIR);
      return false;
    }
    if (!output.file.open(prefix_ + output.name, error)) return false;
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
    if (!write_result(output.file.stream(), job.picture, *converted, batch_.write, error)) {
      *error = "cannot write " + in_quotes(output.file.path()) + ": " + *error;
      return false;
    }
    converted.reset();
    if (!output.file.finish(error)) return false;
    test_hook_before_commit(output.file.path());
    return true;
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
      if (!failed && !output->file.commit(&error)) failed = true;
    }
    for (auto& output : job.outputs) output->file.discard();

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
    wake_.notify_all();
  }

  std::string summary_of(const Job& job) const {
    const AndroidBitmapInfo& info = job.picture.pixels->bitmap.info;
    char size[32];
    std::snprintf(size, sizeof size, "%ux%u", static_cast<unsigned>(info.width),
                  static_cast<unsigned>(info.height));
    std::string text;
    if (jobs_.size() == 1) {
      text = job.label + ": " + size + "\nwrote to folder " + batch_.folder + ":\n";
      for (const auto& output : job.outputs) {
        char line[512];
        std::snprintf(line, sizeof line, "  %-24s %s\n", output->name.c_str(),
                      output->note.c_str());
        text += line;
      }
      return text;
    }
    text = "  " + job.label + " (" + size + "):";
    for (const auto& output : job.outputs) text += " " + output->name;
    return text + "\n";
  }

  const Batch& batch_;
  std::vector<std::unique_ptr<Job>>& jobs_;
  Console& console_;
  const std::string prefix_;
  const bool echo_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Job*, Output*>> writes_;
  size_t next_read_ = 0;
  size_t reading_ = 0;
  size_t in_flight_ = 0;
  size_t max_in_flight_ = 1;
  bool any_failed_ = false;
  std::once_flag folder_checked_;
  std::atomic<bool> folder_failed_{false};
};

void add_outputs(Job& job, const Batch& batch) {
  if (job.input.empty()) {
    auto output = std::make_unique<Output>();
    output->name = job.stem + job.extension;
    output->note = "the built-in sample";
    job.outputs.push_back(std::move(output));
  }
  for (const Method* method : batch.methods) {
    auto output = std::make_unique<Output>();
    output->name = job.stem + "-" + method->option + job.extension;
    output->note = method->native_name;
    output->method = method;
    job.outputs.push_back(std::move(output));
  }
}

}  // namespace

unsigned available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

int run_batch(const Batch& batch) {
  if (const char* pause_from = std::getenv("BRENVIK_TEST_PAUSE_BEFORE_COMMIT")) {
    g_pause_from = std::strtol(pause_from, nullptr, 10);
  }
  const std::string prefix = batch.folder + (batch.folder.back() == '/' ? "" : "/");
  const size_t pictures = batch.inputs.empty() ? 1 : batch.inputs.size();
  Console console(pictures, pictures > 3 && isatty(STDERR_FILENO),
                  pictures > 1 ? "wrote to folder " + batch.folder + ":\n" : "");

  // Each input's result names, from a look at its first bytes; nothing is
  // read whole yet, so that clashes are found before anything is written.
  std::vector<std::unique_ptr<Job>> jobs;
  bool any_failed = false;
  if (batch.inputs.empty()) {
    auto job = std::make_unique<Job>();
    auto sample = std::make_unique<host_platform::OwnedBitmap>(kSampleWidth, kSampleHeight);
    paint_sample(*sample);
    job->picture = plain_png_picture(std::move(sample));
    job->label = "built-in sample";
    job->stem = "sample";
    job->extension = result_extension(job->picture);
    add_outputs(*job, batch);
    jobs.push_back(std::move(job));
  }
  for (size_t i = 0; i < batch.inputs.size(); ++i) {
    auto job = std::make_unique<Job>();
    job->index = i;
    job->input = batch.inputs[i];
    job->label = batch.inputs[i];
    job->stem = stem_of(job->input);
    std::string error;
    struct stat status {};
    if (!probe_picture(job->input, &job->extension, &error)) {
      job->viable = false;
    } else if (stat(job->input.c_str(), &status) != 0) {
      error = "cannot read " + in_quotes(job->input) + ": " + std::strerror(errno);
      job->viable = false;
    }
    if (!job->viable) {
      console.finished(i, true, {}, {error}, "");
      any_failed = true;
    } else {
      job->device = status.st_dev;
      job->inode = status.st_ino;
      add_outputs(*job, batch);
    }
    jobs.push_back(std::move(job));
  }

  // Refusals: the same file twice, two results of one name, a result over
  // an input. Each is reported; then nothing at all is written.
  bool refused = false;
  std::map<std::pair<dev_t, ino_t>, const Job*> input_files;
  for (auto& job : jobs) {
    if (!job->viable || job->input.empty()) continue;
    const auto inserted = input_files.emplace(std::make_pair(job->device, job->inode), job.get());
    if (!inserted.second) {
      console.message(in_quotes(inserted.first->second->input) + " and " + in_quotes(job->input) +
                      " are the same file; nothing was written");
      job->viable = false;
      refused = true;
    }
  }
  std::map<std::string, const Job*> result_names;
  std::set<std::pair<const Job*, const Job*>> clashes;
  for (auto& job : jobs) {
    if (!job->viable) continue;
    for (const auto& output : job->outputs) {
      const auto inserted = result_names.emplace(output->name, job.get());
      const Job* other = inserted.first->second;
      if (inserted.second || other == job.get() || !clashes.emplace(other, job.get()).second) {
        continue;
      }
      console.message(in_quotes(other->input) + " and " + in_quotes(job->input) + " would both write " +
                      in_quotes(prefix + output->name) + "; nothing was written");
      refused = true;
    }
    for (const auto& output : job->outputs) {
      struct stat status {};
      if (stat((prefix + output->name).c_str(), &status) != 0) continue;
      const auto input = input_files.find(std::make_pair(status.st_dev, status.st_ino));
      if (input == input_files.end()) continue;
      console.message("writing " + in_quotes(prefix + output->name) + " would replace the input " +
                      in_quotes(input->second->input) + "; nothing was written");
      refused = true;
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

  const bool echo = batch.verbose || pictures == 1;
  const unsigned threads = static_cast<unsigned>(std::min<size_t>(jobs_at_once, tasks));
  // The cores left over when there are fewer results than jobs go to each
  // result's own compression, and so does each thread that runs out of
  // pictures and results, so --jobs bounds the threads either way.
  Batch tuned = batch;
  tuned.write.threads = std::max(1u, jobs_at_once / std::max(1u, threads));
  SpareThreads spare(jobs_at_once - 1);
  spare.give(jobs_at_once - std::min(jobs_at_once, std::max(1u, threads) * tuned.write.threads));
  tuned.write.spare = &spare;
  Runner runner(tuned, jobs, console, prefix, echo);
  console.start();
  runner.run(threads > 0 ? threads : 1, jobs_at_once);
  console.close();
  return any_failed || runner.any_failed() ? 1 : 0;
}

}  // namespace brenvik_tool
