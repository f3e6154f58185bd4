// Where the emulated picture goes inside the window's drawable: a pure
// function of the surface size, the drawable size and the presentation
// modes, so the presenter, the touch pad geometry and the tests all agree on
// one rectangle without a window.
#pragma once

namespace korvane {

struct PresentLayoutInput {
  int surface_width = 240;
  int surface_height = 160;
  int drawable_width = 0;
  int drawable_height = 0;
  bool integer_scale = false;
  bool resize_driven = false;
  bool anchor_top = false;
  int top_inset = 0;  // the safe area's top inset, used by anchor-top
};

struct PresentLayout {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  // The whole factor by which the picture enlarges the surface, or 0 when
  // it is not an exact integer multiple.
  int integer_factor = 0;

  bool operator==(const PresentLayout&) const = default;
};

// The modes are tried in this order: integer scale (falling back to the
// rounded aspect fit when the drawable is smaller than the surface), the
// resize-driven rounded aspect fit, the aspect-exact fit of a non-native
// surface in whole aspect units, and the float fit of the native 240 x 160
// surface that matches the renderer's logical-size letterbox.
PresentLayout compute_present_layout(const PresentLayoutInput& in);

}  // namespace korvane
