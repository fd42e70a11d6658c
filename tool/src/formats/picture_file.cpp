/*
 * Takes a picture file from its path to decoded, upright RGBA pixels and back out to a file,
 * working through a table of format descriptors. An input is probed first, which finds its format
 * and size and loads a stream that may be readable only once into memory. Reading then checks that
 * the input still matches the probe, decodes it, drops unfit metadata and turns the pixels. The
 * resulting Picture carries its format and kept data to the writing side, where a null format
 * means the original's. The process-wide pixel limit must be set before the first probe, since it
 * also bounds what is read from a pipe.
 */
#include "picture_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "picture_format.h"
#include "pixel_memory.h"

namespace brenvik_tool {
namespace {

// Tried in order on a file's first bytes; the name never decides.
const PictureFormat* const kFormats[] = {&kPngFormat,  &kJpegFormat, &kHeicFormat,
                                         &kAvifFormat, &kWebpFormat, &kTiffFormat};

// "a PNG file, a JPEG file or an AVIF file"
std::string known_formats() {
  // The article goes by the first letter of the name, so AVIF takes "an" and PNG "a"; the last
  // separator is " or ", the earlier ones commas.
  std::string names;
  const size_t count = sizeof kFormats / sizeof kFormats[0];
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) names += i + 1 == count ? " or " : ", ";
    names += std::strchr("AEIOU", kFormats[i]->name[0]) != nullptr ? "an " : "a ";
    names += kFormats[i]->name;
    names += " file";
  }
  return names;
}

}  // namespace

// Defaulted here rather than in the header, where KeptData is only declared: destroying or
// replacing a unique_ptr's object needs the complete type.
Picture::Picture() = default;
Picture::Picture(Picture&&) noexcept = default;
Picture& Picture::operator=(Picture&&) noexcept = default;
Picture::~Picture() = default;

namespace {

// Atomic so that any thread may read it. Relaxed order is enough, because the number stands alone
// and no other data is published with it.
std::atomic<uint64_t> g_max_pixels{kDefaultMaxPixels};

// Changes ASCII letters only and ignores the locale, so names and endings compare the same way
// everywhere.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares without regard to ASCII case. A null `b` matches nothing, which lets format_by() pass
// null entries of a format's alternative names straight in.
bool same_text(const std::string& a, const char* b) {
  if (b == nullptr || a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns the table's own descriptor, not a copy. The rest of the code relies on this when it
// compares formats by address, as in `format == &kJpegFormat`.
const PictureFormat* sniff(const uint8_t* start, size_t size) {
  for (const PictureFormat* candidate : kFormats) {
    if (candidate->sniff(start, size)) return candidate;
  }
  return nullptr;
}

// The file `input` describes, open at its start.
std::FILE* open_input(const PictureInput& input, std::string* error) {
  // Gives the format readers one kind of stream for both sources. The memory stream reads directly
  // from `input.bytes`, so `input` must outlive it and stay unchanged; the const_cast only
  // satisfies fmemopen's signature, as the mode is read-only.
  std::FILE* file = input.in_memory
                        ? fmemopen(const_cast<uint8_t*>(input.bytes.data()), input.bytes.size(), "rb")
                        : std::fopen(input.path.c_str(), "rb");
  if (file == nullptr) *error = "cannot open " + input.quoted + ": " + std::strerror(errno);
  return file;
}

// Reads all of `file` (standard input, a pipe) into `bytes`, at most
// max_stream_bytes().
bool read_whole(std::FILE* file, const std::string& quoted, std::vector<uint8_t>* bytes,
                std::string* error) {
  const uint64_t limit = max_stream_bytes();
  size_t size = 0;
  for (;;) {
    // `size` counts the bytes filled, bytes->size() the room. The room starts at 1 MiB and doubles
    // when less than 64 KiB is free, so the total copying stays in proportion to what is read.
    if (bytes->size() - size < 65536) bytes->resize(std::max<size_t>(2 * bytes->size(), 1 << 20));
    // Asks for at most one byte past the limit, to tell a stream of exactly `limit` bytes from a
    // longer one. At size == limit, room is 1: if a byte arrives the stream is refused, and if
    // none does it has ended and is accepted.
    const size_t room = static_cast<size_t>(std::min<uint64_t>(bytes->size() - size, limit + 1 - size));
    const size_t got = std::fread(bytes->data() + size, 1, room, file);
    size += got;
    if (size > limit) {
      *error = "cannot read " + quoted + ": it holds more than " +
               std::to_string(limit >> 20) + " MB, the most read from a pipe";
      return false;
    }
    // fread returns less than asked only at the end or on an error, so a full read means there may
    // be more; ferror() then tells the other two apart.
    if (got == room) continue;
    if (std::ferror(file)) {
      *error = "cannot read " + quoted + ": " + std::strerror(errno);
      return false;
    }
    break;  // the end
  }
  // Cuts off the unfilled room, which sniffing and decoding would otherwise take for file content.
  bytes->resize(size);
  bytes->shrink_to_fit();
  return true;
}

}  // namespace

uint64_t max_pixels() { return g_max_pixels.load(std::memory_order_relaxed); }
void set_max_pixels(uint64_t pixels) { g_max_pixels.store(pixels, std::memory_order_relaxed); }

std::string megapixels(uint64_t pixels) {
  // One decimal from 1 MP on, two below; whole numbers without ".0".
  if (pixels < 10000) return std::to_string(pixels) + " pixels";
  // 12345678 pixels count as 123 tenths and give "12.3 MP"; 64000000 gives "64 MP". Below 1 MP the
  // unit is a hundredth: 50000 gives 5 parts, whose fraction "5" must be padded to "05" for "0.05
  // MP". 999999 rounds up to 100 parts, "1 MP".
  const unsigned decimals = pixels >= 1000000 ? 1 : 2;
  const uint64_t unit = decimals == 1 ? 100000 : 10000;
  const uint64_t parts = (pixels + unit / 2) / unit;
  const uint64_t scale = decimals == 1 ? 10 : 100;
  std::string fraction = std::to_string(parts % scale);
  if (fraction.size() < decimals) fraction.insert(0, decimals - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return std::to_string(parts / scale) + (fraction.empty() ? "" : "." + fraction) + " MP";
}

// At the default limit this is 4 x 200000000 + 16777216 = 816777216 bytes, which read_whole()
// reports as 778 MB.
uint64_t max_stream_bytes() { return 4 * max_pixels() + (uint64_t{16} << 20); }

bool probe_picture(const std::string& path, PictureInput* input, std::string* error) {
  // Filled aside and moved into `*input` at the end, so a failed probe leaves the caller's value
  // as it was.
  PictureInput probed;
  probed.path = path;
  probed.quoted = path == "-" ? "standard input" : "'" + path + "'";
  const std::string& quoted = probed.quoted;
  struct stat status {};
  if (path != "-") {
    // stat() follows symbolic links, so a link to a folder is refused as a folder, and the device
    // and inode stored below are those of the link's target.
    if (stat(path.c_str(), &status) != 0) {
      *error = "cannot open " + quoted + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISDIR(status.st_mode)) {
      *error = "cannot read " + quoted + ": it is a folder";
      return false;
    }
  }
  // Anything but a file on disk (standard input, a pipe, /dev/stdin, a
  // device) may not be read twice: it is read whole now.
  probed.in_memory = path == "-" || !S_ISREG(status.st_mode);
  if (probed.in_memory) {
    // /dev/stdin and the like: read from the descriptor itself, since
    // opening a FIFO again would wait for another writer.
    struct stat input {};
    // A path is standard input under another name when its device and inode equal those of
    // descriptor 0. That stream is borrowed, so only one opened here is closed below.
    const bool is_stdin = path == "-" || (fstat(STDIN_FILENO, &input) == 0 &&
                                          input.st_dev == status.st_dev &&
                                          input.st_ino == status.st_ino);
    std::FILE* stream = is_stdin ? stdin : std::fopen(path.c_str(), "rb");
    if (stream == nullptr) {
      *error = "cannot open " + quoted + ": " + std::strerror(errno);
      return false;
    }
    const bool ok = read_whole(stream, quoted, &probed.bytes, error);
    if (!is_stdin) std::fclose(stream);
    if (!ok) return false;
  } else {
    // Only a regular file gets an identity; for input held in memory both fields stay 0 and
    // identify nothing.
    probed.device = status.st_dev;
    probed.inode = status.st_ino;
  }

  uint8_t start[kSniffBytes];
  size_t got = 0;
  std::FILE* file = nullptr;
  // A file on disk stays open from here for the header reader below, so each later return has to
  // close `file` when it is not null. Input in memory needs no stream yet.
  if (probed.in_memory) {
    got = std::min(sizeof start, probed.bytes.size());
    std::memcpy(start, probed.bytes.data(), got);
  } else {
    file = open_input(probed, error);
    if (file == nullptr) return false;
    got = std::fread(start, 1, sizeof start, file);
    // A short count is normal for a file smaller than kSniffBytes; only ferror() makes it a
    // failure.
    if (got != sizeof start && std::ferror(file)) {
      *error = "cannot read " + quoted + ": " + std::strerror(errno);
      std::fclose(file);
      return false;
    }
  }
  if (got == 0) {
    *error = quoted + " is empty";
    if (file != nullptr) std::fclose(file);
    return false;
  }
  probed.format = sniff(start, got);
  if (probed.format == nullptr) {
    *error = quoted + " is not " + known_formats();
    if (file != nullptr) std::fclose(file);
    return false;
  }
  // Sniffing has moved the stream, hence the seek to the start. A format without header_size, or a
  // header that yields no size, leaves width and height 0, and read_picture() then skips its size
  // comparison.
  if (probed.format->header_size != nullptr) {
    if (file == nullptr) file = open_input(probed, error);
    uint32_t width = 0, height = 0;
    if (file != nullptr && std::fseek(file, 0, SEEK_SET) == 0 &&
        probed.format->header_size(file, &width, &height)) {
      probed.width = width;
      probed.height = height;
    }
  }
  if (file != nullptr) std::fclose(file);
  *input = std::move(probed);
  return true;
}

namespace {

// Pixel (x, y) of a picture turned upright is pixel (sx, sy) of the stored
// one, for EXIF orientations 5 to 8, whose upright picture is H x W.
struct Turn {
  bool mirror_x;  // sx = W - 1 - y, else y
  bool mirror_y;  // sy = H - 1 - x, else x
};

// A copy of `stored` turned upright for orientation 5 to 8, in tiles that
// stay in the caches; null when memory runs out.
host_platform::OwnedBitmap* transposed(host_platform::OwnedBitmap& stored, Turn turn) {
  // Orientation 6 on a stored 4 x 3 picture sets only mirror_y and makes a 3 x 4 one: upright (0,
  // 0) comes from stored (0, 2), the bottom left corner, which is a quarter turn clockwise. The
  // caller owns the bitmap returned.
  const uint32_t width = stored.bitmap.info.width, height = stored.bitmap.info.height;
  host_platform::OwnedBitmap* upright = new_bitmap(height, width);
  if (upright == nullptr) return nullptr;
  constexpr uint32_t kTile = 32;
  // y runs over the stored width and x over the stored height. Going along an upright row goes
  // down a stored column, so without tiles each pixel of a long row would touch another stored
  // row; a tile keeps to 32 rows on either side.
  for (uint32_t y0 = 0; y0 < width; y0 += kTile) {
    for (uint32_t x0 = 0; x0 < height; x0 += kTile) {
      for (uint32_t y = y0; y < std::min(width, y0 + kTile); ++y) {
        const uint32_t sx = turn.mirror_x ? width - 1 - y : y;
        uint8_t* out = upright->pixel(0, y);
        for (uint32_t x = x0; x < std::min(height, x0 + kTile); ++x) {
          const uint32_t sy = turn.mirror_y ? height - 1 - x : x;
          std::memcpy(out + 4 * size_t{x}, stored.pixel(sx, sy), 4);
        }
      }
    }
  }
  return upright;
}

// Swaps pixels from both ends of each row until they meet; the middle column of an odd width stays
// put. The picture must be at least one pixel wide, as the right index starts at width - 1.
void mirror_rows(host_platform::OwnedBitmap& pixels) {
  const AndroidBitmapInfo& info = pixels.bitmap.info;
  for (uint32_t y = 0; y < info.height; ++y) {
    uint8_t* row = pixels.pixel(0, y);
    for (uint32_t x = 0, z = info.width - 1; x < z; ++x, --z) {
      uint8_t p[4];
      std::memcpy(p, row + 4 * size_t{x}, 4);
      std::memcpy(row + 4 * size_t{x}, row + 4 * size_t{z}, 4);
      std::memcpy(row + 4 * size_t{z}, p, 4);
    }
  }
}

// Swaps whole rows from the top and bottom inwards through one spare row, so no second picture is
// needed. The picture must have at least one row.
void flip_rows(host_platform::OwnedBitmap& pixels) {
  const AndroidBitmapInfo& info = pixels.bitmap.info;
  std::vector<uint8_t> row(4 * size_t{info.width});
  for (uint32_t y = 0, z = info.height - 1; y < z; ++y, --z) {
    std::memcpy(row.data(), pixels.pixel(0, y), row.size());
    std::memcpy(pixels.pixel(0, y), pixels.pixel(0, z), row.size());
    std::memcpy(pixels.pixel(0, z), row.data(), row.size());
  }
}

}  // namespace

// Orientation 2 is a mirror, 4 a flip, and 3 both, which makes a half turn in place. Orientations
// 5 to 8 swap the sides and so need a second bitmap; when that cannot be had, pixels and metadata
// are left as they were.
bool turn_upright(Picture& picture) {
  KeptData& kept = *picture.kept;
  const unsigned orientation = exif_orientation(kept.exif);
  if (orientation == 1) return true;
  host_platform::OwnedBitmap& pixels = *picture.pixels;
  if (orientation == 2 || orientation == 3) mirror_rows(pixels);
  if (orientation == 3 || orientation == 4) flip_rows(pixels);
  if (orientation >= 5) {
    host_platform::OwnedBitmap* upright =
        transposed(pixels, Turn{orientation == 7 || orientation == 8,
                                orientation == 6 || orientation == 7});
    if (upright == nullptr) return false;
    // Frees the stored bitmap, so the `pixels` reference above must not be used after this.
    picture.pixels.reset(upright);
  }
  // The tags change only after the pixels have been turned; left at the old value, they would make
  // a viewer turn the result a second time.
  set_exif_orientation(kept.exif, 1);
  upright_xmp_orientation(kept.xmp);
  return true;
}

bool read_picture(const PictureInput& input, Picture* picture, std::string* error) {
  std::FILE* file = open_input(input, error);
  if (file == nullptr) return false;
  const std::string changed = "cannot read " + input.quoted + ": it changed while it was being read";
  uint8_t start[kSniffBytes];
  const size_t got = std::fread(start, 1, sizeof start, file);
  if (got != sizeof start && std::ferror(file)) {
    *error = "cannot read " + input.quoted + ": " + std::strerror(errno);
    std::fclose(file);
    return false;
  }
  // The path may lead to other content since the probe, so the format is told again from the first
  // bytes. The seek puts the stream back at the start for the decoder.
  if (sniff(start, got) != input.format || std::fseek(file, 0, SEEK_SET) != 0) {
    *error = changed;
    std::fclose(file);
    return false;
  }
  // Everything is decoded into a local Picture and moved out last, so `*picture` is untouched on
  // failure.
  Picture read;
  read.format = input.format;
  read.kept = std::make_unique<KeptData>();
  bool ok = input.format->read(file, input.quoted, &read, error);
  std::fclose(file);
  // The memory budget admitted the picture by the size its header gave.
  if (ok && input.width != 0 &&
      (read.pixels->bitmap.info.width != input.width ||
       read.pixels->bitmap.info.height != input.height)) {
    *error = changed;
    ok = false;
  }
  if (!ok) return false;
  // Comes before turn_upright(), so that the orientation is taken from EXIF that has passed its
  // check, and edits are made only to blocks that are kept.
  const std::string dropped = drop_unfit_metadata(*read.kept);
  if (!dropped.empty()) {
    read.note += (read.note.empty() ? "" : "; ") + input.quoted + ": the results go without " +
                 dropped;
  }
  if (!turn_upright(read)) {
    *error = "cannot decode " + input.quoted + ": out of memory";
    return false;
  }
  *picture = std::move(read);
  return true;
}

bool read_picture(const std::string& path, Picture* picture, std::string* error) {
  PictureInput input;
  return probe_picture(path, &input, error) && read_picture(input, picture, error);
}

namespace {

// The format that writes and whose `own` text or one of `others` is `text`.
const PictureFormat* format_by(const std::string& text, const char* PictureFormat::*own,
                               const char* (PictureFormat::*others)[4]) {
  // The member pointers let one search serve both names and file endings. Formats that can be read
  // but not written are skipped, so a lookup never returns one that write_result() could not call.
  for (const PictureFormat* format : kFormats) {
    if (format->write == nullptr) continue;
    if (same_text(text, format->*own)) return format;
    for (const char* other : format->*others) {
      if (same_text(text, other)) return format;
    }
  }
  return nullptr;
}

}  // namespace

const PictureFormat* format_named(const std::string& name) {
  return format_by(name, &PictureFormat::name, &PictureFormat::other_names);
}

const PictureFormat* format_for_extension(const std::string& extension) {
  return format_by(extension, &PictureFormat::extension, &PictureFormat::other_extensions);
}

std::string format_names() {
  std::string names;
  for (const PictureFormat* format : kFormats) {
    if (format->write == nullptr) continue;
    if (!names.empty()) names += ", ";
    // Lower case is for display only: format_named() ignores case and accepts these names as
    // printed.
    for (const char* c = format->name; *c != '\0'; ++c) names += lower(*c);
  }
  return names;
}

const char* format_extension(const PictureFormat* format) { return format->extension; }

std::string format_extensions() {
  std::string endings;
  for (const PictureFormat* format : kFormats) {
    if (format->write == nullptr) continue;
    if (!endings.empty()) endings += ", ";
    endings += format->extension;
  }
  // Turns the last comma into a word: ".png, .jpg, .tif" becomes ".png, .jpg or .tif". A single
  // ending has no comma and is returned as it is.
  const size_t last = endings.rfind(", ");
  return last == std::string::npos ? endings : endings.replace(last, 2, " or ");
}

std::string quality_unused_by(const Picture& original, const PictureFormat* format) {
  if (format == nullptr) format = original.format;
  // Quality counts for JPEG, and for WebP unless the original was stored exactly; any other format
  // is named as one it does not apply to.
  if (format == &kJpegFormat) return "";
  if (format == &kWebpFormat) {
    return original.kept != nullptr && original.kept->lossless ? "lossless WebP" : "";
  }
  return format->name;
}

Picture plain_png_picture(std::unique_ptr<host_platform::OwnedBitmap> pixels) {
  Picture picture;
  picture.pixels = std::move(pixels);
  picture.format = &kPngFormat;
  // Empty kept data rather than null, so code that dereferences `kept` without a check, such as
  // turn_upright(), also works on this picture.
  picture.kept = std::make_unique<KeptData>();
  return picture;
}

const char* result_extension(const Picture& picture) { return picture.format->extension; }

// IPTC goes into JPEG APP13 and TIFF's IPTC tag; the others have no place
// for it, and the XMP that editors write beside it carries the same fields.
// A JPEG's XMP is one APP1 marker.
std::vector<LeftOutNote> left_out_notes(const Picture& original, const PictureFormat* format) {
  if (format == nullptr) format = original.format;
  std::vector<LeftOutNote> notes;
  if (original.kept == nullptr) return notes;
  const KeptData& kept = *original.kept;
  if (!kept.iptc.empty() && format != &kJpegFormat && format != &kTiffFormat) {
    notes.push_back({"iptc",
                     std::string("IPTC data (keywords, caption, copyright) is kept in JPEG and "
                                 "TIFF results only: ") +
                         format->name +
                         " results go without it (the XMP editors write beside it carries the "
                         "same fields)"});
  }
  if (format == &kJpegFormat && kept.xmp.size() > kMaxJpegXmpBytes) {
    // Rounded up to whole KB: (65504 + 1023) >> 10 is 64. A packet of exactly 65504 bytes still
    // fits and gets no note.
    notes.push_back({"large xmp", "an XMP packet over " +
                                      std::to_string((kMaxJpegXmpBytes + 1023) >> 10) +
                                      " KB does not fit a JPEG result, which goes without it"});
  }
  return notes;
}

std::string result_size_problem(const PictureFormat* format, uint32_t width, uint32_t height) {
  // The limit itself is allowed: with WebP's 16383, a side of 16383 passes and one of 16384 is
  // refused.
  if (width <= format->max_result_side && height <= format->max_result_side) return std::string();
  return std::string(format->name) + " results hold at most " +
         std::to_string(format->max_result_side) + " pixels a side, and the picture is " +
         std::to_string(width) + "x" + std::to_string(height) +
         " (give --format with another format, such as png)";
}

bool write_result(std::FILE* file, const Picture& original, host_platform::OwnedBitmap& pixels,
                  const WriteOptions& options, std::string* error, const PictureFormat* format) {
  // Stands in for a picture without kept data, so that writers can take a reference and need no
  // null check.
  static const KeptData kNothing;
  const KeptData& kept = original.kept != nullptr ? *original.kept : kNothing;
  if (format == nullptr) format = original.format;
  *error = result_size_problem(format, pixels.bitmap.info.width, pixels.bitmap.info.height);
  if (!error->empty()) return false;
  return format->write(file, kept, pixels, options, error);
}

uint64_t conversion_memory(uint32_t width, uint32_t height, unsigned results, unsigned threads,
                           const PictureFormat* format) {
  const uint64_t pixels = 4 * uint64_t{width} * height;
  // No more results are written at once than there are threads, and at least one is counted. For
  // 4000 x 3000 pixels, 3 results and 2 threads there are 2 writers, so the pixels take 48000000 x
  // (1 + 2) = 144000000 bytes before buffers.
  const unsigned writers = std::max(1u, std::min(results, threads));
  // PNG's estimate is given the thread count itself, so it is not multiplied by the writers as the
  // others are.
  const uint64_t png = png_write_memory(width, height, threads);
  const uint64_t jpeg = writers * jpeg_write_memory(width, height);
  const uint64_t webp = writers * webp_write_memory(width, height);
  const uint64_t tiff = writers * tiff_write_memory(width, height);
  const uint64_t heif = writers * heif_write_memory(width, height);
  // HEIC and AVIF share one estimate. With no format given, the largest of them all is taken, so
  // the sum covers whichever is written.
  const uint64_t buffers = format == &kPngFormat    ? png
                           : format == &kJpegFormat ? jpeg
                           : format == &kWebpFormat ? webp
                           : format == &kTiffFormat ? tiff
                           : format == &kHeicFormat || format == &kAvifFormat
                               ? heif
                               : std::max({png, jpeg, webp, tiff, heif});
  return pixels * (1 + writers) + buffers;
}

bool within_limits(uint64_t width, uint64_t height) { return size_problem(width, height).empty(); }

// The shared checks.

std::string size_problem(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return "picture has no pixels";
  // The sides are bounded before they are multiplied below, so the product is never formed from
  // arbitrary 64-bit values.
  if (width > kMaxSide || height > kMaxSide) {
    return "picture is wider or taller than " + std::to_string(kMaxSide) + " pixels";
  }
  if (width * height > max_pixels()) {
    return "picture of " + std::to_string(width) + "x" + std::to_string(height) + " pixels (" +
           megapixels(width * height) + ") is too large: at most " + megapixels(max_pixels()) +
           " (--max-megapixels)";
  }
  return std::string();
}

PixelContent pixel_content(host_platform::OwnedBitmap& pixels) {
  const AndroidBitmapInfo& info = pixels.bitmap.info;
  // Accumulated over each row without branches, so the loop vectorises;
  // the picture is left as soon as both answers are known.
  bool gray = true, opaque = true;
  for (uint32_t y = 0; y < info.height && (gray || opaque); ++y) {
    const uint8_t* p = pixels.pixel(0, y);
    // XOR is 0 only for equal bytes, so `colour` stays 0 while red, green and blue agree: (10, 10,
    // 11) gives 0 | 1 and marks the row as coloured. `alpha` stays 0xff only if each alpha byte
    // has all its bits set.
    unsigned colour = 0, alpha = 0xff;
    for (uint32_t x = 0; x < info.width; ++x, p += 4) {
      colour |= static_cast<unsigned>((p[0] ^ p[1]) | (p[1] ^ p[2]));
      alpha &= p[3];
    }
    gray = gray && colour == 0;
    opaque = opaque && alpha == 0xff;
  }
  return {gray, opaque};
}

Storage choose_storage(host_platform::OwnedBitmap& pixels, const KeptData& kept) {
  const PixelContent content = pixel_content(pixels);
  const uint32_t space = icc_colour_space(kept.icc);
  Storage storage;
  // Gray pixels with an RGB profile are stored as RGB, because the profile must match the channels
  // it describes. They become gray only with a gray profile or none.
  storage.gray = content.gray && (kept.icc.empty() || space == kIccGray);
  storage.alpha = !content.opaque;
  // The profile is kept only if it fits the storage chosen: a gray one on coloured pixels, or a
  // CMYK one, is left out.
  storage.with_icc = !kept.icc.empty() && space == (storage.gray ? kIccGray : kIccRgb);
  return storage;
}

// Writes 2, 1, 3 or 4 bytes a pixel for gray with alpha, gray, RGB and RGBA, and `out` must have
// room for `width` of them. Gray takes the red byte, which is right only because choose_storage()
// picks gray when all three channels are equal.
void pack_row(const uint8_t* rgba, uint32_t width, const Storage& storage, uint8_t* out) {
  if (storage.gray && storage.alpha) {
    for (uint32_t x = 0; x < width; ++x) {
      out[2 * x] = rgba[4 * x];
      out[2 * x + 1] = rgba[4 * x + 3];
    }
  } else if (storage.gray) {
    for (uint32_t x = 0; x < width; ++x) out[x] = rgba[4 * x];
  } else if (!storage.alpha) {
    for (uint32_t x = 0; x < width; ++x) {
      out[3 * x] = rgba[4 * x];
      out[3 * x + 1] = rgba[4 * x + 1];
      out[3 * x + 2] = rgba[4 * x + 2];
    }
  } else {
    std::memcpy(out, rgba, 4 * size_t{width});
  }
}

uint64_t file_size(std::FILE* file) {
  // Leaves the stream at its start, ready for reading. 0 stands for a failed seek as well as for
  // an empty file.
  if (fseeko(file, 0, SEEK_END) != 0) return 0;
  const off_t end = ftello(file);
  if (fseeko(file, 0, SEEK_SET) != 0 || end < 0) return 0;
  return static_cast<uint64_t>(end);
}

host_platform::OwnedBitmap* new_bitmap(uint32_t width, uint32_t height) noexcept {
  // The width is widened to size_t before multiplying, so the product is not formed in 32 bits.
  uint8_t* memory = take_pixel_memory(4 * size_t{width} * height);
  if (memory == nullptr) return nullptr;
  try {
    return new host_platform::OwnedBitmap(width, height, 0, memory, give_pixel_memory);
  } catch (const std::bad_alloc&) {
    // No bitmap came to own the memory, so it is handed back here; otherwise it would be lost. The
    // exception must not leave, as the function is noexcept.
    give_pixel_memory(memory);
    return nullptr;
  }
}

}  // namespace brenvik_tool
