// The recorder's settings and identities: the config.ini switch, the engine
// revision, the executable digest, segment names, the directory probe and
// the checkpoint dumps on request.
#include <gtest/gtest.h>
#include <stdlib.h>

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

}  // namespace
}  // namespace diag_test
