// Reference copy for the tests (see oracle_render.h): the rasterizer as it
// stood before its rewrite for speed, in namespace gba::oracle. Keep as is.
//
// Objects (sprites) and the object window of the scanline rasterizer.
//
// OAM holds 128 entries of four u16: attributes 0, 1 and 2 and one quarter of
// an affine parameter group (group g is the fourth u16 of entries 4g..4g+3:
// PA, PB, PC, PD in 8.8 fixed point). Object tiles start at VRAM 0x10000 in
// 32-byte units; in the bitmap modes 3-5 the units below 512 lie under the
// bitmap and such objects are not shown. Every entry that covers a line is
// drawn in full: there is no per-line limit.
#include <algorithm>

#include "gba/enhance/gba_foreign_presentation.h"
#include "gba/enhance/gba_ws_hooks.h"
#include "gba/raster_oracle/oracle_effects.h"
#include "gba/raster_oracle/oracle_render.h"
#include "gba/raster_oracle/oracle_render_internal.h"

namespace gba::oracle {
namespace render_internal {

namespace {

constexpr unsigned kModeNormal = 0;
constexpr unsigned kModeSemiTransparent = 1;
constexpr unsigned kModeWindow = 2;

// The decoded attributes of one OAM entry.
struct ObjEntry {
  unsigned index;
  bool affine;
  bool double_size;
  unsigned mode;
  bool color256;
  int w, h;
  int x, y;
  unsigned affine_group;
  bool hflip, vflip;
  unsigned tile;
  unsigned priority;
  unsigned bank;
  bool mosaic;
};

// The object mosaic's block sizes (MOSAIC bits 8-15); 1 x 1 leaves every
// object as it is.
struct ObjMosaic {
  int w, h;
  explicit ObjMosaic(uint16_t mosaic) : w(((mosaic >> 8) & 15) + 1), h(((mosaic >> 12) & 15) + 1) {}
  bool applies(const ObjEntry& e) const { return e.mosaic && (w > 1 || h > 1); }
};

// Decodes entry n and tells whether it may be shown at all: hidden regular
// objects, the forbidden shape and, in the bitmap modes, tiles under the
// bitmap never are. The object mode is left for the caller to judge.
bool decode_entry(const uint8_t* oam, unsigned n, unsigned video_mode, ObjEntry& e) {
  const uint16_t a0 = read16(oam, n * 8);
  const uint16_t a1 = read16(oam, n * 8 + 2);
  const uint16_t a2 = read16(oam, n * 8 + 4);
  e.index = n;
  e.affine = a0 & 0x100;
  e.double_size = a0 & 0x200;
  if (!e.affine && e.double_size) return false;
  const unsigned shape = a0 >> 14;
  if (shape == 3) return false;
  e.tile = a2 & 0x3FF;
  if (video_mode >= 3 && video_mode <= 5 && e.tile < 512) return false;
  e.mode = (a0 >> 10) & 3;
  e.color256 = a0 & 0x2000;
  const unsigned size = a1 >> 14;
  e.w = kSpriteWH[shape][size][0];
  e.h = kSpriteWH[shape][size][1];
  e.y = a0 & 0xFF;
  if (e.y >= 160) e.y -= 256;
  e.x = a1 & 0x1FF;
  if (e.x >= 256) e.x -= 512;
  e.affine_group = (a1 >> 9) & 31;
  e.hflip = !e.affine && (a1 & 0x1000);
  e.vflip = !e.affine && (a1 & 0x2000);
  e.priority = (a2 >> 10) & 3;
  e.bank = a2 >> 12;
  e.mosaic = a0 & 0x1000;
  return true;
}

// A cheap first test of whether entry n can reach `line` at its own
// position: the decoded y against the height of its box (doubled for
// double-size affine objects). Entries it rejects could only be shown by a
// transform that moves them.
bool may_cover_line(const uint8_t* oam, unsigned n, unsigned line) {
  const uint16_t a0 = read16(oam, n * 8);
  const unsigned shape = a0 >> 14;
  if (shape == 3 || (a0 & 0x300) == 0x200) return false;
  const unsigned size = read16(oam, n * 8 + 2) >> 14;
  int h = kSpriteWH[shape][size][1];
  if ((a0 & 0x300) == 0x300) h *= 2;
  int y = a0 & 0xFF;
  if (y >= 160) y -= 256;
  return static_cast<unsigned>(static_cast<int>(line) - y) < static_cast<unsigned>(h);
}

// Addressing of one source row of an object. Tile units advance by one per
// tile column (two for 256-colour tiles) from the row's first unit, which
// lies 32 units further per tile row in two-dimensional mapping and one
// object width further in one-dimensional mapping.
struct ObjRow {
  uint32_t base;  // byte address of texel (0, ty)
  uint32_t tile_step;
  bool color256;
  unsigned bank16;

  ObjRow(const ObjEntry& e, bool one_d, unsigned ty)
      : tile_step(e.color256 ? 64 : 32), color256(e.color256), bank16(e.bank * 16) {
    const unsigned u = e.color256 ? 2 : 1;
    const unsigned tile_row = ty >> 3;
    const unsigned unit =
        one_d ? e.tile + tile_row * static_cast<unsigned>(e.w / 8) * u : e.tile + tile_row * 32;
    base = kObjTileBase + unit * 32 + (ty & 7) * (e.color256 ? 8 : 4);
  }

  // Palette index of texel column tx, 0 when transparent or past VRAM. The
  // index already includes the 16-colour bank.
  unsigned index(const uint8_t* vram, unsigned tx) const {
    const uint32_t tile = base + (tx >> 3) * tile_step;
    if (color256) {
      const uint32_t addr = tile + (tx & 7);
      return addr < kVramBytes ? vram[addr] : 0;
    }
    const uint32_t addr = tile + (tx & 7) / 2;
    if (addr >= kVramBytes) return 0;
    const unsigned nibble = (tx & 1) ? vram[addr] >> 4 : vram[addr] & 15;
    return nibble ? bank16 + nibble : 0;
  }
};

// Calls emit(screen_column, palette_index) for every opaque pixel of an
// affine object on the line, for screen columns in [clip_left, clip_right).
template <typename Emit>
void walk_affine(const ObjEntry& e, const uint8_t* vram, const uint8_t* oam, bool one_d, int line, int x,
                 int y, int clip_left, int clip_right, const ObjMosaic& mosaic, Emit&& emit) {
  const int bw = e.double_size ? 2 * e.w : e.w;
  const int bh = e.double_size ? 2 * e.h : e.h;
  const int dy = line - y;
  if (dy < 0 || dy >= bh) return;
  const uint32_t group = e.affine_group * 32;
  const int32_t pa = read_s16(oam, group + 6);
  const int32_t pb = read_s16(oam, group + 8 + 6);
  const int32_t pc = read_s16(oam, group + 16 + 6);
  const int32_t pd = read_s16(oam, group + 24 + 6);
  // Under mosaic a pixel shows the object where the first column and line
  // of its screen block meet it, or the object's own first column or line
  // where the block starts before the object.
  const bool blocks = mosaic.applies(e);
  const int32_t d = (blocks ? std::max(0, mosaic_start(line, mosaic.h) - y) : dy) - bh / 2;

  const int k_first = std::max(0, clip_left - x);
  const int k_end = std::min(bw, clip_right - x);
  int32_t u = pa * (k_first - bw / 2) + pb * d;
  int32_t v = pc * (k_first - bw / 2) + pd * d;
  for (int k = k_first; k < k_end; ++k, u += pa, v += pc) {
    const int km = blocks ? std::max(0, mosaic_start(x + k, mosaic.w) - x) : k;
    const int tx = e.w / 2 + ((pa * (km - bw / 2) + pb * d) >> 8);
    const int ty = e.h / 2 + ((pc * (km - bw / 2) + pd * d) >> 8);
    if (tx < 0 || tx >= e.w || ty < 0 || ty >= e.h) continue;
    const unsigned index = ObjRow(e, one_d, static_cast<unsigned>(ty)).index(vram, static_cast<unsigned>(tx));
    if (index) emit(x + k, index);
  }
}

// The same for a regular object drawn at scale/256 of its size (256 leaves
// it unscaled); each shown pixel samples the source at its centre.
template <typename Emit>
void walk_regular(const ObjEntry& e, const uint8_t* vram, bool one_d, int line, int x, int y, unsigned scale,
                  int clip_left, int clip_right, const ObjMosaic& mosaic, Emit&& emit) {
  auto shown = [scale](int n) {
    const unsigned scaled = static_cast<unsigned>(n) * scale;
    return scaled <= 383 ? 1 : static_cast<int>((scaled + 128) >> 8);
  };
  const int sw = shown(e.w);
  const int sh = shown(e.h);
  const int dy = line - y;
  if (static_cast<unsigned>(dy) >= static_cast<unsigned>(sh)) return;
  // Mosaic as for affine objects.
  const bool blocks = mosaic.applies(e);
  const int dym = blocks ? std::max(0, mosaic_start(line, mosaic.h) - y) : dy;
  int r = (e.h * (2 * dym + 1)) / (2 * sh);
  if (e.vflip) r = e.h - 1 - r;
  const ObjRow row(e, one_d, static_cast<unsigned>(r));

  const int k_first = std::max(0, clip_left - x);
  const int k_end = std::min(sw, clip_right - x);
  for (int k = k_first; k < k_end; ++k) {
    const int km = blocks ? std::max(0, mosaic_start(x + k, mosaic.w) - x) : k;
    int s = sw == e.w ? km : (e.w * (2 * km + 1)) / (2 * sw);
    if (e.hflip) s = e.w - 1 - s;
    const unsigned index = row.index(vram, static_cast<unsigned>(s));
    if (index) emit(x + k, index);
  }
}

}  // namespace

void draw_objects(unsigned line, uint16_t dispcnt, uint16_t mosaic_register, const uint8_t* vram,
                  const uint8_t* oam, const uint8_t* palette, const LineTarget& target) {
  const ObjMosaic mosaic(mosaic_register);
  const unsigned video_mode = dispcnt & 7;
  const bool one_d = dispcnt & kDispObj1D;
  const uint8_t second_target = (target.bldcnt >> 12) & 1;
  const int clip_left = std::max(0, target.origin_x);
  const int clip_right = std::min(kScreenWidth, target.origin_x + target.columns);
  const uint8_t* obj_palette = palette + 0x200;
  // Without a valid focus transform every object stays where the console
  // put it, so the per-object call can be skipped for the whole line.
  const bool focus_installed = valid_foreign_obj_focus(foreign_presentation_internal::obj_focus());

  for (unsigned n = 128; n-- > 0;) {
    if (!focus_installed && !may_cover_line(oam, n, line)) continue;
    ObjEntry e;
    if (!decode_entry(oam, n, video_mode, e)) continue;
    if (e.mode != kModeNormal && e.mode != kModeSemiTransparent) continue;

    const PackedPixel proto =
        pack_pixel(LinePixel{0, object_key(e.priority, n), kLayerObj,
                             static_cast<uint8_t>(e.mode == kModeSemiTransparent ? 1 : 0), second_target, 1});
    auto emit = [&](int screen_x, unsigned index) {
      const int col = screen_x - target.origin_x;
      if (!(target.mask[col] & kWindowObjBit)) return;
      insert_candidate(target.top[col], target.second[col], proto | palette_color(obj_palette, index));
    };

    int x = e.x;
    int y = e.y;
    if (e.affine) {
      const int bw = e.double_size ? 2 * e.w : e.w;
      const int bh = e.double_size ? 2 * e.h : e.h;
      if (focus_installed) {
        const uint64_t focus = apply_foreign_obj_focus(&x, &y, bw, bh, e.tile, false, n);
        if (static_cast<uint32_t>(focus) == kForeignFocusHidden) continue;
      }
      walk_affine(e, vram, oam, one_d, static_cast<int>(line), x, y, clip_left, clip_right, mosaic, emit);
    } else {
      unsigned scale = 256;
      if (focus_installed) {
        const uint64_t focus = apply_foreign_obj_focus(&x, &y, e.w, e.h, e.tile, true, n);
        if (static_cast<uint32_t>(focus) == kForeignFocusHidden) continue;
        scale = static_cast<unsigned>(focus >> 32);
      }
      walk_regular(e, vram, one_d, static_cast<int>(line), x, y, scale, clip_left, clip_right, mosaic, emit);
    }
  }
}

namespace {

// Provider answers are the providers' own; a position this far out is off
// every view whatever its exact value, and keeping it small keeps the
// column arithmetic of the walkers clear of overflow.
constexpr int kFarOutside = 1 << 16;
int clamp_position(int v) { return std::clamp(v, -kFarOutside, kFarOutside); }

}  // namespace

void draw_wide_objects(int line, uint16_t dispcnt, uint16_t mosaic_register, const uint8_t* vram,
                       const uint8_t* oam, const uint8_t* palette, const WideObjectTarget& target) {
  const ObjMosaic mosaic(mosaic_register);
  const auto y_provider = g_ws_obj_attr_y_provider;
  const bool on_screen = line >= 0 && line < kScreenHeight;
  if (!on_screen && y_provider == nullptr) return;

  const auto attr_x_provider = g_ws_obj_attr_x_provider;
  const auto x_provider = g_ws_obj_x_provider;
  const auto period_provider = g_ws_obj_x_period_provider;
  const bool native_clip = g_ws_obj_native_clip != 0;
  const unsigned video_mode = dispcnt & 7;
  const bool one_d = dispcnt & kDispObj1D;
  const uint8_t second_target = (target.bldcnt >> 12) & 1;
  const uint8_t* obj_palette = palette + 0x200;
  const int width = target.width;
  const int left = target.left;
  const bool focus_installed = valid_foreign_obj_focus(foreign_presentation_internal::obj_focus());
  auto clear_native_ok = [&target] {
    if (target.native_ok != nullptr) *target.native_ok = false;
  };

  for (unsigned n = 128; n-- > 0;) {
    // Without a provider or transform that moves objects, the cheap test on
    // the raw attributes already rules most entries out.
    if (y_provider == nullptr && !focus_installed && !may_cover_line(oam, n, static_cast<unsigned>(line)))
      continue;
    ObjEntry e;
    if (!decode_entry(oam, n, video_mode, e)) continue;
    if (e.mode != kModeNormal && e.mode != kModeSemiTransparent) continue;
    const uint16_t a0 = read16(oam, n * 8);
    const uint16_t a1 = read16(oam, n * 8 + 2);
    const uint16_t a2 = read16(oam, n * 8 + 4);
    const int index = static_cast<int>(n);

    int y = e.y;
    bool placed = false;
    if (y_provider != nullptr) {
      int answer = e.y;
      if (y_provider(index, a0, a1, a2, &answer) != 0) {
        answer = clamp_position(answer);
        if (answer != e.y) clear_native_ok();
        y = answer;
        placed = true;
      }
    }
    if (!on_screen && !placed) continue;

    auto resolve_x = [&]() {
      int answer = e.x;
      bool answered = false;
      if (attr_x_provider != nullptr) answered = attr_x_provider(index, a0, a1, a2, &answer) != 0;
      if (!answered && x_provider != nullptr) {
        answer = e.x;
        answered = x_provider(static_cast<int>(a1 & 0x1FF), &answer) != 0;
      }
      const int x = answered ? clamp_position(answer) : e.x;
      if (x != e.x) clear_native_ok();
      return x;
    };

    const int bw = e.affine && e.double_size ? 2 * e.w : e.w;
    const int bh = e.affine && e.double_size ? 2 * e.h : e.h;
    int x = 0;
    if (focus_installed) {
      x = resolve_x();
    } else {
      if (static_cast<unsigned>(line - y) >= static_cast<unsigned>(bh)) continue;
      x = resolve_x();
    }
    const bool periodic = period_provider != nullptr && period_provider(index, a0, a1, a2) == kScreenWidth;

    const PackedPixel proto =
        pack_pixel(LinePixel{0, object_key(e.priority, n), kLayerObj,
                             static_cast<uint8_t>(e.mode == kModeSemiTransparent ? 1 : 0), second_target, 1});
    const bool bypass = placed && target.margin_bypass;
    auto put = [&](int p, PackedPixel pixel) {
      const bool margin_column = p < left || p >= left + kScreenWidth;
      if (native_clip && margin_column) return;
      if (!(target.mask[p] & kWindowObjBit) && !(bypass && (!on_screen || margin_column))) return;
      insert_candidate(target.top[p], target.second[p], pixel);
    };
    auto emit = [&](int console_x, unsigned palette_index) {
      const PackedPixel pixel = proto | palette_color(obj_palette, palette_index);
      const int p = console_x + left;
      if (!periodic) {
        put(p, pixel);
        return;
      }
      // A periodic object repeats its on-screen pixels every 240 columns
      // across the whole view.
      for (int c = p; c >= 0; c -= kScreenWidth) put(c, pixel);
      for (int c = p + kScreenWidth; c < width; c += kScreenWidth) put(c, pixel);
    };
    // The console columns a pixel may come from.
    const int clip_left = periodic || native_clip ? 0 : -left;
    const int clip_right = periodic || native_clip ? kScreenWidth : width - left;

    if (e.affine) {
      if (focus_installed) {
        const uint64_t focus = apply_foreign_obj_focus(&x, &y, bw, bh, e.tile, false, n);
        if (static_cast<uint32_t>(focus) == kForeignFocusHidden) continue;
      }
      walk_affine(e, vram, oam, one_d, line, x, y, clip_left, clip_right, mosaic, emit);
    } else {
      unsigned scale = 256;
      if (focus_installed) {
        const uint64_t focus = apply_foreign_obj_focus(&x, &y, e.w, e.h, e.tile, true, n);
        if (static_cast<uint32_t>(focus) == kForeignFocusHidden) continue;
        scale = static_cast<unsigned>(focus >> 32);
      }
      walk_regular(e, vram, one_d, line, x, y, scale, clip_left, clip_right, mosaic, emit);
    }
  }
}

}  // namespace render_internal

void mark_obj_window_scanline(bool* mask, unsigned line, uint16_t dispcnt, uint16_t mosaic_register,
                              const uint8_t* vram, const uint8_t* oam) {
  using namespace render_internal;
  const ObjMosaic mosaic(mosaic_register);
  const unsigned video_mode = dispcnt & 7;
  const bool one_d = dispcnt & kDispObj1D;
  auto mark = [mask](int screen_x, unsigned) { mask[screen_x] = true; };
  for (unsigned n = 128; n-- > 0;) {
    if (!may_cover_line(oam, n, line)) continue;
    ObjEntry e;
    if (!decode_entry(oam, n, video_mode, e) || e.mode != kModeWindow) continue;
    // The object window follows the console's own object placement; a focus
    // transform moves only what is drawn.
    if (e.affine) {
      walk_affine(e, vram, oam, one_d, static_cast<int>(line), e.x, e.y, 0, kScreenWidth, mosaic, mark);
    } else {
      walk_regular(e, vram, one_d, static_cast<int>(line), e.x, e.y, 256, 0, kScreenWidth, mosaic, mark);
    }
  }
}

}  // namespace gba::oracle
