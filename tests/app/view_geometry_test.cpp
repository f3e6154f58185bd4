// The view geometry against the real video unit and a window whose drawable
// size the test chooses: the start-up's choice and its messages, applying a
// geometry everywhere, and the resize-driven view; then whole headless runs
// that show the start-up lines.
#include "app/view_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/run_config.h"
#include "app/runtime.h"
#include "gba/enhance/gba_ws_hooks.h"
#include "gba/video/gba_ppu.h"
#include "host/touch_input.h"
#include "korvane_runner.h"

namespace korvane::test {
namespace {

using korvane::ViewGeometry;

// Sets environment variables for one scope; the geometry reads them at each
// start-up, so no child process is needed.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {
    for (const auto& [name, value] : vars_) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : vars_) unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// The window as the geometry sees it: a drawable size to report, a surface
// size it may refuse, and what it was told.
class FakeWindow final : public korvane::ViewWindow {
 public:
  bool open = true;
  bool refuse_size = false;
  int drawable_w = 0, drawable_h = 0;
  float mm = 4.0f;
  int surface_w = 240, surface_h = 160;
  std::uint32_t margins[4] = {};
  bool resize_driven = false;
  bool anchor_top = false;
  int surface_calls = 0;

  bool is_open() const override { return open; }
  bool set_surface_size(int width, int height) override {
    ++surface_calls;
    if (refuse_size) return false;
    surface_w = width;
    surface_h = height;
    return true;
  }
  void set_view_margins(std::uint32_t l, std::uint32_t r, std::uint32_t t, std::uint32_t b) override {
    margins[0] = l;
    margins[1] = r;
    margins[2] = t;
    margins[3] = b;
  }
  void set_resize_driven_view(bool on) override { resize_driven = on; }
  void set_presentation_anchor_top(bool on) override { anchor_top = on; }
  bool drawable_size(int* w, int* h) const override {
    if (drawable_w == 0 && drawable_h == 0) return false;
    *w = drawable_w;
    *h = drawable_h;
    return true;
  }
  float px_per_mm() const override { return mm; }
};

// Recorders of the launch record's hooks.
std::vector<std::pair<std::uint32_t, std::uint32_t>> g_margin_calls;
std::vector<std::pair<std::uint32_t, std::uint32_t>> g_geometry_drawables;
korvane::PresentationHint g_hint;

void record_margins(std::uint32_t l, std::uint32_t r) { g_margin_calls.emplace_back(l, r); }
void record_geometry(ViewGeometry*, std::uint32_t w, std::uint32_t h) {
  g_geometry_drawables.emplace_back(w, h);
}
void give_hint(korvane::PresentationHint* hint, int) { *hint = g_hint; }
std::uint16_t no_keys(const korvane::TouchFrameInfo*) { return 0x3FF; }

struct Rig {
  korvane::RunOptions options = korvane::engine_run_options();
  gba::GbaPpu ppu;
  korvane::shell::Args args;
  std::vector<std::uint8_t> frame;
  FakeWindow window;
  int frame_starts = 0;
  std::int32_t menu_mode = 0;
  std::uint8_t menu_changed = 0;

  Rig() {
    g_margin_calls.clear();
    g_geometry_drawables.clear();
    g_hint = {};
    options.margins_changed = record_margins;
  }
  // The start-up, then the window and the menu as a windowed run has them.
  korvane::ViewGeometryDriver& started(bool windowed = true) {
    driver.emplace(options, ppu, args, frame);
    driver->set_frame_start_notifier([this] { ++frame_starts; });
    driver->choose_start_geometry(windowed, false);
    if (windowed) driver->set_window(&window);
    driver->attach_menu(&menu_mode, &menu_changed);
    return *driver;
  }
  std::uint32_t view_width() const { return 240 + ppu.left + ppu.right; }

  std::optional<korvane::ViewGeometryDriver> driver;
};

ViewGeometry geometry(std::uint32_t w, std::uint32_t l, std::uint32_t r, std::uint32_t h = 160,
                      std::uint32_t t = 0, std::uint32_t b = 0) {
  return ViewGeometry{w, l, r, h, t, b};
}

void expect_geometry(const ViewGeometry& g, const ViewGeometry& want, const std::string& name) {
  EXPECT_EQ(g.width, want.width) << name;
  EXPECT_EQ(g.left, want.left) << name;
  EXPECT_EQ(g.right, want.right) << name;
  EXPECT_EQ(g.height, want.height) << name;
  EXPECT_EQ(g.top, want.top) << name;
  EXPECT_EQ(g.bottom, want.bottom) << name;
}

TEST(ViewGeometry, SizesFollowTheDrawableTheModeAndTheGamesLimits) {
  struct Case {
    const char* name;
    ViewGeometry got;
    ViewGeometry want;
  };
  const Case cases[] = {
      {"1920x1080 at its aspect", korvane::aspect_view_geometry(1920, 1080, 1280, 160),
       geometry(284, 22, 22)},
      {"square drawable, no taller view allowed", korvane::aspect_view_geometry(1000, 1000, 1280, 160),
       geometry(240, 0, 0)},
      {"square drawable grows downwards", korvane::aspect_view_geometry(1000, 1000, 1280, 864),
       geometry(240, 0, 0, 240, 40, 40)},
      {"very wide drawable stops at the game's maximum", korvane::aspect_view_geometry(4000, 1000, 400, 160),
       geometry(400, 80, 80)},
      {"empty drawable keeps the faithful view", korvane::aspect_view_geometry(0, 1080, 1280, 864),
       geometry(240, 0, 0)},
      {"odd extra width goes right", korvane::split_view_geometry(241, 160), geometry(241, 0, 1)},
      {"menu mode 1 caps a 400 maximum at 284", korvane::menu_fixed_geometry(1, 400), geometry(284, 22, 22)},
      {"menu mode 1 of a faithful game", korvane::menu_fixed_geometry(1, 240), geometry(240, 0, 0)},
      {"menu mode 0", korvane::menu_fixed_geometry(0, 400), geometry(240, 0, 0)},
      // s = 4 px/mm x 0.3 mm = 1.2; the drawable at the largest view needs
      // 1.5, so the view is the largest allowed.
      {"density at the largest view", korvane::density_view_geometry(1920, 1080, 4.0f, 0.3f, 1.0f, 1280, 864),
       geometry(1280, 520, 520, 720, 280, 280)},
      {"density limited to 400x300", korvane::density_view_geometry(1920, 1080, 4.0f, 0.3f, 1.0f, 400, 300),
       geometry(400, 80, 80, 225, 32, 33)},
      // s = 16 x 0.3 x 2 = 9.6 is above 1080 / 160: the view is as small as
      // still fills the drawable's height.
      {"density of a zoomed dense screen",
       korvane::density_view_geometry(1920, 1080, 16.0f, 0.3f, 2.0f, 1280, 864), geometry(284, 22, 22)},
  };
  for (const Case& c : cases) expect_geometry(c.got, c.want, c.name);
}

TEST(ViewGeometry, StartUpChoosesTheWidthAndSaysWhyItDiffersFromTheRequest) {
  struct Case {
    const char* name;
    std::uint16_t max_width;
    std::int32_t view_width;
    std::vector<std::pair<std::string, std::string>> env;
    std::uint32_t want_width;
    std::string line;  // must appear; empty: no runtime line at all
  };
  const std::vector<Case> cases = {
      {"opted-in game",
       400,
       280,
       {},
       280,
       "[korvane:runtime] extended view ON: requested=280x160 effective=280x160 margins=20/20; set "
       "--view-width "
       "240 for the faithful view\n"},
      {"game that has not opted in",
       240,
       280,
       {},
       240,
       "[korvane:runtime] extended view requested at 280x160, but this game has not opted in; rendering "
       "faithful "
       "240x160\n"},
      {"clamped to the game's maximum",
       260,
       400,
       {},
       260,
       "[korvane:runtime] requested view 400x160 exceeds this game's validated maximum; clamping to "
       "260x160\n"},
      {"invalid KORVANE_VIEW_WIDTH leaves it to KORVANE_WIDESCREEN",
       400,
       240,
       {{"KORVANE_VIEW_WIDTH", "200"}, {"KORVANE_WIDESCREEN", "10"}},
       260,
       "[korvane:runtime] ignoring invalid KORVANE_VIEW_WIDTH='200' (expected >= 240)\n"},
      {"KORVANE_VIEW_WIDTH wins over KORVANE_WIDESCREEN",
       400,
       240,
       {{"KORVANE_VIEW_WIDTH", "300"}, {"KORVANE_WIDESCREEN", "10"}},
       300,
       "margins=30/30"},
      {"work-in-progress widescreen lifts the game's maximum",
       240,
       600,
       {{"KORVANE_WS_WIP", "1"}},
       600,
       "effective=600x160 margins=180/180"},
      {"work-in-progress widescreen still stops at 1280",
       240,
       2000,
       {{"KORVANE_WS_WIP", "1"}},
       1280,
       "requested view 2000x160 exceeds this game's validated maximum; clamping to 1280x160"},
      {"faithful request", 400, 240, {}, 240, ""},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    Rig rig;
    rig.options.max_view_width = c.max_width;
    rig.args.view_width = c.view_width;
    testing::internal::CaptureStderr();
    rig.started(false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.view_width(), c.want_width) << c.name;
    EXPECT_EQ(rig.args.view_width, static_cast<std::int32_t>(c.want_width)) << c.name;
    EXPECT_EQ(g_ws_view_width, c.want_width) << c.name;
    EXPECT_EQ(g_ws_active, c.want_width > 240 ? 1u : 0u) << c.name;
    EXPECT_EQ(rig.driver->start_view_mode(), c.want_width > 240 ? 1 : 0) << c.name;
    if (c.line.empty()) {
      EXPECT_EQ(err.find("[korvane:runtime]"), std::string::npos) << c.name << "\n" << err;
    } else {
      EXPECT_NE(err.find(c.line), std::string::npos) << c.name << "\n" << err;
    }
    // The margins hook hears of the first extended view, once.
    EXPECT_EQ(g_margin_calls.size(), c.want_width > 240 ? 1u : 0u) << c.name;
  }
}

TEST(ViewGeometry, AnAppliedGeometryReachesEveryPartyAndARefusedOneNone) {
  Rig rig;
  rig.options.max_view_width = 400;
  rig.options.frame_start = [](const korvane::ExtendedViewFrameInfo*) {};
  korvane::ViewGeometryDriver& d = rig.started();
  rig.frame.assign(240 * 160 * 3, 0x55);

  // The window refuses: nothing else may follow it.
  rig.window.refuse_size = true;
  EXPECT_FALSE(d.apply_view_geometry(geometry(284, 22, 22)));
  EXPECT_EQ(rig.view_width(), 240u);
  EXPECT_EQ(rig.args.view_width, 240);
  EXPECT_EQ(g_ws_view_width, 240u);
  EXPECT_EQ(rig.frame.size(), 240u * 160 * 3);
  EXPECT_EQ(rig.frame[0], 0x55);
  EXPECT_EQ(rig.frame_starts, 0);
  EXPECT_TRUE(g_margin_calls.empty());

  rig.window.refuse_size = false;
  ASSERT_TRUE(d.apply_view_geometry(geometry(284, 22, 22)));
  EXPECT_EQ(rig.window.surface_w, 284);
  EXPECT_EQ(rig.window.surface_h, 160);
  EXPECT_EQ(rig.window.margins[0], 22u);
  EXPECT_EQ(rig.window.margins[1], 22u);
  EXPECT_EQ(rig.view_width(), 284u);
  EXPECT_EQ(rig.args.view_width, 284);
  EXPECT_EQ(g_ws_view_width, 284u);
  EXPECT_EQ(g_ws_extra_left, 22u);
  EXPECT_EQ(g_ws_extra, 22u);
  EXPECT_EQ(g_ws_active, 1u);
  EXPECT_EQ(rig.frame_starts, 1);
  ASSERT_EQ(rig.frame.size(), 284u * 160 * 3);
  EXPECT_EQ(std::count(rig.frame.begin(), rig.frame.end(), 0), static_cast<long>(rig.frame.size()));

  // The same totals with another split are not a new geometry.
  const int surface_calls = rig.window.surface_calls;
  EXPECT_FALSE(d.apply_view_geometry(geometry(284, 0, 44)));
  EXPECT_EQ(rig.ppu.left, 22u);
  EXPECT_EQ(rig.window.surface_calls, surface_calls);
  EXPECT_EQ(rig.frame_starts, 1);

  // Back to faithful and extended again: the margins hook heard the first
  // extended view only.
  EXPECT_TRUE(d.apply_view_geometry(geometry(240, 0, 0)));
  EXPECT_EQ(g_ws_active, 0u);
  EXPECT_TRUE(d.apply_view_geometry(geometry(300, 30, 30)));
  ASSERT_EQ(g_margin_calls.size(), 1u);
  EXPECT_EQ(g_margin_calls[0], std::make_pair(22u, 22u));
}

TEST(ViewGeometry, WithoutAWindowTheTouchHubLearnsTheViewFromTheVideoUnit) {
  Rig rig;
  rig.options.max_view_width = 400;
  rig.options.input_frame = no_keys;
  korvane::ViewGeometryDriver& d = rig.started(false);
  ASSERT_TRUE(d.apply_view_geometry(geometry(300, 30, 30)));
  const korvane::TouchPresentation p = korvane::TouchHub::instance().presentation();
  EXPECT_EQ(p.view_width, 300);
  EXPECT_EQ(p.drawable_width, 1200);
  EXPECT_EQ(p.margin_left, 30u);
  EXPECT_EQ(p.scale, 4);
  // A menu change waits for a window.
  rig.menu_mode = 0;
  rig.menu_changed = 1;
  EXPECT_FALSE(d.update_resize_driven_view());
  EXPECT_EQ(rig.menu_changed, 1);
  EXPECT_EQ(rig.view_width(), 300u);
}

TEST(ViewGeometry, TheMenusFixedViewIsCappedAndTheResizeDrivenViewFollowsTheDrawable) {
  Rig rig;
  rig.options.max_view_width = 400;
  rig.options.adaptive_capable = 1;
  rig.options.max_adaptive_width = 1280;
  rig.options.max_adaptive_height = 160;
  rig.options.view_geometry = record_geometry;
  rig.options.presentation_policy = give_hint;
  korvane::ViewGeometryDriver& d = rig.started();
  EXPECT_FALSE(d.resize_driven()) << "not asked for";
  EXPECT_EQ(d.start_view_mode(), 0);

  rig.menu_mode = 1;
  rig.menu_changed = 1;
  EXPECT_TRUE(d.update_resize_driven_view());
  EXPECT_EQ(rig.menu_changed, 0);
  EXPECT_EQ(rig.view_width(), 284u) << "the menu's fixed view is 284 wide, not the game's 400";
  EXPECT_FALSE(rig.window.resize_driven);

  // Mode 2 follows the drawable from now on.
  rig.window.drawable_w = 1920;
  rig.window.drawable_h = 1080;
  rig.menu_mode = 0;
  rig.menu_changed = 1;
  EXPECT_TRUE(d.update_resize_driven_view());
  EXPECT_EQ(rig.view_width(), 240u);
  rig.menu_mode = 2;
  rig.menu_changed = 1;
  g_geometry_drawables.clear();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(d.update_resize_driven_view());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(rig.window.resize_driven);
  EXPECT_EQ(rig.view_width(), 284u);
  EXPECT_EQ(rig.ppu.left, 22u);
  EXPECT_EQ(rig.ppu.right, 22u);
  EXPECT_NE(
      err.find("[korvane:runtime] resize-driven view: drawable=1920x1080 logical=284x160 margins=22/22\n"),
      std::string::npos)
      << err;
  // The hook saw the proposal with the drawable, then again as it was applied.
  ASSERT_EQ(g_geometry_drawables.size(), 2u);
  EXPECT_EQ(g_geometry_drawables[0], std::make_pair(1920u, 1080u));
  EXPECT_EQ(g_geometry_drawables[1], std::make_pair(0u, 0u));

  // An unchanged drawable is no new geometry; a narrower one is.
  EXPECT_FALSE(d.update_resize_driven_view());
  rig.window.drawable_w = 1440;
  EXPECT_TRUE(d.update_resize_driven_view());
  EXPECT_EQ(rig.view_width(), 240u);

  // The game's hint: the faithful view now, the picture at the top.
  rig.window.drawable_w = 1920;
  g_hint.keep_native = 1;
  g_hint.anchor_top = 1;
  EXPECT_FALSE(d.update_resize_driven_view());
  EXPECT_EQ(rig.view_width(), 240u);
  EXPECT_TRUE(rig.window.anchor_top);
  g_hint = {};
  EXPECT_TRUE(d.update_resize_driven_view());
  EXPECT_FALSE(rig.window.anchor_top);
  EXPECT_EQ(rig.view_width(), 284u);

  // A closed window stops the following.
  rig.window.open = false;
  rig.window.drawable_w = 1000;
  EXPECT_FALSE(d.update_resize_driven_view());
  EXPECT_EQ(rig.view_width(), 284u);
}

TEST(ViewGeometry, AResizeRequestIsHonouredOnlyForAWindowedGameThatOptedIn) {
  struct Case {
    const char* name;
    std::uint8_t capable;
    bool windowed;
    bool enabled;
    std::string line;
  };
  const Case cases[] = {
      {"honoured", 1, true, true,
       "[korvane:runtime] resize-driven request: capability=yes window=yes max=1280 enabled=yes\n"},
      {"game not opted in", 0, true, false,
       "[korvane:runtime] resize-driven view requested, but this game has not opted in; rendering "
       "faithful/fixed "
       "view\n"},
      {"no window", 1, false, false,
       "[korvane:runtime] resize-driven view requires a host window; rendering the configured fixed view\n"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.options.adaptive_capable = c.capable;
    rig.options.max_adaptive_width = 1280;
    rig.args.resize_view = 1;
    testing::internal::CaptureStderr();
    rig.started(c.windowed);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.driver->resize_driven(), c.enabled) << c.name;
    EXPECT_EQ(rig.driver->start_view_mode(), c.enabled ? 2 : 0) << c.name;
    EXPECT_NE(err.find(c.line), std::string::npos) << c.name << "\n" << err;
  }
  // The environment switch asks for it too.
  ScopedEnv env(std::vector<std::pair<std::string, std::string>>{{"KORVANE_RESIZE_VIEW", "1"}});
  Rig rig;
  rig.options.adaptive_capable = 1;
  rig.options.max_adaptive_width = 1280;
  testing::internal::CaptureStderr();
  rig.started(true);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(rig.driver->resize_driven());
}

// A launch record that allows a 400-wide view, run headless in this (child)
// process through run_game with --widescreen 20.
[[noreturn]] void run_wide_record(const fs::path& dir) {
  setenv("KORVANE_FORCE_INTERP", "1", 1);
  korvane::RunOptions options = korvane::engine_run_options();
  options.max_view_width = 400;
  const std::string base = dir.string();
  options.base_dir = base.c_str();
  exit_with_demo_run(dir, options, {"--frames", "2", "--widescreen", "20"});
}

TEST(ViewGeometry, AGameThatOptedInRunsTheRequestedWiderView) {
  TempDir dir;
  EXPECT_EXIT(
      run_wide_record(dir.path()), ::testing::ExitedWithCode(0),
      "\\[korvane:runtime\\] extended view ON: requested=280x160 effective=280x160 margins=20/20; set "
      "--view-width 240 for the faithful view");
}

TEST(ViewGeometry, TheEnginesOwnRecordKeepsTheFaithfulViewAndSaysSo) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string line;
  };
  const Case cases[] = {
      {{"--widescreen", "20"},
       {},
       "[korvane:runtime] extended view requested at 280x160, but this game has not opted in; rendering "
       "faithful "
       "240x160\n"},
      {{},
       {{"KORVANE_VIEW_WIDTH", "200"}},
       "[korvane:runtime] ignoring invalid KORVANE_VIEW_WIDTH='200' (expected >= 240)\n"},
  };
  for (const Case& c : cases) {
    KorvaneRunner runner;
    std::vector<std::string> args = {fixture("demo.toml").string(), "--no-window", "--frames", "1", "--save",
                                     (runner / "demo.sav").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = runner.run(args, c.env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(" view_width=240 "), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace korvane::test
