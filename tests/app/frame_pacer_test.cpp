#include "app/frame_pacer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using korvane::PacerClock;

// A clock that moves only when the pacer sleeps (to the time asked) or
// yields (by 100 us), so every wait can be checked to the nanosecond.
std::uint64_t g_now = 0;
std::vector<std::uint64_t> g_sleeps;
int g_yields = 0;
std::uint64_t fake_now() { return g_now; }
void fake_sleep_until(std::uint64_t t) {
  g_sleeps.push_back(t);
  if (t > g_now) g_now = t;
}
void fake_yield() {
  ++g_yields;
  g_now += 100000;
}
const PacerClock kFakeClock{fake_now, fake_sleep_until, fake_yield};

constexpr std::int64_t kPeriod = 16742706;
constexpr std::int64_t kStart = 1000000000000;

void reset_clock() {
  g_now = kStart;
  g_sleeps.clear();
  g_yields = 0;
}

class FramePacer : public ::testing::Test {
 protected:
  // The clock is set before the pacer reads it.
  int clock_set_ = (reset_clock(), 0);
  korvane::FramePacer pacer{59.72750056960583, kFakeClock};
};

TEST_F(FramePacer, ThePeriodIsTheConsolesFrameAndTheFirstDeadlineOnePeriodAway) {
  EXPECT_EQ(pacer.period_ns, kPeriod);
  EXPECT_EQ(pacer.deadline_ns, kStart + kPeriod);
  EXPECT_FALSE(pacer.uncapped);
  EXPECT_FALSE(pacer.timer_period_raised);
  EXPECT_EQ(pacer.timer, nullptr);
  korvane::FramePacer fallback(0.0, kFakeClock);
  EXPECT_EQ(fallback.period_ns, kPeriod) << "a rate of 0 falls back to the console's";
}

TEST_F(FramePacer, WaitSleepsToOnePointFiveMillisecondsBeforeTheDeadlineThenYields) {
  pacer.wait_for_next_frame(1);
  ASSERT_EQ(g_sleeps.size(), 1u);
  EXPECT_EQ(g_sleeps[0], static_cast<std::uint64_t>(kStart + kPeriod - 1500000));
  EXPECT_EQ(g_yields, 15);
  // Ended 0 ns late: the grid is kept.
  EXPECT_EQ(static_cast<std::int64_t>(g_now), kStart + kPeriod);
  EXPECT_EQ(pacer.deadline_ns, kStart + 2 * kPeriod);
}

TEST_F(FramePacer, SkippedFramesCatchUpAtMostFifteenPeriods) {
  pacer.wait_for_next_frame(20);
  EXPECT_EQ(static_cast<std::int64_t>(g_now), kStart + 16 * kPeriod)
      << "waited for the deadline moved 15 periods";
  EXPECT_EQ(pacer.deadline_ns, kStart + 17 * kPeriod);
}

TEST_F(FramePacer, LateFramesStartTheNextPeriodFromNow) {
  struct Case {
    const char* name;
    std::int64_t late_ns;  // past the deadline when the wait is called
    std::int64_t next_deadline_from_start;
  };
  const Case cases[] = {
      // More than one period late: a new period from now, no wait.
      {"two periods late", 2 * kPeriod, 3 * kPeriod + kPeriod},
      // Within a period but more than 1.5 ms late: re-gridded from now.
      {"2 ms late", 2000000, kPeriod + 2000000 + kPeriod},
      // At most 1.5 ms late: the old grid holds.
      {"1 ms late", 1000000, 2 * kPeriod},
  };
  for (const Case& c : cases) {
    reset_clock();
    korvane::FramePacer p(59.72750056960583, kFakeClock);
    g_now = static_cast<std::uint64_t>(kStart + kPeriod + c.late_ns);
    const std::uint64_t called = g_now;
    p.wait_for_next_frame(1);
    EXPECT_EQ(g_now, called) << c.name << ": returns at once";
    EXPECT_TRUE(g_sleeps.empty()) << c.name;
    EXPECT_EQ(p.deadline_ns, kStart + c.next_deadline_from_start) << c.name;
  }
}

TEST_F(FramePacer, PhaseWaitsAreRefusedOnlyWhenPastTheirWindow) {
  const std::int64_t third = kStart + static_cast<std::int64_t>(static_cast<double>(kPeriod) / 3.0);
  // Before the moment: waits for it.
  EXPECT_TRUE(pacer.wait_until_phase(1.0 / 3.0, 1.0 / 6.0));
  EXPECT_GE(static_cast<std::int64_t>(g_now), third);
  EXPECT_NEAR(pacer.phase(), 1.0 / 3.0, 0.01);
  // Past it, within a sixth of a period: true at once.
  g_now = static_cast<std::uint64_t>(third + kPeriod / 6 - 1000);
  const std::uint64_t called = g_now;
  EXPECT_TRUE(pacer.wait_until_phase(1.0 / 3.0, 1.0 / 6.0));
  EXPECT_EQ(g_now, called);
  // Past the window: false.
  g_now = static_cast<std::uint64_t>(third + kPeriod / 6 + 1000);
  EXPECT_FALSE(pacer.wait_until_phase(1.0 / 3.0, 1.0 / 6.0));
  // The phase never leaves 0..1.
  g_now = static_cast<std::uint64_t>(kStart + 5 * kPeriod);
  EXPECT_EQ(pacer.phase(), 1.0);
  g_now = static_cast<std::uint64_t>(kStart - 5);
  EXPECT_EQ(pacer.phase(), 0.0);
}

TEST_F(FramePacer, UncappedNeverWaits) {
  pacer.uncapped = true;
  g_now += 1234;
  EXPECT_EQ(pacer.phase(), 0.0);
  EXPECT_FALSE(pacer.wait_until_phase(0.5, 1.0));
  pacer.wait_for_next_frame(3);
  EXPECT_EQ(pacer.deadline_ns, kStart + 1234);
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_EQ(g_yields, 0);
}

TEST_F(FramePacer, ResetStartsAPeriodNow) {
  g_now += 5 * kPeriod;
  pacer.reset();
  EXPECT_EQ(pacer.deadline_ns, kStart + 6 * kPeriod);
}

}  // namespace
