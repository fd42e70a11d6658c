// PNG files to and from the RGBA_8888 host bitmaps the library converts.
#ifndef BRENVIK_TOOL_PNG_IO_H
#define BRENVIK_TOOL_PNG_IO_H

#include <host_platform/bitmap.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace brenvik_tool {

// Pictures larger than this are refused before any pixel memory is taken:
// a few bytes of header can claim gigabytes of pixels.
constexpr uint32_t kMaxSide = 16384;
constexpr uint64_t kMaxPixels = uint64_t{1} << 26;  // 256 MiB as RGBA

// Reads any PNG (palette, gray, gray + alpha, RGB, RGBA; 1 to 16 bits;
// tRNS; interlaced) as 8-bit RGBA, the stored bytes taken as they are (no
// gamma or colour-profile conversion). Returns null and sets `error` to one
// line naming `path` when the file cannot be read or is not a valid PNG.
std::unique_ptr<host_platform::OwnedBitmap> read_png(const std::string& path,
                                                     std::string* error);

// Writes `image` as an 8-bit RGBA PNG to `file`. On failure returns false
// and sets `error` to the reason (without a file name).
bool write_png(std::FILE* file, host_platform::OwnedBitmap& image, std::string* error);

}  // namespace brenvik_tool

#endif
