// The autosave tick in whole headless runs of the demo cartridge, which
// records the held keys into its battery SRAM every frame.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "korvane_runner.h"

namespace korvane::test {
namespace {

int count_of(const std::string& text, const std::string& line) {
  int n = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

TEST(AutosaveTick, AHeadlessRunWritesASaveThatNeverSettlesEvery600FramesAndASettledOneOnce) {
  struct Case {
    const char* program;  // KORVANE_DEMO_INPUT, null for none
    int writes;
  };
  // The walker changes the keys every frame, so the save never settles:
  // two writes by the tick about 600 frames apart and one at exit. With the
  // keys released the demo's records stop changing after 256 frames, and
  // the tick writes them once, leaving nothing for the exit.
  for (const Case c : {Case{"walk", 3}, Case{nullptr, 1}}) {
    KorvaneRunner runner;
    std::vector<std::pair<std::string, std::string>> env;
    if (c.program != nullptr) env.emplace_back("KORVANE_DEMO_INPUT", c.program);
    const ProcessResult r = runner.run_cartridge(
        fixture("demo.gba"), {"--no-window", "--frames", "1300", "--save-path", "t.sav"}, env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "save_flushed path=\"t.sav\" size=32768\n"), c.writes)
        << (c.program ? c.program : "no input") << "\n"
        << r.out;
  }
}

}  // namespace
}  // namespace korvane::test
