/*
 * Checks a clock that keeps one absolute due time per source, set as a distance from the current
 * cycle. The tests move it with advance, then read the earliest time and the mask of sources that
 * have come due. Scheduling a source again replaces its time, and reset puts the clock at 0 with
 * nothing pending.
 */
#include "gba/scheduler.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using gba::event_bit;
using gba::EventSource;
using gba::Scheduler;

TEST(Scheduler, NextEventIsTheEarliestAndSimultaneousEventsComeDueTogetherInTheFixedOrder) {
  Scheduler s;
  EXPECT_EQ(s.next_event(), Scheduler::kNever);
  s.schedule_in(EventSource::Video, 40);
  s.schedule_in(EventSource::Timers, 40);
  s.schedule_in(EventSource::Sound, 40);
  s.schedule_in(EventSource::Serial, Scheduler::kNoEvent);
  EXPECT_EQ(s.next_event(), 40u);
  EXPECT_EQ(s.event_at(EventSource::Serial), Scheduler::kNever);

  // At cycle 39 the mask must still be empty: an event is due from its exact cycle, not one
  // before.
  s.advance(39);
  EXPECT_EQ(s.due(), 0u);
  s.advance(1);
  const std::uint32_t due = s.due();
  EXPECT_EQ(due,
            event_bit(EventSource::Sound) | event_bit(EventSource::Timers) | event_bit(EventSource::Video));
  // The bits run in the order the devices advance.
  EXPECT_LT(event_bit(EventSource::Sound), event_bit(EventSource::Timers));
  EXPECT_LT(event_bit(EventSource::Timers), event_bit(EventSource::Serial));
  EXPECT_LT(event_bit(EventSource::Serial), event_bit(EventSource::Video));
}

TEST(Scheduler, SchedulingAgainMovesAnEventEitherWayAndCountsFromTheClock) {
  Scheduler s;
  s.advance(1000);
  s.schedule_in(EventSource::Video, 500);
  s.schedule_in(EventSource::Timers, 200);
  EXPECT_EQ(s.next_event(), 1200u);
  // Timers moves to 1000 + 900 = 1900, behind Video at 1000 + 500 = 1500, so the earliest time
  // must also be able to rise.
  s.schedule_in(EventSource::Timers, 900);
  EXPECT_EQ(s.next_event(), 1500u) << "a later time gives way to the next source";
  s.schedule_in(EventSource::Timers, 0);
  EXPECT_EQ(s.next_event(), 1000u);
  EXPECT_EQ(s.due(), event_bit(EventSource::Timers)) << "distance 0 is due at once";
  s.schedule_in(EventSource::Timers, Scheduler::kNoEvent);
  EXPECT_EQ(s.next_event(), 1500u);

  s.reset();
  EXPECT_EQ(s.now(), 0u);
  EXPECT_EQ(s.next_event(), Scheduler::kNever);
}

}  // namespace
