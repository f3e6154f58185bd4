// Input record and replay: the file's lines, the replay's timing, the
// record's change rule, and the start-up's lines for both.
#include "app/input_trace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gba/io/gba_io.h"
#include "support/child_process.h"

namespace korvane {
namespace {

using korvane::test::read_text;
using korvane::test::TempDir;
using korvane::test::write_text;

TEST(InputTrace, EventLinesParseOnlyInTheirExactForm) {
  const struct {
    const char* line;
    bool valid;
    std::uint64_t frame;
    std::uint16_t keys;
  } cases[] = {
      {"10,0x3FE", true, 10, 0x3FE},
      {"0,0x0000", true, 0, 0x000},
      {"18446744073709551615,0x3ff", true, 18446744073709551615ull, 0x3FF},
      {"7,0x00000001", true, 7, 0x001},  // leading zeros are no overflow
      {"12,0x3FE \r", true, 12, 0x3FE},  // trailing blanks, a carriage return
      {"10,0x400", false, 0, 0},         // not a 10-bit value
      {"10,0x10000003FE", false, 0, 0},  // would wrap into range
      {"18446744073709551616,0x3FF", false, 0, 0},
      {"-1,0x3FF", false, 0, 0},
      {" 10,0x3FE", false, 0, 0},
      {"10, 0x3FE", false, 0, 0},
      {"10,3FE", false, 0, 0},
      {"10,0x", false, 0, 0},
      {"10,0x3FG", false, 0, 0},
      {"10,0x3FE trailing", false, 0, 0},
      {"10", false, 0, 0},
  };
  for (const auto& c : cases) {
    const std::optional<InputTraceEvent> event = parse_input_trace_line(c.line);
    ASSERT_EQ(event.has_value(), c.valid) << c.line;
    if (!c.valid) continue;
    EXPECT_EQ(event->frame, c.frame) << c.line;
    EXPECT_EQ(event->keys, c.keys) << c.line;
  }
}

TEST(InputTrace, FilesSkipCommentsAndEmptyLinesAndRefuseFramesThatGoBack) {
  const struct {
    const char* text;
    InputTraceStatus status;
    std::size_t events;
    const char* bad_line;
  } cases[] = {
      {"# korvane-keyinput-v1\n# frame,keyinput_active_low\n\n10,0x3FE\n40,0x3FF\n", InputTraceStatus::ok, 2,
       ""},
      {"\r\n10,0x3FE\r\n10,0x3FD\r\n", InputTraceStatus::ok, 2, ""},  // written elsewhere; equal frames
      {"5,0x3FF", InputTraceStatus::ok, 1, ""},                       // no final newline
      {"20,0x3FE\n10,0x3FF\n", InputTraceStatus::invalid_line, 0, "10,0x3FF"},
      {"10,0x3FE\n10,0x400\n", InputTraceStatus::invalid_line, 0, "10,0x400"},
      {"10,0x3FE\n #indented\n", InputTraceStatus::invalid_line, 0, " #indented"},
      {"# korvane-keyinput-v1\n\n#\n", InputTraceStatus::no_events, 0, ""},
      {"", InputTraceStatus::no_events, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<InputTraceEvent> events;
    std::string bad;
    EXPECT_EQ(parse_input_trace(c.text, &events, &bad), c.status) << c.text;
    EXPECT_EQ(events.size(), c.events) << c.text;
    EXPECT_EQ(bad, c.bad_line) << c.text;
  }
}

TEST(InputTrace, ReplayAppliesTheNewestReachedEventAndTheLaterOfEqualFrames) {
  gba::GbaIo io;
  InputReplay replay({{5, 0x3FE}, {10, 0x3FD}, {10, 0x3FB}, {20, 0x3FF}});
  const struct {
    std::uint64_t frame;
    std::uint16_t keys;
  } steps[] = {
      {4, 0x2AA},                             // before the first event: the keys stay as they were
      {5, 0x3FE},  {9, 0x3FE},  {10, 0x3FB},  // the second event of frame 10 wins
      {11, 0x3FB}, {25, 0x3FF}, {3, 0x3FF},   // a load back in time does not rewind the replay
  };
  io.set_keyinput(0x2AA);
  for (const auto& s : steps) {
    if (const std::optional<std::uint16_t> keys = replay.keys_at(s.frame)) io.set_keyinput(*keys);
    EXPECT_EQ(io.host_keys, s.keys) << "frame " << s.frame;
  }
}

TEST(InputTrace, RecordWritesTheFirstFrameAndEveryChangeOfTheComposedKeys) {
  TempDir dir;
  const std::string path = (dir / "k.txt").string();
  gba::GbaIo io;
  InputRecord record;
  ASSERT_TRUE(record.open(path));
  EXPECT_EQ(read_text(path), "# korvane-keyinput-v1\n# frame,keyinput_active_low\n");

  record.record(0, io);  // the first frame, nothing held
  record.record(1, io);
  io.set_keyinput(0x3FE);
  record.record(2, io);
  // Blocked host keys count as released; the synthesized keys still press.
  io.set_host_keys_blocked(true);
  io.set_synthesized_keyinput(0x3F7);
  record.record(3, io);
  record.record(4, io);
  io.set_host_keys_blocked(false);
  record.record(5, io);
  EXPECT_EQ(read_text(path),
            "# korvane-keyinput-v1\n# frame,keyinput_active_low\n"
            "0,0x03FF\n2,0x03FE\n3,0x03F7\n5,0x03F6\n");
}

TEST(InputTrace, RecordedFileReadsBackAsTheSameEvents) {
  TempDir dir;
  const std::string path = (dir / "k.txt").string();
  gba::GbaIo io;
  {
    InputRecord record;
    ASSERT_TRUE(record.open(path));
    for (std::uint64_t frame = 0; frame < 40; ++frame) {
      io.set_keyinput(frame >= 10 && frame < 30 ? 0x3FE : 0x3FF);
      record.record(frame, io);
    }
  }
  std::vector<InputTraceEvent> events;
  ASSERT_EQ(parse_input_trace(read_text(path), &events, nullptr), InputTraceStatus::ok);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].frame, 10u);
  EXPECT_EQ(events[1].keys, 0x3FE);
  EXPECT_EQ(events[2].frame, 30u);
  EXPECT_EQ(events[2].keys, 0x3FF);
}

struct StartResult {
  bool ok = false;
  std::string out;
  std::string err;
  std::optional<InputRecord> record;
  std::optional<InputReplay> replay;
};

void start(const char* record_path, const char* replay_path, bool quiet, StartResult& r) {
  r.record.reset();
  r.replay.reset();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.ok = start_input_traces(record_path, replay_path, quiet, &r.record, &r.replay);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
}

TEST(InputTrace, StartUpRefusesBadTracesWithTheirLine) {
  TempDir dir;
  write_text(dir / "bad.txt", "# korvane-keyinput-v1\n10,0x3FE\n9,0x3FF\n");
  write_text(dir / "empty.txt", "# korvane-keyinput-v1\n");
  const std::string missing_dir = (dir / "no" / "k.txt").string();
  const std::string bad = (dir / "bad.txt").string();
  const std::string empty = (dir / "empty.txt").string();
  const std::string folder = dir.path().string();
  const struct {
    const char* record;
    const char* replay;
    std::string err;
  } cases[] = {
      {"k.txt", "r.txt",
       "[korvane:runtime] KORVANE_INPUT_RECORD and KORVANE_INPUT_REPLAY are mutually exclusive\n"},
      {missing_dir.c_str(), nullptr, "[korvane:runtime] could not create input trace " + missing_dir + "\n"},
      {"", missing_dir.c_str(), "[korvane:runtime] could not open input trace " + missing_dir + "\n"},
      {nullptr, folder.c_str(), "[korvane:runtime] could not open input trace " + folder + "\n"},
      {nullptr, bad.c_str(), "[korvane:runtime] invalid input trace line: 9,0x3FF\n"},
      {nullptr, empty.c_str(), "[korvane:runtime] input trace has no events: " + empty + "\n"},
  };
  for (const auto& c : cases) {
    StartResult r;
    start(c.record, c.replay, false, r);
    EXPECT_FALSE(r.ok) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.replay.has_value()) << c.err;
  }
}

TEST(InputTrace, StartUpPrintsWhichFeatureIsOnUnlessQuiet) {
  TempDir dir;
  write_text(dir / "r.txt", "10,0x3FE\n40,0x3FF\n");
  const std::string replay = (dir / "r.txt").string();
  const std::string record = (dir / "k.txt").string();

  StartResult r;
  start(nullptr, replay.c_str(), false, r);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "input_replay=ENABLED path=\"" + replay + "\" events=2\n");
  ASSERT_TRUE(r.replay.has_value());
  EXPECT_EQ(r.replay->size(), 2u);

  start(record.c_str(), "", false, r);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "input_record=ENABLED path=\"" + record + "\"\n");
  EXPECT_TRUE(r.record.has_value());

  start(nullptr, "", false, r);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "input_replay=DISABLED\n");

  for (const char* rec : {static_cast<const char*>(nullptr), record.c_str()}) {
    start(rec, rec == nullptr ? replay.c_str() : nullptr, true, r);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace korvane
