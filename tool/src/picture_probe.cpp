// PNG is the only format read so far: its eight-byte signature is the probe.
#include "picture_probe.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace brenvik_tool {

// Leaves `extension` untouched on failure and `error` untouched on success.
bool probe_picture(const std::string& path, std::string* extension, std::string* error) {
  const std::string quoted = "'" + path + "'";
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open " + quoted + ": " + std::strerror(errno);
    return false;
  }
  png_byte signature[8];
  const size_t got = std::fread(signature, 1, sizeof signature, file);
  // A short count alone can be a file under eight bytes, even an empty one; that is refused below
  // as not PNG.
  const bool read_failed = got != sizeof signature && std::ferror(file);
  // Saved now because fclose() may change errno before the message is built.
  const int read_errno = errno;
  std::fclose(file);
  if (read_failed) {
    *error = "cannot read " + quoted + ": " + std::strerror(read_errno);
    return false;
  }
  // The count is tested first, so signature bytes fread() never filled are not compared.
  if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
    *error = quoted + " is not a PNG file";
    return false;
  }
  *extension = ".png";
  return true;
}

}  // namespace brenvik_tool
