#include "gba/raster_scenes.h"

#include <algorithm>
#include <cmath>
#include <iomanip>

#include "gba/video/gba_ppu_render.h"

namespace gba::scenes {

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << int{c.r} << ", " << int{c.g} << ", " << int{c.b} << ")";
}

Rgb rgb_of(uint16_t c) {
  auto widen = [](unsigned v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); };
  return {widen(c & 31), widen((c >> 5) & 31), widen((c >> 10) & 31)};
}

RasterScene::RasterScene()
    : io(kRasterIoBytes, 0), vram(kVramBytes, 0), oam(kOamBytes, 0), palette(kPaletteBytes, 0) {
  // A zeroed OAM would hold 128 visible 8x8 objects at the top-left corner;
  // scenes start with every entry hidden instead.
  for (unsigned n = 0; n < 128; ++n) set_obj(n, 0x0200, 0, 0);
}

void RasterScene::set_io16(unsigned offset, uint16_t value) {
  io.at(offset) = static_cast<uint8_t>(value);
  io.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

void RasterScene::set_io32(unsigned offset, uint32_t value) {
  set_io16(offset, static_cast<uint16_t>(value));
  set_io16(offset + 2, static_cast<uint16_t>(value >> 16));
}

void RasterScene::set_bgcnt(unsigned bg, uint16_t value) { set_io16(0x08 + 2 * bg, value); }

void RasterScene::set_scroll(unsigned bg, uint16_t hofs, uint16_t vofs) {
  set_io16(0x10 + 4 * bg, hofs);
  set_io16(0x12 + 4 * bg, vofs);
}

void RasterScene::set_affine(unsigned bg, int16_t pa, int16_t pb, int16_t pc, int16_t pd, int32_t x,
                             int32_t y) {
  const unsigned base = 0x20 + (bg - 2) * 0x10;
  set_io16(base, static_cast<uint16_t>(pa));
  set_io16(base + 2, static_cast<uint16_t>(pb));
  set_io16(base + 4, static_cast<uint16_t>(pc));
  set_io16(base + 6, static_cast<uint16_t>(pd));
  set_io32(base + 8, static_cast<uint32_t>(x) & 0x0FFFFFFF);
  set_io32(base + 12, static_cast<uint32_t>(y) & 0x0FFFFFFF);
}

void RasterScene::set_window(unsigned n, unsigned left, unsigned right, unsigned top, unsigned bottom) {
  set_io16(0x40 + 2 * n, static_cast<uint16_t>(left << 8 | right));
  set_io16(0x44 + 2 * n, static_cast<uint16_t>(top << 8 | bottom));
}

void RasterScene::set_blend(uint16_t bldcnt, unsigned eva, unsigned evb, unsigned evy) {
  set_io16(0x50, bldcnt);
  set_io16(0x52, static_cast<uint16_t>(eva | evb << 8));
  set_io16(0x54, static_cast<uint16_t>(evy));
}

void RasterScene::set_bg_color(unsigned index, uint16_t color) {
  palette.at(index * 2) = static_cast<uint8_t>(color);
  palette.at(index * 2 + 1) = static_cast<uint8_t>(color >> 8);
}

void RasterScene::set_obj_color(unsigned index, uint16_t color) { set_bg_color(256 + index, color); }

void RasterScene::fill_tile4(uint32_t addr, unsigned index) {
  for (unsigned i = 0; i < 32; ++i) vram.at(addr + i) = static_cast<uint8_t>(index | index << 4);
}

void RasterScene::set_tile4_pixel(uint32_t addr, unsigned x, unsigned y, unsigned index) {
  uint8_t& pair = vram.at(addr + y * 4 + x / 2);
  pair = (x & 1) ? static_cast<uint8_t>((pair & 0x0F) | index << 4)
                 : static_cast<uint8_t>((pair & 0xF0) | index);
}

void RasterScene::fill_tile8(uint32_t addr, unsigned index) {
  for (unsigned i = 0; i < 64; ++i) vram.at(addr + i) = static_cast<uint8_t>(index);
}

void RasterScene::set_tile8_pixel(uint32_t addr, unsigned x, unsigned y, unsigned index) {
  vram.at(addr + y * 8 + x) = static_cast<uint8_t>(index);
}

void RasterScene::set_text_entry(uint32_t screen_base, unsigned size, unsigned col, unsigned row,
                                 uint16_t entry) {
  const bool wide = size & 1;
  const unsigned block = (row >= 32 ? (wide ? 2 : 1) : 0) + (col >= 32 ? 1 : 0);
  const uint32_t addr = screen_base + block * 0x800 + ((row % 32) * 32 + col % 32) * 2;
  vram.at(addr) = static_cast<uint8_t>(entry);
  vram.at(addr + 1) = static_cast<uint8_t>(entry >> 8);
}

void RasterScene::fill_text_map(uint32_t screen_base, unsigned size, uint16_t entry) {
  const unsigned cols = (size & 1) ? 64 : 32;
  const unsigned rows = (size & 2) ? 64 : 32;
  for (unsigned row = 0; row < rows; ++row) {
    for (unsigned col = 0; col < cols; ++col) set_text_entry(screen_base, size, col, row, entry);
  }
}

void RasterScene::set_affine_entry(uint32_t screen_base, unsigned size_px, unsigned col, unsigned row,
                                   uint8_t tile) {
  vram.at(screen_base + row * (size_px / 8) + col) = tile;
}

void RasterScene::solid_text_layer(unsigned bg, unsigned priority, uint16_t color) {
  set_bgcnt(bg, static_cast<uint16_t>(priority | (28 + bg) << 8));
  fill_tile4((bg + 1) * 32, 1);
  set_bg_color((bg + 1) * 16 + 1, color);
  fill_text_map((28 + bg) * 0x800, 0, static_cast<uint16_t>((bg + 1) | (bg + 1) << 12));
}

void RasterScene::set_obj(unsigned n, uint16_t attr0, uint16_t attr1, uint16_t attr2) {
  const unsigned base = n * 8;
  const uint16_t values[3] = {attr0, attr1, attr2};
  for (unsigned i = 0; i < 3; ++i) {
    oam.at(base + 2 * i) = static_cast<uint8_t>(values[i]);
    oam.at(base + 2 * i + 1) = static_cast<uint8_t>(values[i] >> 8);
  }
}

void RasterScene::set_obj_affine(unsigned group, int16_t pa, int16_t pb, int16_t pc, int16_t pd) {
  const int16_t values[4] = {pa, pb, pc, pd};
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned at = (group * 4 + i) * 8 + 6;
    oam.at(at) = static_cast<uint8_t>(values[i]);
    oam.at(at + 1) = static_cast<uint8_t>(static_cast<uint16_t>(values[i]) >> 8);
  }
}

PresentationScope::PresentationScope(const RasterScene& s) {
  namespace hooks = foreign_presentation_internal;
  installed_ = s.has_presentation();
  if (!installed_) return;
  hooks::clear();
  if (!s.foreign_background.empty()) hooks::set_background(s.foreign_background.data());
  if (s.obj_focus) hooks::set_obj_focus(&*s.obj_focus);
  if (s.overlay) {
    overlay_.kind = kForeignScreenOverlayKind;
    overlay_.colors = s.overlay->colors.data();
    overlay_.alpha = s.overlay->alpha.data();
    overlay_.x = s.overlay->x;
    overlay_.y = s.overlay->y;
    overlay_.width = s.overlay->width;
    overlay_.height = s.overlay->height;
    overlay_.stride = s.overlay->stride;
    hooks::set_screen_overlay(&overlay_);
  }
}

PresentationScope::~PresentationScope() {
  if (installed_) foreign_presentation_internal::clear();
}

std::vector<uint8_t> RasterScene::job_io() const {
  std::vector<uint8_t> bytes(kUiLayerMinIoBytes, 0);
  std::copy(io.begin(), io.end(), bytes.begin());
  bytes[0] = static_cast<uint8_t>(dispcnt);
  bytes[1] = static_cast<uint8_t>(dispcnt >> 8);
  return bytes;
}

UiPictures RasterScene::render_ui_layers() const {
  const std::vector<uint8_t> bytes = job_io();
  UiLayerSpec whole;
  whole.spans.push_back(GbaUiLayerSpan{0, 0, kScreenWidth, kScreenHeight});
  whole.obj_window = 1;
  const UiLayerSpec& spec = ui ? *ui : whole;
  GbaUiLayerJob job{};
  job.io = bytes.data();
  job.io_size = bytes.size();
  job.vram = vram.data();
  job.vram_size = vram.size();
  job.oam = oam.data();
  job.oam_size = oam.size();
  job.palette = palette.data();
  job.palette_size = palette.size();
  job.spans = spec.spans.data();
  job.span_count = spec.spans.size();
  job.interface_layers = spec.interface_layers;
  job.obj_window = spec.obj_window;
  std::copy(spec.selected.begin(), spec.selected.end(), job.selected);
  UiPictures p;
  p.full.assign(kUiLayerPictureBytes, 0xCD);
  p.without_interface.assign(kUiLayerPictureBytes, 0xCD);
  p.bg0_map.assign(kUiLayerMapBytes, 0xCD);
  const GbaUiLayerOutput output{
      p.full.data(),    p.full.size(),   p.without_interface.data(), p.without_interface.size(),
      p.bg0_map.data(), p.bg0_map.size()};
  p.accepted = gba::render_ui_layers(job, output);
  return p;
}

std::vector<uint8_t> RasterScene::render() const {
  const PresentationScope presentation(*this);
  std::vector<uint8_t> frame(kScreenHeight * kFrameRowBytes, 0);
  for (unsigned line = 0; line < static_cast<unsigned>(kScreenHeight); ++line) {
    render_scanline_impl(frame.data(), line, dispcnt, io.data(), vram.data(), oam.data(), palette.data());
  }
  return frame;
}

std::vector<uint8_t> RasterScene::render_line(unsigned line) const {
  const PresentationScope presentation(*this);
  std::vector<uint8_t> frame(kScreenHeight * kFrameRowBytes, 0xCD);
  render_scanline_impl(frame.data(), line, dispcnt, io.data(), vram.data(), oam.data(), palette.data());
  const auto row = frame.begin() + static_cast<std::ptrdiff_t>(line * kFrameRowBytes);
  return {row, row + static_cast<std::ptrdiff_t>(kFrameRowBytes)};
}

Rgb RasterScene::pixel(unsigned x, unsigned line) const {
  const std::vector<uint8_t> row = render_line(line);
  return {row.at(x * 3), row.at(x * 3 + 1), row.at(x * 3 + 2)};
}

namespace {

constexpr uint32_t kBlock = 0x800;
constexpr uint32_t kCharBlock = 0x4000;
constexpr uint32_t kObjTiles = 0x10000;

// Mode 0: four text layers at four priorities, some 256-colour, with 128
// semi-transparent and normal 16x16 objects across the whole screen and BG0
// blended over whatever lies behind it.
//
// Picked pixels: at line 17, column 0 (between two object rows) BG1's first
// gradient texel, colour (0, 8, 0), is in front of BG2 and BG3.
RasterScene mode0_layers() {
  RasterScene s;
  s.dispcnt = 0x0F00 | 0x1000 | 0x0040;
  s.set_bg_color(0, bgr(0, 0, 8));

  // BG3: a grey plane behind everything.
  s.set_bgcnt(3, 3 | 31 << 8);
  s.fill_tile4(1 * 32, 1);
  s.set_bg_color(1, bgr(4, 4, 4));
  s.fill_text_map(31 * kBlock, 0, 1);

  // BG2: a red checkerboard of 8x8 cells, scrolled right by 4.
  s.set_bgcnt(2, 2 | 30 << 8);
  s.fill_tile4(2 * 32, 2);
  s.set_bg_color(16 + 2, bgr(20, 0, 0));
  for (unsigned row = 0; row < 32; ++row) {
    for (unsigned col = 0; col < 32; ++col) {
      if ((col + row) % 2 == 0) s.set_text_entry(30 * kBlock, 0, col, row, 2 | 1 << 12);
    }
  }
  s.set_scroll(2, 4, 0);

  // BG1: 256-colour green gradients in every fourth map column.
  s.set_bgcnt(1, 1 | 1 << 2 | 0x80 | 29 << 8);
  for (unsigned x = 0; x < 8; ++x) {
    for (unsigned y = 0; y < 8; ++y) s.set_tile8_pixel(kCharBlock + 64, x, y, 32 + x);
    s.set_bg_color(32 + x, bgr(0, 8 + 2 * x, 0));
  }
  for (unsigned row = 0; row < 32; ++row) {
    for (unsigned col = 0; col < 32; col += 4) s.set_text_entry(29 * kBlock, 0, col, row, 1);
  }
  s.set_scroll(1, 0, 3);

  // BG0: yellow stripes across tile row 10, the first target of the blend.
  s.set_bgcnt(0, 0 | 28 << 8);
  for (unsigned y = 0; y < 8; y += 2) {
    for (unsigned x = 0; x < 8; ++x) s.set_tile4_pixel(3 * 32, x, y, 3);
  }
  s.set_bg_color(64 + 3, bgr(31, 31, 0));
  for (unsigned col = 0; col < 32; ++col) s.set_text_entry(28 * kBlock, 0, col, 10, 3 | 4 << 12);

  // 128 objects of 16x16, one-dimensional tiles 0-3, a palette bank each.
  for (unsigned i = 0; i < 4; ++i) s.fill_tile4(kObjTiles + i * 32, 1);
  for (unsigned b = 0; b < 4; ++b) s.set_obj_color(b * 16 + 1, bgr(8 * b + 7, 31 - 8 * b, 16));
  for (unsigned n = 0; n < 128; ++n) {
    const unsigned x = (n % 16) * 15;
    const unsigned y = (n / 16) * 20;
    const uint16_t mode = n % 5 == 0 ? 1u << 10 : 0;
    s.set_obj(n, static_cast<uint16_t>(y | mode), static_cast<uint16_t>(x | 1u << 14),
              static_cast<uint16_t>((n % 4) << 10 | (n % 4) << 12));
  }

  s.set_blend(0x0001 | 1 << 6 | 0x3E00, 10, 6);
  return s;
}

// Mode 1: a rotated, wrapping affine BG2 of one blue tile, a grey text BG1
// behind it and an orange checkerboard BG0; WIN0 shows BG0 and BG2 with the
// blend, WIN1 shows BG1 and BG2, the outside BG1 only.
//
// Picked pixels: outside both windows (line 10, column 10) grey (4, 4, 4);
// inside WIN0 on an orange cell (line 40, column 56) the even blend of orange
// (31, 16, 0) over blue (0, 0, 24), which is (16, 8, 12).
RasterScene mode1_affine_windows() {
  RasterScene s;
  s.dispcnt = 1 | 0x0700 | 0x2000 | 0x4000;
  s.set_bg_color(0, bgr(0, 0, 0));

  s.set_bgcnt(2, 1 | 2 << 2 | 24 << 8 | 0x2000 | 1 << 14);
  s.fill_tile8(2 * kCharBlock + 64, 101);
  s.set_bg_color(101, bgr(0, 0, 24));
  for (unsigned row = 0; row < 32; ++row) {
    for (unsigned col = 0; col < 32; ++col) s.set_affine_entry(24 * kBlock, 256, col, row, 1);
  }
  s.set_affine(2, 222, -128, 128, 222, 30 << 8, -20 << 8);

  s.set_bgcnt(1, 2 | 31 << 8);
  s.fill_tile4(1 * 32, 1);
  s.set_bg_color(1, bgr(4, 4, 4));
  s.fill_text_map(31 * kBlock, 0, 1);

  s.set_bgcnt(0, 0 | 30 << 8);
  s.fill_tile4(2 * 32, 2);
  s.set_bg_color(3 * 16 + 2, bgr(31, 16, 0));
  for (unsigned row = 0; row < 32; ++row) {
    for (unsigned col = 0; col < 32; ++col) {
      if ((col + row) % 2 == 0) s.set_text_entry(30 * kBlock, 0, col, row, 2 | 3 << 12);
    }
  }

  s.set_window(0, 40, 120, 30, 100);
  s.set_window(1, 100, 200, 60, 140);
  s.set_io16(0x48, 0x25 | 0x06 << 8);
  s.set_io16(0x4A, 0x02);
  s.set_blend(0x0001 | 1 << 6 | 0x0600, 8, 8);
  return s;
}

// Mode 2: BG3 a wrapping 512-pixel map turned by about 20 degrees, BG2 a
// 128-pixel square without wrap-around turned the other way and enlarged.
//
// Picked pixels: where BG2's square does not reach (line 150, column 230),
// BG3's uniform colour (10, 20, 10).
RasterScene mode2_rotated() {
  RasterScene s;
  s.dispcnt = 2 | 0x0C00;
  s.set_bg_color(0, bgr(0, 0, 0));

  s.set_bgcnt(3, 2 | 0 << 2 | 16 << 8 | 0x2000 | 2 << 14);
  s.fill_tile8(64, 10);
  s.fill_tile8(128, 11);
  s.set_bg_color(10, bgr(10, 20, 10));
  s.set_bg_color(11, bgr(10, 20, 10));
  for (unsigned row = 0; row < 64; ++row) {
    for (unsigned col = 0; col < 64; ++col) {
      s.set_affine_entry(16 * kBlock, 512, col, row, static_cast<uint8_t>(1 + (col + row) % 2));
    }
  }
  s.set_affine(3, 241, -88, 88, 241, 100 << 8, 50 << 8);

  s.set_bgcnt(2, 1 | 1 << 2 | 24 << 8);
  for (unsigned t = 1; t <= 4; ++t) {
    for (unsigned y = 0; y < 8; ++y) {
      for (unsigned x = 0; x < 8; ++x)
        s.set_tile8_pixel(kCharBlock + t * 64, x, y, 20 + t + (x == y ? 4 : 0));
    }
  }
  for (unsigned i = 1; i <= 8; ++i) s.set_bg_color(20 + i, bgr(31, 4 * i - 1, 31 - 3 * i));
  for (unsigned row = 0; row < 16; ++row) {
    for (unsigned col = 0; col < 16; ++col) {
      s.set_affine_entry(24 * kBlock, 128, col, row, static_cast<uint8_t>(1 + (col / 4 + row / 4) % 4));
    }
  }
  s.set_affine(2, 120, 44, -44, 120, 0, 0);
  return s;
}

// Mode 3: a direct-colour gradient with two objects above it (tiles 512 on,
// the ones the bitmap leaves free).
//
// Picked pixels: the gradient at (239, 159) is (31, 31, 14); the object at
// (100, 60) covers (110, 70) with white.
RasterScene mode3_bitmap() {
  RasterScene s;
  s.dispcnt = 3 | 0x0400 | 0x1000 | 0x0040;
  s.set_affine(2, 256, 0, 0, 256, 0, 0);
  for (unsigned y = 0; y < 160; ++y) {
    for (unsigned x = 0; x < 240; ++x) {
      const uint16_t c = bgr(x * 31 / 239, y * 31 / 159, (x + y) & 31);
      const uint32_t addr = (y * 240 + x) * 2;
      s.vram[addr] = static_cast<uint8_t>(c);
      s.vram[addr + 1] = static_cast<uint8_t>(c >> 8);
    }
  }
  for (unsigned i = 0; i < 16; ++i) s.fill_tile4(kObjTiles + (512 + i) * 32, 1);
  s.set_obj_color(1, bgr(31, 31, 31));
  s.set_obj(0, 60 | 0 << 14, 100 | 2 << 14, 512);
  s.set_obj(1, 100 | 1 << 10, 180 | 2 << 14, 512);
  s.set_blend(1 << 10, 8, 8);
  return s;
}

// 16-colour object tiles `first`..`first + count - 1` in diagonal stripes
// with transparent gaps, and sixteen object palette banks to colour them.
void pattern_obj_tiles(RasterScene& s, unsigned first, unsigned count) {
  for (unsigned t = first; t < first + count; ++t) {
    for (unsigned y = 0; y < 8; ++y) {
      for (unsigned x = 0; x < 8; ++x) s.set_tile4_pixel(kObjTiles + t * 32, x, y, (x + 2 * y + t) % 5);
    }
  }
  for (unsigned b = 0; b < 16; ++b) {
    for (unsigned i = 1; i < 5; ++i) s.set_obj_color(b * 16 + i, bgr(2 * b, 7 * i, 31 - 2 * b));
  }
}

// Mode 4 showing its second frame: palette-index stripes with a transparent
// column every 16, under affine objects (rotated and enlarged, double size
// and not, some across the screen edges) and a flipped regular one, with
// BG2 and the backdrop brightened.
//
// Picked pixels: at (33, 0) the stripe index (33 / 8) % 15 + 1 = 5,
// brightened by 6/16: (10, 21, 5) becomes (18, 25, 15).
RasterScene mode4_affine_objects() {
  RasterScene s;
  s.dispcnt = 4 | 0x0010 | 0x0400 | 0x1000 | 0x0040;
  s.set_bg_color(0, bgr(3, 3, 10));
  s.set_affine(2, 256, 0, 0, 256, 0, 0);
  for (uint32_t i = 0; i < 240 * 160; ++i) s.vram[i] = 7;  // the first frame, not shown
  for (unsigned y = 0; y < 160; ++y) {
    for (unsigned x = 0; x < 240; ++x) {
      s.vram[0xA000 + y * 240 + x] = x % 16 == 0 ? 0 : static_cast<uint8_t>(((x + y) / 8) % 15 + 1);
    }
  }
  for (unsigned i = 1; i < 16; ++i) s.set_bg_color(i, bgr(2 * i, 31 - 2 * i, i));
  s.set_bg_color(7, bgr(31, 0, 31));

  pattern_obj_tiles(s, 512, 128);
  s.set_obj_affine(0, 222, -128, 128, 222);  // about 30 degrees
  s.set_obj_affine(1, 128, 0, 0, 128);       // twice the size
  s.set_obj_affine(2, -256, 0, 0, 256);      // mirrored
  s.set_obj(0, static_cast<uint16_t>(10 | 0x0300), static_cast<uint16_t>((512 - 20) | 0 << 9 | 2u << 14),
            512 | 1 << 12);
  s.set_obj(1, static_cast<uint16_t>(60 | 0x0300), static_cast<uint16_t>(220 | 1 << 9 | 1u << 14),
            528 | 2 << 12);
  s.set_obj(2, static_cast<uint16_t>(248 | 0x0100), static_cast<uint16_t>(120 | 2 << 9 | 1u << 14),
            532 | 1 << 10 | 3 << 12);
  s.set_obj(3, static_cast<uint16_t>(150 | 1u << 14), static_cast<uint16_t>(100 | 0x1000 | 2u << 14),
            540 | 4 << 12);
  s.set_blend(0x0004 | 0x0020 | 2 << 6, 0, 0, 6);
  return s;
}

// Mode 5 showing its second frame, stretched and shifted so the 160 x 128
// bitmap leaves the backdrop on two sides, inside WIN1 darkened; regular
// objects with both flips across the left and right screen edges.
//
// Picked pixels: at (239, 5), right of the bitmap and outside WIN1, the
// backdrop (12, 0, 6) untouched.
RasterScene mode5_darken_window() {
  RasterScene s;
  s.dispcnt = 5 | 0x0010 | 0x0400 | 0x1000 | 0x4000 | 0x0040;
  s.set_bg_color(0, bgr(12, 0, 6));
  s.set_affine(2, 192, 0, 0, 205, -10 << 8, -6 << 8);
  for (unsigned y = 0; y < 128; ++y) {
    for (unsigned x = 0; x < 160; ++x) {
      const uint16_t c = bgr(x * 31 / 159, y * 31 / 127, (x / 10 + y / 10) & 31);
      const uint32_t addr = 0xA000 + (y * 160 + x) * 2;
      s.vram[addr] = static_cast<uint8_t>(c);
      s.vram[addr + 1] = static_cast<uint8_t>(c >> 8);
    }
  }
  pattern_obj_tiles(s, 512, 64);
  s.set_obj(0, 30, static_cast<uint16_t>((512 - 6) | 0x1000 | 1u << 14), 512 | 5 << 12);
  s.set_obj(1, 100, static_cast<uint16_t>(230 | 0x2000 | 1u << 14), 516 | 6 << 12);
  s.set_obj(2, static_cast<uint16_t>(70 | 1u << 15), static_cast<uint16_t>(110 | 0x3000 | 2u << 14),
            520 | 7 << 12);
  s.set_window(1, 60, 200, 20, 120);
  s.set_io16(0x48, 0x34 << 8);
  s.set_io16(0x4A, 0x14);
  s.set_blend(0x0004 | 0x0020 | 3 << 6, 0, 0, 10);
  return s;
}

// Mode 0 with the object window: a large regular and a rotated affine
// window object cut a region in which only BG1 and objects show,
// brightened; outside it a 512-wide 256-colour BG0 scrolled over BG1, and
// normal objects everywhere.
//
// Picked pixels: at (8, 0), outside the object window, BG0's texel (4, 5)
// of map column 308 / 8 = 38, colour index 40 + 9 % 8 = 41, (28, 3, 16).
RasterScene mode0_object_window() {
  RasterScene s;
  s.dispcnt = 0x0100 | 0x0200 | 0x1000 | 0x8000 | 0x0040;
  s.set_bg_color(0, bgr(0, 0, 0));

  s.set_bgcnt(1, 1 | 26 << 8);
  s.fill_tile4(1 * 32, 1);
  s.set_bg_color(16 + 1, bgr(6, 10, 20));
  s.fill_text_map(26 * kBlock, 0, 1 | 1 << 12);

  s.set_bgcnt(0, 0 | 1 << 2 | 0x80 | 28 << 8 | 1 << 14);
  for (unsigned y = 0; y < 8; ++y) {
    for (unsigned x = 0; x < 8; ++x) s.set_tile8_pixel(kCharBlock + 64, x, y, x == y ? 0 : 40 + (x + y) % 8);
  }
  for (unsigned i = 0; i < 8; ++i) s.set_bg_color(40 + i, bgr(31 - 3 * i, 3 * i, 16));
  for (unsigned row = 0; row < 32; ++row) {
    for (unsigned col = 0; col < 64; ++col) {
      if ((col + row) % 3 != 1) s.set_text_entry(28 * kBlock, 1, col, row, 1);
    }
  }
  s.set_scroll(0, 300, 5);

  pattern_obj_tiles(s, 0, 256);
  s.set_obj_affine(0, 181, -181, 181, 181);  // 45 degrees
  s.set_obj(10, static_cast<uint16_t>(20 | 2 << 10), static_cast<uint16_t>((512 - 16) | 3u << 14), 0);
  s.set_obj(11, static_cast<uint16_t>(70 | 0x0300 | 2 << 10), static_cast<uint16_t>(150 | 0 << 9 | 2u << 14),
            64);
  for (unsigned n = 0; n < 6; ++n) {
    s.set_obj(n, static_cast<uint16_t>(10 + 25 * n), static_cast<uint16_t>((40 * n + 500) % 512 | 1u << 14),
              static_cast<uint16_t>(4 * n | (n % 4) << 10 | n << 12));
  }
  s.set_io16(0x4A, 0x13 | 0x32 << 8);
  s.set_blend(0x0002 | 2 << 6, 0, 0, 8);
  return s;
}

// Mode 2 with all three windows: a wrapping scaled BG2 and a rotated BG3
// without wrap-around, WIN0, WIN1 (bottom edge past the screen) and an
// object window each with its own layers; double-size affine and
// semi-transparent regular objects across the edges; darkening, with the
// semi-transparent objects blending over BG3.
//
// Picked pixels: at (235, 5), outside every window and past BG3's square,
// BG2's uniform colour (20, 20, 4) darkened by 5/16: (14, 14, 3).
RasterScene mode2_windows_objects() {
  RasterScene s;
  s.dispcnt = 2 | 0x0400 | 0x0800 | 0x1000 | 0x2000 | 0x4000 | 0x8000;
  s.set_bg_color(0, bgr(2, 2, 2));

  s.set_bgcnt(2, 3 | 0 << 2 | 20 << 8 | 0x2000 | 1 << 14);
  s.fill_tile8(64, 30);
  s.set_bg_color(30, bgr(20, 20, 4));
  for (unsigned row = 0; row < 32; ++row) {
    for (unsigned col = 0; col < 32; ++col) s.set_affine_entry(20 * kBlock, 256, col, row, 1);
  }
  s.set_affine(2, 300, 0, 0, 200, 5 << 8, 0);

  s.set_bgcnt(3, 1 | 1 << 2 | 24 << 8);
  for (unsigned y = 0; y < 8; ++y) {
    for (unsigned x = 0; x < 8; ++x) s.set_tile8_pixel(kCharBlock + 64, x, y, (x + y) % 4 == 0 ? 0 : 50 + x);
  }
  for (unsigned i = 0; i < 8; ++i) s.set_bg_color(50 + i, bgr(4 * i, 31, 31 - 4 * i));
  for (unsigned row = 0; row < 16; ++row) {
    for (unsigned col = 0; col < 16; ++col) s.set_affine_entry(24 * kBlock, 128, col, row, 1);
  }
  s.set_affine(3, 236, 98, -98, 236, 40 << 8, -30 << 8);

  pattern_obj_tiles(s, 0, 1024);
  s.set_obj_affine(3, 200, 100, -100, 200);
  s.set_obj(0, static_cast<uint16_t>(40 | 0x0300 | 1 << 10),
            static_cast<uint16_t>((512 - 30) | 3 << 9 | 3u << 14), 0 | 1 << 10 | 8 << 12);
  s.set_obj(1, static_cast<uint16_t>(120 | 1 << 10), static_cast<uint16_t>(200 | 2u << 14), 8 | 9 << 12);
  s.set_obj(2, static_cast<uint16_t>(10 | 2 << 10), static_cast<uint16_t>(180 | 2u << 14), 16);
  s.set_obj(3, static_cast<uint16_t>(150 | 2u << 14), static_cast<uint16_t>(60 | 1u << 14), 24 | 2 << 10);

  s.set_window(0, 20, 100, 10, 90);
  s.set_window(1, 80, 230, 50, 200);
  s.set_io16(0x48, 0x34 | 0x18 << 8);
  s.set_io16(0x4A, 0x2C | 0x38 << 8);
  s.set_blend(0x0004 | 0x0008 | 3 << 6 | 0x0800, 9, 7, 5);
  return s;
}

// Mode 0 with WIN0, the object window and alpha blending, the kind of
// state an interface-layer job accepts: a 16-colour BG0 of framed boxes over
// a scrolled BG1 checkerboard and a BG2 plane, objects of every priority
// (two of them semi-transparent, one in window mode).
RasterScene mode0_windows_blend() {
  RasterScene s;
  s.dispcnt = 0x0100 | 0x0200 | 0x0400 | 0x1000 | 0x2000 | 0x8000 | 0x0040;
  s.set_bg_color(0, bgr(1, 1, 4));

  s.set_bgcnt(2, 3 | 30 << 8);
  s.fill_tile4(3 * 32, 1);
  s.set_bg_color(2 * 16 + 1, bgr(10, 4, 14));
  s.fill_text_map(30 * kBlock, 0, 3 | 2 << 12);

  s.set_bgcnt(1, 2 | 29 << 8);
  s.fill_tile4(4 * 32, 1);
  s.fill_tile4(5 * 32, 2);
  s.set_bg_color(1 * 16 + 1, bgr(2, 6, 12));
  s.set_bg_color(1 * 16 + 2, bgr(6, 14, 22));
  for (unsigned row = 0; row < 32; ++row) {
    for (unsigned col = 0; col < 32; ++col) {
      s.set_text_entry(29 * kBlock, 0, col, row, static_cast<uint16_t>(((col + row) % 2 ? 5 : 4) | 1 << 12));
    }
  }
  s.set_scroll(1, 0, 4);

  // BG0: boxes of a frame tile with a transparent centre.
  s.set_bgcnt(0, 0 | 28 << 8);
  for (unsigned y = 0; y < 8; ++y) {
    for (unsigned x = 0; x < 8; ++x) {
      const bool edge = x == 0 || y == 0 || x == 7 || y == 7;
      s.set_tile4_pixel(1 * 32, x, y, edge ? 1 : (x + y) % 3 == 0 ? 2 : 0);
    }
  }
  s.set_bg_color(3 * 16 + 1, bgr(31, 28, 8));
  s.set_bg_color(3 * 16 + 2, bgr(31, 12, 4));
  for (unsigned row = 2; row < 6; ++row) {
    for (unsigned col = 3; col < 12; ++col) s.set_text_entry(28 * kBlock, 0, col, row, 1 | 3 << 12);
  }
  for (unsigned row = 12; row < 16; ++row) {
    for (unsigned col = 18; col < 28; ++col) s.set_text_entry(28 * kBlock, 0, col, row, 1 | 3 << 12);
  }

  pattern_obj_tiles(s, 0, 64);
  for (unsigned n = 0; n < 8; ++n) {
    const uint16_t mode = n % 3 == 1 ? 1u << 10 : 0;
    s.set_obj(n, static_cast<uint16_t>((15 + 17 * n) | mode), static_cast<uint16_t>((28 * n + 5) | 1u << 14),
              static_cast<uint16_t>(4 * n | (n % 4) << 10 | (n + 2) << 12));
  }
  s.set_obj(20, static_cast<uint16_t>(60 | 2 << 10), static_cast<uint16_t>(100 | 3u << 14), 0);

  s.set_window(0, 150, 230, 20, 90);
  s.set_io16(0x48, 0x3F);
  s.set_io16(0x4A, 0x13 | 0x37 << 8);
  s.set_blend(0x0001 | 0x0010 | 1 << 6 | 0x0600, 11, 7);
  return s;
}

// A colour per console pixel for a foreign picture: a diagonal sunset.
std::vector<uint16_t> foreign_gradient() {
  std::vector<uint16_t> p(static_cast<size_t>(kScreenWidth) * kScreenHeight);
  for (unsigned y = 0; y < 160; ++y) {
    for (unsigned x = 0; x < 240; ++x) p[y * 240 + x] = bgr(31 - y / 6, (x + y) / 13, 8 + y / 8);
  }
  return p;
}

// mode0_windows_blend shown over a foreign picture, which replaces its
// backgrounds; a background focus keeps the upper-left box of BG0 (map
// columns 3..11, rows 2..5) in front of it.
RasterScene foreign_background() {
  RasterScene s = mode0_windows_blend();
  s.foreign_background = foreign_gradient();
  GbaForeignObjFocusTransform f{};
  f.tag = kForeignObjFocusTag;
  f.bg_layer_mask = 1;
  f.bg_enable = 1;
  f.map_column = 3;
  f.map_row = 2;
  f.map_width = 9;
  f.map_height = 4;
  f.screen_width = 240;
  f.screen_height = 160;
  s.obj_focus = f;
  return s;
}

// A grid of 16 x 16 and 32 x 32 objects over a plain BG1; a focus transform
// selects the small ones (tiles 0..63) around the centre, shrinks them to
// 5/8 towards (120, 80), and hides the large unselected ones there.
RasterScene focus_scaled() {
  RasterScene s;
  s.dispcnt = 0x0200 | 0x1000 | 0x0040;
  s.set_bg_color(0, bgr(0, 0, 0));
  s.solid_text_layer(1, 3, bgr(4, 10, 14));
  pattern_obj_tiles(s, 0, 256);
  for (unsigned n = 0; n < 40; ++n) {
    const unsigned col = n % 8;
    const unsigned row = n / 8;
    const bool large = (col + row) % 3 == 0;
    s.set_obj(n, static_cast<uint16_t>(8 + row * 30),
              static_cast<uint16_t>((10 + col * 29) | (large ? 2u : 1u) << 14),
              static_cast<uint16_t>((large ? 128 + 16 * (n % 4) : 4 * (n % 16)) | (n % 16) << 12));
  }
  GbaForeignObjFocusTransform f{};
  f.tag = kForeignObjFocusTag;
  f.source_x = 120;
  f.source_y = 80;
  f.target_x = 120;
  f.target_y = 80;
  f.half_width = 70;
  f.half_height = 45;
  f.flags = kFocusFlagTileSelect | kFocusFlagHideLarge;
  f.first_tile_start = 0;
  f.first_tile_count = 64;
  f.scale = 160;
  s.obj_focus = f;
  return s;
}

// mode0_layers with a 64 x 48 overlay at (88, 56) whose alpha rises from 0
// on the left to 16 on the right, and a focus transform that scales the
// objects of tiles 0..1 near the centre.
RasterScene screen_overlay() {
  RasterScene s = mode0_layers();
  OverlaySpec o;
  o.x = 88;
  o.y = 56;
  o.width = 64;
  o.height = 48;
  o.stride = 64;
  o.colors.resize(64 * 48);
  o.alpha.resize(64 * 48);
  for (unsigned r = 0; r < 48; ++r) {
    for (unsigned k = 0; k < 64; ++k) {
      o.colors[r * 64 + k] = (r / 8 + k / 8) % 2 ? bgr(31, 31, 31) : bgr(31, 8, 20);
      o.alpha[r * 64 + k] = static_cast<uint8_t>(k / 4 + (k >= 60 ? 1 : 0));
    }
  }
  s.overlay = std::move(o);
  GbaForeignObjFocusTransform f{};
  f.tag = kForeignObjFocusTag;
  f.source_x = 120;
  f.source_y = 80;
  f.target_x = 120;
  f.target_y = 80;
  f.half_width = 60;
  f.half_height = 40;
  f.flags = kFocusFlagTileSelect;
  f.first_tile_start = 0;
  f.first_tile_count = 2;
  f.scale = 200;
  s.obj_focus = f;
  return s;
}

// mode0_windows_blend as an interface-layer job: BG0's boxes are the
// interface, with objects 0 (regular) and 20 (the window object, here made
// a rotated double-size affine one) selected; the spans cover the screen.
RasterScene ui_layers() {
  RasterScene s = mode0_windows_blend();
  s.set_obj_affine(0, 181, -181, 181, 181);
  s.set_obj(21, static_cast<uint16_t>(100 | 0x0100), static_cast<uint16_t>(180 | 2u << 14), 8 | 5 << 12);
  UiLayerSpec ui;
  ui.spans = {GbaUiLayerSpan{0, 0, 240, 80}, GbaUiLayerSpan{0, 80, 240, 80}};
  ui.interface_layers = 0x01;
  ui.obj_window = 1;
  ui.selected[0] = 1;
  ui.selected[21] = 1;
  s.ui = std::move(ui);
  return s;
}

// BG2 rotated and magnified over a 256 x 256 map whose 64 tiles are all
// different (diagonal shades, so that a redraw at a higher resolution shows
// smooth edges), with a text layer of block letters over it. Mode 1, since
// mode 2 has no text layer to show.
RasterScene hd_rotzoom() {
  RasterScene s;
  s.dispcnt = 1 | 1 << 8 | 1 << 10;
  s.set_bg_color(0, bgr(2, 2, 6));

  s.set_bgcnt(2, 1 | 1 << 2 | 24 << 8 | 0x2000 | 1 << 14);
  for (unsigned t = 1; t <= 64; ++t) {
    for (unsigned y = 0; y < 8; ++y) {
      for (unsigned x = 0; x < 8; ++x) {
        const unsigned shade = (x + y + t) % 16;
        s.set_tile8_pixel(kCharBlock + t * 64, x, y, 16 + ((t % 4) * 16 + shade) % 224);
      }
    }
  }
  for (unsigned i = 16; i < 240; ++i) {
    const unsigned band = (i - 16) / 16;
    const unsigned shade = (i - 16) % 16;
    s.set_bg_color(i, bgr((band * 9 + shade) % 32, (band * 5 + 2 * shade) % 32, 31 - shade));
  }
  for (unsigned row = 0; row < 32; ++row) {
    for (unsigned col = 0; col < 32; ++col) {
      s.set_affine_entry(24 * kBlock, 256, col, row, static_cast<uint8_t>(1 + (col * 7 + row * 3) % 64));
    }
  }
  // About 30 degrees, magnified 1.25 times, centred on the map.
  s.set_affine(2, 177, -102, 102, 177, 128 << 8, 40 << 8);

  // Text: an "H"-like block letter in palette bank 2, on two rows of cells.
  s.set_bgcnt(0, 0 | 0 << 2 | 30 << 8);
  for (unsigned y = 0; y < 8; ++y) {
    for (unsigned x = 0; x < 8; ++x) {
      const bool ink = x == 1 || x == 6 || y == 3 || y == 4;
      s.set_tile4_pixel(1 * 32, x, y, ink ? 1 : 0);
    }
  }
  s.set_bg_color(2 * 16 + 1, bgr(31, 31, 31));
  for (unsigned col = 2; col < 28; col += 2) {
    s.set_text_entry(30 * kBlock, 0, col, 2, 1 | 2 << 12);
    s.set_text_entry(30 * kBlock, 0, col, 17, 1 | 2 << 12);
  }
  return s;
}

struct NamedScene {
  const char* name;
  RasterScene (*make)();
};

const NamedScene kScenes[] = {
    {"mode0_layers", mode0_layers},
    {"mode1_affine_windows", mode1_affine_windows},
    {"mode2_rotated", mode2_rotated},
    {"mode3_bitmap", mode3_bitmap},
    {"mode4_affine_objects", mode4_affine_objects},
    {"mode5_darken_window", mode5_darken_window},
    {"mode0_object_window", mode0_object_window},
    {"mode2_windows_objects", mode2_windows_objects},
    {"mode0_windows_blend", mode0_windows_blend},
    {"foreign_background", foreign_background},
    {"focus_scaled", focus_scaled},
    {"screen_overlay", screen_overlay},
    {"ui_layers", ui_layers},
    {"hd_rotzoom", hd_rotzoom},
};

}  // namespace

std::vector<std::string> scene_names() {
  std::vector<std::string> names;
  for (const NamedScene& s : kScenes) names.emplace_back(s.name);
  return names;
}

std::optional<RasterScene> make_scene(std::string_view name) {
  for (const NamedScene& s : kScenes) {
    if (name == s.name) return s.make();
  }
  return std::nullopt;
}

}  // namespace gba::scenes
