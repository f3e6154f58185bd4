// The native view in a real window, under a private X server that keeps its
// screen in a file: the stand-in level cartridge runs translated with the
// game layer installed as the program's entry installs it, its scene routines
// enter the scene hooks, and the screen read back is probed at places
// computed from the room's geometry and the window's drawable size.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../app/xvfb_screen.h"
#include "app/run_options.h"
#include "app/runtime.h"
#include "game/pc_menu.h"
#include "game/program_entry.h"
#include "game/scene_host.h"
#include "game/support/game_layer_run.h"
#include "game/support/vorn_scenes.h"
#include "game/support/vorn_synth.h"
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
  bool operator==(const Rgb&) const = default;
};

Rgb rgb_of(std::uint32_t argb) {
  return {static_cast<int>((argb >> 16) & 0xFF), static_cast<int>((argb >> 8) & 0xFF),
          static_cast<int>(argb & 0xFF)};
}

// The cartridge's own colours (BGR555), as its main.c sets them.
constexpr std::uint16_t kOwnColour = 0x7C1F;
constexpr std::uint16_t kHudColour = 0x001F;
constexpr std::uint16_t kMiddleColour = 0x03E0;
// The wide window the native view is shown in.
constexpr int kWideWidth = 1200;
constexpr int kWideHeight = 480;

std::ostream& operator<<(std::ostream& o, const Rgb& c) { return o << c.r << "," << c.g << "," << c.b; }

struct Observation {
  Screen screen;
  bool read = false;
  int drawable_w = 0, drawable_h = 0;
  std::uint32_t native_presents = 0;
};
Observation g_seen;
bool g_widen = false;
bool g_resized = false;

bool present_hook(korvane::RunOptions::PresentFrame* f) {
  const std::uint64_t frame = korvane::active_ppu() != nullptr ? korvane::active_ppu()->frames : 0;
  if (!g_resized && frame >= 60) {
    // The window goes to the screen's corner, away from the X server's
    // pointer in the middle of the screen. It is resizable; a wide one shows
    // the HUD held at the corners while the game area stays centred.
    if (SDL_Window* window = SDL_GetWindowFromID(1)) {
      SDL_SetWindowPosition(window, 0, 0);
      if (g_widen) SDL_SetWindowSize(window, kWideWidth, kWideHeight);
    }
    g_resized = true;
  }
  if (!g_seen.read && frame >= 200) {
    g_seen.read = korvane::test::read_screen(&g_seen.screen);
    if (korvane::g_haptic_window != nullptr)
      korvane::g_haptic_window->drawable_size(&g_seen.drawable_w, &g_seen.drawable_h);
    g_seen.native_presents = vorn_scene_native_presents();
  }
  return vornscenehost::present_frame(f);
}

Rgb at(const Screen& s, int x, int y) {
  const std::uint8_t* p = &s.rgb[(static_cast<std::size_t>(y) * s.width + static_cast<std::size_t>(x)) * 3];
  return {p[0], p[1], p[2]};
}

// The window's top-left corner on the screen: the first pixel, row by row,
// in the HUD square's colour (the square covers the window's corner).
bool window_origin(const Screen& s, Rgb hud, int* x0, int* y0) {
  for (std::uint32_t y = 0; y < s.height; ++y) {
    for (std::uint32_t x = 0; x < s.width; ++x) {
      if (at(s, static_cast<int>(x), static_cast<int>(y)) == hud) {
        *x0 = static_cast<int>(x);
        *y0 = static_cast<int>(y);
        return true;
      }
    }
  }
  return false;
}

// Runs build/fixtures/vornlevel.toml for 300 frames in a window with the
// game layer installed, the PC settings in a folder of the run's own.
int run_level(const fs::path& work, const std::string& settings) {
  fs::create_directories(work);
  // No recording: its notice would sit over the probes.
  setenv("KORVANE_DIAGNOSTICS", "0", 1);
  if (!settings.empty()) std::ofstream(work / "vorn_pc.ini") << settings;
  vorn_test::GameLayerRun run(work, fs::path(KORVANE_FIXTURES_DIR) / "vornlevel.toml", "vornlevel.sav", 300);
  run.options.window_resizable = 1;
  EXPECT_EQ(run.options.present_frame, vornscenehost::present_frame);
  run.options.present_frame = present_hook;
  testing::internal::CaptureStdout();
  const int code = run.run();
  testing::internal::GetCapturedStdout();
  std::error_code ec;
  fs::remove_all(work, ec);
  return code;
}

fs::path work_folder(const char* name) {
  return fs::temp_directory_path() /
         (std::string(name) + "_" + std::to_string(korvane::platform::process_id()));
}

TEST(SceneWindow, TheNativeViewShowsTheRoomWithTheHudAtTheCorners) {
  g_widen = true;
  ASSERT_EQ(run_level(work_folder("scene_window_native"), ""), 0);
  ASSERT_TRUE(g_seen.read) << "the X server keeps its screen in KORVANE_XVFB_FBDIR";
  ASSERT_GT(g_seen.native_presents, 100u) << "the native view was not composed";
  const int dw = g_seen.drawable_w, dh = g_seen.drawable_h;
  ASSERT_GT(dh, 0);
  const Screen& s = g_seen.screen;
  int x0 = 0, y0 = 0;
  ASSERT_TRUE(window_origin(s, rgb_of(vornscenehost::expand_colour(kHudColour)), &x0, &y0))
      << "no HUD square on the screen";
  ASSERT_LE(x0 + dw, static_cast<int>(s.width));
  ASSERT_LE(y0 + dh, static_cast<int>(s.height));

  // The layout of the composition: the game area centred at the height's
  // scale, the HUD held at the window's corners.
  const double scale = dh / 160.0;
  const int x_offset = static_cast<int>((dw - 240.0 * scale) * 0.5);
  EXPECT_GT(x_offset, 16 * scale) << "the window did not become wide: " << dw << "x" << dh;
  const vornsynth::Image image;
  const auto colour = [&](std::uint8_t index) {
    return rgb_of(vornscenehost::expand_colour(image.palette[index]));
  };
  const auto game = [&](double gx, double gy) {
    return at(s, x0 + x_offset + static_cast<int>(gx * scale), y0 + static_cast<int>(gy * scale));
  };
  // The camera stands in the room's centre, 41 units over the floor of a
  // room 128 high whose walls lie 512 to 724 units away: the horizon row
  // always meets a wall, the bottom rows the floor and the top rows the
  // ceiling, whichever way it faces.
  EXPECT_EQ(game(120, 80), colour(vornsynth::kWallIndex)) << "wall at the centre column";
  EXPECT_EQ(game(120, 157), colour(vornsynth::kFloorIndex)) << "floor near the bottom";
  EXPECT_EQ(game(120, 2), colour(vornsynth::kCeilingIndex)) << "ceiling near the top";
  // The HUD square (game columns 0 to 15 of rows 0 to 15) at the window's
  // corner, not at the game area's.
  EXPECT_EQ(at(s, x0 + static_cast<int>(8 * scale), y0 + static_cast<int>(8 * scale)),
            rgb_of(vornscenehost::expand_colour(kHudColour)));
  EXPECT_NE(game(8, 8), rgb_of(vornscenehost::expand_colour(kHudColour)));
  // The middle square (game columns 112 to 127 of rows 100 to 115) in the
  // centred game area.
  EXPECT_EQ(game(120, 108), rgb_of(vornscenehost::expand_colour(kMiddleColour)));
}

TEST(SceneWindow, WithTheNativeRendererOffTheCartridgesOwnPageShows) {
  ASSERT_EQ(run_level(work_folder("scene_window_own"), "native_renderer = 0\n"), 0);
  ASSERT_TRUE(g_seen.read) << "the X server keeps its screen in KORVANE_XVFB_FBDIR";
  EXPECT_EQ(g_seen.native_presents, 0u);
  const int dw = g_seen.drawable_w, dh = g_seen.drawable_h;
  ASSERT_GT(dh, 0);
  const Screen& s = g_seen.screen;
  int x0 = 0, y0 = 0;
  ASSERT_TRUE(window_origin(s, rgb_of(vornscenehost::expand_colour(kHudColour)), &x0, &y0));
  const double scale = dh / 160.0;
  const int x_offset = static_cast<int>((dw - 240.0 * scale) * 0.5);
  const auto game = [&](double gx, double gy) {
    return at(s, x0 + x_offset + static_cast<int>(gx * scale), y0 + static_cast<int>(gy * scale));
  };
  const Rgb own = rgb_of(vornscenehost::expand_colour(kOwnColour));
  EXPECT_EQ(game(120, 80), own);
  EXPECT_EQ(game(120, 157), own);
  EXPECT_EQ(game(120, 2), own);
  EXPECT_EQ(game(120, 108), rgb_of(vornscenehost::expand_colour(kMiddleColour)));
}

}  // namespace
