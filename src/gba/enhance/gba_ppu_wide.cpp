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
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include "gba/enhance/gba_high_resolution_frame.h"
#include "gba/enhance/gba_ws_hooks.h"
#include "gba/video/gba_ppu_effects.h"
#include "gba/video/gba_ppu_render.h"
#include "gba/video/gba_ppu_render_internal.h"

namespace gba {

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
  // The line arrays over all view columns.
  LineTarget target;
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
  LineTarget all_columns() const { return target; }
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
    const unsigned y = map_y(sy);
    const unsigned x = map_x(sx);
    return {x, y, entry_at(x, row_base(y))};
  }

  // The parts of cell(): the map line of source line sy, where that map
  // line's entries start, the map column of source column sx, and the entry
  // of map column x on the map line starting at `base`.
  unsigned map_y(int sy) const { return (vofs_ + static_cast<unsigned>(sy)) & height_mask_; }
  uint32_t row_base(unsigned y) const {
    const unsigned block_row = y >= 256 ? (wide_ ? 2 : 1) : 0;
    return screen_base_ + 64 * (((y >> 3) & 31) + 32 * block_row);
  }
  unsigned map_x(int sx) const { return (hofs_ + static_cast<unsigned>(sx)) & width_mask_; }
  uint16_t entry_at(unsigned x, uint32_t base) const {
    return read16(vram_, base + 2 * (((x >> 8) * 1024) + ((x >> 3) & 31)));
  }

  // The palette indices of the row of an entry's tile that map line y
  // shows, in map order (0 where transparent or past VRAM), as color()
  // reads them one at a time; the whole tile row is read at once.
  void row_indices(uint16_t entry, unsigned y, uint8_t* out) const {
    const unsigned tile = entry & 0x3FF;
    const unsigned row = (entry & 0x800) ? 7 - (y & 7) : (y & 7);
    uint64_t pixels = 0;
    if (color256_) {
      // A tile row is 8 aligned bytes: wholly inside VRAM or wholly past.
      const uint32_t addr = char_base_ + tile * 64 + row * 8;
      if (addr < kVramBytes) pixels = load8(vram_ + addr);
    } else {
      // Every 16-colour tile row lies inside VRAM.
      uint32_t packed;
      std::memcpy(&packed, vram_ + char_base_ + tile * 32 + row * 4, 4);
      pixels = spread_nibbles(packed);
      // The palette bank joins the colour numbers that are not 0.
      pixels |= ((nonzero_bytes(pixels) >> 7) * 0xFF) & (kEveryByte * ((entry >> 12) << 4));
    }
    if (entry & 0x400) pixels = __builtin_bswap64(pixels);
    std::memcpy(out, &pixels, 8);
  }

  // The colour of the cell's pixel; false when transparent or past VRAM.
  bool color(const Cell& c, uint16_t& out) const {
    const unsigned i = index(c);
    if (i == 0) return false;
    out = palette_color(palette_, i);
    return true;
  }

 private:
  // The palette index of the cell's pixel, 0 when transparent or past VRAM.
  unsigned index(const Cell& c) const {
    const unsigned tile = c.entry & 0x3FF;
    const unsigned row = (c.entry & 0x800) ? 7 - (c.y & 7) : (c.y & 7);
    const unsigned column = (c.entry & 0x400) ? 7 - (c.x & 7) : (c.x & 7);
    unsigned index;
    if (color256_) {
      const uint32_t addr = char_base_ + tile * 64 + row * 8 + column;
      if (addr >= kVramBytes) return 0;
      index = vram_[addr];
    } else {
      const uint32_t addr = char_base_ + tile * 32 + row * 4 + column / 2;
      if (addr >= kVramBytes) return 0;
      const unsigned nibble = (column & 1) ? vram_[addr] >> 4 : vram_[addr] & 15;
      index = nibble ? (c.entry >> 12) * 16 + nibble : 0;
    }
    return index;
  }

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

// A text background over view columns [first, end) whose pixels a position
// provider may fetch from elsewhere: every column is looked at by itself.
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
    // Closed columns still asked the providers above, which may clear
    // native_ok; only the placing is skipped.
    if (wl.target.open(q)) wl.target.place(q, slot_of(proto | first_target | color));
  }
}

// What the map provider answered about one layer's columns where it did not
// keep the VRAM entry: the view columns it turned away, and of those the
// ones it gave an entry of their own, each in the order asked.
struct MapAnswers {
  int16_t refused[kMaxViewColumns];
  int refused_count = 0;
  int16_t own_columns[kMaxViewColumns];
  uint16_t own_entries[kMaxViewColumns];
  int owned = 0;

  void note(int q, int r, uint16_t entry) {
    refused[refused_count++] = static_cast<int16_t>(q);
    if (r == 1) {
      own_columns[owned] = static_cast<int16_t>(q);
      own_entries[owned] = entry;
      ++owned;
    }
  }
};

// The columns of [first, end) that are still open and that the layer may
// show in (where the window admits it, or every one with `bypass`),
// sixteen to a word: bit j of word b is column first + 16 b + j. Returns
// the number of words. The mask and state arrays reach past any range by
// their slack, so the last word may read past `end`.
int open_shown_columns(const uint8_t* mask, const uint8_t* state, int first, int end, uint8_t layer_bit,
                       bool bypass, uint16_t* words) {
  int count = 0;
  for (int q = first; q < end; q += 16) {
    unsigned bits = 0;
#if defined(__SSE2__)
    const __m128i layer16 = _mm_set1_epi8(static_cast<char>(layer_bit));
    const __m128i mq = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + q));
    const __m128i closed = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + q)),
                                          _mm_set1_epi8(static_cast<char>(kColumnDone)));
    const __m128i shows =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(mq, layer16), layer16), _mm_set1_epi8(bypass ? -1 : 0));
    bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(closed, shows)));
#else
    for (int j = 0; j < 16; ++j) {
      if ((bypass || (mask[q + j] & layer_bit)) && state[q + j] != kColumnDone) bits |= 1u << j;
    }
#endif
    if (end - q < 16) bits &= (1u << (end - q)) - 1;
    words[count++] = static_cast<uint16_t>(bits);
  }
  return count;
}

// Asks the map provider about the columns of `words` (as
// open_shown_columns gives them, from view column `first`, console x
// `x_first`) in the order the columns run. Most columns keep their VRAM
// entry: a word of sixteen asked columns is asked without looking for its
// bits, and only the other answers are written down.
void ask_map_provider(int (*provider)(int, int, int, uint16_t*), int layer, int first, int x_first, int sy,
                      const uint16_t* words, int count, MapAnswers& answers) {
  for (int w = 0; w < count; ++w) {
    const int x0 = x_first + 16 * w;
    const unsigned bits = words[w];
    if (bits == 0xFFFF) {
#pragma GCC unroll 16
      for (int j = 0; j < 16; ++j) {
        uint16_t entry = 0;
        const int r = provider(layer, x0 + j, sy, &entry);
        if (r != 2) [[unlikely]] {
          answers.note(first + 16 * w + j, r, entry);
        }
      }
      continue;
    }
    for (unsigned rest = bits; rest != 0; rest &= rest - 1) {
      const int j = std::countr_zero(rest);
      uint16_t entry = 0;
      const int r = provider(layer, x0 + j, sy, &entry);
      if (r != 2) [[unlikely]] {
        answers.note(first + 16 * w + j, r, entry);
      }
    }
  }
}

// A text background where the map provider has a say: in the margin
// columns of a screen line, in every column of a margin line. Authored
// margins show the layer there whatever their windows say (unless the
// window-x provider decides the windows); otherwise the windows decide there
// as on the screen. The provider is asked about the open columns the layer
// may show in, range by range in the order the columns run. Where it keeps
// the VRAM entry a column shows what the run loop draws there anyway, so
// the loop then walks the whole view at once, past the columns the provider
// turned away; those given an entry of their own are looked up one by one.
void draw_text_with_map_provider(unsigned bg, const WideLine& wl) {
  const TextLayerSampler sampler(bg, wl.io, wl.vram, wl.palette);
  const uint8_t layer_bit = static_cast<uint8_t>(1u << bg);
  const int layer = static_cast<int>(bg);
  const int sy = wl.line;
  const bool bypass = !wl.window_x_used && wl.authored;
  // The view columns the provider has a say in.
  struct Range {
    int first, end;
  };
  const Range ranges[2] = {
      wl.on_screen ? Range{0, wl.left} : Range{0, wl.width},
      wl.on_screen ? Range{wl.left + kScreenWidth, wl.width} : Range{wl.width, wl.width}};
  MapAnswers answers;
  for (const Range& range : ranges) {
    if (range.first >= range.end) continue;
    // Read for each range, as the provider could replace itself.
    const auto provider = g_ws_tilemap_provider;
    if (provider == nullptr) continue;
    uint16_t words[kMaxViewColumns / 16 + 1];
    const int count =
        open_shown_columns(wl.mask, wl.target.state, range.first, range.end, layer_bit, bypass, words);
    ask_map_provider(provider, layer, range.first, range.first - wl.left, sy, words, count, answers);
  }

  const unsigned line = static_cast<unsigned>(sy);
  // Without any window the mask admits every layer everywhere, and the
  // bypass changes nothing.
  const bool widened = bypass && wl.target.windowed;
  if (answers.refused_count == 0 && !widened) {
    draw_text_background(bg, line, wl.io, wl.vram, wl.palette, wl.all_columns());
    return;
  }
  uint8_t admitted[kMaxViewColumns + kColumnSlack];
  std::memcpy(admitted, wl.mask, static_cast<size_t>(wl.width) + kColumnSlack);
  if (widened) {
    for (const Range& range : ranges) {
      for (int q = range.first; q < range.end; ++q) admitted[q] |= layer_bit;
    }
  }
  for (int i = 0; i < answers.refused_count; ++i) {
    admitted[answers.refused[i]] &= static_cast<uint8_t>(~layer_bit);
  }
  LineTarget target = wl.all_columns();
  target.mask = admitted;
  target.windowed = true;
  draw_text_background(bg, line, wl.io, wl.vram, wl.palette, target);

  const uint16_t cnt = read16(wl.io, kRegBg0Cnt + 2 * bg);
  const PackedPixel proto = pack_pixel(LinePixel{0, background_key(cnt & 3, bg), static_cast<uint8_t>(bg), 0,
                                                 static_cast<uint8_t>((wl.bldcnt >> (8 + bg)) & 1), 1});
  const bool first_target_layer = (wl.bldcnt >> bg) & 1;
  const unsigned map_y = sampler.map_y(sy);
  int cached_entry = -1;
  uint8_t row[8] = {};
  for (int i = 0; i < answers.owned; ++i) {
    const int q = answers.own_columns[i];
    const uint16_t entry = answers.own_entries[i];
    if (entry != cached_entry) {
      sampler.row_indices(entry, map_y, row);
      cached_entry = entry;
    }
    const unsigned index = row[sampler.map_x(q - wl.left) & 7];
    if (index == 0) continue;
    const PackedPixel first_target =
        first_target_layer && (wl.mask[q] & kWindowEffectBit) ? kPackedFirstTarget : PackedPixel{0};
    wl.target.place(q, slot_of(proto | first_target | palette_color(wl.palette, index)));
  }
}

void draw_wide_text(unsigned bg, const WideLine& wl) {
  const bool xy_applies = g_ws_bg_xy_provider != nullptr && ((g_ws_bg_xy_provider_layers >> bg) & 1);
  const bool x_applies = g_ws_bg_x_provider != nullptr && ((g_ws_bg_x_provider_layers >> bg) & 1);
  if (xy_applies || x_applies) {
    draw_text_provided(bg, wl, 0, wl.width, xy_applies, x_applies);
    return;
  }
  if (wl.on_screen && g_ws_tilemap_provider == nullptr) {
    // Nothing has a say anywhere: the run loop walks the whole view.
    draw_text_background(bg, static_cast<unsigned>(wl.line), wl.io, wl.vram, wl.palette, wl.all_columns());
    return;
  }
  if (background_mosaic(wl.io, read16(wl.io, kRegBg0Cnt + 2 * bg)) != 0) [[unlikely]] {
    // A mosaic layer the map provider has a say in is drawn pixel by pixel.
    draw_text_provided(bg, wl, 0, wl.width, false, false);
    return;
  }
  draw_text_with_map_provider(bg, wl);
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
    if (!(wl.mask[col] & layer_bit) || !wl.target.open(col)) continue;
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
    wl.target.place(col, slot_of(proto | effect | color));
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

// Hands the finished columns to the high-resolution frame. A column's back
// candidate was only placed when its front one may blend with it; the
// backdrop is the frame's own starting candidate.
void feed_frame(GbaHighResolutionFrame& frame, const SlotPixel* top_pixels, const SlotPixel* second_pixels,
                int w, bool alpha) {
  auto submit = [&](int q, SlotPixel p) {
    const LinePixel px = unpack_pixel(packed_of(p));
    if (!px.valid || px.layer == kLayerBackdrop) return;
    frame.submit(static_cast<uint32_t>(q), px.color, px.key, px.layer, px.first_target != 0,
                 px.second_target != 0);
  };
  for (int q = 0; q < w; ++q) {
    submit(q, top_pixels[q]);
    if (wants_second(top_pixels[q], alpha)) submit(q, second_pixels[q]);
  }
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
    insert_candidate(wl.target.obj_front[p], wl.target.obj_back[p], pack_pixel(candidate) | second_target);
  }
}

// One wide line. With `feed` set nothing is written: the line is drawn
// without the layers the high-resolution frame redraws itself, and every
// column's window, candidates and blanking go to the frame instead.
void draw_wide_line(uint8_t* out, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                    const uint8_t* oam, const uint8_t* palette, uint32_t width, uint32_t left, uint32_t top,
                    GbaHighResolutionFrame* feed, bool* native_ok) {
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

  // A line without an object window reads one shared row of unmarked
  // columns rather than clearing its own.
  static constexpr bool kUnmarked[kScreenWidth] = {};
  bool obj_marks[kScreenWidth];
  const bool* marks = kUnmarked;
  if ((dispcnt & kDispObjWin) && on_screen) {
    std::fill(obj_marks, obj_marks + kScreenWidth, false);
    mark_obj_window_scanline(obj_marks, static_cast<unsigned>(line), dispcnt, read16(io, kRegMosaic), vram,
                             oam);
    marks = obj_marks;
  }
  const WideWindows windows(line, dispcnt, io, marks);

  uint8_t mask[kMaxViewColumns + kColumnSlack];
  // The text walker reads and writes back whole groups of eight slots, and
  // a margin's groups start wherever the margin does: the candidate arrays
  // reach one group past the widest view.
  SlotPixel top_pixels[kMaxViewColumns + 8];
  SlotPixel second_pixels[kMaxViewColumns + 8];
  PackedPixel obj_front[kMaxViewColumns];
  PackedPixel obj_back[kMaxViewColumns];
  uint8_t state[kMaxViewColumns + kColumnSlack];
  const ColorEffects fx = ColorEffects::from_io(io);
  const bool objects_on = (dispcnt & kDispObj) != 0;
  WideLine wl{.line = line,
              .on_screen = on_screen,
              .width = w,
              .left = view_left,
              .dispcnt = dispcnt,
              .io = io,
              .vram = vram,
              .palette = palette,
              .target = LineTarget{top_pixels, second_pixels, state, objects_on ? obj_front : nullptr,
                                   objects_on ? obj_back : nullptr, mask, w, -view_left, fx.bldcnt,
                                   fx.effect == 1, windows.any_enabled()},
              .mask = mask,
              .bldcnt = fx.bldcnt,
              .windows = &windows,
              .window_x_used = g_ws_window_x_provider != nullptr && w != kScreenWidth,
              .authored = authored,
              .native_ok = native_ok};
  const bool margins_black = build_wide_mask(mask, wl, windows);
  std::memset(mask + w, 0, kColumnSlack);
  begin_line(wl.target);
  const unsigned redrawn = feed != nullptr ? feed->hd_layers : 0;
  if (feed != nullptr) {
    for (int q = 0; q < w; ++q) feed->window_control(static_cast<uint32_t>(q), mask[q]);
  }

  // Objects where the console put them, with no hook that moves or adds
  // any, go straight into the line like the native line's; otherwise they
  // are gathered first into their own slots.
  const bool margin_objects = g_ws_obj_margin_provider != nullptr && pillarbox == 0;
  // A screen overlay goes over the backgrounds and under the objects, which
  // then join the line only after it. It is never handed to the
  // high-resolution frame.
  const GbaForeignScreenOverlay* overlay =
      feed == nullptr && foreign_presentation_internal::g_foreign_screen_overlay != nullptr
          ? overlay_for_line(line)
          : nullptr;
  if (overlay != nullptr) std::fill(second_pixels, second_pixels + w, kEmptySlot);
  const bool objects_as_placed = on_screen && g_ws_obj_attr_y_provider == nullptr &&
                                 g_ws_obj_attr_x_provider == nullptr && g_ws_obj_x_provider == nullptr &&
                                 !margin_objects;
  const unsigned placed_priorities =
      objects_on && objects_as_placed ? object_priorities(static_cast<unsigned>(line), oam) : 0;
  const bool gathered = objects_on && (overlay != nullptr || !objects_as_placed ||
                                       (placed_priorities & kObjectsMoved) || has_object_mosaic(io));
  // Objects repeated every 240 columns, or clipped to the screen, still
  // stay where the console put them: they too go straight into the line, a
  // priority at a time, each repeated one at every copy.
  const bool planned =
      objects_on && !gathered && (g_ws_obj_x_period_provider != nullptr || g_ws_obj_native_clip != 0);
  WideObjectPlan plan;
  if (planned) plan = plan_wide_objects(static_cast<unsigned>(line), dispcnt, oam);
  if (gathered) {
    std::fill(obj_front, obj_front + w, kEmptyPixel);
    const WideObjectTarget objects{.obj_front = obj_front,
                                   .obj_back = obj_back,
                                   .mask = mask,
                                   .width = w,
                                   .left = view_left,
                                   .bldcnt = fx.bldcnt,
                                   .margin_bypass = !wl.window_x_used && authored,
                                   .native_ok = native_ok};
    draw_wide_objects(line, dispcnt, read16(io, kRegMosaic), vram, oam, palette, objects);
    if (margin_objects) draw_margin_objects(wl);
  } else {
    wl.target.obj_front = nullptr;
    wl.target.obj_back = nullptr;
  }

  const unsigned mode = dispcnt & 7;
  const LayerOrder order = background_order(dispcnt, io, mode);
  // Front to back: before each priority's backgrounds the objects of that
  // priority (and, when gathered, of the ones above) take their places, so
  // the backgrounds see those columns finished and need not look at the
  // objects at all.
  WideLine layers = wl;
  layers.target.obj_front = nullptr;
  layers.target.obj_back = nullptr;
  unsigned i = 0;
  for (unsigned priority = 0; priority < 4; ++priority) {
    if (overlay != nullptr) {
      // The objects wait for the overlay.
    } else if (gathered) {
      place_objects_before(wl.target, background_key(priority, 0));
    } else if (planned) {
      if ((plan.priorities >> priority) & 1) {
        place_wide_objects(static_cast<unsigned>(line), dispcnt, vram, oam, palette, wl.target, priority,
                           plan, view_left, g_ws_obj_native_clip != 0);
      }
    } else if ((placed_priorities >> priority) & 1) {
      place_objects(static_cast<unsigned>(line), dispcnt, vram, oam, palette, wl.target, priority, -view_left,
                    w - view_left);
    }
    for (; i < order.count && (read16(io, kRegBg0Cnt + 2 * order.bg[i]) & 3) == priority; ++i) {
      const unsigned bg = order.bg[i];
      if ((redrawn >> bg) & 1) {
        // The frame samples this layer at its own resolution.
      } else if (mode == 0 || (mode == 1 && bg < 2)) {
        draw_wide_text(bg, layers);
      } else if (!on_screen) {
        // Affine and bitmap layers have nothing outside the screen's lines.
      } else if (mode <= 2) {
        draw_wide_affine(bg, layers);
      } else {
        draw_bitmap_background(mode, static_cast<unsigned>(line), dispcnt, io, vram, palette,
                               layers.all_columns());
      }
    }
  }

  const SlotPixel backdrop =
      slot_of(pack_pixel(LinePixel{palette_color(palette, 0), kKeyBackdrop, kLayerBackdrop, 0,
                                   static_cast<uint8_t>((fx.bldcnt >> 13) & 1), 1}));
  const SlotPixel backdrop_first = (fx.bldcnt & (1u << 5)) ? static_cast<SlotPixel>(kPackedFirstTarget) : 0;
  if (overlay != nullptr) {
    // A foreign background is not shown in a widened view; a screen overlay
    // is, shifted by the left margin, over the backgrounds and backdrop.
    finish_line(layers.target, backdrop, backdrop_first);
    apply_screen_overlay(*overlay, line, view_left, wl.target);
    if (gathered) merge_objects(wl.target);
  } else {
    finish_line(wl.target, backdrop, backdrop_first);
  }

  const auto ui_provider = g_ws_ui_pixel_provider;
  const bool any_background = (dispcnt & 0x0F00) != 0;
  const bool black_left = margins_black || (any_background && (pillarbox != 0 || g_ws_pillarbox_left != 0));
  const bool black_right = margins_black || (any_background && (pillarbox != 0 || g_ws_pillarbox_right != 0));
  if (feed != nullptr) {
    feed_frame(*feed, top_pixels, second_pixels, w, fx.effect == 1);
    if (black_left) std::fill(feed->blank.begin(), feed->blank.begin() + std::min(view_left, w), uint8_t{1});
    if (black_right && view_left + kScreenWidth < w) {
      std::fill(feed->blank.begin() + view_left + kScreenWidth, feed->blank.begin() + w, uint8_t{1});
    }
    feed->resolve();
    return;
  }
  uint16_t colors[kMaxViewColumns];
  compose_columns(colors, top_pixels, second_pixels, w, fx);
  if (ui_provider != nullptr) {
    for (int q = 0; q < w; ++q) {
      uint16_t ui_color = 0;
      if (ui_provider(q - view_left, line, &ui_color) != 0) {
        // An interface pixel covers everything and takes no effect.
        wl.clear_native_ok();
        colors[q] = ui_color & 0x7FFF;
      }
    }
  }
  // The black side margins; the colour 0 shows as three zero bytes.
  if (black_left) std::fill(colors, colors + std::min(view_left, w), uint16_t{0});
  if (black_right && view_left + kScreenWidth < w)
    std::fill(colors + view_left + kScreenWidth, colors + w, uint16_t{0});
  write_row(row, colors, w);
}

}  // namespace

void render_scanline_wide_impl(uint8_t* out, int line, uint16_t dispcnt, const uint8_t* io,
                               const uint8_t* vram, const uint8_t* oam, const uint8_t* palette,
                               uint32_t width, uint32_t left, uint32_t top,
                               GbaHighResolutionFrame* high_resolution, bool* native_ok) {
  draw_wide_line(out, line, dispcnt, io, vram, oam, palette, width, left, top, nullptr, native_ok);
  // The frame needs each column's candidates without its redrawn layers,
  // which the row above may have covered or pushed out: a second pass
  // without them gathers those.
  if (high_resolution != nullptr && high_resolution->hd_layers != 0) {
    draw_wide_line(out, line, dispcnt, io, vram, oam, palette, width, left, top, high_resolution, nullptr);
  }
}

}  // namespace gba
