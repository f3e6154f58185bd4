// Reference copy for the tests (see oracle_render.h): the rasterizer as it
// stood before its rewrite for speed, in namespace gba::oracle. Keep as is.
//
// Pieces the line renderers share: register offsets into the I/O bytes,
// little-endian readers and the per-layer drawing steps. Not part of the
// video unit's interface.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "gba/raster_oracle/oracle_effects.h"
#include "gba/raster_oracle/oracle_render.h"

namespace gba::oracle::render_internal {

// Register offsets from the start of the I/O area.
inline constexpr unsigned kRegBg0Cnt = 0x08;
inline constexpr unsigned kRegBg0Hofs = 0x10;
inline constexpr unsigned kRegBg0Vofs = 0x12;
inline constexpr unsigned kRegBg2Pa = 0x20;  // BG3's affine block follows at +0x10
inline constexpr unsigned kRegBg2X = 0x28;
inline constexpr unsigned kRegBg2Y = 0x2C;
inline constexpr unsigned kRegWin0H = 0x40;
inline constexpr unsigned kRegWin1H = 0x42;
inline constexpr unsigned kRegWin0V = 0x44;
inline constexpr unsigned kRegWin1V = 0x46;
inline constexpr unsigned kRegWinIn = 0x48;
inline constexpr unsigned kRegWinOut = 0x4A;
inline constexpr unsigned kRegMosaic = 0x4C;
inline constexpr unsigned kRegBldCnt = 0x50;
inline constexpr unsigned kRegBldAlpha = 0x52;
inline constexpr unsigned kRegBldY = 0x54;

// Display control bits.
inline constexpr uint16_t kDispFrameSelect = 1u << 4;
inline constexpr uint16_t kDispObj1D = 1u << 6;
inline constexpr uint16_t kDispForcedBlank = 1u << 7;
inline constexpr uint16_t kDispBg0 = 1u << 8;
inline constexpr uint16_t kDispObj = 1u << 12;
inline constexpr uint16_t kDispWin0 = 1u << 13;
inline constexpr uint16_t kDispWin1 = 1u << 14;
inline constexpr uint16_t kDispObjWin = 1u << 15;

inline constexpr uint32_t kObjTileBase = 0x10000;

inline uint16_t read16(const uint8_t* p, uint32_t offset) {
  if constexpr (std::endian::native == std::endian::little) {
    uint16_t v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
  } else {
    return static_cast<uint16_t>(p[offset] | (p[offset + 1] << 8));
  }
}
inline int16_t read_s16(const uint8_t* p, uint32_t offset) { return static_cast<int16_t>(read16(p, offset)); }
inline uint32_t read32(const uint8_t* p, uint32_t offset) {
  return static_cast<uint32_t>(read16(p, offset)) | static_cast<uint32_t>(read16(p, offset + 2)) << 16;
}
// The 28-bit signed affine reference points; bits 28-31 are ignored.
inline int32_t read_reference(const uint8_t* p, uint32_t offset) {
  return static_cast<int32_t>(read32(p, offset) << 4) >> 4;
}
// The first column or line of the mosaic block of `size` that holds `p`:
// blocks are counted from the screen's top-left corner, and a position
// left of or above it belongs to the block that ends just before it.
inline int mosaic_start(int p, int size) {
  const int r = p % size;
  return p - (r < 0 ? r + size : r);
}
// The background block sizes, or 0 for a background that does not ask for
// mosaic (BGnCNT bit 6) or a register that leaves every block one pixel.
inline uint16_t background_mosaic(const uint8_t* io, uint16_t cnt) {
  return (cnt & 0x40) ? static_cast<uint16_t>(read16(io, kRegMosaic) & 0xFF) : 0;
}
inline int mosaic_width(uint16_t mosaic) { return (mosaic & 15) + 1; }
inline int mosaic_height(uint16_t mosaic) { return ((mosaic >> 4) & 15) + 1; }

inline uint16_t palette_color(const uint8_t* palette, unsigned index) { return read16(palette, index * 2); }

// The columns a layer draws into. Column i of the arrays shows native
// column i + origin_x, so a view wider than the screen can reuse the steps.
struct LineTarget {
  PackedPixel* top;
  PackedPixel* second;
  const uint8_t* mask;
  int columns;
  int origin_x;
  uint16_t bldcnt;
};

void draw_text_background(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                          const uint8_t* palette, const LineTarget& target);
void draw_affine_background(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                            const uint8_t* palette, const LineTarget& target);
void draw_bitmap_background(unsigned mode, unsigned line, uint16_t dispcnt, const uint8_t* io,
                            const uint8_t* vram, const uint8_t* palette, const LineTarget& target);
// `mosaic_register` is the MOSAIC value, whose bits 8-15 the objects with
// mosaic use.
void draw_objects(unsigned line, uint16_t dispcnt, uint16_t mosaic_register, const uint8_t* vram,
                  const uint8_t* oam, const uint8_t* palette, const LineTarget& target);

// The columns of a widened line that objects draw into: view column p shows
// console column p - left.
struct WideObjectTarget {
  PackedPixel* top;
  PackedPixel* second;
  const uint8_t* mask;
  int width;
  int left;
  uint16_t bldcnt;
  // Objects the y provider placed may draw on margin lines and into margin
  // columns whatever the window mask says there.
  bool margin_bypass;
  bool* native_ok;
};

// Objects of one widened line, with the object hooks applied. On lines
// outside the screen only objects the y provider places are drawn.
void draw_wide_objects(int line, uint16_t dispcnt, uint16_t mosaic_register, const uint8_t* vram,
                       const uint8_t* oam, const uint8_t* palette, const WideObjectTarget& target);

// The foreign background (or, without one, the screen overlay) of a native
// line, after its background layers.
void apply_foreign_native(unsigned line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                          const uint8_t* palette, const LineTarget& target);
// The screen overlay over the target's columns, overlay column k at
// target column x + k + left; nothing while a foreign background is
// installed.
void apply_overlay(int line, int left, const LineTarget& target);

}  // namespace gba::oracle::render_internal
