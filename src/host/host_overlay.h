// The painter through which everything drawn over the game picture goes:
// the game layer's overlay, the on-screen touch pad, the fps readout, the pad
// toggle button and the long-press ring. A caller draws either in game
// pixels of the emulated view (mapped into the layout rectangle of the
// current present) or in window pixels, and asks the geometry of the surface
// it draws on.
//
// The contract, which every painter keeps:
// - Geometry queries describe the surface of the current pass.
// - `to_drawable` leaves drawable-space points unchanged; a view-space point
//   maps to rect x + rect w * x / view w (likewise y) while the rectangle and
//   the view are not empty, else to (0, 0).
// - Lengths in view space (thickness, radius, rounding, sizes, text size)
//   scale by s = rect w / view w when the view width is positive; lengths in
//   drawable space are used as given. Line thickness is at least 1 pixel.
// - Colours are straight alpha and blend over the picture.
// - A null or empty text draws nothing and measures 0; `text_width` in view
//   space is in view units. A painter without text says so through
//   `text_supported`, draws no text and measures 0.
// A painter lives for one pass; a callee must not keep it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane {

enum class OverlaySpace : std::uint8_t { view = 0, drawable = 1 };

// 8-bit straight-alpha colour R + G * 256 + B * 65,536 + A * 16,777,216: in
// memory the bytes are R, G, B, A, the same word as ImGui's packed colour.
using OverlayColor = std::uint32_t;

enum class OverlayAlign : std::uint8_t { left = 0, center = 1, right = 2 };

struct OverlayPoint {
  float x = 0.0f;
  float y = 0.0f;
};

// The layout rectangle of the current present in drawable pixels, and its
// integer factor (0 when the picture is not an exact multiple of the view).
struct OverlayRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  int scale = 0;
};

struct OverlayInsets {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// The virtual operations keep this order: other painters (the game layer's
// software painter) are built against the same table.
class HostOverlay {
 public:
  virtual ~HostOverlay() = default;

  virtual int drawable_width() const = 0;
  virtual int drawable_height() const = 0;
  virtual OverlayRect game_rect() const = 0;
  virtual int view_width() const = 0;
  virtual int view_height() const = 0;
  virtual float drawable_px_per_mm() const = 0;
  virtual OverlayInsets safe_insets() const = 0;
  // Touch-clock milliseconds taken at the start of the pass.
  virtual std::uint32_t host_ms() const = 0;
  // Either output may be null.
  virtual void to_drawable(float x, float y, OverlaySpace space, float* out_x, float* out_y) const = 0;
  virtual void line(float x0, float y0, float x1, float y1, float thickness, OverlayColor color,
                    OverlaySpace space) = 0;
  // An open polyline; fewer than two points draw nothing.
  virtual void polyline(const OverlayPoint* points, std::size_t count, float thickness, OverlayColor color,
                        OverlaySpace space) = 0;
  virtual void fill_rect(float x, float y, float w, float h, float rounding, OverlayColor color,
                         OverlaySpace space) = 0;
  virtual void stroke_rect(float x, float y, float w, float h, float rounding, float thickness,
                           OverlayColor color, OverlaySpace space) = 0;
  virtual void fill_circle(float cx, float cy, float radius, OverlayColor color, OverlaySpace space) = 0;
  virtual void stroke_circle(float cx, float cy, float radius, float thickness, OverlayColor color,
                             OverlaySpace space) = 0;
  // From `start` to `end` in turns (1.0 = full circle), clockwise from
  // 12 o'clock.
  virtual void arc(float cx, float cy, float radius, float thickness, float start, float end,
                   OverlayColor color, OverlaySpace space) = 0;
  virtual bool text_supported() const = 0;
  // One line, top edge at y, glyph height `size`, x anchored by `align`.
  virtual void text(float x, float y, float size, OverlayColor color, const char* text, OverlayAlign align,
                    OverlaySpace space) = 0;
  virtual float text_width(const char* text, float size, OverlaySpace space) const = 0;
};

}  // namespace korvane
