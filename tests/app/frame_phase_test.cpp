// The frame-phase ring: how a sample splits a frame, which samples it keeps,
// and the CSV it leaves.
#include "app/frame_phase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace korvane::run_internal {
namespace {

using korvane::test::read_text;
using korvane::test::TempDir;

constexpr std::uint64_t kUs = 1000;  // nanoseconds

TEST(FramePhase, SampleSplitsTheFrameAtItsReadings) {
  FramePhaseRing ring(5 * kUs);
  // The first sample has no previous end: its guest time is 0.
  ring.record(7, 100 * kUs, 110 * kUs, 130 * kUs, 160 * kUs, 200 * kUs, 250 * kUs, 9 * kUs);
  // Then the guest ran from the previous t6 to t1; a clock reading that
  // goes back (or stands still) counts as 0.
  ring.record(8, 1250 * kUs, 1249 * kUs, 1300 * kUs, 1300 * kUs, 1301 * kUs + 999, 1400 * kUs, 9 * kUs);
  // A compile reading that went down (a restarted loader) is no growth.
  ring.record(9, 1400 * kUs, 1400 * kUs, 1400 * kUs, 1400 * kUs, 1400 * kUs, 1400 * kUs, 2 * kUs);
  const std::vector<FramePhaseSample> s = ring.samples();
  ASSERT_EQ(s.size(), 3u);
  const struct {
    std::uint64_t frame;
    std::uint32_t guest, render, present, audio, pump, pacer, compile;
  } expected[] = {
      {7, 0, 10, 20, 30, 40, 50, 4},
      {8, 1000, 0, 51, 0, 1, 98, 0},
      {9, 0, 0, 0, 0, 0, 0, 0},
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto& e = expected[i];
    EXPECT_EQ(s[i].frame, e.frame) << i;
    EXPECT_EQ(s[i].guest_us, e.guest) << i;
    EXPECT_EQ(s[i].render_us, e.render) << i;
    EXPECT_EQ(s[i].present_us, e.present) << i;
    EXPECT_EQ(s[i].audio_us, e.audio) << i;
    EXPECT_EQ(s[i].pump_us, e.pump) << i;
    EXPECT_EQ(s[i].pacer_us, e.pacer) << i;
    EXPECT_EQ(s[i].compile_us, e.compile) << i;
  }
}

TEST(FramePhase, PhaseLongerThanAFieldHoldsStaysAtTheMaximum) {
  FramePhaseRing ring;
  const std::uint64_t hours = 2ull * 3600 * 1000 * 1000 * kUs;
  ring.record(1, 0, hours, hours, hours, hours, hours, 0);
  EXPECT_EQ(ring.samples()[0].render_us, 0xFFFFFFFFu);
}

TEST(FramePhase, RingKeepsTheLast16384FramesOldestFirst) {
  FramePhaseRing ring;
  const std::uint64_t total = FramePhaseRing::kCapacity + 100;
  for (std::uint64_t f = 0; f < total; ++f)
    ring.record(f, f * kUs, f * kUs, f * kUs, f * kUs, f * kUs, f * kUs, 0);
  EXPECT_EQ(ring.count(), total);
  const std::vector<FramePhaseSample> s = ring.samples();
  ASSERT_EQ(s.size(), FramePhaseRing::kCapacity);
  EXPECT_EQ(s.front().frame, 100u);
  EXPECT_EQ(s.back().frame, total - 1);
  for (std::size_t i = 1; i < s.size(); ++i) ASSERT_EQ(s[i].frame, s[i - 1].frame + 1) << i;
}

TEST(FramePhase, CsvHoldsTheHeaderAndOneRowPerKeptFrame) {
  TempDir dir;
  const std::string path = (dir / "p.csv").string();
  FramePhaseRing ring;
  ring.record(3, 10 * kUs, 12 * kUs, 15 * kUs, 19 * kUs, 24 * kUs, 30 * kUs, 0);
  ring.record(4, 40 * kUs, 41 * kUs, 42 * kUs, 43 * kUs, 44 * kUs, 45 * kUs, 7 * kUs);
  testing::internal::CaptureStderr();
  ring.write_csv(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[frame-phase] dumped 2 frames -> " + path + "\n");
  EXPECT_EQ(read_text(path),
            "frame,guest_us,render_us,present_us,audio_us,pump_us,pacer_us,compile_us\n"
            "3,0,2,3,4,5,6,0\n"
            "4,10,1,1,1,1,1,7\n");
}

TEST(FramePhase, NothingIsWrittenWithoutSamplesOrAFile) {
  TempDir dir;
  FramePhaseRing empty;
  testing::internal::CaptureStderr();
  empty.write_csv((dir / "empty.csv").string());
  FramePhaseRing ring;
  ring.record(1, 0, 0, 0, 0, 0, 0, 0);
  ring.write_csv((dir / "no" / "p.csv").string());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "empty.csv"));
}

}  // namespace
}  // namespace korvane::run_internal
