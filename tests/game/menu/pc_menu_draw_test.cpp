// The full menu and the added game-menu entry painted into the software
// painter: canvas, panel, rows and their scrolling, the chat box, the text
// entry, and the geometry each full draw publishes for the input filter.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "game/pc_menu.h"
#include "menu_test_support.h"
#include "recording_overlay.h"

namespace {

using namespace vornmenu;
using menu_test::MenuFixture;
using menu_test::RecordingOverlay;

// 0xAARRGGBB of an opaque colour.
constexpr std::uint32_t opaque(int r, int g, int b) {
  return 0xFF000000u | static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(g) << 8 |
         static_cast<std::uint32_t>(b);
}

// The panel over the dimmed, empty canvas: (24, 12, 8) at 236 over black at
// 150.
std::uint32_t panel_pixel() {
  SoftOverlay one(1, 1, 1);
  one.fill_rect(0, 0, 1, 1, 0, rgba(0, 0, 0, 150), korvane::OverlaySpace::drawable);
  one.fill_rect(0, 0, 1, 1, 0, rgba(24, 12, 8, 236), korvane::OverlaySpace::drawable);
  return one.pixels[0];
}

class MenuDraw : public MenuFixture {};

TEST_F(MenuDraw, TheScaleFollowsTheDrawableHeight) {
  open(lobby);
  const struct {
    int height, scale;
  } cases[] = {{1080, 6}, {160, 1}, {95, 1}, {50, 1}, {190, 1}, {285, 2}, {2160, 11}};
  for (const auto& c : cases) {
    SoftOverlay image(320, c.height, 1);
    draw_full(&image);
    EXPECT_EQ(g_ui.scale, c.scale) << c.height;
    EXPECT_EQ(g_ui.width, 320 / c.scale);
    EXPECT_EQ(g_ui.height, c.height / c.scale);
    EXPECT_EQ(g_ui.drawable_width, 320);
    EXPECT_EQ(g_ui.drawable_height, c.height);
  }
}

TEST_F(MenuDraw, ThePanelIsAtMostThreeHundredUnitsAndCentred) {
  open(lobby);
  const struct { int width, px, pw; } cases[] = {{320, 10, 300}, {240, 4, 232}, {1000, 350, 300}};
  for (const auto& c : cases) {
    SoftOverlay image(c.width, 160, 1);
    draw_full(&image);
    ASSERT_FALSE(g_ui.hits.empty());
    EXPECT_FLOAT_EQ(g_ui.hits.front().x0, c.px) << c.width;
    EXPECT_FLOAT_EQ(g_ui.hits.front().x1, c.px + c.pw) << c.width;
    // The frame's light top edge starts at px and its dark right edge ends
    // at px + pw; left of the panel is only the dimming.
    EXPECT_EQ(image.pixels[4 * c.width + c.px], opaque(150, 92, 44)) << c.width;
    EXPECT_EQ(image.pixels[10 * c.width + c.px + c.pw - 1], opaque(70, 38, 18)) << c.width;
    EXPECT_EQ(image.pixels[10 * c.width + c.px - 1], 0x96000000u) << c.width;
    EXPECT_EQ(image.pixels[10 * c.width + c.px + c.pw], 0x96000000u) << c.width;
    EXPECT_EQ(image.pixels[20 * c.width + c.px + 3], panel_pixel()) << c.width;
  }
}

TEST_F(MenuDraw, TheFullMenuAt1080HasItsColoursAtTheScaledPlaces) {
  open(pc_settings);
  SoftOverlay image(1920, 1080, 4);
  draw_full(&image);
  const auto at = [&](int x, int y) { return image.pixels[y * 1920 + x]; };
  // Scale 6, canvas 320 x 180, panel 300 units from unit 10.
  EXPECT_EQ(at(0, 0), 0x96000000u);
  EXPECT_EQ(at(59, 500), 0x96000000u);
  EXPECT_EQ(at(62, 26), opaque(150, 92, 44));     // top edge, units 4..6
  EXPECT_EQ(at(1000, 1046), opaque(70, 38, 18));  // bottom edge, units 174..176
  EXPECT_EQ(at(1000, 43), opaque(60, 30, 16));    // inner line, unit 7
  EXPECT_EQ(at(1000, 600), panel_pixel());
  // The title "PC SETTINGS" in red: its 'P' stands at unit x 127, y 10; row
  // 2 of 'P' (bits 7..4) is the red ramp at t = 0.25.
  const int title_x = (320 - 66) / 2;
  const std::uint32_t red_row2 = opaque(233, 87, 55);
  EXPECT_EQ(at(title_x * 6 + 3, (10 + 2) * 6 + 3), red_row2);
}

TEST_F(MenuDraw, RowsScrollToKeepTheCursorVisible) {
  // 19 settings and BACK: 20 rows, room for 6 on a 160-unit canvas.
  static VeltraRuntimeUiItem many[19];
  for (auto& item : many) item = menu_test::kItems[1];
  game.items = many;
  game.item_count = 19;
  open(pc_settings);
  SoftOverlay image(240, 160, 1);
  ASSERT_EQ(rows().size(), 20u);
  g_ui.cursor = 10;
  draw_full(&image);
  EXPECT_EQ(g_ui.first, 5);
  g_ui.cursor = 4;
  draw_full(&image);
  EXPECT_EQ(g_ui.first, 4);
  g_ui.cursor = 19;
  draw_full(&image);
  EXPECT_EQ(g_ui.first, 14);
  g_ui.cursor = 0;
  g_ui.first = 30;
  draw_full(&image);
  EXPECT_EQ(g_ui.first, 0);
  // Six row hits 13 units apart from y 27, each with its row index.
  int row_hits = 0;
  for (const Hit& h : g_ui.hits) {
    if (h.id >= 0) {
      EXPECT_FLOAT_EQ(h.y0, 27 + 13 * row_hits);
      EXPECT_EQ(h.id, row_hits);
      ++row_hits;
    }
  }
  EXPECT_EQ(row_hits, 6);
}

TEST_F(MenuDraw, AnAdjustableCursorRowIsBracketed) {
  open(pc_settings);
  g_ui.cursor = 1;
  RecordingOverlay plain(1920, 1080), bracketed(1920, 1080);
  draw_full(&bracketed);
  g_ui.cursor = 3;  // BACK: not adjustable
  draw_full(&plain);
  EXPECT_EQ(rows()[1].label, "MOUSE SENSITIVITY: 10");
  EXPECT_EQ(rows()[2].label, "RESOLUTION: NATIVE");
  EXPECT_EQ(rows()[0].label, "NATIVE RENDERER: OFF");
  // "< " and " >" add two glyphs of fills each side, so the cursor row grows.
  EXPECT_GT(bracketed.fills.size(), plain.fills.size());
}

TEST_F(MenuDraw, ALongChatLineLosesCharactersFromItsEndUntilItFits) {
  open(lobby);
  g_on.client = std::make_unique<vornonline::RoomClient>();
  g_on.client->add_chat("someone", std::string(200, 'w'), true);
  RecordingOverlay rec(1920, 1080);
  draw_full(&rec);
  // The line's fills sit in rows y = 180 - 42 .. + 11 units (x 6 pixels);
  // the text starts at unit 18 and must stay below pw - 15 = 285 units wide.
  float right = 0;
  for (const auto& f : rec.fills) {
    if (f.y >= 138 * 6 && f.y < 149 * 6 && (f.color >> 24) == 255 && f.color != rgba(0, 0, 0, 255))
      right = std::max(right, f.x + f.w);
  }
  const float text_right_units = right / 6.0f - 18.0f;
  EXPECT_LT(text_right_units, 285.0f);
  EXPECT_GT(text_right_units, 285.0f - 12.0f);
}

TEST_F(MenuDraw, TheCaretBlinksEvery400Milliseconds) {
  const struct {
    std::uint32_t ms;
    bool on;
  } cases[] = {{0, false}, {399, false}, {400, true}, {799, true}, {800, false}, {1200, true}, {1600, false}};
  for (const auto& c : cases) EXPECT_EQ(caret_shown(c.ms), c.on) << c.ms;
}

TEST_F(MenuDraw, TextEntryPublishesItsButtonsAndTheChatBoxItsHit) {
  open(code_entry);
  SoftOverlay image(1920, 1080, 4);
  draw_full(&image);
  // OK (12 units) and CANCEL (36) with 24 between, centred on 320.
  const float ok_x = (320.0f - 12 - 24 - 36) / 2.0f;
  ASSERT_EQ(g_ui.hits.size(), 2u);
  EXPECT_EQ(g_ui.hits[0].id, kHitOk);
  EXPECT_FLOAT_EQ(g_ui.hits[0].x0, ok_x - 6);
  EXPECT_FLOAT_EQ(g_ui.hits[0].x1, ok_x + 12 + 6);
  EXPECT_FLOAT_EQ(g_ui.hits[0].y0, 75);
  EXPECT_EQ(g_ui.hits[1].id, kHitCancel);
  EXPECT_FLOAT_EQ(g_ui.hits[1].x0, ok_x + 36 - 6);

  open(lobby);
  draw_full(&image);
  EXPECT_EQ(g_ui.hits.back().id, kHitChat);
  EXPECT_FLOAT_EQ(g_ui.hits.back().y0, 180 - 45);
  EXPECT_FLOAT_EQ(g_ui.hits.back().y1, 180 - 4);
}

TEST_F(MenuDraw, TheAddedEntryIsDrawnOnlyInsideTheGameMenus) {
  SoftOverlay image(960, 640, 4);
  host_overlay(&image);
  for (const auto p : image.pixels) ASSERT_EQ(p, 0u);

  g_ui.entry = 1;
  g_ui.focus = 0;
  host_overlay(&image);
  // "PC SETTINGS" at (240 - 66) / 2 = 87, y 130, gold when not focused; no
  // band.
  const auto at = [&](int gx, int gy) { return image.pixels[(gy * 4 + 1) * 960 + gx * 4 + 1]; };
  EXPECT_EQ(at(87 + 1, 130 + 2), opaque(247, 217, 51));  // gold at row 2
  EXPECT_EQ(at(45, 118), 0u);
  g_ui.focus = 1;
  host_overlay(&image);
  EXPECT_EQ(at(45, 118), 0x78000000u);

  SoftOverlay mp(960, 640, 4);
  g_ui.entry = 2;
  g_ui.focus = 0;
  host_overlay(&mp);
  for (const auto p : mp.pixels) ASSERT_EQ(p, 0u);
  g_ui.focus = 2;
  host_overlay(&mp);
  // The frame at the software painter's pulse (200) over nothing.
  EXPECT_EQ(mp.pixels[(125 * 4) * 960 + 100 * 4], 0xC8C8A42Fu);  // (255, 210, 60) at 200 over nothing
  EXPECT_EQ(mp.pixels[(110 * 4) * 960 + 100 * 4], 0xAA000000u);
}

}  // namespace
