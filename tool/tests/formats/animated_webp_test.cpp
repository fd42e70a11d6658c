// Animated WebPs, as phones, browsers and img2webp write them: the tool
// converts the first frame as viewers show it before the second (drawn on
// the canvas, transparent where it does not reach), lossless when that
// frame is, and says that the animation is not converted.
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdio>
#include <string>

#include "format_test.h"
#include "webp_tiff_fixtures.h"

namespace brenvik_tool_test {
namespace {

class AnimatedWebpTest : public PictureFileTest {};

// A WebP bitstream of `picture`, lossless.
Bytes lossless_bitstream(const Picture& picture) {
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(reinterpret_cast<const uint8_t*>(picture.pixels.data()),
                                             static_cast<int>(picture.width),
                                             static_cast<int>(picture.height),
                                             static_cast<int>(4 * picture.width), &out);
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// An animation on a canvas of `canvas` x `canvas` whose first frame is
// `frame` at (x, y) (even offsets, as WebP stores them), then the whole
// canvas in one colour.
void write_offset_animation(const std::string& path, uint32_t canvas, const Picture& frame,
                            int x, int y) {
  WebPMux* mux = WebPMuxNew();
  ASSERT_NE(mux, nullptr);
  Picture second;
  second.width = second.height = canvas;
  second.pixels.assign(size_t{canvas} * canvas, Rgba{10, 200, 30, 255});
  const Bytes first_bits = lossless_bitstream(frame), second_bits = lossless_bitstream(second);
  WebPMuxFrameInfo info{};
  info.id = WEBP_CHUNK_ANMF;
  info.duration = 100;
  info.dispose_method = WEBP_MUX_DISPOSE_NONE;
  info.blend_method = WEBP_MUX_NO_BLEND;
  info.bitstream = {first_bits.data(), first_bits.size()};
  info.x_offset = x;
  info.y_offset = y;
  bool ok = WebPMuxPushFrame(mux, &info, 1) == WEBP_MUX_OK;
  info.bitstream = {second_bits.data(), second_bits.size()};
  info.x_offset = info.y_offset = 0;
  ok = ok && WebPMuxPushFrame(mux, &info, 1) == WEBP_MUX_OK;
  WebPMuxAnimParams params{0, 0};  // transparent background, looping for ever
  ok = ok && WebPMuxSetAnimationParams(mux, &params) == WEBP_MUX_OK &&
       WebPMuxSetCanvasSize(mux, static_cast<int>(canvas), static_cast<int>(canvas)) ==
           WEBP_MUX_OK;
  WebPData assembled = {nullptr, 0};
  ok = ok && WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
  WebPMuxDelete(mux);
  ASSERT_TRUE(ok) << "libwebpmux could not assemble " << path;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(assembled.bytes, 1, assembled.size, out), assembled.size);
  std::fclose(out);
  WebPDataClear(&assembled);
}

std::string note_for(const std::string& path) {
  return "'" + path + "' is an animated WebP; only its first frame is converted";
}

TEST_F(AnimatedWebpTest, TheFirstFrameIsConvertedWithANote) {
  const Picture shown = with_alpha(colourful(40, 24));
  const struct {
    const char* name;
    bool lossless;
  } cases[] = {{"lossless", true}, {"lossy", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".webp";
    write_animated_webp(path(name), shown, c.lossless);
    const brenvik_tool::Picture picture = read(name);
    ASSERT_NE(picture.pixels, nullptr);
    const Picture decoded = from_bitmap(*picture.pixels);
    if (c.lossless) {
      EXPECT_EQ(largest_difference(decoded, shown), 0);
    } else {
      EXPECT_GT(psnr(decoded, shown), 30.0);  // the first frame, not the second
    }
    EXPECT_EQ(picture.kept->lossless, c.lossless);
    EXPECT_EQ(picture.note, note_for(path(name)));
  }
}

TEST_F(AnimatedWebpTest, TheCanvasIsTransparentWhereTheFirstFrameDoesNotReach) {
  const Picture frame = colourful(6, 4);
  write_offset_animation(path("offset.webp"), 12, frame, 2, 4);
  const brenvik_tool::Picture picture = read("offset.webp");
  ASSERT_NE(picture.pixels, nullptr);
  const Picture decoded = from_bitmap(*picture.pixels);
  ASSERT_EQ(decoded.width, 12u);
  ASSERT_EQ(decoded.height, 12u);
  for (uint32_t y = 0; y < 12; ++y) {
    for (uint32_t x = 0; x < 12; ++x) {
      const Rgba& got = decoded.pixels[size_t{y} * 12 + x];
      const bool inside = x >= 2 && x < 8 && y >= 4 && y < 8;
      if (inside) {
        const Rgba& want = frame.pixels[size_t{y - 4} * 6 + (x - 2)];
        EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b && got.a == want.a)
            << x << "," << y;
      } else {
        EXPECT_EQ(got.a, 0) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(picture.note, note_for(path("offset.webp")));
}

}  // namespace
}  // namespace brenvik_tool_test
