// The PC menu over the running demo in a real window, under a private X
// server that keeps its screen in a file: the game layer is installed as the
// program's entry installs it, the menu is opened and closed through the
// program's debug command hook, and the screen read back is probed at
// places computed from the window's drawable size.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "../../app/xvfb_screen.h"
#include "app/run_options.h"
#include "app/runtime.h"
#include "game/pc_menu.h"
#include "game/program_entry.h"
#include "game/support/game_layer_run.h"
#include "game/vorn_game_layer.h"
#include "gba/video/gba_ppu.h"
#include "host/host_window.h"
#include "platform/platform.h"
#include "runtime/runtime_bus_bridge.h"

namespace {

namespace fs = std::filesystem;
using korvane::test::Screen;

struct Rgb {
  int r, g, b;
};

// The presents of the run, newest last: the X server shows one of the last
// few when the screen is read.
std::deque<std::vector<std::uint8_t>> g_frames;

struct Shot {
  Screen screen;
  std::deque<std::vector<std::uint8_t>> frames;
  bool read = false;
};
Shot g_before, g_open, g_closed;
int g_phase = 0;
std::uint64_t g_phase_frame = 0;
int g_drawable_w = 0, g_drawable_h = 0;

void sink(void*, const char*, std::size_t) {}

void take(Shot* shot) {
  shot->frames = g_frames;
  shot->read = korvane::test::read_screen(&shot->screen);
}

bool present_hook(korvane::RunOptions::PresentFrame* f) {
  const std::uint64_t frame = korvane::active_ppu() != nullptr ? korvane::active_ppu()->frames : 0;
  if (g_phase == 0 && frame >= 270) {
    take(&g_before);
    if (korvane::g_haptic_window != nullptr)
      korvane::g_haptic_window->drawable_size(&g_drawable_w, &g_drawable_h);
    vorn::tcp_command("{\"cmd\":\"vorn_menu\",\"open\":\"settings\"}", sink, nullptr);
    g_phase = 1;
    g_phase_frame = frame;
  } else if (g_phase == 1 && frame >= g_phase_frame + 8) {
    take(&g_open);
    vorn::tcp_command("{\"cmd\":\"vorn_menu\",\"open\":\"close\"}", sink, nullptr);
    g_phase = 2;
    g_phase_frame = frame;
  } else if (g_phase == 2 && frame >= g_phase_frame + 8) {
    take(&g_closed);
    g_phase = 3;
  }
  g_frames.emplace_back(f->pixels, f->pixels + static_cast<std::size_t>(f->view_width) * f->view_height * 3);
  if (g_frames.size() > 6) g_frames.pop_front();
  return false;
}

Rgb at(const Screen& s, int x, int y) {
  const std::uint8_t* p = &s.rgb[(static_cast<std::size_t>(y) * s.width + static_cast<std::size_t>(x)) * 3];
  return {p[0], p[1], p[2]};
}

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// Where the 240 x 160 frame appears at `scale` times its size on the screen,
// from any of the kept frames; false when it does not. The server draws its
// pointer into the screen, so a few samples may differ.
bool locate(const Shot& shot, int scale, int* x0, int* y0) {
  const Screen& s = shot.screen;
  const int w = 240 * scale, h = 160 * scale;
  for (const auto& frame : shot.frames) {
    if (frame.size() != 240u * 160u * 3u) continue;
    for (int oy = 0; oy + h <= static_cast<int>(s.height); ++oy) {
      for (int ox = 0; ox + w <= static_cast<int>(s.width); ++ox) {
        int misses = 0;
        for (int y = 0; y < h && misses <= 20; y += 7) {
          for (int x = 0; x < w && misses <= 20; x += 5) {
            const Rgb a = at(s, ox + x, oy + y);
            const std::uint8_t* f = &frame[(static_cast<std::size_t>(y / scale) * 240 + x / scale) * 3];
            if (a.r != f[0] || a.g != f[1] || a.b != f[2]) ++misses;
          }
        }
        if (misses <= 20) {
          *x0 = ox;
          *y0 = oy;
          return true;
        }
      }
    }
  }
  return false;
}

Rgb frame_pixel(const std::vector<std::uint8_t>& frame, int gx, int gy) {
  const std::uint8_t* p = &frame[(static_cast<std::size_t>(gy) * 240 + static_cast<std::size_t>(gx)) * 3];
  return {p[0], p[1], p[2]};
}

Rgb dimmed(Rgb p) { return {p.r * 105 / 255, p.g * 105 / 255, p.b * 105 / 255}; }

Rgb under_panel(Rgb p) {
  const Rgb d = dimmed(p);
  return {(24 * 236 + d.r * 19) / 255, (12 * 236 + d.g * 19) / 255, (8 * 236 + d.b * 19) / 255};
}

TEST(PcMenuWindow, TheMenuDrawsOverTheDemoAndGoesAgainOnClose) {
  const fs::path work =
      fs::temp_directory_path() / ("pc_menu_window_" + std::to_string(korvane::platform::process_id()));
  fs::create_directories(work);
  // The program sits in the test's folder, so that the game layer keeps its
  // settings files there and not in the build tree.
  vorn_test::GameLayerRun run(work, fs::path(KORVANE_FIXTURES_DIR) / "demo.toml", "demo.sav", 320);
  korvane::RunOptions& options = run.options;
  ASSERT_NE(options.host_overlay, nullptr);
  ASSERT_NE(options.input_frame, nullptr);
  options.present_frame = present_hook;

  testing::internal::CaptureStdout();
  const int code = run.run();
  const std::string out = testing::internal::GetCapturedStdout();
  std::error_code ec;
  fs::remove_all(work, ec);
  ASSERT_EQ(code, 0) << out;
  ASSERT_EQ(g_phase, 3) << "the run ended before the menu was opened and closed";
  ASSERT_TRUE(g_before.read && g_open.read && g_closed.read)
      << "the X server keeps its screen in KORVANE_XVFB_FBDIR";
  ASSERT_GT(g_drawable_h, 0);

  // The window shows the frame at its drawable's scale.
  const int scale = g_drawable_w / 240;
  ASSERT_EQ(g_drawable_w, 240 * scale);
  ASSERT_EQ(g_drawable_h, 160 * scale);
  int x0 = 0, y0 = 0;
  ASSERT_TRUE(locate(g_before, scale, &x0, &y0)) << "the demo is not on the screen before the menu opens";

  // The menu's canvas on this drawable.
  const int s = std::max(1, static_cast<int>(std::lround(g_drawable_h / 190.0)));
  const int width = g_drawable_w / s, height = g_drawable_h / s;
  const int pw = std::min(width - 8, 300), px = (width - pw) / 2;
  const auto unit = [&](double ux, double uy) {
    return std::pair<int, int>{x0 + static_cast<int>(ux * s + s / 2), y0 + static_cast<int>(uy * s + s / 2)};
  };
  const auto game_of = [&](std::pair<int, int> p) {
    return std::pair<int, int>{(p.first - x0) / scale, (p.second - y0) / scale};
  };

  const Screen& open = g_open.screen;
  const auto top_edge = unit(px + pw / 2.0, 4);
  EXPECT_TRUE(near(at(open, top_edge.first, top_edge.second), {150, 92, 44}, 1)) << "the frame's top edge";
  // Red ink of "PC SETTINGS": row 2 of its 'P' (columns 0 to 3) and of its
  // 'C' (columns 1 to 4).
  const double title_x = (width - 66) * 0.5;
  for (const double column : {0.0, 3.0, 6.0 + 1, 6.0 + 4}) {
    const auto p = unit(title_x + column, 12);
    EXPECT_TRUE(near(at(open, p.first, p.second), {233, 87, 55}, 1))
        << "title ink at column " << column << ": " << at(open, p.first, p.second).r;
  }
  // The panel over the dimmed picture, and the dimmed picture outside the
  // panel, for one of the frames the server may have shown. The panel is
  // probed in its side margins, where none of the settings rows reach.
  const std::vector<std::pair<int, int>> panel = {unit(px + 6, 60), unit(px + pw - 6, 100),
                                                  unit(px + 6, 120)};
  const std::vector<std::pair<int, int>> outside = {unit(px / 2.0, height / 2.0),
                                                    unit(px + pw + px / 2.0, height / 2.0),
                                                    unit(width / 2.0, 2), unit(width / 2.0, height - 2)};
  const auto matches = [&](const Shot& shot, Rgb (*f)(Rgb), const std::vector<std::pair<int, int>>& probes,
                           int tolerance) {
    for (const auto& frame : shot.frames) {
      bool all = true;
      for (const auto& p : probes) {
        const auto g = game_of(p);
        if (!near(at(shot.screen, p.first, p.second), f(frame_pixel(frame, g.first, g.second)), tolerance))
          all = false;
      }
      if (all) return true;
    }
    return false;
  };
  EXPECT_TRUE(matches(g_open, under_panel, panel, 3))
      << "the panel (24, 12, 8) at 236 over the dimmed picture";
  EXPECT_TRUE(matches(g_open, dimmed, outside, 3)) << "the game picture dimmed by black at 150";
  const Rgb first_outside = at(open, outside[0].first, outside[0].second);
  EXPECT_LE(std::max({first_outside.r, first_outside.g, first_outside.b}), 107);

  // Closed again: the same places show the picture itself.
  std::vector<std::pair<int, int>> all = panel;
  all.insert(all.end(), outside.begin(), outside.end());
  all.push_back(top_edge);
  all.push_back(unit(title_x, 12));
  EXPECT_TRUE(matches(
      g_closed, [](Rgb p) { return p; }, all, 0))
      << "the undimmed picture after close";
  EXPECT_EQ(vornmenu::g_ui.screen, vornmenu::closed);
}

}  // namespace
