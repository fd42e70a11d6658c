// Where a run's results go: what -o names, each result's name and format,
// and the checks that refuse a run whose results would clash.
#ifndef BRENVIK_TOOL_NAMING_H
#define BRENVIK_TOOL_NAMING_H

#include <memory>
#include <string>
#include <vector>

#include "batch.h"
#include "console.h"
#include "job.h"

namespace brenvik_tool {

// What -o names, told by its text and what is on disk. kStandardOutput is
// also a pipe, FIFO or device named by -o (/dev/stdout, /dev/null): the one
// result is streamed into it, as there is no file to replace.
enum class OutKind { kFolder, kPattern, kFile, kStandardOutput };
OutKind out_kind(const std::string& out);

// -o - and -o /dev/stdout write to this process's standard output itself,
// whatever it is (a pipe, a file it was redirected to).
bool is_standard_output(const std::string& out);

std::string in_quotes(const std::string& text);

// The ending of a name's last part, with its dot: ".JPG" for
// "DCIM/IMG_1.JPG"; "" when it has none, or '%' in it.
std::string extension_of(const std::string& name);

// "photo" for "some/where/photo.png".
std::string stem_of(const std::string& path);

// "some/where" for "some/where/photo.png", "." for "photo.png".
std::string folder_of(const std::string& path);

// The folder part of a result path ("" for a bare name).
std::string parent_of(const std::string& path);

// The usage errors of -o: a name ending as a picture format brenvik does
// not write (out.gif), a pattern with an unknown %, a single name for more
// than one result.
bool check_out(const Batch& batch, OutKind kind, std::string* error);

// Names the results of `job` and chooses their format. Returns false with
// `error` set when -o's name does not say a format brenvik writes.
bool add_outputs(Job& job, const Batch& batch, OutKind kind, std::string* error);

// Refusals: the same file twice, two results of one name, a result over
// an input. Each input's is said once on `console`; returns true when the
// run is refused, and then nothing at all is to be written.
bool refuse_clashes(std::vector<std::unique_ptr<Job>>& jobs, OutKind kind, Console& console);

}  // namespace brenvik_tool

#endif
