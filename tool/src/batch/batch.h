// Converting many pictures at once: checks that a run's results can all be
// written without clashing, then reads, converts and writes on several
// threads within a memory budget, and reports each picture's outcome.
#ifndef BRENVIK_TOOL_BATCH_H
#define BRENVIK_TOOL_BATCH_H

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tool/src/formats/picture_file.h"

namespace brenvik_tool {

using NativeMethod = void (*)(JNIEnv*, jobject, jobject, jobject);

struct Method {
  const char* option;  // its name in result names under --method all
  const char* native_name;
  NativeMethod native;
};

// A method as --method named it: result names use the name given.
struct ChosenMethod {
  const Method* method;
  std::string name;
};

struct Batch {
  std::vector<ChosenMethod> methods;
  // -o: a folder, a pattern with %s, %m, %d, one file's name, or "-" for
  // standard output.
  std::string out = "brenvik-out";
  bool out_given = false;  // -o was given
  const PictureFormat* format = nullptr;  // --format; null: by the name, else the input's
  std::vector<std::string> inputs;        // "-": standard input
  bool sample = false;                    // the built-in sample first
  WriteOptions write;
  unsigned jobs = 1;         // threads, and at most this many pictures in memory
  uint64_t memory_budget = 0;  // bytes the pictures in flight may take; 0: default_memory_budget()
  bool verbose = false;      // the library's log lines too
  bool quiet = false;        // errors only: no listing, no notes
};

// Returns the exit status: 0 when every picture was converted, 1 when any
// failed, 2 when the run cannot be done as asked or the inputs cannot be
// converted together (nothing is then written).
int run_batch(const Batch& batch);

}  // namespace brenvik_tool

#endif
