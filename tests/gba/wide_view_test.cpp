// Widened views without providers: what the margins show when the layers
// simply carry on past the screen, which lines are drawn at all, and the
// arguments the renderer refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "ppu_test_support.h"
#include "wide_test_support.h"

namespace {

using namespace korvane::test;

// Draws single rows through render_wide and checks each view column against a colour worked out
// from the scene's registers. The scenes are coded so that a pixel's colour tells which map
// column, texel or object it came from, which makes a shift by even one column near a tile edge
// visible. View column q stands for screen column q - left throughout, and that may be negative or
// past 239. Tests that loop over hook settings reset the hooks themselves, because the fixture
// does so only once per test.
class WideView : public WideHooksFixture {};

bool all_bytes(const WideRow& row, std::uint8_t value) {
  return std::all_of(row.bytes.begin(), row.bytes.end(), [value](std::uint8_t b) { return b == value; });
}

TEST_F(WideView, TextLayerContinuesItsMapRingIntoTheMargins) {
  struct Case {
    std::uint16_t hofs;
    unsigned size;
    std::uint32_t left, right;
  };
  const Case cases[] = {{0, 0, 40, 40}, {8, 0, 40, 0}, {0x1F0, 1, 100, 60}, {0x1FF, 0, 7, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "HOFS " << c.hofs << " size " << c.size << " left " << c.left);
    RasterScene s = column_coded_text(c.size);
    s.set_scroll(0, c.hofs, 0);
    const std::uint32_t width = 240 + c.left + c.right;
    const WideRow row = render_wide(s, 5, width, c.left);
    const int map_mask = (c.size & 1) ? 511 : 255;
    for (int q = 0; q < row.width(); ++q) {
      // The mask also wraps negative positions. With HOFS 0 and 40 columns on the left, view
      // column 0 is -40 & 255 = 216, which is map column 27. With HOFS 0x1F0 in the 512-wide map,
      // the ring starts over at view column 116, where 496 + 116 - 100 = 512.
      const int map_x = (c.hofs + q - static_cast<int>(c.left)) & map_mask;
      ASSERT_EQ(row.at(q), rgb_of(column_color(static_cast<unsigned>(map_x) >> 3))) << "view column " << q;
    }
    EXPECT_FALSE(row.native_ok);
  }
}

// BG2 as a 128-pixel affine map whose pixels name their texel column.
RasterScene column_coded_affine(bool wrap, std::int16_t pa, std::int32_t x0) {
  RasterScene s;
  s.dispcnt = 2 | 0x0400;
  s.set_bg_color(0, bgr(0, 0, 31));
  // Tiles are at 0x4000 and the map at 0x8000, matching the addresses filled below. Size field 0
  // makes the map 128 pixels square, hence 16 by 16 entries, and 0x2000 turns on wrapping past its
  // edges.
  s.set_bgcnt(2, static_cast<std::uint16_t>(1 << 2 | 16 << 8 | (wrap ? 0x2000 : 0)));
  for (unsigned c = 0; c < 16; ++c) {
    s.fill_tile8(0x4000 + (c + 1) * 64, c + 1);
    s.set_bg_color(c + 1, column_color(c));
    for (unsigned r = 0; r < 16; ++r)
      s.set_affine_entry(16 * 0x800, 128, c, r, static_cast<std::uint8_t>(c + 1));
  }
  // PB is 0, so the line number does not shift the texel column, and PD 256 moves down one texel a
  // line. A test line below 128 therefore stays inside the map even without wrapping.
  s.set_affine(2, pa, 0, 0, 256, x0, 0);
  return s;
}

TEST_F(WideView, AffineLayerContinuesItsSteppingIntoTheMargins) {
  struct Case {
    bool wrap;
    std::int16_t pa;
    std::int32_t x0;
  };
  const Case cases[] = {{true, 256, 0}, {false, 256, 0}, {true, 384, 0x880}, {false, -256, 100 << 8}};
  constexpr std::uint32_t kLeft = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "wrap " << c.wrap << " PA " << c.pa << " X " << c.x0);
    const RasterScene s = column_coded_affine(c.wrap, c.pa, c.x0);
    const WideRow row = render_wide(s, 10, 240 + 2 * kLeft, kLeft);
    for (int q = 0; q < row.width(); ++q) {
      // The shift rounds down for negative positions too. For PA 384 and X 0x880, view column 0
      // gives (2176 - 15360) >> 8 = -52, which wraps to texel 76 in map column 9. For PA -256 from
      // texel 100 the texel is 140 - q, so the unwrapped map shows only in view columns 13 to 140.
      int tx = (c.x0 + c.pa * (q - static_cast<int>(kLeft))) >> 8;
      Rgb expected = rgb_of(bgr(0, 0, 31));
      if (c.wrap) tx &= 127;
      if (tx >= 0 && tx < 128) expected = rgb_of(column_color(static_cast<unsigned>(tx) >> 3));
      ASSERT_EQ(row.at(q), expected) << "view column " << q;
    }
  }
}

TEST_F(WideView, BitmapShowsTheBackdropBesideItself) {
  const RasterScene s = source_coded_bitmap();
  // A left margin of 20 in 300 columns leaves 40 on the right, so the bitmap fills view columns 20
  // to 259 and must not repeat beyond them.
  const WideRow row = render_wide(s, 77, 300, 20);
  for (int q = 0; q < row.width(); ++q) {
    if (q < 20 || q >= 260) {
      ASSERT_EQ(row.at(q), rgb_of(0)) << q;
    } else {
      ASSERT_EQ(source_at(row.bytes.data() + q * 3), (SourcePoint{77, static_cast<unsigned>(q - 20) % 32}))
          << q;
    }
  }
}

TEST_F(WideView, ObjectsLandWhereverTheirCoordinatesFall) {
  RasterScene s;
  s.dispcnt = 0x1000 | 0x0040;
  s.set_bg_color(0, bgr(0, 0, 31));
  // Bit 0x0040 of DISPCNT selects one-dimensional tile mapping, so a 16 x 16 object uses tiles 0
  // to 3 in a row and these four are enough.
  for (unsigned t = 0; t < 4; ++t) s.fill_tile4(0x10000 + t * 32, 1);
  s.set_obj_color(16 + 1, bgr(31, 0, 0));
  s.set_obj_color(32 + 1, bgr(0, 31, 0));
  s.set_obj_color(48 + 1, bgr(31, 31, 0));
  s.set_obj(0, 0, 504 | 1u << 14, 1 << 12);            // x = -8, 16 x 16
  s.set_obj(1, 0, 236 | 1u << 14, 2 << 12);            // x = 236
  s.set_obj(2, 40 | 0x0300, 496 | 1u << 14, 3 << 12);  // affine, double size, box at x = -16
  s.set_obj_affine(0, 256, 0, 0, 256);
  struct Case {
    int line;
    int first, last;  // view columns of the object's pixels
    std::uint16_t color;
  };
  const Case cases[] = {
      {4, 32, 47, bgr(31, 0, 0)}, {4, 276, 291, bgr(0, 31, 0)}, {50, 32, 47, bgr(31, 31, 0)}};
  const WideRow line4 = render_wide(s, 4, 320, 40);
  const WideRow line50 = render_wide(s, 50, 320, 40);
  for (int q = 0; q < 320; ++q) {
    Rgb expected4 = rgb_of(bgr(0, 0, 31));
    Rgb expected50 = rgb_of(bgr(0, 0, 31));
    for (const Case& c : cases) {
      if (q < c.first || q > c.last) continue;
      (c.line == 4 ? expected4 : expected50) = rgb_of(c.color);
    }
    ASSERT_EQ(line4.at(q), expected4) << "line 4, view column " << q;
    ASSERT_EQ(line50.at(q), expected50) << "line 50, view column " << q;
  }
}

TEST_F(WideView, MarginLinesShowNothingUnlessAuthoredAndMapped) {
  struct Case {
    bool authored, mapped;
    std::int32_t pillarbox;
    bool drawn;
  };
  // Drawing takes all three conditions: authored layers, an installed tilemap provider and no
  // pillarbox. Each of the first four rows breaks at least one of them.
  const Case cases[] = {{false, false, 0, false},
                        {true, false, 0, false},
                        {false, true, 0, false},
                        {true, true, 1, false},
                        {true, true, 0, true}};
  const RasterScene s = column_coded_text();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "authored " << c.authored << " mapped " << c.mapped << " pillarbox "
                                    << c.pillarbox);
    // Has to come before the provider is installed, and also empties the call log, so the check
    // for no calls sees this case alone.
    reset_all_ws_hooks();
    providers() = WsProviders{};
    g_ws_authored_margin_layers = c.authored ? 3 : 0;
    g_ws_pillarbox = c.pillarbox;
    if (c.mapped) install_tilemap([](int, int, int, std::uint16_t*) { return 2; });
    for (const int line : {-2, 160, 161}) {
      const WideRow row = render_wide(s, line, 280, 20, 2);
      EXPECT_EQ(all_bytes(row, 0), !c.drawn) << "line " << line;
      EXPECT_FALSE(row.native_ok);
    }
    if (!c.drawn) {
      EXPECT_TRUE(providers().tilemap_calls.empty());
    }
  }
}

TEST_F(WideView, ForcedBlankWhitensEveryDrawnRow) {
  RasterScene s = column_coded_text();
  s.dispcnt |= 0x0080;
  EXPECT_TRUE(all_bytes(render_wide(s, 30, 300, 30), 0xFF)) << "a screen line, margin columns included";
  EXPECT_TRUE(all_bytes(render_wide(s, -1, 300, 30, 1), 0)) << "a margin line nobody draws stays black";
  g_ws_authored_margin_layers = 1;
  // The provider has no answer function and returns 0, yet the line counts as mapped: having a
  // provider installed is enough.
  install_tilemap();
  EXPECT_TRUE(all_bytes(render_wide(s, -1, 300, 30, 1), 0xFF)) << "a drawn margin line";
}

// The windows only cover console columns and lines: WINn with edges past
// the screen still leaves the margins outside. Seen through the backdrop,
// which only the window enables to be brightened.
TEST_F(WideView, MarginColumnsAndLinesLieOutsideWin0AndWin1) {
  const Rgb white{255, 255, 255};
  for (const unsigned n : {0u, 1u}) {
    SCOPED_TRACE(testing::Message() << "WIN" << n);
    reset_all_ws_hooks();
    RasterScene s;
    s.dispcnt = static_cast<std::uint16_t>(0x2000u << n);
    s.set_bg_color(0, bgr(4, 8, 12));
    s.set_window(n, 0, 255, 0, 255);  // right and bottom edges mean "to the end"
    // Inside the window only the colour effect is enabled, and WINOUT 0 enables nothing outside.
    // The blend brightens the backdrop by 16 sixteenths, so inside turns white and outside keeps
    // its plain colour.
    s.set_io16(0x48, static_cast<std::uint16_t>(0x20u << (8 * n)));
    s.set_io16(0x4A, 0);
    s.set_blend(0x0020 | 2 << 6, 0, 0, 16);
    const WideRow line = render_wide(s, 159, 300, 30);
    for (int q = 0; q < 300; ++q) {
      const bool console = q >= 30 && q < 270;
      ASSERT_EQ(line.at(q), console ? white : rgb_of(bgr(4, 8, 12))) << q;
    }
    g_ws_authored_margin_layers = 1;
    install_tilemap();
    const WideRow below = render_wide(s, 160, 300, 30);
    for (int q = 0; q < 300; ++q) ASSERT_EQ(below.at(q), rgb_of(bgr(4, 8, 12))) << q;
  }
}

TEST_F(WideView, RefusesViewsItsLineArraysCannotHold) {
  struct Case {
    std::uint32_t width, left, top;
    int line;
  };
  // The width must be 240 to 1280, left + 240 must fit in it, and top + line must not be negative:
  // 61 + 240 is 301, one more than 300. The last case catches a 32-bit sum, since 0xFFFFFFFF + 240
  // wraps to 239.
  const Case refused[] = {{239, 0, 0, 0},  {1281, 0, 0, 0}, {0, 0, 0, 0},    {1281, 520, 0, 0},
                          {300, 61, 0, 0}, {300, 0, 0, -1}, {300, 0, 2, -3}, {240, 0xFFFFFFFFu, 0, 0}};
  const RasterScene s = column_coded_text();
  std::vector<std::uint8_t> buffer(1281 * 3 * 4, kPoison);
  for (const Case& c : refused) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " left " << c.left << " top " << c.top
                                    << " line " << c.line);
    bool native_ok = true;
    // The pointer starts one widest row into the buffer, so that a call which drew at row -1
    // instead of throwing would still write inside it.
    EXPECT_THROW(gba::render_scanline_wide_impl(buffer.data() + 1281 * 3, c.line, s.dispcnt, s.io.data(),
                                                s.vram.data(), s.oam.data(), s.palette.data(), c.width,
                                                c.left, c.top, nullptr, &native_ok),
                 std::invalid_argument);
    EXPECT_TRUE(native_ok) << "untouched";
  }
  // The extremes that fit are drawn.
  EXPECT_EQ(render_wide(s, 0, 1280, 1040).at(1040), rgb_of(column_color(0)));
  // Line -3 with top 3 is view row 0, the highest accepted; it comes out black as no margin layers
  // are authored.
  EXPECT_EQ(render_wide(s, -3, 240, 0, 3).at(0), rgb_of(0));
}

}  // namespace
