// Window masks and colour-effect arithmetic of the scanline rasterizer.
#include "gba/gba_ppu_effects.h"

#include <algorithm>

#include "gba/gba_ppu_render_internal.h"

namespace gba {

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
  // The regions in rising order of precedence, each over the one before:
  // the outside, the object window, WIN1, WIN0 (as mask_at decides).
  if (w.obj_window) {
    bool marked[kScreenWidth] = {};
    if (line < static_cast<unsigned>(kScreenHeight))
      mark_obj_window_scanline(marked, line, dispcnt, vram, oam);
    for (int x = 0; x < kScreenWidth; ++x) mask[x] = marked[x] ? w.obj_enables : w.out_enables;
  } else {
    std::fill(mask, mask + kScreenWidth, w.out_enables);
  }
  if (w.win1 && w.win1_left < w.win1_right)
    std::fill(mask + w.win1_left, mask + w.win1_right, w.win1_enables);
  if (w.win0 && w.win0_left < w.win0_right)
    std::fill(mask + w.win0_left, mask + w.win0_right, w.win0_enables);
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

}  // namespace gba
