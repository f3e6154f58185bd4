// The menu's bitmap font, its text functions and the software painter.
#include "game/pc_menu_paint.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "game/pc_menu.h"
#include "recording_overlay.h"

namespace {

using korvane::OverlaySpace;
using menu_test::RecordingOverlay;
using vornmenu::Pen;
using vornmenu::SoftOverlay;

std::array<std::uint8_t, 11> glyph(char ch) {
  std::array<std::uint8_t, 11> g{};
  for (int r = 0; r < 11; ++r) g[r] = vornmenu::kMenuFontRows[(ch - 32) * 11 + r];
  return g;
}

std::uint32_t argb(korvane::OverlayColor c) {
  return (c >> 24) << 24 | (c & 0xFF) << 16 | (c >> 8 & 0xFF) << 8 | (c >> 16 & 0xFF);
}

TEST(MenuPaint, TheFontHoldsTheGivenGlyphsAndKeepsItsRowsAndColumns) {
  EXPECT_EQ(glyph('A'), (std::array<std::uint8_t, 11>{0, 0, 0, 0xF0, 0x70, 0x50, 0xF8, 0xD8, 0xDC, 0, 0}));
  EXPECT_EQ(glyph('0'), (std::array<std::uint8_t, 11>{0, 0, 0x70, 0xD8, 0xD8, 0xD8, 0xD8, 0xD8, 0x70, 0, 0}));
  EXPECT_EQ(glyph('g'), (std::array<std::uint8_t, 11>{0, 0, 0, 0, 0x6C, 0xD8, 0xD8, 0xD8, 0x78, 0x18, 0xF0}));
  EXPECT_EQ(glyph('_'), (std::array<std::uint8_t, 11>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFC}));
  EXPECT_EQ(glyph(' '), (std::array<std::uint8_t, 11>{}));
  for (int ch = 32; ch <= 126; ++ch) {
    EXPECT_EQ(vornmenu::kMenuFontWidth[ch - 32], 6) << ch;
    const auto g = glyph(static_cast<char>(ch));
    for (int r = 0; r < 11; ++r)
      EXPECT_EQ(g[r] & 0x03, 0) << "column 6 or 7 of '" << char(ch) << "' row " << r;
    if (ch != 32) {
      int bits = 0;
      for (int r = 0; r < 11; ++r) bits |= g[r];
      EXPECT_NE(bits, 0) << "'" << char(ch) << "' is empty";
    }
    const bool capital_or_digit = (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (capital_or_digit) {
      EXPECT_EQ(g[0] | g[1] | g[9] | g[10], 0) << "'" << char(ch) << "' leaves rows 2 to 8";
    }
  }
  EXPECT_NE(glyph('g')[9] | glyph('p')[10] | glyph('y')[10], 0);
}

TEST(MenuPaint, InksRampFromTheirTopToRowEight) {
  struct Case {
    vornmenu::Ink ink;
    int row;
    std::uint32_t rgba;
  } cases[] = {
      {vornmenu::gold, 0, vornmenu::rgba(255, 250, 60, 255)},
      {vornmenu::gold, 8, vornmenu::rgba(225, 120, 25, 255)},
      {vornmenu::gold, 4, vornmenu::rgba(240, 185, 42, 255)},
      {vornmenu::bright, 10, vornmenu::rgba(255, 214, 70, 255)},
      {vornmenu::dim, 8, vornmenu::rgba(95, 85, 70, 255)},
      {vornmenu::red, 0, vornmenu::rgba(255, 110, 70, 255)},
      {vornmenu::white, 9, vornmenu::rgba(200, 200, 200, 255)},
      {vornmenu::red, 2, vornmenu::rgba(233, 87, 55, 255)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vornmenu::ink_color(c.ink, c.row), c.rgba) << c.ink << " row " << c.row;
}

TEST(MenuPaint, TextWidthCountsSixPerByteWhateverTheByte) {
  EXPECT_EQ(vornmenu::text_width("PC SETTINGS"), 66);
  EXPECT_EQ(vornmenu::text_width(""), 0);
  EXPECT_EQ(vornmenu::text_width(std::string("\t\x7F\x80\xFF", 4)), 24);
}

TEST(MenuPaint, NoOutlineCoversAFillInAB) {
  SoftOverlay image(20, 16, 1);
  const Pen pen{&image, OverlaySpace::view, 1.0f, 0.0f, 0.0f};
  vornmenu::draw_text(pen, 2, 2, "AB", vornmenu::white);
  for (int i = 0; i < 2; ++i) {
    const auto g = glyph(i == 0 ? 'A' : 'B');
    for (int r = 0; r < 11; ++r) {
      for (int col = 0; col < 6; ++col) {
        if ((g[r] & (0x80 >> col)) == 0) continue;
        const int x = 2 + 6 * i + col, y = 2 + r;
        EXPECT_EQ(image.pixels[y * 20 + x], argb(vornmenu::ink_color(vornmenu::white, r)))
            << "glyph " << i << " row " << r << " column " << col;
      }
    }
  }
  // Between the two glyphs' fills the outline is black and opaque.
  EXPECT_EQ(image.pixels[(2 + 3) * 20 + 1], 0xFF000000u);
}

TEST(MenuPaint, OutlinesComeBeforeEveryFillAndFollowThePen) {
  RecordingOverlay rec(100, 100);
  const Pen pen{&rec, OverlaySpace::drawable, 2.0f, 10.0f, 20.0f};
  vornmenu::draw_text(pen, 0, 0, "AB", vornmenu::gold);
  ASSERT_FALSE(rec.fills.empty());
  std::size_t first_fill = rec.fills.size();
  for (std::size_t i = 0; i < rec.fills.size(); ++i) {
    EXPECT_EQ(rec.fills[i].space, OverlaySpace::drawable);
    const bool black = rec.fills[i].color == vornmenu::rgba(0, 0, 0, 255);
    if (!black && first_fill == rec.fills.size()) first_fill = i;
    if (i > first_fill) {
      EXPECT_FALSE(black) << "an outline after a fill at " << i;
    }
  }
  EXPECT_EQ(first_fill * 2, rec.fills.size());
  // 'A' row 3 is one run of four columns: its outline spans six font pixels
  // from column -1, three rows from row 2, scaled by 2 and moved by the origin.
  EXPECT_FLOAT_EQ(rec.fills[0].x, -1 * 2 + 10.0f);
  EXPECT_FLOAT_EQ(rec.fills[0].y, 2 * 2 + 20.0f);
  EXPECT_FLOAT_EQ(rec.fills[0].w, 6 * 2);
  EXPECT_FLOAT_EQ(rec.fills[0].h, 3 * 2);
}

TEST(MenuPaint, BytesOutsideTheFontAdvanceSixAndDrawNothing) {
  for (const std::string& text :
       {std::string("\x7F"), std::string("\t"), std::string("\x80"), std::string(" ")}) {
    RecordingOverlay rec(100, 100);
    vornmenu::draw_text(Pen{&rec, OverlaySpace::view, 1.0f, 0.0f, 0.0f}, 0, 0, text, vornmenu::gold);
    EXPECT_TRUE(rec.fills.empty()) << static_cast<int>(static_cast<unsigned char>(text[0]));
  }
  RecordingOverlay plain(100, 100), tabbed(100, 100);
  vornmenu::draw_text(Pen{&plain, OverlaySpace::view, 1.0f, 0.0f, 0.0f}, 6, 0, "A", vornmenu::gold);
  vornmenu::draw_text(Pen{&tabbed, OverlaySpace::view, 1.0f, 0.0f, 0.0f}, 0, 0, "\tA", vornmenu::gold);
  ASSERT_EQ(plain.fills.size(), tabbed.fills.size());
  for (std::size_t i = 0; i < plain.fills.size(); ++i) EXPECT_FLOAT_EQ(plain.fills[i].x, tabbed.fills[i].x);
  // A pen without a painter draws nothing and does not fail.
  vornmenu::draw_text(Pen{}, 0, 0, "A", vornmenu::gold);
}

TEST(MenuPaint, CentredTextUsesTheCanvasWidthAndAnEmptyTextDrawsNothing) {
  vornmenu::g_ui.width = 240;
  RecordingOverlay rec(240, 160);
  const Pen pen{&rec, OverlaySpace::view, 1.0f, 0.0f, 0.0f};
  vornmenu::draw_centered(pen, 5, "", vornmenu::gold);
  EXPECT_TRUE(rec.fills.empty());
  vornmenu::draw_centered(pen, 5, "0", vornmenu::gold);
  ASSERT_FALSE(rec.fills.empty());
  // '0' row 2 runs from column 1: its outline starts one column earlier.
  EXPECT_FLOAT_EQ(rec.fills[0].x, (240 - 6) * 0.5f + 0);
}

TEST(MenuPaint, WrapBreaksAtSpacesAndKeepsLongWordsWhole) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* text;
    int limit;
    Lines lines;
  } cases[] = {
      {"a  b", 1000, {"a b"}},
      {"", 100, {}},
      {"   ", 100, {}},
      {"AAA BBB CCC", 42, {"AAA BBB", "CCC"}},
      {"AAA BBB CCC", 41, {"AAA", "BBB", "CCC"}},
      {"TOOLONGWORD X", 12, {"TOOLONGWORD", "X"}},
      {" lead and trail ", 1000, {"lead and trail"}},
  };
  for (const Case& c : cases) EXPECT_EQ(vornmenu::wrap(c.text, c.limit), c.lines) << '"' << c.text << '"';
}

TEST(MenuPaint, UpperTurnsOnlyAsciiLetters) {
  EXPECT_EQ(vornmenu::upper("Vorn k\xE9ssa-9_z"), "VORN K\xE9SSA-9_Z");
}

TEST(MenuPaint, SoftFillBlendsWithIntegerAlpha) {
  SoftOverlay image(4, 4, 1);
  for (auto& p : image.pixels) p = 0x80102030u;
  image.fill_rect(0, 0, 4, 4, 3.0f, vornmenu::rgba(200, 100, 50, 0), OverlaySpace::drawable);
  for (const auto p : image.pixels) EXPECT_EQ(p, 0x80102030u);
  image.fill_rect(0, 0, 1, 1, 0.0f, vornmenu::rgba(200, 100, 50, 255), OverlaySpace::drawable);
  EXPECT_EQ(image.pixels[0], 0xFFC86432u);
  image.fill_rect(1, 0, 1, 1, 0.0f, vornmenu::rgba(200, 100, 50, 100), OverlaySpace::drawable);
  // (200*100 + 16*155)/255 = 88, (100*100 + 32*155)/255 = 58,
  // (50*100 + 48*155)/255 = 48; alpha 100 + 128*155/255 = 177.
  EXPECT_EQ(image.pixels[1], 0xB1583A30u);
}

TEST(MenuPaint, SoftFillClipsAtTheEdgesAndAtNegativeCoordinates) {
  SoftOverlay image(8, 6, 2);
  image.fill_rect(-3, -2, 5, 4, 0.0f, vornmenu::rgba(255, 255, 255, 255), OverlaySpace::view);
  image.fill_rect(3, 2, 100, 100, 0.0f, vornmenu::rgba(255, 0, 0, 255), OverlaySpace::view);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      const std::uint32_t want = x < 4 && y < 4 ? 0xFFFFFFFFu : x >= 6 && y >= 4 ? 0xFFFF0000u : 0u;
      EXPECT_EQ(image.pixels[y * 8 + x], want) << x << "," << y;
    }
  }
  image.fill_rect(1e30f, -1e30f, 1e30f, 1e30f, 0.0f, vornmenu::rgba(1, 2, 3, 255), OverlaySpace::view);
}

TEST(MenuPaint, StrokeIsFourBandsScaledInGameSpace) {
  SoftOverlay image(600, 100, 4);
  image.stroke_rect(10, 5, 116, 16, 1.0f, 1.0f, vornmenu::rgba(255, 210, 60, 255), OverlaySpace::view);
  const auto painted = [&](int x, int y) { return image.pixels[y * 600 + x] != 0u; };
  // Top band rows 20..23, bottom 80..83, left columns 40..43, right 500..503.
  for (int y = 18; y < 86; ++y) {
    EXPECT_EQ(painted(60, y), (y >= 20 && y < 24) || (y >= 80 && y < 84)) << y;
  }
  for (int x = 38; x < 506; ++x) {
    EXPECT_EQ(painted(x, 50), (x >= 40 && x < 44) || (x >= 500 && x < 504)) << x;
  }
}

TEST(MenuPaint, SoftOverlaySlotsAnswerTheirFixedValues) {
  SoftOverlay image(30, 20, 4);
  korvane::HostOverlay& o = image;
  float x = 0, y = 0;
  o.to_drawable(10, 20, OverlaySpace::view, &x, &y);
  EXPECT_FLOAT_EQ(x, 40);
  EXPECT_FLOAT_EQ(y, 80);
  o.to_drawable(10, 20, OverlaySpace::drawable, &x, &y);
  EXPECT_FLOAT_EQ(x, 10);
  EXPECT_FLOAT_EQ(y, 20);
  o.to_drawable(1, 1, OverlaySpace::view, nullptr, nullptr);
  EXPECT_EQ(o.drawable_width(), 30);
  EXPECT_EQ(o.drawable_height(), 20);
  EXPECT_EQ(o.view_width(), 240);
  EXPECT_EQ(o.view_height(), 160);
  EXPECT_FLOAT_EQ(o.drawable_px_per_mm(), 4.0f);
  EXPECT_EQ(o.host_ms(), 0u);
  EXPECT_FALSE(o.text_supported());
  EXPECT_FLOAT_EQ(o.text_width("abc", 8, OverlaySpace::view), 0.0f);
  const korvane::OverlayRect r = o.game_rect();
  EXPECT_EQ(r.w | r.h | r.x | r.y, 0);
  o.line(0, 0, 29, 19, 3, 0xFFFFFFFFu, OverlaySpace::drawable);
  o.fill_circle(10, 10, 5, 0xFFFFFFFFu, OverlaySpace::drawable);
  o.text(0, 0, 8, 0xFFFFFFFFu, "x", korvane::OverlayAlign::left, OverlaySpace::drawable);
  for (const auto p : image.pixels) EXPECT_EQ(p, 0u);
}

TEST(MenuPaint, PamHoldsTheHeaderAndRgbaBytes) {
  SoftOverlay image(2, 1, 1);
  image.pixels = {0x80102030u, 0xFFFFFFFFu};
  const std::string pam = image.pam();
  const std::string header = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  ASSERT_EQ(pam.size(), header.size() + 8);
  EXPECT_EQ(pam.substr(0, header.size()), header);
  EXPECT_EQ(pam.substr(header.size(), 4), std::string("\x10\x20\x30\x80", 4));
}

}  // namespace
