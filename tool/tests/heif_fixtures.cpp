/*
 * Makes HEIF and AVIF pictures for the tests and reads such files back into pixels and metadata to
 * compare. One writer hands the whole picture to libheif; the grid writer has that one code each
 * tile into a temporary file, cuts the HEVC configuration and data out of it, and builds the
 * container around them box by box. The reader decodes a file twice, with its transformations
 * applied and without, to see how it is turned. A libheif error is recorded as a test failure, and
 * the steps that depend on it are skipped.
 */
#include "heif_fixtures.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace brenvik_tool_test {
namespace {

// Records a failure without ending the test, so callers can chain steps with && and still reach
// the code that releases their libheif objects.
bool ok(const heif_error& error, const char* what) {
  EXPECT_EQ(error.code, heif_error_Ok) << what << ": " << error.message;
  return error.code == heif_error_Ok;
}

// Asks for one ID at most, so of several blocks of `type` only the first is read. A picture
// without such a block gives an empty vector and no test failure.
std::vector<uint8_t> first_metadata(const heif_image_handle* handle, const char* type) {
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle, type, &id, 1) != 1) return {};
  std::vector<uint8_t> data(heif_image_handle_get_metadata_size(handle, id));
  if (!ok(heif_image_handle_get_metadata(handle, id, data.data()), "metadata")) return {};
  return data;
}

}  // namespace

// `good` carries the outcome from step to step: after a failure the later stages are passed over,
// and control still reaches the releases at the end. The pointers start null so that these can
// tell what was made.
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
    // Speed 9 and "ultrafast" trade compression for short test runs, and "-" leaves x265 without
    // pool threads.
    heif_encoder_set_lossy_quality(encoder, spec.quality);
    if (spec.avif) {
      heif_encoder_set_parameter_integer(encoder, "speed", 9);
    } else {
      heif_encoder_set_parameter_string(encoder, "preset", "ultrafast");
      heif_encoder_set_parameter_string(encoder, "x265:pools", "-");
    }
    // Gray pictures get a true monochrome image, not RGB with equal channels, so that the file
    // itself is stored as gray.
    good = spec.gray ? ok(heif_image_create(width, height, heif_colorspace_monochrome,
                                            heif_chroma_monochrome, &image),
                          "image")
                     : ok(heif_image_create(width, height, heif_colorspace_RGB,
                                            heif_chroma_interleaved_RGBA, &image),
                          "image");
  }
  if (good) {
    // The last argument counts the bits of one pixel in the plane: 8 for Y alone, 32 for four
    // interleaved bytes.
    good = ok(heif_image_add_plane(image, spec.gray ? heif_channel_Y : heif_channel_interleaved,
                                   width, height, spec.gray ? 8 : 32),
              "plane");
    // Interleaved RGBA already has room for alpha; a monochrome image needs a plane of its own for
    // it.
    if (good && spec.gray && spec.alpha) {
      good = ok(heif_image_add_plane(image, heif_channel_Alpha, width, height, 8), "alpha");
    }
  }
  if (good) {
    int stride = 0, alpha_stride = 0;
    uint8_t* plane =
        heif_image_get_plane(image, spec.gray ? heif_channel_Y : heif_channel_interleaved, &stride);
    uint8_t* alpha = spec.gray && spec.alpha ? heif_image_get_plane(image, heif_channel_Alpha, &alpha_stride)
                                             : nullptr;
    // Rows are found through the stride libheif returns, which may be larger than the row's
    // pixels: with a stride of 64, the RGBA pixel x = 2, y = 1 starts at byte 64 + 8 = 72. Gray
    // takes the red channel alone, so the picture should have equal channels.
    for (uint32_t y = 0; y < picture.height; ++y) {
      for (uint32_t x = 0; x < picture.width; ++x) {
        const Rgba p = picture.at(x, y);
        if (spec.gray) {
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
    // Primaries of 0 stand for no nclx profile. ICC and nclx are set independently, so a picture
    // can carry both.
    if (spec.meta.nclx_primaries != 0) {
      heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
      heif_nclx_color_profile_set_color_primaries(nclx, spec.meta.nclx_primaries);
      heif_nclx_color_profile_set_transfer_characteristics(nclx, spec.meta.nclx_transfer);
      // `good` is tested first so that success here cannot hide a failed ICC profile; the nclx
      // structure is freed either way.
      good = good && ok(heif_image_set_nclx_color_profile(image, nclx), "nclx");
      heif_nclx_color_profile_free(nclx);
    }
  }
  heif_image_handle* handle = nullptr;
  if (good) {
    // The RGBA buffer holds alpha in any case; this option decides whether it is stored in the
    // file.
    options->save_alpha_channel = spec.alpha ? 1 : 0;
    // The number is passed on as it is, so it has to be a value of heif_orientation, which counts
    // 1 to 8 as EXIF does.
    options->image_orientation = static_cast<heif_orientation>(spec.orientation);
    // Odd sides are cropped from the coded, even ones by a grid of one
    // tile around them.
    options->macOS_compatibility_workaround = spec.grid ? 1 : 0;
    // Keeps libheif from writing an nclx profile when the spec asks for none.
    options->macOS_compatibility_workaround_no_nclx_profile = spec.meta.nclx_primaries == 0;
    good = ok(heif_context_encode_image(context, image, encoder, options, &handle), "encode");
  }
  // Metadata is attached to the encoded item, so it has to wait for the handle, and the file is
  // written only after it.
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
  if (handle != nullptr) heif_image_handle_release(handle);
  if (image != nullptr) heif_image_release(image);
  if (encoder != nullptr) heif_encoder_release(encoder);
  heif_encoding_options_free(options);
  heif_context_free(context);
}

namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian, as box fields are: 0x0102 in 4 bytes becomes 00 00 01 02. Bits above the given width
// are dropped.
void put(Bytes& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
// The terminating zero is left out, which suits four-letter codes; a field that is a C string
// needs its zero pushed separately.
void put(Bytes& out, const char* text) { out.insert(out.end(), text, text + std::strlen(text)); }
void put(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// A box of `type` around `body`; a full box when `version` is not negative.
Bytes box(const char* type, const Bytes& body, int version = -1, uint32_t flags = 0) {
  Bytes out;
  // The size counts the header too: an "ispe" full box with 8 bytes of body is 8 + 4 + 8 = 20
  // bytes long.
  put(out, 8 + (version >= 0 ? 4 : 0) + body.size(), 4);
  put(out, type);
  // Version and flags share one word, the version in the top byte: version 2 with flag 1 gives
  // 0x02000001.
  if (version >= 0) put(out, (uint32_t{static_cast<uint8_t>(version)} << 24) | flags, 4);
  put(out, body);
  return out;
}

// The box of `type` found first in `bytes` (whole), or nothing.
Bytes find_box(const Bytes& bytes, const char* type) {
  // Tries every byte position instead of walking the box tree, so nested boxes such as hvcC are
  // found without knowing their parents. It starts at 4 because the size stands before the type.
  for (size_t at = 4; at + 4 <= bytes.size(); ++at) {
    if (std::memcmp(&bytes[at], type, 4) != 0) continue;
    const size_t size = size_t{bytes[at - 4]} << 24 | size_t{bytes[at - 3]} << 16 |
                        size_t{bytes[at - 2]} << 8 | bytes[at - 1];
    // The same four letters may also turn up inside other data; a match counts only if the size
    // before it covers a header and ends within `bytes`. Sizes 0 and 1, which have special
    // meanings in the format, are passed over.
    if (size >= 8 && at - 4 + size <= bytes.size()) {
      return Bytes(bytes.begin() + static_cast<ptrdiff_t>(at - 4),
                   bytes.begin() + static_cast<ptrdiff_t>(at - 4 + size));
    }
  }
  return {};
}

// A file that cannot be opened reads as empty, which the grid writer's assertions on the boxes
// then catch.
Bytes read_all(const std::string& path) {
  Bytes bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  uint8_t buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  std::fclose(file);
  return bytes;
}

}  // namespace

void write_heic_grid(const std::string& path, const Picture& picture, uint32_t tile) {
  // Rounded up, so that a partly filled tile counts: 100 pixels in tiles of 64 make (100 + 63) /
  // 64 = 2 columns.
  const uint32_t columns = (picture.width + tile - 1) / tile;
  const uint32_t rows = (picture.height + tile - 1) / tile;
  const uint32_t tiles = columns * rows;
  // Each tile coded on its own by libheif: its hvcC property and its data
  // (the whole mdat payload of a file that holds nothing else).
  std::vector<Bytes> configs, data;
  for (uint32_t t = 0; t < tiles; ++t) {
    const uint32_t left = (t % columns) * tile, top = (t / columns) * tile;
    const Picture part = make_picture(tile, tile, [&](uint32_t x, uint32_t y) {
      // Tiles must all have the full size, so those at the right and bottom repeat the picture's
      // last column or row: with a width of 100, x from 100 to 127 reads column 99.
      return picture.at(std::min(left + x, picture.width - 1), std::min(top + y, picture.height - 1));
    });
    const std::string tile_path = path + ".tile";
    write_heif(tile_path, part, HeifSpec());
    const Bytes bytes = read_all(tile_path);
    std::remove(tile_path.c_str());
    configs.push_back(find_box(bytes, "hvcC"));
    const Bytes mdat = find_box(bytes, "mdat");
    ASSERT_FALSE(configs.back().empty());
    // Makes sure there is data after the 8 bytes of size and type, which are skipped below.
    ASSERT_GT(mdat.size(), 8u);
    data.emplace_back(mdat.begin() + 8, mdat.end());
  }

  // Item 1 is the grid, items 2 and on its tiles, row by row.
  Bytes infos;
  // The count comes before the entries: the grid and its tiles.
  put(infos, 1 + tiles, 2);
  Bytes grid_info;
  // An entry holds the item's ID, a protection index of 0 (none), its type and an empty name.
  put(grid_info, 1, 2);
  put(grid_info, 0, 2);
  put(grid_info, "grid");
  grid_info.push_back(0);
  put(infos, box("infe", grid_info, 2));
  for (uint32_t t = 0; t < tiles; ++t) {
    Bytes info;
    put(info, 2 + t, 2);
    put(info, 0, 2);
    put(info, "hvc1");
    info.push_back(0);
    put(infos, box("infe", info, 2, 1));  // hidden: only a part of the picture
  }
  Bytes references;
  // Item 1 is derived from the tiles listed here. Their order gives each its place, so it must
  // stay row by row like the loop that coded them.
  put(references, 1, 2);
  put(references, tiles, 2);
  for (uint32_t t = 0; t < tiles; ++t) put(references, 2 + t, 2);

  // Properties: 1 the grid's ispe, 2 the tiles' ispe, then each tile's hvcC.
  Bytes properties;
  // Items refer to properties by their position in this list, counted from 1, so the order here
  // and the indices in the associations must change together.
  Bytes grid_size, tile_size;
  put(grid_size, picture.width, 4);
  put(grid_size, picture.height, 4);
  put(tile_size, tile, 4);
  put(tile_size, tile, 4);
  put(properties, box("ispe", grid_size, 0));
  put(properties, box("ispe", tile_size, 0));
  for (const Bytes& config : configs) put(properties, config);
  Bytes associations;
  put(associations, 1 + tiles, 4);
  // Item 1 has a single property, number 1, its full size.
  put(associations, 1, 2);
  associations.push_back(1);
  associations.push_back(1);
  for (uint32_t t = 0; t < tiles; ++t) {
    put(associations, 2 + t, 2);
    associations.push_back(2);
    // The top bit marks the property as essential and seven bits are left for the index: tile 2
    // gets 0x80 | 5 = 0x85. The index 3 + t may thus reach 127, which allows 125 tiles.
    associations.push_back(static_cast<uint8_t>(0x80 | (3 + t)));  // essential
    associations.push_back(2);
  }
  Bytes grid;  // version 0, 16-bit output size
  grid.push_back(0);
  grid.push_back(0);
  // Rows and columns are stored less one, in a byte each. The output size after them crops the
  // repeated pixels off the last tiles.
  grid.push_back(static_cast<uint8_t>(rows - 1));
  grid.push_back(static_cast<uint8_t>(columns - 1));
  put(grid, picture.width, 2);
  put(grid, picture.height, 2);

  // iloc, version 1: the grid's description in idat, the tiles in mdat.
  // Its offsets depend on where mdat starts, so the boxes before it are
  // made twice.
  auto meta_with = [&](size_t data_start) {
    Bytes locations;
    locations.push_back(0x44);  // 4-byte offsets and lengths
    locations.push_back(0x00);  // no base offset, no index
    put(locations, 1 + tiles, 2);
    // The grid's entry: item 1, data reference 0 (this file), then one extent from the start of
    // idat over the whole description.
    put(locations, 1, 2);
    put(locations, 1, 2);  // from idat
    put(locations, 0, 2);
    put(locations, 1, 2);
    put(locations, 0, 4);
    put(locations, grid.size(), 4);
    // Tile offsets count from the start of the file, one tile's data right after the other: from
    // 500, parts of 100 and 80 bytes start at 500 and 600.
    size_t offset = data_start;
    for (uint32_t t = 0; t < tiles; ++t) {
      put(locations, 2 + t, 2);
      put(locations, 0, 2);
      put(locations, 0, 2);
      put(locations, 1, 2);
      put(locations, offset, 4);
      put(locations, data[t].size(), 4);
      offset += data[t].size();
    }
    Bytes handler;
    put(handler, 0, 4);
    put(handler, "pict");
    handler.insert(handler.end(), 12, 0);  // reserved
    handler.push_back(0);
    Bytes primary;
    put(primary, 1, 2);
    Bytes body;
    put(body, box("hdlr", handler, 0));
    put(body, box("pitm", primary, 0));
    put(body, box("iinf", infos, 0));
    // iref is a full box, whose version 0 means 16-bit item IDs; the dimg inside it is a plain
    // box.
    put(body, box("iref", box("dimg", references), 0));
    put(body, box("iprp", [&] {
      Bytes inner = box("ipco", properties);
      put(inner, box("ipma", associations, 0));
      return inner;
    }()));
    put(body, box("idat", grid));
    put(body, box("iloc", locations, 1));
    Bytes brands;
    put(brands, "heic");
    put(brands, 0, 4);
    put(brands, "mif1");
    put(brands, "heic");
    Bytes head = box("ftyp", brands);
    put(head, box("meta", body, 0));
    return head;
  };
  // Offsets always take 4 bytes, so the head is equally long whatever its value of `data_start`,
  // and a first pass with 0 measures it. The 8 added next are mdat's own header: a head of 700
  // bytes puts the first tile at 708.
  const size_t head_size = meta_with(0).size();
  Bytes file = meta_with(head_size + 8);
  Bytes payload;
  for (const Bytes& part : data) put(payload, part);
  put(file, box("mdat", payload));
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), out), file.size());
  std::fclose(out);
}

// The result tells whether both decodes worked. Errors in reading the profile or metadata do not
// change it, but still fail the test through ok().
bool read_heif(const std::string& path, HeifFile* file) {
  heif_context* context = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  heif_image* stored = nullptr;
  heif_decoding_options* options = heif_decoding_options_alloc();
  // Strict decoding turns damage libheif could otherwise tolerate into an error; the conversion to
  // 8 bits keeps deeper files in the four-byte pixels read below.
  options->strict_decoding = 1;
  options->convert_hdr_to_8bit = 1;
  bool good = ok(heif_context_read_from_file(context, path.c_str(), nullptr), "read") &&
              ok(heif_context_get_primary_image_handle(context, &handle), "primary") &&
              ok(heif_decode_image(handle, &image, heif_colorspace_RGB,
                                   heif_chroma_interleaved_RGBA, options),
                 "decode");
  if (good) {
    uint8_t brand[4] = {};
    FILE* raw = std::fopen(path.c_str(), "rb");
    // The major brand follows the first box's size and its type, "ftyp", 4 bytes each.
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
    // Leaving colour space and chroma undefined returns the picture as it is coded, so that gray
    // can be told from RGB; the first decode made everything RGBA.
    good = ok(heif_decode_image(handle, &stored, heif_colorspace_undefined, heif_chroma_undefined,
                                options),
              "decode unturned");
  }
  if (good) {
    file->gray = heif_image_get_colorspace(stored) == heif_colorspace_monochrome;
    // A quarter turn swaps the sides: stored 40 x 30 and decoded 30 wide reads as 6. Square
    // pictures, half turns and mirroring leave the width alone and read as 1.
    const bool turned = heif_image_get_primary_width(stored) != static_cast<int>(file->pixels.width);
    file->orientation = turned ? 6 : 1;  // enough for the tests' turns
    if (heif_image_handle_get_color_profile_type(handle) == heif_color_profile_type_prof) {
      file->meta.icc.resize(heif_image_handle_get_raw_color_profile_size(handle));
      ok(heif_image_handle_get_raw_color_profile(handle, file->meta.icc.data()), "profile");
    }
    heif_color_profile_nclx* nclx = nullptr;
    // Not passed through ok(), since a file without an nclx profile is a normal case; the fields
    // then keep their values.
    if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code == heif_error_Ok) {
      file->meta.nclx_primaries = static_cast<uint16_t>(nclx->color_primaries);
      file->meta.nclx_transfer = static_cast<uint16_t>(nclx->transfer_characteristics);
      heif_nclx_color_profile_free(nclx);
    }
    std::vector<uint8_t> exif = first_metadata(handle, "Exif");
    if (exif.size() > 4) {
      // HEIF puts a 4-byte big-endian offset before the EXIF data, telling how far the TIFF header
      // lies behind it: an offset of 6 skips 4 + 6 = 10 bytes.
      const size_t offset = size_t{exif[0]} << 24 | size_t{exif[1]} << 16 | size_t{exif[2]} << 8 | exif[3];
      file->meta.exif.assign(exif.begin() + 4 + static_cast<ptrdiff_t>(offset), exif.end());
    }
    // XMP is stored as an item of type "mime".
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
