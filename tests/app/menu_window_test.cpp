// The engine's side of the settings menu in real windows under a private X
// server that keeps its screen in a file: the callbacks against a hidden
// window, the [Menu] section of config.ini, the menu over the running demo,
// and a windowed run whose view follows a forced drawable size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/run_options.h"
#include "app/runtime.h"
#include "app/runtime_ui.h"
#include "base/file_replace.h"
#include "base/picture_writers.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "host/host_window.h"
#include "host/veltra_runtime_ui.h"
#include "persist/frame_dump.h"
#include "platform/platform.h"
#include "runtime/runtime_bus_bridge.h"
#include "xvfb_screen.h"

namespace {

namespace fs = std::filesystem;

fs::path fixture(const std::string& name) { return fs::path(KORVANE_FIXTURES_DIR) / name; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A folder of its own for each test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() / (std::string("korvane_menu_") + info->name() + "_" +
                                         std::to_string(korvane::platform::process_id()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A hidden window for the callbacks, with the menu's context on it. Its input
// configuration is never loaded, so the window's own settings writers stay
// silent and config.ini changes only through the menu.
class HiddenWindowTest : public ::testing::Test {
 protected:
  // Opens the hidden window at scale 2 (again).
  void open_window() {
    menu_.reset();
    window_.close();
    setenv("KORVANE_WINDOW_HIDDEN", "1", 1);
    ASSERT_TRUE(window_.open(2, 240, 160, "menu test", nullptr, false, false, false, false, 0));
  }
  void TearDown() override {
    menu_.reset();
    window_.close();
    unsetenv("KORVANE_WINDOW_HIDDEN");
    korvane::set_runtime_ui_clock_for_tests(nullptr);
    korvane::set_menu_file_ops_for_tests(nullptr);
  }

  korvane::RuntimeUiContext& make_menu(const korvane::RunOptions& options,
                                       const std::vector<std::string>& given = {}) {
    menu_.reset();
    if (!window_.is_open()) open_window();
    korvane::RuntimeMenu::Setup setup;
    setup.window = &window_;
    setup.gyro_sensitivity = &gyro_;
    setup.internal_resolution = &resolution_;
    setup.config_path = (dir_ / "config.ini").string();
    setup.given_options = &given;
    menu_ = std::make_unique<korvane::RuntimeMenu>(options, std::move(setup));
    return menu_->context();
  }

  // The row with this key in the menu's item table.
  const VeltraRuntimeUiItem* item(const char* key) const {
    VeltraRuntimeUi* ui = menu_->context().ui;
    for (std::size_t s = 0; veltra_runtime_ui_section_item_count(ui, s) != 0; ++s) {
      for (std::size_t n = 0; n < veltra_runtime_ui_section_item_count(ui, s); ++n) {
        const VeltraRuntimeUiItem* it = veltra_runtime_ui_section_item(ui, s, n);
        if (it->key != nullptr && std::string(it->key) == key) return it;
      }
    }
    return nullptr;
  }

  TempDir dir_;
  korvane::HostWindow window_;
  std::unique_ptr<korvane::RuntimeMenu> menu_;
  float gyro_ = 0.25f;
  std::int32_t resolution_ = 1;
};

// Suites of their own over the same hidden window.
class MenuEngine : public HiddenWindowTest {};
class MenuPersistence : public HiddenWindowTest {};

// The sections of a menu, each with the labels of its rows, in order.
std::vector<std::pair<std::string, std::vector<std::string>>> sections_of(VeltraRuntimeUi* ui) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (std::size_t s = 0; veltra_runtime_ui_section_item_count(ui, s) != 0; ++s) {
    std::vector<std::string> labels;
    for (std::size_t n = 0; n < veltra_runtime_ui_section_item_count(ui, s); ++n) {
      labels.emplace_back(veltra_runtime_ui_section_item(ui, s, n)->label);
    }
    out.emplace_back(veltra_runtime_ui_section_item(ui, s, 0)->section, labels);
  }
  return out;
}

using Sections = std::vector<std::pair<std::string, std::vector<std::string>>>;

bool allow_any_resolution(int, int) { return true; }

// The launch record with every optional engine item and two of its own.
const VeltraRuntimeUiItem kGameItems[2] = {
    {"game.crosshair", "Game", "Crosshair", nullptr, VELTRA_RUNTIME_UI_TOGGLE, 0, 0, 0, nullptr, 0, nullptr},
    {"game.quit", "Game", "Quit", nullptr, VELTRA_RUNTIME_UI_ACTION, 0, 0, 0, nullptr, 0, nullptr},
};

korvane::RunOptions full_record() {
  korvane::RunOptions o = korvane::engine_run_options();
  o.resolution_allowed = allow_any_resolution;
  o.gyro_menu = 1;
  o.assist_group = 1;
  o.rewind_seconds = 5;
  o.extra_items = kGameItems;
  o.extra_item_count = 2;
  return o;
}

TEST_F(MenuEngine, BuildsItsItemsFromTheLaunchRecord) {
  const korvane::RunOptions options = full_record();
  korvane::RuntimeUiContext& c = make_menu(options);
  ASSERT_NE(c.ui, nullptr);
  EXPECT_EQ(window_.runtime_ui(), c.ui);
  const Sections want = {
      {"Display", {"Fullscreen", "Window scale", "Resolution scale", "Show FPS"}},
      {"Graphics", {"Integer scaling", "Linear filter", "Scanlines", "Scanline strength"}},
      {"Audio", {"Audio", "Volume"}},
      {"System", {"Resume game"}},
      {"Motion", {"Gyro sensitivity"}},
      {"Assist Tools",
       {"Assist Tools", "State slot", "Save state", "Load state", "Fast-forward", "Fast-forward speed",
        "Rewind 1 second"}},
      {"Game", {"Crosshair", "Quit"}},
  };
  EXPECT_EQ(sections_of(c.ui), want);
  const VeltraRuntimeUiItem* resolution = item("graphics.resolution_scale");
  ASSERT_NE(resolution, nullptr);
  ASSERT_EQ(resolution->choice_count, 19u);
  EXPECT_STREQ(resolution->choice_labels[4], "5x (experimental)");
  EXPECT_EQ(resolution->choice_values[18], 128);
  EXPECT_STREQ(resolution->choice_labels[18], "128x (experimental)");
  EXPECT_EQ(item("system.state_slot")->max, 9);
  EXPECT_EQ(c.state_slot_count, 9);
  EXPECT_EQ(c.resolution_scale, &resolution_);
}

TEST_F(MenuEngine, QuitNeedsASecondPressWithinThreeSeconds) {
  static std::int64_t now = 0;
  korvane::set_runtime_ui_clock_for_tests([] { return now; });
  korvane::RuntimeUiContext& c = make_menu(korvane::engine_run_options());
  const VeltraRuntimeUiItem quit{
      "system.quit", "System", "Quit game", nullptr, VELTRA_RUNTIME_UI_ACTION, 0, 0, 0, nullptr, 0, nullptr};
  struct Step {
    std::int64_t at_ns;
    bool quits;
  };
  // Once: the menu stays. Again within 3 s: quit. Then once, and again
  // after 3 s: only a new confirmation window.
  const Step steps[] = {{1'000'000'000, false},
                        {3'999'999'999, true},
                        {10'000'000'000, false},
                        {13'000'000'001, false},
                        {14'000'000'000, true}};
  for (const Step& s : steps) {
    veltra_runtime_ui_open(c.ui);
    now = s.at_ns;
    c.quit_request = 0;
    EXPECT_EQ(korvane::runtime_ui_action(&c, &quit), 1);
    EXPECT_EQ(c.quit_request, s.quits ? 1 : 0) << s.at_ns;
    EXPECT_EQ(veltra_runtime_ui_is_open(c.ui), s.quits ? 0 : 1) << s.at_ns;
  }
}

TEST_F(MenuEngine, RequestsWaitForTheFrameAndAssistRowsFollowTheirSwitch) {
  const korvane::RunOptions options = full_record();
  korvane::RuntimeUiContext& c = make_menu(options);
  c.state_slot = 3;
  veltra_runtime_ui_open(c.ui);
  EXPECT_EQ(korvane::runtime_ui_action(&c, item("system.save_state")), 1);
  EXPECT_EQ(c.save_request, 3);
  EXPECT_EQ(veltra_runtime_ui_is_open(c.ui), 0) << "an action that waits for the frame closes the menu";
  EXPECT_EQ(korvane::runtime_ui_action(&c, item("assist.rewind")), 1);
  EXPECT_EQ(c.rewind_request, 1);

  const char* gated[] = {"system.state_slot",   "system.save_state",         "system.load_state",
                         "assist.fast_forward", "assist.fast_forward_speed", "assist.rewind"};
  ASSERT_EQ(korvane::runtime_ui_set(&c, item("assist.enabled"), 1), 1);
  ASSERT_EQ(korvane::runtime_ui_set(&c, item("assist.fast_forward"), 1), 1);
  for (const char* key : gated) EXPECT_EQ(korvane::runtime_ui_enabled(&c, item(key)), 1) << key;
  ASSERT_EQ(korvane::runtime_ui_set(&c, item("assist.enabled"), 0), 1);
  for (const char* key : gated) EXPECT_EQ(korvane::runtime_ui_enabled(&c, item(key)), 0) << key;
  EXPECT_EQ(korvane::runtime_ui_enabled(&c, item("assist.enabled")), 1);
  EXPECT_EQ(c.fast_forward, 0) << "switching assist off stops fast-forward";

  // Speeds and slots stay within their limits.
  korvane::runtime_ui_set(&c, item("assist.fast_forward_speed"), 40);
  EXPECT_EQ(c.fast_forward_speed, 10);
  korvane::runtime_ui_set(&c, item("system.state_slot"), 0);
  EXPECT_EQ(c.state_slot, 1);
}

TEST_F(MenuEngine, ReadsAndLimitsTheGyroSensitivityInHundredths) {
  korvane::RuntimeUiContext& c = make_menu(full_record());
  const VeltraRuntimeUiItem* gyro = item("input.gyro_sensitivity");
  ASSERT_NE(gyro, nullptr);
  int value = 0;
  ASSERT_EQ(korvane::runtime_ui_get(&c, gyro, &value), 1);
  EXPECT_EQ(value, 25);
  struct Case {
    int set;
    float stored;
  };
  for (const Case k : {Case{37, 0.37f}, Case{10, 0.25f}, Case{900, 4.0f}}) {
    ASSERT_EQ(korvane::runtime_ui_set(&c, gyro, k.set), 1);
    EXPECT_FLOAT_EQ(gyro_, k.stored) << k.set;
  }
}

TEST_F(MenuEngine, DisablesTheWindowScaleInFullscreen) {
  korvane::RuntimeUiContext& c = make_menu(korvane::engine_run_options());
  const VeltraRuntimeUiItem* scale = item("display.window_scale");
  EXPECT_EQ(korvane::runtime_ui_enabled(&c, scale), 1);
  ASSERT_EQ(korvane::runtime_ui_set(&c, item("display.fullscreen"), 1), 1);
  ASSERT_NE(window_.fullscreen(), 0);
  EXPECT_EQ(korvane::runtime_ui_enabled(&c, scale), 0);
}

// Recorders of the launch record's menu hooks.
std::vector<std::string> g_hook_calls;
int hook_get(const char* key, int* value) {
  g_hook_calls.push_back(std::string("get ") + key);
  *value = 7;
  return 1;
}
int hook_set(const char* key, int value) {
  g_hook_calls.push_back(std::string("set ") + key + "=" + std::to_string(value));
  return 1;
}
int hook_action(const char* key) {
  g_hook_calls.push_back(std::string("action ") + key);
  return 1;
}
int hook_enabled(const char* key) {
  g_hook_calls.push_back(std::string("enabled ") + key);
  return 0;
}
int hook_get_text(const char* key, char* buffer, std::size_t size) {
  g_hook_calls.push_back(std::string("get_text ") + key);
  std::snprintf(buffer, size, "%s", "text");
  return 1;
}
int hook_set_text(const char* key, const char* text) {
  g_hook_calls.push_back(std::string("set_text ") + key + "=" + text);
  return 1;
}

TEST_F(MenuEngine, HandsKeysItDoesNotOwnToTheLaunchRecord) {
  korvane::RunOptions options = full_record();
  const VeltraRuntimeUiItem* game = &kGameItems[0];
  {
    // Without hooks a game key has no value and takes no change.
    korvane::RuntimeUiContext& c = make_menu(options);
    int value = -1;
    EXPECT_EQ(korvane::runtime_ui_get(&c, game, &value), 0);
    EXPECT_EQ(korvane::runtime_ui_set(&c, game, 1), 0);
    EXPECT_EQ(korvane::runtime_ui_action(&c, game), 0);
    EXPECT_EQ(korvane::runtime_ui_enabled(&c, game), 1);
  }
  options.ui_get = hook_get;
  options.ui_set = hook_set;
  options.ui_action = hook_action;
  options.ui_enabled = hook_enabled;
  options.ui_get_text = hook_get_text;
  options.ui_set_text = hook_set_text;
  g_hook_calls.clear();
  korvane::RuntimeUiContext& c = make_menu(options);
  int value = 0;
  char text[8] = {};
  EXPECT_EQ(korvane::runtime_ui_get(&c, game, &value), 1);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(korvane::runtime_ui_set(&c, game, 1), 1);
  EXPECT_EQ(korvane::runtime_ui_action(&c, game), 1);
  EXPECT_EQ(korvane::runtime_ui_enabled(&c, game), 0);
  EXPECT_EQ(korvane::runtime_ui_get_text(&c, game, text, sizeof text), 1);
  EXPECT_EQ(korvane::runtime_ui_set_text(&c, game, "x"), 1);
  // An engine key whose target is missing goes to the hooks too.
  c.audio = nullptr;
  const VeltraRuntimeUiItem enhanced{
      "audio.enhanced", "Audio", "Enhanced audio", nullptr, VELTRA_RUNTIME_UI_TOGGLE, 0, 0, 0,
      nullptr,          0,       nullptr};
  EXPECT_EQ(korvane::runtime_ui_get(&c, &enhanced, &value), 1);
  const std::vector<std::string> want = {"get game.crosshair",      "set game.crosshair=1",
                                         "action game.crosshair",   "enabled game.crosshair",
                                         "get_text game.crosshair", "set_text game.crosshair=x",
                                         "get audio.enhanced"};
  EXPECT_EQ(g_hook_calls, want);
  EXPECT_EQ(read_text(dir_ / "config.ini"), "") << "a game key is not the engine's to store";
}

// The Enhanced audio row appears only over a cartridge whose sound driver was
// found, shows whether the re-mix is armed, and switches it.
TEST_F(MenuEngine, EnhancedAudioAppearsWithASoundDriverAndSwitchesTheRemix) {
  const korvane::RunOptions options = korvane::engine_run_options();
  auto plain = std::make_unique<gba::GbaBus>();
  menu_.reset();
  open_window();
  {
    korvane::RuntimeMenu::Setup setup;
    setup.window = &window_;
    setup.audio = &plain->audio;
    setup.config_path = (dir_ / "config.ini").string();
    menu_ = std::make_unique<korvane::RuntimeMenu>(options, std::move(setup));
  }
  EXPECT_EQ(item("audio.enhanced"), nullptr) << "no driver, no row";

  const std::string image = read_text(fixture("sound_driver.gba"));
  ASSERT_FALSE(image.empty());
  auto bus = std::make_unique<gba::GbaBus>();
  bus->shadow_mixer_requested = true;
  bus->set_rom(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
  ASSERT_TRUE(bus->audio.shadow_armed);
  menu_.reset();
  korvane::RuntimeMenu::Setup setup;
  setup.window = &window_;
  setup.audio = &bus->audio;
  setup.config_path = (dir_ / "config.ini").string();
  menu_ = std::make_unique<korvane::RuntimeMenu>(options, std::move(setup));
  const VeltraRuntimeUiItem* enhanced = item("audio.enhanced");
  ASSERT_NE(enhanced, nullptr);
  korvane::RuntimeUiContext& c = menu_->context();
  int value = -1;
  ASSERT_EQ(korvane::runtime_ui_get(&c, enhanced, &value), 1);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(korvane::runtime_ui_set(&c, enhanced, 0), 1);
  EXPECT_FALSE(bus->audio.shadow_armed);
  ASSERT_EQ(korvane::runtime_ui_get(&c, enhanced, &value), 1);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(korvane::runtime_ui_set(&c, enhanced, 1), 1);
  EXPECT_TRUE(bus->audio.shadow_armed);
  menu_.reset();
}

// --- [Menu] in config.ini ---------------------------------------------------

TEST_F(MenuPersistence, RewritesOnlyTheMenuSectionAtTheEndOfTheFile) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"comments inside [Menu] go, the other sections stay",
       "[KeyMap]\nPause = Shift+P\n[Menu]\n# old\ngraphics.scanlines = 1\n[Touch]\npad_visible = 1\n",
       "[KeyMap]\nPause = Shift+P\n[Touch]\npad_visible = 1\n\n[Menu]\ngraphics.scanlines = 1\n"
       "graphics.scanline_strength = 100\n"},
      {"a second [Menu] further down joins the first",
       "[Menu]\naudio.volume = 80\r\n[Launcher]\nlast = rom.gba\n\n\n[Menu] (old)\n"
       "graphics.scanline_strength = 20\n;note\n",
       "[Launcher]\nlast = rom.gba\n\n[Menu]\naudio.volume = 80\ngraphics.scanline_strength = 100\n"},
      {"a missing file gets the section alone", "", "[Menu]\ngraphics.scanline_strength = 100\n"},
  };
  korvane::RuntimeUiContext& c = make_menu(korvane::engine_run_options());
  for (const Case& k : cases) {
    if (k.before.empty()) {
      fs::remove(dir_ / "config.ini");
    } else {
      write_text(dir_ / "config.ini", k.before);
    }
    ASSERT_EQ(korvane::runtime_ui_set(&c, item("graphics.scanline_strength"), 100), 1) << k.name;
    EXPECT_EQ(read_text(dir_ / "config.ini"), k.after) << k.name;
    EXPECT_EQ(window_.scanline_strength(), 100);
    EXPECT_FALSE(fs::exists(dir_ / "config.ini.tmp")) << k.name;
  }
}

// The file system with a read that always fails, as a file locked by another
// program or a transient error does.
class UnreadableOps final : public korvane::base::FileOps {
 public:
  std::error_code rename(const std::string& from, const std::string& to) override {
    return korvane::base::default_file_ops().rename(from, to);
  }
  std::error_code remove(const std::string& path) override {
    return korvane::base::default_file_ops().remove(path);
  }
  bool exists(const std::string& path) override { return korvane::base::default_file_ops().exists(path); }
  std::error_code read(const std::string&, std::string& out) override {
    out.clear();
    return std::make_error_code(std::errc::permission_denied);
  }
};

TEST_F(MenuPersistence, LeavesAFileItCannotReadUntouched) {
  const std::string before =
      "[KeyMap]\nPause = Shift+P\n[Menu]\ngraphics.scanlines = 1\n[Audio]\nenhanced = 1\n";
  write_text(dir_ / "config.ini", before);
  UnreadableOps ops;
  korvane::set_menu_file_ops_for_tests(&ops);
  korvane::RuntimeUiContext& c = make_menu(korvane::engine_run_options());
  testing::internal::CaptureStderr();
  ASSERT_EQ(korvane::runtime_ui_set(&c, item("graphics.scanline_strength"), 100), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_text(dir_ / "config.ini"), before);
  EXPECT_NE(err.find("[korvane:runtime] cannot read " + (dir_ / "config.ini").string()), std::string::npos)
      << err;
  EXPECT_EQ(window_.scanline_strength(), 100) << "the change still applies to the run";
}

TEST_F(MenuPersistence, AppliesSavedValuesUnlessTheCommandLineNamedThem) {
  write_text(
      dir_ / "config.ini",
      "[Menu]\ndisplay.window_scale = 4\ngraphics.scanlines = 1\naudio.enabled = 0\naudio.volume = 30\n"
      "system.state_slot = 99\nunknown.key = 5\n");
  struct Case {
    std::vector<std::string> given;
    int scale;
    int volume;
    bool audio;
  };
  const Case cases[] = {
      {{}, 4, 30, false},
      {{"--scale", "--frames"}, 2, 30, false},
      {{"--volume"}, 4, 100, true},
  };
  for (const Case& k : cases) {
    open_window();
    korvane::RuntimeUiContext& c = make_menu(korvane::engine_run_options(), k.given);
    EXPECT_EQ(window_.window_scale(), k.scale);
    EXPECT_TRUE(window_.scanlines()) << "the saved scanlines apply whatever else was named";
    EXPECT_EQ(window_.volume(), k.volume);
    EXPECT_EQ(window_.audio_enabled(), k.audio);
    EXPECT_EQ(c.state_slot, 9) << "limited to the slots there are";
  }
  // Nothing of that was written back.
  EXPECT_NE(read_text(dir_ / "config.ini").find("unknown.key = 5"), std::string::npos);
}

TEST_F(MenuPersistence, ReadsEveryMenuSectionInFileOrderAndNothingElse) {
  write_text(dir_ / "config.ini",
             "graphics.scanlines = 1\n"
             "[KeyMap]\nPause = Shift+P\n"
             "  [Menu]  \n"
             "# comment = 1\n; other = 2\n"
             "\tdisplay.window_scale\t = 3 \r\n"
             "audio.volume = loud\n"
             "no equals sign\n"
             "[menu]\nsystem.state_slot = 4\n"
             "[Touch]\npad_visible = 1\n"
             "[Menu] again\n"
             "display.window_scale = 5\n"
             "audio.volume = -7x\n");
  const std::vector<std::pair<std::string, int>> want = {
      {"display.window_scale", 3}, {"audio.volume", 0}, {"display.window_scale", 5}, {"audio.volume", -7}};
  EXPECT_EQ(korvane::read_menu_section((dir_ / "config.ini").string()), want);
  EXPECT_TRUE(korvane::read_menu_section((dir_ / "missing.ini").string()).empty());
}

// --- Whole windowed runs of the demo ---------------------------------------

struct RunResult {
  int code = -1;
  std::string out;
};

RunResult run_demo(const TempDir& dir, const korvane::RunOptions& options, std::vector<std::string> extra) {
  std::vector<std::string> args = {"korvane", fixture("demo.toml").string(), "--window", "--screen", "raw",
                                   "--save",  (dir / "demo.sav").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  RunResult r;
  testing::internal::CaptureStdout();
  r.code = korvane::run_game(static_cast<int>(args.size()), argv.data(), options);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

using korvane::test::read_screen;
using korvane::test::Screen;

// What the present hook saw of the menu: asked for at one frame, then looked
// at a few frames after it opened.
struct MenuWatch {
  std::uint64_t open_at = 60;
  std::uint64_t opened_frame = 0;
  bool screen_read = false;
  Screen screen;
  Sections sections;
  std::vector<std::uint64_t> input_frames;  // frames the game's input hook ran at
  std::vector<std::uint16_t> keys_while_open;
};
MenuWatch g_watch;

bool watch_menu(korvane::RunOptions::PresentFrame*) {
  const std::uint64_t frame = korvane::active_ppu()->frames;
  VeltraRuntimeUi* ui =
      korvane::g_haptic_window != nullptr ? korvane::g_haptic_window->runtime_ui() : nullptr;
  if (frame == g_watch.open_at) korvane::host_request_settings_menu();
  if (ui != nullptr && veltra_runtime_ui_is_open(ui) != 0) {
    if (g_watch.opened_frame == 0) g_watch.opened_frame = frame;
    // A few presents later the menu is on the X server's screen.
    if (!g_watch.screen_read && frame >= g_watch.opened_frame + 5) {
      g_watch.screen_read = read_screen(&g_watch.screen);
      g_watch.sections = sections_of(ui);
    }
  }
  return false;
}

TEST_F(MenuEngine, TheMenuOpensOverTheRunningDemo) {
  g_watch = MenuWatch{};
  // The launch record build/korvane runs with, and a present hook that
  // only watches.
  korvane::RunOptions options = korvane::engine_run_options();
  const std::string base = dir_.path().string();
  options.base_dir = base.c_str();
  options.present_frame = watch_menu;
  const RunResult r = run_demo(dir_, options, {"--uncapped", "--frames", "90"});
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_NE(g_watch.opened_frame, 0u) << "the menu never opened";
  ASSERT_TRUE(g_watch.screen_read) << "the X server keeps its screen in KORVANE_XVFB_FBDIR";
  const Sections want = {
      {"Display", {"Fullscreen", "Window scale", "Show FPS"}},
      {"Graphics", {"Integer scaling", "Linear filter", "Scanlines", "Scanline strength"}},
      {"Audio", {"Audio", "Volume"}},
      {"System", {"Resume game", "Save state", "Load state", "State slot"}},
  };
  EXPECT_EQ(g_watch.sections, want);
  const fs::path artifacts = fs::path(korvane::platform::executable_dir()) / ".." / "test-artifacts";
  fs::create_directories(artifacts);
  EXPECT_TRUE(korvane::base::write_png((artifacts / "menu_open.png").string(), g_watch.screen.rgb.data(),
                                       g_watch.screen.width, g_watch.screen.height));
}

std::uint16_t press_a(const korvane::TouchFrameInfo* info) {
  g_watch.input_frames.push_back(info->frame);
  return 0x3FE;
}

bool watch_keys(korvane::RunOptions::PresentFrame* f) {
  watch_menu(f);
  if (g_watch.opened_frame != 0 && korvane::active_bus() != nullptr) {
    g_watch.keys_while_open.push_back(korvane::active_bus()->io.synth_keys);
  }
  return false;
}

TEST_F(MenuEngine, AnOpenMenuHoldsTheGamesKeysWithoutAskingItsInputHook) {
  g_watch = MenuWatch{};
  g_watch.open_at = 20;
  korvane::RunOptions options = korvane::engine_run_options();
  const std::string base = dir_.path().string();
  options.base_dir = base.c_str();
  options.present_frame = watch_keys;
  options.input_frame = press_a;
  ASSERT_EQ(run_demo(dir_, options, {"--uncapped", "--frames", "40"}).code, 0);
  ASSERT_NE(g_watch.opened_frame, 0u);
  ASSERT_FALSE(g_watch.input_frames.empty());
  EXPECT_LT(g_watch.input_frames.front(), g_watch.opened_frame) << "the hook ran while the menu was closed";
  // The hook runs at V-blank, before the frame's present notices the menu.
  EXPECT_LE(g_watch.input_frames.back(), g_watch.opened_frame) << "no hook call after the menu opened";
  ASSERT_GT(g_watch.keys_while_open.size(), 2u);
  for (std::size_t i = 1; i < g_watch.keys_while_open.size(); ++i)
    EXPECT_EQ(g_watch.keys_while_open[i], 0x3FF);
}

// --- The resize-driven view in a window ------------------------------------

struct Seen {
  std::vector<korvane::ExtendedViewFrameInfo> frame_starts;
  int wide_presents = 0;
  int wide_presents_with_margin_pixels = 0;
};
Seen g_seen;

void keep_frame_start(const korvane::ExtendedViewFrameInfo* info) {
  if (g_seen.frame_starts.empty() || g_seen.frame_starts.back().view_width != info->view_width) {
    g_seen.frame_starts.push_back(*info);
  }
}

// The frame the run presents: its rows are as wide as the view, and the
// video unit draws into the margin columns too.
bool look_at_frame(korvane::RunOptions::PresentFrame* f) {
  if (f->view_width != 284 || f->view_height != 160) return false;
  ++g_seen.wide_presents;
  bool margin_drawn = false;
  for (std::uint32_t y = 0; y < 160 && !margin_drawn; ++y) {
    for (std::uint32_t x = 0; x < 22 && !margin_drawn; ++x) {
      const std::uint8_t* p = f->pixels + (static_cast<std::size_t>(y) * 284 + x) * 3;
      margin_drawn = (p[0] | p[1] | p[2]) != 0;
    }
  }
  if (margin_drawn) ++g_seen.wide_presents_with_margin_pixels;
  return false;
}

// The forced drawable size is read once per process, so the run has a
// process of its own; it reports what it saw through its exit code.
[[noreturn]] void run_resize_capable(const fs::path& dir) {
  setenv("KORVANE_FORCE_DRAWABLE", "1920x1080", 1);
  korvane::RunOptions options = korvane::engine_run_options();
  options.adaptive_capable = 1;
  options.max_adaptive_width = 1280;
  options.max_adaptive_height = 864;
  options.adaptive_menu = 1;
  options.fps_readout = 0;
  options.frame_start = keep_frame_start;
  options.present_frame = look_at_frame;
  const std::string base = dir.string();
  options.base_dir = base.c_str();
  std::vector<std::string> args = {
      "korvane", fixture("demo.toml").string(), "--window", "--resize-view", "--uncapped", "--frames", "30",
      "--save",  (dir / "demo.sav").string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  const int code = korvane::run_game(static_cast<int>(argv.size()), argv.data(), options);
  if (code != 0) std::exit(10 + code);
  const auto wide = std::find_if(g_seen.frame_starts.begin(), g_seen.frame_starts.end(),
                                 [](const korvane::ExtendedViewFrameInfo& i) { return i.view_width == 284; });
  if (wide == g_seen.frame_starts.end()) {
    for (const auto& i : g_seen.frame_starts)
      std::fprintf(stderr, "frame_start view_width=%u\n", i.view_width);
    std::exit(2);
  }
  if (wide->left != 22 || wide->right != 22 || wide->view_height != 160) std::exit(3);
  if (g_seen.wide_presents < 20) std::exit(4);
  if (g_seen.wide_presents_with_margin_pixels == 0) std::exit(5);
  std::fprintf(stderr, "resize view ok\n");
  std::exit(0);
}

TEST(ViewGeometry, AWindowedResizeDrivenRunFollowsTheDrawableAt1920x1080) {
  TempDir dir;
  EXPECT_EXIT(run_resize_capable(dir.path()), ::testing::ExitedWithCode(0), "resize view ok");
}

}  // namespace
