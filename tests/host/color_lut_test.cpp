/*
 * Builds ColorLut objects for the different screen kinds and compares their contents and mappings
 * with fixed or cross-checked values. The helpers read one table entry or compare two whole
 * tables, and the later tests use those entries as the reference for map_rgb888 and
 * map_packed8888. A table index holds red in its low five bits, then green, then blue. The raw
 * kind has no table, so it is checked by its output alone, and the table helpers must not be used
 * on it.
 */
#include "host/color_lut.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using korvane::runtime::ColorLut;
using korvane::runtime::ColorSettings;
using korvane::runtime::screen_kind_from_name;
using korvane::runtime::ScreenKind;
using korvane::runtime::UploadPixelOrder;

using Rgb = std::array<int, 3>;

// Entries are three consecutive bytes in red, green, blue order, so index 31 starts at byte 93.
// The table must exist, which rules out the raw kind, and index must stay within 0 to 32767.
Rgb entry(const ColorLut& lut, int index) {
  const std::uint8_t* e = lut.rgb_table() + index * 3;
  return {e[0], e[1], e[2]};
}

ColorSettings settings(ScreenKind kind, double strength = -1.0, std::uint32_t target = 0) {
  return ColorSettings{kind, strength, target};
}

// Compares the RGB tables only; an upload table and its order do not count. Both objects need a
// table, since memcmp must not get a null pointer.
bool same_table(const ColorLut& a, const ColorLut& b) {
  return std::memcmp(a.rgb_table(), b.rgb_table(), ColorLut::kEntries * 3) == 0;
}

TEST(ColorLut, ClassicGivesKnownColours) {
  const ColorLut lut(settings(ScreenKind::classic));
  ASSERT_NE(lut.rgb_table(), nullptr);
  EXPECT_FALSE(lut.identity());
  EXPECT_EQ(entry(lut, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(entry(lut, 32767), (Rgb{252, 238, 242}));
  // Index 31 is full red with no green or blue, yet all three output channels are non-zero: the
  // classic kind mixes channels rather than scaling each one alone.
  EXPECT_EQ(entry(lut, 31), (Rgb{232, 53, 111}));
}

TEST(ColorLut, PanelKindsGiveKnownBlackAndWhite) {
  struct Case {
    ScreenKind kind;
    double strength;
    Rgb black;
    Rgb white;
  };
  // Both unlit rows expect the same end points for strength -1 and 0. A later test expects those
  // two tables to differ, so black and white alone cannot show whether strength was applied.
  const Case cases[] = {
      {ScreenKind::unlit, -1.0, {66, 66, 66}, {245, 245, 245}},
      {ScreenKind::unlit, 0.0, {66, 66, 66}, {245, 245, 245}},
      {ScreenKind::frontlit, -1.0, {48, 48, 48}, {245, 245, 245}},
      {ScreenKind::backlit, -1.0, {7, 7, 7}, {248, 248, 248}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << " strength " << c.strength);
    const ColorLut lut(settings(c.kind, c.strength));
    ASSERT_NE(lut.rgb_table(), nullptr);
    EXPECT_EQ(entry(lut, 0), c.black);
    EXPECT_EQ(entry(lut, 32767), c.white);
  }
}

TEST(ColorLut, GreyStaysGreyForPanelKindsOnBothTargets) {
  for (ScreenKind kind : {ScreenKind::unlit, ScreenKind::frontlit, ScreenKind::backlit}) {
    for (std::uint32_t target : {0u, 1u}) {
      const ColorLut lut(settings(kind, -1.0, target));
      for (int level = 0; level < 32; ++level) {
        // Puts the same level in all three fields: level 1 gives 1 + 32 + 1024 = 1057, and level
        // 31 gives 32767, the last entry.
        const Rgb e = entry(lut, level | level << 5 | level << 10);
        EXPECT_TRUE(e[0] == e[1] && e[1] == e[2])
            << "kind " << static_cast<int>(kind) << " target " << target << " level " << level << ": " << e[0]
            << "," << e[1] << "," << e[2];
      }
    }
  }
}

TEST(ColorLut, SettingsOutsideTheirRangeActLikeTheNearestMeaningfulOne) {
  // Strength above 1 counts as 1, and every target but 1 means sRGB.
  EXPECT_TRUE(
      same_table(ColorLut(settings(ScreenKind::unlit, 7.5)), ColorLut(settings(ScreenKind::unlit, 1.0))));
  EXPECT_TRUE(same_table(ColorLut(settings(ScreenKind::frontlit, -1.0, 2)),
                         ColorLut(settings(ScreenKind::frontlit, -1.0, 0))));
  // Strength matters only to unlit and frontlit.
  EXPECT_FALSE(
      same_table(ColorLut(settings(ScreenKind::unlit, 0.0)), ColorLut(settings(ScreenKind::unlit, -1.0))));
  EXPECT_TRUE(same_table(ColorLut(settings(ScreenKind::backlit, 0.0)),
                         ColorLut(settings(ScreenKind::backlit, -1.0))));
  // The classic kind must ignore the target as well as the strength, so 0.3 with target 1 has to
  // equal the defaults.
  EXPECT_TRUE(
      same_table(ColorLut(settings(ScreenKind::classic, 0.3, 1)), ColorLut(settings(ScreenKind::classic))));
  // Display P3 primaries change saturated colours.
  const ColorLut srgb(settings(ScreenKind::backlit, -1.0, 0));
  const ColorLut p3(settings(ScreenKind::backlit, -1.0, 1));
  // Index 992 is 31 << 5, full green alone. A grey would not do here, because greys stay grey on
  // both targets.
  EXPECT_NE(entry(p3, 992), entry(srgb, 992));
}

TEST(ColorLut, PixelsMapThroughTheTopFiveBitsOfEachChannel) {
  const ColorLut lut(settings(ScreenKind::classic));
  // Four pixels, of which the first two must share an entry: 248 >> 3 is 31 like 255 >> 3, and 7
  // >> 3 is 0, so both reach index 31. Pure green gives 992 and pure blue 31744.
  const std::vector<std::uint8_t> src = {255, 0, 0, 248, 7, 7, 0, 255, 0, 0, 0, 255};
  std::vector<std::uint8_t> dst(src.size(), 0xAA);
  lut.map_rgb888(src.data(), dst.data(), 2, 2);
  const int indices[] = {31, 31, 992, 31744};
  for (int p = 0; p < 4; ++p) {
    EXPECT_EQ((Rgb{dst[p * 3], dst[p * 3 + 1], dst[p * 3 + 2]}), entry(lut, indices[p])) << "pixel " << p;
  }

  // The same pixels go through as one row of four instead of two rows of two, with source and
  // destination being one buffer. Equal output shows that rows follow each other without padding
  // and that mapping in place works.
  std::vector<std::uint8_t> in_place = src;
  lut.map_rgb888(in_place.data(), in_place.data(), 4, 1);
  EXPECT_EQ(in_place, dst);
}

TEST(ColorLut, RawMapsEveryColourToItself) {
  // An upload order is requested on purpose: with no RGB table to build from, the order must still
  // read none afterwards.
  const ColorLut lut(settings(ScreenKind::raw), UploadPixelOrder::argb8888);
  EXPECT_TRUE(lut.identity());
  EXPECT_EQ(lut.rgb_table(), nullptr);
  EXPECT_EQ(lut.upload_order(), UploadPixelOrder::none);

  const std::vector<std::uint8_t> src = {0x12, 0x34, 0x56, 0xFF, 0x01, 0x80};
  std::vector<std::uint8_t> dst(src.size(), 0);
  lut.map_rgb888(src.data(), dst.data(), 2, 1);
  EXPECT_EQ(dst, src);

  std::uint32_t packed[2] = {};
  lut.map_packed8888(src.data(), packed, 2, 1, false);
  // Raw packing keeps all eight bits of a channel, so 0x12, 0x34, 0x56 become 0xFF123456 with
  // opaque alpha. Passing true swaps red and blue, giving 0xFF563412.
  EXPECT_EQ(packed[0], 0xFF123456u);
  EXPECT_EQ(packed[1], 0xFFFF0180u);
  lut.map_packed8888(src.data(), packed, 2, 1, true);
  EXPECT_EQ(packed[0], 0xFF563412u);
  EXPECT_EQ(packed[1], 0xFF8001FFu);
}

TEST(ColorLut, ScreenKindNamesAreExactAndCaseSensitive) {
  const std::pair<const char*, ScreenKind> kinds[] = {{"raw", ScreenKind::raw},
                                                      {"unlit", ScreenKind::unlit},
                                                      {"frontlit", ScreenKind::frontlit},
                                                      {"backlit", ScreenKind::backlit},
                                                      {"classic", ScreenKind::classic}};
  for (const auto& [name, expected] : kinds) {
    // Starts from a kind other than the expected one, so a call that returns true without writing
    // its result fails the next check.
    ScreenKind kind = expected == ScreenKind::raw ? ScreenKind::classic : ScreenKind::raw;
    EXPECT_TRUE(screen_kind_from_name(name, kind)) << name;
    EXPECT_EQ(kind, expected) << name;
  }
  for (const char* name : {"Raw", "RAW", " raw", "raw ", "", "classic\n", "lcd"}) {
    // A rejected name must leave the caller's value as it was, which lets a caller preset a
    // default.
    ScreenKind kind = ScreenKind::backlit;
    EXPECT_FALSE(screen_kind_from_name(name, kind)) << '"' << name << '"';
    EXPECT_EQ(kind, ScreenKind::backlit) << '"' << name << '"';
  }
}

TEST(ColorLut, PackedPixelsPreferAnUploadTableOfTheRequestedOrder) {
  ColorLut lut(settings(ScreenKind::backlit), UploadPixelOrder::argb8888);
  EXPECT_EQ(lut.upload_order(), UploadPixelOrder::argb8888);
  const std::vector<std::uint8_t> src = {255, 0, 0, 0, 128, 255};
  const Rgb a = entry(lut, 31);
  // Index of the second source pixel (0, 128, 255): 128 >> 3 is 16, shifted to 512, plus 31744 for
  // blue, giving 32256.
  const Rgb b = entry(lut, (128 >> 3) << 5 | 31 << 10);
  const auto argb = [](const Rgb& c) { return 0xFF000000u | c[0] << 16 | c[1] << 8 | c[2]; };
  const auto abgr = [](const Rgb& c) { return 0xFF000000u | c[2] << 16 | c[1] << 8 | c[0]; };

  std::uint32_t out[2] = {};
  for (bool want_abgr : {false, true}) {
    lut.map_packed8888(src.data(), out, 2, 1, want_abgr);
    EXPECT_EQ(out[0], want_abgr ? abgr(a) : argb(a));
    EXPECT_EQ(out[1], want_abgr ? abgr(b) : argb(b));
  }

  // Rebuilt in the other order, an ARGB request must pack from the RGB table
  // rather than read ABGR words.
  lut.build_upload_table(UploadPixelOrder::abgr8888);
  EXPECT_EQ(lut.upload_order(), UploadPixelOrder::abgr8888);
  for (bool want_abgr : {false, true}) {
    lut.map_packed8888(src.data(), out, 2, 1, want_abgr);
    EXPECT_EQ(out[0], want_abgr ? abgr(a) : argb(a));
    EXPECT_EQ(out[1], want_abgr ? abgr(b) : argb(b));
  }

  // A request for none does not drop the table already built, so the order stays abgr8888.
  lut.build_upload_table(UploadPixelOrder::none);
  EXPECT_EQ(lut.upload_order(), UploadPixelOrder::abgr8888);
  ColorLut raw(settings(ScreenKind::raw));
  raw.build_upload_table(UploadPixelOrder::abgr8888);
  EXPECT_EQ(raw.upload_order(), UploadPixelOrder::none);
}

TEST(ColorLut, EmptyAreaWritesNothing) {
  for (ScreenKind kind : {ScreenKind::raw, ScreenKind::classic}) {
    const ColorLut lut(settings(kind), UploadPixelOrder::argb8888);
    const std::vector<std::uint8_t> src(3 * 4, 0x40);
    // A negative width must count as empty, just like zero, and not turn into a huge size. The
    // fill patterns reveal a single stray write.
    for (auto [w, h] : {std::pair{0, 4}, std::pair{4, 0}, std::pair{-1, 4}}) {
      std::vector<std::uint8_t> dst(src.size(), 0xEE);
      std::vector<std::uint32_t> packed(4, 0xDEADBEEF);
      lut.map_rgb888(src.data(), dst.data(), w, h);
      lut.map_packed8888(src.data(), packed.data(), w, h, false);
      EXPECT_EQ(dst, std::vector<std::uint8_t>(src.size(), 0xEE)) << w << "x" << h;
      EXPECT_EQ(packed, std::vector<std::uint32_t>(4, 0xDEADBEEF)) << w << "x" << h;
    }
  }
}

TEST(ColorLut, UploadImplementationIsTheFixedDescription) {
  EXPECT_STREQ(ColorLut::upload_implementation(),
               "HLE (fused native texture packing; RGB24 capability fallback)");
}

}  // namespace
