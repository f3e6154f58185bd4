// Colour effects: the channel arithmetic with its six-bit green, the
// coefficient clamps, and which pair of candidates an effect applies to.
#include <gtest/gtest.h>

#include "gba/raster_scenes.h"
#include "gba/video/gba_ppu_effects.h"

namespace {

using gba::scenes::bgr;
using gba::scenes::RasterScene;
using gba::scenes::Rgb;
using gba::scenes::rgb_of;

TEST(RasterEffects, ChannelArithmetic) {
  enum Op { kAlpha, kBrighten, kDarken };
  struct Case {
    const char* what;
    Op op;
    uint16_t a, b;
    unsigned e1, e2;
    uint16_t expected;
  };
  const uint16_t white = bgr(31, 31, 31);
  const Case cases[] = {
      {"alpha 16 + 16 of white clamps to white", kAlpha, white, white, 16, 16, white},
      {"alpha rounds half up", kAlpha, bgr(1, 0, 1), 0, 8, 0, bgr(1, 0, 1)},
      {"alpha mixes each channel", kAlpha, bgr(31, 16, 0), bgr(0, 0, 24), 8, 8, bgr(16, 8, 12)},
      {"green with bit 15 keeps its half step", kAlpha, 0x8000 | bgr(0, 1, 0), 0, 8, 8, bgr(0, 1, 0)},
      {"green without bit 15 rounds away", kAlpha, bgr(0, 1, 0), 0, 8, 8, bgr(0, 0, 0)},
      {"brighten 16 gives white", kBrighten, bgr(3, 9, 27), 0, 16, 0, white},
      {"brighten 0 changes nothing", kBrighten, bgr(3, 9, 27), 0, 0, 0, bgr(3, 9, 27)},
      {"brighten rounds with 8", kBrighten, bgr(1, 0, 1), 0, 8, 0, bgr(16, 16, 16)},
      {"darken 16 gives black", kDarken, bgr(3, 9, 27), 0, 16, 0, 0},
      {"darken 0 changes nothing", kDarken, bgr(3, 9, 27), 0, 0, 0, bgr(3, 9, 27)},
      {"darken rounds with 7: a channel of 1 stays", kDarken, bgr(1, 0, 1), 0, 8, 0, bgr(1, 0, 1)},
      {"darken of green 1 (six-bit 2) drops to 0", kDarken, bgr(0, 1, 0), 0, 8, 0, 0},
  };
  for (const Case& c : cases) {
    uint16_t got = 0;
    switch (c.op) {
      case kAlpha:
        got = gba::blend_alpha(c.a, c.b, c.e1, c.e2);
        break;
      case kBrighten:
        got = gba::brighten(c.a, c.e1);
        break;
      case kDarken:
        got = gba::darken(c.a, c.e1);
        break;
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(RasterEffects, CoefficientsClampAtSixteen) {
  RasterScene s;
  s.set_blend(0x00C0, 20, 31, 17);
  const gba::ColorEffects fx = gba::ColorEffects::from_io(s.io.data());
  EXPECT_EQ(fx.effect, 3);
  EXPECT_EQ(fx.eva, 16);
  EXPECT_EQ(fx.evb, 16);
  EXPECT_EQ(fx.evy, 16);
  s.set_blend(0, 0x3F, 0xE5, 0xE7);  // bits above the five-bit fields are ignored
  const gba::ColorEffects low = gba::ColorEffects::from_io(s.io.data());
  EXPECT_EQ(low.eva, 16);
  EXPECT_EQ(low.evb, 5);
  EXPECT_EQ(low.evy, 7);
}

TEST(RasterEffects, Bit15GreenThroughALine) {
  for (bool bit15 : {true, false}) {
    RasterScene s;
    s.dispcnt = 0x0100;
    s.solid_text_layer(0, 0, static_cast<uint16_t>((bit15 ? 0x8000 : 0) | bgr(0, 1, 0)));
    s.set_blend(0x0001 | 1 << 6 | 1 << 13, 8, 8);  // BG0 over the black backdrop
    EXPECT_EQ(s.pixel(0, 0), (Rgb{0, static_cast<uint8_t>(bit15 ? 8 : 0), 0})) << "bit 15 " << bit15;
  }
}

// BG0 of priority 1 in one colour with object 0 (8 x 8 at column 0, line 0)
// in front of it.
RasterScene object_over_bg0(unsigned obj_mode, uint16_t bldcnt, unsigned evy = 8) {
  RasterScene s;
  s.dispcnt = 0x0100 | 0x1000;
  s.set_bg_color(0, bgr(0, 0, 0));
  s.solid_text_layer(0, 1, bgr(0, 0, 16));
  s.fill_tile4(0x10000 + 32, 1);
  s.set_obj_color(1, bgr(16, 0, 0));
  s.set_obj(0, static_cast<uint16_t>(obj_mode << 10), 0, 1);
  s.set_blend(bldcnt, 8, 8, evy);
  return s;
}

TEST(RasterEffects, SemiTransparentObjectBlendsWhateverTheEffect) {
  for (unsigned effect = 0; effect < 4; ++effect) {
    const RasterScene s = object_over_bg0(1, static_cast<uint16_t>(effect << 6 | 1 << 8));
    EXPECT_EQ(s.pixel(0, 0), rgb_of(bgr(8, 0, 8))) << "effect " << effect;
  }
}

TEST(RasterEffects, SemiTransparentObjectFallsBackToBrightness) {
  struct Case {
    unsigned effect;
    uint16_t expected;
  };
  // BG0 is not a second target, so nothing can be blended.
  const Case cases[] = {{0, bgr(16, 0, 0)}, {1, bgr(16, 0, 0)}, {2, bgr(24, 16, 16)}, {3, bgr(8, 0, 0)}};
  for (const Case& c : cases) {
    const RasterScene s = object_over_bg0(1, static_cast<uint16_t>(c.effect << 6));
    EXPECT_EQ(s.pixel(0, 0), rgb_of(c.expected)) << "effect " << c.effect;
  }
}

TEST(RasterEffects, NormalObjectIsNeverAFirstTarget) {
  for (unsigned effect = 1; effect < 4; ++effect) {
    const RasterScene s = object_over_bg0(0, static_cast<uint16_t>(1 << 4 | effect << 6 | 1 << 8));
    EXPECT_EQ(s.pixel(0, 0), rgb_of(bgr(16, 0, 0))) << "effect " << effect;
  }
}

TEST(RasterEffects, TwoSemiTransparentObjectsDoNotBlendWithEachOther) {
  for (unsigned effect : {0u, 1u, 3u}) {
    RasterScene s = object_over_bg0(1, static_cast<uint16_t>(effect << 6 | 1 << 8 | 1 << 12));
    s.fill_tile4(0x10000 + 64, 2);
    s.set_obj_color(2, bgr(0, 16, 0));
    s.set_obj(1, 1 << 10, 0, 2);  // behind object 0
    const uint16_t expected = effect == 3 ? bgr(8, 0, 0) : bgr(16, 0, 0);
    EXPECT_EQ(s.pixel(0, 0), rgb_of(expected)) << "effect " << effect;
  }
}

TEST(RasterEffects, ObjectBehindABackgroundServesAsItsSecondTarget) {
  RasterScene s = object_over_bg0(0, 0x0001 | 1 << 6 | 1 << 12);
  s.set_bgcnt(0, 28 << 8);          // BG0 now priority 0
  s.set_obj(0, 0, 0, 1 | 1 << 10);  // object priority 1: behind BG0, in front of the backdrop
  EXPECT_EQ(s.pixel(0, 0), rgb_of(bgr(8, 0, 8)));
  EXPECT_EQ(s.pixel(8, 0), rgb_of(bgr(0, 0, 16))) << "the backdrop is not a second target";
}

TEST(RasterEffects, AlphaNeedsASecondTargetBehind) {
  RasterScene s;
  s.dispcnt = 0x0300;
  s.solid_text_layer(0, 0, bgr(16, 0, 0));
  s.solid_text_layer(1, 1, bgr(0, 0, 16));
  s.set_blend(0x0001 | 1 << 6, 8, 8);
  EXPECT_EQ(s.pixel(0, 0), rgb_of(bgr(16, 0, 0)));
  s.set_blend(0x0001 | 1 << 6 | 1 << 9, 8, 8);
  EXPECT_EQ(s.pixel(0, 0), rgb_of(bgr(8, 0, 8)));
}

TEST(RasterEffects, BackdropCanBeAFirstTarget) {
  RasterScene s;
  s.set_bg_color(0, bgr(0, 0, 0));
  s.set_blend(1 << 5 | 2 << 6, 0, 0, 16);
  EXPECT_EQ(s.pixel(100, 100), rgb_of(bgr(31, 31, 31)));
  s.set_blend(1 << 4 | 2 << 6, 0, 0, 16);
  EXPECT_EQ(s.pixel(100, 100), rgb_of(bgr(0, 0, 0)));
}

// A line with nothing but the backdrop (no layer shown, or only layers whose
// tiles are transparent, and no object) is drawn in one colour, or in two
// where a window lets the effect through in some columns only.
TEST(RasterEffects, BackdropAloneTakesTheEffectWhereTheWindowLetsItThrough) {
  const uint16_t color = bgr(6, 13, 20);
  const Rgb plain = rgb_of(color);
  const Rgb bright = rgb_of(gba::brighten(color, 8));
  const Rgb dark = rgb_of(gba::darken(color, 8));
  struct Case {
    const char* what;
    uint16_t dispcnt;
    uint16_t bldcnt;
    bool window;
    Rgb inside, outside;  // columns 40..79 and the others
  };
  const Case cases[] = {
      {"brighten everywhere", 0x0000, 1 << 5 | 2 << 6, false, bright, bright},
      {"darken everywhere", 0x0000, 1 << 5 | 3 << 6, false, dark, dark},
      {"alpha finds nothing to blend with", 0x0000, 1 << 5 | 1 << 6 | 0x3F00, false, plain, plain},
      {"not a first target", 0x0000, 1 << 0 | 2 << 6, false, plain, plain},
      {"brighten inside the window only", 0x2000, 1 << 5 | 2 << 6, true, bright, plain},
      {"a transparent layer and the window", 0x2100, 1 << 5 | 2 << 6, true, bright, plain},
      {"transparent layers, objects on", 0x1F00, 1 << 5 | 3 << 6, false, dark, dark},
  };
  for (const Case& c : cases) {
    RasterScene s;
    s.dispcnt = c.dispcnt;
    s.set_bg_color(0, color);
    s.set_blend(c.bldcnt, 8, 8, 8);
    if (c.window) {
      s.set_window(0, 40, 80, 0, 160);
      s.set_io16(0x48, 0x003F);  // inside: everything with the effect
      s.set_io16(0x4A, 0x001F);  // outside: no effect
    }
    // Every object hidden, so that objects on leaves the lines empty.
    for (unsigned n = 0; n < 128; ++n) s.set_obj(n, 0x0200, 0, 0);
    // Every column of the row: a one-colour row is written in repeating
    // blocks of bytes, so a column anywhere could go wrong alone.
    for (unsigned line : {0u, 77u, 159u}) {
      const std::vector<uint8_t> row = s.render_line(line);
      for (unsigned x = 0; x < 240; ++x) {
        const bool inside = x >= 40 && x < 80;
        const Rgb want = inside ? c.inside : c.outside;
        ASSERT_EQ((Rgb{row[3 * x], row[3 * x + 1], row[3 * x + 2]}), want)
            << c.what << ", line " << line << ", x " << x;
      }
    }
  }
}

}  // namespace
