// What a message about an input that cannot be read adds: the way to what
// the user most likely meant, in words a shell takes.
#ifndef BRENVIK_TOOL_INPUT_HINTS_H
#define BRENVIK_TOOL_INPUT_HINTS_H

#include <cstddef>
#include <string>

#include "batch.h"

namespace brenvik_tool {

// " (...)" for input `index` of `batch`, or "" when there is nothing to add:
// - a folder: the patterns that name the picture files in it, or in the
//   folders below it (DCIM/*/*.JPG), by the endings they have;
// - a pattern the shell did not expand (it was quoted): that it should not be;
// - a missing second of two inputs that ends as a picture brenvik writes,
//   without -o (brenvik photo.jpg out.jpg, vips' order): -o.
std::string input_hint(const Batch& batch, size_t index);

// `word` as a shell reads it back: as it is when it holds only characters
// the shell takes literally, else in single quotes.
std::string shell_word(const std::string& word);

}  // namespace brenvik_tool

#endif
