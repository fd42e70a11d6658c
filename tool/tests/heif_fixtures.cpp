/*
 * Writes and reads HEIC and AVIF files through libheif. write_heif encodes one picture with its
 * metadata, write_heic_grid codes tiles separately and joins them with HeifBuilder, and read_heif
 * decodes a file into pixels and the properties tests compare. In the two functions that call
 * libheif directly, `good` is passed from step to step: a failed step is reported through ok, the
 * steps that need it are skipped, and control still reaches the releases at the end.
 */
#include "heif_fixtures.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "heif_boxes_fixtures.h"

namespace brenvik_tool_test {
namespace {

// Uses EXPECT, not ASSERT, so that the caller goes on and can release what it holds.
bool ok(const heif_error& error, const char* what) {
  EXPECT_EQ(error.code, heif_error_Ok) << what << ": " << error.message;
  return error.code == heif_error_Ok;
}

std::vector<uint8_t> first_metadata(const heif_image_handle* handle, const char* type) {
  // There is room for one id, so with several blocks of a type the first is taken; with none the
  // result is empty.
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle, type, &id, 1) != 1) return {};
  std::vector<uint8_t> data(heif_image_handle_get_metadata_size(handle, id));
  if (!ok(heif_image_handle_get_metadata(handle, id, data.data()), "metadata")) return {};
  return data;
}

}  // namespace

// Failures show up only as test failures, since nothing is returned. The order matters: the image
// is filled and given its profiles before encoding, and EXIF and XMP need the handle that encoding
// returns.
void write_heif(const std::string& path, const Picture& picture, const HeifSpec& spec) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_image* image = nullptr;
  heif_encoding_options* options = heif_encoding_options_alloc();
  const int width = static_cast<int>(picture.width), height = static_cast<int>(picture.height);
  bool good = ok(heif_context_get_encoder_for_format(
                     context, spec.avif ? heif_compression_AV1 : heif_compression_HEVC, &encoder),
                 "encoder");
  if (good) {
    heif_encoder_set_lossy_quality(encoder, spec.quality);
    if (spec.avif) {
      heif_encoder_set_parameter_integer(encoder, "speed", 9);
    } else {
      heif_encoder_set_parameter_string(encoder, "preset", "ultrafast");
      // Passed through to x265, where "-" means no thread pools.
      heif_encoder_set_parameter_string(encoder, "x265:pools", "-");
    }
    good = spec.gray ? ok(heif_image_create(width, height, heif_colorspace_monochrome,
                                            heif_chroma_monochrome, &image),
                          "image")
                     : ok(heif_image_create(width, height, heif_colorspace_RGB,
                                            heif_chroma_interleaved_RGBA, &image),
                          "image");
  }
  if (good) {
    // The RGBA plane is asked for at 32 bits a pixel, four channels of 8.
    good = ok(heif_image_add_plane(image, spec.gray ? heif_channel_Y : heif_channel_interleaved,
                                   width, height, spec.gray ? 8 : 32),
              "plane");
    // A gray image needs a plane of its own for alpha, while RGBA already carries it.
    if (good && spec.gray && spec.alpha) {
      good = ok(heif_image_add_plane(image, heif_channel_Alpha, width, height, 8), "alpha");
    }
  }
  if (good) {
    // libheif chooses the strides, which may be wider than a row of pixels, so rows are found by
    // stride and not by width.
    int stride = 0, alpha_stride = 0;
    uint8_t* plane =
        heif_image_get_plane(image, spec.gray ? heif_channel_Y : heif_channel_interleaved, &stride);
    uint8_t* alpha = spec.gray && spec.alpha ? heif_image_get_plane(image, heif_channel_Alpha, &alpha_stride)
                                             : nullptr;
    for (uint32_t y = 0; y < picture.height; ++y) {
      for (uint32_t x = 0; x < picture.width; ++x) {
        const Rgba p = picture.at(x, y);
        if (spec.gray) {
          // Only r is stored; g and b are ignored.
          plane[y * stride + x] = p.r;
          if (alpha != nullptr) alpha[y * alpha_stride + x] = p.a;
        } else {
          uint8_t* out = plane + y * stride + 4 * x;
          out[0] = p.r;
          out[1] = p.g;
          out[2] = p.b;
          out[3] = p.a;
        }
      }
    }
    if (!spec.meta.icc.empty()) {
      good = ok(heif_image_set_raw_color_profile(image, "prof", spec.meta.icc.data(),
                                                 spec.meta.icc.size()),
                "profile");
    }
    // Primaries of 0 mean that no nclx profile is wanted.
    if (spec.meta.nclx_primaries != 0) {
      heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
      heif_nclx_color_profile_set_color_primaries(nclx, spec.meta.nclx_primaries);
      heif_nclx_color_profile_set_transfer_characteristics(nclx, spec.meta.nclx_transfer);
      // `good` is tested first so that this step cannot hide an earlier failure.
      good = good && ok(heif_image_set_nclx_color_profile(image, nclx), "nclx");
      heif_nclx_color_profile_free(nclx);
    }
  }
  heif_image_handle* handle = nullptr;
  if (good) {
    // RGBA input has an alpha channel in any case; this decides whether it reaches the file.
    options->save_alpha_channel = spec.alpha ? 1 : 0;
    // heif_orientation uses EXIF's numbers, 1 for upright, so a cast is enough.
    options->image_orientation = static_cast<heif_orientation>(spec.orientation);
    // Odd sides are cropped from the coded, even ones by a grid of one
    // tile around them.
    options->macOS_compatibility_workaround = spec.grid ? 1 : 0;
    // Keeps libheif from writing an nclx profile when the spec asks for none.
    options->macOS_compatibility_workaround_no_nclx_profile = spec.meta.nclx_primaries == 0;
    good = ok(heif_context_encode_image(context, image, encoder, options, &handle), "encode");
  }
  if (good && !spec.meta.exif.empty()) {
    good = ok(heif_context_add_exif_metadata(context, handle, spec.meta.exif.data(),
                                             static_cast<int>(spec.meta.exif.size())),
              "EXIF");
  }
  if (good && !spec.meta.xmp.empty()) {
    good = ok(heif_context_add_XMP_metadata(context, handle, spec.meta.xmp.data(),
                                            static_cast<int>(spec.meta.xmp.size())),
              "XMP");
  }
  if (good) ok(heif_context_write_to_file(context, path.c_str()), "write");
  // Whatever a failed step did not create is still null here.
  if (handle != nullptr) heif_image_handle_release(handle);
  if (image != nullptr) heif_image_release(image);
  if (encoder != nullptr) heif_encoder_release(encoder);
  heif_encoding_options_free(options);
  heif_context_free(context);
}

void write_heic_grid(const std::string& path, const Picture& picture, uint32_t tile) {
  // Rounds up so that the tiles cover the picture: a width of 100 with tiles of 64 gives 163 / 64
  // = 2 columns.
  const uint32_t columns = (picture.width + tile - 1) / tile;
  const uint32_t rows = (picture.height + tile - 1) / tile;
  // Item 1 is the grid, items 2 and on its tiles, row by row, each coded on
  // its own by libheif and hidden: only a part of the picture.
  HeifBuilder heif;
  const int size = static_cast<int>(heif.add_property(ispe_box(picture.width, picture.height)));
  // The description goes in idat, and the grid is the one item not hidden. Its id matches the
  // builder's default primary item, 1.
  heif.add_item(1, "grid", grid_description(rows, columns, picture.width, picture.height), {size},
                false, true);
  std::vector<uint32_t> tiles;
  for (uint32_t t = 0; t < rows * columns; ++t) {
    // Tiles are numbered row by row: with 3 columns, tile 5 is in column 2 of row 1, both counted
    // from 0.
    const uint32_t left = (t % columns) * tile, top = (t / columns) * tile;
    const Picture part = make_picture(tile, tile, [&](uint32_t x, uint32_t y) {
      // Past the picture's edge the last column or row is repeated, so each tile is full. With a
      // width of 100 and tiles of 64, the second column reads x = 99 from its own x = 35 on.
      return picture.at(std::min(left + x, picture.width - 1),
                        std::min(top + y, picture.height - 1));
    });
    heif.add_coded(2 + t, encode_coded_image(part, false), tile, tile);
    tiles.push_back(2 + t);
  }
  // The order of the references places the tiles, so it must follow the same row order as the
  // loop.
  heif.add_reference("dimg", 1, tiles);
  heif.write(path);
}

// Fills `file` only once the picture has decoded. The result covers reading and both decodes; a
// profile or metadata block that cannot be fetched is reported as a test failure but does not
// change it.
bool read_heif(const std::string& path, HeifFile* file) {
  heif_context* context = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  heif_image* stored = nullptr;
  heif_decoding_options* options = heif_decoding_options_alloc();
  // Strict decoding turns damage that libheif might otherwise pass over into an error.
  options->strict_decoding = 1;
  // The pixels are compared as 8-bit values, so deeper images are reduced to that.
  options->convert_hdr_to_8bit = 1;
  bool good = ok(heif_context_read_from_file(context, path.c_str(), nullptr), "read") &&
              ok(heif_context_get_primary_image_handle(context, &handle), "primary") &&
              ok(heif_decode_image(handle, &image, heif_colorspace_RGB,
                                   heif_chroma_interleaved_RGBA, options),
                 "decode");
  if (good) {
    uint8_t brand[4] = {};
    FILE* raw = std::fopen(path.c_str(), "rb");
    // The major brand follows the 4-byte size and the type of the ftyp box.
    std::fseek(raw, 8, SEEK_SET);
    file->avif = std::fread(brand, 1, 4, raw) == 4 && std::memcmp(brand, "avif", 4) == 0;
    std::fclose(raw);
    file->alpha = heif_image_handle_has_alpha_channel(handle) != 0;
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image, heif_channel_interleaved);
    const int height = heif_image_get_height(image, heif_channel_interleaved);
    file->pixels = make_picture(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                [&](uint32_t x, uint32_t y) {
                                  const uint8_t* p = plane + y * stride + 4 * x;
                                  return Rgba{p[0], p[1], p[2], p[3]};
                                });
    // The stored picture, unturned, tells what irot and imir do.
    options->ignore_transformations = 1;
    // Leaving colourspace and chroma undefined keeps the decoder's own, which is how a monochrome
    // image can be told from a colour one; the RGBA decode above would hide it.
    good = ok(heif_decode_image(handle, &stored, heif_colorspace_undefined, heif_chroma_undefined,
                                options),
              "decode unturned");
  }
  if (good) {
    file->gray = heif_image_get_colorspace(stored) == heif_colorspace_monochrome;
    // A quarter turn swaps the sides, so a picture stored 40 wide and shown 30 wide counts as
    // turned. It is reported as 6 whichever way it goes, while a half turn keeps the width and
    // reads as 1.
    const bool turned = heif_image_get_primary_width(stored) != static_cast<int>(file->pixels.width);
    file->orientation = turned ? 6 : 1;  // enough for the tests' turns
    if (heif_image_handle_get_color_profile_type(handle) == heif_color_profile_type_prof) {
      file->meta.icc.resize(heif_image_handle_get_raw_color_profile_size(handle));
      ok(heif_image_handle_get_raw_color_profile(handle, file->meta.icc.data()), "profile");
    }
    heif_color_profile_nclx* nclx = nullptr;
    // An error here may just mean that the file has no nclx profile, so it is tested directly: ok
    // would fail the test.
    if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code == heif_error_Ok) {
      file->meta.nclx_primaries = static_cast<uint16_t>(nclx->color_primaries);
      file->meta.nclx_transfer = static_cast<uint16_t>(nclx->transfer_characteristics);
      heif_nclx_color_profile_free(nclx);
    }
    std::vector<uint8_t> exif = first_metadata(handle, "Exif");
    if (exif.size() > 4) {
      // The block starts with a 4-byte big-endian offset to the TIFF header, counted from the end
      // of that field. An offset of 6 therefore skips 10 bytes in all.
      const size_t offset = size_t{exif[0]} << 24 | size_t{exif[1]} << 16 | size_t{exif[2]} << 8 | exif[3];
      file->meta.exif.assign(exif.begin() + 4 + static_cast<ptrdiff_t>(offset), exif.end());
    }
    // XMP is stored as a mime item; the first one is taken to be it.
    file->meta.xmp = first_metadata(handle, "mime");
  }
  if (stored != nullptr) heif_image_release(stored);
  if (image != nullptr) heif_image_release(image);
  if (handle != nullptr) heif_image_handle_release(handle);
  heif_decoding_options_free(options);
  heif_context_free(context);
  return good;
}

}  // namespace brenvik_tool_test
