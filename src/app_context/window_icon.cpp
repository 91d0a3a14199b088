#include <algorithm>
#include <cmath>

#include "app_context/app_context.h"

namespace marrowby::app_context {

// A "Q" in the theme's indigo on a transparent ground: a ring with a tail,
// drawn with soft edges so that it stays legible at 16 px.
framework::RgbaImage default_window_icon() {
  constexpr std::uint32_t kSize = 16;
  framework::RgbaImage icon;
  icon.width = kSize;
  icon.height = kSize;
  icon.rgba.assign(std::size_t{kSize} * kSize * 4, 0);
  auto coverage = [](double distance_inside) { return std::clamp(distance_inside + 0.5, 0.0, 1.0); };
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      const double d = std::hypot(px - 7.5, py - 7.5);
      const double ring = coverage(std::min(d - 4.0, 6.5 - d));
      // Tail: a thick segment from the ring's lower right towards the corner.
      const double t = std::clamp(((px - 10.0) + (py - 10.0)) / 2.0 / 4.5, 0.0, 1.0);
      const double tx = 10.0 + 4.5 * t, ty = 10.0 + 4.5 * t;
      const double tail = coverage(1.2 - std::hypot(px - tx, py - ty));
      const double a = std::max(ring, tail);
      std::uint8_t* p = &icon.rgba[(std::size_t{y} * kSize + x) * 4];
      p[0] = 0x63;
      p[1] = 0x66;
      p[2] = 0xf1;
      p[3] = static_cast<std::uint8_t>(std::lround(a * 255.0));
    }
  }
  return icon;
}

}  // namespace marrowby::app_context
