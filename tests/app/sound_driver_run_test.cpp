// Whole runs of the sound-driver cartridge: the driver re-mix armed from the
// environment, fed once per frame by the dispatch observer, heard while the
// verifier agrees, and summarised at exit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "korvane_runner.h"

namespace korvane::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kArmedLine =
    "[audio] MP2K shadow mixer ARMED (verified-enhancement; reverts to hardware mix on divergence)\n";

TEST(SoundDriverRun, AnArmedRunFollowsTheDriverEveryFrameAndPlaysTheRemix) {
  KorvaneRunner runner;
  const ProcessResult r = runner.run_cartridge(
      fixture("sound_driver.gba"), {"--no-window", "--frames", "600"}, Env{{"KORVANE_AUDIO_SHADOW", "1"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(kArmedLine), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("DEGRADED"), std::string::npos) << r.err;

  const std::string prefix = "[audio] MP2K shadow (exit): ";
  const std::size_t at = r.err.find(prefix);
  ASSERT_NE(at, std::string::npos) << r.err;
  double live = 0;
  double seconds = 0;
  unsigned long ticks = 0;
  int consumed = 0;
  ASSERT_EQ(std::sscanf(r.err.c_str() + at + prefix.size(),
                        "live %lf%% of %lf s, driver ticks %lu (stale 0), reverts 0, unsupported waves 0\n%n",
                        &live, &seconds, &ticks, &consumed),
            3)
      << r.err;
  EXPECT_GT(consumed, 0) << "the counters after the ticks are all 0: " << r.err.substr(at);
  // One driver frame per V-blank; the first second or so is spent on the
  // verifier's first judgements.
  EXPECT_GE(ticks, 590u);
  EXPECT_LE(ticks, 600u);
  EXPECT_NEAR(seconds, 600 / 59.7275, 0.15);
  EXPECT_GT(live, 50.0);
}

TEST(SoundDriverRun, ASwitchOfZeroKeepsTheRunOnTheHardwareMixSilently) {
  KorvaneRunner runner;
  const ProcessResult r = runner.run_cartridge(fixture("sound_driver.gba"), {"--no-window", "--frames", "60"},
                                               Env{{"KORVANE_AUDIO_SHADOW", "0"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("[audio] MP2K shadow"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace korvane::test
