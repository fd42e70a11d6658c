#include "sample.h"

#include <algorithm>
#include <cmath>

namespace brenvik_tool {
namespace {

struct Rgb {
  double r, g, b;  // 0 to 1
};

uint8_t to_byte(double v) {
  return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

Rgb mix(Rgb a, Rgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Hue in turns (0 to 1), full saturation.
Rgb hue(double h) {
  const double k[3] = {5.0, 3.0, 1.0};
  double c[3];
  for (int i = 0; i < 3; ++i) {
    const double v = std::fmod(k[i] + h * 6.0, 6.0);
    c[i] = 1.0 - std::max(0.0, std::min({v, 4.0 - v, 1.0}));
  }
  return {c[0], c[1], c[2]};
}

// Share of the pixel at (x, y) that lies inside a disc, for soft edges.
double disc_coverage(double x, double y, double cx, double cy, double radius) {
  const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
  return std::clamp(radius - d + 0.5, 0.0, 1.0);
}

}  // namespace

void paint_sample(host_platform::OwnedBitmap& image) {
  const int w = static_cast<int>(kSampleWidth);
  const int h = static_cast<int>(kSampleHeight);
  const Rgb bars[] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                      {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0.5, 0.5, 0.5}};
  const double corner = 18.0;

  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double u = (x + 0.5) / w;
      Rgb c;
      double alpha = 1.0;
      if (y < 84) {
        c = bars[x * 8 / w];
        // Three holes through the bars: fully transparent, with soft rims.
        for (int i = 0; i < 3; ++i) {
          alpha *= 1.0 - disc_coverage(x, y, 80.0 + 80.0 * i, 48.0, 13.0);
        }
      } else if (y < 144) {
        // Hue across, brightness falling towards the bottom.
        c = mix(hue(u), Rgb{0, 0, 0}, (y - 84) / 60.0 * 0.75);
      } else if (y < 184) {
        // Gray ramp: smooth above, in 16 steps below.
        const double v = y < 164 ? u : std::floor(u * 16.0) / 15.0;
        c = {v, v, v};
      } else {
        // Warm to cool, fading out to fully transparent on the right.
        c = mix(Rgb{1.0, 0.55, 0.1}, Rgb{0.35, 0.1, 0.8}, u);
        alpha = std::clamp(1.15 - 1.3 * u, 0.0, 1.0);
      }

      // Dashed line 10 pixels in from each edge.
      const bool on_vertical = (x == 10 || x == w - 11) && y >= 10 && y <= h - 11;
      const bool on_horizontal = (y == 10 || y == h - 11) && x >= 10 && x <= w - 11;
      if (on_vertical || on_horizontal) {
        const double v = ((x + y) / 3) % 2 == 0 ? 1.0 : 0.0;
        c = {v, v, v};
        alpha = 1.0;
      }

      // Rounded, transparent corners.
      const double cx = x < corner ? corner : (x >= w - corner ? w - corner : x + 0.5);
      const double cy = y < corner ? corner : (y >= h - corner ? h - corner : y + 0.5);
      alpha *= disc_coverage(x, y, cx, cy, corner);

      uint8_t* p = image.pixel(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
      p[0] = to_byte(c.r);
      p[1] = to_byte(c.g);
      p[2] = to_byte(c.b);
      p[3] = to_byte(alpha);
    }
  }
}

}  // namespace brenvik_tool
