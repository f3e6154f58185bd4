// Reference copy for the tests (see oracle_render.h): the rasterizer as it
// stood before its rewrite for speed, in namespace gba::oracle. Keep as is.
//
// Window masks and colour-effect arithmetic of the scanline rasterizer.
#include "gba/raster_oracle/oracle_effects.h"

#include <algorithm>

#include "gba/raster_oracle/oracle_render_internal.h"

namespace gba::oracle {

using render_internal::read16;

namespace {

// Whether a window's vertical range holds the line. A bottom edge past the
// screen or above the top edge stands for the end of the screen; top equal
// to bottom is an empty window.
bool covers_line(uint16_t winv, unsigned line) {
  const unsigned top = winv >> 8;
  const unsigned bottom = winv & 0xFF;
  if (line < top) return false;
  if (bottom > 160 || bottom < top) return true;
  return line < bottom;
}

void horizontal_edges(uint16_t winh, int& left, int& right) {
  left = winh >> 8;
  right = winh & 0xFF;
  if (right > 240 || right < left) right = 240;
}

}  // namespace

WindowLine WindowLine::for_line(unsigned line, uint16_t dispcnt, const uint8_t* io) {
  using namespace render_internal;
  WindowLine w;
  w.any_enabled = (dispcnt & (kDispWin0 | kDispWin1 | kDispObjWin)) != 0;
  if (!w.any_enabled) return w;
  w.obj_window = dispcnt & kDispObjWin;
  w.win0 = (dispcnt & kDispWin0) && covers_line(read16(io, kRegWin0V), line);
  w.win1 = (dispcnt & kDispWin1) && covers_line(read16(io, kRegWin1V), line);
  horizontal_edges(read16(io, kRegWin0H), w.win0_left, w.win0_right);
  horizontal_edges(read16(io, kRegWin1H), w.win1_left, w.win1_right);
  const uint16_t winin = read16(io, kRegWinIn);
  const uint16_t winout = read16(io, kRegWinOut);
  w.win0_enables = winin & 0x3F;
  w.win1_enables = (winin >> 8) & 0x3F;
  w.out_enables = winout & 0x3F;
  w.obj_enables = (winout >> 8) & 0x3F;
  return w;
}

void build_window_mask(uint8_t* mask, unsigned line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                       const uint8_t* oam) {
  const WindowLine w = WindowLine::for_line(line, dispcnt, io);
  if (!w.any_enabled) {
    std::fill(mask, mask + kScreenWidth, kWindowAll);
    return;
  }
  bool marked[kScreenWidth] = {};
  if (w.obj_window && line < static_cast<unsigned>(kScreenHeight)) {
    mark_obj_window_scanline(marked, line, dispcnt, render_internal::read16(io, render_internal::kRegMosaic),
                             vram, oam);
  }
  for (int x = 0; x < kScreenWidth; ++x) mask[x] = w.mask_at(x, marked[x]);
}

ColorEffects ColorEffects::from_io(const uint8_t* io) {
  using namespace render_internal;
  ColorEffects fx;
  fx.bldcnt = read16(io, kRegBldCnt);
  fx.effect = (fx.bldcnt >> 6) & 3;
  const uint16_t alpha = read16(io, kRegBldAlpha);
  fx.eva = static_cast<uint8_t>(std::min(alpha & 31, 16));
  fx.evb = static_cast<uint8_t>(std::min((alpha >> 8) & 31, 16));
  fx.evy = static_cast<uint8_t>(std::min(read16(io, kRegBldY) & 31, 16));
  return fx;
}

namespace {

// Channels as the effect arithmetic sees them: red and blue with five bits,
// green with six (the colour's bit 15 below the five green bits).
struct Channels {
  unsigned r, g6, b;
};

Channels split(uint16_t c) { return {c & 31u, ((c >> 5) & 31u) * 2 + (c >> 15), (c >> 10) & 31u}; }

uint16_t join(unsigned r, unsigned g6, unsigned b) {
  return static_cast<uint16_t>(r | (g6 >> 1) << 5 | b << 10);
}

}  // namespace

uint16_t blend_alpha(uint16_t front, uint16_t back, unsigned eva, unsigned evb) {
  const Channels t = split(front), s = split(back);
  auto mix = [eva, evb](unsigned a, unsigned b, unsigned limit) {
    return std::min(limit, (a * eva + b * evb + 8) >> 4);
  };
  return join(mix(t.r, s.r, 31), mix(t.g6, s.g6, 63), mix(t.b, s.b, 31));
}

uint16_t brighten(uint16_t color, unsigned evy) {
  const Channels c = split(color);
  auto up = [evy](unsigned v, unsigned limit) { return v + (((limit - v) * evy + 8) >> 4); };
  return join(up(c.r, 31), up(c.g6, 63), up(c.b, 31));
}

uint16_t darken(uint16_t color, unsigned evy) {
  const Channels c = split(color);
  // Darkening rounds with 7, not 8, so a channel of 1 survives half strength.
  auto down = [evy](unsigned v) { return v - ((v * evy + 7) >> 4); };
  return join(down(c.r), down(c.g6), down(c.b));
}

uint16_t compose_column(const LinePixel& t, const LinePixel& s, const ColorEffects& fx) {
  if (!t.first_target) return t.color;
  const bool t_obj = t.layer == kLayerObj;
  // A semi-transparent object asks for a blend whatever the selected effect;
  // two objects never blend with each other.
  if ((t_obj || fx.effect == 1) && s.valid && s.second_target && !(t_obj && s.layer == kLayerObj)) {
    return blend_alpha(t.color, s.color, fx.eva, fx.evb);
  }
  if (fx.effect == 2) return brighten(t.color, fx.evy);
  if (fx.effect == 3) return darken(t.color, fx.evy);
  return t.color;
}

}  // namespace gba::oracle
