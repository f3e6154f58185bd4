// Reference copy for the tests (see oracle_render.h): the rasterizer as it
// stood before its rewrite for speed, in namespace gba::oracle. Keep as is.
//
// The wide line renderer: one line of a view wider and taller than the
// console's 240 x 160 screen. The console's own columns come out exactly as
// the native renderer draws them; the margin columns to either side and the
// margin lines above and below the screen show what the layers would show
// there if the screen were larger (text maps continue their ring, affine and
// bitmap layers their stepping, objects land wherever their coordinates
// fall), unless the widescreen hooks say otherwise.
//
// Per view column the line keeps a window mask and the two candidate slots
// of the native renderer; view column q shows console column q - left. All
// of it lives on the stack, sized for the widest view (1280 columns).
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "gba/enhance/gba_ws_hooks.h"
#include "gba/raster_oracle/oracle_effects.h"
#include "gba/raster_oracle/oracle_render.h"
#include "gba/raster_oracle/oracle_render_internal.h"

namespace gba::oracle {

namespace {

using namespace render_internal;

bool on_screen_line(int line) { return line >= 0 && line < kScreenHeight; }
bool on_screen_column(int x) { return x >= 0 && x < kScreenWidth; }

// Whether WINnV holds a line given as a signed number. An invalid bottom
// edge stands for the end of the screen, so a line outside the screen is
// never inside a window.
bool window_covers(uint16_t winv, int line) {
  const int top = winv >> 8;
  const int bottom = winv & 0xFF;
  if (line < top) return false;
  if (bottom > kScreenHeight || bottom < top) return line < kScreenHeight;
  return line < bottom;
}

// The window regions of one widened line, and the rules for looking a mask
// up at another position.
class WideWindows {
 public:
  WideWindows(int line, uint16_t dispcnt, const uint8_t* io, const bool* obj_marks)
      : line_(line),
        regions_(WindowLine::for_line(0, dispcnt, io)),
        win0v_(read16(io, kRegWin0V)),
        win1v_(read16(io, kRegWin1V)),
        win0_enabled_(dispcnt & kDispWin0),
        win1_enabled_(dispcnt & kDispWin1),
        obj_marks_(obj_marks) {
    regions_.win0 = win0_enabled_ && window_covers(win0v_, line);
    regions_.win1 = win1_enabled_ && window_covers(win1v_, line);
  }

  bool any_enabled() const { return regions_.any_enabled; }
  uint8_t outside() const { return regions_.any_enabled ? regions_.out_enables : kWindowAll; }

  // The mask at console x of this line, with the object window looked up at
  // `obj_x` (which a provider may have moved).
  uint8_t at(int x, int obj_x) const {
    return regions_.mask_at(x, on_screen_column(obj_x) && obj_marks_[obj_x]);
  }

  // The mask a pixel would have at console position (sx, sy), sx on the
  // screen. The object window is only known for this line; on any other it
  // enables nothing.
  uint8_t at_source(int sx, int sy) const {
    if (!regions_.any_enabled) return kWindowAll;
    if (win0_enabled_ && window_covers(win0v_, sy) && sx >= regions_.win0_left && sx < regions_.win0_right) {
      return regions_.win0_enables;
    }
    if (win1_enabled_ && window_covers(win1v_, sy) && sx >= regions_.win1_left && sx < regions_.win1_right) {
      return regions_.win1_enables;
    }
    if (regions_.obj_window) {
      if (sy != line_) return 0;
      if (obj_marks_[sx]) return regions_.obj_enables;
    }
    return regions_.out_enables;
  }

 private:
  int line_;
  WindowLine regions_;
  uint16_t win0v_;
  uint16_t win1v_;
  bool win0_enabled_;
  bool win1_enabled_;
  const bool* obj_marks_;
};

// Everything the layers of one wide line share.
struct WideLine {
  int line;
  bool on_screen;
  int width;
  int left;
  uint16_t dispcnt;
  const uint8_t* io;
  const uint8_t* vram;
  const uint8_t* palette;
  PackedPixel* top;
  PackedPixel* second;
  const uint8_t* mask;
  uint16_t bldcnt;
  const WideWindows* windows;
  // The window-x provider decides the windows of this line.
  bool window_x_used;
  // The game draws its own margins: layers may ignore the windows there.
  bool authored;
  bool* native_ok;

  bool margin_column(int q) const { return q < left || q >= left + kScreenWidth; }
  void clear_native_ok() const {
    if (native_ok != nullptr) *native_ok = false;
  }
  LineTarget all_columns() const { return LineTarget{top, second, mask, width, -left, bldcnt}; }
};

// Builds the window mask of every view column. Returns true when the rule
// for a map provider without authored margins found windows that differ
// across the screen: the margins then show nothing of the game and go black.
bool build_wide_mask(uint8_t* mask, const WideLine& wl, const WideWindows& windows) {
  const int width = wl.width;
  const int left = wl.left;
  if (!windows.any_enabled()) {
    std::fill(mask, mask + width, kWindowAll);
    return false;
  }

  if (wl.window_x_used) {
    const auto window_x_provider = g_ws_window_x_provider;
    const auto obj_window_x_provider = g_ws_obj_window_x_provider;
    for (int q = 0; q < width; ++q) {
      const int x = q - left;
      int window_x = x;
      if (window_x_provider(x, wl.line, &window_x) != 1) window_x = x;
      int obj_x = x;
      if (obj_window_x_provider == nullptr || obj_window_x_provider(x, wl.line, &obj_x) != 1) obj_x = x;
      mask[q] = windows.at(window_x, obj_x);
    }
    return false;
  }

  for (int x = 0; x < kScreenWidth; ++x) mask[left + x] = windows.at(x, x);
  uint8_t margin = windows.outside();
  bool margins_black = false;
  if (g_ws_tilemap_provider != nullptr && !wl.authored) {
    // Margins filled from a map provider can only follow the windows when
    // the windows treat the whole line alike.
    const uint8_t* console = mask + left;
    if (std::all_of(console, console + kScreenWidth,
                    [first = console[0]](uint8_t m) { return m == first; })) {
      margin = console[0];
    } else {
      margin = 0;
      margins_black = true;
    }
  }
  std::fill(mask, mask + left, margin);
  std::fill(mask + left + kScreenWidth, mask + width, margin);
  return margins_black;
}

// A text background read one pixel at a time from any source position, for
// the columns where a provider has a say.
class TextLayerSampler {
 public:
  TextLayerSampler(unsigned bg, const uint8_t* io, const uint8_t* vram, const uint8_t* palette)
      : vram_(vram), palette_(palette) {
    const uint16_t cnt = read16(io, kRegBg0Cnt + 2 * bg);
    char_base_ = ((cnt >> 2) & 3) * 0x4000u;
    color256_ = cnt & 0x80;
    screen_base_ = ((cnt >> 8) & 31) * 0x800u;
    wide_ = cnt & 0x4000;
    width_mask_ = wide_ ? 511 : 255;
    height_mask_ = (cnt & 0x8000) ? 511 : 255;
    hofs_ = read16(io, kRegBg0Hofs + 4 * bg) & 0x1FF;
    vofs_ = read16(io, kRegBg0Vofs + 4 * bg) & 0x1FF;
  }

  struct Cell {
    unsigned x, y;  // map pixel position
    uint16_t entry;
  };

  // The map cell that source position (sx, sy) shows. Unsigned arithmetic
  // wraps negative positions round the map like the console's adders.
  Cell cell(int sx, int sy) const {
    const unsigned x = (hofs_ + static_cast<unsigned>(sx)) & width_mask_;
    const unsigned y = (vofs_ + static_cast<unsigned>(sy)) & height_mask_;
    const unsigned block_row = y >= 256 ? (wide_ ? 2 : 1) : 0;
    const uint32_t row_base = screen_base_ + 64 * (((y >> 3) & 31) + 32 * block_row);
    return {x, y, read16(vram_, row_base + 2 * (((x >> 8) * 1024) + ((x >> 3) & 31)))};
  }

  // The colour of the cell's pixel; false when transparent or past VRAM.
  bool color(const Cell& c, uint16_t& out) const {
    const unsigned tile = c.entry & 0x3FF;
    const unsigned row = (c.entry & 0x800) ? 7 - (c.y & 7) : (c.y & 7);
    const unsigned column = (c.entry & 0x400) ? 7 - (c.x & 7) : (c.x & 7);
    unsigned index;
    if (color256_) {
      const uint32_t addr = char_base_ + tile * 64 + row * 8 + column;
      if (addr >= kVramBytes) return false;
      index = vram_[addr];
    } else {
      const uint32_t addr = char_base_ + tile * 32 + row * 4 + column / 2;
      if (addr >= kVramBytes) return false;
      const unsigned nibble = (column & 1) ? vram_[addr] >> 4 : vram_[addr] & 15;
      index = nibble ? (c.entry >> 12) * 16 + nibble : 0;
    }
    if (index == 0) return false;
    out = palette_color(palette_, index);
    return true;
  }

 private:
  const uint8_t* vram_;
  const uint8_t* palette_;
  uint32_t char_base_;
  bool color256_;
  uint32_t screen_base_;
  bool wide_;
  unsigned width_mask_;
  unsigned height_mask_;
  unsigned hofs_;
  unsigned vofs_;
};

// The provider path of a text background over view columns [first, end).
void draw_text_provided(unsigned bg, const WideLine& wl, int first, int end, bool xy_applies,
                        bool x_applies) {
  const TextLayerSampler sampler(bg, wl.io, wl.vram, wl.palette);
  const auto xy_provider = g_ws_bg_xy_provider;
  const auto x_provider = g_ws_bg_x_provider;
  const auto tilemap_provider = g_ws_tilemap_provider;
  const uint8_t layer_bit = static_cast<uint8_t>(1u << bg);
  const int layer = static_cast<int>(bg);
  const uint16_t cnt = read16(wl.io, kRegBg0Cnt + 2 * bg);
  const PackedPixel proto = pack_pixel(LinePixel{0, background_key(cnt & 3, bg), static_cast<uint8_t>(bg), 0,
                                                 static_cast<uint8_t>((wl.bldcnt >> (8 + bg)) & 1), 1});
  const bool first_target_layer = (wl.bldcnt >> bg) & 1;
  const uint16_t mosaic = background_mosaic(wl.io, cnt);

  for (int q = first; q < end; ++q) {
    const int x = q - wl.left;
    const bool bypass = !wl.window_x_used && wl.authored && (!wl.on_screen || wl.margin_column(q));
    const bool admitted = (wl.mask[q] & layer_bit) || bypass;
    int sx = x;
    int sy = wl.line;
    uint8_t deciding_mask = wl.mask[q];

    bool xy_answered = false;
    if (xy_applies) {
      int ax = x;
      int ay = wl.line;
      const int r = xy_provider(layer, x, wl.line, &ax, &ay);
      if (r < 0) {
        wl.clear_native_ok();
        continue;
      }
      if (r > 0) {
        if (ax != x || ay != wl.line) wl.clear_native_ok();
        sx = ax;
        sy = ay;
        xy_answered = true;
      }
    }

    if (xy_answered) {
      if (!admitted) {
        // The view column turns the pixel away; where it came from may not.
        if (wl.window_x_used) continue;
        if (on_screen_column(sx)) {
          deciding_mask = wl.windows->at_source(sx, sy);
          if (!(deciding_mask & layer_bit)) continue;
        }
      }
    } else {
      if (!admitted) continue;
      if (x_applies) {
        int ax = x;
        const int r = x_provider(layer, q, wl.line, &ax);
        if (r < 0) {
          wl.clear_native_ok();
          continue;
        }
        if (r > 0) {
          if (ax != x) wl.clear_native_ok();
          sx = ax;
          // A margin column has no window of its own worth keeping: the
          // source position's window decides.
          if (!on_screen_column(x) && !wl.window_x_used && !bypass && on_screen_column(sx) &&
              !(wl.windows->at_source(sx, sy) & layer_bit)) {
            continue;
          }
        }
      }
    }

    // Under mosaic the pixel comes from the first column and line of the
    // block that holds the source position.
    if (mosaic != 0) {
      sx = mosaic_start(sx, mosaic_width(mosaic));
      sy = mosaic_start(sy, mosaic_height(mosaic));
    }
    TextLayerSampler::Cell cell = sampler.cell(sx, sy);
    if (tilemap_provider != nullptr && (!on_screen_column(sx) || !on_screen_line(sy))) {
      uint16_t entry = 0;
      const int r = tilemap_provider(layer, sx, sy, &entry);
      if (r == 1) {
        cell.entry = entry;
      } else if (r != 2) {
        continue;
      }
    }
    uint16_t color;
    if (!sampler.color(cell, color)) continue;
    const PackedPixel first_target =
        first_target_layer && (deciding_mask & kWindowEffectBit) ? kPackedFirstTarget : PackedPixel{0};
    insert_candidate(wl.top[q], wl.second[q], proto | first_target | color);
  }
}

void draw_wide_text(unsigned bg, const WideLine& wl) {
  const bool xy_applies = g_ws_bg_xy_provider != nullptr && ((g_ws_bg_xy_provider_layers >> bg) & 1);
  const bool x_applies = g_ws_bg_x_provider != nullptr && ((g_ws_bg_x_provider_layers >> bg) & 1);
  if (!wl.on_screen || xy_applies || x_applies) {
    draw_text_provided(bg, wl, 0, wl.width, xy_applies, x_applies);
    return;
  }
  const unsigned line = static_cast<unsigned>(wl.line);
  if (g_ws_tilemap_provider == nullptr) {
    // Nothing has a say anywhere: the run loop walks the whole view.
    draw_text_background(bg, line, wl.io, wl.vram, wl.palette, wl.all_columns());
    return;
  }
  const int left = wl.left;
  const LineTarget console{wl.top + left, wl.second + left, wl.mask + left, kScreenWidth, 0, wl.bldcnt};
  draw_text_background(bg, line, wl.io, wl.vram, wl.palette, console);
  draw_text_provided(bg, wl, 0, left, false, false);
  draw_text_provided(bg, wl, left + kScreenWidth, wl.width, false, false);
}

// The 5-bit channels of a colour.
unsigned channel(uint16_t color, unsigned shift) { return (color >> shift) & 31u; }

// An affine background with bilinear filtering: where a texel and its right,
// lower and lower-right neighbours are all opaque, the four colours are
// weighted by the sub-texel position; elsewhere the texel is shown as is.
void draw_affine_filtered(unsigned bg, const WideLine& wl) {
  const uint8_t* io = wl.io;
  const uint8_t* vram = wl.vram;
  const uint16_t cnt = read16(io, kRegBg0Cnt + 2 * bg);
  const uint32_t char_base = ((cnt >> 2) & 3) * 0x4000u;
  const uint32_t screen_base = ((cnt >> 8) & 31) * 0x800u;
  const bool wrap = cnt & 0x2000;
  const uint32_t size = 128u << (cnt >> 14);
  const uint32_t tiles_per_row = size / 8;

  const unsigned block = (bg - 2) * 0x10;
  const int32_t pa = read_s16(io, kRegBg2Pa + block);
  const int32_t pb = read_s16(io, kRegBg2Pa + block + 2);
  const int32_t pc = read_s16(io, kRegBg2Pa + block + 4);
  const int32_t pd = read_s16(io, kRegBg2Pa + block + 6);
  const int32_t l = wl.line;
  const int32_t left = wl.left;
  int32_t x = read_reference(io, kRegBg2X + block) + pb * l - pa * left;
  int32_t y = read_reference(io, kRegBg2Y + block) + pd * l - pc * left;

  // Palette index of texel (tx, ty), 0 when transparent or outside a map
  // that does not wrap. The reads cannot leave VRAM (see the unfiltered
  // layer).
  auto texel = [&](uint32_t tx, uint32_t ty) -> unsigned {
    if (wrap) {
      tx &= size - 1;
      ty &= size - 1;
    } else if (tx >= size || ty >= size) {
      return 0;
    }
    const unsigned tile = vram[screen_base + (tx >> 3) + (ty >> 3) * tiles_per_row];
    return vram[char_base + tile * 64 + (ty & 7) * 8 + (tx & 7)];
  };

  const uint16_t bldcnt = wl.bldcnt;
  const PackedPixel proto = pack_pixel(LinePixel{0, background_key(cnt & 3, bg), static_cast<uint8_t>(bg), 0,
                                                 static_cast<uint8_t>((bldcnt >> (8 + bg)) & 1), 1});
  const PackedPixel first_target = ((bldcnt >> bg) & 1) ? kPackedFirstTarget : 0;
  const uint8_t layer_bit = static_cast<uint8_t>(1u << bg);
  for (int col = 0; col < wl.width; ++col, x += pa, y += pc) {
    if (!(wl.mask[col] & layer_bit)) continue;
    const uint32_t tx = static_cast<uint32_t>(x >> 8);
    const uint32_t ty = static_cast<uint32_t>(y >> 8);
    const unsigned i00 = texel(tx, ty);
    if (i00 == 0) continue;
    uint16_t color = palette_color(wl.palette, i00);
    const unsigned i10 = texel(tx + 1, ty);
    const unsigned i01 = texel(tx, ty + 1);
    const unsigned i11 = texel(tx + 1, ty + 1);
    if (i10 != 0 && i01 != 0 && i11 != 0) {
      const uint16_t c00 = color;
      const uint16_t c10 = palette_color(wl.palette, i10);
      const uint16_t c01 = palette_color(wl.palette, i01);
      const uint16_t c11 = palette_color(wl.palette, i11);
      const uint32_t fx = static_cast<uint32_t>(x) & 0xFF;
      const uint32_t fy = static_cast<uint32_t>(y) & 0xFF;
      const uint32_t w00 = (256 - fx) * (256 - fy);
      const uint32_t w10 = fx * (256 - fy);
      const uint32_t w01 = (256 - fx) * fy;
      const uint32_t w11 = fx * fy;
      auto mix = [&](unsigned shift) {
        return (w00 * channel(c00, shift) + w10 * channel(c10, shift) + w01 * channel(c01, shift) +
                w11 * channel(c11, shift) + 0x8000) >>
               16;
      };
      color = static_cast<uint16_t>(mix(0) | mix(5) << 5 | mix(10) << 10 | (c00 & 0x8000));
    }
    const PackedPixel effect = (wl.mask[col] & kWindowEffectBit) ? first_target : PackedPixel{0};
    insert_candidate(wl.top[col], wl.second[col], proto | effect | color);
  }
}

void draw_wide_affine(unsigned bg, const WideLine& wl) {
  const auto filter_provider = g_ws_affine_filter_provider;
  if (g_ws_affine_filter_enabled != 0 && filter_provider != nullptr &&
      filter_provider(static_cast<int>(bg), wl.line) != 0) {
    // A filtered layer is no longer what the console shows.
    wl.clear_native_ok();
    draw_affine_filtered(bg, wl);
    return;
  }
  draw_affine_background(bg, static_cast<unsigned>(wl.line), wl.io, wl.vram, wl.palette, wl.all_columns());
}

// Object pixels a provider supplies for the margins of this line.
void draw_margin_objects(const WideLine& wl) {
  int first_x = 0;
  int count = 0;
  const WsMarginObjPixel* run = g_ws_obj_margin_provider(wl.line, &first_x, &count);
  if (run == nullptr || count < 1 || count > kMaxViewColumns || first_x < -kMaxViewColumns ||
      first_x > kMaxViewColumns) {
    return;
  }
  const bool bypass = !wl.window_x_used && wl.authored;
  const PackedPixel second_target = ((wl.bldcnt >> 12) & 1) ? kPackedSecondTarget : 0;
  for (int i = 0; i < count; ++i) {
    const int x = first_x + i;
    const int p = x + wl.left;
    if (wl.on_screen && on_screen_column(x)) continue;
    if (p < 0 || p >= wl.width) continue;
    const WsMarginObjPixel& px = run[i];
    if ((px.color & 0x8000) || px.priority > 3) continue;
    if (!(wl.mask[p] & kWindowObjBit) && !bypass) continue;
    const LinePixel candidate{px.color,  object_key(px.priority, px.order & 0x7Fu),
                              kLayerObj, static_cast<uint8_t>(px.semi_transparent ? 1 : 0),
                              0,         1};
    insert_candidate(wl.top[p], wl.second[p], pack_pixel(candidate) | second_target);
  }
}

}  // namespace

void render_scanline_wide_impl(uint8_t* out, int line, uint16_t dispcnt, const uint8_t* io,
                               const uint8_t* vram, const uint8_t* oam, const uint8_t* palette,
                               uint32_t width, uint32_t left, uint32_t top,
                               GbaHighResolutionFrame* high_resolution, bool* native_ok) {
  // The line arrays are sized for the widest view and a row is written at
  // top + line: arguments that would put anything outside them are refused
  // before a byte is touched.
  if (width < static_cast<uint32_t>(kScreenWidth) || width > static_cast<uint32_t>(kMaxViewColumns)) {
    throw std::invalid_argument("wide line: view width " + std::to_string(width) + " is outside 240..1280");
  }
  if (left > width - kScreenWidth) {
    throw std::invalid_argument("wide line: left margin " + std::to_string(left) +
                                " leaves no room for 240 columns in a view " + std::to_string(width) +
                                " wide");
  }
  if (static_cast<int64_t>(top) + line < 0) {
    throw std::invalid_argument("wide line: line " + std::to_string(line) + " lies above a top margin of " +
                                std::to_string(top));
  }
  if (high_resolution != nullptr) {
    throw std::logic_error("wide line: feeding a high-resolution frame is not available");
  }

  const int w = static_cast<int>(width);
  int view_left = static_cast<int>(left);
  if (g_ws_native_view_left >= 0) {
    view_left = std::min(w - kScreenWidth, static_cast<int>(g_ws_native_view_left));
  }
  const bool on_screen = on_screen_line(line);
  if (native_ok != nullptr) *native_ok = on_screen && w == kScreenWidth && top == 0 && view_left == 0;

  const size_t row_bytes = size_t{width} * 3;
  uint8_t* row = out + static_cast<size_t>(static_cast<int64_t>(top) + line) * row_bytes;
  const bool authored = g_ws_authored_margin_layers != 0;
  const int32_t pillarbox = g_ws_pillarbox;
  if (!on_screen && !(authored && g_ws_tilemap_provider != nullptr && pillarbox == 0)) {
    std::memset(row, 0, row_bytes);
    return;
  }
  if (dispcnt & kDispForcedBlank) {
    std::memset(row, 0xFF, row_bytes);
    return;
  }

  bool obj_marks[kScreenWidth] = {};
  if ((dispcnt & kDispObjWin) && on_screen) {
    mark_obj_window_scanline(obj_marks, static_cast<unsigned>(line), dispcnt, read16(io, kRegMosaic), vram,
                             oam);
  }
  const WideWindows windows(line, dispcnt, io, obj_marks);

  uint8_t mask[kMaxViewColumns];
  PackedPixel top_pixels[kMaxViewColumns];
  PackedPixel second_pixels[kMaxViewColumns];
  const ColorEffects fx = ColorEffects::from_io(io);
  const WideLine wl{.line = line,
                    .on_screen = on_screen,
                    .width = w,
                    .left = view_left,
                    .dispcnt = dispcnt,
                    .io = io,
                    .vram = vram,
                    .palette = palette,
                    .top = top_pixels,
                    .second = second_pixels,
                    .mask = mask,
                    .bldcnt = fx.bldcnt,
                    .windows = &windows,
                    .window_x_used = g_ws_window_x_provider != nullptr && w != kScreenWidth,
                    .authored = authored,
                    .native_ok = native_ok};
  const bool margins_black = build_wide_mask(mask, wl, windows);

  {
    const PackedPixel backdrop = pack_pixel(LinePixel{palette_color(palette, 0), kKeyBackdrop, kLayerBackdrop,
                                                      0, static_cast<uint8_t>((fx.bldcnt >> 13) & 1), 1});
    const PackedPixel backdrop_first = (fx.bldcnt & (1u << 5)) ? kPackedFirstTarget : 0;
    for (int q = 0; q < w; ++q) {
      top_pixels[q] = backdrop | ((mask[q] & kWindowEffectBit) ? backdrop_first : 0);
      second_pixels[q] = kEmptyPixel;
    }
  }

  auto enabled = [dispcnt](unsigned bg) { return (dispcnt & (kDispBg0 << bg)) != 0; };
  const unsigned mode = dispcnt & 7;
  switch (mode) {
    case 0:
      for (unsigned bg = 4; bg-- > 0;) {
        if (enabled(bg)) draw_wide_text(bg, wl);
      }
      break;
    case 1:
      if (enabled(2) && on_screen) draw_wide_affine(2, wl);
      if (enabled(1)) draw_wide_text(1, wl);
      if (enabled(0)) draw_wide_text(0, wl);
      break;
    case 2:
      if (enabled(3) && on_screen) draw_wide_affine(3, wl);
      if (enabled(2) && on_screen) draw_wide_affine(2, wl);
      break;
    case 3:
    case 4:
    case 5:
      if (enabled(2) && on_screen) {
        draw_bitmap_background(mode, static_cast<unsigned>(line), dispcnt, io, vram, palette,
                               wl.all_columns());
      }
      break;
    default:
      break;
  }

  // A foreign background is not shown in a widened view; a screen overlay
  // is, shifted by the left margin.
  apply_overlay(line, view_left, LineTarget{top_pixels, second_pixels, mask, w, -view_left, fx.bldcnt});

  if (dispcnt & kDispObj) {
    const WideObjectTarget objects{.top = top_pixels,
                                   .second = second_pixels,
                                   .mask = mask,
                                   .width = w,
                                   .left = view_left,
                                   .bldcnt = fx.bldcnt,
                                   .margin_bypass = !wl.window_x_used && authored,
                                   .native_ok = native_ok};
    draw_wide_objects(line, dispcnt, read16(io, kRegMosaic), vram, oam, palette, objects);
    if (g_ws_obj_margin_provider != nullptr && pillarbox == 0) draw_margin_objects(wl);
  }

  const auto ui_provider = g_ws_ui_pixel_provider;
  const bool any_background = (dispcnt & 0x0F00) != 0;
  const bool black_left = margins_black || (any_background && (pillarbox != 0 || g_ws_pillarbox_left != 0));
  const bool black_right = margins_black || (any_background && (pillarbox != 0 || g_ws_pillarbox_right != 0));
  for (int q = 0; q < w; ++q) {
    uint16_t ui_color = 0;
    bool ui_hit = false;
    if (ui_provider != nullptr && ui_provider(q - view_left, line, &ui_color) != 0) {
      // An interface pixel covers everything and takes no effect.
      wl.clear_native_ok();
      ui_color &= 0x7FFF;
      ui_hit = true;
    }
    uint8_t* dst = row + q * 3;
    if ((q < view_left && black_left) || (q >= view_left + kScreenWidth && black_right)) {
      dst[0] = dst[1] = dst[2] = 0;
      continue;
    }
    uint16_t color;
    if (ui_hit) {
      color = ui_color;
    } else if (top_pixels[q] & kPackedFirstTarget) {
      color = compose_column(unpack_pixel(top_pixels[q]), unpack_pixel(second_pixels[q]), fx);
    } else {
      color = static_cast<uint16_t>(top_pixels[q]);
    }
    write_rgb888(dst, color);
  }
}

}  // namespace gba::oracle
