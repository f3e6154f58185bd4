// Reference copy for the tests (see oracle_render.h): the rasterizer as it
// stood before its rewrite for speed, in namespace gba::oracle. Keep as is.
//
// Windows and colour effects of the console's video unit.
//
// Windows: WIN0 and WIN1 are rectangles given by WINnH (left edge in bits
// 8-15, right edge in bits 0-7, covering left <= x < right) and WINnV (top
// in 8-15, bottom in 0-7). A right edge above 240 or below the left edge means
// "to the end of the line", a bottom edge above 160 or below the top "to the
// end of the screen"; nothing wraps round. The object window is the set of
// opaque pixels of objects in window mode. Each column takes the enables of
// the first region that contains it, WIN0 over WIN1 over the object window
// over the outside, as a mask: bits 0-3 BG0-BG3, bit 4 objects, bit 5 colour
// effects.
//
// Colour effects (BLDCNT, BLDALPHA, BLDY): alpha blending of the frontmost
// pixel over the one behind it, or brightening/darkening of the frontmost
// pixel. Green is computed with six bits, the colour's bit 15 acting as the
// lowest one, which is what makes the hardware's results on green differ from
// red and blue.
#pragma once

#include <cstdint>

#include "gba/raster_oracle/oracle_render.h"

namespace gba::oracle {

inline constexpr uint8_t kWindowAll = 0x3F;
inline constexpr uint8_t kWindowEffectBit = 0x20;
inline constexpr uint8_t kWindowObjBit = 0x10;

// The window regions of one line, decided once per line so that the per
// column test is a pair of comparisons.
struct WindowLine {
  bool any_enabled = false;
  bool obj_window = false;
  bool win0 = false;  // WIN0 enabled and covering the line
  bool win1 = false;
  int win0_left = 0, win0_right = 0;
  int win1_left = 0, win1_right = 0;
  uint8_t win0_enables = 0, win1_enables = 0, obj_enables = 0, out_enables = 0;

  static WindowLine for_line(unsigned line, uint16_t dispcnt, const uint8_t* io);

  // The mask of native column x; `obj_marked` says whether the object window
  // holds x.
  uint8_t mask_at(int x, bool obj_marked) const {
    if (!any_enabled) return kWindowAll;
    if (win0 && x >= win0_left && x < win0_right) return win0_enables;
    if (win1 && x >= win1_left && x < win1_right) return win1_enables;
    if (obj_window && obj_marked) return obj_enables;
    return out_enables;
  }
};

// Fills the 240 window-mask bytes of one line, marking the object window
// first when it is enabled.
void build_window_mask(uint8_t* mask, unsigned line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                       const uint8_t* oam);

// The effect registers with the coefficients clamped to 16.
struct ColorEffects {
  uint16_t bldcnt = 0;
  uint8_t effect = 0;  // 0 none, 1 alpha, 2 brighten, 3 darken
  uint8_t eva = 0, evb = 0, evy = 0;

  static ColorEffects from_io(const uint8_t* io);
};

uint16_t blend_alpha(uint16_t front, uint16_t back, unsigned eva, unsigned evb);
uint16_t brighten(uint16_t color, unsigned evy);
uint16_t darken(uint16_t color, unsigned evy);

// The colour shown in a column whose frontmost candidate is `t` and whose
// next candidate is `s`.
uint16_t compose_column(const LinePixel& t, const LinePixel& s, const ColorEffects& fx);

// 5-bit channel to 8 bits, so that 31 becomes 255 and 0 stays 0.
constexpr uint8_t expand_channel(unsigned v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }

// Writes a BGR555 colour as red, green, blue bytes; bit 15 plays no part.
inline void write_rgb888(uint8_t* dst, uint16_t color) {
  dst[0] = expand_channel(color & 31);
  dst[1] = expand_channel((color >> 5) & 31);
  dst[2] = expand_channel((color >> 10) & 31);
}

}  // namespace gba::oracle
