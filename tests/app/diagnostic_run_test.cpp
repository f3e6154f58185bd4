// Whole runs of build/korvane that record a windowed session of the demo
// under the test's private X server and replay it, in a window and headless,
// whole, stopped early and from a damaged copy; and the runs that must not
// replay or record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korvane_runner.h"

namespace korvane::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The recorded segment files of the folder, in order.
std::vector<fs::path> segments(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".replay") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DiagnosticRun, WindowedRecordingReplaysToTheSameVerdictInAWindowAndHeadless) {
  KorvaneRunner runner;
  runner.set_timeout(240);
  const fs::path rec = runner / "rec";
  const std::string demo = fixture("demo.toml").string();
  // The battery save stays in the test's folder.
  const std::string save = (runner / "demo.sav").string();
  const ProcessResult recorded = runner.run(
      {demo, "--save", save, "--uncapped", "--window", "--frames", "700"},
      {{"KORVANE_DIAGNOSTICS", "1"},
       {"KORVANE_DIAGNOSTICS_DIR", rec.string()},
       {"KORVANE_INPUT_REPLAY", std::string(KORVANE_SOURCE_DIR) + "/tests/fixtures/diag/keys.txt"}});
  ASSERT_EQ(recorded.code, 0) << recorded.err;
  EXPECT_NE(recorded.err.find("[korvane:diagnostics] recording " + rec.string() + "/korvane-"),
            std::string::npos)
      << recorded.err;
  EXPECT_NE(recorded.err.find("(segments 1..2, gaps=0)"), std::string::npos) << recorded.err;
  const std::vector<fs::path> files = segments(rec);
  ASSERT_EQ(files.size(), 2u);
  std::size_t fingerprints = 0;
  std::size_t key_changes = 0;
  for (const fs::path& segment : files) {
    for (const char* suffix : {".state", ".game.toml", ".args.txt"}) {
      EXPECT_TRUE(fs::exists(segment.string() + suffix)) << segment << suffix;
    }
    const std::string text = read_text(segment);
    fingerprints += count_of(text, "\nH ");
    key_changes += count_of(text, " 03ef ") > 0;
    key_changes += count_of(text, " 03fe ") > 0;
  }
  EXPECT_GE(key_changes, 2u) << "the recorded keys follow the trace";
  const std::string matched = "replay MATCHED: all " + std::to_string(fingerprints) + " recorded frames";
  const std::string first = files[0].string();

  const ProcessResult windowed =
      runner.run({demo, "--save", save, "--uncapped", "--window", "--replay-diagnostic", first});
  EXPECT_EQ(windowed.code, 0) << windowed.err;
  EXPECT_NE(windowed.err.find("synchronized to"), std::string::npos) << windowed.err;
  EXPECT_NE(windowed.err.find(matched), std::string::npos) << windowed.err;

  const ProcessResult headless =
      runner.run({demo, "--save", save, "--uncapped", "--no-window", "--replay-diagnostic", first});
  EXPECT_EQ(headless.code, 0) << headless.err;
  EXPECT_NE(headless.err.find(matched), std::string::npos) << headless.err;

  const ProcessResult early = runner.run(
      {demo, "--save", save, "--uncapped", "--no-window", "--frames", "100", "--replay-diagnostic", first});
  EXPECT_EQ(early.code, 4) << early.err;
  EXPECT_NE(early.err.find("[korvane:diagnostics] replay stopped early after "), std::string::npos)
      << early.err;

  // One hash of one fingerprint of the second segment changed.
  const fs::path damaged = runner / "damaged";
  fs::copy(rec, damaged);
  const fs::path second = damaged / files[1].filename();
  std::string text = read_text(second);
  const std::size_t h = text.find("\nH ", text.size() / 2);
  ASSERT_NE(h, std::string::npos);
  const std::size_t digit = text.find(' ', text.find(' ', h + 3) + 1) + 1;
  text[digit] = text[digit] == '0' ? '1' : '0';
  write_text(second, text);
  const ProcessResult diverged =
      runner.run({demo, "--save", save, "--uncapped", "--no-window", "--replay-diagnostic",
                  (damaged / files[0].filename()).string()});
  EXPECT_EQ(diverged.code, 3) << diverged.err;
  EXPECT_NE(diverged.err.find("FIRST DIVERGENCE after recorded frame"), std::string::npos) << diverged.err;
  EXPECT_TRUE(fs::exists(runner / "replay-divergence.state"));

  const ProcessResult refused =
      runner.run({demo, "--save", save, "--uncapped", "--no-window", "--replay-diagnostic", first},
                 {{"KORVANE_PRESENT_IN_PLACE", "0"}});
  EXPECT_EQ(refused.code, 2) << refused.err;
  EXPECT_NE(refused.err.find("[korvane:diagnostics] --replay-diagnostic needs present-in-place and no --tcp"),
            std::string::npos)
      << refused.err;
}

TEST(DiagnosticRun, CheatsAndRunsWithoutPresentInPlaceRecordNothing) {
  KorvaneRunner runner;
  runner.set_timeout(120);
  const std::string demo = fixture("demo.toml").string();
  // The battery save stays in the test's folder.
  const std::string save = (runner / "demo.sav").string();
  const ProcessResult cheats = runner.run({demo, "--save", save, "--uncapped", "--window", "--frames", "10"},
                                          {{"KORVANE_DIAGNOSTICS", "1"}, {"KORVANE_CHEATS", "2030000:16:1"}});
  EXPECT_EQ(cheats.code, 0) << cheats.err;
  EXPECT_NE(cheats.err.find("[korvane:diagnostics] replay capture disabled while KORVANE_CHEATS is active\n"),
            std::string::npos)
      << cheats.err;
  EXPECT_EQ(cheats.err.find("recording"), std::string::npos) << cheats.err;
  // The default folder is under the base folder, the runner's own.
  EXPECT_FALSE(fs::exists(runner / "diagnostics" / "replays") &&
               !segments(runner / "diagnostics" / "replays").empty());

  const ProcessResult off = runner.run({demo, "--save", save, "--uncapped", "--window", "--frames", "10"},
                                       {{"KORVANE_DIAGNOSTICS", "1"}, {"KORVANE_PRESENT_IN_PLACE", "0"}});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_NE(off.err.find("[korvane:diagnostics] replay capture needs present-in-place; not recording\n"),
            std::string::npos)
      << off.err;
  EXPECT_FALSE(fs::exists(runner / "diagnostics" / "replays") &&
               !segments(runner / "diagnostics" / "replays").empty());

  // A headless run with the switch on records nothing and says nothing.
  const ProcessResult headless = runner.run(
      {demo, "--save", save, "--uncapped", "--no-window", "--frames", "10"}, {{"KORVANE_DIAGNOSTICS", "1"}});
  EXPECT_EQ(headless.code, 0) << headless.err;
  EXPECT_EQ(headless.err.find("[korvane:diagnostics]"), std::string::npos) << headless.err;
}

// The settings files the window reads by fixed names, and the files a
// recording copies beside its segments, as FIFOs and devices: every reader
// refuses them at once and the run ends at its limit; a replay whose
// segment or checkpoint file is a FIFO fails at once too.
TEST(FixedNameFiles, FifosAndDevicesWhereSettingsAreReadAreRefusedAtOnce) {
  KorvaneRunner runner;
  runner.set_timeout(120);
  const fs::path rec = runner / "rec";
  const std::string demo = fixture("demo.toml").string();
  const std::string save = (runner / "demo.sav").string();
  for (const char* name : {"config.ini", "keybinds.ini", "input.ini"})
    ASSERT_EQ(mkfifo((runner / name).c_str(), 0600), 0) << name;
  fs::create_directories(runner / "mods");
  fs::create_symlink("/dev/zero", runner / "mods" / "state.toml");
  const ProcessResult r =
      runner.run({demo, "--save", save, "--uncapped", "--window", "--frames", "30"},
                 {{"KORVANE_DIAGNOSTICS", "1"}, {"KORVANE_DIAGNOSTICS_DIR", rec.string()}});
  EXPECT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("config.ini: not a regular file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("keybinds.ini: not a regular file"), std::string::npos) << r.err;
  // The device is not copied beside the segment: recording stops instead.
  EXPECT_NE(r.err.find("replay capture"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("replay saved: "), std::string::npos) << r.err;

  // A replay whose text or checkpoint file is a FIFO.
  const std::string header = "KORVANE-REPLAY 1\nBUILD x y z\nROM unknown\nSEGMENT 1 0\n";
  for (const char* which : {"text", "state"}) {
    SCOPED_TRACE(which);
    const fs::path segment = runner / (std::string("fifo-") + which + "-000001.replay");
    if (std::string(which) == "text") {
      ASSERT_EQ(mkfifo(segment.c_str(), 0600), 0);
      write_text(segment.string() + ".state", "");
    } else {
      write_text(segment, header);
      ASSERT_EQ(mkfifo((segment.string() + ".state").c_str(), 0600), 0);
    }
    const ProcessResult replay = runner.run(
        {demo, "--save", save, "--uncapped", "--no-window", "--replay-diagnostic", segment.string()});
    EXPECT_FALSE(replay.timed_out) << replay.err;
    EXPECT_NE(replay.code, 0) << replay.err;
    EXPECT_NE(replay.err.find("not a regular file"), std::string::npos) << replay.err;
    EXPECT_EQ(replay.err.find("MATCHED"), std::string::npos) << replay.err;
  }
}

// Sessions recorded by earlier runs are kept within the budget that
// config.ini names: the oldest whole sessions go first.
TEST(RecordingBudget, EarlierSessionsBeyondTheConfiguredCountAreRemovedOldestFirst) {
  KorvaneRunner runner;
  runner.set_timeout(120);
  const fs::path rec = runner / "rec";
  const std::string demo = fixture("demo.toml").string();
  const std::string save = (runner / "demo.sav").string();
  write_text(runner / "config.ini", "[Diagnostics]\nreplay_keep_sessions = 2\n");
  std::vector<std::string> stems;
  for (int run = 0; run < 3; ++run) {
    const ProcessResult r =
        runner.run({demo, "--save", save, "--uncapped", "--window", "--frames", "10"},
                   {{"KORVANE_DIAGNOSTICS", "1"}, {"KORVANE_DIAGNOSTICS_DIR", rec.string()}});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string key = "replay saved: ";
    const std::size_t at = r.err.find(key);
    ASSERT_NE(at, std::string::npos) << r.err;
    stems.push_back(fs::path(r.err.substr(at + key.size(), r.err.find("-*.replay", at) - at - key.size()))
                        .filename()
                        .string());
    if (run == 2) {
      EXPECT_NE(r.err.find("removed 1 earlier recorded session"), std::string::npos) << r.err;
    }
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(rec)) left.push_back(entry.path().filename().string());
  for (const std::string& name : left) {
    EXPECT_NE(name.rfind(stems[0], 0), 0u) << "the oldest session is gone: " << name;
  }
  for (int kept : {1, 2}) {
    EXPECT_TRUE(std::any_of(left.begin(), left.end(), [&](const std::string& name) {
      return name.rfind(stems[kept], 0) == 0;
    })) << stems[kept];
  }
}

}  // namespace
}  // namespace korvane::test
