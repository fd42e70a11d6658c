// Gray: every colour byte becomes the plain integer average of red, green
// and blue (equal weights, truncated); alpha is copied.
#ifndef BRENVIK_CONVERSIONS_GRISES_H
#define BRENVIK_CONVERSIONS_GRISES_H

#include <stdint.h>

namespace brenvik {

struct GrisesRule {
  static inline void apply(const uint8_t* s, uint8_t* d, int32_t, int32_t, uint32_t, uint32_t) {
    const uint32_t r = s[0], g = s[1], b = s[2], a = s[3];
    const uint8_t v = static_cast<uint8_t>((r + g + b) / 3u);  // at most 765 / 3 = 255
    d[0] = v;
    d[1] = v;
    d[2] = v;
    d[3] = static_cast<uint8_t>(a);
  }
};

}  // namespace brenvik

#endif
