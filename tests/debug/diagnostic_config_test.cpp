// The recorder's settings and identities: the config.ini switch, the engine
// revision, the executable digest, segment names, the directory probe and
// the checkpoint dumps on request.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "diagnostic_toy.h"
#include "platform/platform.h"

namespace diag_test {
namespace {

TEST(DiagnosticConfig, ReplayCaptureIsOffOnlyForAnExactZeroUnderDiagnostics) {
  struct Case {
    const char* name;
    std::string ini;
    bool expected;  // with the default on
  };
  const Case cases[] = {
      {"zero", "[Diagnostics]\nreplay_capture=0\n", false},
      {"zero with blanks and CRLF", "  [Diagnostics]  \r\n\treplay_capture = 0 \r\n", false},
      {"empty value", "[Diagnostics]\nreplay_capture=\n", true},
      {"double zero", "[Diagnostics]\nreplay_capture=00\n", true},
      {"word off", "[Diagnostics]\nreplay_capture=off\n", true},
      {"before any section", "replay_capture=0\n[Diagnostics]\n", true},
      {"lower-case section", "[diagnostics]\nreplay_capture=0\n", true},
      {"other section", "[Diagnostics]\n[Video]\nreplay_capture=0\n", true},
      {"spaces inside the brackets", "[ Diagnostics ]\nreplay_capture=0\n", false},
      {"unclosed header", "[Diagnostics\nreplay_capture=0\n", false},
      {"last line wins", "[Diagnostics]\nreplay_capture=0\n[Diagnostics]\nreplay_capture=1\n", true},
      {"last line wins off", "[Diagnostics]\nreplay_capture=1\nreplay_capture=0\n", false},
      {"comments", "[Diagnostics]\n;replay_capture=0\n# replay_capture=0\n", true},
      {"other key", "[Diagnostics]\nreplay_capture_x=0\nx replay_capture=0\n", true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir / "config.ini", c.ini);
    EXPECT_EQ(korvane::diagnostic_replay_setting((dir / "config.ini").string(), true), c.expected) << c.name;
  }
  // Without a matching line the default holds either way.
  write_file(dir / "config.ini", "[Diagnostics]\nother=1\n");
  EXPECT_FALSE(korvane::diagnostic_replay_setting((dir / "config.ini").string(), false));
  EXPECT_TRUE(korvane::diagnostic_replay_setting((dir / "missing.ini").string(), true));
  EXPECT_FALSE(korvane::diagnostic_replay_setting((dir / "missing.ini").string(), false));
  EXPECT_FALSE(korvane::diagnostic_replay_setting(dir.path().string(), false));
}

TEST(DiagnosticConfig, BuildIdentitiesAreFixedLengthLowerCaseHex) {
  EXPECT_TRUE(has_shape(korvane::diagnostic_engine_revision(), "xxxxxxxxxxxx"))
      << korvane::diagnostic_engine_revision();
  const std::string hash = korvane::diagnostic_executable_hash();
  ASSERT_TRUE(has_shape(hash, "xxxxxxxxxxxxxxxx")) << hash;
  // It is the replay hash of this very program's file, and stays the same.
  const std::string self = read_file(korvane::platform::executable_path());
  EXPECT_EQ(hash, hex16(replay_hash(self.data(), self.size())));
  EXPECT_EQ(korvane::diagnostic_executable_hash(), hash);
}

TEST(DiagnosticConfig, SegmentPathsAndTheDirectoryProbe) {
  EXPECT_EQ(korvane::segment_path("/d/toy-1", 1), "/d/toy-1-000001.replay");
  EXPECT_EQ(korvane::segment_path("/d/toy-1", 1234567), "/d/toy-1-1234567.replay");

  TempDir dir;
  EXPECT_TRUE(korvane::probe_directory((dir / "a" / "b").string()));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_TRUE(fs::is_empty(dir / "a" / "b"));
  write_file(dir / "file", "x");
  EXPECT_FALSE(korvane::probe_directory((dir / "file" / "sub").string()));
}

// KORVANE_DIAGNOSTICS_DUMP_FRAMES names a range of frames whose checkpoints
// are dumped beside the recording. Read once per process, so each value runs
// in a child; returns the number of dumps, or a negative code.
int dump_child(const fs::path& dir, const char* range) {
  setenv("KORVANE_DIAGNOSTICS_DUMP_FRAMES", range, 1);
  ToyMachine toy;
  toy.frame = 96;
  DiagnosticReplay recorder;
  if (!recorder.start_recording(toy_config(dir), toy.host())) return -1;
  std::map<std::uint64_t, std::vector<std::uint8_t>> expected;
  for (int i = 0; i < 10; ++i) {
    toy.advance();
    expected[toy.frame] = toy.checkpoint_bytes();
    boundary(recorder);
  }
  const std::string stem = recorder.stem_path();
  recorder.shutdown();
  int dumps = 0;
  for (const auto& entry : fs::directory_iterator(dir / "replays")) {
    const std::string name = entry.path().string();
    if (name.find("-frame-") == std::string::npos) continue;
    ++dumps;
    bool known = false;
    for (const auto& [frame, bytes] : expected) {
      if (name != stem + "-frame-" + std::to_string(frame) + ".record.state") continue;
      known = frame >= 100 && frame <= 102 && read_file(name) == std::string(bytes.begin(), bytes.end());
    }
    if (!known) return -2;
  }
  std::fprintf(stderr, "dumps=%d\n", dumps);
  return dumps;
}

TEST(DiagnosticConfig, DumpFramesWritesOneCheckpointPerFrameOfTheRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, int> cases[] = {{"100-102", 3}, {"100", 0}, {"x-y", 0}};
  for (const auto& [range, dumps] : cases) {
    TempDir dir;
    EXPECT_EXIT(
        {
          const int code = dump_child(dir.path(), range);
          std::error_code ec;
          fs::remove_all(dir.path(), ec);
          std::_Exit(code < 0 ? 100 - code : code);
        },
        testing::ExitedWithCode(dumps), "dumps=")
        << range;
  }
}

// config.ini as a FIFO (no writer will ever come) or a device: the setting
// readers return their defaults at once instead of hanging every run.
TEST(FixedNameFiles, DiagnosticsSettingsFromAFifoOrDeviceKeepTheirDefaults) {
  TempDir dir;
  const fs::path fifo = dir / "config.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = dir / "device.ini";
  fs::create_symlink("/dev/zero", device);
  for (const fs::path& p : {fifo, device}) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(korvane::diagnostic_replay_setting(p.string(), true));
    EXPECT_FALSE(korvane::diagnostic_replay_setting(p.string(), false));
    const korvane::DiagnosticSessionBudget budget = korvane::diagnostic_session_budget(p.string());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(budget.sessions, korvane::DiagnosticSessionBudget{}.sessions);
    EXPECT_NE(log.find(p.string() + ": not a regular file"), std::string::npos) << log;
  }
}

TEST(RecordingBudget, SessionSettingsAreReadFromDiagnosticsWithinTheirBounds) {
  TempDir dir;
  const fs::path ini = dir / "config.ini";
  write_file(
      ini, "[Diagnostics]\nreplay_keep_sessions = 3\nreplay_keep_mib=100\n[Other]\nreplay_keep_sessions=9\n");
  korvane::DiagnosticSessionBudget budget = korvane::diagnostic_session_budget(ini.string());
  EXPECT_EQ(budget.sessions, 3u);
  EXPECT_EQ(budget.bytes, 100u * 1048576);
  write_file(ini, "[Diagnostics]\nreplay_keep_sessions = 0\nreplay_keep_mib=" + std::string(300, '9') + "\n");
  testing::internal::CaptureStderr();
  budget = korvane::diagnostic_session_budget(ini.string());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(budget.sessions, korvane::DiagnosticSessionBudget{}.sessions);
  EXPECT_EQ(budget.bytes, korvane::DiagnosticSessionBudget{}.bytes);
  EXPECT_NE(log.find("replay_keep_sessions must be 1 to 1000, not \"0\""), std::string::npos) << log;
  // The bad value is quoted within the limit, with its length.
  EXPECT_NE(log.find("... (300 bytes)"), std::string::npos) << log;
  // Without the file, the defaults: eight sessions within 1 GiB.
  budget = korvane::diagnostic_session_budget((dir / "none.ini").string());
  EXPECT_EQ(budget.sessions, 8u);
  EXPECT_EQ(budget.bytes, 1024u * 1048576);
}

// Earlier sessions in the replay folder, each with its segments and side
// files, aged one minute apart; the recorder starting a new session keeps
// the newest within the count and size, removing whole sessions oldest
// first, and leaves files of no session alone.
TEST(RecordingBudget, RecordingStartsByRemovingTheOldestWholeSessionsBeyondTheBudget) {
  // Each earlier session holds a checkpoint file of 1 MiB, far more than
  // the toy session recorded here.
  constexpr std::uint64_t kSession = 1048576;
  struct Case {
    const char* name;
    std::uint32_t sessions;
    std::uint64_t bytes;
    std::vector<int> kept;  // indices of the earlier sessions left, oldest is 0
  };
  const std::vector<Case> cases = {
      // Six sessions in all: the four, the one still recording (the oldest,
      // which stays and counts) and the new one.
      {"count", 3, 0, {3}},
      {"size", 0, kSession * 5 / 2, {3}},
      {"both", 4, kSession * 7 / 2, {2, 3}},
      {"within both", 10, kSession * 100, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DiagnosticReplayConfig config = toy_config(dir.path());
    config.keep_sessions = c.sessions;
    config.keep_bytes = c.bytes;
    const fs::path replays = config.directory;
    fs::create_directories(replays);
    const auto now = fs::file_time_type::clock::now();
    std::vector<std::string> stems;
    for (int i = 0; i < 4; ++i) {
      // Named so that name order and age disagree: age decides. The ids are
      // above any process id, so no session counts as still recording.
      const std::string stem =
          "toy-2024010" + std::to_string(4 - i) + "-120000-" + std::to_string(4194400 + i);
      stems.push_back(stem);
      for (const char* suffix : {"-000001.replay", "-000001.replay.state", "-000001.replay.config.ini",
                                 "-000002.replay", "-frame-7.record.state"}) {
        const fs::path file = replays / (stem + suffix);
        write_file(file, std::string(suffix == std::string("-000001.replay.state") ? kSession : 50, 'x'));
        fs::last_write_time(file, now - std::chrono::minutes(10 - i));
      }
    }
    // A session whose process still runs (this test's parent) stays.
    const std::string running = "toy-20240101-000000-" + std::to_string(getppid());
    write_file(replays / (running + "-000001.replay"), std::string(kSession, 'x'));
    fs::last_write_time(replays / (running + "-000001.replay"), now - std::chrono::minutes(60));
    write_file(replays / "notes.txt", "mine");
    write_file(replays / "other-000001.replay", "not a session");

    ToyMachine toy;
    DiagnosticReplay recorder;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(recorder.start_recording(config, toy.host()));
    recorder.frame_begin('l');
    toy.step();
    boundary(recorder);
    recorder.shutdown();
    const std::string log = testing::internal::GetCapturedStderr();
    for (int i = 0; i < 4; ++i) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), i) != c.kept.end();
      for (const char* suffix : {"-000001.replay", "-000001.replay.state", "-frame-7.record.state"})
        EXPECT_EQ(fs::exists(replays / (stems[i] + suffix)), kept) << stems[i] << suffix << "\n" << log;
    }
    EXPECT_TRUE(fs::exists(replays / (running + "-000001.replay")));
    EXPECT_TRUE(fs::exists(replays / "notes.txt"));
    EXPECT_TRUE(fs::exists(replays / "other-000001.replay"));
    EXPECT_TRUE(fs::exists(korvane::segment_path(recorder.stem_path(), 1)));
  }
}

}  // namespace
}  // namespace diag_test
