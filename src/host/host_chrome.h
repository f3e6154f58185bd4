// What the host window draws over the picture itself: the painters that
// implement the overlay contract on the window, the geometry, hit test and
// drawing of the on-screen touch pad, the host chrome (fps box, overlay
// callback, pad, toggle button, long-press ring) and the opening of the
// settings menu from a touch. Internal to the host window and its tests.
#pragma once

#include <cstdint>

#include "host/host_overlay.h"
#include "host/host_window_backend.h"

struct ImDrawList;

namespace korvane {

// The on-screen pad in drawable pixels; 30 floats in this order.
struct PadLayout {
  float dpad_x, dpad_y, dpad_radius, dpad_arm;
  float a_x, a_y, a_radius;
  float b_x, b_y, b_radius;
  float l_x, l_y, l_w, l_h;
  float r_x, r_y, r_w, r_h;
  float select_x, select_y, select_w, select_h;
  float start_x, start_y, start_w, start_h;
  float toggle_x, toggle_y, toggle_w, toggle_h;
};
static_assert(sizeof(PadLayout) == 30 * sizeof(float));

// KEYINPUT bit numbers of the pad's keys.
inline constexpr uint16_t kPadA = 1u << 0, kPadB = 1u << 1, kPadSelect = 1u << 2, kPadStart = 1u << 3,
                          kPadRight = 1u << 4, kPadLeft = 1u << 5, kPadUp = 1u << 6, kPadDown = 1u << 7,
                          kPadR = 1u << 8, kPadL = 1u << 9;

// From the drawable size, layout rectangle, safe insets, pixels per
// millimetre and toggle position of the window's last present.
PadLayout compute_pad_layout(const HostWindow::Backend* b);
// The keys (set = pressed) under (x, y); rectangles are widened by
// 2 * margin on every side.
uint16_t pad_buttons_at(const PadLayout& pad, float x, float y, float margin);
void draw_touch_pad(HostWindow::Backend* b, HostOverlay& painter);
// The overlay pass's content while the settings menu is closed.
void draw_host_chrome(HostWindow::Backend* b, HostOverlay& painter);
void open_runtime_menu_from_touch(HostWindow::Backend* b);

// Geometry queries from the window's layout cache of the current present.
class OverlayBase : public HostOverlay {
 public:
  OverlayBase(const HostWindow::Backend* b, uint32_t host_ms) : b_(b), host_ms_(host_ms) {}

  int drawable_width() const override;
  int drawable_height() const override;
  OverlayRect game_rect() const override;
  int view_width() const override;
  int view_height() const override;
  float drawable_px_per_mm() const override;
  OverlayInsets safe_insets() const override;
  uint32_t host_ms() const override;
  void to_drawable(float x, float y, OverlaySpace space, float* out_x, float* out_y) const override;

 protected:
  // s = rect w / view w in view space, 1 otherwise.
  float length_scale(OverlaySpace space) const;

  const HostWindow::Backend* b_;
  uint32_t host_ms_;
};

// The painter of an open window: ImGui draw-list calls on the background
// list of the pass's ImGui frame, in ImGui's current font.
class ImGuiOverlay final : public OverlayBase {
 public:
  ImGuiOverlay(const HostWindow::Backend* b, uint32_t host_ms, ImDrawList* list)
      : OverlayBase(b, host_ms), list_(list) {}

  void line(float x0, float y0, float x1, float y1, float thickness, OverlayColor color,
            OverlaySpace space) override;
  void polyline(const OverlayPoint* points, size_t count, float thickness, OverlayColor color,
                OverlaySpace space) override;
  void fill_rect(float x, float y, float w, float h, float rounding, OverlayColor color,
                 OverlaySpace space) override;
  void stroke_rect(float x, float y, float w, float h, float rounding, float thickness, OverlayColor color,
                   OverlaySpace space) override;
  void fill_circle(float cx, float cy, float radius, OverlayColor color, OverlaySpace space) override;
  void stroke_circle(float cx, float cy, float radius, float thickness, OverlayColor color,
                     OverlaySpace space) override;
  void arc(float cx, float cy, float radius, float thickness, float start, float end, OverlayColor color,
           OverlaySpace space) override;
  bool text_supported() const override { return true; }
  void text(float x, float y, float size, OverlayColor color, const char* text, OverlayAlign align,
            OverlaySpace space) override;
  float text_width(const char* text, float size, OverlaySpace space) const override;

 private:
  ImDrawList* list_;
};

}  // namespace korvane
