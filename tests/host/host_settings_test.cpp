// The input and presentation settings files: the INI grammar without a
// window, the readers and writers in a real window under a private X server.
#include "host/host_settings.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host/host_input_internal.h"
#include "host/host_window.h"
#include "host/host_window_backend.h"
#include "support/test_files.h"

namespace korvane {

struct HostWindowTestAccess {
  static HostWindow::Backend& backend(HostWindow& w) { return *w.backend_; }
};

namespace {

namespace fs = std::filesystem;

const std::string kFixtures = std::string(KORVANE_SOURCE_DIR) + "/tests/fixtures/settings/";

std::string read_text(const std::string& path) { return korvane::test::read_text(path); }

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs read_section(const std::string& path, const char* section) {
  Pairs out;
  read_ini_section(path, section,
                   [&](const std::string& k, const std::string& v) { out.emplace_back(k, v); });
  return out;
}

class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"config.ini", "keybinds.ini", "launcher-lower.ini"})
      fs::copy_file(kFixtures + name, dir_.path(name));
  }
  void TearDown() override {
    window_.close();
    set_settings_file_ops(nullptr);
  }

  void open() {
    ASSERT_TRUE(window_.open(1, 240, 160, "host_settings_test", nullptr, false, false, false, false, 0));
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
  HostWindow::Backend& backend() { return HostWindowTestAccess::backend(window_); }
  std::string dir() const { return dir_.root().string(); }

  korvane::test::TempDir dir_;
  HostWindow window_;
};

TEST_F(SettingsFiles, IniGrammarReadsOneSectionLineByLine) {
  korvane::test::TempDir dir;
  const std::string path = dir.path("g.ini");
  const std::string long_value(600, 'x');
  korvane::test::write_text(path,
                            "key = outside\n"
                            "[Wanted] trailing text\n"
                            "  Alpha\t=  one  # comment\r\n"
                            "; comment\n"
                            "# comment = no\n"
                            "no equals sign\n"
                            "Beta=two=2\n"
                            "[other]\n"
                            "alpha = elsewhere\n"
                            "[WANTED]\n"
                            "alpha = later\n"
                            "empty =\n"
                            "long = " +
                                long_value + "\n");
  const Pairs got = read_section(path, "wanted");
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(std::make_pair(std::string("alpha"), std::string("one")), got[0]);
  EXPECT_EQ(std::make_pair(std::string("beta"), std::string("two=2")), got[1]);
  EXPECT_EQ(std::make_pair(std::string("alpha"), std::string("later")), got[2])
      << "later lines are applied later";
  EXPECT_EQ(std::make_pair(std::string("empty"), std::string("")), got[3]);
  // A line longer than the 512-byte buffer is read as several lines.
  EXPECT_EQ("long", got[4].first);
  EXPECT_LT(got[4].second.size(), long_value.size());
  EXPECT_TRUE(read_section(dir.path("missing.ini"), "wanted").empty());
}

TEST_F(SettingsFiles, KeybindsKeymapAndLauncherOverwriteTheDefaults) {
  open();
  // A binding of input.ini that names no button stays as written (it then
  // does nothing) but is reported, as are unknown keyboard names.
  korvane::test::write_text(dir_.path("input.ini"),
                            "[mapping]\na = b\nb = jump\nup = dpup\nleft = leftx-\nl = none\n"
                            "[mapping.0300abcd]\nr = lefty*\n");
  // The fixture pins a controller nobody has; that must not matter here.
  ::testing::internal::CaptureStderr();
  window_.load_input_config(dir().c_str(), true, 4, nullptr, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string keybinds = (dir_.root() / "keybinds.ini").string();
  const std::string input = (dir_.root() / "input.ini").string();
  EXPECT_NE(err.find("host_window: " + keybinds + " line 9: \"NoSuchKey\" names no key; left unbound\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("host_window: " + input + " line 3: \"jump\" names no controller button or axis\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("host_window: " + input + " line 8: \"lefty*\" names no controller button or axis\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("\"dpup\""), std::string::npos) << "a real button is not reported";
  EXPECT_EQ(err.find("\"leftx-\""), std::string::npos) << "nor an axis direction";
  EXPECT_EQ(err.find("\"none\""), std::string::npos) << "nor a binding cleared on purpose";
  EXPECT_EQ(err.find("\"Tab\""), std::string::npos) << "nor a hotkey that names a key";
  HostWindow::Backend& b = backend();
  struct Key {
    int bit;
    int scancode;
  };
  const Key keys[] = {{0, 40},  // "a = Enter" through the aliases
                      {1, 0},   // "b =" unbinds
                      {2, 49},  // "backslash"
                      {3, 44},  // "  Start = space"
                      {6, SDL_SCANCODE_KP_8},
                      {8, 0},   // an unknown name unbinds
                      {7, 81},  // a [other] line changes nothing
                      {9, 6}};  // a line before the header changes nothing
  for (const Key& k : keys) EXPECT_EQ(k.scancode, b.keymap[k.bit]) << "bit " << k.bit;
  EXPECT_EQ(SDLK_TAB, b.hotkeys[2].key) << "the comment is cut off";
  EXPECT_EQ(0, b.hotkeys[2].mods);
  EXPECT_EQ(0, b.hotkeys[7].key) << "an empty value unbinds";
  EXPECT_EQ(SDLK_p, b.hotkeys[1].key) << "keys not named stay";
  EXPECT_EQ(10, window_.fast_forward_multiplier());
  EXPECT_FALSE(window_.assist_tools_enabled());
  EXPECT_EQ(21, b.assist_rewind_key);
  EXPECT_EQ("0300abcd", b.player_guid);
  EXPECT_EQ((dir_.root() / "config.ini").string(), b.config_file);
  EXPECT_EQ(nullptr, b.controller) << "no attached controller has the pinned GUID";
}

TEST_F(SettingsFiles, MultiplierIsClampedFromFileAndDefault) {
  open();
  struct Case {
    const char* launcher;
    int fallback;
    int want;
  };
  const Case cases[] = {{"assist_fast_forward_multiplier = 50\n", 4, 10},
                        {"assist_fast_forward_multiplier = 1\n", 4, 2},
                        {"assist_fast_forward_multiplier = many\n", 4, 2},
                        {"", 1, 2},
                        {"", 6, 6}};
  for (const Case& c : cases) {
    korvane::test::write_text(dir_.path("m.ini"), std::string("[Launcher]\n") + c.launcher);
    window_.load_input_config(dir().c_str(), true, c.fallback, "m.ini", nullptr);
    EXPECT_EQ(c.want, window_.fast_forward_multiplier()) << c.launcher << c.fallback;
  }
  // An absolute name replaces the folder.
  korvane::test::TempDir other;
  korvane::test::write_text(other.path("abs.ini"), "[Launcher]\nassist_fast_forward_multiplier = 7\n");
  window_.load_input_config(dir().c_str(), true, 4, other.path("abs.ini").c_str(), nullptr);
  EXPECT_EQ(7, window_.fast_forward_multiplier());
}

TEST_F(SettingsFiles, TouchFileLoadsAndRewritesItsOwnSections) {
  open();  // touch controls off
  window_.set_touch_config_dir(dir().c_str());
  EXPECT_FALSE(window_.touch_pad_visible()) << "pad_visible = 1 does not show a pad without touch controls";
  EXPECT_TRUE(backend().pad_visible_saved);
  EXPECT_TRUE(backend().toggle_custom);
  EXPECT_FLOAT_EQ(1.0f, backend().toggle_x) << "clamped";
  bool enhanced = false;
  ASSERT_TRUE(window_.saved_audio_enhanced(enhanced));
  EXPECT_TRUE(enhanced);

  window_.save_audio_enhanced(false);
  EXPECT_EQ(
      "; written by hand\n"
      "[KeyMap]\n"
      "Turbo = Tab # fast forward\n"
      "DisplayPerf =\n"
      "[Launcher]\n"
      "Integers = 2\n"
      "Integer_Scale = 1\n"
      "assist_fast_forward_multiplier = 50\n"
      "assist_tools = 0\n"
      "assist_rewind_key = 21\n"
      "player_guid = 0300abcd\n"
      "[Display]\n"
      "mode = 3\n"
      "[Menu]\n"
      "keep = yes\n"
      "\n"
      "[Touch]\n"
      "pad_visible = 0\n"
      "toggle_x = 1\n"
      "toggle_y = 0\n"
      "\n"
      "[Audio]\n"
      "enhanced = 0\n",
      read_text(dir_.path("config.ini")));
  EXPECT_FALSE(fs::exists(dir_.path("config.ini.tmp")));
}

TEST_F(SettingsFiles, TouchWriterAlwaysWritesItsHeaderAndLogsVisibility) {
  setenv("KORVANE_TOUCH_CONTROLS", "1", 1);
  open();
  unsetenv("KORVANE_TOUCH_CONTROLS");
  korvane::test::TempDir empty;
  window_.set_touch_config_dir(empty.root().c_str());
  window_.save_audio_enhanced(true);
  EXPECT_EQ("[Touch]\n\n[Audio]\nenhanced = 1\n", read_text(empty.path("config.ini")));

  testing::internal::CaptureStderr();
  window_.set_touch_pad_visible(false);
  window_.set_touch_pad_visible(false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ("host_window: touch pad hidden\n", err) << "a second call changes nothing";
  EXPECT_EQ("[Touch]\npad_visible = 0\n\n[Audio]\nenhanced = 1\n", read_text(empty.path("config.ini")));
}

TEST_F(SettingsFiles, PresentationKeysGoRightAfterTheLauncherHeader) {
  open();
  window_.set_integer_scale(true);
  EXPECT_EQ(read_text(kFixtures + "config.ini"), read_text(dir_.path("config.ini")))
      << "nothing is written before the config file is known";

  window_.load_input_config(dir().c_str(), true, 4, nullptr, nullptr);
  window_.set_scanlines(true, 60);
  const std::string text = read_text(dir_.path("config.ini"));
  EXPECT_NE(std::string::npos, text.find("[Launcher]\n"
                                         "integer_scale = 1\n"
                                         "scanlines = 1\n"
                                         "scanline_strength = 60\n"
                                         "Integers = 2\n"
                                         "Integer_Scale = 1\n"))
      << text;
  window_.set_integer_scale(false);
  const std::string again = read_text(dir_.path("config.ini"));
  EXPECT_NE(std::string::npos, again.find("[Launcher]\ninteger_scale = 0\nscanlines = 1\n")) << again;
  EXPECT_EQ(text.size(), again.size()) << "the old keys are replaced, not added";

  save_presentation_settings(dir_.path("launcher-lower.ini"), false, true, 35);
  EXPECT_EQ(
      "[launcher]\nscanlines = 1\n[KeyMap]\nPause = Shift+P\n"
      "\n[Launcher]\ninteger_scale = 0\nscanlines = 1\nscanline_strength = 35\n",
      read_text(dir_.path("launcher-lower.ini")));
  save_presentation_settings(dir_.path("new.ini"), true, false, 0);
  EXPECT_EQ("\n[Launcher]\ninteger_scale = 1\nscanlines = 0\nscanline_strength = 0\n",
            read_text(dir_.path("new.ini")));
}

class FailingReads final : public base::FileOps {
 public:
  std::error_code read(const std::string&, std::string&) override {
    return std::make_error_code(std::errc::permission_denied);
  }
  std::error_code rename(const std::string& from, const std::string& to) override {
    return base::default_file_ops().rename(from, to);
  }
  std::error_code remove(const std::string& path) override { return base::default_file_ops().remove(path); }
  bool exists(const std::string& path) override { return base::default_file_ops().exists(path); }
};

TEST_F(SettingsFiles, UnreadableFileIsLeftAloneByBothWriters) {
  open();
  window_.load_input_config(dir().c_str(), true, 4, nullptr, nullptr);
  window_.set_touch_config_dir(dir().c_str());
  const std::string before = read_text(dir_.path("config.ini"));
  FailingReads ops;
  set_settings_file_ops(&ops);
  testing::internal::CaptureStderr();
  window_.set_scanlines(true, 10);
  window_.save_audio_enhanced(false);
  const std::string err = testing::internal::GetCapturedStderr();
  set_settings_file_ops(nullptr);
  EXPECT_EQ(before, read_text(dir_.path("config.ini")));
  EXPECT_FALSE(fs::exists(dir_.path("config.ini.tmp")));
  EXPECT_EQ(2u, [&] {
    size_t n = 0;
    for (size_t at = err.find("host_window: "); at != std::string::npos;
         at = err.find("host_window: ", at + 1))
      ++n;
    return n;
  }()) << err;
}

TEST_F(SettingsFiles, PinnedGuidPicksTheController) {
  const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                              SDL_CONTROLLER_BUTTON_MAX, 0);
  ASSERT_GE(index, 0) << SDL_GetError();
  open();
  ASSERT_NE(nullptr, backend().controller) << "the window takes the attached controller";
  char guid[40] = "";
  SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(backend().controller)), guid,
                            sizeof guid);

  korvane::test::write_text(dir_.path("c.ini"), "[Launcher]\nplayer_guid = 0300abcd\n");
  window_.load_input_config(dir().c_str(), true, 4, "c.ini", nullptr);
  EXPECT_EQ(nullptr, backend().controller) << "a pinned GUID nobody has leaves no controller";

  korvane::test::write_text(dir_.path("c.ini"), std::string("[Launcher]\nplayer_guid = ") + guid + "\n");
  window_.load_input_config(dir().c_str(), true, 4, "c.ini", nullptr);
  EXPECT_NE(nullptr, backend().controller) << "the matching GUID is taken";

  korvane::test::write_text(dir_.path("c.ini"), "[Launcher]\nplayer_guid =\n");
  window_.close();
  open();
  window_.load_input_config(dir().c_str(), true, 4, "c.ini", nullptr);
  EXPECT_NE(nullptr, backend().controller) << "an empty GUID takes any";
  window_.close();
  SDL_JoystickDetachVirtual(index);
}

}  // namespace
}  // namespace korvane
