// The widescreen hooks as the wide renderer obeys them: the native view
// column, the pillarbox, every provider (which columns ask, what an answer
// does, when native_ok falls) and the run-start reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "wide_test_support.h"

namespace {

using namespace korvane::test;

class WideHooks : public WideHooksFixture {};

const Rgb kBlack{0, 0, 0};
const Rgb kWhite{255, 255, 255};
constexpr std::uint16_t kBackdrop = bgr(0, 0, 31);

// The colour column_coded_text shows at console x with scroll `hofs`.
Rgb ring_color(int x, int hofs = 0) {
  return rgb_of(column_color(static_cast<unsigned>((x + hofs) & 255) >> 3));
}

// The console columns of a wide row.
std::vector<std::uint8_t> console_part(const WideRow& row, int left) {
  return {row.bytes.begin() + left * 3, row.bytes.begin() + (left + 240) * 3};
}

// Objects 16 x 16 of solid colour `color` (palette bank n + 1) at (x, y).
void solid_object(RasterScene& s, unsigned n, std::uint16_t raw_x, std::uint16_t raw_y, std::uint16_t color) {
  s.fill_tile4(0x10000, 1);
  for (unsigned t = 1; t < 4; ++t) s.fill_tile4(0x10000 + t * 32, 1);
  s.set_obj_color((n + 1) * 16 + 1, color);
  s.set_obj(n, raw_y, static_cast<std::uint16_t>(raw_x | 1u << 14),
            static_cast<std::uint16_t>((n + 1) << 12));
}

TEST_F(WideHooks, NativeViewLeftPlacesConsoleColumnZero) {
  struct Case {
    std::int32_t native_view_left;
    std::uint32_t width, left;
    int expected_left;
  };
  const Case cases[] = {
      {100, 280, 20, 40}, {10, 280, 20, 10}, {0, 300, 30, 0}, {-1, 300, 30, 30}, {5, 240, 0, 0}};
  const RasterScene s = *gba::scenes::make_scene("mode0_layers");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "native view left " << c.native_view_left << ", width " << c.width);
    g_ws_native_view_left = c.native_view_left;
    const WideRow row = render_wide(s, 80, c.width, c.left);
    EXPECT_EQ(console_part(row, c.expected_left), s.render_line(80));
    EXPECT_EQ(row.native_ok, c.width == 240);
  }
}

TEST_F(WideHooks, PillarboxBlacksTheMarginsOnlyWhileABackgroundIsOn) {
  struct Case {
    std::int32_t both, left, right;
    bool background;
    bool left_black, right_black;
  };
  const Case cases[] = {{1, 0, 0, true, true, true},   {0, 1, 0, true, true, false},
                        {0, 0, 1, true, false, true},  {1, 1, 1, false, false, false},
                        {0, 0, 0, true, false, false}, {-3, 0, 0, true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pillarbox " << c.both << "/" << c.left << "/" << c.right
                                    << (c.background ? " with" : " without") << " a background");
    g_ws_pillarbox = c.both;
    g_ws_pillarbox_left = c.left;
    g_ws_pillarbox_right = c.right;
    RasterScene s = column_coded_text();
    if (!c.background) s.dispcnt = 0;
    const WideRow row = render_wide(s, 12, 300, 20);
    for (int q = 0; q < 300; ++q) {
      const bool black = (q < 20 && c.left_black) || (q >= 260 && c.right_black);
      const Rgb composed = c.background ? ring_color(q - 20) : rgb_of(kBackdrop);
      ASSERT_EQ(row.at(q), black ? kBlack : composed) << "view column " << q;
    }
  }
}

TEST_F(WideHooks, MapProviderFillsAuthoredMarginLines) {
  struct Case {
    int answer;
    const char* meaning;
  };
  const Case cases[] = {{1, "its entry"}, {2, "the VRAM entry"}, {0, "transparent"}, {3, "transparent"}};
  RasterScene s = column_coded_text();
  s.set_scroll(0, 8, 4);
  g_ws_authored_margin_layers = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "answer " << c.answer << ": " << c.meaning);
    providers().tilemap_calls.clear();
    install_tilemap([answer = c.answer](int, int, int, std::uint16_t* entry) {
      EXPECT_EQ(*entry, 0) << "preset";
      *entry = 5;  // tile 5, map column 4's colour
      return answer;
    });
    const WideRow row = render_wide(s, -3, 280, 20, 3);
    for (int q = 0; q < 280; ++q) {
      Rgb expected = rgb_of(kBackdrop);
      if (c.answer == 1) expected = rgb_of(column_color(4));
      if (c.answer == 2) expected = ring_color(q - 20, 8);
      ASSERT_EQ(row.at(q), expected) << "view column " << q;
    }
    ASSERT_EQ(providers().tilemap_calls.size(), 280u);
    for (int q = 0; q < 280; ++q) {
      ASSERT_EQ(providers().tilemap_calls[q], (std::array<int, 3>{0, q - 20, -3}));
    }
  }
}

TEST_F(WideHooks, MapProviderIsAskedOnlyOutsideTheScreen) {
  const RasterScene s = column_coded_text();
  install_tilemap([](int, int, int, std::uint16_t* entry) {
    *entry = 1;
    return 1;
  });
  const WideRow row = render_wide(s, 10, 300, 30);
  EXPECT_EQ(console_part(row, 30), s.render_line(10));
  for (int q = 0; q < 30; ++q) EXPECT_EQ(row.at(q), rgb_of(column_color(0))) << q;
  std::vector<int> asked;
  for (const auto& call : providers().tilemap_calls) {
    EXPECT_EQ(call[2], 10);
    asked.push_back(call[1]);
  }
  std::vector<int> expected;
  for (int x = -30; x < 0; ++x) expected.push_back(x);
  for (int x = 240; x < 270; ++x) expected.push_back(x);
  EXPECT_EQ(asked, expected);
}

// Layer by layer, front to back, the provider hears about every margin
// column the layer may still show in, in the order the columns run: not
// about one that a layer in front closed with an opaque pixel (from VRAM or
// an entry of the provider's own), nor where the margins' window hides the
// layer, unless the margins are authored.
TEST_F(WideHooks, MapProviderIsAskedLayerByLayerAboutTheColumnsStillOpen) {
  struct Case {
    bool window;  // WIN0 over the whole screen shows only BG1
    bool authored;
    bool front_asked;  // BG0 is asked in the margins
  };
  const Case cases[] = {{false, false, true}, {true, false, false}, {true, true, true}};
  constexpr std::uint16_t kBehind = bgr(31, 16, 0);
  // BG0 by its x modulo 4: transparent, a blank entry of its own, the VRAM
  // entry, an opaque entry of its own (tile 5 shows map column 4's colour).
  auto modulo4 = [](int x) { return ((x % 4) + 4) % 4; };
  install_tilemap([&](int layer, int x, int, std::uint16_t* entry) {
    if (layer != 0) return 2;
    switch (modulo4(x)) {
      case 0:
        return 0;
      case 1:
        *entry = 0;
        return 1;
      case 2:
        return 2;
      default:
        *entry = 5;
        return 1;
    }
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "window " << c.window << ", authored " << c.authored);
    g_ws_authored_margin_layers = c.authored ? 1 : 0;
    providers().tilemap_calls.clear();
    RasterScene s = column_coded_text();
    s.solid_text_layer(1, 1, kBehind);
    s.dispcnt |= 0x0200;
    if (c.window) {
      s.dispcnt |= 0x2000;
      s.set_window(0, 0, 240, 0, 160);
      s.set_io16(0x48, 0x02);
      s.set_io16(0x4A, 0x03);
    }
    const WideRow row = render_wide(s, 40, 300, 30);
    EXPECT_EQ(console_part(row, 30), s.render_line(40));

    std::vector<int> margin;
    for (int x = -30; x < 0; ++x) margin.push_back(x);
    for (int x = 240; x < 270; ++x) margin.push_back(x);
    std::vector<std::array<int, 3>> expected;
    if (c.front_asked) {
      for (const int x : margin) expected.push_back({0, x, 40});
    }
    for (const int x : margin) {
      if (!c.front_asked || modulo4(x) < 2) expected.push_back({1, x, 40});
    }
    EXPECT_EQ(providers().tilemap_calls, expected);
    for (const int x : margin) {
      Rgb want = rgb_of(kBehind);
      if (c.front_asked && modulo4(x) == 2) want = ring_color(x);
      if (c.front_asked && modulo4(x) == 3) want = rgb_of(column_color(4));
      EXPECT_EQ(row.at(x + 30), want) << "console x " << x;
    }
  }
}

TEST_F(WideHooks, WindowsWithAMapProviderFollowTheScreenOrBlackOutTheMargins) {
  struct Case {
    unsigned win0_right;
    bool authored;
    bool margins_black;
  };
  // WIN0 shows BG0, the outside shows BG0 too: the masks differ only in the
  // effect bit, which is enough to tell a partial window from a whole one.
  const Case cases[] = {{120, false, true}, {240, false, false}, {120, true, false}};
  install_tilemap([](int, int, int, std::uint16_t*) { return 2; });
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "WIN0 right edge " << c.win0_right << ", authored " << c.authored);
    g_ws_authored_margin_layers = c.authored ? 1 : 0;
    RasterScene s = column_coded_text();
    s.dispcnt |= 0x2000;
    s.set_window(0, 0, c.win0_right, 0, 160);
    s.set_io16(0x48, 0x21);
    s.set_io16(0x4A, 0x01);
    const WideRow row = render_wide(s, 50, 300, 30);
    EXPECT_EQ(console_part(row, 30), s.render_line(50));
    for (int q = 0; q < 300; ++q) {
      if (q >= 30 && q < 270) continue;
      ASSERT_EQ(row.at(q), c.margins_black ? kBlack : ring_color(q - 30)) << "view column " << q;
    }
  }
}

TEST_F(WideHooks, WindowXProviderDecidesTheWindowsOfWideViewsOnly) {
  RasterScene s = column_coded_text();
  s.dispcnt |= 0x2000;
  s.set_window(0, 0, 40, 0, 160);
  s.set_io16(0x48, 0x01);
  s.set_io16(0x4A, 0x00);
  // Every view position folds onto the screen.
  install_window_x([](int x, int, int* wx) {
    *wx = (x % 240 + 240) % 240;
    return 1;
  });
  const WideRow screen_sized = render_wide(s, 7, 240, 0);
  EXPECT_EQ(screen_sized.bytes, s.render_line(7));
  EXPECT_TRUE(providers().window_x_calls.empty());

  const WideRow row = render_wide(s, 7, 300, 30);
  EXPECT_EQ(providers().window_x_calls.size(), 300u);
  for (int q = 0; q < 300; ++q) {
    const int x = q - 30;
    const bool in_win0 = (x % 240 + 240) % 240 < 40;
    ASSERT_EQ(row.at(q), in_win0 ? ring_color(x) : rgb_of(kBackdrop)) << "view column " << q;
  }

  // Only an answer of 1 counts.
  providers().window_x = [](int, int, int* wx) {
    *wx = 0;
    return 2;
  };
  const WideRow unanswered = render_wide(s, 7, 300, 30);
  for (int q = 0; q < 30; ++q) ASSERT_EQ(unanswered.at(q), rgb_of(kBackdrop)) << q;
}

TEST_F(WideHooks, ObjectWindowIsLookedUpWhereItsProviderSays) {
  RasterScene s = column_coded_text();
  s.dispcnt |= 0x8000 | 0x0040;
  s.fill_tile4(0x10000, 1);
  s.set_obj(0, 0 | 2 << 10, 0, 0);  // an 8 x 8 window object at the top left
  s.set_io16(0x4A, 0x01 << 8);
  install_obj_window_x([](int x, int, int* wx) {
    *wx = x - 240;
    return x >= 240 ? 1 : 0;
  });
  const WideRow before = render_wide(s, 3, 300, 30);
  EXPECT_TRUE(providers().obj_window_x_calls.empty()) << "only asked together with the window-x provider";
  for (int q = 270; q < 278; ++q) EXPECT_EQ(before.at(q), rgb_of(kBackdrop)) << q;

  install_window_x([](int, int, int*) { return 0; });
  const WideRow row = render_wide(s, 3, 300, 30);
  for (int q = 0; q < 300; ++q) {
    const int x = q - 30;
    const bool marked = (x >= 0 && x < 8) || (x >= 240 && x < 248);
    ASSERT_EQ(row.at(q), marked ? ring_color(x) : rgb_of(kBackdrop)) << "view column " << q;
  }
}

TEST_F(WideHooks, XyProviderChoosesTheSourceOfEachPixel) {
  const RasterScene s = column_coded_text();
  install_xy([](int, int x, int, int* sx, int*) {
    if (x < 0) {
      *sx = -x - 1;  // the left margin mirrors the screen
      return 1;
    }
    return x >= 240 ? -1 : 0;
  });
  const WideRow row = render_wide(s, 20, 300, 30);
  for (int q = 0; q < 300; ++q) {
    const int x = q - 30;
    Rgb expected = ring_color(x);
    if (x < 0) expected = ring_color(-x - 1);
    if (x >= 240) expected = rgb_of(kBackdrop);
    ASSERT_EQ(row.at(q), expected) << "view column " << q;
  }
  EXPECT_EQ(providers().xy_calls.size(), 300u);

  struct Answer {
    int dx, dy;
    int result;
    bool native_ok;
  };
  const Answer answers[] = {
      {0, 0, 1, true}, {0, 0, 0, true}, {3, 0, 1, false}, {0, 8, 1, false}, {0, 0, -1, false}};
  for (const Answer& a : answers) {
    SCOPED_TRACE(testing::Message() << "answer " << a.result << " moving by " << a.dx << ", " << a.dy);
    providers().xy = [a](int, int, int, int* sx, int* sy) {
      *sx += a.dx;
      *sy += a.dy;
      return a.result;
    };
    EXPECT_EQ(render_wide(s, 20, 240, 0).native_ok, a.native_ok);
  }

  // A layer outside the provider's mask is never asked and keeps its ring.
  providers().xy_calls.clear();
  g_ws_bg_xy_provider_layers = 0x0E;
  const WideRow masked = render_wide(s, 20, 300, 30);
  EXPECT_TRUE(providers().xy_calls.empty());
  for (int q = 0; q < 300; ++q) ASSERT_EQ(masked.at(q), ring_color(q - 30)) << q;
}

TEST_F(WideHooks, XProviderIsAskedOnlyForPixelsTheWindowAdmits) {
  RasterScene s = column_coded_text();
  s.dispcnt |= 0x2000;
  s.set_window(0, 0, 120, 0, 160);
  s.set_io16(0x48, 0x01);
  s.set_io16(0x4A, 0x00);
  install_x([](int, int, int, int* sx) {
    *sx += 8;
    return 1;
  });
  const WideRow row = render_wide(s, 9, 240, 0);
  EXPECT_FALSE(row.native_ok);
  ASSERT_EQ(providers().x_calls.size(), 120u);
  for (int q = 0; q < 120; ++q) EXPECT_EQ(providers().x_calls[q], (std::array<int, 3>{0, q, 9}));
  for (int q = 0; q < 240; ++q) ASSERT_EQ(row.at(q), q < 120 ? ring_color(q + 8) : rgb_of(kBackdrop)) << q;

  providers().x = [](int, int, int, int*) { return 1; };  // the same x
  EXPECT_TRUE(render_wide(s, 9, 240, 0).native_ok);
  providers().x = [](int, int, int, int*) { return -1; };
  const WideRow transparent = render_wide(s, 9, 240, 0);
  EXPECT_FALSE(transparent.native_ok);
  EXPECT_EQ(transparent.at(0), rgb_of(kBackdrop));
}

// A margin column has no window worth keeping: when a provider moves its
// pixel onto the screen, the window found at the source decides.
TEST_F(WideHooks, PixelsMovedOntoTheScreenAreJudgedByTheWindowThere) {
  RasterScene s = column_coded_text();
  s.dispcnt |= 0x2000;
  s.set_window(0, 100, 140, 0, 160);
  s.set_blend(0x0001 | 2 << 6, 0, 0, 16);

  // The margins reject BG0; WIN0 admits it with its effect, so a pixel
  // sourced there is brightened to white.
  s.set_io16(0x48, 0x21);
  s.set_io16(0x4A, 0x00);
  install_xy([](int, int x, int, int* sx, int*) {
    if (x >= 0) return 0;
    *sx = (x & 1) ? 10 : 110;
    return 1;
  });
  const WideRow xy_row = render_wide(s, 40, 300, 30);
  for (int q = 0; q < 30; ++q) {
    ASSERT_EQ(xy_row.at(q), ((q - 30) & 1) ? rgb_of(kBackdrop) : kWhite) << "view column " << q;
  }
  install_window_x([](int, int, int*) { return 0; });
  const WideRow rejected = render_wide(s, 40, 300, 30);
  for (int q = 0; q < 30; ++q) ASSERT_EQ(rejected.at(q), rgb_of(kBackdrop)) << "view column " << q;

  // The margins admit BG0, WIN0 does not: the x provider's pixels from
  // WIN0 are dropped in the margins, kept on the screen.
  reset_all_ws_hooks();
  s.set_io16(0x48, 0x00);
  s.set_io16(0x4A, 0x01);
  s.set_blend(0, 0, 0, 0);
  install_x([](int, int view_column, int, int* sx) {
    *sx = (view_column & 1) ? 10 : 110;
    return 1;
  });
  const WideRow x_row = render_wide(s, 40, 300, 30);
  for (int q = 0; q < 30; ++q) {
    ASSERT_EQ(x_row.at(q), (q & 1) ? ring_color(10) : rgb_of(kBackdrop)) << "view column " << q;
  }
  EXPECT_EQ(x_row.at(30 + 4), ring_color(110)) << "a console column keeps its own window";
}

TEST_F(WideHooks, ObjectYProviderPlacesObjectsOnMarginLines) {
  RasterScene s;
  s.dispcnt = 0x1000 | 0x2000 | 0x0040;
  s.set_bg_color(0, kBackdrop);
  s.set_io16(0x4A, 0x00);  // no objects outside the windows
  solid_object(s, 0, 0, 0, bgr(31, 0, 0));
  solid_object(s, 1, 50, 0, bgr(0, 31, 0));
  g_ws_authored_margin_layers = 1;
  install_tilemap();
  install_attr_y([](int n, int* y) {
    if (n != 0) return 0;
    *y = -8;
    return 1;
  });
  const WideRow row = render_wide(s, -4, 280, 20, 8);
  for (int q = 0; q < 280; ++q) {
    ASSERT_EQ(row.at(q), q >= 20 && q < 36 ? rgb_of(bgr(31, 0, 0)) : rgb_of(kBackdrop))
        << "view column " << q;
  }

  struct Case {
    int y;
    bool native_ok;
    Rgb at_line_0;
  };
  const Case cases[] = {{0, true, rgb_of(bgr(31, 0, 0))}, {1, false, rgb_of(kBackdrop)}};
  s.dispcnt = 0x1000 | 0x0040;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "y " << c.y);
    providers().attr_y = [y = c.y](int n, int* out) {
      *out = y;
      return n == 0 ? 1 : 0;
    };
    const WideRow screen = render_wide(s, 0, 240, 0);
    EXPECT_EQ(screen.native_ok, c.native_ok);
    EXPECT_EQ(screen.at(0), c.at_line_0);
  }
}

TEST_F(WideHooks, ObjectXProvidersAskTheAttributeProviderFirst) {
  RasterScene s;
  s.dispcnt = 0x1000 | 0x0040;
  s.set_bg_color(0, kBackdrop);
  solid_object(s, 0, 10, 0, bgr(31, 0, 0));
  solid_object(s, 1, 60, 0, bgr(0, 31, 0));
  solid_object(s, 2, 110, 0, bgr(31, 31, 0));
  solid_object(s, 3, 160, 100, bgr(0, 31, 31));  // not on the line
  install_attr_x([](int n, int* x) {
    if (n != 0) return 0;
    *x = 200;
    return 1;
  });
  install_obj_x([](int raw_x, int* x) {
    if (raw_x != 60) return 0;
    *x = -5;
    return 1;
  });
  const WideRow row = render_wide(s, 2, 300, 30);
  EXPECT_EQ(providers().attr_x_calls, (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(providers().obj_x_calls, (std::vector<int>{110, 60}));
  for (int q = 0; q < 300; ++q) {
    Rgb expected = rgb_of(kBackdrop);
    if (q >= 230 && q < 246) expected = rgb_of(bgr(31, 0, 0));
    if (q >= 25 && q < 41) expected = rgb_of(bgr(0, 31, 0));
    if (q >= 140 && q < 156) expected = rgb_of(bgr(31, 31, 0));
    ASSERT_EQ(row.at(q), expected) << "view column " << q;
  }
  EXPECT_FALSE(render_wide(s, 2, 240, 0).native_ok);

  providers().attr_x = [](int n, int* x) {
    *x = n == 0 ? 10 : 0;
    return n == 0 ? 1 : 0;
  };
  providers().obj_x = [](int raw_x, int* x) {
    *x = raw_x;
    return 1;
  };
  EXPECT_TRUE(render_wide(s, 2, 240, 0).native_ok) << "answers that change nothing";
}

TEST_F(WideHooks, PeriodicObjectRepeatsEvery240Columns) {
  RasterScene s;
  s.dispcnt = 0x1000 | 0x0040;
  s.set_bg_color(0, kBackdrop);
  solid_object(s, 0, 10, 0, bgr(31, 0, 0));
  solid_object(s, 1, 508, 20, bgr(0, 31, 0));  // x = -4
  s.set_obj(0, 0, 10, 1 << 12);                // 8 x 8
  install_period([](int) { return 240; });
  const WideRow row = render_wide(s, 3, 720, 240);
  for (int q = 0; q < 720; ++q) {
    const bool shown = (q >= 250 && q < 258) || (q >= 10 && q < 18) || (q >= 490 && q < 498);
    ASSERT_EQ(row.at(q), shown ? rgb_of(bgr(31, 0, 0)) : rgb_of(kBackdrop)) << "view column " << q;
  }
  const WideRow cut = render_wide(s, 22, 720, 240);
  for (int q = 0; q < 720; ++q) {
    const bool shown = (q >= 240 && q < 252) || (q < 12) || (q >= 480 && q < 492);
    ASSERT_EQ(cut.at(q), shown ? rgb_of(bgr(0, 31, 0)) : rgb_of(kBackdrop))
        << "only the on-screen part repeats, view column " << q;
  }

  providers().period = [](int) { return 239; };
  const WideRow other = render_wide(s, 3, 720, 240);
  EXPECT_EQ(other.at(10), rgb_of(kBackdrop)) << "only 240 means periodic";
  EXPECT_EQ(other.at(250), rgb_of(bgr(31, 0, 0)));
}

TEST_F(WideHooks, NativeClipKeepsObjectsInsideTheConsoleColumns) {
  RasterScene s;
  s.dispcnt = 0x1000 | 0x0040;
  s.set_bg_color(0, kBackdrop);
  solid_object(s, 0, 504, 0, bgr(31, 0, 0));  // x = -8
  for (const bool clip : {false, true}) {
    g_ws_obj_native_clip = clip ? 1 : 0;
    const WideRow row = render_wide(s, 1, 320, 40);
    for (int q = 0; q < 320; ++q) {
      const bool shown = q >= (clip ? 40 : 32) && q < 48;
      ASSERT_EQ(row.at(q), shown ? rgb_of(bgr(31, 0, 0)) : rgb_of(kBackdrop)) << "clip " << clip << ", " << q;
    }
  }
}

TEST_F(WideHooks, MarginObjectRunsDrawOnlyInTheMargins) {
  static std::vector<gba::WsMarginObjPixel> run;
  static int first_x = 0;
  static int count = 0;
  run.assign(1281, gba::WsMarginObjPixel{bgr(31, 0, 0), 0, 0, 0, 0});
  run[3].color |= 0x8000;  // no pixel
  run[4].priority = 4;     // no pixel
  install_margin([](int, int* fx, int* n) {
    EXPECT_EQ(*fx, 0) << "preset";
    EXPECT_EQ(*n, 0) << "preset";
    *fx = first_x;
    *n = count;
    return run.data();
  });
  RasterScene s;
  s.dispcnt = 0x1000;
  s.set_bg_color(0, kBackdrop);

  first_x = -10;
  count = 20;
  const WideRow screen_line = render_wide(s, 5, 300, 30);
  for (int q = 0; q < 300; ++q) {
    const bool drawn = q >= 20 && q < 30 && q != 23 && q != 24;
    ASSERT_EQ(screen_line.at(q), drawn ? rgb_of(bgr(31, 0, 0)) : rgb_of(kBackdrop)) << "view column " << q;
  }
  g_ws_authored_margin_layers = 1;
  install_tilemap();
  const WideRow margin_line = render_wide(s, -1, 300, 30, 1);
  for (int q = 0; q < 300; ++q) {
    const bool drawn = q >= 20 && q < 40 && q != 23 && q != 24;
    ASSERT_EQ(margin_line.at(q), drawn ? rgb_of(bgr(31, 0, 0)) : rgb_of(kBackdrop)) << "view column " << q;
  }

  struct Bad {
    int first_x, count;
  };
  for (const Bad b : {Bad{-10, 1281}, Bad{-10, 0}, Bad{-10, -1}, Bad{-1281, 20}, Bad{1281, 20}}) {
    SCOPED_TRACE(testing::Message() << "first_x " << b.first_x << " count " << b.count);
    first_x = b.first_x;
    count = b.count;
    const WideRow row = render_wide(s, -1, 300, 30, 1);
    for (int q = 0; q < 300; ++q) ASSERT_EQ(row.at(q), rgb_of(kBackdrop)) << q;
  }

  providers().margin_calls.clear();
  g_ws_pillarbox = 1;
  render_wide(s, 5, 300, 30);
  EXPECT_TRUE(providers().margin_calls.empty()) << "not asked under a pillarbox";
}

TEST_F(WideHooks, SemiTransparentMarginObjectBlendsOverTheLayerBehind) {
  static const gba::WsMarginObjPixel pixel[1] = {{bgr(30, 0, 0), 1, 5, 1, 0}};
  install_margin([](int, int* fx, int* n) {
    *fx = -1;
    *n = 1;
    return pixel;
  });
  RasterScene s = column_coded_text();
  s.dispcnt |= 0x1000;
  s.set_bgcnt(0, 0x1084 | 2);  // BG0 at priority 2, behind the pixel
  s.set_blend(0x0100, 8, 8);
  const WideRow row = render_wide(s, 0, 260, 20);
  // Over map column 31, (31, 3, 20): red (240 + 248 + 8) >> 4 = 31, green
  // (0 + 6 * 8 + 8) >> 4 = 3 in six bits, blue (0 + 160 + 8) >> 4 = 10.
  EXPECT_EQ(row.at(19), rgb_of(bgr(31, 1, 10)));
  EXPECT_EQ(row.at(20), ring_color(0)) << "not on the screen's own columns";
}

TEST_F(WideHooks, InterfacePixelCoversEverythingWithoutEffects) {
  RasterScene s = column_coded_text();
  s.set_blend(0x003F | 2 << 6, 0, 0, 8);
  install_ui([](int x, int, std::uint16_t* color) {
    if (x != 5) return 0;
    *color = bgr(1, 2, 3) | 0x8000;
    return 1;
  });
  const WideRow row = render_wide(s, 30, 240, 0);
  EXPECT_FALSE(row.native_ok);
  EXPECT_EQ(row.at(5), rgb_of(bgr(1, 2, 3)));
  EXPECT_EQ(row.at(4), s.pixel(4, 30)) << "other columns keep their effects";
  ASSERT_EQ(providers().ui_calls.size(), 240u);
  EXPECT_EQ(providers().ui_calls[7], (std::array<int, 2>{7, 30}));

  providers().ui_calls.clear();
  render_wide(s, 30, 280, 40);
  EXPECT_EQ(providers().ui_calls.front(), (std::array<int, 2>{-40, 30})) << "console coordinates";
}

// BG2 as a wrapping 128-pixel map of one 256-colour tile whose texel
// (x, y) has red 4x + 1 and green 10 or 20 by row parity; column 7 is
// transparent.
RasterScene filter_scene(bool wrap) {
  RasterScene s;
  s.dispcnt = 2 | 0x0400;
  s.set_bg_color(0, kBackdrop);
  s.set_bgcnt(2, static_cast<std::uint16_t>(1 << 2 | 16 << 8 | (wrap ? 0x2000 : 0)));
  for (unsigned y = 0; y < 8; ++y) {
    for (unsigned x = 0; x < 7; ++x) s.set_tile8_pixel(0x4000 + 64, x, y, 1 + x + 8 * (y & 1));
  }
  for (unsigned x = 0; x < 7; ++x) {
    s.set_bg_color(1 + x, bgr(4 * x + 1, 10, 5));
    s.set_bg_color(9 + x, bgr(4 * x + 1, 20, 5));
  }
  for (unsigned r = 0; r < 16; ++r) {
    for (unsigned c = 0; c < 16; ++c) s.set_affine_entry(16 * 0x800, 128, c, r, 1);
  }
  s.set_affine(2, 256, 0, 0, 256, 0x40, 0xC0);  // fx = 64, fy = 192
  return s;
}

TEST_F(WideHooks, AffineFilterBlendsFourOpaqueTexels) {
  g_ws_affine_filter_enabled = 1;
  install_filter([](int, int) { return 1; });
  const RasterScene s = filter_scene(true);
  const WideRow row = render_wide(s, 0, 240, 0);
  EXPECT_EQ(providers().filter_calls, (std::vector<std::array<int, 2>>{{2, 0}}));
  EXPECT_FALSE(row.native_ok) << "a filtered line is not the console's";
  // Texel 2 with its neighbours (13, 10), (9, 20), (13, 20), weighted
  // 3/16, 1/16, 9/16, 3/16.
  EXPECT_EQ(row.at(2), rgb_of(bgr(10, 18, 5)));
  EXPECT_EQ(row.at(6), rgb_of(bgr(25, 10, 5))) << "a transparent neighbour leaves the texel as it is";
  EXPECT_EQ(row.at(7), rgb_of(kBackdrop));

  // Texel row 127 with the row below it: row 0 again when the map wraps,
  // nothing when it does not.
  for (const bool wrap : {true, false}) {
    RasterScene bottom = filter_scene(wrap);
    bottom.set_affine(2, 256, 0, 0, 256, 0x40, (127 << 8) | 0xC0);
    EXPECT_EQ(render_wide(bottom, 0, 240, 0).at(2), rgb_of(wrap ? bgr(10, 13, 5) : bgr(9, 20, 5)))
        << (wrap ? "wrapping" : "not wrapping");
  }

  struct Off {
    std::int32_t enabled;
    int answer;
  };
  for (const Off o : {Off{0, 1}, Off{1, 0}}) {
    SCOPED_TRACE(testing::Message() << "enabled " << o.enabled << " answer " << o.answer);
    g_ws_affine_filter_enabled = o.enabled;
    providers().filter = [answer = o.answer](int, int) { return answer; };
    const WideRow plain = render_wide(s, 0, 240, 0);
    EXPECT_EQ(plain.bytes, s.render_line(0));
    EXPECT_TRUE(plain.native_ok);
  }
}

TEST_F(WideHooks, RunStartResetClearsWhatTheShellOwns) {
  auto tilemap = [](int, int, int, std::uint16_t*) { return 0; };
  auto xy = [](int, int, int, int*, int*) { return 0; };
  auto x = [](int, int, int, int*) { return 0; };
  auto window = [](int, int, int*) { return 0; };
  auto attr = [](int, std::uint16_t, std::uint16_t, std::uint16_t, int*) { return 0; };
  auto raw = [](int, int*) { return 0; };
  auto period = [](int, std::uint16_t, std::uint16_t, std::uint16_t) { return 0; };
  auto margin = [](int, int*, int*) -> const gba::WsMarginObjPixel* { return nullptr; };
  auto ui = [](int, int, std::uint16_t*) { return 0; };
  auto filter = [](int, int) { return 0; };
  g_ws_tilemap_provider = tilemap;
  g_ws_bg_xy_provider = xy;
  g_ws_bg_x_provider = x;
  g_ws_window_x_provider = window;
  g_ws_obj_window_x_provider = window;
  g_ws_obj_attr_y_provider = attr;
  g_ws_obj_attr_x_provider = attr;
  g_ws_obj_x_provider = raw;
  g_ws_obj_x_period_provider = period;
  g_ws_obj_margin_provider = margin;
  g_ws_ui_pixel_provider = ui;
  g_ws_affine_filter_provider = filter;
  g_ws_obj_native_clip = 1;
  g_ws_pillarbox = 1;
  g_ws_pillarbox_left = 1;
  g_ws_pillarbox_right = 1;
  g_ws_authored_margin_layers = 1;
  g_ws_bg_xy_provider_layers = 1;
  g_ws_bg_x_provider_layers = 2;
  g_ws_native_view_left = 12;
  g_ws_view_width = 400;

  gba::ws_reset_hooks_for_run(1);
  EXPECT_EQ(g_ws_tilemap_provider, nullptr);
  EXPECT_EQ(g_ws_bg_xy_provider, nullptr);
  EXPECT_EQ(g_ws_bg_x_provider, nullptr);
  EXPECT_EQ(g_ws_obj_window_x_provider, nullptr);
  EXPECT_EQ(g_ws_obj_attr_x_provider, nullptr);
  EXPECT_EQ(g_ws_obj_x_provider, nullptr);
  EXPECT_EQ(g_ws_obj_x_period_provider, nullptr);
  EXPECT_EQ(g_ws_obj_margin_provider, nullptr);
  EXPECT_EQ(g_ws_affine_filter_provider, nullptr);
  EXPECT_EQ(g_ws_obj_native_clip, 0);
  EXPECT_EQ(g_ws_pillarbox, 0);
  EXPECT_EQ(g_ws_pillarbox_left, 0);
  EXPECT_EQ(g_ws_pillarbox_right, 0);
  EXPECT_EQ(g_ws_authored_margin_layers, 0);
  EXPECT_EQ(g_ws_bg_xy_provider_layers, 15u);
  EXPECT_EQ(g_ws_bg_x_provider_layers, 15u);
  EXPECT_EQ(g_ws_affine_filter_enabled, 1);
  // What the run does not own keeps its value.
  EXPECT_EQ(g_ws_obj_attr_y_provider, +attr);
  EXPECT_EQ(g_ws_window_x_provider, +window);
  EXPECT_EQ(g_ws_ui_pixel_provider, +ui);
  EXPECT_EQ(g_ws_native_view_left, 12);
  EXPECT_EQ(g_ws_view_width, 400u);
  g_ws_view_width = 240;

  gba::ws_reset_hooks_for_run(0);
  EXPECT_EQ(g_ws_affine_filter_enabled, 0);
}

}  // namespace
