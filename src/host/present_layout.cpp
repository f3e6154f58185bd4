#include "host/present_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numeric>

namespace korvane {

namespace {

bool native_surface(int sw, int sh) { return sw == 240 && sh == 160; }

void centre(PresentLayout& r, int dw, int dh) {
  r.x = (dw - r.w) / 2;
  r.y = (dh - r.h) / 2;
}

// The fit that fills one axis and rounds the other to the nearest pixel.
PresentLayout rounded_aspect_fit(int sw, int sh, int dw, int dh) {
  PresentLayout r;
  const int64_t sw64 = sw, sh64 = sh, dw64 = dw, dh64 = dh;
  if (sw64 * dh64 < sh64 * dw64) {
    r.w = static_cast<int>(std::max<int64_t>(1, (sw64 * dh64 + sh64 / 2) / sh64));
    r.h = dh;
    r.x = (dw - r.w) / 2;
    r.y = 0;
  } else {
    r.w = dw;
    r.h = static_cast<int>(std::max<int64_t>(1, (sh64 * dw64 + sw64 / 2) / sw64));
    r.x = 0;
    r.y = (dh - r.h) / 2;
  }
  if (r.w % sw == 0 && r.h % sh == 0 && r.w / sw == r.h / sh) r.integer_factor = r.w / sw;
  return r;
}

}  // namespace

PresentLayout compute_present_layout(const PresentLayoutInput& in) {
  const int sw = in.surface_width, sh = in.surface_height;
  const int dw = in.drawable_width, dh = in.drawable_height;
  PresentLayout r;
  if (dw <= 0 || dh <= 0) return r;
  if (sw <= 0 || sh <= 0) return r;

  bool anchorable = true;
  int k = in.integer_scale ? std::min(dw / sw, dh / sh) : 0;
  if (in.integer_scale && k >= 1) {
    r.w = sw * k;
    r.h = sh * k;
    centre(r, dw, dh);
    r.integer_factor = k;
  } else if (in.integer_scale || in.resize_driven) {
    r = rounded_aspect_fit(sw, sh, dw, dh);
  } else if (!native_surface(sw, sh)) {
    const int g = std::gcd(sw, sh);
    const int aw = sw / g, ah = sh / g;
    const int n = std::min(dw / aw, dh / ah);
    if (n <= 0) return r;
    r.w = aw * n;
    r.h = ah * n;
    centre(r, dw, dh);
    r.integer_factor = n % g == 0 ? n / g : 0;
  } else {
    // The renderer letterboxes a logical size in floats; this mirrors it so
    // that overlays and touch land on the picture it draws.
    anchorable = false;
    const float as = static_cast<float>(sw) / static_cast<float>(sh);
    const float ds = static_cast<float>(dw) / static_cast<float>(dh);
    if (std::fabs(as - ds) < 0.0001f) {
      r.w = dw;
      r.h = dh;
    } else if (as > ds) {
      r.w = dw;
      r.h = static_cast<int>(
          std::floor(static_cast<float>(dw) / static_cast<float>(sw) * static_cast<float>(sh)));
      r.y = (dh - r.h) / 2;
    } else {
      r.h = dh;
      r.w = static_cast<int>(
          std::floor(static_cast<float>(dh) / static_cast<float>(sh) * static_cast<float>(sw)));
      r.x = (dw - r.w) / 2;
    }
  }
  if (anchorable && in.anchor_top && dh > dw && r.h > 0 && r.h < dh) r.y = std::min(in.top_inset, dh - r.h);
  return r;
}

}  // namespace korvane
