// The host window in a real window under a private X server: what reaches
// the screen is read back through the window's own capture.
#include "host/host_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/color_lut.h"
#include "host/host_overlay.h"
#include "host/touch_input.h"
#include "host/veltra_runtime_settings.h"
#include "host/veltra_runtime_ui.h"
#include "png_reader.h"
#include "support/test_files.h"

namespace korvane {
namespace {

using korvane::test::Picture;

constexpr uint8_t kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                 {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

std::vector<uint8_t> solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  return rgb;
}

// 240 x 160 of eight vertical colour bars, 30 pixels each.
std::vector<uint8_t> colour_bars() {
  std::vector<uint8_t> rgb(240 * 160 * 3);
  for (int y = 0; y < 160; ++y) {
    for (int x = 0; x < 240; ++x) {
      for (int c = 0; c < 3; ++c) rgb[(y * 240 + x) * 3 + c] = kBars[x / 30][c];
    }
  }
  return rgb;
}

struct WindowArgs {
  int scale = 2;
  int width = 240;
  int height = 160;
  const char* screen = nullptr;
  bool linear = false;
  bool sharp = false;
  bool resize_driven = false;
};

class HostWindowTest : public ::testing::Test {
 protected:
  void open(HostWindow& w, const WindowArgs& a = {}) {
    ASSERT_TRUE(w.open(a.scale, a.width, a.height, "host_window_test", a.screen, a.linear, a.sharp,
                       a.resize_driven, false, 0));
  }

  // Presents `rgb` with a capture and reads the capture back.
  Picture present_and_read(HostWindow& w, const uint8_t* rgb, uint32_t width = 0, uint32_t height = 0) {
    const std::string path = dir_.path("capture-" + std::to_string(captures_++) + ".png");
    w.capture_next_present(path);
    w.present(rgb, width, height);
    return korvane::test::read_png(path);
  }

  korvane::test::TempDir dir_;
  int captures_ = 0;
};

void expect_pixel(const Picture& p, uint32_t x, uint32_t y, int r, int g, int b, int tolerance = 0) {
  ASSERT_TRUE(p.ok());
  const uint8_t* px = p.at(x, y);
  EXPECT_NEAR(px[0], r, tolerance) << "at " << x << "," << y;
  EXPECT_NEAR(px[1], g, tolerance) << "at " << x << "," << y;
  EXPECT_NEAR(px[2], b, tolerance) << "at " << x << "," << y;
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(HostWindowTest, ClosedWindowAnswersDefaultsAndIgnoresEveryCall) {
  HostWindow w;
  w.set_volume(3);
  w.adjust_scale(2);
  w.set_fullscreen(1);
  w.set_scanlines(true, 80);
  w.set_integer_scale(true);
  w.set_linear_filter(true);
  w.set_fps_readout(true);
  const std::vector<uint8_t> rgb = colour_bars();
  w.present(rgb.data());
  EXPECT_FALSE(w.is_open());
  EXPECT_EQ(100, w.volume());
  EXPECT_EQ(1, w.window_scale());
  EXPECT_EQ(35, w.scanline_strength());
  EXPECT_EQ(4, w.fast_forward_multiplier());
  EXPECT_TRUE(w.assist_tools_enabled());
  EXPECT_FLOAT_EQ(3.7795277f, w.px_per_mm());
  EXPECT_EQ(0, w.fullscreen());
  EXPECT_FALSE(w.scanlines());
  EXPECT_FALSE(w.integer_scale());
  EXPECT_FALSE(w.linear_filter());
  EXPECT_FALSE(w.fps_readout());
  EXPECT_FALSE(w.touch_pad_visible());
  EXPECT_FALSE(w.audio_enabled());
  EXPECT_FALSE(w.hd_jobs_available());
  bool enhanced = true;
  EXPECT_FALSE(w.saved_audio_enhanced(enhanced));
  int dw = 0, dh = 0;
  EXPECT_FALSE(w.drawable_size(&dw, &dh));
  EXPECT_FALSE(w.set_surface_size(256, 160));
  EXPECT_FALSE(w.wait_for_foreground());
  std::vector<uint8_t> out;
  uint32_t ow = 0, oh = 0;
  EXPECT_FALSE(w.readback_hd(out, ow, oh));
  EXPECT_TRUE(HostWindow::is_available());
}

TEST_F(HostWindowTest, OpeningSetsTheGlobalsAndClosingReleasesThem) {
  {
    HostWindow w;
    open(w);
    EXPECT_EQ(&w, g_haptic_window);
    EXPECT_TRUE(w.open(5, 1, 1, nullptr, nullptr, false, false, false, false, 0)) << "already open";
    EXPECT_EQ(2, w.window_scale());
    int dw = 0, dh = 0;
    ASSERT_TRUE(w.drawable_size(&dw, &dh));
    EXPECT_EQ(480, dw);
    EXPECT_EQ(320, dh);
  }
  EXPECT_EQ(nullptr, g_haptic_window);
  g_settings_menu_requested = false;
  host_request_settings_menu();
  EXPECT_TRUE(g_settings_menu_requested.exchange(false));
}

TEST_F(HostWindowTest, BarsReadBackInTheColoursOfTheScreenTable) {
  for (const char* screen : {"classic", "raw"}) {
    SCOPED_TRACE(screen);
    HostWindow w;
    open(w, {.scale = 2, .screen = screen});
    runtime::ColorSettings settings;
    ASSERT_TRUE(runtime::screen_kind_from_name(screen, settings.kind));
    const runtime::ColorLut lut(settings);
    const std::vector<uint8_t> bars = colour_bars();
    const Picture p = present_and_read(w, bars.data());
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(480u, p.width);
    ASSERT_EQ(320u, p.height);
    for (int bar = 0; bar < 8; ++bar) {
      uint8_t want[3];
      lut.map_rgb888(kBars[bar], want, 1, 1);
      expect_pixel(p, bar * 60 + 30, 100, want[0], want[1], want[2]);
    }
  }
}

TEST_F(HostWindowTest, NullPictureDrawsNothing) {
  HostWindow w;
  open(w);
  const std::string path = dir_.path("none.png");
  w.capture_next_present(path);
  w.present(nullptr, 240, 160);
  EXPECT_FALSE(korvane::test::read_png(path).ok()) << "nothing is presented, so nothing is captured";
  const std::vector<uint8_t> white = solid(240, 160, 255, 255, 255);
  w.present(white.data());
  expect_pixel(korvane::test::read_png(path), 10, 10, 255, 255, 255);
}

TEST_F(HostWindowTest, ScanlinesDarkenTheLowerHalfOfEachLineOnlyWhenTallEnough) {
  const std::vector<uint8_t> white = solid(240, 160, 255, 255, 255);
  {
    HostWindow w;
    open(w, {.scale = 2});
    w.set_scanlines(true, 35);
    const Picture p = present_and_read(w, white.data());
    // Alpha (35 * 255) / 100 = 89 over white leaves 255 - 89 = 166.
    for (uint32_t line : {0u, 1u, 80u, 159u}) {
      expect_pixel(p, 100, line * 2, 255, 255, 255);
      expect_pixel(p, 100, line * 2 + 1, 166, 166, 166, 1);
    }
    w.set_scanlines(true, 0);
    expect_pixel(present_and_read(w, white.data()), 100, 1, 255, 255, 255);
  }
  HostWindow small;
  open(small, {.scale = 1});
  small.set_scanlines(true, 100);
  const Picture p = present_and_read(small, white.data());
  for (uint32_t y = 0; y < 4; ++y) expect_pixel(p, 100, y, 255, 255, 255);
}

TEST_F(HostWindowTest, OversizedFrameIsHalvedAndPointSampled) {
  HostWindow w;
  open(w, {.scale = 1});
  w.set_max_texture_size_for_tests(1024, 1024);
  // Even columns red, odd columns blue: sampling every second source pixel
  // keeps only red; averaging would give purple.
  std::vector<uint8_t> frame(2048 * 1536 * 3);
  for (size_t y = 0; y < 1536; ++y) {
    for (size_t x = 0; x < 2048; ++x) {
      uint8_t* p = &frame[(y * 2048 + x) * 3];
      p[0] = x % 2 == 0 ? 255 : 0;
      p[2] = x % 2 == 0 ? 0 : 255;
    }
  }
  testing::internal::CaptureStderr();
  const Picture p = present_and_read(w, frame.data(), 2048, 1536);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            err.find("host_window: render surface logical=240x160 internal=2048x1536 upload=1024x768\n"))
      << err;
  expect_pixel(p, 120, 80, 255, 0, 0);

  // The same size again reuses the texture and prints nothing.
  testing::internal::CaptureStderr();
  w.present(frame.data(), 2048, 1536);
  EXPECT_EQ(0, count(testing::internal::GetCapturedStderr(), "render surface"));
}

TEST_F(HostWindowTest, TextureThatCannotBeMadeAtOnePixelThrows) {
  HostWindow w;
  open(w);
  w.set_texture_creation_fails_for_tests(true);
  const std::vector<uint8_t> frame = solid(300, 200, 1, 2, 3);
  try {
    w.present(frame.data(), 300, 200);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("cannot allocate presentation texture", e.what());
  }
}

TEST_F(HostWindowTest, SharpScalerBeyondTheTextureLimitFallsBackOnceAndStillDraws) {
  HostWindow w;
  open(w, {.scale = 1, .sharp = true, .resize_driven = true});
  w.set_window_size(1000, 667);
  w.set_max_texture_size_for_tests(512, 512);
  const std::vector<uint8_t> bars = colour_bars();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 9; ++i) w.present(bars.data());
  const Picture p = present_and_read(w, bars.data());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, count(err,
                     "host_window: sharp scaler target 960x640 exceeds renderer limit 512x512; using nearest "
                     "fallback\n"))
      << err;
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(1000u, p.width);
  // The plain copy still fills the rectangle: the second bar (yellow) sits
  // at a sixth of the width.
  expect_pixel(p, 1000 * 3 / 16, 333, 255, 255, 0);
}

TEST_F(HostWindowTest, SharpScalerKeepsHardEdgesInsideTheRectangle) {
  HostWindow w;
  open(w, {.scale = 1, .sharp = true, .resize_driven = true});
  w.set_window_size(1000, 667);
  const std::vector<uint8_t> bars = colour_bars();
  testing::internal::CaptureStderr();
  const Picture p = present_and_read(w, bars.data());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, count(err, "sharp scaler")) << err;
  ASSERT_TRUE(p.ok());
  // Away from the bar edges the colours are exact; at an edge only a pixel
  // or two blends.
  expect_pixel(p, 15 * 1000 / 240, 333, 255, 255, 255);
  expect_pixel(p, 45 * 1000 / 240, 333, 255, 255, 0);
  expect_pixel(p, 75 * 1000 / 240, 333, 0, 255, 255);
}

TEST_F(HostWindowTest, ExternalFrameIsShownByOnePresentOnly) {
  HostWindow w;
  open(w);
  const std::vector<uint8_t> bars = colour_bars();
  const std::vector<uint32_t> green(8 * 4, 0xFF00FF00u);
  w.set_external_frame(green.data(), 8, 4);
  testing::internal::CaptureStderr();
  const Picture first = present_and_read(w, bars.data());
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("host_window: external frame 8x4\n"));
  expect_pixel(first, 10, 10, 0, 255, 0);
  expect_pixel(first, 470, 310, 0, 255, 0);
  const Picture second = present_and_read(w, bars.data());
  expect_pixel(second, 10, 10, 255, 255, 255);
}

TEST_F(HostWindowTest, ExternalFrameWithoutTextureFallsBackToTheEmulatedPicture) {
  HostWindow w;
  open(w);
  const std::vector<uint8_t> bars = colour_bars();
  w.present(bars.data());
  const std::vector<uint32_t> green(8 * 4, 0xFF00FF00u);
  w.set_external_frame(green.data(), 8, 4);
  w.set_texture_creation_fails_for_tests(true);
  expect_pixel(present_and_read(w, bars.data()), 10, 10, 255, 255, 255);
  w.set_texture_creation_fails_for_tests(false);
  expect_pixel(present_and_read(w, bars.data()), 10, 10, 255, 255, 255);
}

TEST_F(HostWindowTest, FullscreenModesClampAndScaleStaysWhileFullscreen) {
  HostWindow w;
  open(w, {.scale = 3});
  w.set_fullscreen(7);
  ASSERT_EQ(2, w.fullscreen()) << "SDL refused exclusive fullscreen";
  w.adjust_scale(1);
  EXPECT_EQ(3, w.window_scale());
  w.set_fullscreen(-3);
  EXPECT_EQ(0, w.fullscreen());
  w.adjust_scale(20);
  EXPECT_EQ(8, w.window_scale());
  w.adjust_scale(-20);
  EXPECT_EQ(1, w.window_scale());
}

TEST_F(HostWindowTest, SettersClampTheirValues) {
  HostWindow w;
  open(w);
  w.set_volume(140);
  EXPECT_EQ(100, w.volume());
  w.set_volume(-5);
  EXPECT_EQ(0, w.volume());
  w.set_scanlines(true, 250);
  EXPECT_TRUE(w.scanlines());
  EXPECT_EQ(100, w.scanline_strength());
  w.set_scanlines(false, -1);
  EXPECT_FALSE(w.scanlines());
  EXPECT_EQ(0, w.scanline_strength());
}

TEST_F(HostWindowTest, SurfaceSizeChangesReshapeThePicture) {
  HostWindow w;
  open(w, {.scale = 2});
  EXPECT_FALSE(w.set_surface_size(0, 160));
  EXPECT_TRUE(w.set_surface_size(240, 160));
  ASSERT_TRUE(w.set_surface_size(256, 160));
  const std::vector<uint8_t> red = solid(256, 160, 255, 0, 0);
  testing::internal::CaptureStderr();
  const Picture p = present_and_read(w, red.data());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("render surface logical=256x160 internal=256x160 upload=256x160"))
      << err;
  // 256 x 160 in 480 x 320 keeps the 8:5 aspect in whole units: 480 x 300,
  // ten rows of the clear colour above and below.
  EXPECT_NE(std::string::npos, err.find("layout=0,10 480x300")) << err;
  expect_pixel(p, 240, 5, 7, 11, 20);
  expect_pixel(p, 240, 160, 255, 0, 0);
}

int open_menu_value(void*, const VeltraRuntimeUiItem*, int* value) {
  *value = 0;
  return 1;
}

TEST_F(HostWindowTest, OpenSettingsMenuIsDrawnOverTheDimmedPicture) {
  HostWindow w;
  open(w, {.scale = 4});
  VeltraRuntimeUiStandardConfig config{};
  config.base.title = "Settings";
  config.base.get = open_menu_value;
  config.standard_items = VELTRA_RUNTIME_UI_STD_ALL;
  VeltraRuntimeUi* ui = veltra_runtime_ui_create_standard(&config);
  ASSERT_NE(nullptr, ui);
  w.set_runtime_ui(ui);
  const std::vector<uint8_t> white = solid(240, 160, 255, 255, 255);
  expect_pixel(present_and_read(w, white.data()), 2, 2, 255, 255, 255);
  veltra_runtime_ui_open(ui);
  const Picture open_menu = present_and_read(w, white.data());
  ASSERT_TRUE(open_menu.ok());
  EXPECT_LT(open_menu.at(2, 2)[0], 200) << "the backdrop dims the corner";
  veltra_runtime_ui_close(ui);
  expect_pixel(present_and_read(w, white.data()), 2, 2, 255, 255, 255);
  w.close();
  veltra_runtime_ui_destroy(ui);
}

TEST_F(HostWindowTest, TouchPolicyReachesTheHubAndTheLog) {
  HostWindow w;
  open(w);
  TouchHub& hub = TouchHub::instance();
  testing::internal::CaptureStderr();
  w.configure_touch(true, kClaimLongPress, 1, false);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kClaimLongPress, hub.claims());
  EXPECT_EQ(450u, hub.gesture_config().long_press_ms);
  EXPECT_FALSE(w.touch_pad_visible()) << "no touch controls, so no pad";
  EXPECT_NE(std::string::npos,
            err.find("host_window: touch policy=game claims=0x2 pad=hidden(default) emulation=off"))
      << err;

  testing::internal::CaptureStderr();
  w.configure_touch(false, kClaimLongPress, 1, true);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, hub.claims()) << "claims count only under the game policy";
  EXPECT_EQ(650u, hub.gesture_config().long_press_ms);
  EXPECT_TRUE(w.touch_pad_visible()) << "mouse emulation switches touch controls on";
  EXPECT_NE(std::string::npos, err.find("policy=none claims=0x2 pad=visible(default) emulation=on")) << err;

  // Touch mode hands the hub the layout of every present.
  const std::vector<uint8_t> white = solid(240, 160, 255, 255, 255);
  w.present(white.data());
  const TouchPresentation tp = hub.presentation();
  EXPECT_EQ(480, tp.drawable_width);
  EXPECT_EQ(320, tp.layout_height);
  EXPECT_EQ(240, tp.view_width);
  hub.reset_for_tests();
}

int g_overlay_calls = 0;
void count_overlay(HostOverlay*) { ++g_overlay_calls; }

TEST_F(HostWindowTest, OpenMenuReplacesTheChrome) {
  HostWindow w;
  open(w);
  VeltraRuntimeUiStandardConfig config{};
  config.base.title = "Settings";
  config.base.get = open_menu_value;
  config.standard_items = VELTRA_RUNTIME_UI_STD_ALL;
  VeltraRuntimeUi* ui = veltra_runtime_ui_create_standard(&config);
  ASSERT_NE(nullptr, ui);
  w.set_runtime_ui(ui);
  w.set_host_overlay(count_overlay);
  g_overlay_calls = 0;
  const std::vector<uint8_t> white = solid(240, 160, 255, 255, 255);
  w.present(white.data());
  EXPECT_EQ(1, g_overlay_calls);
  veltra_runtime_ui_open(ui);
  w.present(white.data());
  w.present(white.data());
  EXPECT_EQ(1, g_overlay_calls) << "the open menu draws alone";
  w.close();
  veltra_runtime_ui_destroy(ui);
}

TEST_F(HostWindowTest, TouchPadShowsItsButtonsBesideTheIntegerScaledPicture) {
  setenv("KORVANE_TOUCH_CONTROLS", "1", 1);
  setenv("KORVANE_TOUCH_DPI", "101.6", 1);
  HostWindow w;
  open(w, {.scale = 1});
  unsetenv("KORVANE_TOUCH_CONTROLS");
  unsetenv("KORVANE_TOUCH_DPI");
  EXPECT_FLOAT_EQ(4.0f, w.px_per_mm());
  EXPECT_TRUE(w.touch_pad_visible());
  w.set_window_size(1280, 720);
  w.set_integer_scale(true);
  w.service_events();
  const std::vector<uint8_t> white = solid(240, 160, 255, 255, 255);
  testing::internal::CaptureStderr();
  const Picture p = present_and_read(w, white.data());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            err.find("host_window: pad insets=0,0,0,0 dpad=80,634 r=46 a=1230,611 b=1170,657 r=26 "
                     "select=606,695 start=674,695\n"))
      << err;
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(1280u, p.width);
  // Inside each button, below its label: the fill blended over the clear
  // colour (7, 11, 20) at alpha 190.
  auto over_clear = [](int c, int bg) { return (c * 190 + bg * 65) / 255; };
  expect_pixel(p, 1230, 632, over_clear(0xc4, 7), over_clear(0x34, 11), over_clear(0x40, 20), 4);
  expect_pixel(p, 1170, 678, over_clear(0x28, 7), over_clear(0x78, 11), over_clear(0xc8, 20), 4);
  expect_pixel(p, 640, 360, 255, 255, 255);  // the picture itself is untouched
}

// Runs in a child process: opens a 480 x 320 window with the forced size
// `value`, then changes the variable, and exits 0 when both answers are
// `want_w` x `want_h`.
[[noreturn]] void check_forced_drawable(const char* value, int want_w, int want_h) {
  setenv("KORVANE_FORCE_DRAWABLE", value, 1);
  HostWindow w;
  if (!w.open(2, 240, 160, "child", nullptr, false, false, false, false, 0)) std::exit(2);
  int dw = 0, dh = 0;
  if (!w.drawable_size(&dw, &dh) || dw != want_w || dh != want_h) std::exit(3);
  setenv("KORVANE_FORCE_DRAWABLE", "100x100", 1);
  if (!w.drawable_size(&dw, &dh) || dw != want_w || dh != want_h) std::exit(4);
  w.close();
  std::exit(0);
}

TEST(HostWindowChild, ForcedDrawableSizeIsReadOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_forced_drawable("800x600", 800, 600), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(check_forced_drawable("0x600", 480, 320), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvane
