// Picture files, whatever their format, to and from the RGBA_8888 host
// bitmaps the library converts. The rest of the tool never asks what a
// format is: it probes an input, reads a Picture, converts its pixels, and
// writes each result through the Picture it came from, in its format or one
// chosen by name, with what the original carried (colour profile, EXIF).
#ifndef BRENVIK_TOOL_PICTURE_FILE_H
#define BRENVIK_TOOL_PICTURE_FILE_H

#include <host_platform/bitmap.h>

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace brenvik_tool {

class PictureFormat;  // one per file format, defined beside its reader and writer

// What a result keeps from its original, beyond the pixels. Filled by the
// reader of the original's format; each writer stores what its format holds.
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

// The most pixels a picture may have; larger ones are refused before any
// pixel memory is taken. Set once, before any picture is read (--max-megapixels).
constexpr uint64_t kDefaultMaxPixels = 200000000;  // 200 MP: 16320 x 12240 and more
uint64_t max_pixels();
void set_max_pixels(uint64_t pixels);

// "64 MP", "199.8 MP", "0.3 MP": a number of pixels as messages give it.
std::string megapixels(uint64_t pixels);

// An input looked at, not yet decoded: its format told by its first bytes
// and its size by its header, so that a run can name its results, refuse
// clashes and plan its memory before it reads any picture whole.
struct PictureInput {
  std::string path;    // as given; "-" is standard input
  std::string quoted;  // how messages name it: "'photo.jpg'", "standard input"
  const PictureFormat* format = nullptr;
  uint32_t width = 0, height = 0;  // 0 when the header does not say
  // The whole file, when it cannot be read twice (standard input, a pipe,
  // a device): read once, then decoded from memory.
  std::vector<uint8_t> bytes;
  bool in_memory = false;
  dev_t device = 0;  // of a file on disk, to tell the same file by another name
  ino_t inode = 0;
};

// The most bytes read from a pipe or standard input: what the largest
// picture allowed could take stored without compression, and room for its
// metadata.
uint64_t max_stream_bytes();

// Looks at the file at `path` ("-": standard input). Returns false and sets
// `error` to one line naming it when it cannot be opened or read, is a
// folder, or is not a picture of a known format; a damaged file passes, and
// read_picture() refuses it later.
bool probe_picture(const std::string& path, PictureInput* input, std::string* error);

// Decodes the picture `input` describes, turned upright: its pixels as it is
// shown, EXIF (and XMP) orientation 1, as vips' autorot and ImageMagick's
// -auto-orient leave it, so that every result frames the picture as it is
// seen. Metadata a result could not carry whole (too large, or not
// well-formed) is left out, and the picture's note says so. Returns false
// and sets `error` to one line naming it when it is damaged, too large, or
// no longer the picture probe_picture() found.
bool read_picture(const PictureInput& input, Picture* picture, std::string* error);

// Both steps for the picture at `path`.
bool read_picture(const std::string& path, Picture* picture, std::string* error);

// A bitmap of width x height for a writer of every pixel (a decoder, a
// conversion): its pixels are not cleared and may hold an earlier picture's
// until written; they are memory kept from bitmaps gone before, where one
// fits (pixel_memory.h). Null when memory runs out.
host_platform::OwnedBitmap* new_bitmap(uint32_t width, uint32_t height) noexcept;

// The formats, for --format and output names: the one `name` names
// ("png", "JPEG", "jpg"), the one a file name ending names (".JPG",
// ".png"), or null; the names --format takes, for messages ("png, jpeg").
const PictureFormat* format_named(const std::string& name);
const PictureFormat* format_for_extension(const std::string& extension);
std::string format_names();
// The file name ending of `format`'s results, with the dot: ".png", ".jpg".
const char* format_extension(const PictureFormat* format);
// Those of every format written, for messages: ".png, .jpg or .tif".
std::string format_extensions();

// What a result of `original` in `format` (null: the original's) is, when
// WriteOptions::quality does not apply to it ("PNG", "lossless WebP"); ""
// when it does.
std::string quality_unused_by(const Picture& original, const PictureFormat* format);

// The most memory, in bytes, converting a picture of width x height into
// `results` results takes on `threads` threads (at least 1, as --jobs),
// whatever its format: the picture's pixels, those of the results being
// written at once (one a thread), and the writers' buffers; not the program
// itself (some 8 MB). With `format`, the results are in it and only its
// writer's buffers count. Pictures are admitted to a run while the ones in
// flight fit a budget by it.
uint64_t conversion_memory(uint32_t width, uint32_t height, unsigned results, unsigned threads,
                           const PictureFormat* format = nullptr);

// True when a picture of width x height is within the size limits.
bool within_limits(uint64_t width, uint64_t height);

// A picture of `pixels` that carries nothing else, written as PNG (the
// built-in sample).
Picture plain_png_picture(std::unique_ptr<host_platform::OwnedBitmap> pixels);

// The file name ending of `picture`'s results, with the dot: ".png", ".jpg".
const char* result_extension(const Picture& picture);

// What a result of `original` in `format` (null: the original's) goes
// without of what the original carries, as notes a run says once each:
// `what` names the note, the same for every picture, and `text` says it.
struct LeftOutNote {
  const char* what;
  std::string text;
};
std::vector<LeftOutNote> left_out_notes(const Picture& original, const PictureFormat* format);

// Why results of width x height cannot be written in `format` (a WebP is at
// most 16383 pixels a side), naming the limit and --format; empty when they
// can. A run checks it before it reads the picture, by its header's size.
std::string result_size_problem(const PictureFormat* format, uint32_t width, uint32_t height);

// Writes `pixels` (the original's own, or a result converted from them) to
// `file` in `format` (null: the original's), with what the original keeps
// that the format can hold: EXIF, ICC and XMP go into every format; a JPEG
// result has no alpha, and its pixels are shown over white, as they would
// be on a page. Returns false and sets `error` to the reason (without a
// file name).
bool write_result(std::FILE* file, const Picture& original, host_platform::OwnedBitmap& pixels,
                  const WriteOptions& options, std::string* error,
                  const PictureFormat* format = nullptr);

}  // namespace brenvik_tool

#endif
