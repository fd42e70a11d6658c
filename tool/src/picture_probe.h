// A look at a picture file's first bytes: enough to name its results
// before any picture is read, so that a run can refuse clashing names
// before it writes anything.
#ifndef BRENVIK_TOOL_PICTURE_PROBE_H
#define BRENVIK_TOOL_PICTURE_PROBE_H

#include <string>

namespace brenvik_tool {

// Reads no more of the file at `path` than its format's signature. On
// success sets `extension` to what result_extension() gives for the picture
// read_picture() would read from it (".png", ".jpg"). Returns false and sets
// `error` to the line read_picture() would give when the file cannot be
// opened or read, or is not a picture of a known format; a damaged file
// whose signature is right passes, and read_picture() refuses it later.
bool probe_picture(const std::string& path, std::string* extension, std::string* error);

}  // namespace brenvik_tool

#endif
