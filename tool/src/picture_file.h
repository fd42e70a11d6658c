// Picture files, whatever their format, to and from the RGBA_8888 host
// bitmaps the library converts. The rest of the tool never asks which format
// a file has: it reads a Picture, converts its pixels, and writes each result
// through the Picture it came from, in the same format and with what the
// original carried (colour profile, EXIF).
#ifndef BRENVIK_TOOL_PICTURE_FILE_H
#define BRENVIK_TOOL_PICTURE_FILE_H

#include <host_platform/bitmap.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace brenvik_tool {

class PictureFormat;  // one per file format, defined beside its reader and writer

// What a result keeps from its original, beyond the pixels. Filled by the
// reader of the original's format; only that format's writer reads it.
struct KeptData;

struct Picture {
  Picture();
  Picture(Picture&&) noexcept;
  Picture& operator=(Picture&&) noexcept;
  ~Picture();

  std::unique_ptr<host_platform::OwnedBitmap> pixels;  // 8-bit RGBA
  const PictureFormat* format = nullptr;               // results are written in it
  std::unique_ptr<KeptData> kept;
  // A remark on what was read, for the user (a TIFF's pages after the
  // first, left out); empty when there is none.
  std::string note;
};

// Threads a run has to spare, shared by the results being written: a
// writer that can use another thread takes one, and gives it back when it
// is done. A run's threads are given to it when they find no more work.
class SpareThreads {
 public:
  explicit SpareThreads(unsigned most) : most_(most) {}
  // The most there can be, for buffers sized before any is taken.
  unsigned most() const { return most_; }
  bool take() {
    unsigned count = count_.load();
    while (count > 0) {
      if (count_.compare_exchange_weak(count, count - 1)) return true;
    }
    return false;
  }
  void give(unsigned count) { count_.fetch_add(count); }

 private:
  const unsigned most_;
  std::atomic<unsigned> count_{0};
};

// How results are written.
struct WriteOptions {
  // Quality of lossy results, 1 to 100; 0 for each format's own default
  // (JPEG 90, WebP 80).
  int quality = 0;
  // Threads writing one result may use (PNG compression runs in bands of
  // rows); 0: one for each core. The bytes written do not depend on it.
  unsigned threads = 0;
  // More threads it may take while they are spare; none when null.
  SpareThreads* spare = nullptr;
};

// Reads the picture at `path`, its format told by its content. Returns false
// and sets `error` to one line naming `path` when the file cannot be read,
// is not a picture of a known format, or is damaged.
bool read_picture(const std::string& path, Picture* picture, std::string* error);

// Reads no more of the file at `path` than it takes to tell its format: the
// names of its results are known before any picture is read, so a run can
// refuse clashing names before it writes anything. On success sets
// `extension` to what result_extension() gives for the picture read_picture()
// would read from it. Returns false and sets `error` to the line
// read_picture() would give when the file cannot be opened or read, or is
// not a picture of a known format; a damaged file passes, and read_picture()
// refuses it later.
bool probe_picture(const std::string& path, std::string* extension, std::string* error);

// The most memory, in bytes, converting a picture of width x height into
// `results` results takes on `threads` threads (at least 1, as --jobs),
// whatever its format: the picture's pixels, those of the results being
// written at once (one a thread), and the writers' buffers; not the program
// itself (some 8 MB). Pictures are admitted to a run while the ones in
// flight fit a budget by it.
uint64_t conversion_memory(uint32_t width, uint32_t height, unsigned results, unsigned threads);

// A picture of `pixels` that carries nothing else, written as PNG (the
// built-in sample).
Picture plain_png_picture(std::unique_ptr<host_platform::OwnedBitmap> pixels);

// The file name ending of `picture`'s results, with the dot: ".png", ".jpg".
const char* result_extension(const Picture& picture);

// Writes `pixels` (the original's own, or a result converted from them) to
// `file` in the original's format, with what the original keeps. Returns
// false and sets `error` to the reason (without a file name).
bool write_result(std::FILE* file, const Picture& original, host_platform::OwnedBitmap& pixels,
                  const WriteOptions& options, std::string* error);

}  // namespace brenvik_tool

#endif
