#pragma once
// The zoom steps of the View menu.
namespace marrowby::app {

// factor x 1.15, at most 3.0.
double zoom_in_step(double factor);
// factor / 1.15, at least 0.5.
double zoom_out_step(double factor);

}  // namespace marrowby::app
