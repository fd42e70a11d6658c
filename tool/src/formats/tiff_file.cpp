// TIFF files through libtiff: the first page, gray, RGB or palette, with or
// without alpha, 1 to 16 bits a sample, in strips or tiles, with any
// compression libtiff decodes (none, LZW, deflate, JPEG and more), read as
// RGBA with its ICC profile, XMP, resolution, orientation and EXIF
// directory; results written as 8-bit deflate-compressed TIFFs.
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#include "picture_format.h"

namespace brenvik_tool {
namespace {

// The most libtiff may take in one allocation: a strip's or a tile's data,
// a tag's values. Rows are read one at a time, and a row of 16-bit RGBA is
// 128 KiB at 16384 pixels, so real files' strips and tiles fit many times
// over, while a header cannot claim gigabytes.
constexpr tmsize_t kMaxAllocation = tmsize_t{64} << 20;  // the messages say 64 MiB

// Results: deflate with the horizontal predictor, in strips of about this
// many bytes of pixels. On a 12 MP photograph's three results (AMD EPYC,
// Zen 5, two cores) LZW with the predictor wrote 50.9 MB in 1.6 s; deflate
// level 1 48.9 MB in 1.1 s, level 4 45.5 MB in 1.5 s, level 6 44.4 MB in
// 2.6 s.
constexpr size_t kStripBytes = size_t{256} << 10;
constexpr int kDeflateLevel = 4;

// What libtiff reported while it read or wrote one file.
struct Messages {
  std::string error;  // the first error
  std::string last;   // and the last: why a directory could not be read at all
};

int on_error(TIFF* tiff, void* user, const char*, const char* format, va_list arguments) {
  auto* messages = static_cast<Messages*>(user);
  char text[256];
  std::vsnprintf(text, sizeof text, format, arguments);
  // One line: some messages run over two ("Improper JPEG sampling factors
  // 2,2\nApparently should be 1,1.").
  for (char* c = text; *c != '\0'; ++c) {
    if (*c == '\n' || *c == '\r') *c = ' ';
  }
  messages->last = text;
  // Some messages start with the file's name, which ours give already.
  const std::string name = tiff != nullptr ? std::string(TIFFFileName(tiff)) + ": " : "";
  if (!name.empty() && messages->last.compare(0, name.size(), name) == 0) {
    messages->last.erase(0, name.size());
  }
  // Some go on over several lines; a refusal is one.
  std::string line;
  for (const char c : messages->last) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      line += c;
    } else if (!line.empty() && line.back() != ' ') {
      line += ' ';
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  messages->last = line;
  if (messages->error.empty()) messages->error = messages->last;
  return 1;  // handled: libtiff prints nothing itself
}

// Warnings are of tags and layout libtiff copes with, and are dropped,
// except libjpeg's: those say the decoder made up pixels for data it could
// not read (the data ends early, a corrupt segment).
int on_warning(TIFF* tiff, void* user, const char* module, const char* format, va_list arguments) {
  if (module != nullptr && std::strcmp(module, "JPEGLib") == 0) {
    return on_error(tiff, user, module, format, arguments);
  }
  return 1;
}

// libtiff's file access, on the stdio stream of the file read or written.
// A result's stream is write-only: libtiff does not read back what it
// writes, but seeks back to link the directory.
tmsize_t stream_read(thandle_t handle, void* buffer, tmsize_t size) {
  return static_cast<tmsize_t>(
      std::fread(buffer, 1, static_cast<size_t>(size), static_cast<std::FILE*>(handle)));
}
tmsize_t stream_write(thandle_t handle, void* buffer, tmsize_t size) {
  return static_cast<tmsize_t>(
      std::fwrite(buffer, 1, static_cast<size_t>(size), static_cast<std::FILE*>(handle)));
}
toff_t stream_seek(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<std::FILE*>(handle);
  if (offset > static_cast<toff_t>(INT64_MAX) ||
      fseeko(file, static_cast<off_t>(offset), whence) != 0) {
    return static_cast<toff_t>(-1);
  }
  return static_cast<toff_t>(ftello(file));
}
// By seeking, not fstat: a stream in memory has no descriptor.
toff_t stream_size(thandle_t handle) {
  auto* file = static_cast<std::FILE*>(handle);
  const off_t at = ftello(file);
  if (at < 0 || fseeko(file, 0, SEEK_END) != 0) return 0;
  const off_t size = ftello(file);
  return fseeko(file, at, SEEK_SET) == 0 && size > 0 ? static_cast<toff_t>(size) : 0;
}
int no_close(thandle_t) { return 0; }
int no_map(thandle_t, void**, toff_t*) { return 0; }
void no_unmap(thandle_t, void*, toff_t) {}

// A result's file. libtiff seeks back to finish what it has written, then
// writes on at the end: a file on disk takes that; a pipe does not, nor does
// a stream in memory (open_memstream ends where the last write did), so for
// those the TIFF is made in memory and written out in one go.
struct Output {
  std::FILE* file = nullptr;
  bool in_memory = false;
  std::vector<uint8_t> bytes;
  size_t at = 0;
};

tmsize_t output_read(thandle_t handle, void* buffer, tmsize_t size) {
  auto* out = static_cast<Output*>(handle);
  if (!out->in_memory) return stream_read(out->file, buffer, size);
  const size_t count =
      std::min(static_cast<size_t>(size), out->bytes.size() - std::min(out->at, out->bytes.size()));
  if (count > 0) std::memcpy(buffer, out->bytes.data() + out->at, count);
  out->at += count;
  return static_cast<tmsize_t>(count);
}
tmsize_t output_write(thandle_t handle, void* buffer, tmsize_t size) {
  auto* out = static_cast<Output*>(handle);
  if (!out->in_memory) return stream_write(out->file, buffer, size);
  const size_t count = static_cast<size_t>(size);
  try {
    if (out->at + count > out->bytes.size()) out->bytes.resize(out->at + count);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::memcpy(out->bytes.data() + out->at, buffer, count);
  out->at += count;
  return size;
}
toff_t output_seek(thandle_t handle, toff_t offset, int whence) {
  auto* out = static_cast<Output*>(handle);
  if (!out->in_memory) return stream_seek(out->file, offset, whence);
  const toff_t base = whence == SEEK_CUR ? out->at : whence == SEEK_END ? out->bytes.size() : 0;
  if (offset > (uint64_t{1} << 40) - base) return static_cast<toff_t>(-1);
  out->at = static_cast<size_t>(base + offset);
  return out->at;
}
toff_t output_size(thandle_t handle) {
  auto* out = static_cast<Output*>(handle);
  return out->in_memory ? out->bytes.size() : stream_size(out->file);
}

// libtiff's options for one file: its messages to `messages`, and the
// allocation bound.
struct Options {
  explicit Options(Messages* messages) : options(TIFFOpenOptionsAlloc()) {
    if (options == nullptr) return;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, messages);
  }
  ~Options() { TIFFOpenOptionsFree(options); }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  TIFFOpenOptions* options;
};

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// EXIF, carried between a TIFF's own EXIF directory and the EXIF TIFF
// structure the other formats hold (KeptData::exif): IFD0 with the
// orientation and links to the EXIF and GPS directories. The directories'
// entries are copied as they are, in their byte order, their values moved;
// the link to the interoperability directory and the maker note, whose
// offsets point into the file it came from, are left out.
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kExifIfdTag = 0x8769;
constexpr uint16_t kGpsIfdTag = 0x8825;
constexpr uint16_t kInteroperabilityIfdTag = 0xa005;
constexpr uint16_t kMakerNoteTag = 0x927c;
constexpr uint16_t kAscii = 2, kShort = 3, kLong = 4;
// IFD0's text tags, which a TIFF holds as tags of its page: who made the
// picture, with what, when, under what copyright. In tag order, around the
// orientation.
constexpr uint16_t kTextTags[] = {TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE,    TIFFTAG_MODEL,
                                  TIFFTAG_SOFTWARE,         TIFFTAG_DATETIME, TIFFTAG_ARTIST,
                                  TIFFTAG_COPYRIGHT};
// As much as a JPEG's APP1 marker holds, and entries to match.
constexpr size_t kMaxExifBytes = 65533;
constexpr uint32_t kMaxExifEntries = 1000;
constexpr size_t kMaxTextBytes = 16384;  // of kTextTags, beside the directory

struct IfdEntry {
  uint16_t tag = 0, type = 0;
  uint32_t count = 0;
  std::vector<uint8_t> value;  // count values, in the structure's byte order
};

size_t type_size(uint16_t type) {
  static const uint8_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return type < sizeof kSizes ? kSizes[type] : 0;
}

uint32_t get(const uint8_t* p, int bytes, bool little) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint32_t{p[little ? i : bytes - 1 - i]} << (8 * i);
  return value;
}

void put(std::vector<uint8_t>& out, uint32_t value, int bytes, bool little) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * (little ? i : bytes - 1 - i))));
  }
}

// Reads `size` bytes at `at` of the structure; false when they are not all there.
using ReadAt = bool (*)(const void* source, uint64_t at, size_t size, uint8_t* out);

// The entries of the classic-TIFF IFD at `at`; false when it cannot be read
// whole within the bounds above.
bool read_ifd(ReadAt read_at, const void* source, bool little, uint64_t at,
              std::vector<IfdEntry>* entries) {
  uint8_t count_bytes[2];
  if (!read_at(source, at, 2, count_bytes)) return false;
  const uint32_t count = get(count_bytes, 2, little);
  if (count == 0 || count > kMaxExifEntries) return false;
  std::vector<uint8_t> raw(12 * size_t{count});
  if (!read_at(source, at + 2, raw.size(), raw.data())) return false;
  size_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = raw.data() + 12 * size_t{i};
    IfdEntry entry;
    entry.tag = static_cast<uint16_t>(get(e, 2, little));
    entry.type = static_cast<uint16_t>(get(e + 2, 2, little));
    entry.count = get(e + 4, 4, little);
    const uint64_t size = uint64_t{type_size(entry.type)} * entry.count;
    if (size == 0 || entry.tag == kExifIfdTag || entry.tag == kGpsIfdTag ||
        entry.tag == kInteroperabilityIfdTag || entry.tag == kMakerNoteTag) {
      continue;
    }
    total += size;
    if (total > kMaxExifBytes) return false;
    entry.value.resize(static_cast<size_t>(size));
    if (size <= 4) {
      std::memcpy(entry.value.data(), e + 8, entry.value.size());
    } else if (!read_at(source, get(e + 8, 4, little), entry.value.size(), entry.value.data())) {
      return false;
    }
    entries->push_back(std::move(entry));
  }
  return true;
}

// `entries` as an IFD placed at offset `base`, its values after it.
std::vector<uint8_t> write_ifd(const std::vector<IfdEntry>& entries, bool little, uint32_t base) {
  std::vector<uint8_t> ifd, data;
  const uint32_t data_at = base + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
  put(ifd, static_cast<uint32_t>(entries.size()), 2, little);
  for (const IfdEntry& entry : entries) {
    put(ifd, entry.tag, 2, little);
    put(ifd, entry.type, 2, little);
    put(ifd, entry.count, 4, little);
    if (entry.value.size() <= 4) {
      ifd.insert(ifd.end(), entry.value.begin(), entry.value.end());
      ifd.resize(ifd.size() + 4 - entry.value.size());
    } else {
      put(ifd, data_at + static_cast<uint32_t>(data.size()), 4, little);
      data.insert(data.end(), entry.value.begin(), entry.value.end());
      if (data.size() % 2 != 0) data.push_back(0);  // values start on a word
    }
  }
  put(ifd, 0, 4, little);  // no next IFD
  ifd.insert(ifd.end(), data.begin(), data.end());
  return ifd;
}

// The EXIF structure of IFD0's text entries (kTextTags), an orientation
// (1: none) and an EXIF directory's entries; empty when there is none.
std::vector<uint8_t> make_exif(bool little, const std::vector<IfdEntry>& texts,
                               uint16_t orientation, const std::vector<IfdEntry>& directory,
                               const std::vector<IfdEntry>& gps) {
  std::vector<IfdEntry> ifd0;
  for (const IfdEntry& text : texts) {
    if (text.tag < kOrientationTag) ifd0.push_back(text);
  }
  if (orientation != 1) {
    IfdEntry entry{kOrientationTag, kShort, 1, {}};
    put(entry.value, orientation, 2, little);
    ifd0.push_back(entry);
  }
  for (const IfdEntry& text : texts) {
    if (text.tag > kOrientationTag) ifd0.push_back(text);
  }
  // The directories follow IFD0 and its values, the EXIF directory first;
  // a link's value fits in its entry, so no size depends on where they go.
  if (!directory.empty()) ifd0.push_back(IfdEntry{kExifIfdTag, kLong, 1, {0, 0, 0, 0}});
  if (!gps.empty()) ifd0.push_back(IfdEntry{kGpsIfdTag, kLong, 1, {0, 0, 0, 0}});
  if (ifd0.empty()) return {};
  uint32_t at = 8 + static_cast<uint32_t>(write_ifd(ifd0, little, 8).size());
  for (IfdEntry& entry : ifd0) {
    if (entry.tag != kExifIfdTag && entry.tag != kGpsIfdTag) continue;
    entry.value.clear();
    put(entry.value, at, 4, little);
    if (entry.tag == kExifIfdTag) at += static_cast<uint32_t>(write_ifd(directory, little, at).size());
  }
  std::vector<uint8_t> exif;
  exif.push_back(little ? 'I' : 'M');
  exif.push_back(little ? 'I' : 'M');
  put(exif, 42, 2, little);
  put(exif, 8, 4, little);
  const std::vector<IfdEntry>* const ifds[] = {&ifd0, &directory, &gps};
  for (const std::vector<IfdEntry>* ifd : ifds) {
    if (ifd->empty()) continue;
    const std::vector<uint8_t> block = write_ifd(*ifd, little, static_cast<uint32_t>(exif.size()));
    exif.insert(exif.end(), block.begin(), block.end());
  }
  return exif;
}

bool read_from_stream(const void* source, uint64_t at, size_t size, uint8_t* out) {
  auto* file = static_cast<std::FILE*>(const_cast<void*>(source));
  return at <= static_cast<uint64_t>(INT64_MAX) &&
         fseeko(file, static_cast<off_t>(at), SEEK_SET) == 0 &&
         std::fread(out, 1, size, file) == size;
}

bool read_from_bytes(const void* source, uint64_t at, size_t size, uint8_t* out) {
  const auto* bytes = static_cast<const std::vector<uint8_t>*>(source);
  if (at > bytes->size() || size > bytes->size() - at) return false;
  std::memcpy(out, bytes->data() + at, size);
  return true;
}

// The entries of the directory IFD0 of an EXIF structure links to by `link`
// (the EXIF or the GPS directory), and the structure's byte order; empty
// when it has none or it cannot be read.
std::vector<IfdEntry> linked_directory(const std::vector<uint8_t>& exif, uint16_t link,
                                       bool* little) {
  std::vector<IfdEntry> directory;
  if (exif.size() < 8 || (exif[0] != 'I' && exif[0] != 'M') || exif[1] != exif[0]) return directory;
  *little = exif[0] == 'I';
  const uint32_t ifd0 = get(exif.data() + 4, 4, *little);
  uint8_t count_bytes[2];
  if (!read_from_bytes(&exif, ifd0, 2, count_bytes)) return directory;
  const uint32_t count = get(count_bytes, 2, *little);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t e[12];
    if (!read_from_bytes(&exif, ifd0 + 2 + 12 * uint64_t{i}, 12, e)) break;
    if (get(e, 2, *little) != link) continue;
    if (!read_ifd(read_from_bytes, &exif, *little, get(e + 8, 4, *little), &directory)) {
      directory.clear();
    }
    break;
  }
  return directory;
}

// IFD0's text entries (kTextTags) of an EXIF structure, as strings;
// empty when it has none or it cannot be read.
std::vector<std::pair<uint16_t, std::string>> exif_texts(const std::vector<uint8_t>& exif) {
  std::vector<std::pair<uint16_t, std::string>> texts;
  if (exif.size() < 8 || (exif[0] != 'I' && exif[0] != 'M') || exif[1] != exif[0]) return texts;
  const bool little = exif[0] == 'I';
  const uint32_t ifd0 = get(exif.data() + 4, 4, little);
  uint8_t count_bytes[2];
  if (!read_from_bytes(&exif, ifd0, 2, count_bytes)) return texts;
  const uint32_t count = get(count_bytes, 2, little);
  for (uint32_t i = 0; i < count && i < kMaxExifEntries; ++i) {
    uint8_t e[12];
    if (!read_from_bytes(&exif, ifd0 + 2 + 12 * uint64_t{i}, 12, e)) break;
    const uint16_t tag = static_cast<uint16_t>(get(e, 2, little));
    const uint32_t size = get(e + 4, 4, little);
    if (std::find(std::begin(kTextTags), std::end(kTextTags), tag) == std::end(kTextTags) ||
        get(e + 2, 2, little) != kAscii || size == 0 || size > exif.size()) {
      continue;
    }
    std::string text(size, '\0');
    auto* out = reinterpret_cast<uint8_t*>(&text[0]);
    if (size <= 4) {
      std::memcpy(out, e + 8, size);
    } else if (!read_from_bytes(&exif, get(e + 8, 4, little), size, out)) {
      continue;
    }
    text.resize(std::strlen(text.c_str()));  // up to its NUL
    if (!text.empty()) texts.emplace_back(tag, std::move(text));
  }
  return texts;
}

// How the first page's samples become RGBA.
struct Layout {
  uint32_t width = 0, height = 0;
  uint16_t bits = 0;
  uint16_t samples = 0;  // per pixel
  uint16_t photometric = 0;
  bool separate = false;  // planar: one plane a sample
  bool alpha = false;
  bool premultiplied = false;
  int byte_of[8] = {};  // where sample s goes in an RGBA pixel; -1: left out
  std::vector<uint8_t> palette;  // RGB of each of the 2^bits entries
  // YCbCr not compressed as JPEG (subsampled), and old-style JPEG: read
  // through libtiff's RGBA interface, which converts them.
  bool through_rgba = false;
};

// The reason the page cannot be converted, or empty; fills `layout`.
std::string describe(TIFF* tiff, Layout* layout) {
  uint16_t compression = COMPRESSION_NONE, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout->bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout->samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &layout->photometric)) {
    return "it does not say how its samples make colours";
  }
  layout->separate = planar == PLANARCONFIG_SEPARATE;
  uint16_t& photometric = layout->photometric;
  if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
    // libjpeg turns the JPEG's YCbCr into RGB.
    TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    photometric = PHOTOMETRIC_RGB;
  }
  if (compression == COMPRESSION_OJPEG ||
      (photometric == PHOTOMETRIC_YCBCR && layout->bits == 8 && layout->samples == 3)) {
    char why[1024] = "";
    if (!TIFFRGBAImageOK(tiff, why)) return "libtiff cannot convert its samples to RGB";
    layout->through_rgba = true;
    return std::string();
  }
  int colours = 0;
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_PALETTE:
      colours = 1;
      break;
    case PHOTOMETRIC_RGB:
      colours = 3;
      break;
    case PHOTOMETRIC_SEPARATED:
      return "it is a CMYK TIFF, which brenvik does not convert";
    default:
      return "its colour model (TIFF photometric " + std::to_string(photometric) +
             ") is not gray, RGB or palette";
  }
  if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) {
    return "its samples are not unsigned integers";
  }
  const uint16_t bits = layout->bits;
  if (bits < 1 || bits > 16) {
    return "it has " + std::to_string(bits) + "-bit samples (brenvik reads 1 to 16 bits)";
  }
  if (layout->samples < colours || layout->samples > 8)
    return "its samples per pixel do not fit its colours";

  // The first sample beyond the colours is alpha; more are left out.
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  layout->alpha = layout->samples > colours;
  layout->premultiplied =
      layout->alpha && extra_count > 0 && extra != nullptr && extra[0] == EXTRASAMPLE_ASSOCALPHA;
  for (int s = 0; s < 8; ++s) layout->byte_of[s] = -1;
  for (int s = 0; s < colours; ++s) layout->byte_of[s] = s;
  if (layout->alpha) layout->byte_of[colours] = 3;

  if (photometric == PHOTOMETRIC_PALETTE) {
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue)) return "its palette is missing";
    const int entries = 1 << bits;
    // Old writers stored 8-bit values; libtiff's RGBA reader takes a map
    // with no value above 255 for one, and so does this.
    bool eight_bit = true;
    for (int i = 0; i < entries; ++i)
      eight_bit = eight_bit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
    layout->palette.resize(3 * size_t(entries));
    for (int i = 0; i < entries; ++i) {
      const uint16_t rgb[3] = {red[i], green[i], blue[i]};
      for (int c = 0; c < 3; ++c) {
        layout->palette[3 * size_t(i) + c] = static_cast<uint8_t>(eight_bit ? rgb[c] : rgb[c] >> 8);
      }
    }
  }
  return std::string();
}

// Sample `index` of a row of samples packed at `bits` bits each, the
// first bit the highest (TIFF's order for every depth but 16, which libtiff
// gives in this machine's byte order).
inline unsigned sample_at(const uint8_t* in, size_t index, unsigned bits) {
  if (bits == 16) {
    uint16_t value;
    std::memcpy(&value, in + 2 * index, 2);
    return value;
  }
  const size_t bit = index * bits;
  const unsigned skip = bit & 7, bytes = (skip + bits + 7) / 8;  // 3 at most
  uint32_t window = 0;
  for (unsigned i = 0; i < bytes; ++i) window = window << 8 | in[(bit >> 3) + i];
  return (window >> (8 * bytes - skip - bits)) & ((1u << bits) - 1);
}

// Puts `count` pixels of one buffer row (`stride` samples a pixel, the
// first being sample `first`) into the RGBA row `out` from pixel `x`, each
// sample rounded to 8 bits as libpng does; a palette index becomes its
// colour. Gray levels go to red; finish() completes the pixels.
void unpack(const Layout& layout, const uint8_t* in, uint32_t count, int stride, int first,
            uint32_t x, uint8_t* out) {
  out += 4 * size_t{x};
  const unsigned bits = layout.bits, top = (1u << bits) - 1;
  const bool palette = layout.photometric == PHOTOMETRIC_PALETTE;
  for (int s = 0; s < stride; ++s) {
    const int to = layout.byte_of[first + s];
    if (to < 0) continue;
    if (palette && to == 0) {
      for (uint32_t i = 0; i < count; ++i) {
        const unsigned index = sample_at(in, size_t{i} * stride + s, bits);
        std::memcpy(out + 4 * size_t{i}, &layout.palette[3 * size_t{index}], 3);
      }
    } else if (bits == 8) {
      for (uint32_t i = 0; i < count; ++i) out[4 * i + to] = in[size_t{i} * stride + s];
    } else if (bits == 16) {
      for (uint32_t i = 0; i < count; ++i) {
        const unsigned value = sample_at(in, size_t{i} * stride + s, 16);
        out[4 * i + to] = static_cast<uint8_t>((value * 255u + 32895u) >> 16);
      }
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        const unsigned value = sample_at(in, size_t{i} * stride + s, bits);
        out[4 * i + to] = static_cast<uint8_t>((value * 255u + top / 2) / top);
      }
    }
  }
}

void finish(const Layout& layout, uint8_t* row, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, row += 4) {
    if (layout.photometric != PHOTOMETRIC_RGB && layout.photometric != PHOTOMETRIC_PALETTE) {
      const uint8_t level = layout.photometric == PHOTOMETRIC_MINISWHITE
                                ? static_cast<uint8_t>(255 - row[0])
                                : row[0];
      row[0] = row[1] = row[2] = level;
    }
    if (!layout.alpha) {
      row[3] = 255;
    } else if (layout.premultiplied) {
      // The tool's pixels are straight (unassociated) alpha, as in PNG.
      const unsigned a = row[3];
      for (int c = 0; c < 3; ++c) {
        row[c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (row[c] * 255u + a / 2) / a));
      }
    }
  }
}

// The page through libtiff's RGBA interface, in its stored order (the
// orientation is applied later, as for every format), straight into the
// bitmap, whose rows are the interface's raster.
bool read_through_rgba(TIFF* tiff, host_platform::OwnedBitmap& bitmap) {
  TIFFRGBAImage image;
  char why[1024] = "";
  if (!TIFFRGBAImageBegin(&image, tiff, 1, why)) return false;
  image.req_orientation = image.orientation;
  const AndroidBitmapInfo& info = bitmap.bitmap.info;
  static_assert(sizeof(uint32_t) == 4, "a raster pixel is an RGBA pixel");
  const bool ok = TIFFRGBAImageGet(&image, reinterpret_cast<uint32_t*>(bitmap.pixel(0, 0)),
                                   info.width, info.height) != 0;
  TIFFRGBAImageEnd(&image);
  if (!ok) return false;
  // Packed as A, B, G, R from the highest byte: R, G, B, A in memory on
  // this little-endian machine, which is what the bitmap holds.
  for (uint32_t y = 0; y < info.height; ++y) {
    uint8_t* row = bitmap.pixel(0, y);
    for (uint32_t x = 0; x < info.width; ++x) {
      uint32_t packed;
      std::memcpy(&packed, row + 4 * size_t{x}, 4);
      const uint8_t rgba[4] = {static_cast<uint8_t>(TIFFGetR(packed)),
                               static_cast<uint8_t>(TIFFGetG(packed)),
                               static_cast<uint8_t>(TIFFGetB(packed)),
                               static_cast<uint8_t>(TIFFGetA(packed))};
      std::memcpy(row + 4 * size_t{x}, rgba, 4);
    }
  }
  return true;
}

// Reads the page's samples into `bitmap`; false when libtiff fails (its
// message is in the file's Messages) or, saying why in `problem`, when the
// page's layout is one that cannot be read.
bool read_pixels(TIFF* tiff, const Layout& layout, const Messages& messages,
                 host_platform::OwnedBitmap& bitmap, std::string* problem) {
  if (layout.through_rgba) return read_through_rgba(tiff, bitmap);
  const uint16_t planes = layout.separate ? layout.samples : 1;
  const int stride = layout.separate ? 1 : layout.samples;
  std::vector<uint8_t> buffer;
  if (TIFFIsTiled(tiff)) {
    uint32_t tile_width = 0, tile_height = 0;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_height);
    const tmsize_t size = TIFFTileSize(tiff), row_size = TIFFTileRowSize(tiff);
    if (tile_width == 0 || tile_height == 0 || size <= 0) return false;
    if (size > kMaxAllocation) {
      *problem = "its tiles are larger than 64 MiB";
      return false;
    }
    buffer.resize(static_cast<size_t>(size));
    for (uint16_t plane = 0; plane < planes; ++plane) {
      if (layout.separate && layout.byte_of[plane] < 0) continue;
      for (uint32_t y = 0; y < layout.height; y += tile_height) {
        for (uint32_t x = 0; x < layout.width; x += tile_width) {
          // The first error refuses the picture: the tiles after it are not
          // decoded (a file of a thousand tiles that each warn).
          if (TIFFReadTile(tiff, buffer.data(), x, y, 0, plane) < 0 || !messages.error.empty()) {
            return false;
          }
          const uint32_t rows = std::min(tile_height, layout.height - y);
          const uint32_t count = std::min(tile_width, layout.width - x);
          for (uint32_t r = 0; r < rows; ++r) {
            unpack(layout, buffer.data() + r * size_t(row_size), count, stride, plane, x,
                   bitmap.pixel(0, y + r));
          }
        }
      }
    }
  } else {
    // Row by row: libtiff reads a strip's data as the rows need it.
    const tmsize_t size = TIFFScanlineSize(tiff);
    if (size <= 0) return false;
    buffer.resize(static_cast<size_t>(size));
    for (uint16_t plane = 0; plane < planes; ++plane) {
      if (layout.separate && layout.byte_of[plane] < 0) continue;
      for (uint32_t y = 0; y < layout.height; ++y) {
        if (TIFFReadScanline(tiff, buffer.data(), y, plane) < 0 || !messages.error.empty()) {
          return false;
        }
        unpack(layout, buffer.data(), layout.width, stride, plane, 0, bitmap.pixel(0, y));
      }
    }
  }
  for (uint32_t y = 0; y < layout.height; ++y) finish(layout, bitmap.pixel(0, y), layout.width);
  return true;
}

// Reads the EXIF directory through `file`, where libtiff has read the rest.
// Returns the names of text tags too long to keep ("ImageDescription"), or
// empty.
std::string keep_tags(TIFF* tiff, std::FILE* file, KeptData* kept) {
  uint32_t size = 0;
  void* data = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &size, &data) && data != nullptr) {
    keep_block(*kept, KeptBlock::kIcc, static_cast<const uint8_t*>(data), size);
  }
  if (TIFFGetField(tiff, TIFFTAG_XMLPACKET, &size, &data) && data != nullptr) {
    keep_block(*kept, KeptBlock::kXmp, static_cast<const uint8_t*>(data), size);
  }
  // IPTC: its own tag (Photoshop writes it as LONGs, libtiff gives bytes),
  // else Photoshop's image resources, where it is resource 0x0404.
  if (TIFFGetField(tiff, TIFFTAG_RICHTIFFIPTC, &size, &data) && data != nullptr) {
    keep_block(*kept, KeptBlock::kIptc, static_cast<const uint8_t*>(data), size);
  } else if (TIFFGetField(tiff, TIFFTAG_PHOTOSHOP, &size, &data) && data != nullptr) {
    const std::vector<uint8_t> iptc =
        iptc_of_photoshop_resources(static_cast<const uint8_t*>(data), size);
    keep_block(*kept, KeptBlock::kIptc, iptc.data(), iptc.size());
  }
  float x_resolution = 0, y_resolution = 0;
  uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
  if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x_resolution) &&
      TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y_resolution) && x_resolution >= 0.5f &&
      y_resolution >= 0.5f && x_resolution < 65535.5f && y_resolution < 65535.5f &&
      (unit == RESUNIT_INCH || unit == RESUNIT_CENTIMETER)) {
    kept->density_unit = unit == RESUNIT_INCH ? 1 : 2;
    kept->x_density = static_cast<uint16_t>(x_resolution + 0.5f);
    kept->y_density = static_cast<uint16_t>(y_resolution + 0.5f);
  }
  // The orientation, a tag of the page itself, goes with the EXIF
  // directory's tags, so that it means the same in every format: kept, never
  // applied to the pixels. A directory that cannot be read is left out.
  uint16_t orientation = ORIENTATION_TOPLEFT;
  if (!TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation) || orientation < 1 ||
      orientation > 8) {
    orientation = ORIENTATION_TOPLEFT;
  }
  const bool little = !TIFFIsBigEndian(tiff);
  std::vector<IfdEntry> directory;
  uint64_t exif_at = 0;
  if (!TIFFIsBigTIFF(tiff) && TIFFGetField(tiff, TIFFTAG_EXIFIFD, &exif_at) &&
      !read_ifd(read_from_stream, file, little, exif_at, &directory)) {
    directory.clear();
  }
  std::vector<IfdEntry> gps;
  uint64_t gps_at = 0;
  if (!TIFFIsBigTIFF(tiff) && TIFFGetField(tiff, TIFFTAG_GPSIFD, &gps_at) &&
      !read_ifd(read_from_stream, file, little, gps_at, &gps)) {
    gps.clear();
  }
  std::vector<IfdEntry> texts;
  size_t text_bytes = 0;
  std::vector<std::string> too_long;
  for (const uint16_t tag : kTextTags) {
    const char* text = nullptr;
    if (!TIFFGetField(tiff, tag, &text) || text == nullptr || *text == '\0') continue;
    const size_t size = std::strlen(text) + 1;
    // The EXIF must still fit a JPEG's APP1: a text too long is left out,
    // the others kept.
    if (text_bytes + size > kMaxTextBytes) {
      too_long.push_back(TIFFFieldName(TIFFFieldWithTag(tiff, tag)));
      continue;
    }
    text_bytes += size;
    IfdEntry entry{tag, kAscii, static_cast<uint32_t>(size), {}};
    entry.value.assign(text, text + size);
    texts.push_back(std::move(entry));
  }
  kept->exif = make_exif(little, texts, orientation, directory, gps);
  std::string note;
  for (size_t i = 0; i < too_long.size(); ++i) {
    note += (i == 0 ? "" : i + 1 == too_long.size() ? " and " : ", ") + too_long[i];
  }
  return note;
}

bool sniff_tiff(const uint8_t* start, size_t size) {
  if (size < 4) return false;
  const bool little = start[0] == 'I' && start[1] == 'I' && start[3] == 0;
  const bool big = start[0] == 'M' && start[1] == 'M' && start[2] == 0;
  // 42: TIFF; 43: BigTIFF, which libtiff reads too.
  const uint8_t version = little ? start[2] : big ? start[3] : 0;
  return version == 42 || version == 43;
}

bool read_tiff(std::FILE* file, const std::string& quoted, Picture* picture, std::string* error) {
  Messages messages;
  Options options(&messages);
  if (options.options == nullptr) {
    *error = "cannot decode " + quoted + ": out of memory";
    return false;
  }
  // "m": no memory mapping, libtiff reads through the stream.
  TiffHandle tiff(TIFFClientOpenExt(quoted.c_str(), "rm", file, stream_read, stream_write,
                                    stream_seek, no_close, stream_size, no_map, no_unmap,
                                    options.options));
  std::string problem;
  std::unique_ptr<host_platform::OwnedBitmap> bitmap;
  Layout layout;
  if (tiff != nullptr) {
    // Errors libtiff read the directory past (a tag it could not make
    // sense of) leave the pixels whole; from here on, every error refuses
    // the picture.
    messages.error.clear();
    messages.last.clear();
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &layout.width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &layout.height);
    problem = size_problem(layout.width, layout.height);
    if (problem.empty()) problem = describe(tiff.get(), &layout);
    if (problem.empty()) {
      bitmap.reset(new_bitmap(layout.width, layout.height));
      if (bitmap == nullptr) problem = "out of memory";
    }
    if (problem.empty() &&
        (!read_pixels(tiff.get(), layout, messages, *bitmap, &problem) ||
         !messages.error.empty())) {
      bitmap.reset();
    }
  }
  if (bitmap == nullptr) {
    if (std::ferror(file)) {
      *error = "cannot read " + quoted + ": " + std::strerror(errno);
    } else {
      // Every seek clears the end-of-file flag: set, it tells of the last
      // read, the one libtiff gave up on.
      const std::string& libtiff = tiff == nullptr ? messages.last : messages.error;
      const std::string reason = !problem.empty()   ? problem
                                 : std::feof(file)  ? std::string("the file ends too early")
                                 : !libtiff.empty() ? libtiff
                                                    : std::string("the TIFF data is corrupt");
      *error = "cannot decode " + quoted + ": " + reason;
    }
    return false;
  }
  const std::string too_long = keep_tags(tiff.get(), file, picture->kept.get());
  if (!too_long.empty()) {
    picture->note = quoted + ": the results go without its " + too_long + ", longer than the " +
                    std::to_string(kMaxTextBytes >> 10) + " KB of text tags a result keeps";
  }
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &compression);
  picture->kept->lossless = compression != COMPRESSION_JPEG && compression != COMPRESSION_OJPEG;
  // Only the first directory is read: a file's page count is not looked
  // for, so a chain of a million pages costs nothing.
  if (!TIFFLastDirectory(tiff.get())) {
    picture->note += (picture->note.empty() ? "" : "; ") + quoted +
                     " has more than one page; only the first is converted";
  }
  picture->pixels = std::move(bitmap);
  return true;
}

// libtiff, reading a TIFF's EXIF or GPS directory, warns about every tag it
// does not know there (Windows' Padding and OffsetSchema, a maker's own) and
// about a text that does not end at its first NUL, as cameras pad theirs:
// a result's directory keeps the tags libtiff knows in it (`create` makes
// libtiff's kind of directory), each text cut after its first NUL. Left as
// it is when libtiff cannot say.
void keep_what_libtiff_reads(std::vector<IfdEntry>& directory, int (*create)(TIFF*)) {
  if (directory.empty()) return;
  Messages messages;
  Options options(&messages);
  Output scratch;
  scratch.in_memory = true;
  const std::unique_ptr<TIFF, void (*)(TIFF*)> exif(
      options.options == nullptr
          ? nullptr
          : TIFFClientOpenExt("exif", "w", &scratch, output_read, output_write, output_seek,
                              no_close, output_size, no_map, no_unmap, options.options),
      TIFFCleanup);
  if (exif == nullptr || create(exif.get()) != 0) return;
  directory.erase(std::remove_if(directory.begin(), directory.end(),
                                 [&](const IfdEntry& entry) {
                                   return TIFFFindField(exif.get(), entry.tag, TIFF_ANY) ==
                                          nullptr;
                                 }),
                  directory.end());
  for (IfdEntry& entry : directory) {
    if (entry.type != kAscii) continue;
    const auto nul = std::find(entry.value.begin(), entry.value.end(), 0);
    if (nul == entry.value.end()) {
      entry.value.push_back(0);
    } else {
      entry.value.erase(nul + 1, entry.value.end());
    }
    entry.count = static_cast<uint32_t>(entry.value.size());
  }
}

bool write_tiff(std::FILE* file, const KeptData& kept, host_platform::OwnedBitmap& image,
                const WriteOptions& write, std::string* error) {
  const AndroidBitmapInfo& info = image.bitmap.info;
  const Storage storage = choose_storage(image, kept, write.content);
  const uint16_t samples = static_cast<uint16_t>((storage.gray ? 1 : 3) + (storage.alpha ? 1 : 0));
  const size_t row_bytes = size_t{samples} * info.width;
  const uint32_t strip_rows = static_cast<uint32_t>(std::max<size_t>(1, kStripBytes / row_bytes));

  Messages messages;
  Options options(&messages);
  // The file takes the EXIF directory's byte order, so that its entries
  // are copied as they are.
  bool exif_little = true;
  std::vector<IfdEntry> directory = linked_directory(kept.exif, kExifIfdTag, &exif_little);
  keep_what_libtiff_reads(directory, TIFFCreateEXIFDirectory);
  std::vector<IfdEntry> gps = linked_directory(kept.exif, kGpsIfdTag, &exif_little);
  keep_what_libtiff_reads(gps, TIFFCreateGPSDirectory);
  const char* mode = directory.empty() && gps.empty() ? "w" : exif_little ? "wl" : "wb";
  Output output;
  output.file = file;
  output.in_memory = fileno(file) < 0 || lseek(fileno(file), 0, SEEK_CUR) < 0;
  TiffHandle tiff(options.options == nullptr
                      ? nullptr
                      : TIFFClientOpenExt("result", mode, &output, output_read, output_write,
                                          output_seek, no_close, output_size, no_map, no_unmap,
                                          options.options));
  bool ok = tiff != nullptr;
  TIFF* t = tiff.get();
  // libtiff has written its 8-byte header and puts everything else at the
  // end of the file: the EXIF and GPS directories go first, right after the
  // header.
  if (ok && !(directory.empty() && gps.empty()) && output_seek(&output, 0, SEEK_END) == 8) {
    uint64_t at = 8;
    for (const auto& [entries, tag] : {std::make_pair(&directory, TIFFTAG_EXIFIFD),
                                       std::make_pair(&gps, TIFFTAG_GPSIFD)}) {
      if (!ok || entries->empty()) continue;
      std::vector<uint8_t> block = write_ifd(*entries, exif_little, static_cast<uint32_t>(at));
      ok = output_write(&output, block.data(), static_cast<tmsize_t>(block.size())) ==
           static_cast<tmsize_t>(block.size());
      if (ok) TIFFSetField(t, tag, at);
      at += block.size();
    }
  }
  if (ok) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, info.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, info.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, storage.gray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (storage.alpha) {
      const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_ZIPQUALITY, kDeflateLevel);
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, strip_rows);
    // The resolution, where the original gives one in inches or cm.
    if (kept.density_unit == 1 || kept.density_unit == 2) {
      TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT,
                   kept.density_unit == 1 ? RESUNIT_INCH : RESUNIT_CENTIMETER);
      TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(kept.x_density));
      TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(kept.y_density));
    }
    const unsigned orientation = exif_orientation(kept.exif);
    if (orientation != 1) TIFFSetField(t, TIFFTAG_ORIENTATION, static_cast<uint16_t>(orientation));
    for (const auto& text : exif_texts(kept.exif)) TIFFSetField(t, text.first, text.second.c_str());
    if (storage.with_icc) {
      TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(kept.icc.size()), kept.icc.data());
    }
    if (!kept.xmp.empty()) {
      TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<uint32_t>(kept.xmp.size()), kept.xmp.data());
    }
    if (!kept.iptc.empty()) {
      TIFFSetField(t, TIFFTAG_RICHTIFFIPTC, static_cast<uint32_t>(kept.iptc.size()),
                   kept.iptc.data());
    }
  }
  std::vector<uint8_t> strip;
  try {
    if (ok) strip.resize(row_bytes * strip_rows);
  } catch (const std::bad_alloc&) {
    messages.error = "out of memory";
    ok = false;
  }
  for (uint32_t first = 0; ok && first < info.height; first += strip_rows) {
    const uint32_t rows = std::min(strip_rows, info.height - first);
    for (uint32_t r = 0; r < rows; ++r) {
      pack_row(image.pixel(0, first + r), info.width, storage, strip.data() + r * row_bytes);
    }
    ok = TIFFWriteEncodedStrip(t, first / strip_rows, strip.data(),
                               static_cast<tmsize_t>(rows * row_bytes)) >= 0;
  }
  ok = ok && TIFFWriteDirectory(t) != 0;
  int saved_errno = errno;
  tiff.reset();
  if (ok && output.in_memory &&
      std::fwrite(output.bytes.data(), 1, output.bytes.size(), file) != output.bytes.size()) {
    saved_errno = errno;
    ok = false;
  }
  if (!ok) {
    // A failed fwrite (a full disk) reaches us as libtiff's "Write error".
    *error = std::ferror(file)        ? std::strerror(saved_errno)
             : messages.error.empty() ? "libtiff could not write the picture"
                                      : messages.error;
  }
  return ok;
}

}  // namespace

// A strip of packed rows, libtiff's buffer of its compressed bytes, and
// zlib's state (a result for standard output is also made whole in memory
// first, as its compressed bytes).
uint64_t tiff_write_memory(uint32_t width, uint32_t) {
  return 2 * std::max<uint64_t>(kStripBytes, 4 * uint64_t{width}) + (uint64_t{1} << 20);
}

namespace {

// The first page's size, from its directory, before any strip is read.
bool tiff_header_size(std::FILE* file, uint32_t* width, uint32_t* height) {
  Messages messages;
  Options options(&messages);
  if (options.options == nullptr) return false;
  TiffHandle tiff(TIFFClientOpenExt("header", "rm", file, stream_read, stream_write, stream_seek,
                                    no_close, stream_size, no_map, no_unmap, options.options));
  return tiff != nullptr && TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, width) == 1 &&
         TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, height) == 1 && *width != 0 && *height != 0;
}

}  // namespace

const PictureFormat kTiffFormat = {"TIFF",     ".tif",           sniff_tiff, read_tiff,
                                   write_tiff, tiff_header_size, {"tif"},    {".tiff"}};

}  // namespace brenvik_tool
