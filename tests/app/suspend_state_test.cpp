// The suspend files (paths, battery fingerprint, marker), the resume at
// start-up and the lifecycle sequence, driven directly with small fakes of
// the machine save and load, the report and the wait for the foreground.
#include "app/suspend_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/autosave.h"
#include "base/checksums.h"
#include "gba/memory/gba_bus.h"
#include "support/child_process.h"
#include "support/test_files.h"

namespace korvane {
namespace {

using korvane::test::read_text;
using korvane::test::TempDir;
using korvane::test::write_bytes;
using korvane::test::write_text;
namespace fs = std::filesystem;

// The two branches of the path rule: a non-empty state folder gives fixed file names that ignore
// the cartridge's name, while an empty one replaces the cartridge's extension. The last case puts
// a dot in the folder name only, so a search for the last dot in the whole path would wrongly cut
// "games.v2/vorn" down to "games".
TEST(SuspendState, FilesGoIntoTheStateFolderOrBesideTheCartridge) {
  struct Case {
    const char* state_dir;
    const char* rom;
    const char* state;
    const char* marker;
  };
  const Case cases[] = {
      {"states", "games/vorn.gba", "states/suspend.state", "states/suspend.pending"},
      {"", "games/vorn.gba", "games/vorn.suspend.state", "games/vorn.suspend.pending"},
      {"", "games.v2/vorn", "games.v2/vorn.suspend.state", "games.v2/vorn.suspend.pending"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(suspend_state_path(c.state_dir, c.rom), c.state) << c.rom;
    EXPECT_EQ(suspend_marker_path(c.state_dir, c.rom), c.marker) << c.rom;
  }
}

// The fingerprint is a word when there is no file to hash, the SHA-1 in hex when there is one, and
// an empty string when something is there but cannot be fingerprinted. Keeping "missing" apart
// from the empty string matters, because "missing" is a state a marker may record and later match.
TEST(SuspendState, TheBatteryFingerprintNamesTheFileOrWhyThereIsNone) {
  TempDir dir;
  const std::vector<std::uint8_t> save(32768, 0x42);
  write_bytes(dir / "game.sav", save);
  fs::create_directories(dir / "folder.sav");
  // Just over the limit, without writing 16 MiB.
  { std::ofstream(dir / "huge.sav"); }
  // The file must exist before it can be resized, hence the stream opened and closed first. One
  // byte over the limit checks the boundary itself.
  fs::resize_file(dir / "huge.sav", kMaxFingerprintedSave + 1);

  EXPECT_EQ(suspend_battery_fingerprint(""), "disabled");
  EXPECT_EQ(suspend_battery_fingerprint((dir / "none.sav").string()), "missing");
  EXPECT_EQ(suspend_battery_fingerprint((dir / "game.sav").string()),
            korvane::base::sha1(save.data(), save.size()).hex());
  EXPECT_EQ(suspend_battery_fingerprint((dir / "huge.sav").string()), "");
  // A folder exists, so it is not "missing", yet it has no bytes to hash.
  EXPECT_EQ(suspend_battery_fingerprint((dir / "folder.sav").string()), "");
}

// A marker stores the frame and the battery's fingerprint, and matching computes the fingerprint
// again and compares. The steps below build on each other: each battery write makes the marker
// written before it stale.
TEST(SuspendState, AMarkerMatchesOnlyWhileTheBatteryFileIsAsItWas) {
  TempDir dir;
  const std::string marker = (dir / "m.pending").string();
  const std::string save = (dir / "game.sav").string();

  // No battery file yet: the marker matches while there still is none.
  ASSERT_TRUE(write_suspend_marker(marker, save, 120));
  EXPECT_EQ(read_text(marker), "120\nmissing\n");
  EXPECT_TRUE(suspend_marker_matches_battery(marker, save));
  // Creating the file changes the fingerprint from "missing" to a hash, so a first save made after
  // the suspend also invalidates the marker.
  write_bytes(save, std::vector<std::uint8_t>(32768, 1));
  EXPECT_FALSE(suspend_marker_matches_battery(marker, save));

  ASSERT_TRUE(write_suspend_marker(marker, save, 240));
  EXPECT_TRUE(suspend_marker_matches_battery(marker, save));
  // The size stays at 32768 and only the contents differ, so a comparison by size alone would fail
  // here.
  write_bytes(save, std::vector<std::uint8_t>(32768, 2));
  EXPECT_FALSE(suspend_marker_matches_battery(marker, save)) << "the game's progress moved on";

  // Battery saves disabled: "disabled" matches as long as they stay so.
  ASSERT_TRUE(write_suspend_marker(marker, "", 60));
  EXPECT_TRUE(suspend_marker_matches_battery(marker, ""));
  // The marker says "disabled" while the path now leads to a real file, so its hash is compared
  // with that word and differs.
  EXPECT_FALSE(suspend_marker_matches_battery(marker, save));

  // The save path is empty, so the current fingerprint is "disabled". The last two texts carry
  // that very word and must be refused for their frame alone, "x" being no number and "-1" being
  // negative; the first two have no fingerprint to compare.
  for (const char* text : {"", "120\n", "x\ndisabled\n", "-1 disabled\n"}) {
    write_text(marker, text);
    EXPECT_FALSE(suspend_marker_matches_battery(marker, "")) << '"' << text << '"';
  }
  write_text(marker, "60 disabled");
  EXPECT_TRUE(suspend_marker_matches_battery(marker, "")) << "any whitespace separates the two";
  EXPECT_FALSE(suspend_marker_matches_battery((dir / "none").string(), ""));
}

// A suspend autosave over a machine's save memory whose machine save and
// load are fakes: the save writes the frame it was asked at, the load reads
// it back as the loaded frame.
class SuspendFixture {
 public:
  // The settings are filled in before the autosave is built from them. The autosave works on the
  // bus's own save memory, so a test that writes through save() changes what the next flush
  // stores. The callback captures this, so a fixture must stay at its address while its autosave
  // is in use.
  explicit SuspendFixture(const TempDir& dir) : bus_(std::make_unique<gba::GbaBus>()) {
    bus_->save.configure_sram(32768);
    settings_.save_path = (dir / "game.sav").string();
    settings_.state_path = (dir / "game.suspend.state").string();
    settings_.marker_path = (dir / "game.suspend.pending").string();
    settings_.quiet = true;
    settings_.suspend = true;
    settings_.enabled = true;
    settings_.interval = 60;
    autosave_ = std::make_unique<SuspendAutosave>(bus_->save, settings_,
                                                  [this](const std::string& path, std::string* error) {
                                                    // A failing save returns before it touches the file,
                                                    // so a state written earlier stays as it was.
                                                    if (fail_saves) {
                                                      *error = "snapshot: cannot write";
                                                      return false;
                                                    }
                                                    write_text(path, std::to_string(frame));
                                                    return true;
                                                  });
  }

  // The returned loader captures this and must not outlive the fixture. It sets the loaded frame
  // only on success.
  SuspendAutosave::LoadMachine loader() {
    return [this](const std::string& path, std::uint64_t* loaded, std::string* error) {
      // Counted before the failure check, so a load that fails still counts as one attempt.
      ++loads;
      if (fail_loads) {
        *error = "snapshot: bad magic";
        return false;
      }
      *loaded = std::stoull(read_text(path));
      return true;
    };
  }

  const AutosaveSettings& settings() const { return settings_; }
  SuspendAutosave& autosave() { return *autosave_; }
  gba::GbaSave& save() { return bus_->save; }
  bool marker_exists() const { return fs::exists(settings_.marker_path); }

  // The text the fake save writes as the machine state. It is separate from the frame number
  // passed to the autosave, so tests that check the state file set both.
  std::uint64_t frame = 0;
  bool fail_saves = false;
  bool fail_loads = false;
  int loads = 0;

 private:
  std::unique_ptr<gba::GbaBus> bus_;
  AutosaveSettings settings_;
  // Declared last so that it is destroyed first, while the bus holding its save memory is still
  // alive.
  std::unique_ptr<SuspendAutosave> autosave_;
};

// The state file and the marker succeed or fail separately: the state moves on to frame 120 while
// the marker keeps frame 60, because an empty fingerprint must not be recorded.
TEST(SuspendState, AMarkerIsNotWrittenForABatteryFileThatCannotBeFingerprinted) {
  TempDir dir;
  SuspendFixture s(dir);
  write_text(s.settings().marker_path, "60\nmissing\n");
  { std::ofstream(s.settings().save_path); }
  fs::resize_file(s.settings().save_path, kMaxFingerprintedSave + 1);
  s.frame = 120;
  testing::internal::CaptureStderr();
  s.autosave().write_suspend_state(120);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[korvane:runtime] autosave marker FAILED\n");
  EXPECT_EQ(read_text(s.settings().marker_path), "60\nmissing\n") << "the old marker is left alone";
  EXPECT_EQ(read_text(s.settings().state_path), "120");
}

// The marker is used up by the attempt to load, not by its success, so a state that fails to load
// is not tried again at the next start. When no load is attempted, because the state is gone or
// the battery differs, the marker stays.
TEST(SuspendState, ResumeLoadsAMatchingStateOnceAndLeavesEverythingElseAlone) {
  struct Case {
    const char* name;
    bool marker_matches;
    bool state_exists;
    bool load_fails;
    int loads;
    bool marker_left;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"resumed", true, true, false, 1, false, "suspend_resumed path=\"%s\" frame=300\n", ""},
      {"load fails", true, true, true, 1, false, "",
       "[korvane:runtime] suspend resume failed: snapshot: bad magic (booting normally)\n"},
      {"state gone", true, false, false, 0, true, "", ""},
      {"battery moved on", false, true, false, 0, true, "", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    SuspendFixture s(dir);
    // Written while there is no battery file, so it records "missing". Creating the battery file
    // two lines below is what makes it stale, and the order of the two must stay.
    ASSERT_TRUE(write_suspend_marker(s.settings().marker_path, s.settings().save_path, 300));
    if (c.state_exists) write_text(s.settings().state_path, "300");
    if (!c.marker_matches) write_bytes(s.settings().save_path, std::vector<std::uint8_t>(32768, 7));
    s.fail_loads = c.load_fails;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::optional<std::uint64_t> frame = s.autosave().resume(s.loader());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(frame.has_value(), c.loads == 1 && !c.load_fails) << c.name;
    if (frame) {
      EXPECT_EQ(*frame, 300u);
    }
    EXPECT_EQ(s.loads, c.loads) << c.name;
    EXPECT_EQ(s.marker_exists(), c.marker_left) << c.name;
    char expected_out[512];
    // The expected text is itself the format. Only the resumed case has a place for the path; the
    // empty ones ignore the argument and give an empty string.
    std::snprintf(expected_out, sizeof expected_out, c.out, s.settings().state_path.c_str());
    EXPECT_EQ(out, expected_out) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(fs::exists(s.settings().state_path), c.state_exists) << "the state itself is never deleted";
  }
}

// At frame 0 there is no progress to save, and writing a state would replace a good one from the
// last run. The autosave therefore skips the save, still flushes the battery and reports, and
// protects the old marker from the clean-up at shutdown.
TEST(SuspendState, TerminatingBeforeTheFirstFrameKeepsThePreviousStateAndMarker) {
  TempDir dir;
  SuspendFixture s(dir);
  write_text(s.settings().state_path, "500");
  ASSERT_TRUE(write_suspend_marker(s.settings().marker_path, s.settings().save_path, 500));
  const std::string old_marker = read_text(s.settings().marker_path);
  std::vector<std::string> reports;
  LifecycleHooks hooks;
  hooks.report = [&](const char* reason, std::uint64_t frame) {
    reports.push_back(std::string(reason) + "@" + std::to_string(frame));
  };

  testing::internal::CaptureStderr();
  EXPECT_FALSE(s.autosave().application_lifecycle(false, true, 0, hooks));
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "[korvane:runtime] terminating: save=flushed suspend_state=FAILED no frame run, previous state kept\n");
  EXPECT_EQ(reports, std::vector<std::string>{"terminating@0"});
  EXPECT_TRUE(s.autosave().keep_marker());
  // Stands for the end of the run, where a marker that is not kept is deleted.
  s.autosave().remove_marker_unless_kept();
  EXPECT_EQ(read_text(s.settings().marker_path), old_marker);
  EXPECT_EQ(read_text(s.settings().state_path), "500");
}

// The battery must be flushed before the marker is written, because the marker records the
// fingerprint of the file on disk. In the other order it would say "missing" here and no longer
// match once the flush created the file.
TEST(SuspendState, ATerminatingSuspendWritesTheBatteryAndAMarkerThatSurvivesTheShutdown) {
  TempDir dir;
  SuspendFixture s(dir);
  // Makes the save memory dirty, so the flush has something to write; one changed byte still
  // produces the full 32768-byte file.
  s.save().sram_write(0, 0x12);
  s.frame = 900;
  LifecycleHooks hooks;
  testing::internal::CaptureStderr();
  // Terminating together with the background is a termination: no waiting.
  EXPECT_FALSE(s.autosave().application_lifecycle(true, true, 900, hooks));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[korvane:runtime] terminating: save=flushed suspend_state=" + s.settings().state_path + "\n");
  EXPECT_FALSE(s.save().dirty);
  EXPECT_EQ(fs::file_size(s.settings().save_path), 32768u);
  s.autosave().remove_marker_unless_kept();
  EXPECT_EQ(read_text(s.settings().marker_path),
            "900\n" + suspend_battery_fingerprint(s.settings().save_path) + "\n");
  EXPECT_TRUE(suspend_marker_matches_battery(s.settings().marker_path, s.settings().save_path));

  // A later termination whose save fails no longer vouches for the marker.
  s.fail_saves = true;
  testing::internal::CaptureStderr();
  // The first termination had marked the marker as kept. This failed save withdraws that, so the
  // clean-up below deletes the marker.
  s.autosave().application_lifecycle(false, true, 950, hooks);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[korvane:runtime] terminating: save=flushed suspend_state=FAILED snapshot: cannot write\n");
  s.autosave().remove_marker_unless_kept();
  EXPECT_FALSE(s.marker_exists());
}

// Coming back to the foreground lets the run go on, so the call returns false and a later normal
// end removes the marker. If the wait ends without a return, the call gives true to end the run,
// and the marker stays for the next start.
TEST(SuspendState, BackgroundWaitsForTheForegroundOrEndsTheRunKeepingTheMarker) {
  struct Case {
    bool back;
    bool quit;
    bool marker_after_run;
  };
  for (const Case c : {Case{true, false, false}, Case{false, true, true}}) {
    TempDir dir;
    SuspendFixture s(dir);
    s.frame = 400;
    int waits = 0;
    int pacer_resets = 0;
    bool marker_while_waiting = false;
    LifecycleHooks hooks;
    // The marker is sampled inside the wait, which shows that it is on disk before the wait begins
    // and not merely after it.
    hooks.wait_for_foreground = [&] {
      ++waits;
      marker_while_waiting = s.marker_exists();
      return c.back;
    };
    hooks.reset_pacer = [&] { ++pacer_resets; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.autosave().application_lifecycle(true, false, 400, hooks), c.quit) << c.back;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[korvane:runtime] entering background: save=flushed suspend_state=" + s.settings().state_path +
                  "\n");
    EXPECT_EQ(waits, 1);
    EXPECT_TRUE(marker_while_waiting) << "a system that ends the program in the background finds the marker";
    // The pacer is reset only when frames will run again.
    EXPECT_EQ(pacer_resets, c.back ? 1 : 0);
    s.autosave().remove_marker_unless_kept();
    EXPECT_EQ(s.marker_exists(), c.marker_after_run) << c.back;
  }
}

// A battery that cannot be written does not stop the suspend state: both results appear in the
// same line, each with its own outcome.
TEST(SuspendState, AFailedBatteryWriteIsReportedInTheLifecycleLine) {
  TempDir dir;
  SuspendFixture s(dir);
  // The save's folder would have to be inside a plain file.
  write_text(dir / "file", "x");
  AutosaveSettings settings = s.settings();
  settings.save_path = (dir / "file" / "game.sav").string();
  // This fake succeeds without making a file, so the path in the expected line rests on the
  // callback's result alone.
  SuspendAutosave autosave(s.save(), settings, [](const std::string&, std::string*) { return true; });
  // Without a change the save would be clean, and the flush would have no reason to reach the bad
  // folder.
  s.save().sram_write(0, 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(autosave.application_lifecycle(false, true, 10, LifecycleHooks{}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[korvane:runtime] could not create save directory "), std::string::npos) << err;
  EXPECT_NE(
      err.find("[korvane:runtime] terminating: save=FAILED suspend_state=" + settings.state_path + "\n"),
      std::string::npos)
      << err;
}

TEST(SuspendState, WithoutTheSuspendFeatureALifecycleEventOnlyWritesTheBatterySave) {
  struct Case {
    bool background;
    bool terminating;
    bool back;
    bool quit;
  };
  // In the first case the wait hook would answer false, which ends a run that is in the
  // background. The expected result is still false, so a termination must not take its answer from
  // the hook. The other two cases differ only in that answer.
  const Case cases[] = {{false, true, false, false}, {true, false, true, false}, {true, false, false, true}};
  for (const Case& c : cases) {
    TempDir dir;
    SuspendFixture s(dir);
    AutosaveSettings settings = s.settings();
    settings.suspend = false;
    settings.enabled = false;
    int machine_saves = 0;
    // Built over the fixture's save memory but with its own settings, so the fixture's own
    // autosave takes no part. The counter shows that the machine save is not called at all when
    // the feature is off.
    SuspendAutosave autosave(s.save(), settings, [&](const std::string&, std::string*) {
      ++machine_saves;
      return true;
    });
    s.save().sram_write(0, 1);
    LifecycleHooks hooks;
    hooks.wait_for_foreground = [&] { return c.back; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(autosave.application_lifecycle(c.background, c.terminating, 700, hooks), c.quit);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("[korvane:runtime] ") + (c.terminating ? "terminating" : "entering background") +
                  ": save=flushed suspend_state=off\n");
    EXPECT_EQ(machine_saves, 0);
    EXPECT_FALSE(s.marker_exists());
    EXPECT_FALSE(autosave.keep_marker());
    EXPECT_EQ(fs::file_size(settings.save_path), 32768u);
  }
}

}  // namespace
}  // namespace korvane
