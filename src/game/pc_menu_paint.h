// The PC menu's painting primitives: a built-in bitmap font drawn run by run
// with filled rectangles, so the menu needs nothing of a painter but
// rectangles and looks the same on every painter, and SoftOverlay, a painter
// that renders into 32-bit pixels in memory for the menu's debug images.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_overlay.h"

namespace vornmenu {

// The colour ramp of a glyph's fill, darker towards the glyph's foot.
enum Ink : int { gold = 0, bright = 1, dim = 2, red = 3, white = 4 };

// Where and how text lands: a font position (fx, fy) is painted at
// (fx * scale + origin_x, fy * scale + origin_y) in `space`. A null overlay
// draws nothing.
struct Pen {
  korvane::HostOverlay* overlay = nullptr;
  korvane::OverlaySpace space = korvane::OverlaySpace::view;
  float scale = 1.0f;
  float origin_x = 0.0f;
  float origin_y = 0.0f;
};

inline constexpr int kGlyphRows = 11;
inline constexpr int kGlyphCount = 95;
// Advance widths of the characters 32 to 126.
extern const std::uint8_t kMenuFontWidth[kGlyphCount];
// Eleven rows per glyph, top row first; bit 7 is the leftmost column.
extern const std::uint8_t kMenuFontRows[kGlyphCount * kGlyphRows];

// Packs R, G, B, A into the painter's colour word (R in the low byte).
constexpr korvane::OverlayColor rgba(int r, int g, int b, int a) {
  return static_cast<korvane::OverlayColor>(r & 0xFF) | static_cast<korvane::OverlayColor>(g & 0xFF) << 8 |
         static_cast<korvane::OverlayColor>(b & 0xFF) << 16 |
         static_cast<korvane::OverlayColor>(a & 0xFF) << 24;
}

// The fill colour of glyph row `row` (0 to 10) in `ink`.
korvane::OverlayColor ink_color(Ink ink, int row);

// The sum of the advances of the bytes of `text`.
int text_width(std::string_view text);
// One line of text with its top-left corner at font position (x, y): the
// outlines of all glyphs first, then every fill, so no outline covers a
// neighbour's fill.
void draw_text(const Pen& pen, float x, float y, std::string_view text, Ink ink);
// Centred on the menu canvas width.
void draw_centered(const Pen& pen, float y, std::string_view text, Ink ink);
// Breaks `text` at spaces into lines at most `limit` font pixels wide; a word
// wider than the limit stays whole on a line of its own.
std::vector<std::string> wrap(std::string_view text, int limit);
std::string upper(std::string text);

// A painter over a buffer of 0xAARRGGBB pixels, top row first. Game-space
// coordinates are multiplied by `scale`; window-space ones are pixels.
class SoftOverlay final : public korvane::HostOverlay {
 public:
  SoftOverlay(int width, int height, int scale);

  int drawable_width() const override { return width; }
  int drawable_height() const override { return height; }
  korvane::OverlayRect game_rect() const override { return {}; }
  int view_width() const override { return 240; }
  int view_height() const override { return 160; }
  float drawable_px_per_mm() const override { return 4.0f; }
  korvane::OverlayInsets safe_insets() const override { return {}; }
  std::uint32_t host_ms() const override { return 0; }
  void to_drawable(float x, float y, korvane::OverlaySpace space, float* out_x, float* out_y) const override;
  void line(float, float, float, float, float, korvane::OverlayColor, korvane::OverlaySpace) override {}
  void polyline(const korvane::OverlayPoint*, std::size_t, float, korvane::OverlayColor,
                korvane::OverlaySpace) override {}
  void fill_rect(float x, float y, float w, float h, float rounding, korvane::OverlayColor color,
                 korvane::OverlaySpace space) override;
  void stroke_rect(float x, float y, float w, float h, float rounding, float thickness,
                   korvane::OverlayColor color, korvane::OverlaySpace space) override;
  void fill_circle(float, float, float, korvane::OverlayColor, korvane::OverlaySpace) override {}
  void stroke_circle(float, float, float, float, korvane::OverlayColor, korvane::OverlaySpace) override {}
  void arc(float, float, float, float, float, float, korvane::OverlayColor, korvane::OverlaySpace) override {}
  bool text_supported() const override { return false; }
  void text(float, float, float, korvane::OverlayColor, const char*, korvane::OverlayAlign,
            korvane::OverlaySpace) override {}
  float text_width(const char*, float, korvane::OverlaySpace) const override { return 0.0f; }

  // The PAM image ("P7", RGB_ALPHA) of the buffer: header, then R, G, B, A
  // per pixel, top row first.
  std::string pam() const;

  int width = 0;
  int height = 0;
  int scale = 1;
  std::vector<std::uint32_t> pixels;
};

}  // namespace vornmenu
