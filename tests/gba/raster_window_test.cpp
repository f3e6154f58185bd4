// Window masks: edges, precedence, and how the mask gates layers and effects.
#include <gtest/gtest.h>

#include <vector>

#include "gba/raster_scenes.h"
#include "gba/seeded_rng.h"
#include "gba/video/gba_ppu_effects.h"

namespace {

using gba::scenes::bgr;
using gba::scenes::RasterScene;
using gba::scenes::rgb_of;

constexpr uint16_t kBackdrop = bgr(0, 0, 31);

std::vector<uint8_t> mask_of(const RasterScene& s, unsigned line) {
  std::vector<uint8_t> mask(240, 0xEE);
  gba::build_window_mask(mask.data(), line, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data());
  return mask;
}

// Columns whose mask equals `value`, as [first, last] pairs of runs.
std::vector<std::pair<int, int>> runs_of(const std::vector<uint8_t>& mask, uint8_t value) {
  std::vector<std::pair<int, int>> runs;
  for (int x = 0; x < 240; ++x) {
    if (mask[x] != value) continue;
    if (!runs.empty() && runs.back().second == x - 1) {
      runs.back().second = x;
    } else {
      runs.push_back({x, x});
    }
  }
  return runs;
}

TEST(RasterWindow, WithoutWindowsEverythingIsEnabled) {
  RasterScene s;
  s.set_io16(0x4A, 0);  // the outside enables play no part
  for (uint8_t m : mask_of(s, 0)) ASSERT_EQ(m, 0x3F);
}

TEST(RasterWindow, HorizontalEdgesNeverWrap) {
  struct Case {
    unsigned left, right;
    std::vector<std::pair<int, int>> inside;
  };
  const Case cases[] = {
      {0x10, 0x08, {{16, 239}}},  // right below left: to the end of the line
      {0x10, 0xF8, {{16, 239}}},  // right past 240
      {0x10, 0xF0, {{16, 239}}}, {0x10, 0x20, {{16, 31}}},
      {0x20, 0x20, {}},          {0xF5, 0xFF, {}},  // left past the screen
  };
  for (const Case& c : cases) {
    RasterScene s;
    s.dispcnt = 0x2000;
    s.set_window(0, c.left, c.right, 0, 160);
    s.set_io16(0x48, 0x3F);
    s.set_io16(0x4A, 0x01);
    EXPECT_EQ(runs_of(mask_of(s, 5), 0x3F), c.inside) << "left " << c.left << " right " << c.right;
  }
}

TEST(RasterWindow, VerticalEdgesEndAtTheBottomOfTheScreen) {
  struct Case {
    unsigned top, bottom, line;
    bool inside;
  };
  const Case cases[] = {
      {0x20, 0xF0, 31, false},   {0x20, 0xF0, 32, true},  {0x20, 0xF0, 159, true},  // bottom past 160
      {0x20, 0x40, 63, true},    {0x20, 0x40, 64, false},                           // ordinary
      {0x40, 0x20, 63, false},   {0x40, 0x20, 100, true},                           // bottom above top
      {0x30, 0x30, 0x30, false},                                                    // empty
      {0x00, 0xA0, 159, true},
  };
  for (const Case& c : cases) {
    RasterScene s;
    s.dispcnt = 0x4000;  // WIN1, to cover its own registers
    s.set_window(1, 0, 240, c.top, c.bottom);
    s.set_io16(0x48, 0x3F << 8);
    s.set_io16(0x4A, 0x01);
    EXPECT_EQ(mask_of(s, c.line)[0] == 0x3F, c.inside)
        << "top " << c.top << " bottom " << c.bottom << " line " << c.line;
  }
}

TEST(RasterWindow, Win0OverWin1OverObjectWindowOverOutside) {
  RasterScene s;
  s.dispcnt = 0x1000 | 0x2000 | 0x4000 | 0x8000;
  s.set_window(0, 0, 10, 0, 160);
  s.set_window(1, 5, 20, 0, 160);
  s.set_io16(0x48, 0x01 | 0x02 << 8);
  s.set_io16(0x4A, 0x04 | 0x08 << 8);
  s.fill_tile4(0x10000 + 32, 1);
  s.fill_tile4(0x10000 + 64, 1);
  s.set_obj(0, 0 | 2 << 10 | 1 << 14, 15, 1);  // 16 x 8 window object over columns 15..30
  const std::vector<uint8_t> mask = mask_of(s, 3);
  EXPECT_EQ(runs_of(mask, 0x01), (std::vector<std::pair<int, int>>{{0, 9}}));
  EXPECT_EQ(runs_of(mask, 0x02), (std::vector<std::pair<int, int>>{{10, 19}}));
  EXPECT_EQ(runs_of(mask, 0x08), (std::vector<std::pair<int, int>>{{20, 30}}));
  EXPECT_EQ(runs_of(mask, 0x04), (std::vector<std::pair<int, int>>{{31, 239}}));

  s.dispcnt &= static_cast<uint16_t>(~0x8000);
  EXPECT_EQ(runs_of(mask_of(s, 3), 0x04), (std::vector<std::pair<int, int>>{{20, 239}}))
      << "a disabled object window marks nothing";
}

// The mask is made sixteen columns at a time; every column must still take
// the region WindowLine::mask_at gives it, over edges past the screen,
// edges the wrong way round, empty windows, lines the windows miss and an
// object window of a few window-mode objects.
TEST(RasterWindow, MaskTakesEveryColumnsRegionOverRandomRegisters) {
  constexpr uint64_t kSeed = 0x57494E444F57ull;
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  gba::scenes::SeededRng rng(kSeed);
  // Edges near the ends of the screen and the byte, and anywhere.
  auto edge = [&rng] {
    static constexpr uint8_t kEdges[] = {0, 1, 15, 16, 17, 120, 239, 240, 241, 255};
    return rng.chance(50) ? kEdges[rng.below(sizeof kEdges)] : rng.u8();
  };
  auto vertical = [&rng] {
    return static_cast<uint16_t>(rng.chance(50) ? rng.u16() : (rng.below(40) << 8 | rng.range(100, 170)));
  };
  RasterScene s;
  for (unsigned i = 0; i < 8; ++i) s.fill_tile4(0x10000 + (1 + i) * 32, 1 + i % 3);
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    s.dispcnt = static_cast<uint16_t>(rng.below(8) << 13 | 0x1000);
    s.set_io16(0x40, static_cast<uint16_t>(edge() << 8 | edge()));
    s.set_io16(0x42, static_cast<uint16_t>(edge() << 8 | edge()));
    s.set_io16(0x44, vertical());
    s.set_io16(0x46, vertical());
    s.set_io16(0x48, rng.u16());
    s.set_io16(0x4A, rng.u16());
    for (unsigned n = 0; n < 4; ++n) {
      // Window-mode objects (mode 2) of 8 x 8 or 32 x 8 pixels anywhere.
      s.set_obj(n, static_cast<uint16_t>(rng.below(160) | 2 << 10 | (rng.below(2) << 14)),
                static_cast<uint16_t>(rng.below(512) | (rng.below(2) << 14)), static_cast<uint16_t>(1 + n));
    }
    const unsigned line = rng.below(160);
    bool marked[240] = {};
    gba::mark_obj_window_scanline(marked, line, s.dispcnt, 0, s.vram.data(), s.oam.data());
    const gba::WindowLine w = gba::WindowLine::for_line(line, s.dispcnt, s.io.data());
    const std::vector<uint8_t> mask = mask_of(s, line);
    for (int x = 0; x < 240; ++x) ASSERT_EQ(mask[x], w.mask_at(x, marked[x])) << "column " << x;
  }
}

TEST(RasterWindow, MaskGatesBackgroundsAndObjects) {
  RasterScene s;
  s.dispcnt = 0x0100 | 0x0200 | 0x1000 | 0x2000;
  s.set_bg_color(0, kBackdrop);
  s.solid_text_layer(0, 0, bgr(31, 0, 0));
  s.solid_text_layer(1, 1, bgr(0, 31, 0));
  // A 64 x 64 object at x = 100 of priority 3, opaque in its first tile row.
  for (unsigned i = 0; i < 8; ++i) s.fill_tile4(0x10000 + (600 + i) * 32, 1);
  s.set_obj_color(1, bgr(31, 31, 31));
  s.set_obj(0, 0 | 0 << 14, 100 | 3 << 14, 600 | 3 << 10);
  s.set_window(0, 0, 120, 0, 160);
  s.set_io16(0x48, 0x10 | 0x02);  // inside WIN0: BG1 and objects
  s.set_io16(0x4A, 0x01);         // outside: BG0 only
  EXPECT_EQ(s.pixel(50, 5), rgb_of(bgr(0, 31, 0)));
  EXPECT_EQ(s.pixel(105, 5), rgb_of(bgr(0, 31, 0))) << "BG1 of priority 1 is in front of the object";
  s.set_io16(0x48, 0x10);
  EXPECT_EQ(s.pixel(105, 5), rgb_of(bgr(31, 31, 31)));
  EXPECT_EQ(s.pixel(50, 5), rgb_of(kBackdrop));
  EXPECT_EQ(s.pixel(130, 5), rgb_of(bgr(31, 0, 0))) << "outside: the object is cut off";
}

TEST(RasterWindow, ObjectWindowWithoutEnablesShowsOnlyTheBackdrop) {
  RasterScene s;
  s.dispcnt = 0x0100 | 0x1000 | 0x8000;
  s.set_bg_color(0, kBackdrop);
  s.solid_text_layer(0, 0, bgr(31, 0, 0));
  s.fill_tile4(0x10000 + 32, 1);
  s.set_obj(0, 20 | 2 << 10, 50, 1);
  s.set_io16(0x4A, 0x3F);  // outside everything, object window nothing
  EXPECT_EQ(s.pixel(50, 20), rgb_of(kBackdrop));
  EXPECT_EQ(s.pixel(57, 27), rgb_of(kBackdrop));
  EXPECT_EQ(s.pixel(58, 20), rgb_of(bgr(31, 0, 0)));
  EXPECT_EQ(s.pixel(50, 28), rgb_of(bgr(31, 0, 0)));
}

TEST(RasterWindow, EffectBitGatesFirstTargetsButNotSecondTargets) {
  RasterScene s;
  s.dispcnt = 0x0100 | 0x1000 | 0x2000;
  s.set_bg_color(0, kBackdrop);
  s.solid_text_layer(0, 0, bgr(8, 8, 8));
  s.set_window(0, 0, 120, 0, 160);
  s.set_io16(0x48, 0x3F);  // inside: effects on
  s.set_io16(0x4A, 0x1F);  // outside: effects off
  s.set_blend(0x0001 | 2 << 6 | 0x0100, 8, 8, 16);
  EXPECT_EQ(s.pixel(10, 0), rgb_of(bgr(31, 31, 31)));
  EXPECT_EQ(s.pixel(130, 0), rgb_of(bgr(8, 8, 8)));

  // A semi-transparent object outside the effect region still blends with
  // BG0 as its second target.
  s.fill_tile4(0x10000 + 32, 1);
  s.set_obj_color(1, bgr(24, 0, 0));
  s.set_obj(0, 0 | 1 << 10, 130, 1);
  EXPECT_EQ(s.pixel(130, 0), rgb_of(bgr(16, 4, 4)));
}

}  // namespace
