// A headless run of the demo cartridge at internal resolution 2 under a
// launch record that lets BG2 and BG3 be redrawn on every line: the run gets
// its high-resolution frame, reports it at exit and dumps the enlarged
// picture.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/run_options.h"
#include "app/runtime.h"
#include "korvane_runner.h"

namespace korvane::test {
namespace {

bool every_affine_line(int, int) { return true; }

// Runs the demo in this (child) process through run_game with standard
// output going to `out`, and exits with the run's code.
[[noreturn]] void run_high_resolution(const fs::path& dir, const std::string& out, const std::string& png) {
  if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::exit(90);
  korvane::RunOptions options = korvane::engine_run_options();
  options.resolution_allowed = every_affine_line;
  const std::string base = dir.string();
  options.base_dir = base.c_str();
  exit_with_demo_run(dir, options,
                     {"--internal-resolution", "2", "--no-window", "--frames", "30", "--dump-png", png});
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b.at(at)) << 24 | b.at(at + 1) << 16 | b.at(at + 2) << 8 | b.at(at + 3);
}

TEST(HighResRun, ALaunchRecordWithAPredicateGetsItsFrameAndDumpsTheEnlargedPicture) {
  TempDir dir;
  const std::string out = (dir / "stdout.txt").string();
  const std::string png = (dir / "hd.png").string();
  EXPECT_EXIT(run_high_resolution(dir.path(), out, png), ::testing::ExitedWithCode(0), "");

  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  const std::string printed = text.str();
  EXPECT_NE(printed.find("presentation scale=2 effective=480x320 complete_frames="), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("presentation_jobs deferred=0 "), std::string::npos) << printed;

  const std::vector<std::uint8_t> image = read_bytes(png);
  ASSERT_GE(image.size(), 24u);
  EXPECT_EQ(be32(image, 16), 480u);
  EXPECT_EQ(be32(image, 20), 320u);
}

}  // namespace
}  // namespace korvane::test
