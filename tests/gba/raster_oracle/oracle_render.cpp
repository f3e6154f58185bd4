// Reference copy for the tests (see oracle_render.h): the rasterizer as it
// stood before its rewrite for speed, in namespace gba::oracle. Keep as is.
//
// Background layers and line composition of the scanline rasterizer.
//
// Modes: 0 has four text backgrounds, 1 two text backgrounds and affine BG2,
// 2 affine BG2 and BG3, 3-5 a bitmap on BG2 (3: 240x160 direct colour,
// 4: 240x160 palette indices with two frames, 5: 160x128 direct colour with
// two frames), 6 and 7 no background at all. Text maps are 256 or 512 pixels
// each way, built from 32x32-entry screen blocks; affine maps are 128..1024
// pixels square with one tile byte per cell and always 256-colour tiles.
#include "gba/raster_oracle/oracle_render.h"

#include <algorithm>

#include "gba/raster_oracle/oracle_effects.h"
#include "gba/raster_oracle/oracle_render_internal.h"

namespace gba::oracle {
namespace render_internal {

namespace {

// The fixed part of one background layer's candidates; per pixel only the
// colour and the window's effect bit change.
class BackgroundInserter {
 public:
  BackgroundInserter(const LineTarget& target, int32_t key, unsigned bg)
      : top_(target.top),
        second_(target.second),
        mask_(target.mask),
        proto_(pack_pixel(LinePixel{0, key, static_cast<uint8_t>(bg), 0,
                                    static_cast<uint8_t>((target.bldcnt >> (8 + bg)) & 1), 1})),
        first_target_(((target.bldcnt >> bg) & 1) ? kPackedFirstTarget : 0) {}

  void insert(int column, uint16_t color) const {
    const PackedPixel p =
        proto_ | color | ((mask_[column] & kWindowEffectBit) ? first_target_ : PackedPixel{0});
    insert_candidate(top_[column], second_[column], p);
  }

 private:
  PackedPixel* top_;
  PackedPixel* second_;
  const uint8_t* mask_;
  PackedPixel proto_;
  PackedPixel first_target_;
};

}  // namespace

void draw_text_background(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                          const uint8_t* palette, const LineTarget& target) {
  const uint16_t cnt = read16(io, kRegBg0Cnt + 2 * bg);
  const unsigned priority = cnt & 3;
  const uint32_t char_base = ((cnt >> 2) & 3) * 0x4000u;
  const bool color256 = cnt & 0x80;
  const uint32_t screen_base = ((cnt >> 8) & 31) * 0x800u;
  const bool wide = cnt & 0x4000;
  const bool tall = cnt & 0x8000;
  const unsigned width_mask = wide ? 511 : 255;
  const unsigned height_mask = tall ? 511 : 255;
  const unsigned hofs = read16(io, kRegBg0Hofs + 4 * bg) & 0x1FF;
  const unsigned vofs = read16(io, kRegBg0Vofs + 4 * bg) & 0x1FF;
  // A mosaic line shows the first line of its block.
  const uint16_t mosaic = background_mosaic(io, cnt);
  if (mosaic != 0) line = static_cast<unsigned>(mosaic_start(static_cast<int>(line), mosaic_height(mosaic)));

  const unsigned y = (vofs + line) & height_mask;
  const unsigned block_row = y >= 256 ? (wide ? 2 : 1) : 0;
  const uint32_t row_base = screen_base + 64 * (((y >> 3) & 31) + 32 * block_row);
  const BackgroundInserter inserter(target, background_key(priority, bg), bg);
  const uint8_t layer_bit = static_cast<uint8_t>(1u << bg);

  if (mosaic != 0 && mosaic_width(mosaic) > 1) {
    // Every column shows the pixel at the first column of its block.
    for (int col = 0; col < target.columns; ++col) {
      if (!(target.mask[col] & layer_bit)) continue;
      const int sx = mosaic_start(target.origin_x + col, mosaic_width(mosaic));
      const unsigned mx = (hofs + static_cast<unsigned>(sx)) & width_mask;
      const uint16_t entry = read16(vram, row_base + 2 * (((mx >> 8) * 1024) + ((mx >> 3) & 31)));
      const unsigned tile = entry & 0x3FF;
      const unsigned row = (entry & 0x800) ? 7 - (y & 7) : (y & 7);
      const unsigned px = (entry & 0x400) ? 7 - (mx & 7) : (mx & 7);
      const uint32_t row_addr = color256 ? char_base + tile * 64 + row * 8 : char_base + tile * 32 + row * 4;
      if (row_addr >= kVramBytes) continue;
      unsigned index;
      if (color256) {
        index = vram[row_addr + px];
      } else {
        const unsigned nibble = (px & 1) ? vram[row_addr + px / 2] >> 4 : vram[row_addr + px / 2] & 15;
        index = nibble ? (entry >> 12) * 16 + nibble : 0;
      }
      if (index != 0) inserter.insert(col, palette_color(palette, index));
    }
    return;
  }

  // One map entry per run; a run ends at a tile boundary or at the last
  // column. Unsigned arithmetic lets a negative origin wrap like the map.
  unsigned x = (hofs + static_cast<unsigned>(target.origin_x)) & width_mask;
  int column = 0;
  while (column < target.columns) {
    const int run = std::min(8 - static_cast<int>(x & 7), target.columns - column);
    const uint16_t entry = read16(vram, row_base + 2 * (((x >> 8) * 1024) + ((x >> 3) & 31)));
    const unsigned tile = entry & 0x3FF;
    const bool hflip = entry & 0x400;
    const unsigned row = (entry & 0x800) ? 7 - (y & 7) : (y & 7);
    // A tile row is 4 or 8 aligned bytes, so it lies wholly inside VRAM or
    // wholly past it.
    const uint32_t row_addr = color256 ? char_base + tile * 64 + row * 8 : char_base + tile * 32 + row * 4;
    if (row_addr < kVramBytes) {
      // Decode the tile row once, in screen order, then drop the run's part.
      uint8_t pixels[8];
      if (color256) {
        for (unsigned i = 0; i < 8; ++i) pixels[i] = vram[row_addr + i];
      } else {
        const uint8_t bank16 = static_cast<uint8_t>((entry >> 12) * 16);
        for (unsigned i = 0; i < 4; ++i) {
          const uint8_t pair = vram[row_addr + i];
          pixels[2 * i] = (pair & 15) ? static_cast<uint8_t>(bank16 + (pair & 15)) : 0;
          pixels[2 * i + 1] = (pair >> 4) ? static_cast<uint8_t>(bank16 + (pair >> 4)) : 0;
        }
      }
      if (hflip) std::reverse(pixels, pixels + 8);
      const unsigned first = x & 7;
      for (int i = 0; i < run; ++i) {
        const unsigned index = pixels[first + i];
        const int col = column + i;
        if (index == 0 || !(target.mask[col] & layer_bit)) continue;
        inserter.insert(col, palette_color(palette, index));
      }
    }
    column += run;
    x = (x + run) & width_mask;
  }
}

void draw_affine_background(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                            const uint8_t* palette, const LineTarget& target) {
  const uint16_t cnt = read16(io, kRegBg0Cnt + 2 * bg);
  const unsigned priority = cnt & 3;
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
  const uint16_t mosaic = background_mosaic(io, cnt);
  const int32_t l =
      mosaic != 0 ? mosaic_start(static_cast<int>(line), mosaic_height(mosaic)) : static_cast<int32_t>(line);
  const int32_t x0 = read_reference(io, kRegBg2X + block) + pb * l;
  const int32_t y0 = read_reference(io, kRegBg2Y + block) + pd * l;
  int32_t x = x0 + pa * target.origin_x;
  int32_t y = y0 + pc * target.origin_x;

  const BackgroundInserter inserter(target, background_key(priority, bg), bg);
  const uint8_t layer_bit = static_cast<uint8_t>(1u << bg);
  for (int col = 0; col < target.columns; ++col, x += pa, y += pc) {
    if (!(target.mask[col] & layer_bit)) continue;
    // A mosaic column samples where the first column of its block does.
    const int32_t sx = mosaic != 0 ? mosaic_start(target.origin_x + col, mosaic_width(mosaic)) : 0;
    uint32_t tx = static_cast<uint32_t>((mosaic != 0 ? x0 + pa * sx : x) >> 8);
    uint32_t ty = static_cast<uint32_t>((mosaic != 0 ? y0 + pc * sx : y) >> 8);
    if (wrap) {
      tx &= size - 1;
      ty &= size - 1;
    } else if (tx >= size || ty >= size) {
      continue;
    }
    // With a base of at most 0xF800 and a map of at most 128x128 cells, and
    // tile data of at most 0xC000 + 255 * 64 + 63, neither read can leave
    // VRAM.
    const unsigned tile = vram[screen_base + (tx >> 3) + (ty >> 3) * tiles_per_row];
    const unsigned index = vram[char_base + tile * 64 + (ty & 7) * 8 + (tx & 7)];
    if (index == 0) continue;
    inserter.insert(col, palette_color(palette, index));
  }
}

void draw_bitmap_background(unsigned mode, unsigned line, uint16_t dispcnt, const uint8_t* io,
                            const uint8_t* vram, const uint8_t* palette, const LineTarget& target) {
  const uint32_t width = mode == 5 ? 160 : 240;
  const uint32_t height = mode == 5 ? 128 : 160;
  const uint32_t bytes_per_pixel = mode == 4 ? 1 : 2;
  const uint32_t frame_base = (mode != 3 && (dispcnt & kDispFrameSelect)) ? 0xA000 : 0;

  const uint16_t cnt = read16(io, kRegBg0Cnt + 4);
  const int32_t pa = read_s16(io, kRegBg2Pa);
  const int32_t pb = read_s16(io, kRegBg2Pa + 2);
  const int32_t pc = read_s16(io, kRegBg2Pa + 4);
  const int32_t pd = read_s16(io, kRegBg2Pa + 6);
  const uint16_t mosaic = background_mosaic(io, cnt);
  const int32_t l =
      mosaic != 0 ? mosaic_start(static_cast<int>(line), mosaic_height(mosaic)) : static_cast<int32_t>(line);
  const int32_t x0 = read_reference(io, kRegBg2X) + pb * l;
  const int32_t y0 = read_reference(io, kRegBg2Y) + pd * l;
  int32_t x = x0 + pa * target.origin_x;
  int32_t y = y0 + pc * target.origin_x;

  const BackgroundInserter inserter(target, bitmap_key(cnt & 3), 2);
  for (int col = 0; col < target.columns; ++col, x += pa, y += pc) {
    if (!(target.mask[col] & 0x04)) continue;
    // A mosaic column samples where the first column of its block does.
    const int32_t sx = mosaic != 0 ? mosaic_start(target.origin_x + col, mosaic_width(mosaic)) : 0;
    const uint32_t tx = static_cast<uint32_t>((mosaic != 0 ? x0 + pa * sx : x) >> 8);
    const uint32_t ty = static_cast<uint32_t>((mosaic != 0 ? y0 + pc * sx : y) >> 8);
    if (tx >= width || ty >= height) continue;
    const uint32_t addr = frame_base + (ty * width + tx) * bytes_per_pixel;
    uint16_t color;
    if (bytes_per_pixel == 1) {
      const unsigned index = vram[addr];
      if (index == 0) continue;
      color = palette_color(palette, index);
    } else {
      if (addr + 2 > kVramBytes) continue;
      color = read16(vram, addr);
    }
    inserter.insert(col, color);
  }
}

}  // namespace render_internal

template <bool kUiLayers>
void render_scanline_impl(uint8_t* out, unsigned line, uint16_t dispcnt, const uint8_t* io,
                          const uint8_t* vram, const uint8_t* oam, const uint8_t* palette,
                          const GbaUiLayerJob* job, const GbaUiLayerOutput* job_out, const uint8_t* columns) {
  using namespace render_internal;
  static_assert(!kUiLayers, "the interface-layer instance is not built");
  (void)job;
  (void)job_out;
  (void)columns;

  if (line >= static_cast<unsigned>(kScreenHeight)) return;
  uint8_t* row = out + line * kFrameRowBytes;
  if (dispcnt & kDispForcedBlank) {
    std::fill(row, row + kFrameRowBytes, uint8_t{0xFF});
    return;
  }

  uint8_t mask[kScreenWidth];
  build_window_mask(mask, line, dispcnt, io, vram, oam);

  const ColorEffects fx = ColorEffects::from_io(io);
  PackedPixel top[kScreenWidth];
  PackedPixel second[kScreenWidth];
  {
    const PackedPixel backdrop = pack_pixel(LinePixel{palette_color(palette, 0), kKeyBackdrop, kLayerBackdrop,
                                                      0, static_cast<uint8_t>((fx.bldcnt >> 13) & 1), 1});
    const PackedPixel backdrop_first = (fx.bldcnt & (1u << 5)) ? kPackedFirstTarget : 0;
    for (int x = 0; x < kScreenWidth; ++x) {
      top[x] = backdrop | ((mask[x] & kWindowEffectBit) ? backdrop_first : 0);
      second[x] = kEmptyPixel;
    }
  }

  const LineTarget target{top, second, mask, kScreenWidth, 0, fx.bldcnt};
  const unsigned mode = dispcnt & 7;
  auto enabled = [dispcnt](unsigned bg) { return (dispcnt & (kDispBg0 << bg)) != 0; };
  switch (mode) {
    case 0:
      for (unsigned bg = 4; bg-- > 0;) {
        if (enabled(bg)) draw_text_background(bg, line, io, vram, palette, target);
      }
      break;
    case 1:
      if (enabled(2)) draw_affine_background(2, line, io, vram, palette, target);
      if (enabled(1)) draw_text_background(1, line, io, vram, palette, target);
      if (enabled(0)) draw_text_background(0, line, io, vram, palette, target);
      break;
    case 2:
      if (enabled(3)) draw_affine_background(3, line, io, vram, palette, target);
      if (enabled(2)) draw_affine_background(2, line, io, vram, palette, target);
      break;
    case 3:
    case 4:
    case 5:
      if (enabled(2)) draw_bitmap_background(mode, line, dispcnt, io, vram, palette, target);
      break;
    default:
      break;
  }

  // A foreign background or screen overlay takes the background layers'
  // place here.
  apply_foreign_native(line, dispcnt, io, vram, palette, target);

  if (dispcnt & kDispObj) draw_objects(line, dispcnt, read16(io, kRegMosaic), vram, oam, palette, target);

  for (int x = 0; x < kScreenWidth; ++x) {
    // Only a first target can be changed by an effect.
    const uint16_t color = (top[x] & kPackedFirstTarget)
                               ? compose_column(unpack_pixel(top[x]), unpack_pixel(second[x]), fx)
                               : static_cast<uint16_t>(top[x]);
    write_rgb888(row + x * 3, color);
  }
}

template void render_scanline_impl<false>(uint8_t*, unsigned, uint16_t, const uint8_t*, const uint8_t*,
                                          const uint8_t*, const uint8_t*, const GbaUiLayerJob*,
                                          const GbaUiLayerOutput*, const uint8_t*);

}  // namespace gba::oracle
