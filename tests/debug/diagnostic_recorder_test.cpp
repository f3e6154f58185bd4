// The diagnostic recorder over a toy machine: segment files and their
// records, resync checkpoints, eviction by count and by budget, the
// checkpoint size limit, repeated boundaries, queue overflows and the
// choice of directory. The files are read back with the test's own parser.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "diagnostic_toy.h"
#include "platform/platform.h"

namespace diag_test {
namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string i_line(std::uint64_t frame, std::uint16_t keys, char boundary = 'l') {
  char buf[128];
  std::snprintf(buf, sizeof buf, "I %llu %04x 0 -1 -9223372036854775808 240 160 0 0 0 0 %c",
                static_cast<unsigned long long>(frame), keys, boundary);
  return buf;
}

// The keys the toy machine uses at a frame, from its pattern.
std::uint16_t toy_keys_at(std::uint64_t frame) {
  ToyMachine probe;
  probe.frame = frame - 1;
  probe.advance();
  return probe.keys;
}

TEST(DiagnosticRecorder, SessionFillsSegmentsOfSixHundredFramesWithHeadersCheckpointsAndSidecars) {
  TempDir dir;
  write_file(dir / "config.ini", "[Diagnostics]\nreplay_capture=1\n");
  ToyMachine toy;
  DiagnosticReplayConfig config = toy_config(dir.path());
  config.copy_sidecars = {{(dir / "config.ini").string(), ".config.ini"},
                          {(dir / "absent.toml").string(), ".game.toml"}};
  config.text_sidecars = {{"korvane\n--window\n", ".args.txt"}};

  DiagnosticReplay recorder;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(recorder.start_recording(config, toy.host()));
  const auto started = std::time(nullptr);
  std::map<std::uint64_t, std::string> expected_h;
  for (int i = 0; i < 1250; ++i) {
    toy.advance();
    // The battery changes once; its hash must follow.
    if (i == 300) toy.set_battery(0x5A);
    expected_h[toy.frame] = toy.expected_h();
    boundary(recorder);
  }
  const std::string stem = recorder.stem_path();
  recorder.shutdown();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(fs::path(stem).parent_path(), dir / "replays");
  EXPECT_TRUE(
      has_shape(fs::path(stem).filename().string(), "toy-99999999-999999-" + std::to_string(::getpid())))
      << stem;
  const std::string seg1 = korvane::segment_path(stem, 1);
  EXPECT_EQ(count_of(err, "[korvane:diagnostics] recording "), 1u) << err;
  EXPECT_NE(
      err.find("[korvane:diagnostics] recording " + seg1 +
               " (background writer; up to one hour, 256 MiB checkpoint budget; attach every file of this "
               "session; KORVANE_DIAGNOSTICS=0 opts out)\n"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("[korvane:diagnostics] replay saved: " + stem + "-*.replay (segments 1..3, gaps=0)\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(korvane::segment_path(stem, 4)));

  const std::vector<std::string> first = lines_of(seg1);
  ASSERT_GE(first.size(), 8u);
  EXPECT_EQ(first[0], "KORVANE-REPLAY 1");
  EXPECT_EQ(first[1], "BUILD abcdef012345 0011223344556677 Vorn Kessa Advance");
  EXPECT_EQ(first[2], "ROM 0123456789abcdef0123456789abcdef01234567");
  const std::vector<std::string> seg_words = split(first[3]);
  ASSERT_EQ(seg_words.size(), 3u);
  EXPECT_EQ(seg_words[0] + " " + seg_words[1], "SEGMENT 1");
  EXPECT_NEAR(static_cast<double>(std::stoll(seg_words[2])), static_cast<double>(started), 60.0);
  EXPECT_EQ(split(first[4])[0], "S");
  EXPECT_EQ(first[4].substr(0, 9), "S 0 4096 ");
  EXPECT_EQ(first[4].back(), 'C');
  EXPECT_EQ(first[5], "T cycles=" + std::to_string(1001ull * 280896) + " next=vblank");
  EXPECT_EQ(first[6], "N ab12");
  EXPECT_EQ(first[7], i_line(1001, toy_keys_at(1001)));

  const std::size_t h_counts[3] = {600, 600, 49};
  std::string previous_last_h;
  for (std::uint32_t n = 1; n <= 3; ++n) {
    const std::string seg = korvane::segment_path(stem, n);
    SCOPED_TRACE(seg);
    const std::vector<std::string> lines = lines_of(seg);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[3].rfind("SEGMENT " + std::to_string(n) + " ", 0), 0u);
    EXPECT_EQ(verify_checkpoints(seg), std::vector<std::uint64_t>{4096});
    EXPECT_EQ(lines[6], "N ab12");
    const auto h = records(lines, "H");
    EXPECT_EQ(h.size(), h_counts[n - 1]);
    EXPECT_TRUE(records(lines, "X").empty());
    for (const std::string& line : lines) {
      if (line[0] != 'H') continue;
      const std::uint64_t frame = std::stoull(split(line)[1]);
      ASSERT_EQ(line, expected_h[frame]);
    }
    // A frame's H line names the frame of the next I line, across segments.
    if (!previous_last_h.empty()) {
      EXPECT_EQ(split(lines[7])[1], previous_last_h);
    }
    previous_last_h = h.back()[1];

    EXPECT_EQ(read_file(seg + ".config.ini"), "[Diagnostics]\nreplay_capture=1\n");
    EXPECT_FALSE(fs::exists(seg + ".game.toml"));
    EXPECT_EQ(read_file(seg + ".args.txt"), "korvane\n--window\n");
  }
  EXPECT_EQ(lines_of(korvane::segment_path(stem, 3)).back(), "E 2250");
  EXPECT_EQ(split(lines_of(korvane::segment_path(stem, 2))[7])[1], "1601");
}

TEST(DiagnosticRecorder, ReplacedStateGivesXThenAResyncCheckpointBeforeTheNextInput) {
  struct Case {
    const char* name;
    std::uint64_t checkpoint_size;
    bool same_segment;
  };
  // A second 9 MiB checkpoint would take the segment past 16 MiB, so it
  // starts the next segment instead.
  const Case cases[] = {{"small checkpoints", 4096, true}, {"large checkpoints", 9u << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ToyMachine toy;
    toy.checkpoint_size = c.checkpoint_size;
    toy.parked = "77";  // dropped: the segment starts with its N line
    DiagnosticReplay recorder;
    ASSERT_TRUE(recorder.start_recording(toy_config(dir.path()), toy.host()));
    for (int i = 0; i < 5; ++i) {
      toy.advance();
      boundary(recorder);
    }
    toy.parked = "cd34 ef56";
    toy.advance();
    boundary(recorder);
    // A state load during frame 1007.
    toy.advance();
    ++toy.epoch;
    boundary(recorder);
    const std::uint64_t resync_frame = toy.frame;
    for (int i = 0; i < 3; ++i) {
      toy.advance();
      boundary(recorder);
    }
    const std::string stem = recorder.stem_path();
    recorder.shutdown();

    const std::vector<std::string> one = lines_of(korvane::segment_path(stem, 1));
    std::vector<std::string> body(one.begin() + 4, one.end());
    std::vector<std::string> kinds;
    for (const std::string& line : body) kinds.push_back(line.substr(0, 1));
    const std::string size_text = std::to_string(c.checkpoint_size);
    EXPECT_EQ(body[0].substr(0, 4 + size_text.size()), "S 0 " + size_text);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "O"), 1);
    const auto o = std::find(body.begin(), body.end(), "O cd34 ef56");
    ASSERT_NE(o, body.end());
    EXPECT_EQ(*(o + 1), i_line(1006, toy_keys_at(1006)));

    const auto x = std::find(body.begin(), body.end(), "X " + std::to_string(resync_frame));
    ASSERT_NE(x, body.end());
    std::vector<std::string> after(x + 1, body.end());
    if (!c.same_segment) {
      EXPECT_TRUE(after.empty());
      const std::vector<std::string> two = lines_of(korvane::segment_path(stem, 2));
      after.assign(two.begin() + 4, two.end());
      ASSERT_GE(after.size(), 3u);
      after.erase(after.begin() + 2);  // the N line of the new segment
      EXPECT_EQ(verify_checkpoints(korvane::segment_path(stem, 2)),
                std::vector<std::uint64_t>{c.checkpoint_size});
    }
    ASSERT_GE(after.size(), 4u);
    EXPECT_EQ(split(after[0])[0], "S");
    EXPECT_EQ(after[0].back(), 'R');
    EXPECT_EQ(after[1].substr(0, 2), "T ");
    EXPECT_EQ(after[2], i_line(resync_frame, toy_keys_at(resync_frame)));
    // Frames after the resync have fingerprints again.
    EXPECT_EQ(after[3].rfind("H " + std::to_string(resync_frame + 1) + " ", 0), 0u) << after[3];
    verify_checkpoints(korvane::segment_path(stem, 1));
  }
}

TEST(DiagnosticRecorder, SegmentThreeHundredSixtyOneDeletesSegmentOneWithItsStateAndSidecars) {
  TempDir dir;
  write_file(dir / "game.toml", "title = 1\n");
  ToyMachine toy;
  DiagnosticReplayConfig config = toy_config(dir.path());
  config.copy_sidecars = {{(dir / "game.toml").string(), ".game.toml"}};
  config.text_sidecars = {{"korvane\n", ".args.txt"}};
  DiagnosticReplay recorder;
  ASSERT_TRUE(recorder.start_recording(config, toy.host()));
  const std::string stem = recorder.stem_path();
  const auto files_of = [&](std::uint32_t n) {
    const std::string seg = korvane::segment_path(stem, n);
    return std::vector<std::string>{seg, seg + ".state", seg + ".game.toml", seg + ".args.txt"};
  };
  for (std::uint32_t frame = 0; frame < 360u * 600u; ++frame) {
    toy.frame++;
    boundary(recorder);
    // The producer outruns the writer thread; waiting at each segment start
    // until the writer has created it keeps the queue from overflowing.
    if (frame % 600 == 0) {
      const std::string seg = korvane::segment_path(stem, recorder.segment());
      for (int i = 0; i < 10000 && !fs::exists(seg); ++i) korvane::platform::sleep_ms(1);
    }
  }
  EXPECT_EQ(recorder.segment(), 360u);
  EXPECT_EQ(recorder.oldest_segment(), 1u);
  toy.frame++;
  boundary(recorder);
  EXPECT_EQ(recorder.segment(), 361u);
  EXPECT_EQ(recorder.oldest_segment(), 2u);
  EXPECT_EQ(recorder.gaps(), 0u);
  recorder.shutdown();
  for (const std::string& file : files_of(1)) EXPECT_FALSE(fs::exists(file)) << file;
  for (const std::string& file : files_of(2)) EXPECT_TRUE(fs::exists(file)) << file;
  for (const std::string& file : files_of(361)) EXPECT_TRUE(fs::exists(file)) << file;
}

TEST(DiagnosticRecorder, CheckpointBudgetEvictsTheOldestSegmentsBeforeANewCheckpoint) {
  TempDir dir;
  ToyMachine toy;
  toy.checkpoint_size = 3u << 20;
  DiagnosticReplayConfig config = toy_config(dir.path());
  config.checkpoint_budget = 8u << 20;
  config.text_sidecars = {{"korvane\n", ".args.txt"}};
  DiagnosticReplay recorder;
  ASSERT_TRUE(recorder.start_recording(config, toy.host()));
  const std::string stem = recorder.stem_path();
  // segment -> oldest segment on disk once it has begun: 3 + 3 + 3 MiB
  // passes the 8 MiB budget from the third segment on.
  const std::map<std::uint32_t, std::uint32_t> oldest_after = {{1, 1}, {2, 1}, {3, 2}, {4, 3}};
  for (int i = 0; i < 1801; ++i) {
    toy.advance();
    boundary(recorder);
    if (i % 600 == 0) {
      EXPECT_EQ(recorder.oldest_segment(), oldest_after.at(recorder.segment()))
          << "segment " << recorder.segment();
    }
  }
  recorder.shutdown();
  for (std::uint32_t n = 1; n <= 4; ++n) {
    const std::string seg = korvane::segment_path(stem, n);
    for (const std::string& file : {seg, seg + ".state", seg + ".args.txt"}) {
      EXPECT_EQ(fs::exists(file), n >= 3) << file;
    }
  }
  EXPECT_EQ(verify_checkpoints(korvane::segment_path(stem, 4)), std::vector<std::uint64_t>{3u << 20});
}

TEST(DiagnosticRecorder, CheckpointsBelowSixteenMiBAreWrittenAndOthersStopTheRecording) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::string error;
    std::string stop_reason;  // empty: the checkpoint is written
  };
  const Case cases[] = {
      {"largest checkpoint", 16777215, "", ""},
      {"too large", 16777216, "", "machine checkpoint exceeds the replay queue"},
      {"not serialized", 4096, "bus not ready", "cannot serialize machine checkpoint: bus not ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ToyMachine toy;
    toy.checkpoint_size = c.size;
    toy.checkpoint_error = c.error;
    DiagnosticReplay recorder;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(recorder.start_recording(toy_config(dir.path()), toy.host()));
    for (int i = 0; i < 4; ++i) {
      toy.advance();
      boundary(recorder);
    }
    const bool still_recording = recorder.recording();
    const std::string stem = recorder.stem_path();
    recorder.shutdown();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string seg = korvane::segment_path(stem, 1);
    if (c.stop_reason.empty()) {
      EXPECT_TRUE(still_recording);
      EXPECT_EQ(verify_checkpoints(seg), std::vector<std::uint64_t>{c.size});
      EXPECT_EQ(records(lines_of(seg), "H").size(), 3u);
      EXPECT_EQ(toy.adoption_stopped, 0);
    } else {
      EXPECT_FALSE(still_recording);
      EXPECT_EQ(count_of(err, "[korvane:diagnostics] replay capture stopped: " + c.stop_reason + "\n"), 1u)
          << err;
      EXPECT_EQ(err.find("replay saved"), std::string::npos) << err;
      EXPECT_EQ(toy.adoption_stopped, 1);
      // The segment holds its header and nothing after it.
      EXPECT_EQ(lines_of(seg).size(), 4u);
      EXPECT_TRUE(read_file(seg + ".state").empty());
    }
  }
}

TEST(DiagnosticRecorder, BoundaryWithoutANewFrameWritesNothing) {
  TempDir dir;
  ToyMachine toy;
  DiagnosticReplay recorder;
  // Idle, the recorder asks the host nothing (its members are empty here).
  EXPECT_FALSE(recorder.repeated_boundary());
  boundary(recorder);

  ASSERT_TRUE(recorder.start_recording(toy_config(dir.path()), toy.host()));
  toy.advance();
  boundary(recorder);
  EXPECT_TRUE(recorder.repeated_boundary());
  boundary(recorder);
  boundary(recorder);
  toy.advance();
  EXPECT_FALSE(recorder.repeated_boundary());
  recorder.frame_end();
  recorder.frame_begin('h');
  toy.advance();
  boundary(recorder);
  const std::string stem = recorder.stem_path();
  recorder.shutdown();

  const std::vector<std::string> lines = lines_of(korvane::segment_path(stem, 1));
  ASSERT_EQ(lines.size(), 4u + 3u + 6u);
  std::vector<std::string> frames;
  for (std::size_t i = 7; i < lines.size(); ++i) frames.push_back(lines[i].substr(0, lines[i].find(' ', 2)));
  EXPECT_EQ(frames, (std::vector<std::string>{"I 1001", "H 1002", "I 1002", "H 1003", "I 1003", "E 1003"}));
  EXPECT_EQ(lines[9].back(), 'h');
}

// A slow writer thread fills the queue again and again: each overflow is a
// gap that ends the segment with G; recording resumes in a new segment with
// a C checkpoint once half the queue is free. Runs in a child process,
// since the writer reads the delay once per process.
int gap_child(const fs::path& dir) {
  setenv("KORVANE_DIAGNOSTICS_TEST_WRITER_DELAY_US", "20000", 1);
  ToyMachine toy(1 << 20);
  DiagnosticReplay recorder;
  testing::internal::CaptureStderr();
  if (!recorder.start_recording(toy_config(dir), toy.host())) return 10;
  for (int i = 0; recorder.gaps() < 5; ++i) {
    if (i > 200000) return 11;
    toy.advance();
    boundary(recorder);
    korvane::platform::sleep_ms(1);
  }
  const auto t0 = std::chrono::steady_clock::now();
  recorder.shutdown();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::string err = testing::internal::GetCapturedStderr();
  std::fprintf(stderr, "%s", err.c_str());
  // G and E are retried for at most 5 seconds each, then the queue drains.
  if (seconds > 12.5) return 12;
  if (recorder.segment() != 5) return 26;
  for (int gap : {1, 2, 4}) {
    if (count_of(err, "replay resumes with a new checkpoint (gaps=" + std::to_string(gap) + ")\n") != 1)
      return 13;
  }
  if (count_of(err, "[korvane:diagnostics] storage fell behind at frame ") != 3) return 14;
  if (err.find("replay saved: " + recorder.stem_path() + "-*.replay (segments 1..5, gaps=5)") ==
      std::string::npos) {
    return 15;
  }

  int g_lines = 0;
  for (std::uint32_t n = 1; n <= 5; ++n) {
    const std::string seg = korvane::segment_path(recorder.stem_path(), n);
    const std::string text = read_file(seg);
    if (text.empty() || text.back() != '\n') return 20;
    const std::vector<std::string> lines = lines_of(seg);
    if (lines.size() < 5 || lines[4].rfind("S 0 ", 0) != 0 || lines[4].back() != 'C') return 21;
    verify_checkpoints(seg);
    const bool last = n == 5;
    // Every segment ends with its gap; the last one then with the end.
    if (lines[lines.size() - (last ? 2 : 1)] != "G") return 22;
    if (last && lines.back() != "E " + std::to_string(toy.frame)) return 23;
    for (const std::string& line : lines) g_lines += line == "G" ? 1 : 0;
  }
  if (g_lines != 5) return 24;
  if (::testing::Test::HasFailure()) return 25;
  std::fprintf(stderr, "gaps=5 segments=5\n");
  return 0;
}

TEST(DiagnosticRecorder, QueueOverflowsBecomeGapsThatResumeInNewSegments) {
  TempDir dir;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int code = gap_child(dir.path());
        std::error_code ec;
        fs::remove_all(dir.path(), ec);
        std::_Exit(code);
      },
      testing::ExitedWithCode(0), "gaps=5 segments=5");
}

// Where the files go: the configured directory when it takes files, else
// "diagnostics/replays" under the current directory when none is given,
// else the temporary directory; with none of them recording does not
// start. Runs in a child process, since it changes the current directory
// and TMPDIR.
int directory_child(const fs::path& dir) {
  fs::create_directories(dir / "tmp");
  const fs::path blocked = dir / "file";
  write_file(blocked, "not a directory");
  if (::chdir(dir.c_str()) != 0) return 10;
  struct Case {
    std::string directory;
    std::string tmpdir;
    std::string expected;  // parent of stem_path; empty: refused
  };
  const Case cases[] = {
      {"", (dir / "tmp").string(), (dir / "diagnostics" / "replays").string()},
      {"rel/out", (dir / "tmp").string(), (dir / "rel" / "out").string()},
      {(blocked / "sub").string(), (dir / "tmp").string(), (dir / "tmp" / "toy" / "replays").string()},
      {(blocked / "sub").string(), blocked.string(), ""},
  };
  int code = 30;
  for (const Case& c : cases) {
    ++code;
    setenv("TMPDIR", c.tmpdir.c_str(), 1);
    ToyMachine toy;
    DiagnosticReplayConfig config = toy_config(dir);
    config.directory = c.directory;
    DiagnosticReplay recorder;
    testing::internal::CaptureStderr();
    const bool started = recorder.start_recording(config, toy.host());
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.expected.empty()) {
      if (started ||
          err != "[korvane:diagnostics] replay capture disabled: no writable diagnostics directory\n") {
        return code;
      }
      continue;
    }
    if (!started || fs::path(recorder.stem_path()).parent_path() != c.expected) {
      std::fprintf(stderr, "%s -> %s\n", c.directory.c_str(), recorder.stem_path().c_str());
      return code;
    }
    // The probe leaves nothing behind.
    for (const auto& entry : fs::directory_iterator(c.expected)) {
      if (entry.path().filename().string().rfind(".probe-", 0) == 0) return code + 10;
    }
  }
  std::fprintf(stderr, "directories chosen\n");
  return 0;
}

TEST(DiagnosticRecorder, DirectoryFallsBackToTheTemporaryFolderAndElseRecordingIsRefused) {
  TempDir dir;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int code = directory_child(dir.path());
        std::error_code ec;
        fs::remove_all(dir.path(), ec);
        std::_Exit(code);
      },
      testing::ExitedWithCode(0), "directories chosen");
}

}  // namespace
}  // namespace diag_test
