// The four timers: starting and stopping, prescaled counting, cascades,
// overflow interrupts, the FIFO clocking of timers 0 and 1, and the distance
// to the next overflow that the cycle accounting plans with.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/snapshot_stream.h"
#include "bus_test_support.h"
#include "gba/io/gba_io.h"
#include "gba/io/gba_timers.h"
#include "gba/memory/gba_bus.h"

namespace {

using korvane::test::make_bus;

constexpr std::uint16_t kStart = 0x80;
constexpr std::uint16_t kIrq = 0x40;
constexpr std::uint16_t kCountUp = 0x04;
// A control write reaches the timer two cycles after it: a timer counting
// every cycle holds its reload value that long, and a stopped one counts on.
constexpr std::uint32_t kLatency = 2;

std::uint32_t cnt_l(int timer) { return 0x100 + 4u * timer; }
std::uint32_t cnt_h(int timer) { return 0x102 + 4u * timer; }

// The byte a FIFO plays from its last overflow on.
std::int8_t held_sample(const gba::GbaBus& bus, int fifo) {
  return bus.audio.fifo[fifo].samples[bus.audio.samples_per_event() - 1];
}

void start(gba::GbaIo& io, int timer, std::uint16_t reload, std::uint16_t control) {
  io.write16(cnt_l(timer), reload);
  io.write16(cnt_h(timer), static_cast<std::uint16_t>(control | kStart));
}

TEST(Timers, PrescalerPeriodsAreOne64_256And1024Cycles) {
  EXPECT_EQ(gba::kPrescale[0], 1u);
  EXPECT_EQ(gba::kPrescale[1], 64u);
  EXPECT_EQ(gba::kPrescale[2], 256u);
  EXPECT_EQ(gba::kPrescale[3], 1024u);
}

TEST(Timers, OverflowReloadsAndRaisesIrqWhenEnabled) {
  gba::GbaIo io;
  start(io, 2, 0xFF00, kIrq | 1);
  EXPECT_EQ(io.cycles_until_next_timer_event(), 64u * 0x100);
  io.tick_timers(64 * 0x100 - 1);
  EXPECT_EQ(io.read16(cnt_l(2)), 0xFFFFu);
  EXPECT_EQ(io.if_reg(), 0u);
  EXPECT_EQ(io.cycles_until_next_timer_event(), 1u);
  io.tick_timers(1);
  EXPECT_EQ(io.read16(cnt_l(2)), 0xFF00u);
  EXPECT_EQ(io.if_reg(), 0x0020u);
}

TEST(Timers, PrescaledTimerOverflowsOnItsExactCycleAtEveryPrescaler) {
  for (std::uint16_t select = 0; select < 4; ++select) {
    SCOPED_TRACE(testing::Message() << "prescaler " << gba::kPrescale[select]);
    const std::uint32_t period = gba::kPrescale[select];
    gba::GbaIo io;
    start(io, 1, 0xFFF0, kIrq | select);
    // A prescaled timer's first tick comes a whole period after the start.
    const std::uint32_t wait = select == 0 ? kLatency : 0;
    ASSERT_EQ(io.cycles_until_next_timer_event(), 16 * period + wait);
    io.tick_timers(wait);
    ASSERT_EQ(io.read16(cnt_l(1)), 0xFFF0u);
    // Uneven steps, so the gathered cycles carry across calls.
    std::uint32_t elapsed = 0;
    while (elapsed + 7 < 16 * period - 1) {
      io.tick_timers(7);
      elapsed += 7;
      ASSERT_EQ(io.read16(cnt_l(1)), 0xFFF0u + elapsed / period);
      ASSERT_EQ(io.timers.state(1).prescale, elapsed % period);
    }
    io.tick_timers(16 * period - 1 - elapsed);
    EXPECT_EQ(io.read16(cnt_l(1)), 0xFFFFu);
    EXPECT_EQ(io.if_reg(), 0u);
    EXPECT_EQ(io.cycles_until_next_timer_event(), 1u);
    io.tick_timers(1);
    EXPECT_EQ(io.read16(cnt_l(1)), 0xFFF0u);
    EXPECT_EQ(io.if_reg(), 0x0010u);
    EXPECT_EQ(io.timers.state(1).prescale, 0u);
    EXPECT_EQ(io.cycles_until_next_timer_event(), 16 * period);
  }
}

TEST(Timers, TheCountLivesInTheRegisterFileAlone) {
  gba::GbaIo io;
  start(io, 2, 0x1000, 0);
  io.tick_timers(kLatency + 0x234);
  io.write16(cnt_l(2), 0xABCD);  // the next reload; the count goes on
  EXPECT_EQ(io.regs[cnt_l(2)], 0x34u) << "a viewer of the page sees the count, not the reload";
  EXPECT_EQ(io.regs[cnt_l(2) + 1], 0x12u);
  EXPECT_EQ(io.timers.state(2).counter, 0x1234u);
  EXPECT_EQ(io.timers.state(2).reload, 0xABCDu);

  korvane::base::SnapshotWriter w;
  io.serialize(w);
  const std::vector<std::uint8_t> body = w.take();
  EXPECT_EQ(body[cnt_l(2)] | body[cnt_l(2) + 1] << 8, 0x1234) << "the saved register file";
  EXPECT_EQ(body[1105 + 4] | body[1105 + 5] << 8, 0x1234) << "the saved count of timer 2";
}

TEST(Timers, HalfwordAcrossTwoTimerRegistersWritesEachByteToItsOwn) {
  gba::GbaIo io;
  io.write16(cnt_l(0), 0x0010);
  io.write16(cnt_l(0) + 1, static_cast<std::uint16_t>(kStart << 8 | 0x20));
  EXPECT_EQ(io.timers.state(0).reload, 0x2010u) << "the low byte is the reload's high byte";
  EXPECT_EQ(io.read16(cnt_h(0)), kStart) << "the high byte is the control's low byte";
  EXPECT_EQ(io.read16(cnt_l(0)), 0x2010u) << "and starts the timer";
}

TEST(Timers, OverflowWithoutIrqEnableRequestsNothing) {
  gba::GbaIo io;
  start(io, 0, 0xFFFF, 0);
  start(io, 3, 0xFFFF, 0);
  io.tick_timers(10);
  EXPECT_EQ(io.if_reg(), 0u);
  start(io, 1, 0xFFFF, kIrq);
  io.tick_timers(kLatency + 1);
  EXPECT_EQ(io.if_reg(), 0x0010u) << "timer 1 requests bit 4";
}

TEST(Timers, CascadeMovesByTheOverflowsOfTheTimerBeforeInTheSameCall) {
  gba::GbaIo io;
  start(io, 0, 0xFFFE, 0);
  start(io, 1, 0x0000, kCountUp);
  io.tick_timers(kLatency + 6);
  EXPECT_EQ(io.read16(cnt_l(0)), 0xFFFEu);
  EXPECT_EQ(io.read16(cnt_l(1)), 3u);
  io.tick_timers(1);
  EXPECT_EQ(io.read16(cnt_l(1)), 3u) << "no overflow, no count";
}

TEST(Timers, CascadeReachesThroughAllFourTimers) {
  gba::GbaIo io;
  start(io, 3, 0x0000, kCountUp | kIrq);
  start(io, 2, 0xFFFF, kCountUp | kIrq);
  start(io, 1, 0xFFFF, kCountUp);
  start(io, 0, 0xFFFF, 0);
  io.tick_timers(kLatency + 5);
  EXPECT_EQ(io.read16(cnt_l(3)), 5u);
  EXPECT_EQ(io.if_reg(), 0x0020u);
  EXPECT_EQ(io.cycles_until_next_timer_event(), 1u) << "only timer 0 sets the horizon";
}

TEST(Timers, CascadeFromAStoppedTimerDoesNotCount) {
  gba::GbaIo io;
  start(io, 1, 0x0000, kCountUp);
  io.tick_timers(100000);
  EXPECT_EQ(io.read16(cnt_l(1)), 0u);
}

TEST(Timers, TimerZeroCountsCyclesEvenWithItsCountUpBitSet) {
  gba::GbaIo io;
  start(io, 0, 0x0000, kCountUp | 1);
  EXPECT_EQ(io.cycles_until_next_timer_event(), 0x10000u * 64);
  io.tick_timers(64 * 10 + 5);
  EXPECT_EQ(io.read16(cnt_l(0)), 10u);
  EXPECT_EQ(io.timers.state(0).prescale, 5u);
}

TEST(Timers, ReloadWriteWhileRunningOnlyChangesTheNextReload) {
  gba::GbaIo io;
  start(io, 1, 0x0000, 0);
  io.tick_timers(kLatency + 100);
  io.write16(cnt_l(1), 0xFFF0);
  EXPECT_EQ(io.read16(cnt_l(1)), 100u);
  EXPECT_EQ(io.read8(cnt_l(1)), 100u) << "byte reads show the live count, not the reload just written";
  EXPECT_EQ(io.read8(cnt_l(1) + 1), 0u);
  EXPECT_EQ(io.read32(cnt_l(1)), 100u | static_cast<std::uint32_t>(kStart) << 16)
      << "a word read pairs the live count with the control";
  io.write16(cnt_h(1), kStart);  // already running: no new start
  EXPECT_EQ(io.read16(cnt_l(1)), 100u);
  io.tick_timers(0x10000 - 100);
  EXPECT_EQ(io.read16(cnt_l(1)), 0xFFF0u);
  EXPECT_EQ(io.read8(cnt_l(1)), 0xF0u);
  EXPECT_EQ(io.read8(cnt_l(1) + 1), 0xFFu);
}

TEST(Timers, StoppingKeepsTheCountAndStartingReloadsIt) {
  gba::GbaIo io;
  start(io, 0, 0x1000, 1);
  io.tick_timers(64 * 3 + 10);
  io.write16(cnt_h(0), 1);  // stop, which the timer sees two cycles later
  io.tick_timers(64 * 50);
  EXPECT_EQ(io.read16(cnt_l(0)), 0x1003u);
  EXPECT_EQ(io.timers.state(0).prescale, 10u + kLatency);
  EXPECT_EQ(io.cycles_until_next_timer_event(), 0xFFFFFFFFu);
  io.write16(cnt_h(0), kStart | 1);
  EXPECT_EQ(io.read16(cnt_l(0)), 0x1000u);
  EXPECT_EQ(io.read8(cnt_l(0) + 1), 0x10u) << "the start copies the count into the register file";
  EXPECT_EQ(io.timers.state(0).prescale, 0u);
}

// A control write reaches the timer two cycles after it: the count holds
// the reload value for those cycles after a start and moves on for them
// after a stop; a prescaled timer's first tick is a whole period away.
TEST(Timers, StartAndStopReachTheTimerTwoCyclesAfterTheWrite) {
  gba::GbaIo io;
  start(io, 0, 0x1234, 0);
  EXPECT_EQ(io.cycles_until_next_timer_event(), kLatency + 0x10000 - 0x1234);
  io.tick_timers(1);
  EXPECT_EQ(io.read16(cnt_l(0)), 0x1234u);
  io.tick_timers(1);
  EXPECT_EQ(io.read16(cnt_l(0)), 0x1234u);
  io.tick_timers(1);
  EXPECT_EQ(io.read16(cnt_l(0)), 0x1235u);
  io.write16(cnt_h(0), 0);
  EXPECT_EQ(io.read16(cnt_l(0)), 0x1235u + kLatency) << "the two cycles after the stop still count";
  io.tick_timers(100);
  EXPECT_EQ(io.read16(cnt_l(0)), 0x1235u + kLatency);

  // Stopped two cycles before the overflow: it overflows on the way.
  start(io, 1, 0xFFFE, kIrq);
  io.tick_timers(kLatency);
  io.write16(cnt_h(1), 0);
  EXPECT_EQ(io.read16(cnt_l(1)), 0xFFFEu);
  EXPECT_EQ(io.if_reg(), 0x0010u);

  // A count-up timer has no cycles of its own to wait for.
  start(io, 2, 0xFFFF, kCountUp);
  EXPECT_EQ(io.timers.state(2).prescale, 0u);
}

// Only the prescaler, count-up (timers 1-3), interrupt and enable bits
// exist; the rest read back as 0, whether written as a halfword or a byte.
TEST(Timers, UnusedControlBitsReadZero) {
  auto bus = make_bus();
  gba::GbaIo& io = bus->io;
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    io.write16(cnt_h(t), 0xFF7F);
    EXPECT_EQ(io.read16(cnt_h(t)), t == 0 ? 0x0043u : 0x0047u);
    io.write8(cnt_h(t), 0x38);
    EXPECT_EQ(io.read16(cnt_h(t)), 0u);
  }
}

TEST(Timers, ByteWritesAreMergedIntoTheReloadAndControlValues) {
  auto bus = make_bus();
  gba::GbaIo& io = bus->io;
  io.write8(0x10C, 0x34);
  io.write8(0x10D, 0x12);
  EXPECT_EQ(io.timers.state(3).reload, 0x1234u);
  io.write8(0x10E, 0x02);
  io.write8(0x10F, 0x00);
  EXPECT_EQ(io.timers.state(3).control, 0x0002u);
  io.write8(0x10E, kStart | kIrq | 2);  // a byte can start the timer
  EXPECT_EQ(io.timers.state(3).control, 0x00C2u);
  EXPECT_EQ(io.read16(0x10C), 0x1234u);
  io.write8(0x10F, 0xFF);  // the high byte holds no control bits
  EXPECT_EQ(io.timers.state(3).control, 0x00C2u);
  EXPECT_EQ(io.read16(0x10E), 0x00C2u);
  io.write8(0x10D, 0x00);  // reload 0x0034; the count keeps going
  EXPECT_EQ(io.timers.state(3).reload, 0x0034u);
  EXPECT_EQ(io.read16(0x10C), 0x1234u);
}

TEST(Timers, WordWriteSetsReloadAndStartsWithIt) {
  auto bus = make_bus();
  bus->write32(0x04000104, static_cast<std::uint32_t>(kStart) << 16 | 0xABCD);
  EXPECT_EQ(bus->read16(0x04000104), 0xABCDu);
  EXPECT_EQ(bus->io.timers.state(1).control, kStart);
}

// Ticking in one large call ends where ticking one cycle at a time does, for
// any mix of prescalers, reloads and cascades: the counting may take whole
// reload periods at once, but the outcome is that of single steps.
TEST(Timers, OneLargeStepEqualsManySmallOnes) {
  struct Setup {
    std::uint16_t reload[4];
    std::uint16_t control[4];  // 0: not started
  };
  const Setup setups[] = {
      {{0xFFFF, 0xFFFF, 0xFFF0, 0x8000}, {kStart, kStart | kCountUp, kStart | kCountUp | kIrq, kStart | 1}},
      {{0xFFF8, 0x0000, 0xFF00, 0xFFFE}, {kStart | kIrq, kStart | 3, kStart, kStart | kCountUp | kIrq}},
      {{0xFFFE, 0xFFFD, 0xFFFF, 0x0000}, {kStart | 2, kStart | kCountUp, 0, kStart | kCountUp}},
  };
  constexpr std::uint32_t kCycles = 200000;
  for (std::size_t s = 0; s < std::size(setups); ++s) {
    SCOPED_TRACE(testing::Message() << "setup " << s);
    auto one = make_bus();
    auto many = make_bus();
    for (int t = 0; t < 4; ++t) {
      if (setups[s].control[t] == 0) continue;
      start(one->io, t, setups[s].reload[t], setups[s].control[t]);
      start(many->io, t, setups[s].reload[t], setups[s].control[t]);
    }
    // Both FIFOs have a long tune to play, so each overflow of timer 0 or 1
    // shows in the samples.
    for (int w = 0; w < 8; ++w) {
      one->io.write32(0x0A0, 0x04030201u + 0x04040404u * w);
      many->io.write32(0x0A0, 0x04030201u + 0x04040404u * w);
    }
    one->io.tick_timers(kCycles);
    for (std::uint32_t c = 0; c < kCycles; ++c) many->io.tick_timers(1);
    for (int t = 0; t < 4; ++t) {
      EXPECT_EQ(one->io.timers.state(t).counter, many->io.timers.state(t).counter) << "timer " << t;
      EXPECT_EQ(one->io.timers.state(t).prescale, many->io.timers.state(t).prescale) << "timer " << t;
    }
    EXPECT_EQ(one->io.regs, many->io.regs);
    EXPECT_EQ(one->audio.fifo[0].count, many->audio.fifo[0].count);
    EXPECT_EQ(held_sample(*one, 0), held_sample(*many, 0));
  }
}

TEST(Timers, OverflowsOfTimersZeroAndOneStepTheFifosThatSelectThem) {
  auto bus = make_bus();
  gba::GbaIo& io = bus->io;
  io.write16(0x082, 0x4000);  // FIFO A on timer 0, FIFO B on timer 1
  for (std::uint32_t w = 0; w < 4; ++w) {
    io.write32(0x0A0, 0x04030201u + 0x04040404u * w);
    io.write32(0x0A4, 0x84838281u + 0x04040404u * w);
  }
  start(io, 0, 0xFFFF, 0);
  io.tick_timers(kLatency + 5);
  EXPECT_EQ(held_sample(*bus, 0), 5) << "one FIFO sample per overflow";
  EXPECT_EQ(held_sample(*bus, 1), 0) << "FIFO B waits for timer 1";

  start(io, 1, 0xFFFF, kCountUp);
  io.tick_timers(3);
  EXPECT_EQ(held_sample(*bus, 0), 8);
  EXPECT_EQ(held_sample(*bus, 1), static_cast<std::int8_t>(0x83));

  // Timers 2 and 3 never clock a FIFO. Timer 0 still overflows twice on
  // its way to stopping, and timer 1 counts those.
  io.write16(cnt_h(0), 0);
  io.write16(cnt_h(1), 0);
  EXPECT_EQ(held_sample(*bus, 0), 10);
  EXPECT_EQ(held_sample(*bus, 1), static_cast<std::int8_t>(0x85));
  start(io, 2, 0xFFFF, 0);
  start(io, 3, 0xFFFF, 0);
  io.tick_timers(kLatency + 4);
  EXPECT_EQ(held_sample(*bus, 0), 10);
  EXPECT_EQ(held_sample(*bus, 1), static_cast<std::int8_t>(0x85));
}

// State of one timer for the distance table; disabled unless `control` has
// the start bit.
struct TimerState {
  std::uint16_t counter;
  std::uint16_t control;
  std::uint32_t acc;
};

struct DistanceCase {
  const char* what;
  TimerState timers[4];
  std::uint32_t expected;
};

TEST(Timers, DistanceToTheNextOverflow) {
  const DistanceCase cases[] = {
      {"nothing running", {}, 0xFFFFFFFF},
      {"timer 0 at 0xFFFF, prescaler 64, 10 gathered", {{0xFFFF, kStart | 1, 10}}, 54},
      {"gathered cycles already cover the tick", {{0xFFFF, kStart | 1, 64}}, 1},
      {"a full period at prescaler 1024", {{0x0000, kStart | 3, 0}}, 0x10000u * 1024},
      {"timer 0 ignores its count-up bit", {{0xFFF0, kStart | kCountUp, 0}}, 16},
      {"a cascaded timer sets none", {{}, {0xFFFF, kStart | kCountUp, 0}}, 0xFFFFFFFF},
      {"a stopped timer sets none", {{}, {}, {0xFFFF, 0, 0}}, 0xFFFFFFFF},
      {"the nearest timer wins", {{0x0000, kStart | 3, 0}, {}, {}, {0xFFF0, kStart, 0}}, 16},
      {"prescaled timer nearer than an unprescaled one",
       {{}, {0xFF00, kStart, 0}, {0xFFFF, kStart | 2, 200}},
       56},
  };
  for (const DistanceCase& c : cases) {
    SCOPED_TRACE(c.what);
    gba::GbaIo io;
    for (int t = 0; t < 4; ++t) {
      io.timers.restore(t, {0, c.timers[t].counter, c.timers[t].control, c.timers[t].acc});
    }
    EXPECT_EQ(io.cycles_until_next_timer_event(), c.expected);
  }
}

TEST(Timers, SchedulerSlicesLandExactlyOnEachOverflow) {
  gba::GbaIo io;
  start(io, 0, 0xFFF0, kIrq | 1);  // every 1,024 cycles
  start(io, 3, 0xFF00, kIrq | 2);  // every 65,536 cycles
  std::uint64_t elapsed = 0;
  std::vector<std::uint64_t> timer0_irqs;
  while (elapsed < 70000) {
    const std::uint32_t step = io.cycles_until_next_timer_event();
    io.tick_timers(step);
    elapsed += step;
    if (io.if_reg() & 0x08) timer0_irqs.push_back(elapsed);
    io.write16(0x202, io.if_reg());
  }
  ASSERT_GE(timer0_irqs.size(), 3u);
  EXPECT_EQ(timer0_irqs[0], 1024u);
  EXPECT_EQ(timer0_irqs[1], 2048u);
  EXPECT_EQ(io.read16(cnt_l(3)), 0xFF00u + (elapsed - 65536) / 256);
}

}  // namespace
