/*
 * Tells a picture's format by letting each known format look at the first bytes, then hands the
 * reopened start of the file to that format's reader. The Picture that results remembers its
 * format, so write_result() sends converted pixels back through the same format's writer together
 * with the kept data. The other functions are shared helpers: size limits, the choice of gray,
 * alpha and ICC storage with the row packing that follows it, and access to IFD0 of EXIF bytes.
 * The EXIF functions look IFD0 up again on every call and edit in place, never changing the
 * length.
 */
#include "picture_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "picture_format.h"

namespace brenvik_tool {
namespace {

// Tried in order on a file's first bytes; the name never decides.
const PictureFormat* const kFormats[] = {&kPngFormat,  &kJpegFormat, &kHeicFormat,
                                         &kAvifFormat, &kWebpFormat, &kTiffFormat};

// "a PNG file, a JPEG file or an AVIF file"
std::string known_formats() {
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

// ICC numbers are big-endian whatever the machine. The bytes are widened before the shift so that
// a top byte of 0x80 or more does not reach an int's sign bit.
uint32_t big_endian_32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

// Defined here, not in the header, because the unique_ptr to KeptData needs the complete type to
// destroy it and the header only declares it.
Picture::Picture() = default;
Picture::Picture(Picture&&) noexcept = default;
Picture& Picture::operator=(Picture&&) noexcept = default;
Picture::~Picture() = default;

namespace {

// Opens the file at `path` and tells its format from its first bytes. On
// success the file is open at its start; otherwise `error` says why, naming
// the file.
std::FILE* open_picture(const std::string& path, const PictureFormat** format,
                        std::string* error) {
  const std::string quoted = "'" + path + "'";
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open " + quoted + ": " + std::strerror(errno);
    return nullptr;
  }
  uint8_t start[kSniffBytes];
  const size_t got = std::fread(start, 1, sizeof start, file);
  // A short read alone is no failure: a file smaller than kSniffBytes is still sniffed, with its
  // real length in `got`.
  if (got != sizeof start && std::ferror(file)) {
    *error = "cannot read " + quoted + ": " + std::strerror(errno);
    // The message is built before the file is closed, since fclose may change errno.
    std::fclose(file);
    return nullptr;
  }
  *format = nullptr;
  // The first match wins, so the order of kFormats matters if two sniffers accept the same bytes.
  for (const PictureFormat* candidate : kFormats) {
    if (candidate->sniff(start, got)) {
      *format = candidate;
      break;
    }
  }
  if (*format == nullptr) {
    *error = quoted + " is not " + known_formats();
    std::fclose(file);
    return nullptr;
  }
  if (std::fseek(file, 0, SEEK_SET) != 0) {
    *error = "cannot read " + quoted + ": " + std::strerror(errno);
    std::fclose(file);
    return nullptr;
  }
  return file;
}

}  // namespace

bool probe_picture(const std::string& path, std::string* extension, std::string* error) {
  const PictureFormat* format = nullptr;
  std::FILE* file = open_picture(path, &format, error);
  if (file == nullptr) return false;
  std::fclose(file);
  *extension = format->extension;
  return true;
}

bool read_picture(const std::string& path, Picture* picture, std::string* error) {
  const PictureFormat* format = nullptr;
  std::FILE* file = open_picture(path, &format, error);
  if (file == nullptr) return false;
  // Read into a local picture and moved out only on success, so a failed read leaves the caller's
  // picture as it was.
  Picture read;
  read.format = format;
  // Must exist before the reader runs: read_webp, for one, stores through `kept` without checking
  // it.
  read.kept = std::make_unique<KeptData>();
  const bool ok = format->read(file, "'" + path + "'", &read, error);
  std::fclose(file);
  if (ok) *picture = std::move(read);
  return ok;
}

Picture plain_png_picture(std::unique_ptr<host_platform::OwnedBitmap> pixels) {
  Picture picture;
  picture.pixels = std::move(pixels);
  picture.format = &kPngFormat;
  picture.kept = std::make_unique<KeptData>();
  return picture;
}

const char* result_extension(const Picture& picture) { return picture.format->extension; }

// `original` needs a format, which a default-constructed Picture lacks; missing kept data is
// allowed and counts as empty.
bool write_result(std::FILE* file, const Picture& original, host_platform::OwnedBitmap& pixels,
                  const WriteOptions& options, std::string* error) {
  static const KeptData kNothing;
  const KeptData& kept = original.kept != nullptr ? *original.kept : kNothing;
  return original.format->write(file, kept, pixels, options, error);
}

// One original plus one bitmap per writer, and the largest buffers of any format, as all results
// of a picture share its format. For 4000x3000, 3 results and 2 threads: 48,000,000 bytes of
// pixels, 2 writers, so 144,000,000 for bitmaps, plus at least the 674,097,152 of two WebP
// writers.
uint64_t conversion_memory(uint32_t width, uint32_t height, unsigned results, unsigned threads) {
  const uint64_t pixels = 4 * uint64_t{width} * height;
  const unsigned writers = std::max(1u, std::min(results, threads));
  const uint64_t buffers = std::max({png_write_memory(width, height, threads),
                                     writers * jpeg_write_memory(width, height),
                                     writers * webp_write_memory(width, height),
                                     writers * tiff_write_memory(width, height)});
  return pixels * (1 + writers) + buffers;
}

// The shared checks.

std::string size_problem(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return "picture has no pixels";
  if (width > kMaxSide || height > kMaxSide) {
    return "picture is wider or taller than " + std::to_string(kMaxSide) + " pixels";
  }
  // Multiplied only once both sides are known to be within kMaxSide, so huge claimed sizes never
  // reach the product.
  if (width * height > kMaxPixels) {
    return "picture of " + std::to_string(width) + "x" + std::to_string(height) +
           " pixels is too large (at most " + std::to_string(kMaxPixels) + " pixels)";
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
    unsigned colour = 0, alpha = 0xff;
    for (uint32_t x = 0; x < info.width; ++x, p += 4) {
      // Zero only while red, green and blue are equal: 10, 10, 11 gives 0 | 1, and the OR keeps
      // that bit for the rest of the row. The AND likewise drops below 0xff at the first pixel
      // that is not opaque.
      colour |= static_cast<unsigned>((p[0] ^ p[1]) | (p[1] ^ p[2]));
      alpha &= p[3];
    }
    gray = gray && colour == 0;
    opaque = opaque && alpha == 0xff;
  }
  return {gray, opaque};
}

// The colour space is the four-character code at bytes 16 to 19 of the profile header, "RGB "
// reading as 0x52474220. An empty or shorter profile gives 0.
uint32_t icc_colour_space(const std::vector<uint8_t>& icc) {
  return icc.size() >= 20 ? big_endian_32(icc.data() + 16) : 0;
}

Storage choose_storage(host_platform::OwnedBitmap& pixels, const KeptData& kept) {
  const PixelContent content = pixel_content(pixels);
  const uint32_t space = icc_colour_space(kept.icc);
  Storage storage;
  // Gray pixels under an RGB profile stay RGB, because that profile could not describe gray
  // samples.
  storage.gray = content.gray && (kept.icc.empty() || space == kIccGray);
  storage.alpha = !content.opaque;
  // A profile that does not match the stored samples is left out, such as a gray one on a picture
  // with coloured pixels.
  storage.with_icc = !kept.icc.empty() && space == (storage.gray ? kIccGray : kIccRgb);
  return storage;
}

// `out` must hold 2, 1, 3 or 4 bytes a pixel, in the order of the branches. Gray is taken from
// red, which is right only because choose_storage() found the three channels equal.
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

namespace {

// IFD0 of an EXIF TIFF structure: where its entries start and how many there
// are, with the structure's byte order; not valid when the header or IFD0
// does not fit in the bytes.
struct Ifd0 {
  bool valid = false;
  bool little = false;
  size_t entries = 0;  // offset of the first 12-byte entry
  uint32_t count = 0;

  // Builds the value from its lowest byte up; the big-endian bytes 01 12 give 0x12, then 0x01 <<
  // 8, so 0x0112. There is no bounds check: callers make sure that at + bytes fits.
  uint32_t read(const std::vector<uint8_t>& tiff, size_t at, int bytes) const {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      const uint32_t byte = tiff[at + (little ? i : bytes - 1 - i)];
      value |= byte << (8 * i);
    }
    return value;
  }
};

Ifd0 find_ifd0(const std::vector<uint8_t>& tiff) {
  Ifd0 ifd;
  if (tiff.size() < 8) return ifd;
  ifd.little = tiff[0] == 'I' && tiff[1] == 'I';
  const bool big = tiff[0] == 'M' && tiff[1] == 'M';
  if (!ifd.little && !big) return ifd;
  if (ifd.read(tiff, 2, 2) != 42) return ifd;
  const uint64_t start = ifd.read(tiff, 4, 4);
  if (start + 2 > tiff.size()) return ifd;
  ifd.count = ifd.read(tiff, start, 2);
  ifd.entries = start + 2;
  // `entries` and `count` stay set even when the table runs past the end, so entries may be read
  // only if `valid`. With IFD0 at 8 and 2 entries, they start at 10 and end at 34.
  ifd.valid = ifd.entries + 12 * uint64_t{ifd.count} <= tiff.size();
  return ifd;
}

constexpr uint32_t kOrientationTag = 0x0112;
constexpr uint32_t kShortType = 3;

// Where IFD0's orientation value (a SHORT held in its entry) is, or 0.
size_t orientation_at(const std::vector<uint8_t>& tiff, const Ifd0& ifd) {
  if (!ifd.valid) return 0;
  for (uint32_t i = 0; i < ifd.count; ++i) {
    const size_t entry = ifd.entries + 12 * size_t{i};
    if (ifd.read(tiff, entry, 2) != kOrientationTag) continue;
    if (ifd.read(tiff, entry + 2, 2) != kShortType || ifd.read(tiff, entry + 4, 4) != 1) return 0;
    // The value field follows the tag, type and count. This offset is at least 10, so 0 can stand
    // for "not found".
    return entry + 8;
  }
  return 0;
}

}  // namespace

void drop_exif_thumbnail(std::vector<uint8_t>& tiff) {
  const Ifd0 ifd = find_ifd0(tiff);
  if (ifd.entries == 0) return;
  // The four bytes after the last entry point to the next IFD, where EXIF keeps its thumbnail.
  // Zero ends the chain in either byte order; the thumbnail's own bytes stay where they are.
  const uint64_t link = ifd.entries + 12 * uint64_t{ifd.count};
  if (link + 4 > tiff.size()) return;
  std::memset(tiff.data() + link, 0, 4);
}

// Missing, malformed or out-of-range values all count as 1, the upright orientation.
unsigned exif_orientation(const std::vector<uint8_t>& tiff) {
  const Ifd0 ifd = find_ifd0(tiff);
  const size_t at = orientation_at(tiff, ifd);
  if (at == 0) return 1;
  const uint32_t value = ifd.read(tiff, at, 2);
  return value >= 1 && value <= 8 ? value : 1;
}

// Changes an existing entry only and adds none. Orientation 6 is stored as 06 00 in little-endian
// files and 00 06 in big-endian ones.
void set_exif_orientation(std::vector<uint8_t>& tiff, unsigned orientation) {
  const Ifd0 ifd = find_ifd0(tiff);
  const size_t at = orientation_at(tiff, ifd);
  if (at == 0) return;
  tiff[at + (ifd.little ? 0 : 1)] = static_cast<uint8_t>(orientation);
  tiff[at + (ifd.little ? 1 : 0)] = 0;
}

// Leaves the file at its start, so call it before reading. 0 means empty or not seekable, which
// read_webp takes as "not known".
uint64_t file_size(std::FILE* file) {
  if (fseeko(file, 0, SEEK_END) != 0) return 0;
  const off_t end = ftello(file);
  if (fseeko(file, 0, SEEK_SET) != 0 || end < 0) return 0;
  return static_cast<uint64_t>(end);
}

// The caller owns the bitmap. Lack of memory comes back as null, so readers can report it as an
// ordinary error.
host_platform::OwnedBitmap* new_bitmap(uint32_t width, uint32_t height) noexcept {
  try {
    return new host_platform::OwnedBitmap(width, height);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace brenvik_tool
