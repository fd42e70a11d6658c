// HEIF files through libheif: HEIC (HEVC, decoded by libde265, encoded by
// x265) and AVIF (AV1, decoded by dav1d or aom, encoded by aom). The primary
// image is read as 8-bit RGBA, upright (libheif applies the file's rotation,
// mirroring and cropping), with its ICC profile or nclx colour description,
// EXIF and XMP; results are written in the original's flavour. What libheif
// and its decoders would act on is checked first (heif_boxes.h), and they
// decode in a child process (contained.h).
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

#include "contained.h"
#include "heif_boxes.h"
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

// The primary image's size, from the boxes libheif reads before any image
// data.
bool heif_header_size(std::FILE* file, uint32_t* width, uint32_t* height) {
  // 0: the size cannot be told by seeking (no HEIF file is empty).
  FileReader source{file, static_cast<int64_t>(file_size(file))};
  // A file the reader will refuse is not given to libheif here either.
  if (source.size == 0 || !check_heif(file, static_cast<uint64_t>(source.size)).problem.empty() ||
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

// libheif's error as the tool says it, in the other formats' words where
// they say the same.
std::string reason_of(const heif_error& result) {
  if (result.subcode == heif_suberror_End_of_data) return "the file ends too early";
  if (result.code == heif_error_Memory_allocation_error &&
      result.subcode == heif_suberror_Security_limit_exceeded &&
      std::strstr(result.message, "maximum image size") != nullptr) {
    return size_problem(kMaxSide + 1, 1);
  }
  // The decoders' own words are on their stderr, which is not ours.
  if (result.code == heif_error_Decoder_plugin_error) {
    return "its coded image data is damaged: the decoder refuses it";
  }
  return message_of(result);
}

// Decodes the primary image into `out`, width x height RGBA rows 4 x width
// apart; empty, or why it cannot be.
std::string decode_into(const heif_image_handle* handle, int width, int height, uint8_t* out) {
  // Strict: a missing tile or damaged data is an error, not a picture with
  // holes. Deeper samples (10 and 12 bits) are scaled to 8.
  DecodingOptions options(heif_decoding_options_alloc());
  if (options == nullptr) return "out of memory";
  options->convert_hdr_to_8bit = 1;
  options->strict_decoding = 1;
  heif_image* raw_image = nullptr;
  heif_error result = heif_decode_image(handle, &raw_image, heif_colorspace_RGB,
                                        heif_chroma_interleaved_RGBA, options.get());
  if (failed(result)) return reason_of(result);
  const Image image(raw_image);
  if (heif_image_get_decoding_warnings(raw_image, 0, nullptr, 0) > 0) {
    heif_error warning{};
    heif_image_get_decoding_warnings(raw_image, 0, &warning, 1);
    return reason_of(warning);
  }
  int stride = 0;
  const uint8_t* plane =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (plane == nullptr || heif_image_get_width(image.get(), heif_channel_interleaved) != width ||
      heif_image_get_height(image.get(), heif_channel_interleaved) != height ||
      heif_image_get_bits_per_pixel(image.get(), heif_channel_interleaved) != 32) {
    return "unexpected pixel layout after conversion to RGBA";
  }
  const size_t row = 4 * static_cast<size_t>(width);
  for (int y = 0; y < height; ++y) {
    std::memcpy(out + static_cast<size_t>(y) * row, plane + static_cast<ptrdiff_t>(y) * stride,
                row);
  }
  return std::string();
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

  // What libheif and the decoders would act on, before they act.
  const HeifCheck check = check_heif(file, static_cast<uint64_t>(source.size));
  if (std::ferror(file) || fseeko(file, 0, SEEK_SET) != 0) {
    source.read_errno = errno;
    return fail("");
  }
  if (!check.problem.empty()) return fail(check.problem);

  Context context(heif_context_alloc());
  if (context == nullptr) return fail("out of memory");
  // libheif refuses a side of this many pixels or more, in the primary
  // image and in every tile and auxiliary image, before taking memory.
  heif_context_set_maximum_image_size_limit(context.get(), static_cast<int>(kMaxSide) + 1);
  heif_error result = heif_context_read_from_reader(context.get(), &reader, &source, nullptr);
  if (failed(result)) return fail(reason_of(result));

  heif_image_handle* raw_handle = nullptr;
  result = heif_context_get_primary_image_handle(context.get(), &raw_handle);
  if (failed(result)) return fail(reason_of(result));
  const Handle handle(raw_handle);
  const int width = heif_image_handle_get_width(handle.get());
  const int height = heif_image_handle_get_height(handle.get());
  const std::string problem =
      size_problem(static_cast<uint64_t>(std::max(width, 0)), static_cast<uint64_t>(std::max(height, 0)));
  if (!problem.empty()) return fail(problem);
  keep_metadata(handle.get(), *picture->kept);

  // The decoders are run in a child process: what the checks cannot rule
  // out (a crash, memory or time out of bounds, lines of their own on
  // stderr) stays there. The pixels come back through shared memory.
  const uint64_t pixels = uint64_t{static_cast<uint32_t>(width)} * static_cast<uint32_t>(height);
  SharedMemory decoded(static_cast<size_t>(4 * pixels));
  if (decoded.data() == nullptr) return fail("out of memory");
  // What the checks found decoding goes through: the coded pixels (tiles
  // past the picture's edges, padding, alpha) and bytes.
  const uint64_t coded = std::max(pixels, check.decoded_pixels);
  ContainedLimits limits;
  // Address space: the decoded planes, the RGBA copy and libheif's tiles,
  // with room for a thread on every core (its stack and its heap's 64 MB
  // reservation: the decoders start threads by the cores). The time of a
  // large photo many times over.
  const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  limits.memory =
      32 * coded + (uint64_t{512} << 20) + static_cast<uint64_t>(cores) * (uint64_t{80} << 20);
  limits.cpu_seconds = static_cast<unsigned>(
      10 + coded / 4000000 +
      (std::max(static_cast<uint64_t>(source.size), check.decoded_bytes) >> 20));
  limits.keep_fd = fileno(file);
  bool refused = false;
  const std::string reason = run_contained(
      limits,
      [&] {
        std::string why = decode_into(handle.get(), width, height, decoded.data());
        if (!why.empty() && source.read_errno != 0) {
          why = "cannot read " + quoted + ": " + std::strerror(source.read_errno);
        } else if (!why.empty()) {
          why = "cannot decode " + quoted + ": " + why;
        }
        return why;
      },
      &refused);
  if (refused) {
    *error = reason;
    return false;
  }
  if (!reason.empty()) return fail(reason);
  std::unique_ptr<host_platform::OwnedBitmap> bitmap(
      new_bitmap(static_cast<uint32_t>(width), static_cast<uint32_t>(height)));
  if (bitmap == nullptr) return fail("out of memory");
  const size_t row = 4 * static_cast<size_t>(width);
  for (int y = 0; y < height; ++y) {
    std::memcpy(bitmap->pixel(0, static_cast<uint32_t>(y)),
                decoded.data() + static_cast<size_t>(y) * row, row);
  }
  picture->pixels = std::move(bitmap);
  return true;
}

struct FileWriter {
  std::FILE* file;
  int write_errno = 0;
  // Set when the file is edited before it is written: it is kept here.
  std::vector<uint8_t>* bytes = nullptr;
};

heif_error write_to_file(heif_context*, const void* data, size_t size, void* user) {
  auto* sink = static_cast<FileWriter*>(user);
  if (sink->bytes != nullptr) {
    const auto* from = static_cast<const uint8_t*>(data);
    sink->bytes->insert(sink->bytes->end(), from, from + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
  }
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

// Repeats a plane's last column and row out to coded_width x coded_height.
void extend_plane(uint8_t* plane, int stride, int width, int height, int coded_width,
                  int coded_height) {
  for (int y = 0; y < height; ++y) {
    uint8_t* row = plane + static_cast<ptrdiff_t>(y) * stride;
    std::memset(row + width, row[width - 1], static_cast<size_t>(coded_width - width));
  }
  for (int y = height; y < coded_height; ++y) {
    std::memcpy(plane + static_cast<ptrdiff_t>(y) * stride,
                plane + static_cast<ptrdiff_t>(height - 1) * stride,
                static_cast<size_t>(coded_width));
  }
}

// The planes a result is stored in, made from its RGBA rows: gray pixels
// as a monochrome image (when no RGB profile forbids it), colour as YCbCr
// 4:2:0 with each chroma sample the mean of its 2x2 pixels, alpha only when
// some pixel is not opaque. Converting here rather than handing libheif RGB
// saves a 3-byte-a-pixel copy of the picture for every result (libheif 1.15
// would also take each chroma sample from one pixel of the four).
// Coded at coded_width x coded_height, the picture at its top left and its
// edges repeated past it.
bool fill_image(host_platform::OwnedBitmap& pixels, const Storage& storage, int coded_width,
                int coded_height, Image* out, std::string* error) {
  const AndroidBitmapInfo& info = pixels.bitmap.info;
  const int width = coded_width, height = coded_height;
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
  const int real_width = static_cast<int>(info.width), real_height = static_cast<int>(info.height);
  if (real_width != width || real_height != height) {
    extend_plane(y_plane, y_stride, real_width, real_height, width, height);
    if (alpha_plane != nullptr) {
      extend_plane(alpha_plane, alpha_stride, real_width, real_height, width, height);
    }
    if (!storage.gray) {
      const int real_chroma_width = (real_width + 1) / 2,
                real_chroma_height = (real_height + 1) / 2;
      extend_plane(cb_plane, cb_stride, real_chroma_width, real_chroma_height, chroma_width,
                   chroma_height);
      extend_plane(cr_plane, cr_stride, real_chroma_width, real_chroma_height, chroma_width,
                   chroma_height);
    }
  }
  return true;
}

// x265 refuses a picture with a side under 32 pixels, for which libheif
// gives it coding blocks of 16, and more than 263 of those along the other
// side (8192x8, 8x4209): such a picture is coded with its short side
// padded to 32, and a clean aperture (clap) crops it back.
constexpr uint32_t kX265LongestWithSmallBlocks = 263 * 16;
uint32_t heic_coded_side(uint32_t side, uint32_t other) {
  return side < 32 && other > kX265LongestWithSmallBlocks ? 32 : side;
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
  const uint32_t width = pixels.bitmap.info.width, height = pixels.bitmap.info.height;
  const uint32_t coded_width = heic ? heic_coded_side(width, height) : width;
  const uint32_t coded_height = heic ? heic_coded_side(height, width) : height;
  if ((coded_width != width || coded_height != height) &&
      std::max(width, height) > kMaxHeifCroppedSide) {
    *error = "x265 codes no picture under 32 pixels a side with more than " +
             std::to_string(kX265LongestWithSmallBlocks) + " along the other, and libheif crops " +
             "none padded past " + std::to_string(kMaxHeifCroppedSide) +
             " pixels: such a HEIC result is at most " + std::to_string(kMaxHeifCroppedSide) +
             " pixels long, and the picture is " + std::to_string(width) + "x" +
             std::to_string(height) + " (give --format with another format, such as png)";
    return false;
  }
  if (!fill_image(pixels, storage, static_cast<int>(coded_width), static_cast<int>(coded_height),
                  &image, error)) {
    return false;
  }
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
  // Pictures are read upright (their EXIF says 1), so a result needs no
  // irot or imir of its own.
  const std::vector<uint8_t>& exif = kept.exif;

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
  std::vector<uint8_t> edited;
  const bool padded = coded_width != width || coded_height != height;
  if (padded) sink.bytes = &edited;
  heif_writer writer{};
  writer.writer_api_version = 1;
  writer.write = write_to_file;
  result = heif_context_write(context.get(), &writer, &sink);
  if (failed(result)) {
    *error = sink.write_errno != 0 ? std::strerror(sink.write_errno) : message_of(result);
    return false;
  }
  if (padded) {
    if (!crop_primary_image(&edited, width, height, coded_width, coded_height)) {
      *error = "cannot crop the padded picture libheif wrote";
      return false;
    }
    if (std::fwrite(edited.data(), 1, edited.size(), file) != edited.size()) {
      *error = std::strerror(errno);
      return false;
    }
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
// Both also keep state for every row: a 64x65535 result takes 330 MB with
// x265 (some 5 KB a row), 200 MB with aom; 8x8192, padded, 79 MB.
uint64_t heif_write_memory(uint32_t width, uint32_t height) {
  return 24 * uint64_t{width} * height + 8192 * uint64_t{height} + (uint64_t{16} << 20);
}

// x265 codes a side of 65521 pixels or more, but as 65528 or 65536, which
// libde265 does not decode: a HEIC result no HEIF reader here would open.
constexpr uint32_t kMaxHeicSide = 65520;

const PictureFormat kHeicFormat = {
    "HEIC",           ".heic",  sniff_heic, read_heif, write_heic, heif_header_size,
    {"heif"}, {".heif", ".hif"}, kMaxHeicSide};
const PictureFormat kAvifFormat = {"AVIF", ".avif", sniff_avif, read_heif, write_avif, heif_header_size};

}  // namespace brenvik_tool
