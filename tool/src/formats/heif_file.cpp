// HEIF files through libheif: HEIC (HEVC, decoded by libde265, encoded by
// x265) and AVIF (AV1, decoded by dav1d or aom, encoded by aom). The primary
// image is read as 8-bit RGBA, upright (libheif applies the file's rotation,
// mirroring and cropping), with its ICC profile or nclx colour description,
// EXIF and XMP; results are written in the original's flavour.
#include <libheif/heif.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "picture_format.h"

namespace brenvik_tool {
namespace {

// Results' quality (libheif's 0 to 100) and the encoders' speed, chosen by
// measurement on a 12 MP photograph and its three results (docs/tool.md):
// the bytes and PSNR of vips' defaults. x265's presets changed them little
// at one quality and the time five-fold, so the fastest is taken; aom's
// speed changes the bytes a lot.
constexpr int kHeicQuality = 50;
const char kX265Preset[] = "ultrafast";
constexpr int kAvifQuality = 50;
constexpr int kAomSpeed = 6;  // 0 (slowest) to 9

template <auto release>
struct Releaser {
  template <typename T>
  void operator()(T* object) const {
    release(object);
  }
};
using Context = std::unique_ptr<heif_context, Releaser<heif_context_free>>;
using Handle = std::unique_ptr<heif_image_handle, Releaser<heif_image_handle_release>>;
using Image = std::unique_ptr<heif_image, Releaser<heif_image_release>>;
using Encoder = std::unique_ptr<heif_encoder, Releaser<heif_encoder_release>>;
using EncodingOptions =
    std::unique_ptr<heif_encoding_options, Releaser<heif_encoding_options_free>>;
using DecodingOptions =
    std::unique_ptr<heif_decoding_options, Releaser<heif_decoding_options_free>>;
using Nclx = std::unique_ptr<heif_color_profile_nclx, Releaser<heif_nclx_color_profile_free>>;

bool failed(const heif_error& error) { return error.code != heif_error_Ok; }

// True when this process may run on every core of the machine.
bool on_every_core() {
  cpu_set_t set;
  const long cores = sysconf(_SC_NPROCESSORS_CONF);
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= cores;
}

// libheif's messages name the kind of error, then the detail ("Invalid
// input: No 'ftyp' box"), some of them over more than one line.
std::string message_of(const heif_error& error) {
  std::string message = error.message != nullptr ? error.message : "";
  std::replace(message.begin(), message.end(), '\n', ' ');
  while (!message.empty() && message.back() == ' ') message.pop_back();
  return message.empty() ? "libheif failed" : message;
}

// The ftyp box's brands, as far as `size` bytes hold them.
enum class Flavour { kNone, kHeic, kAvif };

bool is_brand(const uint8_t* p, const char* brand) { return std::memcmp(p, brand, 4) == 0; }

bool is_heic_brand(const uint8_t* p) {
  for (const char* brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs"}) {
    if (is_brand(p, brand)) return true;
  }
  return false;
}
bool is_avif_brand(const uint8_t* p) { return is_brand(p, "avif") || is_brand(p, "avis"); }
bool is_generic_brand(const uint8_t* p) {
  return is_brand(p, "mif1") || is_brand(p, "msf1") || is_brand(p, "miaf") || is_brand(p, "mif2");
}

// The major brand decides; a generic one (mif1: "some HEIF") leaves it to
// the compatible brands, and a HEIF that names no codec is taken for HEIC.
Flavour flavour_of(const uint8_t* start, size_t size) {
  if (size < 16 || !is_brand(start + 4, "ftyp")) return Flavour::kNone;
  const uint32_t box = uint32_t{start[0]} << 24 | uint32_t{start[1]} << 16 |
                       uint32_t{start[2]} << 8 | start[3];
  if (box < 16) return Flavour::kNone;
  const uint8_t* major = start + 8;
  if (is_heic_brand(major)) return Flavour::kHeic;
  if (is_avif_brand(major)) return Flavour::kAvif;
  bool generic = is_generic_brand(major), heic = false, avif = false;
  const size_t end = std::min<size_t>(box, size);
  for (size_t at = 16; at + 4 <= end; at += 4) {
    heic = heic || is_heic_brand(start + at);
    avif = avif || is_avif_brand(start + at);
    generic = generic || is_generic_brand(start + at);
  }
  if (heic) return Flavour::kHeic;
  if (avif) return Flavour::kAvif;
  return generic ? Flavour::kHeic : Flavour::kNone;
}

bool sniff_heic(const uint8_t* start, size_t size) {
  return flavour_of(start, size) == Flavour::kHeic;
}
bool sniff_avif(const uint8_t* start, size_t size) {
  return flavour_of(start, size) == Flavour::kAvif;
}

// libheif reads the boxes it needs, and then each image's data, through
// this: the file is never held whole in memory.
struct FileReader {
  std::FILE* file;
  int64_t size;
  int read_errno = 0;
};

heif_reader make_reader() {
  heif_reader reader{};
  reader.reader_api_version = 1;
  reader.get_position = [](void* user) -> int64_t {
    return ftello(static_cast<FileReader*>(user)->file);
  };
  reader.read = [](void* data, size_t size, void* user) -> int {
    auto* source = static_cast<FileReader*>(user);
    if (std::fread(data, 1, size, source->file) == size) return 0;
    if (std::ferror(source->file)) source->read_errno = errno;
    return -1;
  };
  reader.seek = [](int64_t position, void* user) -> int {
    return fseeko(static_cast<FileReader*>(user)->file, position, SEEK_SET);
  };
  reader.wait_for_file_size = [](int64_t target, void* user) {
    return target <= static_cast<FileReader*>(user)->size ? heif_reader_grow_status_size_reached
                                                          : heif_reader_grow_status_size_beyond_eof;
  };
  return reader;
}

// The first metadata block of `type` ("Exif", "mime") and, for "mime",
// `content_type`; empty when there is none.
std::vector<uint8_t> metadata(const heif_image_handle* handle, const char* type,
                              const char* content_type) {
  const int count = heif_image_handle_get_number_of_metadata_blocks(handle, type);
  std::vector<heif_item_id> ids(static_cast<size_t>(std::max(count, 0)));
  heif_image_handle_get_list_of_metadata_block_IDs(handle, type, ids.data(), count);
  for (const heif_item_id id : ids) {
    if (content_type != nullptr &&
        std::strcmp(heif_image_handle_get_metadata_content_type(handle, id), content_type) != 0) {
      continue;
    }
    std::vector<uint8_t> data(heif_image_handle_get_metadata_size(handle, id));
    if (data.empty() || failed(heif_image_handle_get_metadata(handle, id, data.data()))) continue;
    return data;
  }
  return {};
}

void keep_metadata(const heif_image_handle* handle, KeptData& kept) {
  const heif_color_profile_type profile = heif_image_handle_get_color_profile_type(handle);
  if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
    kept.icc.resize(heif_image_handle_get_raw_color_profile_size(handle));
    if (kept.icc.empty() ||
        failed(heif_image_handle_get_raw_color_profile(handle, kept.icc.data()))) {
      kept.icc.clear();
    }
  }
  heif_color_profile_nclx* nclx = nullptr;
  if (kept.icc.empty() && !failed(heif_image_handle_get_nclx_color_profile(handle, &nclx))) {
    kept.nclx_primaries = static_cast<uint16_t>(nclx->color_primaries);
    kept.nclx_transfer = static_cast<uint16_t>(nclx->transfer_characteristics);
  }
  // libheif hands over the profile with an error too, when one of its
  // values is one it does not know.
  heif_nclx_color_profile_free(nclx);

  // EXIF in HEIF: a 4-byte offset from there to the TIFF header, then the
  // EXIF proper.
  const std::vector<uint8_t> exif = metadata(handle, "Exif", nullptr);
  if (exif.size() > 4) {
    const uint64_t offset = uint64_t{exif[0]} << 24 | uint64_t{exif[1]} << 16 |
                            uint64_t{exif[2]} << 8 | exif[3];
    if (4 + offset < exif.size()) {
      kept.exif.assign(exif.begin() + 4 + static_cast<ptrdiff_t>(offset), exif.end());
      drop_exif_thumbnail(kept.exif);
      // The pixels come out of libheif upright; an orientation left in the
      // EXIF would turn them again wherever the result is shown.
      set_exif_orientation(kept.exif, 1);
    }
  }
  kept.xmp = metadata(handle, "mime", "application/rdf+xml");
  upright_xmp_orientation(kept.xmp);  // as the EXIF's, for the same reason
}

// libheif's time to read a file's structure grows with the square of its
// items (images, tiles, metadata): 16384 of them, 720 KB, take 11 s, 4096
// take 1.2 s. Phones write a few dozen (a 12 MP photo: 48 tiles, a
// thumbnail, EXIF, depth and gain map images); a picture at the size limit
// in 512 x 512 tiles has 256, in 256 x 256 tiles 1024.
constexpr uint64_t kMaxItems = 2048;

// A box's type and where its contents start and end, from its header at
// `at`; false when the header does not fit before `end`.
struct Box {
  char type[4];
  int64_t body, end;
};

bool read_box(std::FILE* file, int64_t at, int64_t end, Box* box) {
  uint8_t header[16];
  if (at + 8 > end || fseeko(file, at, SEEK_SET) != 0 || std::fread(header, 1, 8, file) != 8) {
    return false;
  }
  uint64_t size = uint64_t{header[0]} << 24 | uint64_t{header[1]} << 16 |
                  uint64_t{header[2]} << 8 | header[3];
  std::memcpy(box->type, header + 4, 4);
  box->body = at + 8;
  if (size == 1) {  // the size follows, in 64 bits
    if (at + 16 > end || std::fread(header + 8, 1, 8, file) != 8) return false;
    size = 0;
    for (int i = 8; i < 16; ++i) size = size << 8 | header[i];
    box->body = at + 16;
  } else if (size == 0) {  // to the end
    size = static_cast<uint64_t>(end - at);
  }
  if (size < static_cast<uint64_t>(box->body - at) || size > static_cast<uint64_t>(end - at)) {
    return false;
  }
  box->end = at + static_cast<int64_t>(size);
  return true;
}

// The number of items the file's meta box lists in its iinf box, or 0 when
// the boxes cannot be walked (libheif then says what is wrong).
uint64_t item_count(std::FILE* file, int64_t file_size) {
  Box box{};
  int64_t at = 0;
  while (read_box(file, at, file_size, &box) && std::memcmp(box.type, "meta", 4) != 0) at = box.end;
  if (std::memcmp(box.type, "meta", 4) != 0) return 0;
  const int64_t meta_end = box.end;
  at = box.body + 4;  // after the version and flags
  while (read_box(file, at, meta_end, &box) && std::memcmp(box.type, "iinf", 4) != 0) at = box.end;
  uint8_t count[8];
  if (std::memcmp(box.type, "iinf", 4) != 0 || box.body + 6 > box.end ||
      std::fread(count, 1, 6, file) != 6) {
    return 0;
  }
  // Version 0 counts in 16 bits, later ones in 32.
  return count[0] == 0 ? uint64_t{count[4]} << 8 | count[5]
                       : (box.body + 8 <= box.end && std::fread(count + 6, 1, 2, file) == 2
                              ? uint64_t{count[4]} << 24 | uint64_t{count[5]} << 16 |
                                    uint64_t{count[6]} << 8 | count[7]
                              : 0);
}

// The primary image's size, from the boxes libheif reads before any image
// data.
bool heif_header_size(std::FILE* file, uint32_t* width, uint32_t* height) {
  // 0: the size cannot be told by seeking (no HEIF file is empty).
  FileReader source{file, static_cast<int64_t>(file_size(file))};
  if (source.size == 0 || item_count(file, source.size) > kMaxItems ||
      fseeko(file, 0, SEEK_SET) != 0) {
    return false;
  }
  const heif_reader reader = make_reader();
  Context context(heif_context_alloc());
  if (context == nullptr) return false;
  heif_context_set_maximum_image_size_limit(context.get(), static_cast<int>(kMaxSide) + 1);
  if (failed(heif_context_read_from_reader(context.get(), &reader, &source, nullptr))) return false;
  heif_image_handle* raw_handle = nullptr;
  if (failed(heif_context_get_primary_image_handle(context.get(), &raw_handle))) return false;
  const Handle handle(raw_handle);
  const int w = heif_image_handle_get_width(handle.get());
  const int h = heif_image_handle_get_height(handle.get());
  if (w <= 0 || h <= 0) return false;
  *width = static_cast<uint32_t>(w);
  *height = static_cast<uint32_t>(h);
  return true;
}

bool read_heif(std::FILE* file, const std::string& quoted, Picture* picture, std::string* error) {
  FileReader source{file, static_cast<int64_t>(file_size(file))};
  if (source.size == 0) {
    *error = "cannot read " + quoted + ": " + std::strerror(errno);
    return false;
  }
  const heif_reader reader = make_reader();
  auto fail = [&](const std::string& reason) {
    *error = source.read_errno != 0 ? "cannot read " + quoted + ": " + std::strerror(source.read_errno)
                                    : "cannot decode " + quoted + ": " + reason;
    return false;
  };
  // In the other formats' words where they say the same.
  auto fail_with = [&](const heif_error& result) {
    if (result.subcode == heif_suberror_End_of_data) return fail("the file ends too early");
    if (result.code == heif_error_Memory_allocation_error &&
        result.subcode == heif_suberror_Security_limit_exceeded &&
        std::strstr(result.message, "maximum image size") != nullptr) {
      return fail(size_problem(kMaxSide + 1, 1));
    }
    return fail(message_of(result));
  };

  const uint64_t items = item_count(file, source.size);
  if (items > kMaxItems) {
    return fail("the file has " + std::to_string(items) + " items, more than " +
                std::to_string(kMaxItems));
  }
  if (std::ferror(file) || fseeko(file, 0, SEEK_SET) != 0) {
    source.read_errno = errno;
    return fail("");
  }

  Context context(heif_context_alloc());
  if (context == nullptr) return fail("out of memory");
  // libheif refuses a side of this many pixels or more, in the primary
  // image and in every tile and auxiliary image, before taking memory.
  heif_context_set_maximum_image_size_limit(context.get(), static_cast<int>(kMaxSide) + 1);
  heif_error result = heif_context_read_from_reader(context.get(), &reader, &source, nullptr);
  if (failed(result)) return fail_with(result);

  heif_image_handle* raw_handle = nullptr;
  result = heif_context_get_primary_image_handle(context.get(), &raw_handle);
  if (failed(result)) return fail_with(result);
  const Handle handle(raw_handle);
  const int width = heif_image_handle_get_width(handle.get());
  const int height = heif_image_handle_get_height(handle.get());
  const std::string problem =
      size_problem(static_cast<uint64_t>(std::max(width, 0)), static_cast<uint64_t>(std::max(height, 0)));
  if (!problem.empty()) return fail(problem);
  keep_metadata(handle.get(), *picture->kept);

  // Strict: a missing tile or damaged data is an error, not a picture with
  // holes. Deeper samples (10 and 12 bits) are scaled to 8.
  DecodingOptions options(heif_decoding_options_alloc());
  if (options == nullptr) return fail("out of memory");
  options->convert_hdr_to_8bit = 1;
  options->strict_decoding = 1;
  heif_image* raw_image = nullptr;
  result = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                             heif_chroma_interleaved_RGBA, options.get());
  if (failed(result)) return fail_with(result);
  const Image image(raw_image);
  if (heif_image_get_decoding_warnings(raw_image, 0, nullptr, 0) > 0) {
    heif_error warning{};
    heif_image_get_decoding_warnings(raw_image, 0, &warning, 1);
    return fail_with(warning);
  }
  int stride = 0;
  const uint8_t* plane =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (plane == nullptr || heif_image_get_width(image.get(), heif_channel_interleaved) != width ||
      heif_image_get_height(image.get(), heif_channel_interleaved) != height ||
      heif_image_get_bits_per_pixel(image.get(), heif_channel_interleaved) != 32) {
    return fail("unexpected pixel layout after conversion to RGBA");
  }
  std::unique_ptr<host_platform::OwnedBitmap> bitmap(
      new_bitmap(static_cast<uint32_t>(width), static_cast<uint32_t>(height)));
  if (bitmap == nullptr) return fail("out of memory");
  for (int y = 0; y < height; ++y) {
    std::memcpy(bitmap->pixel(0, static_cast<uint32_t>(y)), plane + static_cast<ptrdiff_t>(y) * stride,
                4 * static_cast<size_t>(width));
  }
  picture->pixels = std::move(bitmap);
  return true;
}

struct FileWriter {
  std::FILE* file;
  int write_errno = 0;
};

heif_error write_to_file(heif_context*, const void* data, size_t size, void* user) {
  auto* sink = static_cast<FileWriter*>(user);
  if (std::fwrite(data, 1, size, sink->file) == size) {
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
  }
  sink->write_errno = errno;
  return heif_error{heif_error_Encoding_error, heif_suberror_Cannot_write_output_data,
                    "cannot write the file"};
}

// Full-range BT.601 (the matrix libheif writes by default), in 16-bit
// fixed point, rounded: Y of one RGB colour.
constexpr int kFix = 16;
constexpr int32_t kHalf = 1 << (kFix - 1);
inline uint8_t clamp_sample(int32_t value) {
  return static_cast<uint8_t>(std::min(255, std::max(0, value >> kFix)));
}
inline uint8_t luma(int32_t r, int32_t g, int32_t b) {
  return clamp_sample(19595 * r + 38470 * g + 7471 * b + kHalf);
}
// Cb and Cr of the mean of four pixels, from the sums of their R, G and B.
inline uint8_t blue_difference(int32_t r4, int32_t g4, int32_t b4) {
  return clamp_sample(((-11059 * r4 - 21709 * g4 + 32768 * b4) >> 2) + (128 << kFix) + kHalf);
}
inline uint8_t red_difference(int32_t r4, int32_t g4, int32_t b4) {
  return clamp_sample(((32768 * r4 - 27439 * g4 - 5329 * b4) >> 2) + (128 << kFix) + kHalf);
}

// The planes a result is stored in, made from its RGBA rows: gray pixels
// as a monochrome image (when no RGB profile forbids it), colour as YCbCr
// 4:2:0 with each chroma sample the mean of its 2x2 pixels, alpha only when
// some pixel is not opaque. Converting here rather than handing libheif RGB
// saves a 3-byte-a-pixel copy of the picture for every result (libheif 1.15
// would also take each chroma sample from one pixel of the four).
bool fill_image(host_platform::OwnedBitmap& pixels, const Storage& storage, Image* out,
                std::string* error) {
  const AndroidBitmapInfo& info = pixels.bitmap.info;
  const int width = static_cast<int>(info.width), height = static_cast<int>(info.height);
  const int chroma_width = (width + 1) / 2, chroma_height = (height + 1) / 2;
  heif_image* raw = nullptr;
  heif_error result =
      storage.gray
          ? heif_image_create(width, height, heif_colorspace_monochrome, heif_chroma_monochrome, &raw)
          : heif_image_create(width, height, heif_colorspace_YCbCr, heif_chroma_420, &raw);
  if (failed(result)) {
    *error = message_of(result);
    return false;
  }
  out->reset(raw);
  result = heif_image_add_plane(raw, heif_channel_Y, width, height, 8);
  if (!failed(result) && !storage.gray) {
    result = heif_image_add_plane(raw, heif_channel_Cb, chroma_width, chroma_height, 8);
    if (!failed(result)) {
      result = heif_image_add_plane(raw, heif_channel_Cr, chroma_width, chroma_height, 8);
    }
  }
  if (!failed(result) && storage.alpha) {
    result = heif_image_add_plane(raw, heif_channel_Alpha, width, height, 8);
  }
  if (failed(result)) {
    *error = message_of(result);
    return false;
  }
  int y_stride = 0, cb_stride = 0, cr_stride = 0, alpha_stride = 0;
  uint8_t* y_plane = heif_image_get_plane(raw, heif_channel_Y, &y_stride);
  uint8_t* cb_plane = storage.gray ? nullptr : heif_image_get_plane(raw, heif_channel_Cb, &cb_stride);
  uint8_t* cr_plane = storage.gray ? nullptr : heif_image_get_plane(raw, heif_channel_Cr, &cr_stride);
  uint8_t* alpha_plane =
      storage.alpha ? heif_image_get_plane(raw, heif_channel_Alpha, &alpha_stride) : nullptr;
  for (uint32_t y = 0; y < info.height; ++y) {
    const uint8_t* rgba = pixels.pixel(0, y);
    uint8_t* luma_row = y_plane + static_cast<ptrdiff_t>(y) * y_stride;
    if (storage.gray) {
      for (uint32_t x = 0; x < info.width; ++x) luma_row[x] = rgba[4 * x];
    } else {
      for (uint32_t x = 0; x < info.width; ++x) {
        luma_row[x] = luma(rgba[4 * x], rgba[4 * x + 1], rgba[4 * x + 2]);
      }
    }
    if (alpha_plane != nullptr) {
      uint8_t* alpha_row = alpha_plane + static_cast<ptrdiff_t>(y) * alpha_stride;
      for (uint32_t x = 0; x < info.width; ++x) alpha_row[x] = rgba[4 * x + 3];
    }
    if (storage.gray || y % 2 != 0) continue;
    // A chroma row from this row and the next (this one again at an odd
    // height's last row), each sample from two columns (one at the edge).
    const uint8_t* below = pixels.pixel(0, std::min(y + 1, info.height - 1));
    uint8_t* cb_row = cb_plane + static_cast<ptrdiff_t>(y / 2) * cb_stride;
    uint8_t* cr_row = cr_plane + static_cast<ptrdiff_t>(y / 2) * cr_stride;
    for (uint32_t x = 0; x < info.width; x += 2) {
      const uint32_t right = 4 * std::min(x + 1, info.width - 1), left = 4 * x;
      int32_t sum[3];
      for (int c = 0; c < 3; ++c) {
        sum[c] = rgba[left + c] + rgba[right + c] + below[left + c] + below[right + c];
      }
      cb_row[x / 2] = blue_difference(sum[0], sum[1], sum[2]);
      cr_row[x / 2] = red_difference(sum[0], sum[1], sum[2]);
    }
  }
  return true;
}

// x265 asks libnuma for the machine's cores when it opens an encoder, and
// libnuma fills its cache of them unguarded: two results starting at once
// race there. One small encode before any other fills the cache.
void warm_up_x265() {
  static std::once_flag once;
  std::call_once(once, [] {
    Context context(heif_context_alloc());
    heif_encoder* raw_encoder = nullptr;
    heif_image* raw_image = nullptr;
    if (context == nullptr ||
        failed(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC,
                                                   &raw_encoder))) {
      return;
    }
    const Encoder encoder(raw_encoder);
    heif_encoder_set_parameter_string(encoder.get(), "preset", kX265Preset);
    heif_encoder_set_parameter_string(encoder.get(), "x265:pools", "-");
    if (failed(heif_image_create(64, 64, heif_colorspace_monochrome, heif_chroma_monochrome,
                                 &raw_image))) {
      return;
    }
    const Image image(raw_image);
    if (failed(heif_image_add_plane(raw_image, heif_channel_Y, 64, 64, 8))) return;
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(raw_image, heif_channel_Y, &stride);
    std::memset(plane, 128, static_cast<size_t>(stride) * 64);
    heif_context_encode_image(context.get(), raw_image, encoder.get(), nullptr, nullptr);
  });
}

bool write_heif(Flavour flavour, std::FILE* file, const KeptData& kept,
                host_platform::OwnedBitmap& pixels, const WriteOptions& options,
                std::string* error) {
  auto fail = [&](const heif_error& result) {
    *error = message_of(result);
    return false;
  };
  Context context(heif_context_alloc());
  if (context == nullptr) {
    *error = "out of memory";
    return false;
  }
  const bool heic = flavour == Flavour::kHeic;
  if (heic) warm_up_x265();
  heif_encoder* raw_encoder = nullptr;
  heif_error result = heif_context_get_encoder_for_format(
      context.get(), heic ? heif_compression_HEVC : heif_compression_AV1, &raw_encoder);
  if (failed(result)) {
    *error = std::string("no ") + (heic ? "HEVC" : "AV1") + " encoder in libheif: " + message_of(result);
    return false;
  }
  const Encoder encoder(raw_encoder);
  heif_encoder_set_lossy_quality(encoder.get(), heic ? kHeicQuality : kAvifQuality);
  const unsigned threads = std::max(1u, options.threads);
  if (heic) {
    heif_encoder_set_parameter_string(encoder.get(), "preset", kX265Preset);
    // x265's thread pool sets its threads' affinity to every core of the
    // machine, out of any set the tool was started on (taskset). Without
    // the pool x265 encodes in the calling thread, and the batch runs the
    // results side by side. The pool also turns on wavefronts, which change
    // the bytes: it is chosen by the cores alone, never by the threads this
    // result gets (which follow --jobs and the number of inputs), so that
    // those give the same file.
    const std::string pools = on_every_core() ? std::to_string(threads) : std::string("-");
    heif_encoder_set_parameter_string(encoder.get(), "x265:pools", pools.c_str());
  } else {
    heif_encoder_set_parameter_integer(encoder.get(), "speed", kAomSpeed);
    // aom codes other bytes on one thread than on several (any number of
    // them alike): two at least, so that the file is the same whatever
    // threads --jobs and the number of inputs leave this result.
    heif_encoder_set_parameter_integer(encoder.get(), "threads",
                                       static_cast<int>(std::max(2u, threads)));
  }

  const Storage storage = choose_storage(pixels, kept);
  Image image;
  if (!fill_image(pixels, storage, &image, error)) return false;
  if (!kept.icc.empty() && icc_colour_space(kept.icc) == (storage.gray ? kIccGray : kIccRgb)) {
    result = heif_image_set_raw_color_profile(image.get(), "prof", kept.icc.data(), kept.icc.size());
    if (failed(result)) return fail(result);
  }
  EncodingOptions encoding(heif_encoding_options_alloc());
  Nclx nclx(heif_nclx_color_profile_alloc());
  if (encoding == nullptr || nclx == nullptr) {
    *error = "out of memory";
    return false;
  }
  // The planes are full-range BT.601, libheif's default matrix, whatever
  // the original's. Its primaries and transfer function are kept.
  heif_nclx_color_profile_set_matrix_coefficients(nclx.get(), heif_matrix_coefficients_ITU_R_BT_601_6);
  nclx->full_range_flag = 1;
  if (kept.nclx_primaries != 0) {
    heif_nclx_color_profile_set_color_primaries(nclx.get(), kept.nclx_primaries);
    heif_nclx_color_profile_set_transfer_characteristics(nclx.get(), kept.nclx_transfer);
    // Written, then, though older macOS viewers mishandle a HEIC's nclx.
    encoding->macOS_compatibility_workaround_no_nclx_profile = 0;
  }
  result = heif_image_set_nclx_color_profile(image.get(), nclx.get());
  if (failed(result)) return fail(result);
  encoding->output_nclx_profile = nclx.get();
  encoding->save_alpha_channel = storage.alpha ? 1 : 0;
  // An original whose EXIF turns it (a JPEG or PNG from a camera) gets the
  // turn as HEIF's own rotation and mirroring, which is what HEIF viewers
  // follow; its EXIF then says 1, so that nothing turns it twice.
  std::vector<uint8_t> exif = kept.exif;
  const unsigned orientation = exif_orientation(exif);
  encoding->image_orientation = static_cast<heif_orientation>(orientation);
  set_exif_orientation(exif, 1);

  heif_image_handle* raw_handle = nullptr;
  result = heif_context_encode_image(context.get(), image.get(), encoder.get(), encoding.get(),
                                     &raw_handle);
  if (failed(result)) return fail(result);
  const Handle handle(raw_handle);
  image.reset();
  if (!exif.empty()) {
    result = heif_context_add_exif_metadata(context.get(), handle.get(), exif.data(),
                                            static_cast<int>(exif.size()));
    if (failed(result)) return fail(result);
  }
  if (!kept.xmp.empty()) {
    result = heif_context_add_XMP_metadata(context.get(), handle.get(), kept.xmp.data(),
                                           static_cast<int>(kept.xmp.size()));
    if (failed(result)) return fail(result);
  }
  FileWriter sink{file};
  heif_writer writer{};
  writer.writer_api_version = 1;
  writer.write = write_to_file;
  result = heif_context_write(context.get(), &writer, &sink);
  if (failed(result)) {
    *error = sink.write_errno != 0 ? std::strerror(sink.write_errno) : message_of(result);
    return false;
  }
  return true;
}

bool write_heic(std::FILE* file, const KeptData& kept, host_platform::OwnedBitmap& pixels,
                const WriteOptions& options, std::string* error) {
  return write_heif(Flavour::kHeic, file, kept, pixels, options, error);
}
bool write_avif(std::FILE* file, const KeptData& kept, host_platform::OwnedBitmap& pixels,
                const WriteOptions& options, std::string* error) {
  return write_heif(Flavour::kAvif, file, kept, pixels, options, error);
}

}  // namespace

// The YCbCr planes (1.5 bytes a pixel) and the encoder's own buffers.
// Measured for one result (maximum resident size, less the pictures'
// pixels): x265 14 bytes a pixel for a 12 MP photograph, 10 for a flat
// 2^26-pixel picture, 19 at 0.8 MP; aom (speed 6) 19 at 12 MP, 28 at 0.8 MP.
uint64_t heif_write_memory(uint32_t width, uint32_t height) {
  return 24 * uint64_t{width} * height + (uint64_t{16} << 20);
}

const PictureFormat kHeicFormat = {"HEIC",     ".heic",          sniff_heic, read_heif,
                                   write_heic, heif_header_size, {"heif"},   {".heif", ".hif"}};
const PictureFormat kAvifFormat = {"AVIF", ".avif", sniff_avif, read_heif, write_avif, heif_header_size};

}  // namespace brenvik_tool
