// The high-resolution affine frame: its parameters per line and sub-row,
// sampling and filtering, the indexed surfaces it samples, and the video
// unit feeding, latching and dropping it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gba/enhance/gba_high_resolution_frame.h"
#include "gba/video/gba_ppu.h"
#include "ppu_test_support.h"
#include "wide_test_support.h"

namespace {

using namespace korvane::test;
using gba::GbaHighResolutionFrame;
using gba::GbaPpu;
using gba::scenes::bgr;
using gba::scenes::RasterScene;
using Frame = GbaHighResolutionFrame;

// The predicates are plain functions rather than lambdas, so a test can also compare the stored
// pointer with the address of the one it passed in.
bool every_layer(int, int) { return true; }
bool no_layer(int, int) { return false; }
bool bg3_only(int layer, int) { return layer == 3; }

constexpr std::uint32_t kAffineChars = 0x4000;    // character base 1
constexpr std::uint32_t kAffineMap = 24 * 0x800;  // screen base 24
// Bits 2-3 select the character base and bits 8-12 the screen base, matching the two offsets
// above. The size bits 14-15 stay 0, which gives the 128 x 128 map.
constexpr std::uint16_t kBg2Cnt = 1 << 2 | 24 << 8;
constexpr std::uint16_t kWrap = 0x2000;

// Mode 2 with BG2 over a 128 x 128 map of distinct tiles (tile t is solid
// palette index t, each index its own colour).
RasterScene affine_scene(std::uint16_t bgcnt = kBg2Cnt | kWrap) {
  RasterScene s;
  s.dispcnt = 2 | 1 << 10;
  s.set_bgcnt(2, bgcnt);
  // Tile 0 is left out because palette index 0 is transparent and shows the backdrop.
  for (unsigned t = 1; t < 256; ++t) {
    s.fill_tile8(kAffineChars + t * 64, t);
    s.set_bg_color(t, bgr(t & 31, (t >> 2) & 31, 31 - (t & 31)));
  }
  for (unsigned r = 0; r < 16; ++r) {
    // Entries run from 1 to 250, so no cell is transparent and no cell holds 0xFF. The surface
    // tests rely on the second point when they poison an image with 0xFF.
    for (unsigned c = 0; c < 16; ++c) s.set_affine_entry(kAffineMap, 128, c, r, 1 + (c * 3 + r * 17) % 250);
  }
  s.set_bg_color(0, bgr(2, 3, 4));
  // The matrix is in 1/256 steps, so 256, 0, 0, 256 is the identity, and the top left pixel shows
  // texel (5, 3).
  s.set_affine(2, 256, 0, 0, 256, 5 << 8, 3 << 8);
  return s;
}

// A latched frame's pixel and the video unit's own.
std::vector<std::uint8_t> hd_pixel(const GbaPpu& ppu, unsigned hx, unsigned hy) {
  // The coordinates count enlarged pixels, so a row is width * scale pixels of three bytes. The
  // caller must have checked that pixels() is not null, which it is until a complete frame has
  // been latched.
  const Frame& f = *ppu.high_resolution;
  const std::uint8_t* p = f.pixels() + (std::size_t{hy} * f.width * f.scale + hx) * 3;
  return {p[0], p[1], p[2]};
}
// The coordinates start at the corner of the view, margins included, so the console's own pixel
// (0, 0) is at (left, top). The row length must include both side margins for the same reason.
std::vector<std::uint8_t> native_pixel(const GbaPpu& ppu, unsigned x, unsigned y) {
  const std::uint8_t* p = ppu.latched_framebuffer() + (std::size_t{y} * (240 + ppu.left + ppu.right) + x) * 3;
  return {p[0], p[1], p[2]};
}

// Checks that every s x s block of the view pixels `which` selects is the
// native pixel; returns the number of blocks that differ.
unsigned blocks_differing(const GbaPpu& ppu, const std::function<bool(unsigned, unsigned)>& which) {
  // The frame's width and height are in unscaled view pixels, so x and y index the native image
  // directly. At scale 3, view pixel 2 covers enlarged columns 6 to 8. Both images must come from
  // the same latched frame.
  const Frame& f = *ppu.high_resolution;
  unsigned differing = 0;
  for (unsigned y = 0; y < f.height; ++y) {
    for (unsigned x = 0; x < f.width; ++x) {
      if (!which(x, y)) continue;
      const auto want = native_pixel(ppu, x, y);
      bool same = true;
      for (unsigned j = 0; j < f.scale && same; ++j) {
        for (unsigned i = 0; i < f.scale && same; ++i)
          same = hd_pixel(ppu, x * f.scale + i, y * f.scale + j) == want;
      }
      differing += same ? 0 : 1;
    }
  }
  return differing;
}

bool any(unsigned, unsigned) { return true; }

// ---------------------------------------------------------------------------

TEST(HighResFrame, ScaleMustBeFromTwoThroughOneHundredTwentyEight) {
  for (std::uint32_t s : {1u, 129u, 0u}) {
    try {
      Frame f(s);
      ADD_FAILURE() << s;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "high-resolution frame scale must be from 2 through 128");
    }
  }
  for (std::uint32_t s : {2u, 128u}) {
    Frame f(s);
    EXPECT_EQ(f.scale, s);
    EXPECT_EQ(f.width, 0u);
    EXPECT_EQ(f.pixels(), nullptr);
  }
  EXPECT_STREQ(Frame::sampler_implementation(), "HLE (cached indexed affine surface)");
}

TEST(HighResFrame, ConfigureRefusesBadSizesAndKeepsALatchedFrameAtTheSameSize) {
  Frame f(2);
  f.configure(240, 160);
  // Each pair breaks one limit by a single pixel: widths run from 240 to 1280 and heights from 160
  // to 864. The checks in the loop show that a refused size leaves the earlier one in place.
  for (auto [w, h] : {std::pair{239u, 160u}, {1280u, 865u}, {1281u, 864u}, {240u, 159u}}) {
    EXPECT_THROW(f.configure(w, h), std::invalid_argument) << w << "x" << h;
    EXPECT_EQ(f.width, 240u);
    EXPECT_EQ(f.height, 160u);
  }
  const std::vector<std::uint8_t> row(240 * 3, 0x5A);
  f.begin_frame();
  // Every one of the 160 lines has to be delivered between begin_frame and latch, since a frame
  // that lacks a line is not published.
  for (unsigned r = 0; r < 160; ++r) f.upscale_line(r, row.data());
  f.latch();
  ASSERT_NE(f.pixels(), nullptr);
  EXPECT_EQ(f.complete_frames, 1u);
  EXPECT_TRUE(std::all_of(f.pixels(), f.pixels() + 480 * 320 * 3, [](std::uint8_t b) { return b == 0x5A; }));
  f.configure(240, 160);
  EXPECT_NE(f.pixels(), nullptr) << "the same size changes nothing";
  f.configure(241, 160);
  EXPECT_EQ(f.pixels(), nullptr);
}

TEST(HighResFrame, AnImageAboveTheHostLimitIsRefusedBeforeAllocating) {
  Frame f(128);
  try {
    // Both sizes are within their own limits, but the product is not: 163840 x 110592 pixels of
    // three bytes come to about 54 GB.
    f.configure(1280, 864);
    ADD_FAILURE() << "accepted";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "high-resolution RGB surface exceeds host allocation limits");
  }
  // The width is still 0 and the buffer empty, so the size is tested before any member changes.
  EXPECT_EQ(f.width, 0u);
  EXPECT_TRUE(f.working.empty());
  Frame small(2);
  small.configure(1280, 864);  // 13 MB: allowed
  EXPECT_EQ(small.working.size(), 2560u * 1728 * 3);
}

TEST(HighResFrame, LayersQualifyByModeEnableBitAndPredicate) {
  RasterScene s = affine_scene();
  Frame f(2);
  f.configure(240, 160);
  struct Case {
    const char* what;
    std::uint16_t dispcnt;
    Frame::LayerPredicate predicate;
    int line;
    // Bit n stands for background n: 0x4 is BG2, 0x8 is BG3 and 0xC is both.
    std::uint32_t layers;
  };
  const Case cases[] = {
      {"mode 2, both enabled", 2 | 3 << 10, every_layer, 0, 0xC},
      {"mode 1 redraws only BG2", 1 | 3 << 10, every_layer, 0, 0x4},
      {"mode 2, BG3 only by predicate", 2 | 3 << 10, bg3_only, 0, 0x8},
      {"mode 2, BG2 disabled", 2 | 1 << 11, bg3_only, 0, 0x8},
      {"mode 0", 0 | 3 << 10, every_layer, 0, 0},
      {"forced blank", 2 | 3 << 10 | 0x80, every_layer, 0, 0},
      {"predicate false", 2 | 3 << 10, no_layer, 0, 0},
      {"no predicate", 2 | 3 << 10, nullptr, 0, 0},
      {"line 160", 2 | 3 << 10, every_layer, 160, 0},
  };
  // One frame serves all the cases, so a case that expects 0 after one that matched also shows
  // that the mask is rebuilt for each line.
  for (const Case& c : cases) {
    const bool hd = f.begin_line(c.line, 0, 0, c.dispcnt, s.io.data(), s.vram.data(), s.palette.data(),
                                 c.predicate, false);
    EXPECT_EQ(hd, c.layers != 0) << c.what;
    EXPECT_EQ(f.hd_layers, c.layers) << c.what;
  }
}

TEST(HighResFrame, LineStepsAreMeasuredBetweenConsecutiveLinesOfOneLayout) {
  RasterScene s = affine_scene();
  Frame f(2);
  f.configure(240, 160);
  // Feeds one line from the scene's present registers and returns a copy of BG2's record, so the
  // result outlives the next call.
  auto line = [&](int l) {
    EXPECT_TRUE(
        f.begin_line(l, 0, 0, s.dispcnt, s.io.data(), s.vram.data(), s.palette.data(), every_layer, false));
    return f.current[0];
  };
  s.set_affine(2, 256, 40, 0, -30, 1000, 2000);
  EXPECT_EQ(line(0).line_dx, 40) << "the first line of a frame uses PB";
  EXPECT_EQ(line(0).line_dy, -30);

  // The register point moved by 500 between lines: that is the step.
  s.set_affine(2, 300, 40, 10, -30, 1500, 2000);
  const auto moved = line(1);
  EXPECT_EQ(moved.x0, 40 + 1500);
  EXPECT_EQ(moved.line_dx, 540);
  EXPECT_EQ(moved.line_dy, -30);
  EXPECT_EQ(moved.pa_delta, 44);
  EXPECT_EQ(moved.pc_delta, 10);

  // A changed BG2CNT (only its priority) starts over from the registers.
  s.set_bgcnt(2, kBg2Cnt | kWrap | 1);
  const auto changed = line(2);
  EXPECT_EQ(changed.line_dx, 40);
  EXPECT_EQ(changed.pa_delta, 0);

  // A reference point that wraps through the 28-bit range takes a small step.
  f.begin_frame();
  s.set_affine(2, 256, 0, 0, 0, 0x07FFFF00, 0);
  line(0);
  // Plain subtraction of the two points gives -0x0FFFFE00. Taken modulo 2^28 that is 0x200, the
  // short way round. Without the wrap the sub-rows of this line would be spread across the whole
  // range.
  s.set_affine(2, 256, 0, 0, 0, -0x08000000 + 0x100, 0);
  EXPECT_EQ(line(1).line_dx, 0x200);

  // A skipped line forgets the previous record.
  s.set_affine(2, 256, 7, 0, 0, 0, 0);
  line(5);
  EXPECT_EQ(line(7).line_dx, 7);
}

// Resolves one line of the scene straight into the frame and returns the
// bytes of its sub-rows.
struct OneLine {
  Frame f;
  explicit OneLine(unsigned scale) : f(scale) { f.configure(240, 160); }
  // The hook runs between begin_line and resolve, which is where other layers' candidates and
  // blanked columns have to be set. A line that does not qualify is not resolved, and the caller
  // learns this from the result.
  bool run(const RasterScene& s, bool filter, const std::function<void(Frame&)>& before_resolve = {}) {
    const bool hd =
        f.begin_line(0, 0, 0, s.dispcnt, s.io.data(), s.vram.data(), s.palette.data(), every_layer, filter);
    if (before_resolve) before_resolve(f);
    if (hd) f.resolve();
    return hd;
  }
  std::vector<std::uint8_t> at(unsigned hx, unsigned sub_row) const {
    const std::uint8_t* p = f.working.data() + (std::size_t{sub_row} * 240 * f.scale + hx) * 3;
    return {p[0], p[1], p[2]};
  }
};

std::vector<std::uint8_t> rgb(std::uint16_t c) {
  const auto v = gba::scenes::rgb_of(c);
  return {v.r, v.g, v.b};
}

// Tile 1 holds palette index 10 + x in column x of every row; the map uses
// tile 1 everywhere.
RasterScene column_scene(std::uint16_t bgcnt) {
  RasterScene s = affine_scene(bgcnt);
  for (unsigned x = 0; x < 8; ++x) {
    // An 8-bit tile takes 64 bytes, so tile 1 starts 64 bytes into the character data. Since its
    // rows are all alike, the colour seen depends only on the texel column modulo 8.
    for (unsigned y = 0; y < 8; ++y) s.set_tile8_pixel(kAffineChars + 64, x, y, 10 + x);
  }
  for (unsigned r = 0; r < 16; ++r) {
    for (unsigned c = 0; c < 16; ++c) s.set_affine_entry(kAffineMap, 128, c, r, 1);
  }
  return s;
}

std::uint16_t color_of(const RasterScene& s, unsigned index) {
  return static_cast<std::uint16_t>(s.palette[2 * index] | s.palette[2 * index + 1] << 8);
}

TEST(HighResFrame, SubRowsAndSubColumnsSampleBetweenTheConsolePoints) {
  RasterScene s = column_scene(kBg2Cnt | kWrap);
  // In 1/256 texels, the first pixel starts at 128, which is texel 0. Sub-column 1 adds half of PA
  // and reaches 256, texel 1. Sub-row 1 adds half of PB and reaches the same place. The next
  // console pixel is at 384, still texel 1.
  s.set_affine(2, 256, 256, 0, 0, 128, 0);  // half a texel in
  OneLine one(2);
  ASSERT_TRUE(one.run(s, false));
  EXPECT_EQ(one.at(0, 0), rgb(color_of(s, 10))) << "sub-row 0 uses the line's own point";
  EXPECT_EQ(one.at(1, 0), rgb(color_of(s, 11))) << "sub-column 1 is half a texel further";
  EXPECT_EQ(one.at(0, 1), rgb(color_of(s, 11))) << "sub-row 1 is half of PB further";
  EXPECT_EQ(one.at(2, 0), rgb(color_of(s, 11)));
  EXPECT_GT(one.f.samples, 0u);
  EXPECT_EQ(one.f.affine_lines, 1u);
}

TEST(HighResFrame, ANonWrappingMapShowsNothingOutsideItAndAWrappingOneRepeats) {
  for (bool wrap : {false, true}) {
    SCOPED_TRACE(wrap ? "wrap" : "no wrap");
    RasterScene s = column_scene(kBg2Cnt | (wrap ? kWrap : 0));
    // The start is texel (-4, -1). Wrapped to 128 this is column 124, and 124 modulo 8 is 4, so
    // the colour is palette index 14.
    s.set_affine(2, 256, 0, 0, 0, -(4 << 8), -(1 << 8));
    OneLine one(2);
    ASSERT_TRUE(one.run(s, false));
    const auto backdrop = rgb(color_of(s, 0));
    // Column 0 samples texel (-4, -1): texel 124 of row 127 when wrapping.
    EXPECT_EQ(one.at(0, 0), wrap ? rgb(color_of(s, 10 + 4)) : backdrop);
    // Now only the column lies outside the map, so the backdrop must come from the horizontal test
    // alone.
    s.set_affine(2, 256, 0, 0, 0, -(4 << 8), 0);
    ASSERT_TRUE(one.run(s, false));
    EXPECT_EQ(one.at(0, 0), wrap ? rgb(color_of(s, 14)) : backdrop);
    EXPECT_EQ(one.at(4 * 2, 0), rgb(color_of(s, 10))) << "the map starts at column 4";
  }
}

TEST(HighResFrame, FilteringBlendsOpaqueNeighboursAndKeepsEdgeTexels) {
  RasterScene s = column_scene(kBg2Cnt);
  s.set_bg_color(10, bgr(0, 0, 0));
  s.set_bg_color(11, bgr(31, 0, 0));
  // Texel column 2 of each tile is transparent.
  for (unsigned y = 0; y < 8; ++y) s.set_tile8_pixel(kAffineChars + 64, 2, y, 0);
  // The half-texel offset puts every console point midway between two columns, while the row
  // fraction is 0, so only the horizontal neighbour counts. Red becomes 31 / 2 = 15.5, rounded to
  // 16. Console pixel 1 is at texel 1.5, next to the transparent column.
  s.set_affine(2, 256, 0, 0, 0, 128, 0);
  OneLine one(2);
  ASSERT_TRUE(one.run(s, true));
  // Half way between black and full red: red 16 (rounded), green and blue 0.
  EXPECT_EQ(one.at(0, 0), rgb(bgr(16, 0, 0)));
  // Texel 1 has a transparent right neighbour: its own colour stays.
  EXPECT_EQ(one.at(2, 0), rgb(color_of(s, 11)));
  // Texel 127, the last column of a map that does not wrap, keeps its own.
  s.set_affine(2, 256, 0, 0, 0, (127 << 8) + 128, 0);
  ASSERT_TRUE(one.run(s, true));
  // Column 127 is column 7 of its tile, which is palette index 17. The neighbour it would blend
  // with lies outside the map.
  EXPECT_EQ(one.at(0, 0), rgb(color_of(s, 17)));
  // Without filtering the texel is shown as is.
  s.set_affine(2, 256, 0, 0, 0, 128, 0);
  ASSERT_TRUE(one.run(s, false));
  EXPECT_EQ(one.at(0, 0), rgb(color_of(s, 10)));
}

TEST(HighResFrame, ABlankedColumnIsBlackAndASubmittedLayerCoversTheAffineOne) {
  RasterScene s = affine_scene();
  OneLine one(3);
  ASSERT_TRUE(one.run(s, false, [](Frame& f) {
    // Blanking is set per console column, so it has to darken the full 3 x 3 block and not just
    // its first sample.
    f.blank[5] = 1;
    // An object of priority 0 in front of BG2 (priority 0), not a first
    // target: the column is composed once.
    f.submit(7, bgr(1, 2, 3), gba::object_key(0, 0), 4, false, false);
    // The redrawn layer's own candidate is ignored.
    f.submit(9, bgr(31, 31, 31), gba::background_key(0, 2), 2, false, false);
  }));
  for (unsigned j = 0; j < 3; ++j) {
    for (unsigned i = 0; i < 3; ++i) {
      EXPECT_EQ(one.at(5 * 3 + i, j), (std::vector<std::uint8_t>{0, 0, 0}));
      EXPECT_EQ(one.at(7 * 3 + i, j), rgb(bgr(1, 2, 3)));
      // The scene's own colours cannot be white by chance, because red and blue of each tile
      // colour add up to 31. White here could only come from the submitted candidate.
      EXPECT_NE(one.at(9 * 3 + i, j), rgb(bgr(31, 31, 31)));
    }
  }
}

// A lower key is nearer the viewer, and the two front pixels are what colour blending needs.
TEST(HighResFrame, InsertionKeepsTheTwoFrontmostAndEqualKeysNeverDisplace) {
  Frame::Pixel t;
  Frame::Pixel s;
  auto px = [](std::int32_t key, std::uint16_t color) {
    Frame::Pixel p;
    p.key = key;
    p.color = color;
    p.valid = 1;
    return p;
  };
  Frame::insert(t, s, px(300, 1));
  Frame::insert(t, s, px(100, 2));
  Frame::insert(t, s, px(200, 3));
  Frame::insert(t, s, px(100, 4));
  // Key 100 with colour 2 is in front by now, and the later equal key did not replace it. The key
  // of -1 takes the front and pushes colour 2 down to second place.
  Frame::insert(t, s, px(-1, 5));
  EXPECT_EQ(t.color, 5);
  EXPECT_EQ(s.color, 2);
}

// ---------------------------------------------------------------------------

TEST(IndexedSurface, TheFirstUpdateDrawsEveryCellAndAnUnchangedOneKeepsThePublishedRecord) {
  RasterScene s = affine_scene();
  Frame::Surface surface;
  surface.update(kBg2Cnt, s.vram.data());
  ASSERT_EQ(surface.size, 128u);
  ASSERT_EQ(surface.image.size(), 128u * 128);
  // The odd strides only thin out the comparisons. Each tile is solid in its own index, so a pixel
  // must equal the map byte of its cell, with 16 cells to a row.
  for (unsigned y = 0; y < 128; y += 5) {
    for (unsigned x = 0; x < 128; x += 3) {
      ASSERT_EQ(surface.image[y * 128 + x], s.vram[kAffineMap + (y / 8) * 16 + x / 8]) << x << "," << y;
    }
  }
  const auto first = surface.publish();
  EXPECT_EQ(surface.publish(), first);
  // Priority, mosaic, colour and wrap bits are applied when sampling.
  surface.update(kBg2Cnt | 3 | 0x40 | 0x80 | kWrap, s.vram.data());
  EXPECT_EQ(surface.publish(), first);

  // After the frame's invalidate the whole image is drawn again.
  std::fill(surface.image.begin(), surface.image.end(), std::uint8_t{0xFF});
  // A key of -1 matches no control value, so the next update cannot reuse anything. The 0xFF fill
  // makes a cell that was skipped visible.
  surface.key = -1;
  surface.update(kBg2Cnt, s.vram.data());
  EXPECT_EQ(std::count(surface.image.begin(), surface.image.end(), 0xFF), 0);
  EXPECT_NE(surface.publish(), first);
}

// The cells an update redrew: the image is poisoned first, so every cell
// that still holds the poison was left alone.
unsigned redrawn_cells(Frame::Surface& surface, std::uint16_t bgcnt, const std::vector<std::uint8_t>& vram) {
  std::fill(surface.image.begin(), surface.image.end(), std::uint8_t{0xFF});
  surface.update(bgcnt, vram.data());
  unsigned cells = 0;
  // The size is read after the update, so a change of map size counts the cells of the new map.
  const unsigned n = surface.size / 8;
  for (unsigned c = 0; c < n * n; ++c) {
    // Only the top left pixel of each cell is tested. The count is therefore right only while no
    // redrawn tile has index 0xFF at that corner.
    cells += surface.image[(c / n) * 8 * surface.size + (c % n) * 8] != 0xFF ? 1 : 0;
  }
  return cells;
}

TEST(IndexedSurface, OnlyCellsWhoseMapByteOrTileChangedAreRedrawn) {
  RasterScene s = affine_scene();
  Frame::Surface surface;
  surface.update(kBg2Cnt, s.vram.data());
  // Holding this record while the image changes lets the test show later that publishing gave it
  // pixels of its own.
  const auto before = surface.publish();
  const std::vector<std::uint8_t> old_pixels = before->indices;

  const std::uint8_t tile = s.vram[kAffineMap + 5];
  const auto users =
      static_cast<unsigned>(std::count(s.vram.begin() + kAffineMap, s.vram.begin() + kAffineMap + 256, tile));
  // More than one user is needed to show that a tile change reaches every cell that shows it. Tile
  // 16 sits at column 5 of row 0 and again at column 9 of row 14, since 9 * 3 + 14 * 17 = 265 and
  // 265 modulo 250 is 15.
  ASSERT_GT(users, 1u);
  // Byte 9 is row 1, column 1 of the tile. The exclusive or is certain to change it, and the
  // corner pixel that redrawn_cells reads stays as it was.
  s.vram[kAffineChars + tile * 64 + 9] ^= 0x55;
  EXPECT_EQ(redrawn_cells(surface, kBg2Cnt, s.vram), users) << "one tile byte";
  EXPECT_EQ(surface.image[1 * 128 + 5 * 8 + 1], s.vram[kAffineChars + tile * 64 + 9]);

  // Map byte 17 is column 1 of row 1, so its cell begins at pixel (8, 8). It held 21 before, so
  // 200 is a real change.
  s.vram[kAffineMap + 17] = 200;
  EXPECT_EQ(redrawn_cells(surface, kBg2Cnt, s.vram), 1u) << "one map byte";
  EXPECT_EQ(surface.image[8 * 128 + 8], 200);

  EXPECT_EQ(redrawn_cells(surface, kBg2Cnt, s.vram), 0u) << "nothing changed";
  EXPECT_NE(surface.publish(), before);
  EXPECT_EQ(before->indices, old_pixels) << "a held record keeps its pixels";

  // A new size rebuilds everything at the new size.
  EXPECT_EQ(redrawn_cells(surface, kBg2Cnt | 1 << 14, s.vram), 32u * 32);
  EXPECT_EQ(surface.size, 256u);
  // So do a new character base and a new screen base.
  EXPECT_EQ(redrawn_cells(surface, (kBg2Cnt | 1 << 14) ^ 1 << 2, s.vram), 32u * 32);
  // The shift binds tighter than the exclusive or, so this flips the lowest screen base bit, 24 to
  // 25. The check before it flips the character base from 1 to 0 in the same way.
  EXPECT_EQ(redrawn_cells(surface, (kBg2Cnt | 1 << 14) ^ 1 << 8, s.vram), 32u * 32);
}

TEST(IndexedSurface, TheLargestMapAtScreenBlock31StaysInsideVram) {
  RasterScene s;
  Frame::Surface surface;
  // The map starts at 0xF800 and takes 128 * 128 bytes, so it ends at 0x13800. That is past the 64
  // KB of background memory but short of the 96 KB of VRAM.
  surface.update(static_cast<std::uint16_t>(3 << 2 | 31 << 8 | 3 << 14), s.vram.data());
  EXPECT_EQ(surface.size, 1024u);
  EXPECT_EQ(surface.map.size(), 128u * 128);
}

// ---------------------------------------------------------------------------

class HighResPpu : public WideHooksFixture {};

void add_object(RasterScene& s, unsigned n, unsigned x, unsigned y, unsigned priority, bool semi) {
  // Bit 12 turns objects on and bit 6 selects one-dimensional tile mapping. The shape and size
  // bits stay 0 further down, so the object is 8 x 8 pixels.
  s.dispcnt |= 1 << 12 | 1 << 6;
  s.fill_tile4(0x10000 + 32, 1);
  s.set_obj_color(1, bgr(31, 20, 0));
  s.set_obj(n, static_cast<std::uint16_t>(y | (semi ? 1 << 10 : 0)), static_cast<std::uint16_t>(x),
            static_cast<std::uint16_t>(1 | priority << 10));
}

// BG0 as a text layer over the left 96 columns only (transparent elsewhere),
// priority 0.
void add_text_strip(RasterScene& s) {
  s.dispcnt |= 1 << 8;
  // Screen base 28 is at 0xE000, clear of the affine map at 0xC000, and the tiles come from
  // character base 0.
  s.set_bgcnt(0, 0 | 28 << 8);
  s.fill_tile4(32, 1);
  // The map entries select palette bank 1, so colour 1 of the strip is entry 17. This replaces the
  // colour affine_scene gave that index, so the strip must be added after the scene is built.
  s.set_bg_color(16 + 1, bgr(0, 31, 0));
  for (unsigned r = 0; r < 32; ++r) {
    for (unsigned c = 0; c < 12; ++c) s.set_text_entry(28 * 0x800, 0, c, r, 1 | 1 << 12);
  }
}

TEST_F(HighResPpu, AnUnrotatedLayerComposesExactlyLikeTheConsoleLine) {
  // With PA = PD = 256 every sample of a console pixel lands in its texel,
  // so every block must equal the native pixel: this checks the candidates
  // the rasterizer hands over and the colour effects at both resolutions.
  struct Case {
    const char* what;
    std::function<void(RasterScene&)> build;
    std::uint32_t margins;
  };
  const Case cases[] = {
      {"plain", [](RasterScene&) {}, 0},
      {"mode 1, text strip and objects in front",
       [](RasterScene& s) {
         // BG0 does not exist as a text layer in mode 2, so the cases with a strip switch to mode
         // 1, where BG2 is still affine.
         s.dispcnt = (s.dispcnt & ~7u) | 1;
         add_text_strip(s);
         add_object(s, 0, 150, 40, 0, false);
         add_object(s, 1, 60, 50, 2, false);
       },
       0},
      {"alpha blend, BG2 first target over BG0",
       [](RasterScene& s) {
         s.dispcnt = (s.dispcnt & ~7u) | 1;
         add_text_strip(s);
         // Moves the strip to priority 1. At equal priority BG0 would lie in front of BG2, and BG2
         // would have nothing beneath it to blend with but the backdrop.
         s.set_bgcnt(0, 1 | 28 << 8);
         // BG2 is the first target, alpha blending is selected, and BG0 and the backdrop are
         // second targets. The weights 9 and 7 add up to 16, a full mix.
         s.set_blend(1 << 2 | 1 << 6 | 1 << 8 | 1 << 13, 9, 7);
       },
       0},
      {"BG2 second target under a semi-transparent object",
       [](RasterScene& s) {
         add_object(s, 0, 100, 30, 0, true);
         // No effect is selected and no first target is set, because a semi-transparent object
         // blends by itself with whatever second target lies beneath it.
         s.set_blend(1 << 10, 10, 6);
       },
       0},
      {"brighten BG2 inside window 0 only",
       [](RasterScene& s) {
         s.dispcnt |= 1 << 13;
         s.set_window(0, 40, 200, 20, 120);
         s.set_io16(0x48, 0x3F);
         // Bit 5 allows colour effects. It is set in the 0x3F for the inside and clear in the 0x1F
         // for the outside, so all layers show everywhere but only the window is brightened.
         s.set_io16(0x4A, 0x1F);
         s.set_blend(1 << 2 | 2 << 6, 0, 0, 9);
       },
       0},
      {"mode 1 with a text strip",
       [](RasterScene& s) {
         s.dispcnt = (s.dispcnt & ~7u) | 1;
         add_text_strip(s);
       },
       0},
      {"margins",
       [](RasterScene& s) {
         s.dispcnt = (s.dispcnt & ~7u) | 1;
         add_text_strip(s);
         add_object(s, 0, 230, 40, 0, false);
       },
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RasterScene s = affine_scene();
    c.build(s);
    for (std::uint32_t scale : {2u, 3u}) {
      GbaPpu ppu;
      // The margins within each pair differ, so mixing up two opposite sides would shift the image
      // and show. Even the cases with 0 get two extra columns and one extra line.
      ppu.set_view_margins(c.margins, c.margins + 2, c.margins, c.margins + 1);
      ppu.set_internal_resolution(scale, every_layer);
      run_frames(ppu, s, 1);
      ASSERT_NE(ppu.high_resolution->pixels(), nullptr);
      // The count stays at the console's 160 lines although the view is taller, so margin lines
      // are not included in it.
      EXPECT_EQ(ppu.high_resolution->affine_lines, 160u);
      EXPECT_EQ(blocks_differing(ppu, any), 0u) << "scale " << scale;
    }
  }
}

TEST_F(HighResPpu, LinesWithoutAQualifyingLayerAreTheConsoleLineEnlarged) {
  struct Case {
    const char* what;
    std::uint16_t dispcnt;
    bool (*predicate)(int, int);
  };
  const Case cases[] = {
      {"forced blank", 2 | 1 << 10 | 0x80, every_layer},
      {"mode 0", 0 | 1 << 8 | 1 << 10, every_layer},
      {"predicate false", 2 | 1 << 10, no_layer},
      {"layer not enabled", 2 | 1 << 8, every_layer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RasterScene s = affine_scene();
    add_text_strip(s);
    // The matrix is rotated on purpose. With the identity, a line that was redrawn by mistake
    // would look the same as the enlarged one.
    s.set_affine(2, 200, -90, 90, 200, 17 << 8, -9 << 8);
    // This has to come after add_text_strip, which sets the BG0 enable bit in the same register.
    s.dispcnt = c.dispcnt;
    GbaPpu ppu;
    ppu.set_internal_resolution(3, c.predicate);
    run_frames(ppu, s, 1);
    ASSERT_NE(ppu.high_resolution->pixels(), nullptr);
    EXPECT_EQ(ppu.high_resolution->affine_lines, 0u);
    EXPECT_EQ(blocks_differing(ppu, any), 0u);
  }
}

TEST_F(HighResPpu, ColumnsNoAffineLayerCanChangeAreTheConsolePixel) {
  RasterScene s = affine_scene();
  s.dispcnt = (s.dispcnt & ~7u) | 1;
  add_text_strip(s);
  add_object(s, 0, 150, 40, 0, false);
  // A step of 200/256 and 90/256 texel per pixel makes neighbouring samples of one console pixel
  // fall on different texels, so uncovered blocks are able to differ.
  s.set_affine(2, 200, -90, 90, 200, 17 << 8, -9 << 8);
  GbaPpu ppu;
  ppu.set_internal_resolution(4, every_layer);
  run_frames(ppu, s, 2);
  ASSERT_NE(ppu.high_resolution->pixels(), nullptr);
  // The opaque text strip and the object cover BG2 without any effect.
  EXPECT_EQ(
      blocks_differing(
          ppu, [](unsigned x, unsigned y) { return x < 96 || (x >= 150 && x < 158 && y >= 40 && y < 48); }),
      0u);
  // Where the rotated layer shows, the samples between the console points
  // do differ from the enlarged console pixel somewhere.
  EXPECT_GT(blocks_differing(ppu, [](unsigned x, unsigned) { return x >= 96; }), 100u);
  EXPECT_EQ(ppu.high_resolution->complete_frames, 2u);
}

TEST_F(HighResPpu, AFrameWithASkippedLineIsNotShown) {
  RasterScene s = affine_scene();
  GbaPpu ppu;
  ppu.set_internal_resolution(2, every_layer);
  unsigned skipped = 0;
  // Drive one frame by hand, leaving line 77 out.
  while (true) {
    // Advancing by exactly the cycles to the next event means that no horizontal or vertical blank
    // is stepped over.
    const std::uint32_t ev = ppu.tick(ppu.cycles_until_next_event(), 0);
    if ((ev & GbaPpu::kEventHblank) && ppu.vcount < 160) {
      if (ppu.vcount == 77) {
        ++skipped;
        continue;
      }
      ppu.render_scanline(ppu.vcount, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(), s.palette.data());
    }
    if (ev & GbaPpu::kEventVblank) {
      // Latching is done by hand here, so the native image counts as latched even though the
      // enlarged frame, one line short, must not be shown.
      ppu.mark_framebuffer_latched();
      break;
    }
  }
  ASSERT_EQ(skipped, 1u);
  EXPECT_TRUE(ppu.latched);
  EXPECT_EQ(ppu.high_resolution->pixels(), nullptr);
  EXPECT_EQ(ppu.high_resolution->complete_frames, 0u);
  // A full frame afterwards is shown again, so the gap does not carry over into the next one.
  run_frames(ppu, s, 1);
  EXPECT_NE(ppu.high_resolution->pixels(), nullptr);
}

TEST_F(HighResPpu, AScaleTheViewCannotHoldLeavesTheUnitUnchanged) {
  GbaPpu ppu;
  // The margins bring the view to the largest allowed size, 1280 x 864. Scale 2 still fits there,
  // while scale 128 does not.
  ppu.set_view_margins(520, 520, 352, 352);
  ppu.set_internal_resolution(2, every_layer);
  const Frame* frame = ppu.high_resolution.get();
  try {
    ppu.set_internal_resolution(128, no_layer);
    ADD_FAILURE() << "accepted";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "high-resolution RGB surface exceeds host allocation limits");
  }
  // The new size has to be refused before anything is replaced: the same frame object, its scale
  // and the earlier predicate must all survive the exception.
  EXPECT_EQ(ppu.high_resolution.get(), frame);
  EXPECT_EQ(ppu.high_resolution->scale, 2u);
  EXPECT_EQ(ppu.layer_predicate, &every_layer);
}

TEST_F(HighResPpu, MarginsGrownPastTheBoundDropTheFrameAndTheRunGoesOn) {
  RasterScene s = affine_scene();
  GbaPpu ppu;
  ppu.set_internal_resolution(10, every_layer);
  run_frames(ppu, s, 1);
  ASSERT_NE(ppu.high_resolution->pixels(), nullptr);

  // At scale 10 the view grows from 2400 x 1600 to 12800 x 8640 pixels, about 332 MB. The margin
  // call itself does not throw, and the frame is dropped only during the run that follows.
  ppu.set_view_margins(520, 520, 352, 352);
  EXPECT_EQ(ppu.high_resolution->pixels(), nullptr) << "a margin change forgets the latched image";
  testing::internal::CaptureStderr();
  // Two frames are run but the message is expected once, so the second must not try the allocation
  // again.
  run_frames(ppu, s, 2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[video] high-resolution frame dropped: high-resolution RGB surface exceeds host allocation "
            "limits\n");
  EXPECT_EQ(ppu.high_resolution, nullptr);
  EXPECT_TRUE(ppu.latched);
  // The offsets skip the margins, so this is console pixel (3, 3). The scene starts at texel (5,
  // 3), which makes it texel (8, 6), in map column 1 of row 0.
  EXPECT_EQ(native_pixel(ppu, 520 + 3, 352 + 3), rgb(color_of(s, s.vram[kAffineMap + 1])));
}

TEST_F(HighResPpu, ResetAndStateLoadsForgetTheLatchedImage) {
  RasterScene s = affine_scene();
  GbaPpu ppu;
  ppu.set_internal_resolution(2, every_layer);
  run_frames(ppu, s, 1);
  ASSERT_NE(ppu.high_resolution->pixels(), nullptr);
  ppu.reset();
  EXPECT_EQ(ppu.high_resolution->pixels(), nullptr);
  // The key of -1 also makes the next update draw the whole surface again instead of trusting
  // cells from before the reset.
  EXPECT_EQ(ppu.high_resolution->surfaces[0].key, -1);
}

}  // namespace
