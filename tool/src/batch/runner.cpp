#include "runner.h"

#include <android/log.h>
#include <host_platform/bitmap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "interruption.h"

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
// complete under its hidden name, and every later one, is not committed;
// with a name instead of a number, the results whose names start with it.
// Their threads say so on stderr and sleep until a signal ends the process.
// The tests use it to interrupt a run at a known point.
long g_pause_from = 0;
std::string g_pause_name;
std::atomic<long> g_results_finished{0};

void test_hook_before_commit(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  const bool by_name = !g_pause_name.empty() && name.rfind(g_pause_name, 0) == 0;
  if (!by_name && (g_pause_from <= 0 || g_results_finished.fetch_add(1) + 1 < g_pause_from)) {
    return;
  }
  std::fprintf(stderr, "brenvik: test hook: paused before committing '%s'\n", path.c_str());
  for (;;) pause();
}

// Test hook: with BRENVIK_TEST_TRACE_ADMISSION set, each picture admitted
// into memory is said on stderr with what is then in flight, so that the
// tests can watch the memory budget at work with small pictures.
bool g_trace_admission = false;

// The folders a run's results may be made in: -o's folder, and those that
// each result's name holds.
std::vector<std::string> result_folders(const Batch& batch, OutKind kind,
                                        const std::vector<std::unique_ptr<Job>>& jobs) {
  std::vector<std::string> folders;
  if (kind == OutKind::kFolder) folders.push_back(batch.out);
  for (const auto& job : jobs) {
    if (!job->viable) continue;
    for (const auto& output : job->outputs) {
      if (!output->path.empty()) folders.push_back(parent_of(output->path));
    }
  }
  return folders;
}

}  // namespace

void read_test_hooks() {
  if (const char* pause = std::getenv("BRENVIK_TEST_PAUSE_BEFORE_COMMIT")) {
    char* end = nullptr;
    g_pause_from = std::strtol(pause, &end, 10);
    if (*end != '\0') g_pause_name = pause;
  }
  g_trace_admission = std::getenv("BRENVIK_TEST_TRACE_ADMISSION") != nullptr;
}

std::string listing_header(const Batch& batch, OutKind kind) {
  return kind == OutKind::kFolder ? "wrote to folder " + batch.out + ":\n" : "wrote:\n";
}

Runner::Runner(const Batch& batch, std::vector<std::unique_ptr<Job>>& jobs, Console& console,
               bool echo)
    : batch_(batch),
      jobs_(jobs),
      console_(console),
      echo_(echo),
      made_folders_(result_folders(batch, out_kind_, jobs)) {}

void Runner::run(unsigned threads, size_t max_in_flight, uint64_t budget) {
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

// Into a folder (-o FOLDER), the folder is checked once, when the first
// result is about to be written, so that a run whose pictures all fail to
// read leaves nothing behind, and a folder that cannot take the results
// fails the run early and alone, with one message, not one per picture.
// The same name whichever thread comes first, for the same message.
const std::string& Runner::first_result_path() const {
  for (const auto& job : jobs_) {
    if (job->viable) return job->outputs.front()->path;
  }
  return jobs_.front()->outputs.front()->path;
}

bool Runner::folder_ready() {
  if (out_kind_ != OutKind::kFolder) return true;
  std::call_once(folder_checked_, [&] {
    std::string error;
    bool ok;
    {
      // The trial file too: a failed picture may remove the new, still
      // empty folder in between.
      std::lock_guard<std::mutex> hold(folders_mutex_);
      ok = made_folders_.make(batch_.out, &error);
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
void Runner::work() {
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
bool Runner::admits(const Job& job) const {
  if (in_flight_ == 0) return true;
  return in_flight_ < max_in_flight_ && memory_in_flight_ + job.memory <= budget_;
}

void Runner::fail(Job& job, const std::string& error) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!job.failed) job.error = error;
  job.failed = true;
}

void Runner::read(size_t index) {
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
    if (!job.failed) note_once_a_run(job);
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

// What a picture's results cannot use or hold (--quality with results it
// does not apply to, IPTC in a format without room for it) is said once a
// run, the first time it applies.
void Runner::note_once_a_run(const Job& job) {
  std::vector<LeftOutNote> notes;
  for (const auto& output : job.outputs) {
    const std::string kind = quality_unused_by(job.picture, output->format);
    if (batch_.write.quality != 0 && !kind.empty()) {
      notes.push_back({"quality", "--quality " + std::to_string(batch_.write.quality) +
                                      " is for JPEG and lossy WebP results; " + kind +
                                      " results do not use it"});
    }
    for (LeftOutNote& note : left_out_notes(job.picture, output->format)) {
      notes.push_back(std::move(note));
    }
  }
  for (const LeftOutNote& note : notes) {
    bool first;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      first = noted_.insert(note.what).second;
    }
    if (first) console_.note(note.text);
  }
}

void Runner::write(Job& job, Output& output) {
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
bool Runner::open_staged(Output& output, std::string* error) {
  std::lock_guard<std::mutex> hold(folders_mutex_);
  return made_folders_.make(parent_of(output.path), error) && output.file.open(output.path, error);
}

bool Runner::write_one(Job& job, Output& output, std::string* error) {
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
  // Its pixels are written whole (by the library, or the copy below) before
  // any is read, so memory a result of an earlier picture left will do.
  std::unique_ptr<host_platform::OwnedBitmap> converted(
      new_bitmap(source.bitmap.info.width, source.bitmap.info.height));
  if (converted == nullptr) {
    *error = job.label + ": out of memory";
    return false;
  }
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
bool Runner::commit(Output& output, std::string* error) {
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

// A picture's results are kept together, in one step the signal handler
// does not cut: after a signal, either all of them are there and the
// listing names the picture, or none is. A result for standard output is
// written outside it, as a pipe may take its time.
bool Runner::keep(Job& job, std::string* error) {
  if (out_kind_ == OutKind::kStandardOutput) {
    for (auto& output : job.outputs) {
      if (!commit(*output, error)) return false;
    }
    console_.kept(job.index, std::string());
    return true;
  }
  std::string lines = summary_of(job);
  // Every result on disk before any is renamed: a disk that fails one
  // leaves none.
  for (auto& output : job.outputs) {
    if (!output->file.sync(error)) return false;
  }
  Uninterrupted step;
  if (!step.begun()) {
    error->clear();  // the process is ending: nothing to say
    return false;
  }
  for (auto& output : job.outputs) {
    if (!output->file.commit(error)) return false;
  }
  console_.kept(job.index, std::move(lines));
  return true;
}

// A picture's results appear together, once all of them are complete.
void Runner::finish(size_t index) {
  Job& job = *jobs_[index];
  bool failed;
  std::string error;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    failed = job.failed;
    error = job.error;
  }
  if (!failed) failed = !keep(job, &error);
  for (auto& output : job.outputs) {
    output->file.discard();
    output->drop_memory();
  }
  if (failed) {
    std::lock_guard<std::mutex> hold(folders_mutex_);
    made_folders_.remove_empty();
  }

  // A failed picture gets its one message, which quotes the library's
  // error if the library failed; the log of its other results is noise.
  std::vector<std::string> log;
  if (echo_ && !failed) {
    for (const auto& output : job.outputs) {
      for (const auto& line : output->log) log.push_back(host_platform::brief(line));
    }
  }
  std::vector<std::string> errors;
  if (failed && !error.empty() && !interrupted()) errors.push_back(error);
  job.picture = Picture();
  console_.finished(index, failed, log, errors);

  std::lock_guard<std::mutex> hold(mutex_);
  if (failed) any_failed_ = true;
  --in_flight_;
  memory_in_flight_ -= job.memory;
  wake_.notify_all();
}

std::string Runner::summary_of(const Job& job) const {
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
}  // namespace brenvik_tool
