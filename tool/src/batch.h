// Converting many pictures at once: checks that a run's results can all be
// written without clashing, then reads, converts and writes on several
// threads, and reports each picture's outcome.
#ifndef BRENVIK_TOOL_BATCH_H
#define BRENVIK_TOOL_BATCH_H

#include <jni.h>

#include <string>
#include <vector>

#include "picture_file.h"

namespace brenvik_tool {

using NativeMethod = void (*)(JNIEnv*, jobject, jobject, jobject);

struct Method {
  const char* option;  // as given to --method, and the result name's suffix
  const char* native_name;
  NativeMethod native;
};

struct Batch {
  std::vector<const Method*> methods;
  std::string folder;
  std::vector<std::string> inputs;  // none: the built-in sample
  WriteOptions write;
  unsigned jobs = 1;     // threads
  bool verbose = false;  // the library's log lines for every picture, not only for one
};

// Returns the exit status: 0 when every picture was converted, 1 when any
// failed, 2 when the inputs cannot be converted together (nothing is then
// written).
int run_batch(const Batch& batch);

// The cores this process may run on.
unsigned available_cores();

}  // namespace brenvik_tool

#endif
