// Animated PNGs (APNG), as browsers, Pillow and phone apps write them: the
// tool converts the still image libpng reads, the one viewers without
// animation show, and says that the animation is not converted.
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "format_test.h"

namespace brenvik_tool_test {
namespace {

// The length and CRC fields are not held here: chunks_of drops them and png_of works them out
// again from the type and data, so a test can change or add chunks freely.
struct Chunk {
  std::string type;
  Bytes data;
};

// Starts after the 8-byte signature. The 12 is the bytes around the data: length, type and CRC, 4
// each. An IHDR with 13 bytes of data at 8 thus puts the next chunk at 8 + 12 + 13 = 33. CRCs are
// passed over without a check.
std::vector<Chunk> chunks_of(const Bytes& png) {
  std::vector<Chunk> chunks;
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t length = size_t{png[at]} << 24 | size_t{png[at + 1]} << 16 |
                          size_t{png[at + 2]} << 8 | png[at + 3];
    chunks.push_back({std::string(png.begin() + static_cast<ptrdiff_t>(at + 4),
                                  png.begin() + static_cast<ptrdiff_t>(at + 8)),
                      Bytes(png.begin() + static_cast<ptrdiff_t>(at + 8),
                            png.begin() + static_cast<ptrdiff_t>(at + 8 + length))});
    at += 12 + length;
  }
  return chunks;
}

// Most significant byte first, the order PNG uses: 258 becomes 0, 0, 1, 2.
void put_32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

Bytes png_of(const std::vector<Chunk>& chunks) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (const Chunk& c : chunks) {
    put_32(out, static_cast<uint32_t>(c.data.size()));
    // The CRC covers the type and the data but not the length, so those two are joined before it
    // is computed.
    Bytes typed(c.type.begin(), c.type.end());
    typed.insert(typed.end(), c.data.begin(), c.data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put_32(out, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
  }
  return out;
}

// fcTL: a frame of the whole picture, shown for 1/10 s.
Chunk frame_control(uint32_t sequence, uint32_t width, uint32_t height) {
  Chunk c{"fcTL", {}};
  // The two zeros are the frame's x and y offsets. With the 6 bytes added below, the data comes to
  // the 26 an fcTL must have.
  for (const uint32_t v : {sequence, width, height, 0u, 0u}) put_32(c.data, v);
  c.data.insert(c.data.end(), {0, 1, 0, 10, 0, 0});  // delay 1/10, dispose none, blend source
  return c;
}

class AnimatedPngTest : public PictureFileTest {};

TEST_F(AnimatedPngTest, TheStillImageIsConvertedWithANote) {
  const Picture still = colourful(24, 16);
  const Picture other = grayed(colourful(24, 16));
  write_png_with(path("still.png"), still, PNG_COLOR_TYPE_RGB, PngMeta());
  write_png_with(path("other.png"), other, PNG_COLOR_TYPE_RGB, PngMeta());
  const std::vector<Chunk> base = chunks_of(read_bytes(path("still.png")));
  // An encoder may split the compressed stream over several IDATs; joined, they fit in a single
  // fdAT.
  Bytes other_frame;
  for (const Chunk& c : chunks_of(read_bytes(path("other.png")))) {
    if (c.type == "IDAT") other_frame.insert(other_frame.end(), c.data.begin(), c.data.end());
  }
  struct Case {
    const char* name;
    bool animated;
    bool still_is_first_frame;  // else the still image is outside the animation
  };
  const Case cases[] = {
      {"plain", false, false},
      {"still_is_first_frame", true, true},
      {"still_outside_animation", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Chunk> chunks;
    // fcTL and fdAT chunks share one count in file order: 0, 1, 2 when the still image is the
    // first frame, 0, 1 when it is outside the animation.
    uint32_t sequence = 0;
    for (const Chunk& chunk : base) {
      // An fcTL ahead of IDAT is what makes the still image part of the animation.
      if (chunk.type == "IDAT" && c.animated && c.still_is_first_frame) {
        chunks.push_back(frame_control(sequence++, still.width, still.height));
      }
      if (chunk.type == "IEND" && c.animated) {
        // The animation's other frame: fcTL, then fdAT holding its sequence
        // number and the frame's compressed rows.
        chunks.push_back(frame_control(sequence++, still.width, still.height));
        Chunk data{"fdAT", {}};
        put_32(data.data, sequence++);
        data.data.insert(data.data.end(), other_frame.begin(), other_frame.end());
        chunks.push_back(data);
      }
      chunks.push_back(chunk);
      // Added after IHDR itself is pushed, since acTL has to come before IDAT.
      if (chunk.type == "IHDR" && c.animated) {
        Chunk control{"acTL", {}};
        put_32(control.data, c.still_is_first_frame ? 2 : 1);  // frames
        put_32(control.data, 0);                               // looping for ever
        chunks.push_back(control);
      }
    }
    const std::string name = std::string(c.name) + ".png";
    const Bytes file = png_of(chunks);
    std::FILE* out = std::fopen(path(name).c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), out), file.size());
    std::fclose(out);

    const brenvik_tool::Picture picture = read(name);
    ASSERT_NE(picture.pixels, nullptr);
    // Exact, as PNG is lossless; the gray second frame would differ. The plain case also shows
    // that taking the file apart and rebuilding it leaves the picture intact.
    EXPECT_EQ(largest_difference(from_bitmap(*picture.pixels), still), 0);
    EXPECT_EQ(picture.note, c.animated ? "'" + path(name) +
                                             "' is an animated PNG; only its still image (the one "
                                             "viewers without animation show) is converted"
                                       : "");
  }
}

}  // namespace
}  // namespace brenvik_tool_test
