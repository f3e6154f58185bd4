// The diagnostic replayer over the toy machine: sessions recorded by the
// recorder are replayed to a verdict, with damaged copies of their files, a
// machine that departs from the recording, resync checkpoints and a
// configuration or machine that differs from the recording's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "diagnostic_toy.h"

namespace diag_test {
namespace {

// Runs the test inside a folder, so that "replay-divergence.state" lands in
// it; the old working folder comes back at the end.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

// Records `frames` frames of the toy machine, started at frame 0, and
// returns the path of the first segment. `during` runs inside every frame.
std::string record_session(const DiagnosticReplayConfig& config, int frames,
                           const std::function<void(ToyMachine&)>& during = {}) {
  ToyMachine toy;
  toy.frame = 0;
  DiagnosticReplay recorder;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(recorder.start_recording(config, toy.host()));
  recorder.frame_begin('l');
  for (int i = 0; i < frames; ++i) {
    toy.step();
    if (during) during(toy);
    boundary(recorder);
  }
  recorder.shutdown();
  testing::internal::GetCapturedStderr();
  return korvane::segment_path(recorder.stem_path(), 1);
}

struct Outcome {
  bool started = false;
  bool finished = false;
  bool failed = false;
  std::uint64_t matched = 0;
  std::string log;
};

// Replays a session on `toy` until a verdict, as the run loop does.
Outcome replay(const std::string& path, const DiagnosticReplayConfig& config, ToyMachine& toy,
               char boundary_kind = 'l') {
  toy.replaying = true;
  toy.frame = 0;
  Outcome out;
  DiagnosticReplay replayer;
  testing::internal::CaptureStderr();
  out.started = replayer.start_playback(path, config, toy.host());
  if (out.started) {
    replayer.frame_begin(boundary_kind);
    for (int guard = 0; guard < 5000 && !replayer.finished() && !replayer.failed(); ++guard) {
      toy.step();
      replayer.frame_end();
      replayer.frame_begin(boundary_kind);
    }
  }
  replayer.shutdown();
  out.log = testing::internal::GetCapturedStderr();
  out.finished = replayer.finished();
  out.failed = replayer.failed();
  out.matched = replayer.matched_frames();
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void write_lines(const fs::path& p, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  write_file(p, text);
}

// Index of the n-th record (from 0) of a kind.
std::size_t nth_record(const std::vector<std::string>& lines, char kind, int n) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].size() >= 2 && lines[i][0] == kind && lines[i][1] == ' ' && n-- == 0) return i;
  }
  ADD_FAILURE() << "no record " << kind;
  return 0;
}

std::string segment2(const std::string& first) {
  return first.substr(0, first.size() - 13) + "000002.replay";
}

TEST(DiagnosticReplayer, UntouchedRecordingReplaysToTheMatchedVerdictLoadingOnlyTheFirstCheckpoint) {
  TempDir dir;
  InFolder here(dir.path());
  const DiagnosticReplayConfig config = toy_config(dir.path());
  const std::string first = record_session(config, 700);
  ASSERT_TRUE(fs::exists(segment2(first)));

  ToyMachine toy;
  const Outcome out = replay(first, config, toy);
  EXPECT_TRUE(out.finished);
  EXPECT_FALSE(out.failed);
  EXPECT_NE(out.log.find("[korvane:diagnostics] replaying " + first + "\n"), std::string::npos) << out.log;
  EXPECT_NE(out.log.find("[korvane:diagnostics] replay synchronized to checkpoint (segment 1, frame 0)\n"),
            std::string::npos)
      << out.log;
  EXPECT_NE(out.log.find("[korvane:diagnostics] replay MATCHED: all 700 recorded frames reproduced "
                         "bit-identically; the session ended normally\n"),
            std::string::npos)
      << out.log;
  // Segment 2 begins with a C checkpoint: verified, not loaded, because the
  // machine arrived there by itself.
  EXPECT_EQ(count_of(out.log, "checkpoint (segment"), 1u) << out.log;
  EXPECT_EQ(toy.loads, 1);
  EXPECT_EQ(toy.unwinds, 1);
  ASSERT_EQ(toy.timings.size(), 1u);
  EXPECT_EQ(toy.timings[0], "cycles=0 next=vblank");
  // Each segment's N record names the installed overlays; the toy cannot
  // make them native, which is a warning only.
  EXPECT_EQ(toy.overlay_sets, (std::vector<std::string>{"ab12", "ab12"}));
  EXPECT_EQ(count_of(out.log,
                     "WARNING: cannot make native: ab12; native-code coverage differs from the "
                     "recording"),
            2u)
      << out.log;
  EXPECT_EQ(count_of(out.log, "FAILED"), 0u);
  EXPECT_FALSE(fs::exists(dir / "replay-divergence.state"));

  // Without the E record and the input before it, the files end after a
  // complete frame, but the session's end is missing: not a match.
  std::vector<std::string> lines = lines_of(segment2(first));
  ASSERT_EQ(lines.back().substr(0, 2), "E ");
  lines.pop_back();
  ASSERT_EQ(lines.back().substr(0, 2), "I ");
  lines.pop_back();
  write_lines(segment2(first), lines);
  ToyMachine again;
  const Outcome ended = replay(first, config, again);
  EXPECT_TRUE(ended.failed);
  EXPECT_EQ(ended.matched, 700u);
  EXPECT_NE(ended.log.find("replay FAILED at frame 700: INCOMPLETE: the recording ends in segment 2 without "
                           "its closing record (700 frames matched before the cut)\n"),
            std::string::npos)
      << ended.log;
  EXPECT_EQ(count_of(ended.log, "MATCHED"), 0u) << ended.log;
}

TEST(DiagnosticReplayer, MachineThatDepartsFromTheRecordingIsReportedOnceWithItsStateSaved) {
  TempDir dir;
  InFolder here(dir.path());
  const DiagnosticReplayConfig config = toy_config(dir.path());
  const std::string first = record_session(config, 700);

  ToyMachine toy;
  toy.flip_at_frame = 350;
  const Outcome out = replay(first, config, toy);
  EXPECT_TRUE(out.failed);
  EXPECT_FALSE(out.finished);
  EXPECT_EQ(out.matched, 349u);
  EXPECT_NE(
      out.log.find("[korvane:diagnostics] FIRST DIVERGENCE after recorded frame 350 (machine frame 350, "
                   "349 frames matched; last checkpoint segment 1 frame 0): work=DIFFERS r1=match"),
      std::string::npos)
      << out.log;
  EXPECT_NE(out.log.find(" host=match save=match\n"), std::string::npos) << out.log;
  EXPECT_NE(out.log.find("saved the divergent machine to replay-divergence.state\n"), std::string::npos);
  EXPECT_NE(out.log.find("[korvane:diagnostics] replay FAILED at frame 350: checkpoint mismatch\n"),
            std::string::npos)
      << out.log;
  EXPECT_EQ(count_of(out.log, "FAILED"), 1u);
  EXPECT_EQ(count_of(out.log, "MATCHED"), 0u);
  const std::vector<std::uint8_t> saved = toy.checkpoint_bytes();
  EXPECT_EQ(read_file(dir / "replay-divergence.state"), std::string(saved.begin(), saved.end()));
}

TEST(DiagnosticReplayer, DifferenceOnlyInBookkeepingMatchesAndIsNotedForThreeFrames) {
  TempDir dir;
  InFolder here(dir.path());
  const DiagnosticReplayConfig config = toy_config(dir.path());
  const std::string first = record_session(config, 120);

  ToyMachine toy;
  toy.flip_at_frame = 100;
  toy.flip_region = 10;  // "host", the bookkeeping region
  const Outcome out = replay(first, config, toy);
  EXPECT_TRUE(out.finished) << out.log;
  EXPECT_EQ(out.matched, 120u);
  EXPECT_EQ(count_of(out.log, "host bookkeeping differs (host), as expected after a resync"), 3u) << out.log;
  EXPECT_NE(out.log.find("note: frame 100 matches;"), std::string::npos);
  EXPECT_NE(out.log.find("note: frame 102 matches;"), std::string::npos);
}

TEST(DiagnosticReplayer, ResyncCheckpointsAreLoadedAndNamedByTheirKind) {
  TempDir dir;
  InFolder here(dir.path());
  const DiagnosticReplayConfig config = toy_config(dir.path());
  // A state replaced during frame 200 makes the recorder write an R
  // checkpoint at the next boundary.
  const std::string first = record_session(config, 700, [](ToyMachine& toy) {
    if (toy.frame == 200) ++toy.epoch;
  });
  ToyMachine toy;
  const Outcome out = replay(first, config, toy);
  EXPECT_TRUE(out.finished) << out.log;
  EXPECT_NE(out.log.find("replay restored recorded checkpoint (segment 1, frame 200)\n"), std::string::npos)
      << out.log;
  // The frame with the X record has no fingerprint.
  EXPECT_EQ(out.matched, 699u);
  EXPECT_EQ(toy.loads, 2);

  // After a G record the next checkpoint is loaded even though it is a C.
  std::vector<std::string> lines = lines_of(first);
  lines.push_back("G");
  write_lines(first, lines);
  ToyMachine after_gap;
  const Outcome resynced = replay(first, config, after_gap);
  EXPECT_TRUE(resynced.finished) << resynced.log;
  EXPECT_NE(resynced.log.find("replay synchronized to checkpoint (segment 2, frame 600)\n"),
            std::string::npos)
      << resynced.log;
  EXPECT_EQ(after_gap.loads, 3);
}

TEST(DiagnosticReplayer, SegmentEndingAfterAnInputContinuesAtTheNextSegmentsCheckpoint) {
  TempDir dir;
  InFolder here(dir.path());
  const DiagnosticReplayConfig config = toy_config(dir.path());
  const std::string first = record_session(config, 700);
  std::vector<std::string> lines = lines_of(first);
  // Keep segment 1 up to its I record of frame 500.
  const std::size_t cut = nth_record(lines, 'I', 500);
  ASSERT_EQ(lines[cut].rfind("I 500 ", 0), 0u) << lines[cut];
  lines.resize(cut + 1);
  write_lines(first, lines);

  ToyMachine toy;
  const Outcome out = replay(first, config, toy);
  EXPECT_TRUE(out.finished) << out.log;
  EXPECT_NE(out.log.find("replay synchronized to checkpoint (segment 2, frame 600)\n"), std::string::npos)
      << out.log;
  EXPECT_EQ(out.matched, 500u + 100u);
}

// Damaged copies of a recorded session, each failing with its reason.
TEST(DiagnosticReplayer, DamagedRecordingsFailWithTheirReasons) {
  struct Case {
    const char* name;
    // Damages the copy; returns the path to replay.
    std::function<std::string(const std::string& first)> damage;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"flipped checkpoint byte",
       [](const std::string& first) {
         std::string state = read_file(first + ".state");
         state[100] ^= 0x01;
         write_file(first + ".state", state);
         return first;
       },
       "missing or damaged machine checkpoint in segment 1"},
      {"five-digit segment name",
       [](const std::string& first) {
         const std::string renamed = first.substr(0, first.size() - 13) + "00001.replay";
         fs::rename(first, renamed);
         fs::rename(first + ".state", renamed + ".state");
         return renamed;
       },
       "replay path must name a <stem>-NNNNNN.replay segment"},
      {"text cut after an input",
       [](const std::string& first) {
         std::vector<std::string> lines = lines_of(segment2(first));
         lines.resize(nth_record(lines, 'I', 40) + 1);
         write_lines(segment2(first), lines);
         return first;
       },
       "INCOMPLETE: the final recorded input has no fingerprint, so the recorded frame never completed "
       "(hang, "
       "crash or kill). The replay executed that input; this frame is where to look"},
      {"fingerprint missing one hash",
       [](const std::string& first) {
         std::vector<std::string> lines = lines_of(first);
         std::string& h = lines[nth_record(lines, 'H', 10)];
         h.erase(h.rfind(' '));
         write_lines(first, lines);
         return first;
       },
       "fingerprint layout differs from this build (11 recorded regions, 12 here)"},
      {"fingerprint where an input is due",
       [](const std::string& first) {
         std::vector<std::string> lines = lines_of(first);
         const std::size_t at = nth_record(lines, 'H', 10);
         lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1, lines[at]);
         write_lines(first, lines);
         return first;
       },
       "unexpected record: H 11 "},
      {"truncated header",
       [](const std::string& first) {
         write_file(first, "KORVANE-REPLAY 1\nBUILD x\n");
         return first;
       },
       "invalid or truncated replay header in "},
      {"missing state file",
       [](const std::string& first) {
         fs::remove(first + ".state");
         return first;
       },
       "cannot open "},
      {"checkpoint record out of range",
       [](const std::string& first) {
         std::vector<std::string> lines = lines_of(first);
         lines[nth_record(lines, 'S', 0)] = "S 0 67108865 0 C";
         write_lines(first, lines);
         return first;
       },
       "invalid checkpoint record: S 0 67108865 0 C"},
      {"input record with margins that do not add up",
       [](const std::string& first) {
         std::vector<std::string> lines = lines_of(first);
         lines[nth_record(lines, 'I', 3)] = "I 3 03ff 0 -1 0 250 160 4 4 0 0 l";
         write_lines(first, lines);
         return first;
       },
       "invalid input record: I 3 03ff 0 -1 0 250 160 4 4 0 0 l"},
      {"input before any checkpoint",
       [](const std::string& first) {
         std::vector<std::string> lines = lines_of(first);
         lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(nth_record(lines, 'S', 0)));
         write_lines(first, lines);
         return first;
       },
       "segment 1 does not begin with a machine checkpoint"},
  };

  TempDir dir;
  InFolder here(dir.path());
  const DiagnosticReplayConfig config = toy_config(dir.path());
  const std::string recorded = record_session(config, 700);
  const fs::path original = fs::path(recorded).parent_path();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = dir / ("copy" + std::to_string(n++));
    fs::copy(original, copy);
    const std::string path = c.damage((copy / fs::path(recorded).filename()).string());
    ToyMachine toy;
    const Outcome out = replay(path, config, toy);
    EXPECT_TRUE(out.failed);
    EXPECT_FALSE(out.finished);
    EXPECT_EQ(count_of(out.log, "FAILED"), 1u) << out.log;
    EXPECT_EQ(count_of(out.log, "MATCHED"), 0u) << out.log;
    const std::size_t at = out.log.find("[korvane:diagnostics] replay FAILED at frame ");
    ASSERT_NE(at, std::string::npos) << out.log;
    EXPECT_NE(out.log.find(": " + c.reason, at), std::string::npos) << out.log;
  }
}

// A replaying build, ROM or machine that differs from the recording's.
TEST(DiagnosticReplayer, DifferencesFromTheRecordingFailOrWarnAsTheyMatter) {
  TempDir dir;
  InFolder here(dir.path());
  const DiagnosticReplayConfig config = toy_config(dir.path());
  const std::string first = record_session(config, 30);

  struct Case {
    const char* name;
    std::function<void(DiagnosticReplayConfig&, ToyMachine&)> change;
    char boundary;
    std::string expected;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"other ROM", [](DiagnosticReplayConfig& c, ToyMachine&) { c.rom_id = "ffff"; }, 'l',
       "replay FAILED at frame 0: recorded ROM 0123456789abcdef0123456789abcdef01234567 differs from the "
       "loaded "
       "ROM ffff",
       true},
      {"other build",
       [](DiagnosticReplayConfig& c, ToyMachine&) {
         c.engine_revision = "111111111111";
         c.executable_hash = "2222222222222222";
       },
       'l',
       "WARNING: recorded BUILD abcdef012345 0011223344556677 Vorn Kessa Advance; replaying with BUILD "
       "111111111111 2222222222222222. A divergence may be a build difference.",
       false},
      {"other boundary", [](DiagnosticReplayConfig&, ToyMachine&) {}, 'h',
       "replay FAILED at frame 1: FIRST DIVERGENCE: frame 1 reached at the present hook but recorded at the "
       "runner loop",
       true},
      {"checkpoint that does not load",
       [](DiagnosticReplayConfig&, ToyMachine& t) { t.load_error = "too new"; }, 'l',
       "replay FAILED at frame 0: checkpoint does not load in this build: too new", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticReplayConfig changed = config;
    ToyMachine toy;
    c.change(changed, toy);
    const Outcome out = replay(first, changed, toy, c.boundary);
    EXPECT_EQ(out.failed, c.fails) << out.log;
    EXPECT_EQ(out.finished, !c.fails) << out.log;
    EXPECT_NE(out.log.find(c.expected), std::string::npos) << out.log;
  }
}

TEST(DiagnosticReplayer, PlaybackReadsLinesOfAnyLengthWithoutTheirLineEnds) {
  TempDir dir;
  const std::string long_line(2000, 'x');
  write_file(dir / "lines.txt", long_line + "\r\nshort\n\nafter\n");
  DiagnosticReplay::Playback playback;
  playback.text = std::fopen((dir / "lines.txt").c_str(), "rb");
  ASSERT_NE(playback.text, nullptr);
  std::string line = "kept:";
  ASSERT_TRUE(playback.next_line(line));
  EXPECT_EQ(line, "kept:" + long_line);
  line.clear();
  ASSERT_TRUE(playback.next_line(line));
  EXPECT_EQ(line, "short");
  // An empty line is a line of its own (a damaged record), not the end.
  line.clear();
  ASSERT_TRUE(playback.next_line(line));
  EXPECT_EQ(line, "");
  EXPECT_FALSE(playback.line_cut);
  line.clear();
  ASSERT_TRUE(playback.next_line(line));
  EXPECT_EQ(line, "after");
  line.clear();
  EXPECT_FALSE(playback.next_line(line));
  playback.close();
  EXPECT_EQ(playback.text, nullptr);
  EXPECT_FALSE(playback.next_line(line));
}

// Every cut of a recording is reported as incomplete or damaged, never as a
// match: the files must end with the closing record, a line must end with
// its line feed, and at least one frame must have been compared.
TEST(ReplayVerdict, EveryCutOfARecordingIsNotReportedAsMatched) {
  TempDir dir;
  InFolder here(dir.path());
  const DiagnosticReplayConfig config = toy_config(dir.path());
  const std::string first = record_session(config, 12);
  const std::string whole = read_file(first);
  {
    ToyMachine toy;
    const Outcome out = replay(first, config, toy);
    ASSERT_TRUE(out.finished) << out.log;
    ASSERT_EQ(out.matched, 12u);
  }
  // Every byte at which the text file can be cut, the line ends among them.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    write_file(first, whole.substr(0, cut));
    ToyMachine toy;
    const Outcome out = replay(first, config, toy);
    EXPECT_FALSE(out.finished) << "cut at byte " << cut << "\n" << out.log;
    EXPECT_TRUE(out.failed) << "cut at byte " << cut << "\n" << out.log;
    EXPECT_EQ(count_of(out.log, "MATCHED"), 0u) << "cut at byte " << cut << "\n" << out.log;
  }
}

TEST(ReplayVerdict, RecordingsWithoutAComparedFrameOrWithABlankLineFail) {
  TempDir dir;
  InFolder here(dir.path());
  const DiagnosticReplayConfig config = toy_config(dir.path());
  const std::string first = record_session(config, 12);
  const std::vector<std::string> lines = lines_of(first);
  const std::size_t first_input = nth_record(lines, 'I', 0);
  const std::vector<std::string> header(lines.begin(), lines.begin() + 4);
  std::vector<std::string> closed_without_frame(lines.begin(), lines.begin() + first_input + 1);
  closed_without_frame.push_back("E 0");
  std::vector<std::string> blank_before_input = lines;
  blank_before_input.insert(blank_before_input.begin() + static_cast<std::ptrdiff_t>(first_input), "");
  std::vector<std::string> blank_before_closing = lines;
  blank_before_closing.insert(blank_before_closing.end() - 1, "");

  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"only the header", header,
       "INCOMPLETE: the recording holds no fingerprinted frame, so nothing was compared"},
      {"closed after its first input", closed_without_frame,
       "INCOMPLETE: the recording holds no fingerprinted frame, so nothing was compared"},
      {"blank line before the first input", blank_before_input, "unexpected record: \n"},
      {"blank line before the closing record", blank_before_closing, "invalid fingerprint record: \n"},
  };
  for (const Case& c : cases) {
    write_lines(first, c.lines);
    ToyMachine toy;
    const Outcome out = replay(first, config, toy);
    EXPECT_TRUE(out.failed) << c.name << "\n" << out.log;
    EXPECT_NE(out.log.find(c.reason), std::string::npos) << c.name << "\n" << out.log;
    EXPECT_EQ(count_of(out.log, "MATCHED"), 0u) << c.name << "\n" << out.log;
  }
}

// A damaged record is quoted at most at the quoting limit, with its length.
TEST(ReplayVerdict, DamagedRecordsAreQuotedWithinTheLimit) {
  TempDir dir;
  InFolder here(dir.path());
  const DiagnosticReplayConfig config = toy_config(dir.path());
  const std::string first = record_session(config, 12);
  std::vector<std::string> lines = lines_of(first);
  lines[nth_record(lines, 'H', 3)] = "Q" + std::string(1 << 20, 'q');
  // An overlay-key list of a megabyte, which this machine cannot make.
  std::string keys;
  while (keys.size() < (1u << 20)) keys += "ab12 ";
  keys.pop_back();
  lines[nth_record(lines, 'N', 0)] = "N " + keys;
  write_lines(first, lines);
  ToyMachine toy;
  const Outcome out = replay(first, config, toy);
  EXPECT_TRUE(out.failed);
  EXPECT_NE(out.log.find("invalid fingerprint record: Q" + std::string(199, 'q') + "... (1048577 bytes)\n"),
            std::string::npos)
      << out.log.substr(0, 400);
  EXPECT_NE(out.log.find("WARNING: cannot make native: ab12 ab12"), std::string::npos)
      << out.log.substr(0, 400);
  EXPECT_NE(
      out.log.find("... (" + std::to_string(keys.size() + 20) + " bytes); native-code coverage differs"),
      std::string::npos)
      << out.log.substr(0, 400);
  EXPECT_LT(out.log.size(), 4096u);
}

}  // namespace
}  // namespace diag_test
