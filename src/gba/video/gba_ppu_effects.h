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

#include "gba/video/gba_ppu_render.h"

namespace gba {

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

// Channels as the effect arithmetic sees them: red and blue with five bits,
// green with six (the colour's bit 15 below the five green bits). Inline:
// they run for every blended or faded pixel.
namespace effect_channels {
inline unsigned red(uint16_t c) { return c & 31u; }
inline unsigned green6(uint16_t c) { return ((c >> 5) & 31u) * 2 + (c >> 15); }
inline unsigned blue(uint16_t c) { return (c >> 10) & 31u; }
inline uint16_t join(unsigned r, unsigned g6, unsigned b) {
  return static_cast<uint16_t>(r | (g6 >> 1) << 5 | b << 10);
}
}  // namespace effect_channels

inline uint16_t blend_alpha(uint16_t front, uint16_t back, unsigned eva, unsigned evb) {
  using namespace effect_channels;
  auto mix = [eva, evb](unsigned a, unsigned b, unsigned limit) {
    const unsigned v = (a * eva + b * evb + 8) >> 4;
    return v < limit ? v : limit;
  };
  return join(mix(red(front), red(back), 31), mix(green6(front), green6(back), 63),
              mix(blue(front), blue(back), 31));
}

inline uint16_t brighten(uint16_t color, unsigned evy) {
  using namespace effect_channels;
  auto up = [evy](unsigned v, unsigned limit) { return v + (((limit - v) * evy + 8) >> 4); };
  return join(up(red(color), 31), up(green6(color), 63), up(blue(color), 31));
}

inline uint16_t darken(uint16_t color, unsigned evy) {
  using namespace effect_channels;
  // Darkening rounds with 7, not 8, so a channel of 1 survives half strength.
  auto down = [evy](unsigned v) { return v - ((v * evy + 7) >> 4); };
  return join(down(red(color)), down(green6(color)), down(blue(color)));
}

// 5-bit channel to 8 bits, so that 31 becomes 255 and 0 stays 0.
constexpr uint8_t expand_channel(unsigned v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }

}  // namespace gba
