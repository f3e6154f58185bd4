// The foreign-presentation steps of the line renderers: a foreign background
// in place of the console's background layers (with the focus entries that
// keep chosen background tiles in front of it), and a screen overlay blended
// over the background layers. Both sit between the backgrounds and the
// objects, so a line that shows either is drawn in that order: backgrounds
// and backdrop first, then the step, then the objects joined by the
// insertion rule. Nothing in this program installs the hooks; the ordinary
// line never comes here.
#include <algorithm>

#include "gba/enhance/gba_foreign_presentation.h"
#include "gba/video/gba_ppu_effects.h"
#include "gba/video/gba_ppu_render.h"
#include "gba/video/gba_ppu_render_internal.h"

namespace gba::render_internal {

namespace {

constexpr uint8_t kBg2Bit = 0x04;

// A foreign or overlay pixel: keyed in front of every background and
// behind every object, flagged as BG2.
SlotPixel foreign_pixel(uint16_t color, uint8_t mask, uint16_t bldcnt) {
  return slot_of(pack_pixel(LinePixel{
      color, kKeyForeign, 2, static_cast<uint8_t>((mask & kWindowEffectBit) && (bldcnt & (1u << 2)) ? 1 : 0),
      static_cast<uint8_t>((bldcnt >> 10) & 1), 1}));
}

// The background-focus entries of a native line: for each column of the
// focus screen rectangle, the frontmost pixel of a focus layer whose map
// cell lies in the focus map rectangle.
void draw_focus_entries(const GbaForeignObjFocusTransform& f, unsigned line, uint16_t dispcnt,
                        const uint8_t* io, const uint8_t* vram, const uint8_t* palette, const uint8_t* mask,
                        uint16_t bldcnt, PackedPixel* focus) {
  std::fill(focus, focus + kScreenWidth, kEmptyPixel);
  if (line < f.screen_y || line >= static_cast<unsigned>(f.screen_y) + f.screen_height) return;
  const unsigned mode = dispcnt & 7;
  const unsigned text_layers = mode == 0 ? 0x0F : mode == 1 ? 0x03 : 0;
  const unsigned layers = text_layers & f.bg_layer_mask & (dispcnt >> 8);
  const int first = f.screen_x;
  const int end = f.screen_x + f.screen_width;
  for (unsigned bg = 0; bg < 4; ++bg) {
    if (!((layers >> bg) & 1)) continue;
    const uint16_t cnt = read16(io, kRegBg0Cnt + 2 * bg);
    const int32_t key = background_key(cnt & 3, bg);
    const PackedPixel proto = pack_pixel(
        LinePixel{0, key, static_cast<uint8_t>(bg), 0, static_cast<uint8_t>((bldcnt >> (8 + bg)) & 1), 1});
    const PackedPixel first_target = ((bldcnt >> bg) & 1) ? kPackedFirstTarget : 0;
    for (int x = first; x < end; ++x) {
      if (!(mask[x] & (1u << bg))) continue;
      // The frontmost focus layer keeps the entry, whatever order the
      // layers are looked at in.
      if ((focus[x] & kPackedKeyMask) <= (static_cast<PackedPixel>(static_cast<uint32_t>(key)) << 32))
        continue;
      const TextTexel t = text_texel(bg, io, vram, static_cast<unsigned>(x), line);
      const unsigned tile_column = t.map_x >> 3;
      const unsigned tile_row = t.map_y >> 3;
      if (tile_column < f.map_column || tile_column >= static_cast<unsigned>(f.map_column) + f.map_width ||
          tile_row < f.map_row || tile_row >= static_cast<unsigned>(f.map_row) + f.map_height) {
        continue;
      }
      if (t.index == 0) continue;
      focus[x] = proto | ((mask[x] & kWindowEffectBit) ? first_target : 0) | palette_color(palette, t.index);
    }
  }
}

}  // namespace

TextTexel text_texel(unsigned bg, const uint8_t* io, const uint8_t* vram, unsigned x, unsigned line) {
  const uint16_t cnt = read16(io, kRegBg0Cnt + 2 * bg);
  const uint32_t char_base = ((cnt >> 2) & 3) * 0x4000u;
  const bool color256 = cnt & 0x80;
  const uint32_t screen_base = ((cnt >> 8) & 31) * 0x800u;
  const bool wide = cnt & 0x4000;
  const bool tall = cnt & 0x8000;
  const unsigned hofs = read16(io, kRegBg0Hofs + 4 * bg) & 0x1FF;
  const unsigned vofs = read16(io, kRegBg0Vofs + 4 * bg) & 0x1FF;

  TextTexel t;
  t.map_x = (hofs + x) & (wide ? 511 : 255);
  t.map_y = (vofs + line) & (tall ? 511 : 255);
  const unsigned block_row = t.map_y >= 256 ? (wide ? 2 : 1) : 0;
  const uint32_t row_base = screen_base + 64 * (((t.map_y >> 3) & 31) + 32 * block_row);
  const uint16_t entry = read16(vram, row_base + 2 * (((t.map_x >> 8) * 1024) + ((t.map_x >> 3) & 31)));
  const unsigned tile = entry & 0x3FF;
  const unsigned row = (entry & 0x800) ? 7 - (t.map_y & 7) : (t.map_y & 7);
  const unsigned column = (entry & 0x400) ? 7 - (t.map_x & 7) : (t.map_x & 7);
  if (color256) {
    t.address = char_base + tile * 64 + row * 8 + column;
    if (t.address >= kVramBytes) return t;
    t.inside = true;
    t.index = vram[t.address];
  } else {
    t.address = char_base + tile * 32 + row * 4 + column / 2;
    if (t.address >= kVramBytes) return t;
    t.inside = true;
    const unsigned nibble = (column & 1) ? vram[t.address] >> 4 : vram[t.address] & 15;
    t.index = nibble ? (entry >> 12) * 16 + nibble : 0;
  }
  return t;
}

const GbaForeignScreenOverlay* overlay_for_line(int line) {
  if (foreign_presentation_internal::g_foreign_background != nullptr) return nullptr;
  const GbaForeignScreenOverlay* o = foreign_presentation_internal::g_foreign_screen_overlay;
  if (!valid_foreign_screen_overlay(o)) return nullptr;
  const int row = line - o->y;
  return row >= 0 && row < o->height ? o : nullptr;
}

void apply_screen_overlay(const GbaForeignScreenOverlay& o, int line, int left, const LineTarget& target) {
  const int row = line - o.y;
  for (int k = 0; k < o.width; ++k) {
    const int c = o.x + k + left;
    if (c < 0 || c >= target.columns || !(target.mask[c] & kBg2Bit)) continue;
    const size_t at = static_cast<size_t>(row) * o.stride + static_cast<size_t>(k);
    const unsigned a = o.alpha[at];
    if (a < 1 || a > 16) continue;
    const uint16_t blended = blend_alpha(o.colors[at], static_cast<uint16_t>(target.top[c]), a, 16 - a);
    target.second[c] = target.top[c];
    target.top[c] = foreign_pixel(blended, target.mask[c], target.bldcnt);
  }
}

void merge_objects(const LineTarget& target) {
  for (int c = 0; c < target.columns; ++c) {
    if (target.obj_front[c] == kEmptyPixel) continue;
    insert_candidate(target.top[c], target.second[c], slot_of(target.obj_front[c]));
    insert_candidate(target.top[c], target.second[c], slot_of(target.obj_back[c]));
  }
}

void draw_backgrounds_behind(unsigned line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                             const uint8_t* palette, const LineTarget& target, SlotPixel backdrop,
                             SlotPixel backdrop_first) {
  // A column whose front pixel takes no second is closed with its back slot
  // unwritten; the objects joined later compare against it.
  std::fill(target.second, target.second + target.columns, kEmptySlot);
  LineTarget backgrounds = target;
  backgrounds.obj_front = nullptr;
  backgrounds.obj_back = nullptr;
  const unsigned mode = dispcnt & 7;
  const LayerOrder order = background_order(dispcnt, io, mode);
  for (unsigned i = 0; i < order.count; ++i) {
    draw_background(mode, order.bg[i], line, dispcnt, io, vram, palette, backgrounds);
  }
  finish_line(backgrounds, backdrop, backdrop_first);
}

void render_foreign_line(uint8_t* row, unsigned line, uint16_t dispcnt, const uint8_t* io,
                         const uint8_t* vram, const uint8_t* oam, const uint8_t* palette,
                         const LineTarget& target, const ColorEffects& fx) {
  const SlotPixel backdrop =
      slot_of(pack_pixel(LinePixel{palette_color(palette, 0), kKeyBackdrop, kLayerBackdrop, 0,
                                   static_cast<uint8_t>((fx.bldcnt >> 13) & 1), 1}));
  const SlotPixel backdrop_first = (fx.bldcnt & (1u << 5)) ? static_cast<SlotPixel>(kPackedFirstTarget) : 0;
  const uint16_t* background = foreign_presentation_internal::g_foreign_background;
  if (background != nullptr) {
    // The console's layers are not drawn at all: the foreign picture takes
    // their place, apart from the focus entries kept in front of it.
    const GbaForeignObjFocusTransform* f = foreign_presentation_internal::g_foreign_obj_focus;
    PackedPixel focus[kScreenWidth];
    const bool focused = valid_foreign_obj_focus(f) && f->bg_enable == 1;
    if (focused) draw_focus_entries(*f, line, dispcnt, io, vram, palette, target.mask, fx.bldcnt, focus);
    const uint16_t* colors = background + line * kScreenWidth;
    for (int c = 0; c < kScreenWidth; ++c) {
      target.top[c] = focused && (focus[c] & kPackedValid)
                          ? slot_of(focus[c])
                          : foreign_pixel(colors[c], target.mask[c], fx.bldcnt);
      target.second[c] = kEmptySlot;
    }
  } else {
    draw_backgrounds_behind(line, dispcnt, io, vram, palette, target, backdrop, backdrop_first);
    if (const GbaForeignScreenOverlay* o = overlay_for_line(static_cast<int>(line))) {
      apply_screen_overlay(*o, static_cast<int>(line), 0, target);
    }
  }

  if ((dispcnt & kDispObj) && draw_objects(line, dispcnt, read16(io, kRegMosaic), vram, oam, palette, target))
    merge_objects(target);

  compose_row(row, target.top, target.second, kScreenWidth, fx);
}

}  // namespace gba::render_internal
