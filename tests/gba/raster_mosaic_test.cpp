// RasterMosaic: pixel probes of small mosaic scenes. Every layer's texels
// have colours of their own, so a frame drawn with mosaic must show, at
// each pixel, what the frame without mosaic shows at the first column and
// line of the pixel's block; blocks count from the screen's top-left corner
// whatever the layer's offsets; an object's blocks are cut at its own
// edges. Mosaic asked for by the layer alone, or set in the register alone,
// leaves the picture as it was. The widened view draws the same console
// columns as the native line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gba/video/gba_ppu_render.h"

namespace {

constexpr int kW = gba::kScreenWidth;
constexpr int kH = gba::kScreenHeight;

struct MosaicScene {
  uint16_t dispcnt = 0;
  std::vector<uint8_t> io = std::vector<uint8_t>(gba::kRasterIoBytes, 0);
  std::vector<uint8_t> vram = std::vector<uint8_t>(gba::kVramBytes, 0);
  std::vector<uint8_t> oam = std::vector<uint8_t>(gba::kOamBytes, 0);
  std::vector<uint8_t> palette = std::vector<uint8_t>(gba::kPaletteBytes, 0);

  static void put16(std::vector<uint8_t>& bytes, size_t at, uint16_t v) {
    bytes[at] = static_cast<uint8_t>(v);
    bytes[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  void io16(size_t at, uint16_t v) { put16(io, at, v); }

  std::vector<uint8_t> frame() const {
    std::vector<uint8_t> out(gba::kFrameRowBytes * kH, 0xCD);
    for (unsigned line = 0; line < kH; ++line) {
      gba::render_scanline_impl(out.data(), line, dispcnt, io.data(), vram.data(), oam.data(),
                                palette.data());
    }
    return out;
  }

  // A view 300 columns wide whose console columns start at view column 31,
  // cut back to those 240 columns.
  std::vector<uint8_t> wide_console_columns() const {
    constexpr uint32_t kWidth = 300;
    constexpr uint32_t kLeft = 31;
    std::vector<uint8_t> view(size_t{kWidth} * 3 * kH, 0xCD);
    for (int line = 0; line < kH; ++line) {
      gba::render_scanline_wide_impl(view.data(), line, dispcnt, io.data(), vram.data(), oam.data(),
                                     palette.data(), kWidth, kLeft, 0, nullptr, nullptr);
    }
    std::vector<uint8_t> out(gba::kFrameRowBytes * kH);
    for (int y = 0; y < kH; ++y) {
      std::memcpy(out.data() + y * gba::kFrameRowBytes, view.data() + (size_t{kWidth} * y + kLeft) * 3,
                  gba::kFrameRowBytes);
    }
    return out;
  }
};

// Palette entries of their own for every index, the backdrop black.
void distinct_palette(MosaicScene& s) {
  for (unsigned i = 1; i < 512; ++i) {
    MosaicScene::put16(s.palette, 2 * i, static_cast<uint16_t>((i * 0x2B9u + (i >> 8) * 0x1F) & 0x7FFF));
  }
}

// 256 tiles of 256 colours at `base`, every byte of them a different index
// from its neighbours.
void distinct_tiles(MosaicScene& s, size_t base, size_t bytes) {
  for (size_t k = 0; k < bytes; ++k) s.vram[base + k] = static_cast<uint8_t>(1 + k % 255);
}

// A text BG0 of 256-colour tiles, map at 0xF800, each cell its own tile.
MosaicScene text_scene() {
  MosaicScene s;
  s.dispcnt = 0x0100;
  s.io16(0x08, 0x1F80);  // screen base 31, 256 colours
  s.io16(0x10, 5);       // offsets that do not line up with the blocks
  s.io16(0x12, 3);
  distinct_tiles(s, 0, 0x4000);
  for (unsigned cell = 0; cell < 1024; ++cell) MosaicScene::put16(s.vram, 0xF800 + 2 * cell, cell & 0xFF);
  distinct_palette(s);
  return s;
}

// Mode 1's affine BG2, scaled and sheared, on a wrapping 128-pixel map.
MosaicScene affine_scene() {
  MosaicScene s;
  s.dispcnt = 0x0401;
  s.io16(0x0C, 0x3F00);  // screen base 31, wrap-around
  s.io16(0x20, 0x00C0);
  s.io16(0x22, 0x0020);
  s.io16(0x24, 0xFFE0);
  s.io16(0x26, 0x00D0);
  s.io16(0x28, 0x0345);
  s.io16(0x2C, 0x0123);
  distinct_tiles(s, 0, 0x4000);
  for (unsigned cell = 0; cell < 256; ++cell) s.vram[0xF800 + cell] = static_cast<uint8_t>(cell * 7);
  distinct_palette(s);
  return s;
}

// Mode 3's direct-colour bitmap, no two neighbours alike.
MosaicScene bitmap_scene() {
  MosaicScene s;
  s.dispcnt = 0x0403;
  s.io16(0x20, 0x0100);
  s.io16(0x26, 0x0100);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      MosaicScene::put16(s.vram, 2 * (y * kW + x),
                         static_cast<uint16_t>((x & 31) | (y & 31) << 5 | ((x >> 5) ^ (y >> 5) * 3) << 10));
    }
  }
  return s;
}

void set_background_mosaic(MosaicScene& s, unsigned bg, bool on) {
  const size_t at = 0x08 + 2 * bg;
  s.io[at] = static_cast<uint8_t>(on ? s.io[at] | 0x40 : s.io[at] & ~0x40);
}

// Every pixel of `got` shows the pixel of `plain` at its block's top-left.
void expect_blocks(const std::vector<uint8_t>& got, const std::vector<uint8_t>& plain, int block_w,
                   int block_h, const char* what) {
  int wrong = 0;
  int moved = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const uint8_t* g = got.data() + y * gba::kFrameRowBytes + x * 3;
      const uint8_t* p = plain.data() + (y - y % block_h) * gba::kFrameRowBytes + (x - x % block_w) * 3;
      const uint8_t* same = plain.data() + y * gba::kFrameRowBytes + x * 3;
      if (std::memcmp(g, p, 3) != 0) {
        if (wrong++ == 0) ADD_FAILURE() << what << ": first wrong pixel at (" << x << ", " << y << ")";
      }
      if (std::memcmp(g, same, 3) != 0) ++moved;
    }
  }
  EXPECT_EQ(wrong, 0) << what;
  // The probe means something only where the mosaic changed the picture.
  if (block_w > 1 || block_h > 1) {
    EXPECT_GT(moved, kW * kH / 4) << what;
  }
}

struct BackgroundCase {
  const char* name;
  MosaicScene (*make)();
  unsigned bg;
};

TEST(RasterMosaic, BackgroundBlocksRepeatTheirTopLeftPixel) {
  const BackgroundCase cases[] = {
      {"text BG0", text_scene, 0}, {"affine BG2", affine_scene, 2}, {"bitmap", bitmap_scene, 2}};
  // Block sizes: horizontal only, vertical only, both, the largest.
  const int sizes[][2] = {{3, 1}, {1, 5}, {4, 2}, {16, 16}};
  for (const BackgroundCase& c : cases) {
    MosaicScene s = c.make();
    const std::vector<uint8_t> plain = s.frame();
    for (const auto& size : sizes) {
      // The object sizes differ, and no object is shown: they change nothing.
      s.io16(0x4C, static_cast<uint16_t>((size[0] - 1) | (size[1] - 1) << 4 | 0xA500));
      set_background_mosaic(s, c.bg, true);
      const std::vector<uint8_t> got = s.frame();
      const std::string what =
          std::string(c.name) + " " + std::to_string(size[0]) + "x" + std::to_string(size[1]);
      expect_blocks(got, plain, size[0], size[1], what.c_str());
      EXPECT_EQ(s.wide_console_columns(), got) << what << " in the widened view";
      // The register without the layer's bit, and the bit with the
      // register's background sizes at one pixel, draw the plain picture.
      set_background_mosaic(s, c.bg, false);
      EXPECT_EQ(s.frame(), plain) << what << ", layer bit clear";
      set_background_mosaic(s, c.bg, true);
      s.io16(0x4C, 0xFF00);
      EXPECT_EQ(s.frame(), plain) << what << ", background sizes 1x1";
      set_background_mosaic(s, c.bg, false);
    }
  }
}

// Two 32 x 32 objects of 256 colours over the backdrop, neither at a block
// boundary: a regular one flipped across, at (50, 41), and an affine one
// scaled and sheared, at (121, 70). One-dimensional tile mapping.
MosaicScene object_scene() {
  MosaicScene s;
  s.dispcnt = 0x1040;
  distinct_tiles(s, 0x10000, 0x400);
  distinct_palette(s);
  MosaicScene::put16(s.oam, 0, 41 | 0x2000);
  MosaicScene::put16(s.oam, 2, 50 | 0x1000 | 2 << 14);
  MosaicScene::put16(s.oam, 8, 70 | 0x2100);
  MosaicScene::put16(s.oam, 10, 121 | 2 << 14);
  // Affine group 0: the fourth halfword of entries 0-3.
  const uint16_t params[4] = {0x00E0, 0x0030, 0xFFD0, 0x0110};
  for (unsigned i = 0; i < 4; ++i) MosaicScene::put16(s.oam, 8 * i + 6, params[i]);
  return s;
}

TEST(RasterMosaic, ObjectBlocksRepeatTheirTopLeftPixelWithinTheObject) {
  MosaicScene s = object_scene();
  const std::vector<uint8_t> plain = s.frame();
  struct Box {
    int x, y;
  };
  const Box boxes[] = {{50, 41}, {121, 70}};
  const int sizes[][2] = {{3, 1}, {1, 4}, {5, 3}, {16, 16}};
  for (const auto& size : sizes) {
    const std::string what = "objects " + std::to_string(size[0]) + "x" + std::to_string(size[1]);
    // The background sizes differ, and no background is shown.
    s.io16(0x4C, static_cast<uint16_t>((size[0] - 1) << 8 | (size[1] - 1) << 12 | 0x5A));
    for (unsigned n = 0; n < 2; ++n) s.oam[8 * n + 1] |= 0x10;
    const std::vector<uint8_t> got = s.frame();
    // Inside an object a pixel shows the object's pixel at its block's
    // top-left, or at the object's own first column or line where the
    // block starts before the object; elsewhere nothing changes.
    int wrong = 0;
    int moved = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        int sx = x;
        int sy = y;
        for (const Box& b : boxes) {
          if (x >= b.x && x < b.x + 32 && y >= b.y && y < b.y + 32) {
            sx = std::max(b.x, x - x % size[0]);
            sy = std::max(b.y, y - y % size[1]);
          }
        }
        const uint8_t* g = got.data() + y * gba::kFrameRowBytes + x * 3;
        if (std::memcmp(g, plain.data() + sy * gba::kFrameRowBytes + sx * 3, 3) != 0) {
          if (wrong++ == 0) ADD_FAILURE() << what << ": first wrong pixel at (" << x << ", " << y << ")";
        }
        if (std::memcmp(g, plain.data() + y * gba::kFrameRowBytes + x * 3, 3) != 0) ++moved;
      }
    }
    EXPECT_EQ(wrong, 0) << what;
    EXPECT_GT(moved, 32 * 32) << what;
    EXPECT_EQ(s.wide_console_columns(), got) << what << " in the widened view";
    // Without the objects' bit, or with the object sizes at one pixel, the
    // plain picture.
    for (unsigned n = 0; n < 2; ++n) s.oam[8 * n + 1] &= static_cast<uint8_t>(~0x10);
    EXPECT_EQ(s.frame(), plain) << what << ", object bit clear";
    for (unsigned n = 0; n < 2; ++n) s.oam[8 * n + 1] |= 0x10;
    s.io16(0x4C, 0x00FF);
    EXPECT_EQ(s.frame(), plain) << what << ", object sizes 1x1";
    for (unsigned n = 0; n < 2; ++n) s.oam[8 * n + 1] &= static_cast<uint8_t>(~0x10);
  }
}

}  // namespace
