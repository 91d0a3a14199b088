/*
 * Clamped zoom steps: 2.8 x 1.15 = 3.22 becomes 3.0, and 0.55 / 1.15 = 0.478 becomes 0.5.
 */
#include "app/zoom.h"

#include <algorithm>

#include "app/states.h"

namespace marrowby::app {

double zoom_in_step(double factor) { return std::min(factor * kZoomStep, kLargestZoom); }
double zoom_out_step(double factor) { return std::max(factor / kZoomStep, kSmallestZoom); }

}  // namespace marrowby::app
