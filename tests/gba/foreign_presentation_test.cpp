// ForeignPresentation: the focus transform's check and its effect on
// objects, the foreign background with its background focus, and the screen
// overlay in native and widened lines. The hooks are process-wide: every
// test installs what it needs and the fixture clears them afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gba/enhance/gba_foreign_presentation.h"
#include "gba/raster_scenes.h"
#include "gba/video/gba_ppu_render.h"
#include "wide_test_support.h"

namespace {

using gba::GbaForeignObjFocusTransform;
using gba::GbaForeignScreenOverlay;
using gba::scenes::bgr;
using gba::scenes::RasterScene;
using gba::scenes::Rgb;
using gba::scenes::rgb_of;
namespace hooks = gba::foreign_presentation_internal;

constexpr uint32_t kObjTiles = 0x10000;
constexpr uint16_t kBackdrop = bgr(0, 0, 10);
constexpr uint16_t kBg0Color = bgr(16, 8, 0);

class ForeignPresentation : public testing::Test {
 protected:
  void SetUp() override {
    hooks::clear();
    korvane::test::reset_all_ws_hooks();
  }
  void TearDown() override {
    hooks::clear();
    korvane::test::reset_all_ws_hooks();
  }
};

// A transform the check accepts: selects every object (no tile ranges),
// moves nothing that is outside a 20-pixel square around (100, 80).
GbaForeignObjFocusTransform plain_transform() {
  GbaForeignObjFocusTransform f{};
  f.tag = gba::kForeignObjFocusTag;
  f.source_x = 100;
  f.source_y = 80;
  f.target_x = 100;
  f.target_y = 80;
  f.half_width = 10;
  f.half_height = 10;
  return f;
}

GbaForeignObjFocusTransform with_tile_ranges(GbaForeignObjFocusTransform f) {
  f.flags |= gba::kFocusFlagTileSelect;
  f.first_tile_start = 100;
  f.first_tile_count = 10;
  return f;
}

GbaForeignObjFocusTransform with_background_focus(GbaForeignObjFocusTransform f) {
  f.bg_layer_mask = 1;
  f.bg_enable = 1;
  f.map_column = 2;
  f.map_row = 1;
  f.map_width = 2;
  f.map_height = 1;
  f.screen_x = 0;
  f.screen_y = 0;
  f.screen_width = 240;
  f.screen_height = 160;
  return f;
}

TEST_F(ForeignPresentation, TheCheckAcceptsOnlyWellFormedTransforms) {
  struct Case {
    const char* name;
    std::function<void(GbaForeignObjFocusTransform&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"plain", [](auto&) {}, true},
      {"tag 8", [](auto& f) { f.tag = 8; }, false},
      {"half width 241", [](auto& f) { f.half_width = 241; }, false},
      {"half height 161", [](auto& f) { f.half_height = 161; }, false},
      {"scale 300 with tile ranges", [](auto& f) { f = with_tile_ranges(f), f.scale = 300; }, false},
      {"scale 200 with tile ranges", [](auto& f) { f = with_tile_ranges(f), f.scale = 200; }, true},
      {"scale 127 with tile ranges", [](auto& f) { f = with_tile_ranges(f), f.scale = 127; }, false},
      {"scale 200 without flag bit 2", [](auto& f) { f.scale = 200; }, false},
      {"reserved after the scale", [](auto& f) { f.reserved0 = 1; }, false},
      {"flag bit 5 without bit 2", [](auto& f) { f.flags = gba::kFocusFlagKeepMask; }, false},
      {"flag bit 5 with bit 2", [](auto& f) { f = with_tile_ranges(f), f.flags |= gba::kFocusFlagKeepMask; },
       true},
      {"flags above 63", [](auto& f) { f.flags = 64; }, false},
      {"tile range without a count", [](auto& f) { f = with_tile_ranges(f), f.first_tile_count = 0; }, false},
      {"first tile range past 1024", [](auto& f) { f = with_tile_ranges(f), f.first_tile_start = 1020; },
       false},
      {"second tile range past 1024",
       [](auto& f) { f = with_tile_ranges(f), f.second_tile_start = 1000, f.second_tile_count = 25; }, false},
      {"second tile range up to 1024",
       [](auto& f) { f = with_tile_ranges(f), f.second_tile_start = 1000, f.second_tile_count = 24; }, true},
      {"background focus", [](auto& f) { f = with_background_focus(f); }, true},
      {"background focus map rectangle past 64 tiles",
       [](auto& f) { f = with_background_focus(f), f.map_column = 60, f.map_width = 5; }, false},
      {"background focus screen rectangle past the screen",
       [](auto& f) { f = with_background_focus(f), f.screen_y = 100, f.screen_height = 61; }, false},
      {"background focus fields without the enable",
       [](auto& f) { f = with_background_focus(f), f.bg_enable = 0; }, false},
      {"background focus layer mask 16", [](auto& f) { f = with_background_focus(f), f.bg_layer_mask = 16; },
       false},
      {"reserved after the background enable", [](auto& f) { f.reserved1 = 1; }, false},
  };
  for (const Case& c : cases) {
    GbaForeignObjFocusTransform f = plain_transform();
    c.change(f);
    EXPECT_EQ(gba::valid_foreign_obj_focus(&f), c.valid) << c.name;
  }
  EXPECT_FALSE(gba::valid_foreign_obj_focus(nullptr));
}

TEST_F(ForeignPresentation, ObjectsAreMovedScaledOrHiddenByTheirPlaceAndTiles) {
  struct Case {
    const char* name;
    std::function<void(GbaForeignObjFocusTransform&)> change;
    int x, y, w, h;
    unsigned tile;
    bool allow_scale;
    unsigned n;
    uint32_t action;
    int want_x, want_y;
    uint32_t scale;
  };
  auto moved_to = [](int tx, int ty) {
    return [tx, ty](GbaForeignObjFocusTransform& f) {
      f.target_x = static_cast<int16_t>(tx);
      f.target_y = static_cast<int16_t>(ty);
    };
  };
  const Case cases[] = {
      {"corner inside, moved by the centres' offset", moved_to(30, 20), 95, 85, 16, 16, 0, true, 0,
       gba::kForeignFocusMoved, 25, 25, 256},
      {"corner on the rectangle's edge", moved_to(30, 20), 110, 70, 8, 8, 0, true, 0, gba::kForeignFocusMoved,
       40, 10, 256},
      {"outside by corner and centre", moved_to(30, 20), 111, 80, 8, 8, 0, true, 0,
       gba::kForeignFocusUntouched, 111, 80, 256},
      {"centre inside, corner outside", moved_to(30, 20), 84, 80, 16, 16, 0, true, 0, gba::kForeignFocusMoved,
       14, 20, 256},
      {"centre inside, corner outside, corner required",
       [&](auto& f) { moved_to(30, 20)(f), f.flags = gba::kFocusFlagCornerInside; }, 84, 80, 16, 16, 0, true,
       0, gba::kForeignFocusUntouched, 84, 80, 256},
      {"selected by tile and scaled, halves rounded away from zero",
       [](auto& f) { f = with_tile_ranges(f), f.scale = 128; }, 97, 83, 8, 8, 105, true, 0,
       gba::kForeignFocusMoved, 98, 82, 128},
      {"scaled object whose caller allows no scaling",
       [](auto& f) { f = with_tile_ranges(f), f.scale = 128; }, 97, 83, 8, 8, 105, false, 0,
       gba::kForeignFocusMoved, 97, 83, 256},
      {"selected by the second tile range",
       [](auto& f) {
         f = with_tile_ranges(f), f.second_tile_start = 500, f.second_tile_count = 1, f.target_x = 0;
       },
       100, 80, 8, 8, 500, true, 0, gba::kForeignFocusMoved, 0, 80, 256},
      {"unselected with the keep mask, kept",
       [](auto& f) {
         f = with_tile_ranges(f), f.flags |= gba::kFocusFlagKeepMask, f.oam_keep[1] = 1ull << 5;
       },
       0, 0, 8, 8, 3, true, 69, gba::kForeignFocusUntouched, 0, 0, 256},
      {"unselected with the keep mask, far away and not kept",
       [](auto& f) {
         f = with_tile_ranges(f), f.flags |= gba::kFocusFlagKeepMask, f.oam_keep[1] = 1ull << 5;
       },
       0, 0, 8, 8, 3, true, 70, gba::kForeignFocusHidden, 0, 0, 256},
      {"unselected, large and inside, large ones hidden",
       [](auto& f) { f = with_tile_ranges(f), f.flags |= gba::kFocusFlagHideLarge; }, 90, 70, 32, 8, 3, true,
       0, gba::kForeignFocusHidden, 90, 70, 256},
      {"unselected, small and inside, large ones hidden",
       [](auto& f) { f = with_tile_ranges(f), f.flags |= gba::kFocusFlagHideLarge; }, 90, 70, 16, 16, 3, true,
       0, gba::kForeignFocusUntouched, 90, 70, 256},
      {"unselected, small and inside, all hidden",
       [](auto& f) { f = with_tile_ranges(f), f.flags |= gba::kFocusFlagHideAll; }, 90, 70, 16, 16, 3, true,
       0, gba::kForeignFocusHidden, 90, 70, 256},
      {"unselected and outside, all hidden",
       [](auto& f) { f = with_tile_ranges(f), f.flags |= gba::kFocusFlagHideAll; }, 0, 0, 16, 16, 3, true, 0,
       gba::kForeignFocusUntouched, 0, 0, 256},
      {"tag 8 changes nothing", [](auto& f) { f.tag = 8, f.target_x = 0; }, 100, 80, 8, 8, 0, true, 0,
       gba::kForeignFocusUntouched, 100, 80, 256},
      {"no width", moved_to(0, 0), 100, 80, 0, 8, 0, true, 0, gba::kForeignFocusUntouched, 100, 80, 256},
  };
  for (const Case& c : cases) {
    GbaForeignObjFocusTransform f = plain_transform();
    c.change(f);
    hooks::set_obj_focus(&f);
    int x = c.x;
    int y = c.y;
    const uint64_t r = gba::apply_foreign_obj_focus(&x, &y, c.w, c.h, c.tile, c.allow_scale, c.n);
    EXPECT_EQ(static_cast<uint32_t>(r), c.action) << c.name;
    EXPECT_EQ(static_cast<uint32_t>(r >> 32), c.scale) << c.name;
    EXPECT_EQ(x, c.want_x) << c.name;
    EXPECT_EQ(y, c.want_y) << c.name;
  }
  hooks::clear();
  int x = 5;
  int y = 6;
  EXPECT_EQ(gba::apply_foreign_obj_focus(&x, &y, 8, 8, 0, true, 0), uint64_t{256} << 32);
  EXPECT_EQ(gba::apply_foreign_obj_focus(nullptr, &y, 8, 8, 0, true, 0), uint64_t{256} << 32);
}

// One 16 x 16 256-colour object (one-dimensional tiles from unit 100) at
// (50, 40) whose texel (tx, ty) has palette index ty * 16 + tx, each index
// its own colour.
uint16_t texel_color(unsigned index) { return bgr(index & 31, index >> 5, 7); }

RasterScene coded_object_scene() {
  RasterScene s;
  s.dispcnt = 0x1000 | 0x0040;
  s.set_bg_color(0, kBackdrop);
  for (unsigned ty = 0; ty < 16; ++ty) {
    for (unsigned tx = 0; tx < 16; ++tx) {
      const unsigned unit = 100 + ((ty / 8) * 2 + tx / 8) * 2;
      s.set_tile8_pixel(kObjTiles + unit * 32, tx % 8, ty % 8, ty * 16 + tx);
    }
  }
  for (unsigned i = 1; i < 256; ++i) s.set_obj_color(i, texel_color(i));
  s.set_obj(0, 40 | 0x2000, 50 | 1u << 14, 100);
  return s;
}

TEST_F(ForeignPresentation, RegularObjectScaledBy128IsDrawnHalfSizeFromEverySecondTexel) {
  const RasterScene s = coded_object_scene();
  GbaForeignObjFocusTransform f = with_tile_ranges(plain_transform());
  f.source_x = 50;
  f.source_y = 40;
  f.target_x = 50;
  f.target_y = 40;
  f.scale = 128;
  hooks::set_obj_focus(&f);
  const std::vector<uint8_t> frame = s.render();
  auto at = [&frame](int x, int y) {
    const size_t i = static_cast<size_t>(y) * 720 + static_cast<size_t>(x) * 3;
    return Rgb{frame[i], frame[i + 1], frame[i + 2]};
  };
  for (int dy = 0; dy < 9; ++dy) {
    for (int k = 0; k < 9; ++k) {
      // Centre sampling: shown pixel k covers source texels 2k and 2k + 1
      // and takes the second.
      const Rgb want = dy < 8 && k < 8
                           ? rgb_of(texel_color(static_cast<unsigned>((2 * dy + 1) * 16 + 2 * k + 1)))
                           : rgb_of(kBackdrop);
      ASSERT_EQ(at(50 + k, 40 + dy), want) << "column " << k << ", row " << dy;
    }
  }
}

TEST_F(ForeignPresentation, ObjectsFollowATransformChangedInPlaceAndOamChangedUnderIt) {
  RasterScene s = coded_object_scene();
  GbaForeignObjFocusTransform f = plain_transform();
  f.source_x = 50;
  f.source_y = 40;
  f.target_x = 60;
  f.target_y = 40;
  hooks::set_obj_focus(&f);
  // Texel (1, 1) of the object, where each step below should put it.
  auto texel_at = [](const RasterScene& scene, unsigned x) {
    return scene.pixel(x, 41) == rgb_of(texel_color(17));
  };
  EXPECT_TRUE(texel_at(s, 61));
  // The same transform, its target moved between two frames.
  f.target_x = 120;
  EXPECT_TRUE(texel_at(s, 121));
  EXPECT_FALSE(texel_at(s, 61));
  // OAM moved under an unchanged transform: the corner is still inside the
  // source rectangle, two pixels further right.
  s.set_obj(0, 40 | 0x2000, 52 | 1u << 14, 100);
  EXPECT_TRUE(texel_at(s, 123));
  EXPECT_FALSE(texel_at(s, 121));
}

TEST_F(ForeignPresentation, TransformsTheCheckRefusesLeaveThePictureAsTheConsoleDrawsIt) {
  const RasterScene s = coded_object_scene();
  const std::vector<uint8_t> plain = s.render();
  for (const int16_t bad_scale : {int16_t{300}, int16_t{200}}) {
    GbaForeignObjFocusTransform f = plain_transform();
    f.source_x = 50;
    f.source_y = 40;
    f.target_x = 0;
    f.target_y = 0;
    if (bad_scale == 300) f = with_tile_ranges(f);
    f.scale = bad_scale;  // 300 is too large, 200 lacks flag bit 2
    hooks::set_obj_focus(&f);
    EXPECT_EQ(s.render(), plain) << "scale " << bad_scale;
  }
  GbaForeignObjFocusTransform f = plain_transform();
  f.tag = 8;
  f.source_x = 50;
  f.source_y = 40;
  f.target_x = 0;
  hooks::set_obj_focus(&f);
  EXPECT_EQ(s.render(), plain) << "tag 8";
  // The same transform with tag 9 does move the object, so the pictures
  // above stayed for the right reason.
  f.tag = 9;
  EXPECT_NE(s.render(), plain);
}

// BG0 a solid 256 x 256 layer of kBg0Color at priority 1, an 8 x 8 object
// of priority 0 at (20, 20) and one of priority 2 at (60, 20).
RasterScene layered_scene() {
  RasterScene s;
  s.dispcnt = 0x0100 | 0x1000;
  s.set_bg_color(0, kBackdrop);
  s.solid_text_layer(0, 1, kBg0Color);
  s.fill_tile4(kObjTiles + 1 * 32, 1);
  s.set_obj_color(1, bgr(31, 31, 31));
  s.set_obj(0, 20, 20, 1);
  s.set_obj(1, 20, 60, 1 | 2 << 10);
  return s;
}

uint16_t foreign_color(int x, int line) {
  return bgr(static_cast<unsigned>(x) / 8, static_cast<unsigned>(line) / 8, 25);
}

std::vector<uint16_t> foreign_picture() {
  std::vector<uint16_t> p(240 * 160);
  for (int y = 0; y < 160; ++y) {
    for (int x = 0; x < 240; ++x) p[static_cast<size_t>(y * 240 + x)] = foreign_color(x, y);
  }
  return p;
}

TEST_F(ForeignPresentation, ForeignBackgroundReplacesTheLayersWithObjectsInFront) {
  RasterScene s = layered_scene();
  // A window that shows only objects on the left half: the foreign
  // background does not ask the window for BG2.
  s.dispcnt |= 0x2000;
  s.set_window(0, 0, 120, 0, 160);
  s.set_io16(0x48, 0x10);
  s.set_io16(0x4A, 0x3F);
  const std::vector<uint16_t> picture = foreign_picture();
  hooks::set_background(picture.data());
  EXPECT_EQ(s.pixel(5, 5), rgb_of(foreign_color(5, 5)));
  EXPECT_EQ(s.pixel(200, 100), rgb_of(foreign_color(200, 100)));
  EXPECT_EQ(s.pixel(22, 22), rgb_of(bgr(31, 31, 31))) << "object of priority 0";
  EXPECT_EQ(s.pixel(62, 22), rgb_of(bgr(31, 31, 31))) << "object of priority 2";

  // Flagged as BG2 for the colour effects: brightened as a first target.
  s.set_blend(0x0004 | 2 << 6, 0, 0, 16);
  EXPECT_EQ(s.pixel(200, 100), rgb_of(bgr(31, 31, 31)));
  s.set_blend(0x0001 | 2 << 6, 0, 0, 16);
  EXPECT_EQ(s.pixel(200, 100), rgb_of(foreign_color(200, 100)));
}

TEST_F(ForeignPresentation, BackgroundFocusKeepsChosenTilesInFrontOfTheForeignBackground) {
  RasterScene s = layered_scene();
  s.set_scroll(0, 4, 0);
  const std::vector<uint16_t> picture = foreign_picture();
  hooks::set_background(picture.data());
  GbaForeignObjFocusTransform f = with_background_focus(plain_transform());
  f.screen_x = 0;
  f.screen_width = 200;
  hooks::set_obj_focus(&f);
  // Map columns 2..3, row 1: screen columns 12..27 on lines 8..15, since
  // the layer is scrolled by 4.
  const Rgb bg0 = rgb_of(kBg0Color);
  EXPECT_EQ(s.pixel(12, 8), bg0);
  EXPECT_EQ(s.pixel(27, 15), bg0);
  EXPECT_EQ(s.pixel(11, 8), rgb_of(foreign_color(11, 8))) << "map column 1";
  EXPECT_EQ(s.pixel(28, 8), rgb_of(foreign_color(28, 8))) << "map column 4";
  EXPECT_EQ(s.pixel(12, 16), rgb_of(foreign_color(12, 16))) << "map row 2";

  // The object of priority 2 stays behind a kept BG0 tile of priority 1.
  s.set_obj(1, 8, 12, 1 | 2 << 10);
  EXPECT_EQ(s.pixel(14, 10), bg0);
  // Outside the screen rectangle the tile is not kept.
  f.screen_x = 20;
  f.screen_width = 10;
  EXPECT_EQ(s.pixel(14, 10), rgb_of(bgr(31, 31, 31)));
  EXPECT_EQ(s.pixel(20, 10), bg0);
  // Nor when BG0 is not among the focus layers.
  f.bg_layer_mask = 2;
  EXPECT_EQ(s.pixel(20, 10), rgb_of(foreign_color(20, 10)));
}

// A 4 x 4 overlay in a stride of 6 at (x, y): row 0 holds alphas 0, 1, 8,
// 16, row 1 alpha 17 and then 16s; the rest 16. Colours all kOverlayColor.
constexpr uint16_t kOverlayColor = bgr(0, 31, 31);

struct Overlay {
  std::vector<uint16_t> colors = std::vector<uint16_t>(6 * 4, kOverlayColor);
  std::vector<uint8_t> alpha = std::vector<uint8_t>(6 * 4, 16);
  GbaForeignScreenOverlay record{};

  Overlay(int x, int y) {
    const uint8_t first_rows[] = {0, 1, 8, 16, 0, 0, 17};
    for (size_t i = 0; i < sizeof first_rows; ++i) alpha[i] = first_rows[i];
    record.kind = gba::kForeignScreenOverlayKind;
    record.colors = colors.data();
    record.alpha = alpha.data();
    record.x = static_cast<int16_t>(x);
    record.y = static_cast<int16_t>(y);
    record.width = 4;
    record.height = 4;
    record.stride = 6;
  }
};

TEST_F(ForeignPresentation, OverlayBlendsOverTheBackgroundsByItsAlpha) {
  RasterScene s = layered_scene();
  Overlay o(100, 50);
  hooks::set_screen_overlay(&o.record);
  const Rgb bg0 = rgb_of(kBg0Color);
  EXPECT_EQ(s.pixel(100, 50), bg0) << "alpha 0";
  // (a * overlay + (16 - a) * background + 8) >> 4 per channel, green in
  // six bits: alpha 1 gives (15, 9, 2), alpha 8 gives (8, 19, 16).
  EXPECT_EQ(s.pixel(101, 50), rgb_of(bgr(15, 9, 2))) << "alpha 1";
  EXPECT_EQ(s.pixel(102, 50), rgb_of(bgr(8, 19, 16))) << "alpha 8";
  EXPECT_EQ(s.pixel(103, 50), rgb_of(kOverlayColor)) << "alpha 16";
  EXPECT_EQ(s.pixel(100, 51), bg0) << "alpha 17";
  EXPECT_EQ(s.pixel(100, 53), rgb_of(kOverlayColor));
  EXPECT_EQ(s.pixel(104, 50), bg0) << "past the width";
  EXPECT_EQ(s.pixel(100, 54), bg0) << "past the height";
  EXPECT_EQ(s.pixel(99, 50), bg0);

  // Objects stay in front, whatever their priority.
  s.set_obj(1, 48, 98, 1 | 3 << 10);
  EXPECT_EQ(s.pixel(103, 50), rgb_of(bgr(31, 31, 31)));

  // The overlay pixel is BG2 for the effects, with the old front pixel
  // behind it: BG2 over BG0 at 8/16 each.
  s.set_obj(1, 0x200, 0, 0);
  s.set_blend(0x0004 | 1 << 6 | 0x0100, 8, 8);
  EXPECT_EQ(s.pixel(103, 50), rgb_of(bgr(8, 19, 16)));
}

TEST_F(ForeignPresentation, OverlayLeavesColumnsWhoseWindowDisablesBg2) {
  RasterScene s = layered_scene();
  s.dispcnt |= 0x2000;
  // WIN0 covers the left half with BG0 and BG2; outside, BG0 only.
  s.set_window(0, 0, 120, 0, 160);
  s.set_io16(0x48, 0x05);
  s.set_io16(0x4A, 0x01);
  Overlay o(118, 52);
  hooks::set_screen_overlay(&o.record);
  EXPECT_EQ(s.pixel(118, 54), rgb_of(kOverlayColor));
  EXPECT_EQ(s.pixel(119, 54), rgb_of(kOverlayColor));
  EXPECT_EQ(s.pixel(120, 54), rgb_of(kBg0Color));
  EXPECT_EQ(s.pixel(121, 54), rgb_of(kBg0Color));
}

TEST_F(ForeignPresentation, OverlaysTheCheckRefusesDrawNothing) {
  const RasterScene s = layered_scene();
  const std::vector<uint8_t> plain = s.render();
  struct Case {
    const char* name;
    std::function<void(GbaForeignScreenOverlay&)> change;
  };
  const Case cases[] = {
      {"kind 2", [](auto& r) { r.kind = 2; }},
      {"no colours", [](auto& r) { r.colors = nullptr; }},
      {"no alpha", [](auto& r) { r.alpha = nullptr; }},
      {"width 0", [](auto& r) { r.width = 0; }},
      {"height 65", [](auto& r) { r.height = 65; }},
      {"stride below the width", [](auto& r) { r.stride = 3; }},
      {"stride 65", [](auto& r) { r.stride = 65; }},
      {"reserved byte", [](auto& r) { r.reserved[5] = 1; }},
  };
  for (const Case& c : cases) {
    Overlay o(100, 50);
    c.change(o.record);
    hooks::set_screen_overlay(&o.record);
    EXPECT_EQ(s.render(), plain) << c.name;
  }
  // Nor is one drawn over a foreign background.
  Overlay o(100, 50);
  const std::vector<uint16_t> picture = foreign_picture();
  hooks::set_screen_overlay(&o.record);
  hooks::set_background(picture.data());
  EXPECT_EQ(s.pixel(103, 50), rgb_of(foreign_color(103, 50)));
}

TEST_F(ForeignPresentation, WideOverlayIsShiftedByTheLeftMarginAndForeignBackgroundIsNotShown) {
  const RasterScene s = layered_scene();
  Overlay o(-42, 50);
  hooks::set_screen_overlay(&o.record);
  // Overlay column k lands at view column x + k + 40.
  const korvane::test::WideRow row = korvane::test::render_wide(s, 50, 320, 40);
  EXPECT_EQ(row.at(-42 + 3 + 40), rgb_of(kOverlayColor));
  EXPECT_EQ(row.at(-42 + 2 + 40), rgb_of(bgr(8, 19, 16)));
  EXPECT_EQ(row.at(2), rgb_of(kBg0Color));

  // The screen row of a plain view agrees with the native line.
  const korvane::test::WideRow plain = korvane::test::render_wide(s, 50, 240, 0);
  EXPECT_EQ(plain.bytes, s.render_line(50));

  // A foreign background is not drawn in a widened view, and the overlay
  // then goes too.
  const std::vector<uint16_t> picture = foreign_picture();
  hooks::set_background(picture.data());
  EXPECT_EQ(korvane::test::render_wide(s, 50, 320, 40).at(1), rgb_of(kBg0Color));
  EXPECT_EQ(korvane::test::render_wide(s, 50, 320, 40).at(1 + 40), rgb_of(kBg0Color));
}

}  // namespace
