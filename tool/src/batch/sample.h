// The picture the tool converts when it is given none.
#ifndef BRENVIK_TOOL_SAMPLE_H
#define BRENVIK_TOOL_SAMPLE_H

#include <host_platform/bitmap.h>

#include <cstdint>

namespace brenvik_tool {

constexpr uint32_t kSampleWidth = 320;
constexpr uint32_t kSampleHeight = 240;

// Paints a kSampleWidth x kSampleHeight test card into `image`: colour bars,
// a hue and brightness gradient, gray ramps, a strip fading to transparent,
// transparent holes and rounded corners, and a dashed line 10 pixels in from
// every edge, which the black frame covers on the left and at the top but
// not on the right and at the bottom (its band is 11 pixels there, 10 here).
void paint_sample(host_platform::OwnedBitmap& image);

}  // namespace brenvik_tool

#endif
