// The game layer's PC settings: "vorn_pc.ini" read and written in a private
// folder, the get and set hooks over the menu items, the start-up arguments,
// the [KeyMap] block of "config.ini" with reads and replacements made to
// fail through the file seam (the tests run as root, so permissions would
// not stop them), and the remembered window mode through a stand-in for SDL.
#include "game/pc_controls.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/run_options.h"
#include "base/checksums.h"
#include "base/file_replace.h"
#include "game/pc_controls_mouse.h"
#include "game/scene_host.h"
#include "host/veltra_runtime_ui.h"
#include "platform/platform.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using korvane::base::FileOps;

// A file that cannot be opened gives nullopt, so a missing file and an empty one compare as
// different. Binary mode keeps CRLF as it stands, which lets the tests compare files byte for
// byte.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed at the
// end of the statement, before the code under test opens the file.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file hashes like an empty one, so an equal hash says "unchanged" only for a file known
// to exist.
std::string sha1_of(const fs::path& path) {
  const std::string text = read_file(path).value_or("");
  return korvane::base::sha1(text.data(), text.size()).hex();
}

// The real file system, with reads that fail part-way and replacements that
// fail, and a count of the replacements made.
class FaultyOps final : public FileOps {
 public:
  bool fail_reads = false;
  bool fail_renames = false;
  // Counts the calls passed on to the real file system. A replacement refused through fail_renames
  // is not counted.
  int renames = 0;

  // A failing read returns an error and also leaves text behind. That text has no [KeyMap], so a
  // caller that looked at it despite the error would go on to add the block and rewrite the file,
  // which the rename count would show.
  std::error_code read(const std::string& path, std::string& out) override {
    if (!fail_reads) return korvane::base::default_file_ops().read(path, out);
    // What a read that breaks off after its first piece hands back.
    out = "[Audio]\n";
    return std::make_error_code(std::errc::io_error);
  }
  // The refusal comes before the real rename, so the source file stays where the caller wrote it
  // and the target keeps its old content.
  std::error_code rename(const std::string& from, const std::string& to) override {
    if (fail_renames) return std::make_error_code(std::errc::permission_denied);
    ++renames;
    return korvane::base::default_file_ops().rename(from, to);
  }
  std::error_code remove(const std::string& path) override {
    return korvane::base::default_file_ops().remove(path);
  }
  bool exists(const std::string& path) override { return korvane::base::default_file_ops().exists(path); }
};

// The settings and the file seam are process-wide, so each test starts and ends with a reset. The
// reset comes before ops_ is installed, and tests that reset half-way and still count replacements
// install it again. TearDown runs while ops_ still exists, since members are destroyed after it.
class PcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    vornpc::reset_settings();
    vornpc::set_file_ops(&ops_);
  }
  void TearDown() override { vornpc::reset_settings(); }

  // Loads the settings as a program in the test's folder does.
  void load() { vornpc::load_settings(program().c_str()); }
  // No such file is created: the settings only take the folder part of this path, so
  // "<dir>/vornkessa" leads to "<dir>/vorn_pc.ini".
  std::string program() const { return (dir_ / "vornkessa").string(); }
  fs::path ini() const { return dir_ / "vorn_pc.ini"; }
  fs::path config() const { return dir_ / "config.ini"; }

  korvane::test::TempDir dir_;
  FaultyOps ops_;
};

using PcSettings = PcFixture;
using PcHotkeys = PcFixture;
using PcDisplayMode = PcFixture;

// The nine stored settings with the defaults expected when no file sets them. They come from two
// records: the first six from the PC settings, and native_renderer, resolution and fov from the
// scene settings.
struct Values {
  int mouse_aim = 1, mouse_sensitivity = 10, mouse_invert_y = 0, wasd = 1, fullscreen = 1, filter = 0;
  int native_renderer = 1, resolution = 0, fov = 100;
};

// The return fills Values by position. All members are int, so an order that differs from the
// declaration would still compile and compare the wrong settings.
Values current() {
  const vornpc::PcSettings& p = vornpc::g_settings;
  const vornscenehost::SceneSettings& s = *vorn_scene_settings();
  return {p.mouse_aim, p.mouse_sensitivity, p.mouse_invert_y, p.wasd, p.fullscreen,
          p.filter,    s.native_renderer,   s.resolution,     s.fov};
}

// Compares field by field with EXPECT, so one run reports every setting that differs, by name.
void expect_values(const Values& want) {
  const Values got = current();
  EXPECT_EQ(got.mouse_aim, want.mouse_aim);
  EXPECT_EQ(got.mouse_sensitivity, want.mouse_sensitivity);
  EXPECT_EQ(got.mouse_invert_y, want.mouse_invert_y);
  EXPECT_EQ(got.wasd, want.wasd);
  EXPECT_EQ(got.fullscreen, want.fullscreen);
  EXPECT_EQ(got.filter, want.filter);
  EXPECT_EQ(got.native_renderer, want.native_renderer);
  EXPECT_EQ(got.resolution, want.resolution);
  EXPECT_EQ(got.fov, want.fov);
}

// Starts from the defaults, so a case spells out just what should differ from them. The parameter
// is a plain function pointer, which a lambda fits as long as it captures nothing.
Values with(void (*change)(Values&)) {
  Values v;
  change(v);
  return v;
}

TEST_F(PcSettings, LoadingClampsStopsAtTheFirstBadItemAndNeverWrites) {
  const std::string long_key(64, 'k');
  const struct {
    const char* name;
    std::string text;
    Values expected;
  } cases[] = {
      {"clamped", "mouse_sensitivity = 0\nfov = 10\nresolution = -3\nfullscreen = 5\nfilter = -1\n",
       with([](Values& v) {
         // Three changes for five lines: resolution -3 and filter -1 clamp to 0, which is their
         // default as well.
         v.mouse_sensitivity = 1;
         v.fov = 70;
         v.fullscreen = 2;
       })},
      {"clamped above", "mouse_sensitivity = 99\nfov = 141\nresolution = 9\n", with([](Values& v) {
         v.mouse_sensitivity = 40;
         v.fov = 140;
         v.resolution = 4;
       })},
      {"toggles", "mouse_aim = 0\nmouse_invert_y = -1\nwasd = 7\nnative_renderer = 0\n", with([](Values& v) {
         // Toggles are not clamped like numbers: anything but 0 turns them on, so -1 gives 1. The
         // 7 for wasd also gives 1, its default, and is therefore not listed.
         v.mouse_aim = 0;
         v.mouse_invert_y = 1;
         v.native_renderer = 0;
       })},
      {"colon on line 2", "mouse_aim = 0\nwasd : 0\nfov = 120\nfilter = 2\n",
       with([](Values& v) { v.mouse_aim = 0; })},
      {"last duplicate wins", "fov = 80\nfilter = 1\nfov = 90\n", with([](Values& v) {
         v.fov = 90;
         v.filter = 1;
       })},
      {"unknown and wrong-case keys are skipped", "volume = 3\nFOV = 120\nfilter = 2\n",
       with([](Values& v) { v.filter = 2; })},
      {"no blanks, CRLF, sign", "fov=80\r\nmouse_sensitivity =+12\r\n", with([](Values& v) {
         // The carriage return after 80 must not spoil the number or the next line, and a plus
         // sign directly after the equals sign is accepted.
         v.fov = 80;
         v.mouse_sensitivity = 12;
       })},
      {"a key of 64 characters ends the scan", long_key + " = 1\nfov = 80\n", Values{}},
      {"a number without digits ends the scan", "fov = -\nfilter = 1\n", Values{}},
      {"numbers beyond 32 bits saturate", "fov = 99999999999999999999\nmouse_sensitivity = -4294967297\n",
       with([](Values& v) {
         // Saturation happens first and the setting's own range second: the huge fov ends at its
         // upper bound 140, the large negative sensitivity at its lower bound 1.
         v.fov = 140;
         v.mouse_sensitivity = 1;
       })},
  };
  // The reset keeps one row's values out of the next. The folder is shared, though, so the
  // config.ini made by the first row is still there for the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vornpc::reset_settings();
    vornpc::set_file_ops(&ops_);
    write_file(ini(), c.text);
    load();
    expect_values(c.expected);
    EXPECT_EQ(read_file(ini()), c.text) << "loading wrote the file";
  }
  // Ten loads, one replacement: the first writes config.ini, the other nine find the block in it.
  // A load that rewrote vorn_pc.ini would raise the count.
  EXPECT_EQ(ops_.renames, 1) << "only config.ini was created";
}

// A set stores the value, then writes the complete file, including settings that were not touched.
// The line order is part of the expectation, with wasd ahead of mouse_invert_y, unlike the order
// in Values.
TEST_F(PcSettings, ASetClampsStoresAndRewritesAllNineLines) {
  load();
  EXPECT_EQ(vornpc::g_settings_path, ini().string());
  EXPECT_FALSE(fs::exists(ini())) << "loading created the file";
  EXPECT_EQ(vorn_pc_controls_set("vorn.mouse_aim", 7), 1);
  // Starts at a value no toggle can have, so a get that reports success without writing anything
  // is noticed.
  int value = -5;
  EXPECT_EQ(vorn_pc_controls_get("vorn.mouse_aim", &value), 1);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(
      read_file(ini()),
      "mouse_aim = 1\nmouse_sensitivity = 10\nwasd = 1\nmouse_invert_y = 0\nfullscreen = 1\nfilter = 0\n"
      "native_renderer = 1\nresolution = 0\nfov = 100\n");
  EXPECT_EQ(vorn_pc_controls_set("vorn.fov", 135), 1);
  EXPECT_EQ(vorn_pc_controls_set("vorn.resolution", 3), 1);
  EXPECT_EQ(vorn_pc_controls_set("vorn.mouse_invert_y", 1), 1);
  EXPECT_EQ(
      read_file(ini()),
      "mouse_aim = 1\nmouse_sensitivity = 10\nwasd = 1\nmouse_invert_y = 1\nfullscreen = 1\nfilter = 0\n"
      "native_renderer = 1\nresolution = 3\nfov = 135\n");
  // What was saved comes back.
  vornpc::reset_settings();
  // The record is back at its defaults here, so the three changed values can only come from the
  // file.
  load();
  expect_values(with([](Values& v) {
    v.mouse_invert_y = 1;
    v.resolution = 3;
    v.fov = 135;
  }));
}

// Until a load has chosen the settings path, a set has nowhere to save. It still returns 1 and
// changes the value in memory.
TEST_F(PcSettings, ASetBeforeLoadingChangesTheRecordButWritesNoFile) {
  const fs::path here = fs::current_path();
  // Moves into the empty folder so that a save to a bare relative name would land where the
  // is_empty check sees it. The old folder is restored before the checks, because the current
  // folder belongs to the whole process.
  fs::current_path(dir_.path());
  EXPECT_EQ(vorn_pc_controls_set("vorn.fov", 120), 1);
  fs::current_path(here);
  EXPECT_EQ(vorn_scene_settings()->fov, 120);
  EXPECT_TRUE(vornpc::g_settings_path.empty());
  EXPECT_TRUE(fs::is_empty(dir_.path())) << "a file was written";
  EXPECT_EQ(ops_.renames, 0);
}

TEST_F(PcSettings, AProgramPathWithoutAFolderLoadsFromTheExecutablesFolder) {
  // Started by its bare name from PATH, in a folder that has settings of its
  // own which are not the program's. The hotkey step is kept from touching
  // the test program's folder by a read that fails.
  write_file(ini(), "fov = 80\n");
  ops_.fail_reads = true;
  // In this process the executable is the test program, so "own" is the folder it was built into.
  const fs::path own = fs::path(korvane::platform::executable_path()).parent_path();
  ASSERT_FALSE(own.empty());
  const fs::path here = fs::current_path();
  fs::current_path(dir_.path());
  // Neither a bare name nor a null path names a folder, so both fall back to the executable's.
  // Taking "vornkessa" as relative would pick up the fov = 80 written above.
  for (const char* path : {"vornkessa", static_cast<const char*>(nullptr)}) {
    vornpc::load_settings(path);
    EXPECT_EQ(vornpc::g_settings_path, (own / "vorn_pc.ini").string()) << (path ? path : "null");
  }
  vornpc::load_settings("./vornkessa");
  const std::string relative = vornpc::g_settings_path;
  // Going back first makes the checks below stricter: the remembered path must still lead to the
  // test's folder from elsewhere. A stored "./vorn_pc.ini" would now name the wrong folder and
  // fail the equivalence check.
  fs::current_path(here);
  EXPECT_EQ(vorn_scene_settings()->fov, 80) << "the relative path names the current folder";
  EXPECT_EQ(fs::path(relative).filename(), "vorn_pc.ini");
  EXPECT_TRUE(fs::equivalent(fs::path(relative).parent_path(), dir_.path()));
  EXPECT_FALSE(fs::exists(config()));
}

// Drives each menu item through the same hooks the menu uses. Eight items cover nine settings:
// fullscreen has none. The sets below leave toggles at 0 and the others at their maximum, which
// the reload at the end relies on.
TEST_F(PcSettings, EveryItemIsAnsweredAndItsRangeIsTheStoredRange) {
  load();
  int count = 0;
  const VeltraRuntimeUiItem* items = vorn_pc_controls_items(&count);
  ASSERT_EQ(count, 8);
  for (int i = 0; i < count; ++i) {
    const VeltraRuntimeUiItem& item = items[i];
    SCOPED_TRACE(item.key);
    EXPECT_EQ(item.choice_values, nullptr);
    // Lies outside the range of each item, so an untouched value fails the bounds below.
    int value = -1000;
    EXPECT_EQ(vornpc::ui_get(item.key, &value), 1);
    EXPECT_GE(value, item.min);
    EXPECT_LE(value, item.max);
    if (item.kind == VELTRA_RUNTIME_UI_TOGGLE) {
      EXPECT_EQ(item.min, 0);
      EXPECT_EQ(item.max, 1);
      // For a toggle, -1 means on. It does not clamp to the minimum 0 as it would for the other
      // kinds, which is why toggles are handled apart.
      EXPECT_EQ(vornpc::ui_set(item.key, -1), 1);
      vornpc::ui_get(item.key, &value);
      EXPECT_EQ(value, 1);
      vornpc::ui_set(item.key, 0);
      vornpc::ui_get(item.key, &value);
      EXPECT_EQ(value, 0);
      continue;
    }
    if (item.kind == VELTRA_RUNTIME_UI_CHOICE) {
      // A choice's value is the index of its label.
      EXPECT_EQ(item.min, 0);
      // Labels are indexed from 0, so a maximum of 2 needs three of them. A mismatch would let the
      // menu reach a value without a label.
      EXPECT_EQ(item.choice_count, static_cast<std::size_t>(item.max + 1));
    } else {
      EXPECT_EQ(item.kind, static_cast<std::uint32_t>(VELTRA_RUNTIME_UI_RANGE));
    }
    // One step outside each end must still be accepted and land on the bound. The upper end goes
    // last so that the item is left at its maximum.
    EXPECT_EQ(vornpc::ui_set(item.key, item.min - 1), 1);
    vornpc::ui_get(item.key, &value);
    EXPECT_EQ(value, item.min);
    EXPECT_EQ(vornpc::ui_set(item.key, item.max + 1), 1);
    vornpc::ui_get(item.key, &value);
    EXPECT_EQ(value, item.max);
  }
  // The file holds every value the menus set.
  vornpc::reset_settings();
  load();
  // fullscreen is missing from the changes because no item sets it, so it comes back as its
  // default 1.
  expect_values(with([](Values& v) {
    v.mouse_aim = v.mouse_invert_y = v.wasd = v.native_renderer = 0;
    v.mouse_sensitivity = 40;
    v.filter = 2;
    v.resolution = 4;
    v.fov = 140;
  }));
}

TEST_F(PcSettings, AnyOtherKeyIsUnknownAndChangesNothing) {
  write_file(ini(), "fullscreen = 2\n");
  load();
  // Keys must match exactly, with prefix, case and no trailing blank. fullscreen is a stored
  // setting, yet the hooks do not answer for it under either name.
  for (const char* key : {"vorn.fullscreen", "fullscreen", "vorn.MOUSE_AIM", "mouse_aim", "vorn.fov ", "",
                          static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(key ? key : "null");
    int value = -7;
    EXPECT_EQ(vorn_pc_controls_get(key, &value), 0);
    // An unknown key leaves the caller's variable as it was.
    EXPECT_EQ(value, -7);
    EXPECT_EQ(vorn_pc_controls_set(key, 0), 0);
  }
  expect_values(with([](Values& v) { v.fullscreen = 2; }));
  // A save would have written nine lines, so the single line shows that a refused set does not
  // reach the file.
  EXPECT_EQ(read_file(ini()), "fullscreen = 2\n");
}

TEST_F(PcSettings, TheInstallationFillsTheLaunchRecord) {
  korvane::RunOptions options;
  // Starts at 1 so that the 0 expected below must have been written by the installation.
  options.touch_pad_default = 1;
  // A hook already in the record, which the installation is expected to replace in the frame_start
  // field.
  options.frame_start = [](const korvane::ExtendedViewFrameInfo*) {};
  write_file(ini(), "filter = 1\n");
  vorn_pc_controls_install(&options, program().c_str());
  EXPECT_EQ(vornpc::g_settings.filter, 1) << "the settings were loaded";
  EXPECT_EQ(options.touch_pad_default, 0);
  int count = 0;
  EXPECT_EQ(options.extra_items, vorn_pc_controls_items(&count));
  EXPECT_EQ(options.extra_item_count, 8u);
  EXPECT_EQ(options.ui_get, &vornpc::ui_get);
  EXPECT_EQ(options.ui_set, &vornpc::ui_set);
  EXPECT_EQ(options.frame_start, &vornpc::frame_start);
  EXPECT_EQ(options.input_frame, &vornpc::input_frame);

  // The same file read again without a launch record: loading must not depend on the installation.
  vornpc::reset_settings();
  vornpc::set_file_ops(&ops_);
  vorn_pc_controls_load_settings(program().c_str());
  EXPECT_EQ(vornpc::g_settings.filter, 1);
}

// The window mode is one argument with its value attached, the filters are two. Mode 0 and filter
// 0 add nothing, so a player with both at 0 starts with an unchanged command line.
TEST_F(PcSettings, TheSavedDisplayOptionsBecomeStartUpArguments) {
  using Args = std::vector<std::string>;
  const struct {
    int fullscreen, filter;
    Args expected;
  } cases[] = {
      {2, 1, {"--fullscreen=2", "--linear-filter", "1"}},
      {0, 0, {}},
      {1, 2, {"--fullscreen=1", "--sharp-filter", "1"}},
      {0, 1, {"--linear-filter", "1"}},
  };
  for (const auto& c : cases) {
    vornpc::g_settings.fullscreen = c.fullscreen;
    vornpc::g_settings.filter = c.filter;
    // An entry that is already there must survive in front: the function appends to the list and
    // does not replace it.
    Args args = {"kept"};
    vorn_pc_controls_startup_args(&args);
    Args expected = {"kept"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(args, expected) << c.fullscreen << " " << c.filter;
  }
}

TEST_F(PcSettings, AFailedReplacementKeepsBothOldFiles) {
  write_file(ini(), "fov = 80\n");
  write_file(config(), "[Audio]\nvolume = 5\n");
  // Set before the load, because the load itself tries to replace config.ini.
  ops_.fail_renames = true;
  load();
  EXPECT_EQ(read_file(config()), "[Audio]\nvolume = 5\n");
  EXPECT_EQ(read_file(dir_ / "config.ini.tmp"), "[Audio]\nvolume = 5\n" + std::string(vornpc::kHotkeyBlock))
      << "the new text waits beside it";
  // The return value says that the key is known, not that the save worked: it is 1 although the
  // replacement fails.
  EXPECT_EQ(vorn_pc_controls_set("vorn.fov", 90), 1);
  EXPECT_EQ(vorn_scene_settings()->fov, 90) << "the value holds for the run";
  EXPECT_EQ(read_file(ini()), "fov = 80\n");
}

TEST_F(PcHotkeys, AMissingConfigBecomesExactlyTheBlock) {
  load();
  // Two files that are both missing would compare equal as nullopt. The size check, which throws
  // on a missing file, rules that out.
  EXPECT_EQ(read_file(config()), read_file(PC_CONTROLS_NEW_CONFIG));
  EXPECT_EQ(fs::file_size(config()), 112u);
  EXPECT_EQ(std::string(vornpc::kHotkeyBlock), read_file(PC_CONTROLS_NEW_CONFIG));
}

// Calls the hotkey step directly, without a load. Any appearance of "[KeyMap]" counts as present,
// even in a comment; such a file stays untouched to the byte, down to its missing final newline.
// Otherwise the block goes at the end, after a newline if the text lacks one.
TEST_F(PcHotkeys, TheBlockIsAddedOnceAndForeignLinesStay) {
  const std::string block(vornpc::kHotkeyBlock);
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"empty", "", block},
      {"no final newline", "[Audio]\nvolume = 5", "[Audio]\nvolume = 5\n" + block},
      {"final newline", "[Audio]\nvolume = 5\n", "[Audio]\nvolume = 5\n" + block},
      {"own section", "[KeyMap]\nPause=P\n", "[KeyMap]\nPause=P\n"},
      {"inside a comment", "# see [KeyMap] below\n[Menu]\nscale=2", "# see [KeyMap] below\n[Menu]\nscale=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config(), c.before);
    const std::string sha1_before = sha1_of(config());
    // The count runs on across the rows, so each row compares with its own starting point.
    const int renames = ops_.renames;
    vornpc::ensure_hotkeys(dir_.path().string());
    EXPECT_EQ(read_file(config()), c.after);
    if (c.before == c.after) {
      EXPECT_EQ(sha1_of(config()), sha1_before);
      EXPECT_EQ(ops_.renames, renames) << "the file was rewritten";
    }
    // Once the block is there nothing changes any more.
    const int after_first = ops_.renames;
    vornpc::ensure_hotkeys(dir_.path().string());
    EXPECT_EQ(read_file(config()), c.after);
    EXPECT_EQ(ops_.renames, after_first);
  }
  // The temporary file becomes config.ini through the rename, so nothing may stay behind once all
  // rows are done.
  EXPECT_FALSE(fs::exists(dir_ / "config.ini.tmp"));
}

// The broken read hands back "[Audio]\n", the first of the file's four lines. Writing that piece
// back with the block added would lose the other three, so an error must stop the step before
// anything is written.
TEST_F(PcHotkeys, AConfigThatCannotBeReadWholeIsLeftAlone) {
  write_file(config(), "[Audio]\nvolume = 5\n[Menu]\nscale = 2\n");
  const std::string before = sha1_of(config());
  ops_.fail_reads = true;
  load();
  EXPECT_EQ(sha1_of(config()), before);
  EXPECT_FALSE(fs::exists(dir_ / "config.ini.tmp"));
  EXPECT_EQ(ops_.renames, 0);
}

// A window whose keyboard focus and flags the test sets.
class FakeSdl final : public vornpc::SdlCalls {
 public:
  bool video = true;
  bool focus = true;
  std::uint32_t flags = 0;
  bool video_initialised() override { return video; }
  // Without focus it returns false and leaves the caller's flags unset, so they must not be used
  // then.
  bool focused_window_flags(std::uint32_t* out) override {
    if (!focus) return false;
    *out = flags;
    return true;
  }
  // No key, no button, no relative mode, a clock that stands still.
  const std::uint8_t* keyboard_state(int* count) override {
    *count = 0;
    return nullptr;
  }
  std::uint32_t mouse_buttons() override { return 0; }
  bool relative_mode() override { return false; }
  bool set_relative_mode(bool) override { return false; }
  void add_event_watch(vornpc::SdlEventWatch, void*) override {}
  bool mouse_window(vornpc::MouseWindow*) override { return false; }
  std::uint32_t now_ms() override { return 1000; }
};

TEST_F(PcDisplayMode, TheFocusedWindowsModeIsSavedOnceEveryThirtyFrames) {
  write_file(ini(), "fullscreen = 0\n");
  load();
  FakeSdl sdl;
  vornpc::set_sdl_calls(&sdl);
  // Taken after the load, which has already made one replacement by creating config.ini.
  const int base = ops_.renames;
  sdl.flags = 0x1001;  // desktop fullscreen
  // The mode is looked at on every thirtieth frame: 29 frames change nothing and the next one
  // picks up the new mode.
  for (int i = 0; i < 29; ++i) vornpc::input_frame(nullptr);
  EXPECT_EQ(vornpc::g_settings.fullscreen, 0);
  vornpc::input_frame(nullptr);
  EXPECT_EQ(vornpc::g_settings.fullscreen, 1);
  EXPECT_EQ(ops_.renames, base + 1);
  // Ninety frames are three more looks at the same mode. Each would cost a file replacement if the
  // mode were saved without comparing it first.
  for (int i = 0; i < 90; ++i) vornpc::input_frame(nullptr);
  EXPECT_EQ(ops_.renames, base + 1) << "an unchanged mode is not saved again";
  vornpc::reset_settings();
  load();
  EXPECT_EQ(vornpc::g_settings.fullscreen, 1) << "the mode was saved";
  // Installed again after the reset, so the rows below run with the test's own file calls and
  // window.
  vornpc::set_file_ops(&ops_);
  vornpc::set_sdl_calls(&sdl);

  const struct {
    std::uint32_t flags;
    int mode;
  } modes[] = {{0x1, 2}, {0x0, 0}, {0x1001 | 0x4, 1}, {0x1000, 0}};
  for (const auto& m : modes) {
    sdl.flags = m.flags;
    // Thirty frames contain exactly one look at the flags, whatever the count stood at before.
    for (int i = 0; i < 30; ++i) vornpc::input_frame(nullptr);
    EXPECT_EQ(vornpc::g_settings.fullscreen, m.mode) << std::hex << m.flags;
  }
}

TEST_F(PcDisplayMode, WithoutFocusOrVideoTheModeStays) {
  load();
  FakeSdl sdl;
  // Flags of 0 would mean windowed, mode 0, while the default is 1, so a look that ignores the
  // missing focus or video changes the setting and shows.
  sdl.flags = 0;
  sdl.focus = false;
  vornpc::set_sdl_calls(&sdl);
  const int base = ops_.renames;
  for (int i = 0; i < 60; ++i) vornpc::input_frame(nullptr);
  EXPECT_EQ(vornpc::g_settings.fullscreen, 1);
  sdl.focus = true;
  sdl.video = false;
  // Sixty frames are two looks, this time with focus but without video.
  for (int i = 0; i < 60; ++i) vornpc::input_frame(nullptr);
  EXPECT_EQ(vornpc::g_settings.fullscreen, 1);
  EXPECT_EQ(ops_.renames, base);
  EXPECT_FALSE(fs::exists(ini()));
}

TEST_F(PcDisplayMode, TheInputFrameHookReturnsWhatTheFilterLeaves) {
  FakeSdl sdl;
  sdl.video = false;
  vornpc::set_sdl_calls(&sdl);
  // All ten key bits set is the result when nothing is pressed: a pressed key is a cleared bit.
  EXPECT_EQ(vornpc::input_frame(nullptr), 0x3FF);
  vorn_pc_controls_set_overlay_input([](const korvane::TouchFrameInfo*, std::uint16_t* keys) {
    EXPECT_EQ(*keys, 0x3FF);
    *keys = 0xFFFE;
    return true;
  });
  // The overlay's answer is cut to the ten key bits: 0xFFFE & 0x3FF = 0x3FE, which leaves bit 0
  // cleared.
  EXPECT_EQ(vornpc::input_frame(nullptr), 0x3FE);
  // The overlay hook is process-wide, so it is taken out before the next test.
  vorn_pc_controls_set_overlay_input(nullptr);
}

}  // namespace
