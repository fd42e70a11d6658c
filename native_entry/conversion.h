// What a conversion hands to the conversion sequence: its entry message and
// a row kernel that applies its pixel rule to one row.
#ifndef BRENVIK_NATIVE_ENTRY_CONVERSION_H
#define BRENVIK_NATIVE_ENTRY_CONVERSION_H

#include <stddef.h>
#include <stdint.h>

namespace brenvik {

// Converts the `width` pixels of row `y` of a picture `height` rows high.
// `src` and `dst` are either distinct rows or the very same row.
using RowKernel = void (*)(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,
                           uint32_t height);

struct Conversion {
  const char* entry_message;
  RowKernel row;
};

// The row kernel that applies Rule pixel by pixel. Rule provides
//   static void apply(const uint8_t* s, uint8_t* d, int32_t x, int32_t y,
//                     uint32_t width, uint32_t height);
// reading the 4 bytes at s and writing the 4 bytes at d, all reads of a pixel
// before its writes, so that s == d gives the same result.
template <typename Rule>
void rule_row(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y, uint32_t height) {
  // Widths fit in int32_t: a row of them already needs stride >= 4 x width.
  for (uint32_t x = 0; x != width; ++x) {
    Rule::apply(src + 4 * static_cast<size_t>(x), dst + 4 * static_cast<size_t>(x),
                static_cast<int32_t>(x), static_cast<int32_t>(y), width, height);
  }
}

}  // namespace brenvik

#endif
