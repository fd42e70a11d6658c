#include "png_io.h"

#include <png.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace brenvik_tool {
namespace {

#define BRENVIK_MAX_SIDE_TEXT "16384"
static_assert(kMaxSide == 16384, "BRENVIK_MAX_SIDE_TEXT is kMaxSide as text");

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
};

void on_png_error(png_structp png, png_const_charp message) {
  auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
  context->saved_errno = errno;
  // A bad header is reported as warnings saying what is wrong, then this
  // general error.
  if (std::strcmp(message, "Invalid IHDR data") == 0 && context->first_warning[0] != '\0') {
    message = std::strstr(context->first_warning, "exceeds user limit") != nullptr
                  ? "picture is wider or taller than " BRENVIK_MAX_SIDE_TEXT " pixels"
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

host_platform::OwnedBitmap* new_bitmap(uint32_t width, uint32_t height) noexcept {
  try {
    return new host_platform::OwnedBitmap(width, height);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

struct ReadState : PngContext {
  host_platform::OwnedBitmap* bitmap = nullptr;  // owned by read_png
};

// True when the whole picture is in state.bitmap; otherwise state.message
// says why not.
bool decode(ReadState& state) {
  if (setjmp(png_jmpbuf(state.png))) return false;

  png_structp png = state.png;
  png_infop info = state.info;
  png_init_io(png, state.file);
  png_set_sig_bytes(png, 8);
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_set_chunk_cache_max(png, 128);
  png_set_chunk_malloc_max(png, 8u << 20);
  png_read_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (uint64_t{width} * height > kMaxPixels) {
    char message[128];
    std::snprintf(message, sizeof message, "picture of %ux%u pixels is too large (at most %llu pixels)",
                  static_cast<unsigned>(width), static_cast<unsigned>(height),
                  static_cast<unsigned long long>(kMaxPixels));
    png_error(png, message);
  }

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
  png_read_end(png, nullptr);
  return true;
}

struct WriteState : PngContext {
  host_platform::OwnedBitmap* image = nullptr;
};

bool encode(WriteState& state) {
  if (setjmp(png_jmpbuf(state.png))) return false;

  png_structp png = state.png;
  const AndroidBitmapInfo& description = state.image->bitmap.info;
  png_init_io(png, state.file);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, state.info, description.width, description.height, 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, state.info);
  for (uint32_t y = 0; y < description.height; ++y) {
    png_write_row(png, state.image->pixel(0, y));
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::unique_ptr<host_platform::OwnedBitmap> read_png(const std::string& path,
                                                     std::string* error) {
  const std::string quoted = "'" + path + "'";
  ReadState state;
  state.file = std::fopen(path.c_str(), "rb");
  if (state.file == nullptr) {
    *error = "cannot open " + quoted + ": " + std::strerror(errno);
    return nullptr;
  }
  png_byte signature[8];
  const size_t got = std::fread(signature, 1, sizeof signature, state.file);
  if (got != sizeof signature && std::ferror(state.file)) {
    *error = "cannot read " + quoted + ": " + std::strerror(errno);
    std::fclose(state.file);
    return nullptr;
  }
  if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
    *error = quoted + " is not a PNG file";
    std::fclose(state.file);
    return nullptr;
  }

  state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning);
  if (state.png != nullptr) state.info = png_create_info_struct(state.png);
  bool ok = false;
  if (state.info == nullptr) {
    std::snprintf(state.message, sizeof state.message, "out of memory");
  } else {
    ok = decode(state);
  }
  // libpng's reader says only "Read Error" when the file runs out.
  const bool truncated =
      !ok && std::strcmp(state.message, "Read Error") == 0 && std::feof(state.file);
  png_destroy_read_struct(state.png != nullptr ? &state.png : nullptr,
                          state.info != nullptr ? &state.info : nullptr, nullptr);
  std::fclose(state.file);

  std::unique_ptr<host_platform::OwnedBitmap> bitmap(state.bitmap);
  if (!ok) {
    *error = "cannot decode " + quoted + ": " +
             (truncated ? std::string("the file ends too early") : std::string(state.message));
    bitmap.reset();
  }
  return bitmap;
}

bool write_png(std::FILE* file, host_platform::OwnedBitmap& image, std::string* error) {
  WriteState state;
  state.file = file;
  state.image = &image;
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

}  // namespace brenvik_tool
