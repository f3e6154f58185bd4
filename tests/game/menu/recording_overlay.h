// A painter that keeps every rectangle it is asked to fill, for the tests
// that look at what the menu asked for rather than at pixels.
#pragma once

#include <vector>

#include "host/host_overlay.h"

namespace menu_test {

struct FilledRect {
  float x, y, w, h;
  korvane::OverlayColor color;
  korvane::OverlaySpace space;
};

class RecordingOverlay : public korvane::HostOverlay {
 public:
  RecordingOverlay(int w, int h) : w_(w), h_(h) {}
  int drawable_width() const override { return w_; }
  int drawable_height() const override { return h_; }
  korvane::OverlayRect game_rect() const override { return {}; }
  int view_width() const override { return 240; }
  int view_height() const override { return 160; }
  float drawable_px_per_mm() const override { return 4.0f; }
  korvane::OverlayInsets safe_insets() const override { return {}; }
  std::uint32_t host_ms() const override { return ms; }
  void to_drawable(float x, float y, korvane::OverlaySpace, float* ox, float* oy) const override {
    if (ox) *ox = x;
    if (oy) *oy = y;
  }
  void line(float, float, float, float, float, korvane::OverlayColor, korvane::OverlaySpace) override {}
  void polyline(const korvane::OverlayPoint*, std::size_t, float, korvane::OverlayColor,
                korvane::OverlaySpace) override {}
  void fill_rect(float x, float y, float w, float h, float, korvane::OverlayColor color,
                 korvane::OverlaySpace space) override {
    fills.push_back({x, y, w, h, color, space});
  }
  void stroke_rect(float x, float y, float w, float h, float, float, korvane::OverlayColor color,
                   korvane::OverlaySpace space) override {
    strokes.push_back({x, y, w, h, color, space});
  }
  void fill_circle(float, float, float, korvane::OverlayColor, korvane::OverlaySpace) override {}
  void stroke_circle(float, float, float, float, korvane::OverlayColor, korvane::OverlaySpace) override {}
  void arc(float, float, float, float, float, float, korvane::OverlayColor, korvane::OverlaySpace) override {}
  bool text_supported() const override { return false; }
  void text(float, float, float, korvane::OverlayColor, const char*, korvane::OverlayAlign,
            korvane::OverlaySpace) override {}
  float text_width(const char*, float, korvane::OverlaySpace) const override { return 0.0f; }

  std::vector<FilledRect> fills;
  std::vector<FilledRect> strokes;
  std::uint32_t ms = 0;

 private:
  int w_, h_;
};

}  // namespace menu_test
