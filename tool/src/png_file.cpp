// PNG files: read as 8-bit RGBA with their colour chunks, EXIF and XMP;
// results written in the smallest layout that holds their pixels exactly.
#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "picture_format.h"

namespace brenvik_tool {
namespace {

const char kXmpKeyword[] = "XML:com.adobe.xmp";

// Compression of the results, chosen by measurement on photographs with an
// alpha channel (README, "The command-line tool"): run-length matching of
// Paeth-filtered rows writes about as many bytes as zlib's default on such
// pictures in a fraction of the time; long-distance matches buy photographs
// almost nothing.
constexpr int kZlibLevel = 6;
constexpr int kZlibStrategy = Z_DEFAULT_STRATEGY;
constexpr int kFilters = PNG_ALL_FILTERS;

// libpng reports errors by calling back and long-jumping out of its own
// frames. Everything a decode or encode changes after setjmp lives in one of
// these structs, outside the frame that calls setjmp, so nothing is lost or
// left undestroyed by the jump.
struct PngContext {
  std::FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[256] = "";
  int saved_errno = 0;  // errno when libpng gave up, for failed reads and writes
  char first_warning[256] = "";
  std::string problem;  // a size problem found after the header, for on_png_error
};

#define BRENVIK_MAX_SIDE_TEXT "16384"
static_assert(kMaxSide == 16384, "BRENVIK_MAX_SIDE_TEXT is kMaxSide as text");
// What size_problem() says of a side beyond the limit.
const char kTooWide[] = "picture is wider or taller than " BRENVIK_MAX_SIDE_TEXT " pixels";

void on_png_error(png_structp png, png_const_charp message) {
  auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
  context->saved_errno = errno;
  // A bad header is reported as warnings saying what is wrong, then this
  // general error.
  if (std::strcmp(message, "Invalid IHDR data") == 0 && context->first_warning[0] != '\0') {
    message = std::strstr(context->first_warning, "exceeds user limit") != nullptr
                  ? kTooWide
                  : context->first_warning;
  }
  std::snprintf(context->message, sizeof context->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings (an odd ICC profile, a bad ancillary chunk) do not stop a
// picture from being converted; libpng would print them in its own words.
void on_png_warning(png_structp png, png_const_charp message) {
  auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
  if (context->first_warning[0] == '\0') {
    std::snprintf(context->first_warning, sizeof context->first_warning, "%s", message);
  }
}

struct ReadState : PngContext {
  host_platform::OwnedBitmap* bitmap = nullptr;  // owned by read_png
  KeptData* kept = nullptr;
};

// What the original carries besides its pixels, from chunks before and after
// the image data.
void keep_chunks(ReadState& state) {
  png_structp png = state.png;
  png_infop info = state.info;
  KeptData& kept = *state.kept;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_size = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_size) != 0) {
    kept.icc.assign(profile, profile + profile_size);
    kept.icc_name = name != nullptr ? name : "";
  }
  int intent = 0;
  if (png_get_sRGB(png, info, &intent) != 0) kept.srgb_intent = intent;
  png_fixed_point gamma = 0;
  if (png_get_gAMA_fixed(png, info, &gamma) != 0) {
    kept.has_gamma = true;
    kept.gamma = gamma;
  }
  png_fixed_point* c = kept.chromaticities;
  kept.has_chromaticities =
      png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) != 0;
  png_uint_32 exif_size = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(png, info, &exif_size, &exif) != 0 && exif != nullptr) {
    kept.exif.assign(exif, exif + exif_size);
    drop_exif_thumbnail(kept.exif);
  }
  png_textp texts = nullptr;
  const int text_count = png_get_text(png, info, &texts, nullptr);
  for (int i = 0; i < text_count; ++i) {
    if (std::strcmp(texts[i].key, kXmpKeyword) != 0 || texts[i].text == nullptr) continue;
    const size_t length = texts[i].compression >= PNG_ITXT_COMPRESSION_NONE
                              ? texts[i].itxt_length
                              : texts[i].text_length;
    kept.xmp.assign(texts[i].text, texts[i].text + length);
    break;
  }
}

// True when the whole picture is in state.bitmap; otherwise state.message
// says why not.
bool decode(ReadState& state) {
  if (setjmp(png_jmpbuf(state.png))) return false;

  png_structp png = state.png;
  png_infop info = state.info;
  png_init_io(png, state.file);
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_set_chunk_cache_max(png, 128);
  png_set_chunk_malloc_max(png, 8u << 20);
  png_read_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  state.problem = size_problem(width, height);
  if (!state.problem.empty()) png_error(png, state.problem.c_str());

  // Whatever is stored becomes 8-bit R, G, B, A.
  const png_byte color_type = png_get_color_type(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (has_trns) png_set_tRNS_to_alpha(png);
  png_set_scale_16(png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);
  }
  if ((color_type & PNG_COLOR_MASK_ALPHA) == 0 && !has_trns) {
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_bit_depth(png, info) != 8 || png_get_channels(png, info) != 4 ||
      png_get_rowbytes(png, info) != 4 * static_cast<png_size_t>(width)) {
    png_error(png, "unexpected pixel layout after conversion to RGBA");
  }

  state.bitmap = new_bitmap(width, height);
  if (state.bitmap == nullptr) png_error(png, "out of memory");
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, state.bitmap->pixel(0, y), nullptr);
    }
  }
  // Into the same info: EXIF and text often come after the image data.
  png_read_end(png, info);
  keep_chunks(state);
  return true;
}

bool sniff_png(const uint8_t* start, size_t size) {
  return size >= 8 && png_sig_cmp(start, 0, 8) == 0;
}

bool read_png(std::FILE* file, const std::string& quoted, Picture* picture, std::string* error) {
  ReadState state;
  state.file = file;
  state.kept = picture->kept.get();
  state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning);
  if (state.png != nullptr) state.info = png_create_info_struct(state.png);
  bool ok = false;
  if (state.info == nullptr) {
    std::snprintf(state.message, sizeof state.message, "out of memory");
  } else {
    ok = decode(state);
  }
  // libpng's reader says only "Read Error" when the file runs out.
  const bool truncated = !ok && std::strcmp(state.message, "Read Error") == 0 && std::feof(file);
  png_destroy_read_struct(state.png != nullptr ? &state.png : nullptr,
                          state.info != nullptr ? &state.info : nullptr, nullptr);
  picture->pixels.reset(state.bitmap);
  if (!ok) {
    *error = "cannot decode " + quoted + ": " +
             (truncated ? std::string("the file ends too early") : std::string(state.message));
    picture->pixels.reset();
  }
  return ok;
}

struct WriteState : PngContext {
  host_platform::OwnedBitmap* image = nullptr;
  const KeptData* kept = nullptr;
  Storage storage{};
  std::vector<png_byte> row;  // a row in the stored layout, unless that is RGBA
  png_text xmp{};
};

// The RGBA row `y` in the layout of `storage`; RGBA rows are used as they are.
const png_byte* stored_row(WriteState& state, uint32_t y) {
  const png_byte* rgba = state.image->pixel(0, y);
  const uint32_t width = state.image->bitmap.info.width;
  png_byte* out = state.row.data();
  if (state.storage.gray && state.storage.alpha) {
    for (uint32_t x = 0; x < width; ++x) {
      out[2 * x] = rgba[4 * x];
      out[2 * x + 1] = rgba[4 * x + 3];
    }
  } else if (state.storage.gray) {
    for (uint32_t x = 0; x < width; ++x) out[x] = rgba[4 * x];
  } else if (!state.storage.alpha) {
    for (uint32_t x = 0; x < width; ++x) {
      out[3 * x] = rgba[4 * x];
      out[3 * x + 1] = rgba[4 * x + 1];
      out[3 * x + 2] = rgba[4 * x + 2];
    }
  } else {
    return rgba;
  }
  return out;
}

bool encode(WriteState& state) {
  if (setjmp(png_jmpbuf(state.png))) return false;

  png_structp png = state.png;
  png_infop info = state.info;
  const KeptData& kept = *state.kept;
  const Storage& storage = state.storage;
  const AndroidBitmapInfo& description = state.image->bitmap.info;
  png_init_io(png, state.file);
  // A colour chunk libpng finds questionable is left out with a warning
  // rather than failing the result.
  png_set_benign_errors(png, 1);
  png_set_compression_level(png, kZlibLevel);
  png_set_compression_strategy(png, kZlibStrategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, kFilters);
  png_set_compression_buffer_size(png, 1u << 17);
  const int color_type = (storage.gray ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB) |
                         (storage.alpha ? PNG_COLOR_MASK_ALPHA : 0);
  png_set_IHDR(png, info, description.width, description.height, 8, color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (storage.with_icc) {
    png_set_iCCP(png, info, kept.icc_name.empty() ? "ICC profile" : kept.icc_name.c_str(),
                 PNG_COMPRESSION_TYPE_BASE, kept.icc.data(),
                 static_cast<png_uint_32>(kept.icc.size()));
  } else if (kept.srgb_intent >= 0) {
    png_set_sRGB(png, info, kept.srgb_intent);
  }
  if (kept.has_gamma) png_set_gAMA_fixed(png, info, kept.gamma);
  if (kept.has_chromaticities) {
    const png_fixed_point* c = kept.chromaticities;
    png_set_cHRM_fixed(png, info, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
  }
  if (!kept.exif.empty()) {
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(kept.exif.size()),
                   const_cast<png_bytep>(kept.exif.data()));
  }
  if (!kept.xmp.empty()) {
    state.xmp.compression = PNG_ITXT_COMPRESSION_NONE;
    state.xmp.key = const_cast<png_charp>(kXmpKeyword);
    state.xmp.text = reinterpret_cast<png_charp>(const_cast<uint8_t*>(kept.xmp.data()));
    state.xmp.itxt_length = kept.xmp.size();
    png_set_text(png, info, &state.xmp, 1);
  }
  png_write_info(png, info);
  for (uint32_t y = 0; y < description.height; ++y) png_write_row(png, stored_row(state, y));
  png_write_end(png, nullptr);
  return true;
}

bool write_png(std::FILE* file, const KeptData& kept, host_platform::OwnedBitmap& image,
               const WriteOptions&, std::string* error) {
  WriteState state;
  state.file = file;
  state.image = &image;
  state.kept = &kept;
  state.storage = choose_storage(image, kept);
  const size_t channels = (state.storage.gray ? 1 : 3) + (state.storage.alpha ? 1 : 0);
  if (channels != 4) state.row.resize(channels * image.bitmap.info.width);
  state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning);
  if (state.png != nullptr) state.info = png_create_info_struct(state.png);
  bool ok = false;
  if (state.info == nullptr) {
    std::snprintf(state.message, sizeof state.message, "out of memory");
  } else {
    ok = encode(state);
  }
  png_destroy_write_struct(state.png != nullptr ? &state.png : nullptr,
                           state.info != nullptr ? &state.info : nullptr);
  if (!ok) {
    // A failed fwrite (a full disk) reaches us as libpng's "Write Error".
    *error = std::ferror(file) && state.saved_errno != 0 ? std::strerror(state.saved_errno)
                                                         : state.message;
  }
  return ok;
}

}  // namespace

const PictureFormat kPngFormat = {"PNG", ".png", sniff_png, read_png, write_png};

}  // namespace brenvik_tool
