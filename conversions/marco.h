// Black frame: the colour bytes of a band along the four edges become 0, all
// other pixels are copied; alpha is copied everywhere.
//
// The band is 11 pixels wide on the left and at the top (columns and rows
// 0 to 10) but 10 on the right and at the bottom, so a W x H picture keeps
// the colour of columns 11 to W - 11 and rows 11 to H - 11.
#ifndef BRENVIK_CONVERSIONS_MARCO_H
#define BRENVIK_CONVERSIONS_MARCO_H

#include <stdint.h>

namespace brenvik {

struct MarcoRule {
  // W - 10 and H - 10 are unsigned: below 10 they wrap, but then x > 10 or
  // y > 10 has already failed.
  static inline bool inside_column(int32_t x, uint32_t width) {
    return x > 10 && static_cast<uint32_t>(x) < width - 10u;
  }
  static inline bool inside_row(int32_t y, uint32_t height) {
    return y > 10 && static_cast<uint32_t>(y) < height - 10u;
  }
  static inline bool inside(int32_t x, int32_t y, uint32_t width, uint32_t height) {
    return inside_column(x, width) && inside_row(y, height);
  }

  static inline void apply(const uint8_t* s, uint8_t* d, int32_t x, int32_t y, uint32_t width,
                           uint32_t height) {
    const uint8_t r = s[0], g = s[1], b = s[2], a = s[3];
    const bool keep = inside(x, y, width, height);
    d[0] = keep ? r : 0;
    d[1] = keep ? g : 0;
    d[2] = keep ? b : 0;
    d[3] = a;
  }
};

}  // namespace brenvik

#endif
