// Whole headless runs of build/korvane over the demo cartridge with the
// memory trace, an input replay and an assist script switched on. The demo
// logs the KEYINPUT value it read in every frame in its save, so the .sav
// shows which keys the console saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "korvane_runner.h"

namespace korvane::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The KEYINPUT value the demo logged for one of its frames.
std::uint16_t logged_keys(const std::vector<std::uint8_t>& sram, std::uint32_t frame) {
  const std::size_t at = 0x100 + 2 * (frame % 256);
  return static_cast<std::uint16_t>(sram.at(at) | sram.at(at + 1) << 8);
}

TEST(MemoryTrace, EmptyPathTracesIwramIntoTheDefaultFileOfAWholeRun) {
  KorvaneRunner runner;
  const ProcessResult r = runner.run_cartridge(fixture("demo.gba"), {"--no-window", "--frames", "20"},
                                               {{"KORVANE_WRAM_TRACE", ""},
                                                {"KORVANE_WRAM_TRACE_LO", "0x03000000"},
                                                {"KORVANE_WRAM_TRACE_HI", "0x03007FFF"}});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(read_text(runner / "korvane_trace.jsonl"));
  std::uint64_t smallest = ~std::uint64_t{0};
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // Read back and written again, a line must come out as it stands.
    unsigned long long f = 0;
    unsigned address = 0, old_value = 0, value = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "{\"f\":%llu,\"adr\":\"0x%x\",\"old\":\"0x%x\",\"val\":\"0x%x\"}", &f,
                          &address, &old_value, &value),
              4)
        << line;
    char again[128];
    std::snprintf(again, sizeof again,
                  "{\"f\":%llu,\"adr\":\"0x%08x\",\"old\":\"0x%02x\",\"val\":\"0x%02x\"}", f, address,
                  old_value, value);
    EXPECT_EQ(line, again);
    EXPECT_GE(address, 0x03000000u) << line;
    EXPECT_LE(address, 0x03007FFFu) << line;
    smallest = std::min<std::uint64_t>(smallest, f);
  }
  EXPECT_GT(count, 0);
  EXPECT_EQ(smallest, 1u);
}

TEST(MemoryTrace, BoundThatIsNotANumberRefusesTheRun) {
  KorvaneRunner runner;
  const ProcessResult r =
      runner.run_cartridge(fixture("demo.gba"), {"--no-window", "--frames", "2"},
                           {{"KORVANE_WRAM_TRACE", "t.jsonl"}, {"KORVANE_WRAM_TRACE_HI", "top"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("[korvane:runtime] invalid KORVANE_WRAM_TRACE_HI: top\n"), std::string::npos) << r.err;
}

TEST(InputTrace, ReplayedKeysReachTheConsoleInTheirFramesInsteadOfTheDemoProgram) {
  KorvaneRunner runner;
  write_text(runner / "r.txt", "# korvane-keyinput-v1\n10,0x3FE\n40,0x3FF\n");
  // The walker would hold Right from the first frame: a replay leaves no
  // room for it.
  const ProcessResult r =
      runner.run_cartridge(fixture("demo.gba"), {"--no-window", "--frames", "60"},
                           {{"KORVANE_INPUT_REPLAY", "r.txt"}, {"KORVANE_DEMO_INPUT", "walk"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("input_replay=ENABLED path=\"r.txt\" events=2\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("input_replay=DISABLED"), std::string::npos);
  // The guest comes back to the loop every frame, not only at the last.
  EXPECT_EQ(r.err.find("headless present-in-place ON"), std::string::npos);

  const std::vector<std::uint8_t> sram = read_bytes(runner / "game.sav");
  // The demo's frames trail the console's by at most one.
  std::uint32_t first = 0;
  while (first < 50 && logged_keys(sram, first) != 0x3FE) ++first;
  ASSERT_GE(first, 9u);
  ASSERT_LE(first, 11u);
  for (std::uint32_t frame = 0; frame < 50; ++frame) {
    const std::uint16_t expected = frame >= first && frame < first + 30 ? 0x3FE : 0x3FF;
    EXPECT_EQ(logged_keys(sram, frame), expected) << "demo frame " << frame;
  }
}

TEST(InputTrace, RecordAndReplayTogetherRefuseTheRun) {
  KorvaneRunner runner;
  write_text(runner / "r.txt", "10,0x3FE\n");
  const ProcessResult r =
      runner.run_cartridge(fixture("demo.gba"), {"--no-window", "--frames", "1"},
                           {{"KORVANE_INPUT_RECORD", "k.txt"}, {"KORVANE_INPUT_REPLAY", "r.txt"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(
      r.err.find("[korvane:runtime] KORVANE_INPUT_RECORD and KORVANE_INPUT_REPLAY are mutually exclusive\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("bounded_run"), std::string::npos);
  EXPECT_FALSE(fs::exists(runner / "k.txt"));
}

TEST(AssistScript, BadEventRefusesTheRunAndAGoodScriptIsCountedHeadless) {
  KorvaneRunner runner;
  ProcessResult r = runner.run_cartridge(fixture("demo.gba"), {"--no-window", "--frames", "1"},
                                         {{"KORVANE_ASSIST_SCRIPT", "5:save11"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("[korvane:runtime] invalid Assist script event: 5:save11\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("bounded_run"), std::string::npos);

  // Without a window the host-action step never runs: the script is checked
  // and counted, and none of its events happen.
  r = runner.run_cartridge(fixture("demo.gba"), {"--no-window", "--frames", "5"},
                           {{"KORVANE_ASSIST_SCRIPT", "1:save2;2:fast_on"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("assist_script=ENABLED events=2\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("assist_script_event"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvane::test
