// Whole windowed runs of build/korvane over the demo cartridge, each a child
// under the test's private X server: the assist script's events, the input
// record, an input replay in a window and the frame-phase CSV. The demo logs
// the KEYINPUT value it read in every frame in its save.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "korvane_runner.h"

namespace korvane::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

ProcessResult run_window(const KorvaneRunner& runner, int frames, const Env& env) {
  return runner.run_cartridge(fixture("demo.gba"), {"--window", "--frames", std::to_string(frames)}, env);
}

std::uint16_t logged_keys(const std::vector<std::uint8_t>& sram, std::uint32_t frame) {
  const std::size_t at = 0x100 + 2 * (frame % 256);
  return static_cast<std::uint16_t>(sram.at(at) | sram.at(at + 1) << 8);
}

TEST(AssistScript, WindowedRunPrintsEachEventAtItsPumpInOrder) {
  KorvaneRunner runner;
  const ProcessResult r =
      run_window(runner, 30, {{"KORVANE_ASSIST_SCRIPT", "3:fast_on;6:save2;6:load2;9:fast_off;20:rewind"}});
  ASSERT_EQ(r.code, 0) << r.err;
  // --window runs quietly: no enabling line, but every event's line.
  EXPECT_EQ(r.out.find("assist_script=ENABLED"), std::string::npos) << r.out;
  std::size_t at = 0;
  for (const char* line :
       {"assist_script_event pump=3 action=fast_on\n", "assist_script_event pump=6 action=save2\n",
        "assist_script_event pump=6 action=load2\n", "assist_script_event pump=9 action=fast_off\n",
        "assist_script_event pump=20 action=rewind\n"}) {
    const std::size_t found = r.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << r.out;
    at = found + 1;
  }
}

TEST(InputTrace, WindowedRecordStartsWithItsHeaderAndTheFirstFramesKeys) {
  KorvaneRunner runner;
  const ProcessResult r = run_window(runner, 10, {{"KORVANE_INPUT_RECORD", "k.txt"}});
  ASSERT_EQ(r.code, 0) << r.err;
  // Nobody presses a key on the private server: the first frame's keys,
  // all released, and no change after them.
  EXPECT_EQ(read_text(runner / "k.txt"), "# korvane-keyinput-v1\n# frame,keyinput_active_low\n0,0x03FF\n");
}

TEST(InputTrace, WindowedReplayOwnsTheKeysOfEveryFrame) {
  KorvaneRunner runner;
  write_text(runner / "r.txt", "5,0x3FE\n20,0x3FD\n30,0x3FF\n");
  const ProcessResult r = run_window(runner, 45, {{"KORVANE_INPUT_REPLAY", "r.txt"}});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::uint8_t> sram = read_bytes(runner / "game.sav");
  std::uint32_t first = 0;
  while (first < 40 && logged_keys(sram, first) != 0x3FE) ++first;
  ASSERT_GE(first, 4u);
  ASSERT_LE(first, 6u);
  for (std::uint32_t frame = 0; frame < 40; ++frame) {
    const std::uint32_t f = frame - first + 5;  // the console's frame
    const std::uint16_t expected = frame < first ? 0x3FF : f < 20 ? 0x3FE : f < 30 ? 0x3FD : 0x3FF;
    EXPECT_EQ(logged_keys(sram, frame), expected) << "demo frame " << frame;
  }
}

TEST(FramePhase, WindowedRunDumpsOneRowPerTimedFrame) {
  KorvaneRunner runner;
  const ProcessResult r = run_window(runner, 40, {{"KORVANE_FRAME_PHASE", "p.csv"}});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream csv(read_text(runner / "p.csv"));
  std::string line;
  ASSERT_TRUE(std::getline(csv, line));
  EXPECT_EQ(line, "frame,guest_us,render_us,present_us,audio_us,pump_us,pacer_us,compile_us");
  std::vector<std::uint64_t> frames;
  std::string first_row;
  while (std::getline(csv, line)) {
    if (frames.empty()) first_row = line;
    frames.push_back(std::stoull(line.substr(0, line.find(','))));
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 7) << line;
  }
  ASSERT_GE(frames.size(), 40u);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i], frames[i - 1]);
  EXPECT_EQ(first_row.substr(first_row.find(',') + 1, 2), "0,") << first_row;
  EXPECT_NE(r.err.find("[frame-phase] dumped " + std::to_string(frames.size()) + " frames -> p.csv\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace korvane::test
