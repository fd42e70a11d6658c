// HEIF files as libheif and its decoders would take them on trust: each
// hostile layout is refused with one line in the tool's words, before any
// decoder acts (no decoder faults in its child process, no decoder line
// on stderr), while the layouts real files have are read as libheif reads
// them, the same bytes every time. And HEIC results of pictures x265 will
// not code at their size (8192x8) are coded padded and cropped by a clap.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "format_test.h"
#include "heif_boxes_fixtures.h"
#include "tool/src/formats/contained.h"

namespace brenvik_tool_test {
namespace {

// What no encoder compresses well: each coded tile of it is hundreds of KB.
Picture noise(uint32_t width, uint32_t height) {
  uint32_t state = 12345;
  return make_picture(width, height, [&](uint32_t, uint32_t) {
    state = state * 1664525 + 1013904223;
    return Rgba{static_cast<uint8_t>(state >> 24), static_cast<uint8_t>(state >> 16),
                static_cast<uint8_t>(state >> 8), 255};
  });
}

// Coded images made once for all the cases.
const CodedImage& coded(const std::string& which) {
  static std::map<std::string, CodedImage> made;
  auto found = made.find(which);
  if (found != made.end()) return found->second;
  CodedImage image;
  if (which == "hevc64") image = encode_coded_image(colourful(64, 64), false);
  if (which == "hevc32") image = encode_coded_image(colourful(32, 32), false);
  if (which == "gray64") image = encode_coded_image(colourful(64, 64), false, 90, true);
  if (which == "av1_64") image = encode_coded_image(colourful(64, 64), true);
  if (which == "hevc_flat2048")
    image = encode_coded_image(make_picture(2048, 2048,
                                            [](uint32_t, uint32_t) {
                                              return Rgba{90, 120, 150, 255};
                                            }),
                               false, 50);
  if (which == "hevc_flat46342x64") {
    image = encode_coded_image(make_picture(46342, 64,
                                            [](uint32_t, uint32_t) {
                                              return Rgba{90, 120, 150, 255};
                                            }),
                               false, 50);
  }
  if (which == "hevc_noise512") image = encode_coded_image(noise(512, 512), false, 95);
  if (which == "av1_noise512") image = encode_coded_image(noise(512, 512), true, 95);
  return made[which] = image;
}

// A grid of rows x columns uses of `tile` (tile x tile pixels), each of the
// `distinct` coded copies in turn, for a picture of width x height.
void grid_of(const std::string& path, const CodedImage& tile, uint32_t size, uint32_t rows,
             uint32_t columns, uint32_t distinct, uint32_t width = 0, uint32_t height = 0) {
  HeifBuilder heif(tile.avif);
  width = width != 0 ? width : columns * size;
  height = height != 0 ? height : rows * size;
  const int picture = static_cast<int>(heif.add_property(ispe_box(width, height)));
  heif.add_item(1, "grid", grid_description(rows, columns, width, height), {picture}, false, true);
  std::vector<uint32_t> uses;
  for (uint32_t t = 0; t < distinct; ++t) heif.add_coded(2 + t, tile, size, size);
  for (uint32_t i = 0; i < rows * columns; ++i) uses.push_back(2 + i % distinct);
  heif.add_reference("dimg", 1, uses);
  heif.write(path);
}

void one_image(const std::string& path, const CodedImage& image, uint32_t width, uint32_t height,
               unsigned extents = 1) {
  HeifBuilder heif(image.avif);
  const int config = static_cast<int>(heif.add_property(image.config));
  const int size = static_cast<int>(heif.add_property(ispe_box(width, height)));
  heif.add_item(1, image.avif ? "av01" : "hvc1", image.data, {-config, size}, false, false,
                extents);
  heif.write(path);
}

// One image cropped by a clap of these fractions: width, height, horizontal
// and vertical offsets, each a numerator and a denominator.
void cropped(const std::string& path, const CodedImage& image, uint32_t width, uint32_t height,
             const std::vector<int32_t>& fractions) {
  HeifBuilder heif;
  const int config = static_cast<int>(heif.add_property(image.config));
  const int size = static_cast<int>(heif.add_property(ispe_box(width, height)));
  Bytes body;
  for (const int32_t value : fractions) {
    for (int i = 3; i >= 0; --i)
      body.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
  }
  const int clap = static_cast<int>(heif.add_property(heif_box("clap", body)));
  heif.add_item(1, "hvc1", image.data, {-config, size, -clap});
  heif.write(path);
}

void overlay_at(const std::string& path, int32_t x, int32_t y) {
  HeifBuilder heif;
  const int canvas = static_cast<int>(heif.add_property(ispe_box(64, 64)));
  heif.add_item(1, "iovl", overlay_description(64, 64, {{x, y}}), {canvas}, false, true);
  heif.add_coded(2, coded("hevc64"), 64, 64);
  heif.add_reference("dimg", 1, {2});
  heif.write(path);
}

// A 64x64 coded image whose SPS claims width x height, as one image or as
// each tile of a grid.
CodedImage claiming(uint32_t width, uint32_t height) {
  CodedImage image = coded("hevc64");
  image.config = hvcc_claiming(image.config, width, height);
  return image;
}

struct HostileCase {
  const char* name;
  std::function<void(const std::string& path)> make;
  const char* message;  // after "cannot decode 'FILE': "; a prefix where it ends in '*'
};

const HostileCase kHostileCases[] = {
    // libheif 1.15 reads past its buffer compositing an image placed partly
    // off the canvas.
    {"overlay_image_above_its_canvas", [](const std::string& p) { overlay_at(p, 0, -63); },
     "its overlay 1 places an image of 64x64 partly outside its 64x64 canvas"},
    {"overlay_image_right_of_its_canvas", [](const std::string& p) { overlay_at(p, 40, 0); },
     "its overlay 1 places an image of 64x64 partly outside its 64x64 canvas"},
    // libde265 decodes into the frame its SPS claims and leaves what the
    // data does not cover as it found the memory.
    {"grid_tiles_whose_sps_claims_4096",
     [](const std::string& p) { grid_of(p, claiming(4096, 4096), 64, 2, 2, 4); },
     "its image 2's coded stream is of 4096x4096 pixels, where the file says 64x64"},
    {"image_whose_sps_claims_32768",
     [](const std::string& p) { one_image(p, claiming(32768, 32768), 64, 64); },
     "its image 1's coded stream is of 32768x32768 pixels, where the file says 64x64"},
    {"image_whose_sps_claims_16384",
     [](const std::string& p) { one_image(p, claiming(16384, 16384), 64, 64); },
     "its image 1's coded stream is of 16384x16384 pixels, where the file says 64x64"},
    {"shared_tiles_whose_sps_claims_8192",
     [](const std::string& p) { grid_of(p, claiming(8192, 8192), 64, 8, 8, 1); },
     "its image 2's coded stream is of 8192x8192 pixels, where the file says 64x64"},
    {"hevc_stream_smaller_than_it_says",
     [](const std::string& p) { one_image(p, coded("hevc64"), 128, 128); },
     "its image 1's coded stream is of 64x64 pixels, where the file says 128x128"},
    {"av1_stream_larger_than_it_says",
     [](const std::string& p) { one_image(p, coded("av1_64"), 32, 32); },
     "its image 1's coded stream is of 64x64 pixels, where the file says 32x32"},
    // libheif starts threads for every level: 2,000 of them aborted it.
    {"grids_nested_2000_deep",
     [](const std::string& p) {
       HeifBuilder heif;
       const int size = static_cast<int>(heif.add_property(ispe_box(64, 64)));
       for (uint32_t i = 1; i <= 2000; ++i) {
         heif.add_item(i, "grid", grid_description(1, 1, 64, 64), {size}, i > 1, true);
         heif.add_reference("dimg", i, {i + 1});
       }
       heif.add_coded(2001, coded("hevc64"), 64, 64);
       heif.write(p);
     },
     "its images are derived from derived images more than 3 deep"},
    // Four deep on one path, though the shared grid was first met one deep.
    {"grids_4_deep_through_a_shared_grid",
     [](const std::string& p) {
       HeifBuilder heif;
       const int size = static_cast<int>(heif.add_property(ispe_box(64, 64)));
       const int wide = static_cast<int>(heif.add_property(ispe_box(128, 64)));
       heif.add_item(1, "grid", grid_description(1, 2, 128, 64), {wide}, false, true);
       for (uint32_t id = 2; id <= 4; ++id) {
         heif.add_item(id, "grid", grid_description(1, 1, 64, 64), {size}, true, true);
       }
       heif.add_coded(5, coded("hevc64"), 64, 64);
       heif.add_reference("dimg", 1, {2, 4});
       heif.add_reference("dimg", 2, {5});
       heif.add_reference("dimg", 3, {2});
       heif.add_reference("dimg", 4, {3});
       heif.write(p);
     },
     "its images are derived from derived images more than 3 deep"},
    {"grid_that_is_its_own_tile",
     [](const std::string& p) {
       HeifBuilder heif;
       const int size = static_cast<int>(heif.add_property(ispe_box(64, 64)));
       heif.add_item(1, "grid", grid_description(1, 1, 64, 64), {size}, false, true);
       heif.add_reference("dimg", 1, {1});
       heif.write(p);
     },
     "its images are derived from each other in a loop"},
    // libheif 1.15 aborts on an assertion for the first (a fuzzer's
    // finding); the second it refuses, in words of its own.
    {"overlay_of_an_item_libheif_cannot_decode",
     [](const std::string& p) {
       HeifBuilder heif;
       const int canvas = static_cast<int>(heif.add_property(ispe_box(64, 64)));
       heif.add_item(1, "iovl", overlay_description(64, 64, {{0, 0}}), {canvas}, false, true);
       heif.add_item(2, "hvc6", coded("hevc64").data, {canvas}, true);
       heif.add_reference("dimg", 1, {2});
       heif.write(p);
     },
     "its overlay 1 is made of item 2, which is no image libheif decodes"},
    {"grid_of_a_tile_it_does_not_have",
     [](const std::string& p) {
       HeifBuilder heif;
       const int size = static_cast<int>(heif.add_property(ispe_box(128, 64)));
       heif.add_item(1, "grid", grid_description(1, 2, 128, 64), {size}, false, true);
       heif.add_coded(2, coded("hevc64"), 64, 64);
       heif.add_reference("dimg", 1, {2, 7});
       heif.write(p);
     },
     "its grid 1 is made of item 7, which the file does not have"},
    // libheif 1.15 crops in 32-bit fractions, and fails assertions (an
    // abort) when they overflow, or when the aperture is not in the picture.
    {"clap_wider_than_46341",
     [](const std::string& p) {
       cropped(p, coded("hevc_flat46342x64"), 46342, 64, {46342, 1, 8, 1, 0, 2, -56, 2});
     },
     "its image 1's clean aperture (clap) is 46342x8 pixels, more than libheif 1.15 crops: at "
     "most 46341 a side"},
    {"clap_dividing_by_zero",
     [](const std::string& p) {
       cropped(p, coded("hevc64"), 64, 64, {60, 0, 60, 1, 0, 1, 0, 1});
     },
     "its image 1's clean aperture (clap) divides by zero"},
    {"clap_outside_its_picture",
     [](const std::string& p) {
       cropped(p, coded("hevc64"), 64, 64, {60, 1, 60, 1, 40, 1, 0, 1});
     },
     "its image 1's clean aperture (clap) lies outside its 64x64 pixels"},
    // libheif says "No 'meta' box" of more than 32 extents.
    {"image_in_33_extents", [](const std::string& p) { one_image(p, coded("hevc64"), 64, 64, 33); },
     "its item 1 is stored in 33 extents, more than the 32 libheif reads"},
    // Valid files, each of whose 256 tiles is one coded tile of some 200
    // KB: seconds of decoding for a file of 200 KB.
    {"hevc_64_mp_grid_of_one_coded_tile",
     [](const std::string& p) { grid_of(p, coded("hevc_noise512"), 512, 16, 16, 1); },
     "decoding it would take *"},
    {"av1_64_mp_grid_of_one_coded_tile",
     [](const std::string& p) { grid_of(p, coded("av1_noise512"), 512, 16, 16, 1); },
     "decoding it would take *"},
    // Each layer a picture's worth of decoding, from a few KB of file.
    {"overlay_of_40_layers",
     [](const std::string& p) {
       HeifBuilder heif;
       const int canvas = static_cast<int>(heif.add_property(ispe_box(2048, 2048)));
       heif.add_item(1, "iovl",
                     overlay_description(2048, 2048, std::vector<std::pair<int32_t, int32_t>>(40)),
                     {canvas}, false, true);
       heif.add_coded(2, coded("hevc_flat2048"), 2048, 2048);
       heif.add_reference("dimg", 1, std::vector<uint32_t>(40, 2));
       heif.write(p);
     },
     "decoding it would take 167.8 MP of coded images for a picture of 4.2 MP"},
    // What libheif would leave as it found the memory.
    {"grid_tiles_not_covering_it",
     [](const std::string& p) { grid_of(p, coded("hevc64"), 64, 2, 2, 4, 200, 100); },
     "its grid 1's 2x2 tiles of 64x64 do not cover its 200x100 pixels"},
    {"grid_tiles_of_two_sizes",
     [](const std::string& p) {
       HeifBuilder heif;
       const int size = static_cast<int>(heif.add_property(ispe_box(96, 64)));
       heif.add_item(1, "grid", grid_description(1, 2, 96, 64), {size}, false, true);
       heif.add_coded(2, coded("hevc64"), 64, 64);
       heif.add_coded(3, coded("hevc32"), 32, 32);
       heif.add_reference("dimg", 1, {2, 3});
       heif.write(p);
     },
     "its grid 1's tiles are not all of one size (64x64 and 32x32)"},
    // Damage a decoder refuses, saying so on its stderr ("SPS error: CB
    // alignment", dav1d's "Unknown OBU type").
    {"hevc_sps_off_its_coding_blocks",
     [](const std::string& p) { one_image(p, claiming(60, 60), 60, 60); },
     "its coded image data is damaged: the decoder refuses it"},
    {"av1_data_of_unknown_obus",
     [](const std::string& p) {
       CodedImage image = coded("av1_64");
       // Every OBU after the sequence header becomes of reserved type 14.
       for (size_t at = 0; at + 2 < image.data.size();) {
         const uint8_t header = image.data[at];
         size_t length = 0, read = 1 + ((header & 4) != 0 ? 1 : 0);
         for (int i = 0; i < 8; ++i) {
           const uint8_t byte = image.data[at + read++];
           length |= size_t{byte & 0x7fu} << (7 * i);
           if ((byte & 0x80) == 0) break;
         }
         if (((header >> 3) & 15) > 2)
           image.data[at] = static_cast<uint8_t>((header & 0x87) | 14 << 3);
         at += read + length;
       }
       one_image(p, image, 64, 64);
     },
     "*"},
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

using HeifBoxesTest = ToolRunTest;

class HostileHeifTest : public HeifBoxesTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileHeifTest, IsRefusedInOneLineBeforeAnyDecoderActs) {
  const HostileCase& c = GetParam();
  c.make(path("bad.heic"));
  if (::testing::Test::HasFatalFailure()) return;
  const uint64_t faults = brenvik_tool::contained_faults();
  brenvik_tool::Picture picture;
  std::string error;
  EXPECT_FALSE(brenvik_tool::read_picture(path("bad.heic"), &picture, &error));
  EXPECT_EQ(picture.pixels, nullptr);
  std::string expected = "cannot decode '" + path("bad.heic") + "': " + c.message;
  if (expected.back() == '*') {
    expected.pop_back();
    EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
  } else {
    EXPECT_EQ(error, expected);
  }
  EXPECT_EQ(error.find('\n'), std::string::npos);
  EXPECT_EQ(brenvik_tool::contained_faults(), faults) << "a decoder faulted: " << error;

  // The tool itself: that line and nothing else, whatever the decoders say.
  const Run run = this->run({"-q", "-m", "gray", "-o", "out.png", "bad.heic"});
  EXPECT_EQ(run.err,
            "brenvik: " +
                error.replace(error.find(path("bad.heic")), path("bad.heic").size(), "bad.heic") +
                "\n");
  EXPECT_EQ(run.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Heif, HostileHeifTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// libheif's own reading of the file, as RGBA.
Picture libheif_reads(const std::string& path) {
  HeifFile file;
  EXPECT_TRUE(read_heif(path, &file));
  return file.pixels;
}

struct ValidCase {
  const char* name;
  std::function<void(const std::string& path)> make;
};

// 10 bits a sample, as cameras' HDR photos are stored. (libheif 1.15 makes
// libaom 3.6 abort on a 10-bit AVIF: AV1 gets only the HEVC case.)
void ten_bit(const std::string& path, bool avif) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  ASSERT_EQ(heif_context_get_encoder_for_format(
                context, avif ? heif_compression_AV1 : heif_compression_HEVC, &encoder)
                .code,
            heif_error_Ok);
  if (avif) heif_encoder_set_parameter_integer(encoder, "speed", 9);
  if (!avif) heif_encoder_set_parameter_string(encoder, "x265:pools", "-");
  // YCbCr 4:2:0 planes, as cameras code them.
  heif_image* image = nullptr;
  heif_image_create(48, 40, heif_colorspace_YCbCr, heif_chroma_420, &image);
  const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  for (int c = 0; c < 3; ++c) {
    const int w = c == 0 ? 48 : 24, h = c == 0 ? 40 : 20;
    heif_image_add_plane(image, channels[c], w, h, 10);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, channels[c], &stride);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint16_t value =
            static_cast<uint16_t>(c == 0 ? 64 + x * 15 + y * 4 : 300 + c * 100 + x * 5 - y * 3);
        std::memcpy(plane + y * stride + 2 * x, &value, 2);
      }
    }
  }
  heif_image_handle* handle = nullptr;
  EXPECT_EQ(heif_context_encode_image(context, image, encoder, nullptr, &handle).code,
            heif_error_Ok);
  // A thumbnail, as cameras write one.
  heif_image_handle* thumbnail = nullptr;
  EXPECT_EQ(
      heif_context_encode_thumbnail(context, image, handle, encoder, nullptr, 16, &thumbnail).code,
      heif_error_Ok);
  EXPECT_EQ(heif_context_write_to_file(context, path.c_str()).code, heif_error_Ok);
  if (thumbnail != nullptr) heif_image_handle_release(thumbnail);
  heif_image_handle_release(handle);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
}

const ValidCase kValidCases[] = {
    // One coded tile used 64 times: the work of a picture of its size.
    {"hevc_grid_of_one_coded_tile",
     [](const std::string& p) { grid_of(p, coded("hevc64"), 64, 8, 8, 1); }},
    {"av1_grid_of_one_coded_tile",
     [](const std::string& p) { grid_of(p, coded("av1_64"), 64, 8, 8, 1); }},
    // As phones store photos: a grid, cropped at its right and bottom, and
    // an alpha grid of its own.
    {"grid_with_an_alpha_grid",
     [](const std::string& p) {
       HeifBuilder heif;
       const int size = static_cast<int>(heif.add_property(ispe_box(120, 100)));
       const int alpha = static_cast<int>(heif.add_property(alpha_auxc_box()));
       heif.add_item(1, "grid", grid_description(2, 2, 120, 100), {size}, false, true);
       heif.add_item(2, "grid", grid_description(2, 2, 120, 100), {size, alpha}, true, true);
       for (uint32_t t = 0; t < 4; ++t) heif.add_coded(3 + t, coded("hevc64"), 64, 64);
       for (uint32_t t = 0; t < 4; ++t) heif.add_coded(7 + t, coded("gray64"), 64, 64);
       heif.add_reference("dimg", 1, {3, 4, 5, 6});
       heif.add_reference("dimg", 2, {7, 8, 9, 10});
       heif.add_reference("auxl", 2, {1});
       heif.write(p);
     }},
    {"overlay_within_its_canvas",
     [](const std::string& p) {
       HeifBuilder heif;
       const int canvas = static_cast<int>(heif.add_property(ispe_box(100, 80)));
       heif.add_item(1, "iovl", overlay_description(100, 80, {{0, 0}, {36, 16}}), {canvas}, false,
                     true);
       heif.add_coded(2, coded("hevc64"), 64, 64);
       heif.add_coded(3, coded("hevc32"), 32, 32);
       heif.add_reference("dimg", 1, {2, 3});
       heif.write(p);
     }},
    {"heic_of_10_bits_with_a_thumbnail", [](const std::string& p) { ten_bit(p, false); }},
};

void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }

class ValidHeifTest : public HeifBoxesTest, public ::testing::WithParamInterface<ValidCase> {};

TEST_P(ValidHeifTest, IsReadAsLibheifReadsItTheSameEveryTime) {
  GetParam().make(path("in.heic"));
  if (::testing::Test::HasFatalFailure()) return;
  const Picture reference = libheif_reads(path("in.heic"));
  const uint64_t faults = brenvik_tool::contained_faults();
  for (int run = 0; run < 4; ++run) {
    brenvik_tool::Picture picture;
    std::string error;
    ASSERT_TRUE(brenvik_tool::read_picture(path("in.heic"), &picture, &error)) << error;
    const Picture read = from_bitmap(*picture.pixels);
    ASSERT_EQ(read.width, reference.width);
    ASSERT_EQ(read.height, reference.height);
    EXPECT_TRUE(read.pixels == reference.pixels) << "run " << run;
  }
  EXPECT_EQ(brenvik_tool::contained_faults(), faults);
}

INSTANTIATE_TEST_SUITE_P(Heif, ValidHeifTest, ::testing::ValuesIn(kValidCases),
                         [](const auto& info) { return std::string(info.param.name); });

// x265 will not code a side under 32 pixels (where libheif gives it blocks
// of 16) with more than 263 blocks along the other: the result is coded
// with that side padded and cropped back by its clap, before its turn.
TEST_F(HeifBoxesTest, HeicResultsOfSizesX265RefusesAreCodedPaddedAndCropped) {
  struct Size {
    uint32_t width, height;
    bool alpha;
    uint16_t orientation;
  };
  for (const Size s : {Size{8192, 8, false, 1}, Size{8, 8192, true, 1}, Size{8193, 8, false, 6},
                       Size{4209, 31, true, 1}}) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    Picture source = colourful(s.width, s.height);
    if (s.alpha) {
      for (uint32_t i = 0; i < source.pixels.size(); ++i)
        source.pixels[i].a = static_cast<uint8_t>(i % 3 == 0 ? 128 : 255);
    }
    PngMeta meta;
    meta.exif = make_exif(s.orientation);
    write_png_with(path("in.png"), source, 6 /* RGBA */, meta);
    brenvik_tool::Picture original;
    std::string error;
    ASSERT_TRUE(brenvik_tool::read_picture(path("in.png"), &original, &error)) << error;
    std::FILE* file = std::fopen(path("out.heic").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const bool written =
        brenvik_tool::write_result(file, original, *original.pixels, brenvik_tool::WriteOptions(),
                                   &error, brenvik_tool::format_named("heic"));
    std::fclose(file);
    ASSERT_TRUE(written) << error;
    HeifFile result;
    ASSERT_TRUE(read_heif(path("out.heic"), &result));
    const bool turned = s.orientation == 6;
    ASSERT_EQ(result.pixels.width, turned ? s.height : s.width);
    ASSERT_EQ(result.pixels.height, turned ? s.width : s.height);
    EXPECT_EQ(result.alpha, s.alpha);
    // Lossy, but near the picture everywhere, its last rows and columns
    // too (orientation 6: the stored picture turned clockwise).
    int worst = 0;
    for (uint32_t y = 0; y < s.height; ++y) {
      for (uint32_t x = 0; x < s.width; ++x) {
        const Rgba a = source.at(x, y);
        const Rgba b = turned ? result.pixels.at(s.height - 1 - y, x) : result.pixels.at(x, y);
        worst = std::max({worst, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b),
                          std::abs(a.a - b.a)});
      }
    }
    EXPECT_LE(worst, 40);
    // And the tool reads it back at its size.
    brenvik_tool::Picture again;
    ASSERT_TRUE(brenvik_tool::read_picture(path("out.heic"), &again, &error)) << error;
    EXPECT_EQ(again.pixels->bitmap.info.width, result.pixels.width);
  }
}

// A side of 65521 pixels or more x265 codes as 65528 or 65536, which libde265
// does not decode: refused before anything is encoded, naming the limit.
// 65520 is written and read back.
TEST_F(HeifBoxesTest, HeicResultsOfSidesLibde265CannotDecodeAreRefused) {
  for (const auto& [width, height] :
       {std::pair<uint32_t, uint32_t>{65520, 32}, {65521, 8}, {8, 65535}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const auto bitmap = to_bitmap(colourful(width, height));
    brenvik_tool::Picture original = brenvik_tool::plain_png_picture(to_bitmap(colourful(1, 1)));
    std::FILE* file = std::fopen(path("out.heic").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::string error;
    const bool written =
        brenvik_tool::write_result(file, original, *bitmap, brenvik_tool::WriteOptions(), &error,
                                   brenvik_tool::format_named("heic"));
    std::fclose(file);
    if (width <= 65520 && height <= 65520) {
      ASSERT_TRUE(written) << error;
      const brenvik_tool::Picture back = read("out.heic");
      ASSERT_NE(back.pixels, nullptr);
      EXPECT_EQ(back.pixels->bitmap.info.width, width);
      EXPECT_EQ(back.pixels->bitmap.info.height, height);
      continue;
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(error, "HEIC results hold at most 65520 pixels a side, and the picture is " +
                         std::to_string(width) + "x" + std::to_string(height) +
                         " (give --format with another format, such as png)");
  }
}

// Padded to 32, a strip longer than 46341 pixels would get a clap that libheif
// 1.15 overflows on (and aborts): refused, naming both limits.
TEST_F(HeifBoxesTest, HeicResultsOfStripsLibheifCannotCropAreRefused) {
  const auto bitmap = to_bitmap(colourful(46342, 8));
  brenvik_tool::Picture original = brenvik_tool::plain_png_picture(to_bitmap(colourful(1, 1)));
  std::FILE* file = std::fopen(path("out.heic").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::string error;
  EXPECT_FALSE(brenvik_tool::write_result(file, original, *bitmap, brenvik_tool::WriteOptions(),
                                          &error, brenvik_tool::format_named("heic")));
  std::fclose(file);
  EXPECT_EQ(error,
            "x265 codes no picture under 32 pixels a side with more than 4208 along the other, "
            "and libheif crops none padded past 46341 pixels: such a HEIC result is at most 46341 "
            "pixels long, and the picture is 46342x8 (give --format with another format, such as "
            "png)");
}

}  // namespace
}  // namespace brenvik_tool_test
