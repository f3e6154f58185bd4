// Reference copy for the tests (see oracle_render.h): the foreign
// presentation steps of the line renderers written the plain way, one
// candidate at a time, after the background layers and before the objects.
#include "gba/enhance/gba_foreign_presentation.h"
#include "gba/raster_oracle/oracle_effects.h"
#include "gba/raster_oracle/oracle_render_internal.h"

namespace gba::oracle::render_internal {

namespace {

// Puts outside images into a line's top and second candidates. A foreign background replaces all
// 240 columns, except where a focused text background shows through; without one, a small overlay
// is blended onto the top candidate. The foreign colours take the place of BG2, so its BLDCNT bits
// and the window's effect bit set their flags. This has to run after the backgrounds, whose
// candidates it overwrites or blends with, and before the objects, which are then merged against
// the result.
LinePixel foreign_candidate(uint16_t color, uint8_t mask, uint16_t bldcnt) {
  return LinePixel{color,
                   kKeyForeign,
                   2,
                   static_cast<uint8_t>((mask & 0x20) && ((bldcnt >> 2) & 1)),
                   static_cast<uint8_t>((bldcnt >> 10) & 1),
                   1};
}

// Palette index of text background `bg` at screen column x, 0 when
// transparent; the map cell's tile column and row come back too.
unsigned text_index(unsigned bg, const uint8_t* io, const uint8_t* vram, unsigned x, unsigned line,
                    unsigned& tile_column, unsigned& tile_row) {
  const uint16_t cnt = read16(io, kRegBg0Cnt + 2 * bg);
  const unsigned width = (cnt & 0x4000) ? 512 : 256;
  const unsigned height = (cnt & 0x8000) ? 512 : 256;
  // Scroll plus column wraps at the map width: offset 500 and x 20 give 520 % 256 = 8 on a narrow
  // map.
  const unsigned mx = ((read16(io, kRegBg0Hofs + 4 * bg) & 0x1FF) + x) % width;
  const unsigned my = ((read16(io, kRegBg0Vofs + 4 * bg) & 0x1FF) + line) % height;
  tile_column = mx / 8;
  tile_row = my / 8;
  // Counts the 2 KB map blocks to skip for the lower half: two on a 512-wide map, one on a
  // 256-wide map.
  const unsigned b = my >= 256 ? (width == 512 ? 2 : 1) : 0;
  // On a 512 x 512 map, mx 300 and my 260 give 4096 + 2 * (1024 + 5) = 6154, the sixth entry of
  // block 3.
  const uint32_t entry_addr =
      ((cnt >> 8) & 31) * 0x800u + 64 * ((my / 8) % 32 + 32 * b) + 2 * ((mx / 256) * 1024 + (mx / 8) % 32);
  const uint16_t entry = read16(vram, entry_addr);
  const unsigned row = (entry & 0x800) ? 7 - my % 8 : my % 8;
  const unsigned col = (entry & 0x400) ? 7 - mx % 8 : mx % 8;
  const uint32_t char_base = ((cnt >> 2) & 3) * 0x4000u;
  if (cnt & 0x80) {
    const uint32_t addr = char_base + (entry & 0x3FF) * 64 + row * 8 + col;
    return addr < kVramBytes ? vram[addr] : 0;
  }
  const uint32_t addr = char_base + (entry & 0x3FF) * 32 + row * 4 + col / 2;
  if (addr >= kVramBytes) return 0;
  const unsigned nibble = col % 2 ? vram[addr] >> 4 : vram[addr] & 15;
  // Nibble 0 is transparent in every bank, so it must not become bank * 16. Bank 3 with nibble 5
  // gives 53.
  return nibble ? (entry >> 12) * 16 + nibble : 0;
}

}  // namespace

void apply_foreign_native(unsigned line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                          const uint8_t* palette, const LineTarget& target) {
  const uint16_t* background = foreign_presentation_internal::background();
  if (background != nullptr) {
    const GbaForeignObjFocusTransform* f = foreign_presentation_internal::obj_focus();
    // A null record fails the check, so `focused` guards every later use of f.
    const bool focused = valid_foreign_obj_focus(f) && f->bg_enable == 1;
    const unsigned mode = dispcnt & 7;
    for (int x = 0; x < kScreenWidth; ++x) {
      LinePixel focus{0, kKeyEmpty, kLayerBackdrop, 0, 0, 0};
      const bool in_screen = focused && x >= f->screen_x && x < f->screen_x + f->screen_width &&
                             static_cast<int>(line) >= f->screen_y &&
                             static_cast<int>(line) < f->screen_y + f->screen_height;
      for (unsigned bg = 4; in_screen && bg-- > 0;) {
        // Mode 0 has four text backgrounds and mode 1 has two; in other modes the focus finds
        // nothing and the image fills the line.
        const bool text = mode == 0 || (mode == 1 && bg < 2);
        if (!text || !((dispcnt >> (8 + bg)) & 1) || !((f->bg_layer_mask >> bg) & 1)) continue;
        if (!((target.mask[x] >> bg) & 1)) continue;
        unsigned tc = 0, tr = 0;
        const unsigned index = text_index(bg, io, vram, static_cast<unsigned>(x), line, tc, tr);
        if (index == 0) continue;
        // The rectangle is in map tiles after scrolling, so it follows the map's contents. Column
        // 2 with width 4 keeps mx 16..47.
        if (tc < f->map_column || tc >= f->map_column + f->map_width || tr < f->map_row ||
            tr >= f->map_row + f->map_height) {
          continue;
        }
        const uint16_t cnt = read16(io, kRegBg0Cnt + 2 * bg);
        const LinePixel p{palette_color(palette, index),
                          background_key(cnt & 3, bg),
                          static_cast<uint8_t>(bg),
                          static_cast<uint8_t>((target.mask[x] & 0x20) && ((target.bldcnt >> bg) & 1)),
                          static_cast<uint8_t>((target.bldcnt >> (8 + bg)) & 1),
                          1};
        // The lowest key is in front; the empty key loses to any real candidate.
        if (p.key < focus.key) focus = p;
      }
      target.top[x] = pack_pixel(focus.valid ? focus
                                             : foreign_candidate(background[line * kScreenWidth + x],
                                                                 target.mask[x], target.bldcnt));
      // Drops what the backgrounds left, so it cannot be blended under the image.
      target.second[x] = kEmptyPixel;
    }
    return;
  }
  apply_overlay(static_cast<int>(line), 0, target);
}

void apply_overlay(int line, int left, const LineTarget& target) {
  if (foreign_presentation_internal::background() != nullptr) return;
  const GbaForeignScreenOverlay* o = foreign_presentation_internal::screen_overlay();
  if (o == nullptr || o->kind != 1 || o->colors == nullptr || o->alpha == nullptr || o->width < 1 ||
      o->width > 64 || o->height < 1 || o->height > 64 || o->stride < o->width || o->stride > 64) {
    return;
  }
  for (uint8_t b : o->reserved) {
    if (b != 0) return;
  }
  const int r = line - o->y;
  if (r < 0 || r >= o->height) return;
  for (int k = 0; k < o->width; ++k) {
    // `left` shifts the overlay for targets that start left of the native screen. Columns outside
    // the target are skipped one by one, so an overlay at x = -3 still shows from its fourth
    // column.
    const int c = o->x + k + left;
    if (c < 0 || c >= target.columns || !(target.mask[c] & 0x04)) continue;
    const unsigned a = o->alpha[r * o->stride + k];
    // Alpha 0 leaves the column alone, and values above 16 are skipped, not clamped.
    if (a < 1 || a > 16) continue;
    const LinePixel t = unpack_pixel(target.top[c]);
    // The weights add up to 16: red 31 over 0 at alpha 4 gives (124 + 8) >> 4 = 8.
    const uint16_t color = blend_alpha(o->colors[r * o->stride + k], t.color, a, 16 - a);
    // Must come before top is overwritten, so the old front pixel becomes the one behind.
    target.second[c] = target.top[c];
    target.top[c] = pack_pixel(foreign_candidate(color, target.mask[c], target.bldcnt));
  }
}

}  // namespace gba::oracle::render_internal
