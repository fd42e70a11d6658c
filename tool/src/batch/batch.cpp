#include "batch.h"

#include <host_platform/bitmap.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "input_hints.h"
#include "job.h"
#include "naming.h"
#include "resources.h"
#include "runner.h"
#include "sample.h"
#include "staged_file.h"

namespace brenvik_tool {
namespace {

using Jobs = std::vector<std::unique_ptr<Job>>;

int usage_error(const std::string& error) {
  std::fprintf(stderr, "brenvik: %s (try brenvik --help)\n", error.c_str());
  return 2;
}

// The built-in sample: a picture already read.
std::unique_ptr<Job> sample_job() {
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
  return job;
}

// A job for each picture, from a look at each input's first bytes and its
// header; nothing is read whole yet (but what cannot be read twice), so
// that clashes are found before anything is written. An input that cannot
// be read is reported now; returns false when there is one.
bool probe_inputs(const Batch& batch, Console& console, Jobs* jobs) {
  bool all_probed = true;
  if (batch.sample) jobs->push_back(sample_job());
  for (size_t i = 0; i < batch.inputs.size(); ++i) {
    const std::string& input = batch.inputs[i];
    auto job = std::make_unique<Job>();
    job->index = jobs->size();
    job->label = input == "-" ? "standard input" : input;
    job->stem = stem_of(input);
    job->folder = folder_of(input);
    std::string error;
    if (!probe_picture(input, &job->input, &error)) {
      job->viable = false;
      console.finished(job->index, true, {}, {error + input_hint(batch, i)});
      all_probed = false;
    }
    jobs->push_back(std::move(job));
  }
  return all_probed;
}

// Each picture's result names and format; false with `error` set on a
// usage error.
bool name_results(const Batch& batch, OutKind kind, Jobs& jobs, std::string* error) {
  for (auto& job : jobs) {
    if (job->viable && !add_outputs(*job, batch, kind, error)) return false;
  }
  return true;
}

// Pictures whose results their format cannot hold (a WebP is at most 16383
// pixels a side) are refused by their header's size, before any is decoded;
// the others are still converted. Returns false when one is.
bool refuse_unwritable(Jobs& jobs, Console& console) {
  bool all_writable = true;
  for (auto& job : jobs) {
    // A picture beyond the limits is refused by its reader, in its words.
    if (!job->viable || job->input.width == 0 ||
        !within_limits(job->input.width, job->input.height)) {
      continue;
    }
    for (const auto& output : job->outputs) {
      const std::string problem =
          result_size_problem(output->format, job->input.width, job->input.height);
      if (problem.empty()) continue;
      const std::string shown =
          output->path.empty() ? "standard output" : in_quotes(output->path);
      job->viable = false;
      console.finished(job->index, true, {}, {"cannot write " + shown + ": " + problem});
      all_writable = false;
      break;
    }
  }
  return all_writable;
}

// How --jobs is shared out: threads for the results, each result's own
// compression threads, and those left over for whoever runs out of work.
struct ThreadShares {
  unsigned jobs_at_once;
  unsigned threads;        // the runner's
  unsigned write_threads;  // each result's own
  unsigned spare;          // to begin with
  size_t outputs_per_picture;
};

ThreadShares share_threads(const Batch& batch, const Jobs& jobs) {
  ThreadShares shares{};
  shares.jobs_at_once = batch.jobs > 0 ? batch.jobs : 1;
  size_t tasks = 0;
  for (const auto& job : jobs) {
    if (!job->viable) continue;
    shares.outputs_per_picture = std::max(shares.outputs_per_picture, job->outputs.size());
    tasks += job->outputs.size();
  }
  const unsigned jobs_at_once = shares.jobs_at_once;
  shares.threads = static_cast<unsigned>(std::min<size_t>(jobs_at_once, tasks));
  // The cores left over when there are fewer results than jobs go to each
  // result's own compression, and so does each thread that runs out of
  // pictures and results, so --jobs bounds the threads either way.
  shares.write_threads = std::max(1u, jobs_at_once / std::max(1u, shares.threads));
  shares.spare =
      jobs_at_once - std::min(jobs_at_once, std::max(1u, shares.threads) * shares.write_threads);
  return shares;
}

// What each picture takes in flight, by which the runner admits it.
void estimate_memory(Jobs& jobs, unsigned jobs_at_once) {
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
}

}  // namespace

int run_batch(const Batch& batch) {
  read_test_hooks();
  const OutKind kind = out_kind(batch.out);
  std::string error;
  if (!check_out(batch, kind, &error)) return usage_error(error);
  const size_t pictures = batch.inputs.size() + (batch.sample ? 1 : 0);
  Console console(pictures, !batch.quiet && pictures > 3 && isatty(STDERR_FILENO),
                  pictures > 1 ? listing_header(batch, kind) : "", batch.quiet);

  Jobs jobs;
  bool any_failed = !probe_inputs(batch, console, &jobs);
  if (!name_results(batch, kind, jobs, &error)) return usage_error(error);
  if (refuse_clashes(jobs, kind, console)) return 2;
  any_failed = !refuse_unwritable(jobs, console) || any_failed;
  if (std::none_of(jobs.begin(), jobs.end(), [](const auto& job) { return job->viable; })) {
    return 1;
  }

  const ThreadShares shares = share_threads(batch, jobs);
  StagedFile::prepare_for_signals(shares.jobs_at_once * shares.outputs_per_picture + 1);
  Batch tuned = batch;
  tuned.write.threads = shares.write_threads;
  SpareThreads spare(shares.jobs_at_once - 1);
  spare.give(shares.spare);
  tuned.write.spare = &spare;
  estimate_memory(jobs, shares.jobs_at_once);

  Runner runner(tuned, jobs, console, batch.verbose && !batch.quiet);
  console.start();
  runner.run(shares.threads > 0 ? shares.threads : 1, shares.jobs_at_once,
             batch.memory_budget != 0 ? batch.memory_budget : default_memory_budget());
  console.close();
  return any_failed || runner.any_failed() ? 1 : 0;
}

}  // namespace brenvik_tool
