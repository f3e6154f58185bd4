// Objects: which entries are drawn, placement, tile mapping, affine objects,
// priorities, and the object window.
#include <gtest/gtest.h>

#include <vector>

#include "gba/enhance/gba_foreign_presentation.h"
#include "gba/raster_scenes.h"
#include "gba/video/gba_ppu_render.h"

namespace {

using gba::scenes::bgr;
using gba::scenes::RasterScene;
using gba::scenes::Rgb;
using gba::scenes::rgb_of;

// Builds small scenes of tiles, palette colours and OAM entries, renders single pixels or a line,
// and compares them with results worked out by hand. The attribute helpers pack the entry fields,
// and callers OR in flags the helpers leave out, such as flips, 256 colours or affine mode. Most
// checks go through the scene's pixel output; the object window test calls the marking function
// directly. The last three tests cover the foreign presentation hooks, which are shared between
// tests, so a test that sets one must clear it before it ends.
constexpr uint16_t kBackdrop = bgr(0, 0, 31);
// Byte offset of object tile 0 in video memory. A tile unit is 32 bytes, so unit n starts at
// 0x10000 + n * 32 and unit 1024 would start at 0x18000.
constexpr uint32_t kObjTiles = 0x10000;

// Attribute helpers: shape/size and the common fields.
constexpr uint16_t attr0(int y, unsigned shape = 0, unsigned mode = 0) {
  // The mask lets callers pass 200 or -56 for the same position. Bits 8, 9 and 13 stay clear for
  // callers to OR in.
  return static_cast<uint16_t>((y & 0xFF) | mode << 10 | shape << 14);
}
// Nine bits of x are kept, so 500 and -12 are the same. Bits 9-13 stay zero for the flips or the
// affine parameter index.
constexpr uint16_t attr1(int x, unsigned size = 0) { return static_cast<uint16_t>((x & 0x1FF) | size << 14); }
constexpr uint16_t attr2(unsigned tile, unsigned priority = 0, unsigned bank = 0) {
  // Nothing is masked here: a tile above 1023 or a priority above 3 would spill into the next
  // field.
  return static_cast<uint16_t>(tile | priority << 10 | bank << 12);
}

RasterScene object_scene(uint16_t mode_bits = 0) {
  RasterScene s;
  // 0x1000 enables objects. Callers add 0x40 for one-dimensional mapping, 0x100 for BG0, 0x8000
  // for the object window, or a video mode number.
  s.dispcnt = static_cast<uint16_t>(0x1000 | mode_bits);
  s.set_bg_color(0, kBackdrop);
  return s;
}

// 256-colour texel (tx, ty) of a one-dimensionally mapped object of width w
// whose first tile unit is `first`.
void put_texel8_1d(RasterScene& s, unsigned first, unsigned w, unsigned tx, unsigned ty, unsigned index) {
  // A 256-colour tile fills two units, hence the factor 2. With first = 100 and w = 16, texel (9,
  // 8) lies in tile 1 * 2 + 1 = 3, so in unit 106.
  const unsigned unit = first + ((ty / 8) * (w / 8) + tx / 8) * 2;
  s.set_tile8_pixel(kObjTiles + unit * 32, tx % 8, ty % 8, index);
}

// Only a difference from the backdrop counts, so a test object must not use the backdrop's own
// colour.
bool lit(const RasterScene& s, unsigned x, unsigned line) { return s.pixel(x, line) != rgb_of(kBackdrop); }

TEST(RasterObj, CoordinatesWrapFromTheBottomAndRightEdges) {
  RasterScene s = object_scene(0x40);
  s.set_obj_color(1, bgr(31, 31, 31));
  // y = 200 is -56: a 64-pixel-tall object reaches lines 0..7.
  for (unsigned i = 0; i < 64; ++i) s.fill_tile4(kObjTiles + i * 32, 1);
  s.set_obj(0, attr0(200), attr1(100, 3), attr2(0));
  EXPECT_TRUE(lit(s, 100, 0));
  EXPECT_TRUE(lit(s, 163, 7));
  EXPECT_FALSE(lit(s, 100, 8));

  // x = 500 is -12: the last four columns of a 16-wide object show at 0..3.
  for (unsigned ty = 0; ty < 16; ++ty) {
    for (unsigned tx = 0; tx < 16; ++tx) put_texel8_1d(s, 100, 16, tx, ty, 1 + tx);
  }
  for (unsigned i = 1; i <= 16; ++i) s.set_obj_color(i, bgr(i, 0, 0));
  s.set_obj(1, static_cast<uint16_t>(attr0(20) | 0x2000), attr1(500, 1), attr2(100));
  // Screen column 0 shows texel column 12, which holds index 13, so column x shows red level 13 +
  // x.
  for (unsigned x = 0; x < 4; ++x) EXPECT_EQ(s.pixel(x, 20), rgb_of(bgr(13 + x, 0, 0))) << "column " << x;
  EXPECT_FALSE(lit(s, 4, 20));
}

TEST(RasterObj, SkipRulesLeaveEntriesUndrawn) {
  struct Case {
    const char* what;
    unsigned video_mode;
    // Extra attribute 0 bits. 0x200 without the affine bit 0x100 hides an object; with 0x100 it
    // would double the box instead.
    uint16_t a0_extra;
    unsigned shape;
    unsigned mode;
    // In the bitmap modes the object tiles below 512 share memory with the bitmap and are not
    // drawn, so 511 and 512 test both sides of the limit.
    unsigned tile;
    bool drawn;
  };
  const Case cases[] = {
      {"normal", 0, 0, 0, 0, 0, true},
      {"semi-transparent", 0, 0, 0, 1, 0, true},
      {"hidden regular object", 0, 0x200, 0, 0, 0, false},
      {"object-window mode", 0, 0, 0, 2, 0, false},
      {"mode 3", 0, 0, 0, 3, 0, false},
      {"shape 3", 0, 0, 3, 0, 0, false},
      {"tile 100 under a mode 4 bitmap", 4, 0, 0, 0, 100, false},
      {"tile 512 beside a mode 4 bitmap", 4, 0, 0, 0, 512, true},
      {"tile 511 beside a mode 3 bitmap", 3, 0, 0, 0, 511, false},
      {"tile 100 in mode 2", 2, 0, 0, 0, 100, true},
  };
  for (const Case& c : cases) {
    RasterScene s = object_scene(static_cast<uint16_t>(c.video_mode));
    // The tile the entry names is filled in every case, so an undrawn object is due to a skip rule
    // and not to empty tile data. No background is enabled that could cover it.
    s.fill_tile4(kObjTiles + c.tile * 32, 1);
    s.set_obj_color(1, bgr(31, 31, 31));
    s.set_obj(5, static_cast<uint16_t>(attr0(10, c.shape, c.mode) | c.a0_extra), attr1(20), attr2(c.tile));
    EXPECT_EQ(lit(s, 20, 10), c.drawn) << c.what;
  }
}

TEST(RasterObj, EveryEntryOnALineIsDrawnWithoutALimit) {
  RasterScene s = object_scene();
  // Tile 0: only texel column 0 is opaque, so object n shows at column n.
  for (unsigned y = 0; y < 8; ++y) s.set_tile4_pixel(kObjTiles, 0, y, 1);
  for (unsigned b = 0; b < 16; ++b) s.set_obj_color(b * 16 + 1, bgr(31, b, 0));
  // Neighbours overlap by seven transparent columns, so each object must also let the entries
  // behind it through. Object 17 shows at column 67 in bank 1, as bgr(31, 1, 0).
  for (unsigned n = 0; n < 128; ++n)
    s.set_obj(n, attr0(40), attr1(static_cast<int>(n) + 50), attr2(0, 0, n % 16));
  const std::vector<uint8_t> row = s.render_line(44);
  for (unsigned n = 0; n < 128; ++n) {
    const unsigned x = n + 50;
    ASSERT_EQ((Rgb{row[x * 3], row[x * 3 + 1], row[x * 3 + 2]}), rgb_of(bgr(31, n % 16, 0)))
        << "object " << n;
  }
}

TEST(RasterObj, TileRowsFollowTheMapping) {
  // A 16-colour 32 x 16 object: its second tile row starts at unit first + 4
  // in one-dimensional mapping and at first + 32 in two-dimensional mapping.
  // 256-colour tiles take two units each.
  struct Case {
    bool one_d;
    bool color256;
    // A row of four tiles takes 4 units, or 8 with 256 colours, giving 104 and 108 from tile 100.
    // Two-dimensional mapping steps 32 units whatever the colour depth, giving 132.
    unsigned second_row_first_unit;
  };
  const Case cases[] = {{true, false, 104}, {false, false, 132}, {true, true, 108}, {false, true, 132}};
  for (const Case& c : cases) {
    RasterScene s = object_scene(c.one_d ? 0x40 : 0);
    const unsigned step = c.color256 ? 2 : 1;
    // Each of the four tiles gets its own index, so a wrong step along the row shows up as a wrong
    // colour and not just as a missing pixel.
    for (unsigned i = 0; i < 4; ++i) {
      const uint32_t addr = kObjTiles + (c.second_row_first_unit + i * step) * 32;
      if (c.color256) {
        s.fill_tile8(addr, 2 + i);
      } else {
        s.fill_tile4(addr, 2 + i);
      }
      s.set_obj_color(2 + i, bgr(0, 10 + i, 0));
    }
    s.set_obj(0, static_cast<uint16_t>(attr0(30, 1) | (c.color256 ? 0x2000 : 0)), attr1(60, 2), attr2(100));
    for (unsigned i = 0; i < 4; ++i) {
      EXPECT_EQ(s.pixel(60 + 8 * i + 3, 38), rgb_of(bgr(0, 10 + i, 0)))
          << (c.one_d ? "1D" : "2D") << (c.color256 ? " 256-colour" : " 16-colour") << " tile column " << i;
    }
    EXPECT_EQ(s.pixel(60, 30), rgb_of(kBackdrop)) << "the first tile row is empty";
  }
}

TEST(RasterObj, TileDataPastVramIsTransparent) {
  RasterScene s = object_scene();
  s.fill_tile4(kObjTiles + 1023 * 32, 1);  // the last unit; the next would be 0x18000
  s.set_obj_color(1, bgr(31, 31, 31));
  // The 16 x 16 object takes columns 0-7 from unit 1023 and would take columns 8-15 from unit
  // 1024, beyond the end of video memory.
  s.set_obj(0, attr0(0), attr1(0, 1), attr2(1023));
  EXPECT_TRUE(lit(s, 7, 0));
  EXPECT_FALSE(lit(s, 8, 0));
}

TEST(RasterObj, RegularObjectFlips) {
  struct Case {
    bool hflip, vflip;
    unsigned x, line;
  };
  const Case cases[] = {
      {false, false, 41, 22}, {true, false, 46, 22}, {false, true, 41, 25}, {true, true, 46, 25}};
  for (const Case& c : cases) {
    RasterScene s = object_scene();
    s.set_tile4_pixel(kObjTiles + 7 * 32, 1, 2, 3);
    s.set_obj_color(3, bgr(31, 0, 31));
    s.set_obj(0, attr0(20),
              static_cast<uint16_t>(attr1(40) | (c.hflip ? 0x1000 : 0) | (c.vflip ? 0x2000 : 0)), attr2(7));
    for (unsigned line = 20; line < 28; ++line) {
      for (unsigned x = 40; x < 48; ++x) {
        ASSERT_EQ(lit(s, x, line), x == c.x && line == c.line)
            << "hflip " << c.hflip << " vflip " << c.vflip << " at " << x << "," << line;
      }
    }
  }
}

// An 8 x 8 256-colour affine object at (40, 20) whose texel (x, y) has
// colour index 1 + x + 8y.
RasterScene coded_affine_object(bool double_size, int16_t pa, int16_t pd) {
  RasterScene s = object_scene();
  for (unsigned y = 0; y < 8; ++y) {
    for (unsigned x = 0; x < 8; ++x) s.set_tile8_pixel(kObjTiles + 10 * 32, x, y, 1 + x + 8 * y);
  }
  // The pair (i & 31, i >> 5) differs for each of the 64 indices, so a colour identifies one
  // texel. The fixed 20 keeps them all apart from the backdrop.
  for (unsigned i = 1; i <= 64; ++i) s.set_obj_color(i, bgr(i & 31, i >> 5, 20));
  // Parameters are 8.8 fixed point, so 256 is 1.0. They are texel steps per screen pixel: 128
  // doubles the size and 512 halves it.
  s.set_obj_affine(3, pa, 0, 0, pd);
  // 0x2000 selects 256 colours, 0x100 affine mode and 0x200 the doubled box. The 3 << 9 in
  // attribute 1 picks the parameter set written above.
  s.set_obj(0, static_cast<uint16_t>(attr0(20) | 0x2000 | 0x100 | (double_size ? 0x200 : 0)),
            static_cast<uint16_t>(attr1(40) | 3 << 9), attr2(10));
  return s;
}

Rgb texel(unsigned x, unsigned y) {
  // Must stay the same formula as in coded_affine_object, or the comparisons lose their meaning.
  // Texel (3, 2) has index 20.
  const unsigned i = 1 + x + 8 * y;
  return rgb_of(bgr(i & 31, i >> 5, 20));
}

TEST(RasterObj, DoubleSizeIdentityCentresTheImageInTwiceTheBox) {
  // The doubled box spans 40..55 by 20..35 with its centre at (48, 28). The image starts four
  // pixels before the centre, at (44, 24), and ends at (51, 31).
  RasterScene s = coded_affine_object(true, 256, 256);
  EXPECT_EQ(s.pixel(44, 24), texel(0, 0));
  EXPECT_EQ(s.pixel(51, 31), texel(7, 7));
  EXPECT_EQ(s.pixel(47, 26), texel(3, 2));
  EXPECT_FALSE(lit(s, 43, 24));
  EXPECT_FALSE(lit(s, 52, 24));
  EXPECT_FALSE(lit(s, 44, 23));
  EXPECT_FALSE(lit(s, 44, 32));
}

TEST(RasterObj, AffineObjectsSampleAroundTheCentre) {
  // Twice the size horizontally, half vertically, in its own 8 x 8 box:
  // box column k reads texel 4 + floor((k - 4) / 2), box line d reads
  // 4 + 2 * (d - 4), so only lines 22..25 fall inside the image.
  RasterScene s = coded_affine_object(false, 128, 512);
  EXPECT_EQ(s.pixel(40, 22), texel(2, 0));
  // Column 1 gives 4 + floor(-3 / 2) = 2. Rounding towards zero would give 3, so this pixel checks
  // that negative offsets round down.
  EXPECT_EQ(s.pixel(41, 22), texel(2, 0));
  EXPECT_EQ(s.pixel(42, 22), texel(3, 0));
  EXPECT_EQ(s.pixel(47, 23), texel(5, 2));
  EXPECT_EQ(s.pixel(44, 25), texel(4, 6));
  EXPECT_FALSE(lit(s, 44, 21));
  EXPECT_FALSE(lit(s, 44, 26));
  EXPECT_FALSE(lit(s, 48, 23)) << "the box is not doubled";
}

TEST(RasterObj, PriorityOrdersObjectsAndBackgrounds) {
  RasterScene s = object_scene(0x0100);
  s.solid_text_layer(0, 1, bgr(9, 9, 9));
  for (unsigned b = 1; b <= 3; ++b) {
    s.fill_tile4(kObjTiles + b * 32, 1);
    s.set_obj_color(b * 16 + 1, bgr(10 * b, 0, 0));
  }
  // Entry 10 covers columns 0-7 and entry 20 columns 4-11, so they meet at column 5. Each uses its
  // own tile and bank, so the colour tells which one won.
  s.set_obj(10, attr0(0), attr1(0), attr2(1, 1, 1));
  s.set_obj(20, attr0(0), attr1(4), attr2(2, 1, 2));
  EXPECT_EQ(s.pixel(5, 0), rgb_of(bgr(10, 0, 0))) << "equal priority: the lower OAM index is in front";
  EXPECT_EQ(s.pixel(0, 0), rgb_of(bgr(10, 0, 0))) << "an object is in front of a background of its priority";

  s.set_obj(5, attr0(0), attr1(2), attr2(3, 2, 3));
  EXPECT_EQ(s.pixel(3, 0), rgb_of(bgr(10, 0, 0))) << "priority 2 is behind priority 1 whatever the index";
  // Entry 10 drops to priority 2. Column 0 is covered by no other entry set here, so only the
  // background can replace it.
  s.set_obj(10, attr0(0), attr1(0), attr2(1, 2, 1));
  EXPECT_EQ(s.pixel(0, 0), rgb_of(bgr(9, 9, 9))) << "priority 2 is behind a priority 1 background";
}

TEST(RasterObj, BitmapSitsBehindObjectsOfItsPriority) {
  // Uses a plain scene because BG2 must be on (0x0400) in mode 3. Tile 600 is above the 512 limit,
  // so both objects can be drawn.
  RasterScene s;
  s.dispcnt = 3 | 0x0400 | 0x1000;
  s.set_bgcnt(2, 1);
  s.set_affine(2, 256, 0, 0, 256, 0, 0);
  s.fill_tile4(kObjTiles + 600 * 32, 1);
  s.set_obj_color(1, bgr(31, 0, 0));
  s.set_obj(127, attr0(0), attr1(0), attr2(600, 1));
  s.set_obj(126, attr0(0), attr1(8), attr2(600, 2));
  EXPECT_EQ(s.pixel(0, 0), rgb_of(bgr(31, 0, 0)));
  // The priority 2 object would show red here if the bitmap let it through; black proves that a
  // zero bitmap pixel still covers it.
  EXPECT_EQ(s.pixel(8, 0), (Rgb{0, 0, 0}));
}

TEST(RasterObj, ObjectWindowMarksOpaqueTexelsOfWindowObjectsOnly) {
  RasterScene s = object_scene(0x8000);
  // Tile 4 has texel columns 0-3 opaque, 4-7 transparent.
  for (unsigned y = 0; y < 8; ++y) {
    for (unsigned x = 0; x < 4; ++x) s.set_tile4_pixel(kObjTiles + 4 * 32, x, y, 1);
  }
  s.fill_tile4(kObjTiles + 5 * 32, 1);
  s.set_obj(0, attr0(10, 0, 2), attr1(20), attr2(4));                                 // window object
  s.set_obj(1, attr0(10, 0, 0), attr1(40), attr2(5));                                 // normal object
  s.set_obj(2, static_cast<uint16_t>(attr0(10, 0, 2) | 0x200), attr1(60), attr2(5));  // hidden
  s.set_obj(3, attr0(10, 0, 2), attr1(236), attr2(5));                                // runs off the right
  s.set_obj_affine(0, 256, 0, 0, 256);
  s.set_obj(4, static_cast<uint16_t>(attr0(6, 0, 2) | 0x300), attr1(80), attr2(5));  // affine, double

  bool mask[240] = {};
  // A mark set beforehand must survive: the function only adds marks, so its caller has to clear
  // the mask first.
  mask[100] = true;
  gba::mark_obj_window_scanline(mask, 12, s.dispcnt, 0, s.vram.data(), s.oam.data());
  std::vector<int> marked;
  for (int x = 0; x < 240; ++x) {
    if (mask[x]) marked.push_back(x);
  }
  const std::vector<int> expected = {20, 21, 22, 23, 84, 85, 86, 87, 88, 89, 90, 91, 100, 236, 237, 238, 239};
  EXPECT_EQ(marked, expected);

  bool bitmap_mask[240] = {};
  gba::mark_obj_window_scanline(bitmap_mask, 12, 3, 0, s.vram.data(), s.oam.data());
  for (bool m : bitmap_mask) ASSERT_FALSE(m) << "tiles below 512 do not mark in the bitmap modes";
}

TEST(RasterObj, WindowObjectsAreNeverDrawn) {
  RasterScene s = object_scene(0x8000);
  // Register 0x4A holds the enables outside the windows and inside the object window. All are
  // switched on, so the window mask cannot be what hides the object.
  s.set_io16(0x4A, 0x3F3F);
  s.fill_tile4(kObjTiles + 5 * 32, 1);
  s.set_obj_color(1, bgr(31, 31, 31));
  s.set_obj(0, attr0(10, 0, 2), attr1(20), attr2(5));
  EXPECT_FALSE(lit(s, 20, 10));
}

TEST(RasterObj, ForeignHooksStartEmptyAndClearTogether) {
  namespace fp = gba::foreign_presentation_internal;
  // Relies on every earlier test in the process having left the hooks clear.
  EXPECT_EQ(fp::background(), nullptr);
  EXPECT_EQ(fp::obj_focus(), nullptr);
  EXPECT_EQ(fp::screen_overlay(), nullptr);

  const uint16_t colors[1] = {};
  const gba::GbaForeignObjFocusTransform focus{};
  fp::set_background(colors);
  fp::set_obj_focus(&focus);
  // The hook keeps the caller's pointer and makes no copy, so the data must outlive its use.
  EXPECT_EQ(fp::background(), colors);
  EXPECT_EQ(fp::g_foreign_obj_focus, &focus);
  fp::clear();
  EXPECT_EQ(fp::background(), nullptr);
  EXPECT_EQ(fp::obj_focus(), nullptr);
  EXPECT_EQ(fp::screen_overlay(), nullptr);
}

TEST(RasterObj, FocusTransformChecks) {
  // Tag 9 with everything else zero is accepted, so each rejected case below fails only through
  // the fields it changes.
  auto base = [] {
    gba::GbaForeignObjFocusTransform f{};
    f.tag = 9;
    return f;
  };
  struct Case {
    const char* what;
    void (*change)(gba::GbaForeignObjFocusTransform&);
    bool valid;
  };
  const Case cases[] = {
      {"bare record", [](gba::GbaForeignObjFocusTransform&) {}, true},
      {"tag 8", [](gba::GbaForeignObjFocusTransform& f) { f.tag = 8; }, false},
      {"half width 241", [](gba::GbaForeignObjFocusTransform& f) { f.half_width = 241; }, false},
      {"scale 300",
       [](gba::GbaForeignObjFocusTransform& f) {
         // A scale other than the zero default needs tile selection (flag 4) and a first range.
         // Both are given here, so only the value 300 can be refused.
         f.flags = 4;
         f.first_tile_count = 1;
         f.scale = 300;
       },
       false},
      {"scale 200 without tile selection", [](gba::GbaForeignObjFocusTransform& f) { f.scale = 200; }, false},
      {"scale 200 with tile selection",
       [](gba::GbaForeignObjFocusTransform& f) {
         f.flags = 4;
         f.first_tile_count = 1;
         f.scale = 200;
       },
       true},
      {"keep mask without tile selection", [](gba::GbaForeignObjFocusTransform& f) { f.flags = 32; }, false},
      {"flags above 63", [](gba::GbaForeignObjFocusTransform& f) { f.flags = 64; }, false},
      {"tile selection without a first range", [](gba::GbaForeignObjFocusTransform& f) { f.flags = 4; },
       false},
      {"first range past 1024",
       [](gba::GbaForeignObjFocusTransform& f) {
         f.flags = 4;
         // 1000 + 30 = 1030 runs past the 1024 tile units.
         f.first_tile_start = 1000;
         f.first_tile_count = 30;
       },
       false},
      {"second range past 1024",
       [](gba::GbaForeignObjFocusTransform& f) {
         f.flags = 4;
         f.first_tile_count = 1;
         f.second_tile_start = 1024;
         f.second_tile_count = 1;
       },
       false},
      {"background focus without enable", [](gba::GbaForeignObjFocusTransform& f) { f.bg_layer_mask = 1; },
       false},
      {"complete background focus",
       [](gba::GbaForeignObjFocusTransform& f) {
         f.bg_layer_mask = 1;
         f.bg_enable = 1;
         f.map_width = 4;
         f.map_height = 4;
         // 200 + 40 = 240 just fits the line; the next case starts at 201, reaches 241 and is
         // refused.
         f.screen_x = 200;
         f.screen_width = 40;
         f.screen_height = 8;
       },
       true},
      {"screen rectangle past 240",
       [](gba::GbaForeignObjFocusTransform& f) {
         f.bg_layer_mask = 1;
         f.bg_enable = 1;
         f.map_width = 4;
         f.map_height = 4;
         f.screen_x = 201;
         f.screen_width = 40;
         f.screen_height = 8;
       },
       false},
      {"reserved field set", [](gba::GbaForeignObjFocusTransform& f) { f.reserved1 = 1; }, false},
  };
  for (const Case& c : cases) {
    gba::GbaForeignObjFocusTransform f = base();
    c.change(f);
    EXPECT_EQ(gba::valid_foreign_obj_focus(&f), c.valid) << c.what;
  }
  EXPECT_FALSE(gba::valid_foreign_obj_focus(nullptr));
}

TEST(RasterObj, ObjectsAreUntouchedWithoutAValidFocusTransform) {
  namespace fp = gba::foreign_presentation_internal;
  // The result for an object left alone: 256 in the upper 32 bits and zero in the lower.
  constexpr uint64_t kUntouched = uint64_t{256} << 32;
  int x = -12, y = 150;
  // The coordinates go in by pointer and could be changed in place, so they are checked afterwards
  // as well as the result.
  EXPECT_EQ(gba::apply_foreign_obj_focus(&x, &y, 16, 16, 5, true, 3), kUntouched);
  EXPECT_EQ(x, -12);
  EXPECT_EQ(y, 150);
  EXPECT_EQ(gba::apply_foreign_obj_focus(nullptr, &y, 16, 16, 5, true, 3), kUntouched);
  EXPECT_EQ(gba::apply_foreign_obj_focus(&x, &y, 0, 16, 5, true, 3), kUntouched);

  gba::GbaForeignObjFocusTransform wrong_tag{};
  wrong_tag.tag = 8;
  wrong_tag.half_width = 240;
  wrong_tag.half_height = 160;
  wrong_tag.flags = 16;  // would hide everything inside, were it valid
  fp::set_obj_focus(&wrong_tag);
  EXPECT_EQ(gba::apply_foreign_obj_focus(&x, &y, 16, 16, 5, true, 3), kUntouched);
  RasterScene s = object_scene();
  s.fill_tile4(kObjTiles + 32, 1);
  s.set_obj(0, attr0(10), attr1(20), attr2(1));
  EXPECT_TRUE(lit(s, 20, 10));
  // The hook points at a local record, so it must be cleared before the test returns. The EXPECT
  // checks carry on after a failure, so this line is still reached.
  fp::clear();
}

}  // namespace
