// Line drawing, layer selection by mode, and the text, affine and bitmap
// background layers.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "gba/raster_scenes.h"
#include "gba/video/gba_ppu_render.h"

namespace {

using gba::scenes::bgr;
using gba::scenes::RasterScene;
using gba::scenes::Rgb;
using gba::scenes::rgb_of;

// Checks how single lines are composed: the order of candidate pixels, which layers a video mode
// shows, and how text, affine and bitmap backgrounds find their texels. Nearly all tests build a
// small scene in memory, render a line or a pixel of it and compare colours. This blue fills
// palette entry 0 in many of them, so that a transparent or absent layer can be told from a drawn
// one. Helper scenes give texels colours derived from their position, which turns a wrong address
// into a wrong colour.
constexpr uint16_t kBackdrop = bgr(0, 0, 31);

TEST(RasterBg, CandidatesKeepEveryFieldWhenPacked) {
  // The flags differ between cases so that a swap of the two target bits, or a valid bit fixed at
  // one value, shows up. Colours with bit 15 set and the empty key test that neighbouring fields
  // do not spill into each other.
  const gba::LinePixel cases[] = {
      {0xFFFF, gba::kKeyEmpty, gba::kLayerBackdrop, 1, 1, 1},
      {0x8001, gba::object_key(3, 127), gba::kLayerObj, 1, 0, 1},
      {0x7C00, gba::background_key(0, 3), 3, 0, 1, 0},
  };
  for (const gba::LinePixel& p : cases) {
    const gba::LinePixel q = gba::unpack_pixel(gba::pack_pixel(p));
    EXPECT_EQ(q.color, p.color);
    EXPECT_EQ(q.key, p.key);
    EXPECT_EQ(q.layer, p.layer);
    EXPECT_EQ(q.first_target, p.first_target);
    EXPECT_EQ(q.second_target, p.second_target);
    EXPECT_EQ(q.valid, p.valid);
  }
}

// A lower key is nearer the viewer. A new candidate is compared with the front first and then with
// the one behind it, and must be strictly lower to take a place, so drawing order settles ties in
// favour of the earlier candidate.
TEST(RasterBg, InsertionKeepsTheTwoLowestKeysAndTiesNeverWin) {
  auto candidate = [](int32_t key, uint16_t color) {
    return gba::pack_pixel(gba::LinePixel{color, key, 0, 0, 0, 1});
  };
  gba::PackedPixel top = candidate(gba::kKeyBackdrop, 1);
  gba::PackedPixel second = gba::kEmptyPixel;
  gba::insert_candidate(top, second, candidate(300, 2));
  // The colour occupies the low 16 bits of a packed candidate, so the cast is enough to identify
  // which one is held.
  EXPECT_EQ(static_cast<uint16_t>(top), 2);
  EXPECT_EQ(static_cast<uint16_t>(second), 1) << "the old front moves behind";
  gba::insert_candidate(top, second, candidate(400, 3));
  EXPECT_EQ(static_cast<uint16_t>(second), 3);
  gba::insert_candidate(top, second, candidate(500, 4));
  EXPECT_EQ(static_cast<uint16_t>(second), 3) << "a third candidate behind both is dropped";
  gba::insert_candidate(top, second, candidate(300, 5));
  EXPECT_EQ(static_cast<uint16_t>(top), 2) << "a tie with the front does not replace it";
  EXPECT_EQ(static_cast<uint16_t>(second), 5) << "but still beats a higher key behind it";
  // Key 300 now fills both places, so this third candidate with the same key ties twice and is
  // dropped.
  gba::insert_candidate(top, second, candidate(300, 6));
  EXPECT_EQ(static_cast<uint16_t>(second), 5);
  EXPECT_LT(gba::object_key(3, 127), gba::background_key(3, 0));
  EXPECT_LT(gba::background_key(3, 3), gba::object_key(4, 0)) << "priority decides before the layer";
}

TEST(RasterBg, SlotsKeepEveryFieldAndTheOrderOfEveryKeyALineCanHold) {
  const int32_t keys[] = {
      gba::object_key(0, 0),   gba::object_key(0, 127), gba::background_key(0, 0), gba::background_key(0, 3),
      gba::object_key(3, 127), gba::bitmap_key(3),      gba::background_key(3, 3), gba::kKeyForeign,
      gba::kKeyBackdrop,       gba::kKeyEmpty};
  std::vector<gba::PackedPixel> packed;
  for (const int32_t key : keys) {
    packed.push_back(gba::pack_pixel(gba::LinePixel{0x8123, key, gba::kLayerObj, 1, 0, 1}));
    packed.push_back(gba::pack_pixel(gba::LinePixel{0x7FFF, key, 2, 0, 1, 0}));
  }
  packed.push_back(gba::kEmptyPixel);
  for (const gba::PackedPixel a : packed) {
    // Converting to a slot and back must lose nothing, because the loop further down converts
    // slots back to compare them with packed candidates.
    ASSERT_EQ(gba::packed_of(gba::slot_of(a)), a) << std::hex << a;
    for (const gba::PackedPixel b : packed) {
      // The insertion rule compares a whole candidate with a key alone.
      ASSERT_EQ(gba::slot_of(a) < (gba::slot_of(b) & gba::kSlotRankMask), a < (b & gba::kPackedKeyMask))
          << std::hex << a << " " << b;
    }
  }
  // The same runs of insertions over packed candidates and over slots.
  for (size_t start = 0; start < packed.size(); ++start) {
    gba::PackedPixel top = gba::kEmptyPixel;
    gba::PackedPixel second = gba::kEmptyPixel;
    gba::SlotPixel top_slot = gba::kEmptySlot;
    gba::SlotPixel second_slot = gba::kEmptySlot;
    for (size_t i = 0; i < packed.size(); ++i) {
      const gba::PackedPixel c = packed[(start + i * 7) % packed.size()];
      gba::insert_candidate(top, second, c);
      gba::insert_candidate(top_slot, second_slot, gba::slot_of(c));
      // The pairs are compared after each insertion, so a difference is caught at the step that
      // causes it, before a later candidate can push it out.
      ASSERT_EQ(gba::packed_of(top_slot), top);
      ASSERT_EQ(gba::packed_of(second_slot), second);
    }
  }
}

TEST(RasterBg, ForcedBlankWritesWhiteInEveryColumn) {
  RasterScene s;
  // Bit 7 is forced blank, and 0x1F00 enables all four backgrounds and the objects. The blank must
  // win over the enabled red layer as well as over the backdrop.
  s.dispcnt = 0x0080 | 0x1F00;
  s.set_bg_color(0, kBackdrop);
  s.solid_text_layer(0, 0, bgr(31, 0, 0));
  const std::vector<uint8_t> row = s.render_line(42);
  EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST(RasterBg, AllLayersOffShowPaletteEntryZeroInEveryColumn) {
  RasterScene s;
  s.set_bg_color(0, bgr(31, 16, 1));
  s.solid_text_layer(0, 0, bgr(31, 0, 0));  // present in memory, but not enabled
  const std::vector<uint8_t> row = s.render_line(0);
  for (int x = 0; x < gba::kScreenWidth; ++x) {
    // A five-bit channel v becomes (v << 3) | (v >> 2): 31 gives 255, 16 gives 128 + 4 = 132, and
    // 1 gives 8.
    ASSERT_EQ((Rgb{row[x * 3], row[x * 3 + 1], row[x * 3 + 2]}), (Rgb{255, 132, 8})) << "column " << x;
  }
}

TEST(RasterBg, VisibleLineWritesItsWholeRowAndNothingElse) {
  RasterScene s;
  s.set_bg_color(0, kBackdrop);
  std::vector<uint8_t> frame(200 * gba::kFrameRowBytes, 0xCD);
  auto draw = [&](unsigned line) {
    gba::render_scanline_impl(frame.data(), line, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(),
                              s.palette.data());
  };
  draw(160);
  draw(199);
  EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](uint8_t b) { return b == 0xCD; }))
      << "lines past the screen write nothing";

  draw(159);
  for (size_t i = 0; i < frame.size(); ++i) {
    const bool in_row = i >= 159 * gba::kFrameRowBytes && i < 160 * gba::kFrameRowBytes;
    if (!in_row) {
      ASSERT_EQ(frame[i], 0xCD) << "byte " << i;
    }
  }
  EXPECT_EQ((Rgb{frame[159 * 720], frame[159 * 720 + 1], frame[159 * 720 + 2]}), rgb_of(kBackdrop));
  EXPECT_EQ((Rgb{frame[160 * 720 - 3], frame[160 * 720 - 2], frame[160 * 720 - 1]}), rgb_of(kBackdrop));
}

TEST(RasterBg, ColourBit15DoesNotChangeTheOutputWithoutEffects) {
  RasterScene s;
  s.set_bg_color(0, 0x8000 | bgr(3, 7, 11));
  EXPECT_EQ(s.pixel(10, 10), rgb_of(bgr(3, 7, 11)));
}

// Every background is set up so that it is opaque at (0, 0) whether it is
// read as a text layer, an affine layer or a bitmap: character block 0 and
// the bitmap area hold 0x11 everywhere, and each layer's screen block holds
// tile 1 (as text entry 0x0101 or as affine byte 1).
TEST(RasterBg, EachModeDrawsOnlyItsOwnLayers) {
  struct Case {
    unsigned mode;
    unsigned drawn_mask;  // bit n: BGn shows
  };
  // Mode 0 has four text layers, mode 1 has BG0 to BG2, and mode 2 has BG2 and BG3. The bitmap
  // modes 3 to 5 show BG2 alone, and 6 and 7 show no background.
  const Case cases[] = {{0, 0xF}, {1, 0x7}, {2, 0xC}, {3, 0x4}, {4, 0x4}, {5, 0x4}, {6, 0}, {7, 0}};
  for (const Case& c : cases) {
    for (unsigned bg = 0; bg < 4; ++bg) {
      RasterScene s;
      std::fill(s.vram.begin(), s.vram.begin() + 0x4000, uint8_t{0x11});
      std::fill(s.vram.begin() + 0x8000, s.vram.begin() + 0x8800, uint8_t{0x01});
      s.set_bg_color(0, kBackdrop);
      // A byte of 0x11 means index 1 to a 16-colour tile and index 17 to a 256-colour one, so both
      // entries are red. Mode 3 and mode 5 read 0x1111 as a direct colour, which also differs from
      // the backdrop.
      s.set_bg_color(1, bgr(31, 0, 0));
      s.set_bg_color(17, bgr(31, 0, 0));
      // Screen block 16 starts at 16 * 0x800 = 0x8000, where the map bytes were filled. Text entry
      // 0x0101 names tile 257 at 0x2020, still inside the area filled with 0x11.
      s.set_bgcnt(bg, 16 << 8);
      s.set_affine(2, 256, 0, 0, 256, 0, 0);
      s.set_affine(3, 256, 0, 0, 256, 0, 0);
      s.dispcnt = static_cast<uint16_t>(c.mode | 0x100 << bg);
      const bool drawn = s.pixel(0, 0) != rgb_of(kBackdrop);
      EXPECT_EQ(drawn, ((c.drawn_mask >> bg) & 1) != 0) << "mode " << c.mode << " BG" << bg;
    }
  }
}

TEST(RasterBg, ModesSixAndSevenDrawObjectsOverTheBackdrop) {
  for (unsigned mode : {6u, 7u}) {
    RasterScene s;
    s.dispcnt = static_cast<uint16_t>(mode | 0x1F00);
    s.set_bg_color(0, kBackdrop);
    s.solid_text_layer(0, 0, bgr(31, 0, 0));
    // Tile 600 lies at 0x14B00, in the upper half of object memory, which bitmap modes also leave
    // to objects.
    s.fill_tile4(0x10000 + 600 * 32, 1);
    s.set_obj_color(1, bgr(0, 31, 0));
    s.set_obj(0, 0, 8, 600);
    EXPECT_EQ(s.pixel(8, 0), rgb_of(bgr(0, 31, 0))) << "mode " << mode;
    EXPECT_EQ(s.pixel(16, 0), rgb_of(kBackdrop)) << "mode " << mode;
  }
}

// Layers are switched off from the front, so that each check reveals the next one: BG2, then BG3
// behind it, then BG0 of the priority 1 pair.
TEST(RasterBg, EqualPriorityBackgroundsPutTheLowerNumberInFront) {
  RasterScene s;
  s.dispcnt = 0x0F00;
  s.solid_text_layer(0, 1, bgr(1, 0, 0));
  s.solid_text_layer(1, 1, bgr(2, 0, 0));
  s.solid_text_layer(2, 0, bgr(3, 0, 0));
  s.solid_text_layer(3, 0, bgr(4, 0, 0));
  EXPECT_EQ(s.pixel(5, 5), rgb_of(bgr(3, 0, 0))) << "priority 0 beats priority 1, BG2 beats BG3";
  s.dispcnt = 0x0B00;  // BG2 off
  EXPECT_EQ(s.pixel(5, 5), rgb_of(bgr(4, 0, 0)));
  s.dispcnt = 0x0300;
  EXPECT_EQ(s.pixel(5, 5), rgb_of(bgr(1, 0, 0)));
}

// A 256-colour text layer whose map column c holds tile c and whose tile t
// pixel x has colour index t * 8 + x: the index seen at a screen column is
// then the map x itself, and palette entry i is a colour made from i.
RasterScene index_equals_map_x_layer() {
  RasterScene s;
  s.dispcnt = 0x0100;
  // This selects 256 colours, character base 0x4000 and screen block 28 at 0xE000. The 32 tiles
  // end at 0x4800, well clear of the map.
  s.set_bgcnt(0, 0x80 | 1 << 2 | 28 << 8);
  for (unsigned t = 0; t < 32; ++t) {
    for (unsigned y = 0; y < 8; ++y) {
      for (unsigned x = 0; x < 8; ++x) s.set_tile8_pixel(0x4000 + t * 64, x, y, t * 8 + x);
    }
  }
  for (unsigned row = 0; row < 32; ++row) {
    for (unsigned col = 0; col < 32; ++col)
      s.set_text_entry(28 * 0x800, 0, col, row, static_cast<uint16_t>(col));
  }
  // Red takes the low five bits of the index and green the upper three, so all 256 entries have
  // different colours.
  for (unsigned i = 0; i < 256; ++i) s.set_bg_color(i, bgr(i & 31, i >> 5, 7));
  return s;
}

TEST(RasterBg, NinthScrollBitWrapsLikeTheOthersOnA256Map) {
  RasterScene s = index_equals_map_x_layer();
  s.set_scroll(0, 0x1FF, 0);
  const std::vector<uint8_t> row = s.render_line(3);
  for (unsigned k = 0; k < 240; ++k) {
    // The map is 256 pixels wide, so bit 8 of the scroll value drops out: column 0 shows map x 255
    // and column 1 shows map x 0.
    const unsigned map_x = (0x1FF + k) & 0xFF;
    const Rgb got{row[k * 3], row[k * 3 + 1], row[k * 3 + 2]};
    ASSERT_EQ(got, rgb_of(bgr(map_x & 31, map_x >> 5, 7))) << "column " << k;
  }
}

TEST(RasterBg, TextScreenBlocksFollowTheMapSize) {
  struct Case {
    unsigned size;
    uint16_t hofs, vofs;
    unsigned block;
  };
  // Scrolling by 256 moves to the neighbouring block if the map extends that way, and otherwise
  // wraps back to block 0. In the tall 256 x 512 map the lower half is block 1, not 2.
  const Case cases[] = {
      {3, 0, 0, 0},     {3, 256, 0, 1}, {3, 0, 256, 2}, {3, 256, 256, 3},  // 512 x 512
      {1, 256, 0, 1},   {1, 0, 256, 0},                                    // 512 x 256
      {2, 0, 256, 1},   {2, 256, 0, 0},                                    // 256 x 512
      {0, 256, 256, 0},                                                    // 256 x 256
  };
  for (const Case& c : cases) {
    RasterScene s;
    s.dispcnt = 0x0100;
    s.set_bgcnt(0, static_cast<uint16_t>(8 << 8 | c.size << 14));
    for (unsigned b = 0; b < 4; ++b) {
      s.fill_tile4((b + 1) * 32, 1);
      s.set_bg_color((b + 1) * 16 + 1, bgr(b + 1, 0, 0));
      for (unsigned i = 0; i < 1024; ++i) {
        // Block b uses tile b + 1 with palette bank b + 1 throughout, so the red level of a pixel
        // tells which block its entry came from.
        const uint16_t entry = static_cast<uint16_t>((b + 1) | (b + 1) << 12);
        s.vram[8 * 0x800 + b * 0x800 + i * 2] = static_cast<uint8_t>(entry);
        s.vram[8 * 0x800 + b * 0x800 + i * 2 + 1] = static_cast<uint8_t>(entry >> 8);
      }
    }
    s.set_scroll(0, c.hofs, c.vofs);
    EXPECT_EQ(s.pixel(0, 0), rgb_of(bgr(c.block + 1, 0, 0)))
        << "size " << c.size << " hofs " << c.hofs << " vofs " << c.vofs;
  }
}

TEST(RasterBg, WideMapCrossesIntoTheNextScreenBlockMidLine) {
  RasterScene s;
  s.dispcnt = 0x0100;
  s.set_bgcnt(0, 8 << 8 | 1 << 14);
  s.fill_tile4(32, 1);
  s.fill_tile4(64, 2);
  s.set_bg_color(1, bgr(1, 0, 0));
  s.set_bg_color(2, bgr(2, 0, 0));
  s.set_text_entry(8 * 0x800, 1, 31, 0, 1);
  s.set_text_entry(8 * 0x800, 1, 32, 0, 2);
  // Map column 31 covers x 248 to 255. From 250, screen column 5 is map x 255, the last pixel of
  // the first block, and column 6 is map x 256, the first of the second.
  s.set_scroll(0, 250, 0);
  EXPECT_EQ(s.pixel(5, 0), rgb_of(bgr(1, 0, 0)));
  EXPECT_EQ(s.pixel(6, 0), rgb_of(bgr(2, 0, 0)));
}

TEST(RasterBg, TileFlipsAndPaletteBanks) {
  // One 16-colour tile with a single pixel of index 5 at (1, 2).
  struct Case {
    bool hflip, vflip;
    unsigned x, line;
  };
  const Case cases[] = {{false, false, 1, 2}, {true, false, 6, 2}, {false, true, 1, 5}, {true, true, 6, 5}};
  for (const Case& c : cases) {
    RasterScene s;
    s.dispcnt = 0x0100;
    s.set_bg_color(0, kBackdrop);
    s.set_bgcnt(0, 28 << 8);
    s.set_tile4_pixel(32, 1, 2, 5);
    s.set_bg_color(7 * 16 + 5, bgr(0, 31, 0));
    s.set_text_entry(28 * 0x800, 0, 0, 0,
                     static_cast<uint16_t>(1 | (c.hflip ? 0x400 : 0) | (c.vflip ? 0x800 : 0) | 7 << 12));
    // The whole tile is scanned so that a stray second pixel fails too, not just a missing one.
    for (unsigned line = 0; line < 8; ++line) {
      const std::vector<uint8_t> row = s.render_line(line);
      for (unsigned x = 0; x < 8; ++x) {
        const Rgb got{row[x * 3], row[x * 3 + 1], row[x * 3 + 2]};
        const bool lit = x == c.x && line == c.line;
        ASSERT_EQ(got, rgb_of(lit ? bgr(0, 31, 0) : kBackdrop))
            << "hflip " << c.hflip << " vflip " << c.vflip << " at " << x << "," << line;
      }
    }
  }
}

// Tile numbers reach 0x3FF, but video memory ends at 0x18000. From base 0xC000, tile 0x3FF would
// start at 0x1BFC0. Such tiles must let the backdrop through instead of reading past the end or
// wrapping to other data.
TEST(RasterBg, Text256ColourTileBeyondVramIsTransparent) {
  RasterScene s;
  s.dispcnt = 0x0100;
  s.set_bg_color(0, kBackdrop);
  s.set_bgcnt(0, 0x80 | 3 << 2 | 28 << 8);  // character base 0xC000
  s.set_bg_color(9, bgr(31, 31, 0));
  s.fill_tile8(0xC000 + 0x2FF * 64, 9);  // the last tile that fits: 0x17FC0
  s.set_text_entry(28 * 0x800, 0, 0, 0, 0x2FF);
  s.set_text_entry(28 * 0x800, 0, 1, 0, 0x300);  // would start at 0x18000
  s.set_text_entry(28 * 0x800, 0, 2, 0, 0x3FF);
  EXPECT_EQ(s.pixel(0, 0), rgb_of(bgr(31, 31, 0)));
  EXPECT_EQ(s.pixel(8, 0), rgb_of(kBackdrop));
  EXPECT_EQ(s.pixel(16, 0), rgb_of(kBackdrop));
}

// An affine BG2 in mode 1 whose every cell is tile 1, with texel (x, y) of
// the tile showing palette entry 1 + x + 8y.
RasterScene coded_affine_layer(unsigned size_bits, bool wrap) {
  RasterScene s;
  s.dispcnt = 1 | 0x0400;
  s.set_bg_color(0, kBackdrop);
  // Characters start at 0x8000 and the map at 0. Even the largest map, 128 x 128 one-byte cells,
  // ends at 0x4000 and does not overlap the tile.
  s.set_bgcnt(2, static_cast<uint16_t>(2 << 2 | 0 << 8 | (wrap ? 0x2000 : 0) | size_bits << 14));
  for (unsigned y = 0; y < 8; ++y) {
    // Indices start at 1 because index 0 is transparent; the 64 texels use entries 1 to 64.
    for (unsigned x = 0; x < 8; ++x) s.set_tile8_pixel(0x8000 + 64, x, y, 1 + x + 8 * y);
  }
  const unsigned size = 128u << size_bits;
  for (unsigned row = 0; row < size / 8; ++row) {
    for (unsigned col = 0; col < size / 8; ++col) s.set_affine_entry(0, size, col, row, 1);
  }
  for (unsigned i = 1; i <= 64; ++i) s.set_bg_color(i, bgr(i & 31, i >> 5, 9));
  return s;
}

// Takes map coordinates and reduces them to the tile's own, so a caller can pass the position it
// expects in the map: x 127 means texel column 7.
Rgb texel_colour(int tx, int ty) {
  const unsigned i = 1 + (tx & 7) + 8 * (ty & 7);
  return rgb_of(bgr(i & 31, i >> 5, 9));
}

TEST(RasterBg, AffineLayerWrapsOnlyWithTheWrapBit) {
  for (bool wrap : {false, true}) {
    RasterScene s = coded_affine_layer(0, wrap);
    // A PA of -256 walks left from map x 10. Column 10 reaches x 0, column 11 is at -1, which
    // wraps to 127 in the 128-pixel map, and column 138 is at -128, which wraps to 0.
    s.set_affine(2, -256, 0, 0, 256, 10 << 8, 3 << 8);
    EXPECT_EQ(s.pixel(0, 0), texel_colour(10, 3));
    EXPECT_EQ(s.pixel(10, 0), texel_colour(0, 3));
    EXPECT_EQ(s.pixel(11, 0), wrap ? texel_colour(127, 3) : rgb_of(kBackdrop)) << "wrap " << wrap;
    EXPECT_EQ(s.pixel(138, 0), wrap ? texel_colour(0, 3) : rgb_of(kBackdrop)) << "wrap " << wrap;
  }
}

TEST(RasterBg, AffineStartIsReferencePlusPbAndPdTimesLine) {
  RasterScene s = coded_affine_layer(1, false);
  // X starts at -1 pixel (28-bit sign, upper bits ignored), then one pixel
  // per line from PB; Y two pixels plus half a pixel per line from PD.
  s.set_affine(2, 256, 256, 0, 128, 0, 2 << 8);
  // The low 28 bits are -256, one pixel left of the map in 8-bit fractions. If the upper four bits
  // or the sign were mishandled, column 1 would not land on map x 0.
  s.set_io32(0x28, 0xF0000000u | 0x0FFFFF00u);
  EXPECT_EQ(s.pixel(0, 0), rgb_of(kBackdrop));
  EXPECT_EQ(s.pixel(1, 0), texel_colour(0, 2));
  EXPECT_EQ(s.pixel(0, 20), texel_colour(19, 12));
  EXPECT_EQ(s.pixel(5, 21), texel_colour(25, 12));
}

TEST(RasterBg, AffineMapRowsAreSizeOverEightCellsApart) {
  for (unsigned size_bits = 0; size_bits < 4; ++size_bits) {
    RasterScene s;
    s.dispcnt = 2 | 0x0400;
    s.set_bg_color(0, kBackdrop);
    s.set_bgcnt(2, static_cast<uint16_t>(2 << 2 | size_bits << 14));
    s.fill_tile8(0x8000 + 2 * 64, 100);
    s.set_bg_color(100, bgr(0, 31, 31));
    const unsigned size = 128u << size_bits;
    // The cell's byte is at size / 8, from 16 for the smallest map to 128 for the largest. A wrong
    // row distance would read an empty cell and show the backdrop.
    s.set_affine_entry(0, size, 0, 1, 2);  // cell (0, 1)
    s.set_affine(2, 256, 0, 0, 256, 0, 8 << 8);
    EXPECT_EQ(s.pixel(0, 0), rgb_of(bgr(0, 31, 31))) << "size " << size;
    EXPECT_EQ(s.pixel(8, 0), rgb_of(kBackdrop)) << "size " << size;
  }
}

// The identity transform makes screen and bitmap coordinates equal. Tests that need another walk
// set the affine registers again afterwards.
RasterScene bitmap_scene(unsigned mode) {
  RasterScene s;
  s.dispcnt = static_cast<uint16_t>(mode | 0x0400);
  s.set_bg_color(0, kBackdrop);
  s.set_affine(2, 256, 0, 0, 256, 0, 0);
  return s;
}

// Stores the low byte first, as video memory is read. The at() calls throw on an address past the
// end of the vector, so a mistaken test address does not corrupt memory.
void put16(RasterScene& s, uint32_t addr, uint16_t v) {
  s.vram.at(addr) = static_cast<uint8_t>(v);
  s.vram.at(addr + 1) = static_cast<uint8_t>(v >> 8);
}

TEST(RasterBg, Mode3ShowsDirectColoursAndIgnoresTheFrameBit) {
  RasterScene s = bitmap_scene(3);
  put16(s, (2 * 240 + 1) * 2, bgr(31, 0, 0));
  // A mode 3 bitmap takes 240 * 160 * 2 = 76800 bytes and runs across 0xA000, so this write lands
  // in the same picture, at column 81 of row 87. The frame bit must not move the start there.
  put16(s, 0xA000 + (2 * 240 + 1) * 2, bgr(0, 31, 0));
  EXPECT_EQ(s.pixel(1, 2), rgb_of(bgr(31, 0, 0)));
  EXPECT_EQ(s.pixel(0, 2), (Rgb{0, 0, 0})) << "a direct colour of 0 is black, not transparent";
  s.dispcnt |= 0x10;
  EXPECT_EQ(s.pixel(1, 2), rgb_of(bgr(31, 0, 0)));
}

TEST(RasterBg, Mode4ReadsTheSelectedFrameAndIndexZeroIsTransparent) {
  RasterScene s = bitmap_scene(4);
  s.set_bg_color(3, bgr(31, 0, 0));
  s.set_bg_color(4, bgr(0, 31, 0));
  // Mode 4 uses one byte per pixel, so the offset is row * 240 + column without doubling. The two
  // frames hold different indices at the same place to show which one was read.
  s.vram[10 * 240 + 7] = 3;
  s.vram[0xA000 + 10 * 240 + 7] = 4;
  EXPECT_EQ(s.pixel(7, 10), rgb_of(bgr(31, 0, 0)));
  EXPECT_EQ(s.pixel(8, 10), rgb_of(kBackdrop));
  s.dispcnt |= 0x10;
  EXPECT_EQ(s.pixel(7, 10), rgb_of(bgr(0, 31, 0)));
}

TEST(RasterBg, Mode5Is160By128WithTwoFrames) {
  RasterScene s = bitmap_scene(5);
  for (uint32_t base : {0u, 0xA000u}) {
    const uint16_t c = base ? bgr(0, 31, 0) : bgr(31, 0, 0);
    // One frame takes 160 * 128 * 2 = 0xA000 bytes, so the first ends exactly where the second
    // begins.
    for (unsigned y = 0; y < 128; ++y) {
      for (unsigned x = 0; x < 160; ++x) put16(s, base + (y * 160 + x) * 2, c);
    }
  }
  EXPECT_EQ(s.pixel(159, 127), rgb_of(bgr(31, 0, 0)));
  // Outside the small bitmap the layer is transparent. Reading on in memory would show column 0 of
  // the next row here and the second frame's green at row 128.
  EXPECT_EQ(s.pixel(160, 127), rgb_of(kBackdrop));
  EXPECT_EQ(s.pixel(0, 128), rgb_of(kBackdrop));
  s.dispcnt |= 0x10;
  EXPECT_EQ(s.pixel(159, 0), rgb_of(bgr(0, 31, 0)));
}

TEST(RasterBg, BitmapFollowsTheAffineWalk) {
  RasterScene s = bitmap_scene(3);
  put16(s, (5 * 240 + 20) * 2, bgr(31, 31, 0));
  // Half speed horizontally; BG2X of 15 pixels less one pixel per line from
  // PB starts line 5 at x = 10, so texel 20 shows at columns 20 and 21.
  s.set_affine(2, 128, -256, 0, 256, 15 << 8, 0);
  // Column 19 is at x 10 + 9.5, cut to texel 19. It is black and not blue because the untouched
  // direct colour 0 is opaque.
  EXPECT_EQ(s.pixel(19, 5), rgb_of(bgr(0, 0, 0)));
  EXPECT_EQ(s.pixel(20, 5), rgb_of(bgr(31, 31, 0)));
  EXPECT_EQ(s.pixel(21, 5), rgb_of(bgr(31, 31, 0)));
  EXPECT_EQ(s.pixel(22, 5), rgb_of(bgr(0, 0, 0)));
}

}  // namespace
