/*
 * Drives the cartridge clock through its serial pins and compares the bytes a game would read with
 * known dates. A test sets up a GbaRtc, sends commands through RtcPins and then moves the time
 * source: emulated cycles, a FakeHostClock or a forced override. The time read is that source plus
 * offset_seconds, which is what a game's write changes. Snapshot tests pass the state through a
 * writer and a reader, while the RtcEnv tests run in child processes because the switches are read
 * from the environment when the clock is constructed or configured.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/snapshot_stream.h"
#include "bus_test_support.h"
#include "cart_device_support.h"
#include "gba/cartridge/gba_rtc.h"
#include "gba/memory/gba_bus.h"
#include "platform/env_switch.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using korvane::test::BitOrder;
using korvane::test::FakeHostClock;
using korvane::test::image_with_rtc_marker;
using korvane::test::kRtcReadDateTime;
using korvane::test::kRtcReadStatus;
using korvane::test::kRtcReadTime;
using korvane::test::kRtcReset;
using korvane::test::kRtcWriteDateTime;
using korvane::test::kRtcWriteStatus;
using korvane::test::kRtcWriteTime;
using korvane::test::RtcPins;
using korvane::test::run_with_env;

constexpr std::int64_t kDay = 86400;
// 2024-02-29 13:05:09, a Thursday.
constexpr std::int64_t kLeapDay = 1709211909;

// A clock present on the cartridge and running on the emulated source, so
// that nothing depends on the host.
struct EmulatedClock {
  gba::GbaRtc rtc;
  // Built on rtc, so it has to stay declared after it: members are initialised in declaration
  // order.
  RtcPins pins{rtc};
  explicit EmulatedClock(std::int64_t base = 0, std::uint64_t cycles = 0) {
    rtc.active = true;
    // The constructor of GbaRtc takes epoch_set and trace from the environment. Both are
    // overwritten so that variables set in the developer's shell cannot change a result.
    rtc.epoch_set = false;
    rtc.trace = false;
    rtc.set_emulated_clock(base, cycles);
  }
};

TEST(Rtc, CivilConversionsFollowTheProlepticGregorianCalendar) {
  const gba::GbaRtc rtc;
  struct Case {
    std::int64_t seconds;
    std::int32_t year;
    unsigned month, day, weekday, hour, minute, second;
  };
  // Weekdays count from Sunday as 0, so the Thursday of 1970-01-01 is 4. The row for -1 needs
  // division that rounds down: rounding towards zero would put it on day 0 and not on 1969-12-31.
  const Case cases[] = {
      {0, 1970, 1, 1, 4, 0, 0, 0},
      {kLeapDay, 2024, 2, 29, 4, 13, 5, 9},
      {951782400, 2000, 2, 29, 2, 0, 0, 0},
      {4107542400, 2100, 3, 1, 1, 0, 0, 0},  // 2100 is not a leap year
      {-1, 1969, 12, 31, 3, 23, 59, 59},
      {-62135596800, 1, 1, 1, 1, 0, 0, 0},  // a Monday in the proleptic calendar
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const gba::GbaRtc::Civil civil = rtc.civil_from_seconds(c.seconds);
    EXPECT_EQ(civil.year, c.year);
    EXPECT_EQ(civil.month, c.month);
    EXPECT_EQ(civil.day, c.day);
    EXPECT_EQ(civil.weekday, c.weekday);
    EXPECT_EQ(civil.hour, c.hour);
    EXPECT_EQ(civil.minute, c.minute);
    EXPECT_EQ(civil.second, c.second);
    // The inverse must give back the same count, also for negative seconds.
    EXPECT_EQ(rtc.linear_seconds(civil), c.seconds);
  }
  // A day past the end of its month is carried over, not refused.
  // WrittenDateAndTimeAreClampedAndReadBack relies on this for February 31. The time fields are
  // left at their defaults, which count as midnight.
  gba::GbaRtc::Civil overflowing;
  overflowing.year = 2023;
  overflowing.month = 4;
  overflowing.day = 31;
  EXPECT_EQ(rtc.linear_seconds(overflowing), 1682899200) << "April 31 is May 1";
}

TEST(Rtc, CommandSentMostSignificantBitFirstReadsDataLeastSignificantBitFirst) {
  EmulatedClock clock(kLeapDay);
  // 0x40 selects 24-hour time, so 13:05:09 reads as 0x13 and not as 0x81.
  clock.rtc.status = 0x40;
  // Packed decimal in the order year within the century, month, day, weekday, hour, minute,
  // second.
  const Bytes expected = {0x24, 0x02, 0x29, 0x04, 0x13, 0x05, 0x09};
  EXPECT_EQ(clock.pins.read(kRtcReadDateTime, BitOrder::MsbFirst, BitOrder::LsbFirst, 7), expected);
  // lsb_first describes the data bytes, not the command, so it is true here although the command
  // came most significant bit first.
  EXPECT_TRUE(clock.rtc.lsb_first);
  EXPECT_EQ(clock.pins.read(kRtcReadDateTime, BitOrder::LsbFirst, BitOrder::MsbFirst, 7), expected);
  EXPECT_FALSE(clock.rtc.lsb_first);
  EXPECT_EQ(clock.rtc.reg, 2u);
  EXPECT_EQ(clock.rtc.state, 0u) << "CS low ends the transfer";
}

TEST(Rtc, TimeRegisterReadsHoursIn12Or24HourForm) {
  struct Case {
    std::int64_t of_day;
    std::uint8_t status;
    Bytes time;
  };
  // In 12-hour form bit 7 marks the afternoon and the rest is the hour from 1 to 12 in packed
  // decimal. Half past midnight is 0x12, half past noon 0x92, and 23:59 gives 0x80 + 0x11 = 0x91.
  // With status 0x40 the hour runs from 0x00 to 0x23 without the mark.
  const Case cases[] = {
      {30 * 60, 0x00, {0x12, 0x30, 0x00}},
      {12 * 3600 + 30 * 60, 0x00, {0x92, 0x30, 0x00}},
      {13 * 3600 + 5 * 60, 0x00, {0x81, 0x05, 0x00}},
      {30 * 60, 0x40, {0x00, 0x30, 0x00}},
      {12 * 3600 + 30 * 60, 0x40, {0x12, 0x30, 0x00}},
      {13 * 3600 + 5 * 60 + 7, 0x40, {0x13, 0x05, 0x07}},
      {23 * 3600 + 59 * 60 + 59, 0x00, {0x91, 0x59, 0x59}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.of_day) + " status " + std::to_string(c.status));
    // Three whole days are added so that the time of day has to be separated from a date that is
    // not zero.
    EmulatedClock clock(3 * kDay + c.of_day);
    clock.rtc.status = c.status;
    EXPECT_EQ(clock.pins.read_msb(kRtcReadTime, 3), c.time);
    // Byte 4 of the date and time register is the hour and must take the same form as byte 0 of
    // the time register.
    EXPECT_EQ(clock.pins.read_msb(kRtcReadDateTime, 7)[4], c.time[0]);
  }
}

TEST(Rtc, WrittenDateAndTimeAreClampedAndReadBack) {
  struct Case {
    std::uint8_t status;
    Bytes written;
    Bytes read;
  };
  // The written weekday is ignored and the calendar's is read back: all rows write 0 there and
  // none reads 0. Day 0 becomes 1, as the third row shows. Only days are carried over; 2024-02 has
  // 29 days, so day 31 lands two days later, on March 2, a Saturday (6).
  const Case cases[] = {
      // Day 31 of February 2024 rolls over into March.
      {0x40, {0x24, 0x02, 0x31, 0x00, 0x10, 0x20, 0x30}, {0x24, 0x03, 0x02, 0x06, 0x10, 0x20, 0x30}},
      // Month 0 becomes January; minute and second past 59 become 59.
      {0x40, {0x25, 0x00, 0x15, 0x00, 0x08, 0x75, 0x99}, {0x25, 0x01, 0x15, 0x03, 0x08, 0x59, 0x59}},
      // Hours past 23 are limited in 24-hour time.
      {0x40, {0x01, 0x12, 0x00, 0x00, 0x29, 0x00, 0x00}, {0x01, 0x12, 0x01, 0x06, 0x23, 0x00, 0x00}},
      // 12-hour time: 0x92 is noon, 0x12 midnight.
      {0x00, {0x30, 0x06, 0x15, 0x00, 0x92, 0x00, 0x00}, {0x30, 0x06, 0x15, 0x06, 0x92, 0x00, 0x00}},
      {0x00, {0x30, 0x06, 0x15, 0x00, 0x12, 0x01, 0x00}, {0x30, 0x06, 0x15, 0x06, 0x12, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.written));
    EmulatedClock clock(kLeapDay);
    clock.rtc.status = c.status;
    clock.pins.write_msb(kRtcWriteDateTime, c.written);
    EXPECT_EQ(clock.pins.read_msb(kRtcReadDateTime, 7), c.read);
  }
}

TEST(Rtc, TimeWriteKeepsTheDateAndTheOffsetRunsWithTheSource) {
  EmulatedClock clock(kLeapDay);
  clock.rtc.status = 0x40;
  clock.pins.write_msb(kRtcWriteTime, {0x23, 0x59, 0x58});
  EXPECT_EQ(clock.pins.read_msb(kRtcReadDateTime, 7), (Bytes{0x24, 0x02, 0x29, 0x04, 0x23, 0x59, 0x58}));
  // One second is 16777216 cycles. Three seconds after 23:59:58 it is 00:00:01 on the next day, so
  // the date has to move from February 29 to March 1 and the weekday from 4 to 5.
  clock.rtc.advance_emulated_clock(3 * 16777216u);
  EXPECT_EQ(clock.pins.read_msb(kRtcReadDateTime, 7), (Bytes{0x24, 0x03, 0x01, 0x05, 0x00, 0x00, 0x01}));

  // A reset command drops the game's setting.
  clock.pins.write_msb(kRtcReset, {});
  // With the offset at zero the clock shows its source again; the status is cleared too, which
  // returns it to 12-hour form.
  EXPECT_EQ(clock.rtc.offset_seconds, 0);
  EXPECT_EQ(clock.rtc.status, 0u);
}

TEST(Rtc, StatusRegisterTakesAllEightBits) {
  EmulatedClock clock;
  clock.pins.write_msb(kRtcWriteStatus, {0xC3});
  EXPECT_EQ(clock.rtc.status, 0xC3u);
  EXPECT_EQ(clock.pins.read_msb(kRtcReadStatus, 1), Bytes{0xC3});
  // A read of register 0 resets as well.
  clock.pins.read_msb(kRtcReset | 1, 0);
  EXPECT_EQ(clock.rtc.status, 0u);
}

TEST(Rtc, ExtraClockPulsesAfterTheLastByteChangeNothing) {
  EmulatedClock clock(kLeapDay);
  clock.rtc.status = 0x40;
  // Two bytes more than the register holds. The additional clocks must neither wrap round to the
  // year nor start another command.
  Bytes bytes = clock.pins.read_msb(kRtcReadDateTime, 9);
  EXPECT_EQ(bytes[6], 0x09);
  EXPECT_EQ(bytes[7], 0x00) << "SIO keeps the last bit sent (bit 7 of 0x09)";
  EXPECT_EQ(bytes[8], 0x00);
  // Writing past the data of a write command changes no register.
  clock.pins.write_msb(kRtcWriteStatus, {0x40, 0xFF});
  EXPECT_EQ(clock.rtc.status, 0x40u);
}

TEST(Rtc, EmulatedClockCountsConsoleCycles) {
  EmulatedClock clock(0);
  // 33554432 is 2 * 16777216, so two seconds pass. The status is 0, and midnight therefore reads
  // as 0x12.
  clock.rtc.advance_emulated_clock(33554432);
  EXPECT_EQ(clock.pins.read_msb(kRtcReadDateTime, 7), (Bytes{0x70, 0x01, 0x01, 0x04, 0x12, 0x00, 0x02}));
  EXPECT_EQ(clock.rtc.current_seconds(), 2);

  gba::GbaRtc host;
  // A set epoch holds the host source at a fixed time, so current_seconds() has to stay at exactly
  // 500.
  host.epoch_set = true;
  host.epoch_seconds = 500;
  host.seed_boot_time();
  host.advance_emulated_clock(1u << 30);
  EXPECT_EQ(host.emulated_cycles, 0u) << "only the emulated clock counts cycles";
  EXPECT_EQ(host.current_seconds(), 500);
}

TEST(Rtc, HostSourceAdvancesWithTheSteadyClockFromTheSeededLocalTime) {
  FakeHostClock host(kLeapDay, 1000);
  gba::GbaRtc rtc;
  rtc.epoch_set = false;
  const Bytes image = image_with_rtc_marker();
  // Set before configure() to show that bit 7 does not survive the detection of the clock.
  rtc.status = 0x80;
  rtc.configure(image.data(), image.size());
  ASSERT_TRUE(rtc.active);
  EXPECT_TRUE(rtc.seeded);
  EXPECT_EQ(rtc.status, 0u) << "the power flag is cleared";
  FakeHostClock::local += 3600;  // the wall clock jumps; the clock does not follow
  FakeHostClock::steady += 5;
  EXPECT_EQ(rtc.current_seconds(), kLeapDay + 5);
  // host_now() reads the wall clock itself, so it sees the jump of an hour that the running clock
  // ignores.
  EXPECT_EQ(rtc.linear_seconds(rtc.host_now()), kLeapDay + 3600);

  // A second image keeps the running clock.
  rtc.offset_seconds = 60;
  rtc.configure(image.data(), image.size());
  EXPECT_EQ(rtc.current_seconds(), kLeapDay + 65);
}

TEST(Rtc, UnseededClockReadsTheEpochOrLocalTimeDirectly) {
  FakeHostClock host(kLeapDay, 0);
  gba::GbaRtc rtc;
  // Before seeding, each read goes straight to its source. Local time is used while no epoch is
  // set, and the epoch takes precedence once it is.
  rtc.epoch_set = false;
  EXPECT_EQ(rtc.current_seconds(), kLeapDay);
  rtc.epoch_set = true;
  rtc.epoch_seconds = 86400;
  EXPECT_EQ(rtc.current_seconds(), 86400);
  EXPECT_EQ(rtc.now().day, 2u);
}

TEST(Rtc, MarkerDecidesPresenceAtAnyOffset) {
  struct Case {
    Bytes image;
    bool present;
  };
  // The marker has eight bytes, so an image of eight bytes holds nothing else, and one at 0x3F8
  // ends exactly at 0x400.
  Bytes marker_only = image_with_rtc_marker(0, 8);
  Bytes at_end = image_with_rtc_marker(0x3F8, 0x400);
  Bytes cut = image_with_rtc_marker(0x3F8, 0x400);
  // With its last byte gone the marker is incomplete; a search running past the end of the image
  // could still seem to find it.
  cut.pop_back();
  Bytes broken = image_with_rtc_marker();
  // 0x1F3 is where the helper puts the marker by default. It is not a multiple of four, so the
  // search has to step by single bytes, unlike the one for save markers. The match also respects
  // case.
  broken[0x1F3 + 7] = 'v';
  const Case cases[] = {
      {image_with_rtc_marker(), true}, {marker_only, true}, {at_end, true}, {cut, false}, {broken, false},
  };
  FakeHostClock host(0, 0);
  for (const Case& c : cases) {
    // A new clock for each row, so that presence found in one image cannot carry over to the next.
    gba::GbaRtc rtc;
    rtc.configure(c.image.data(), c.image.size());
    EXPECT_EQ(rtc.gpio_active(), c.present) << testing::PrintToString(c.image.size());
  }
  gba::GbaRtc rtc;
  rtc.configure(nullptr, 100);
  EXPECT_FALSE(rtc.active);
}

// A replayed run forces the time source; a game that sets the clock during
// it must read back what it wrote, or the replay drifts off its recording.
TEST(Rtc, WrittenTimeReadsBackUnderAForcedSource) {
  FakeHostClock host(kLeapDay + 5 * kDay, 0);
  gba::GbaRtc rtc;
  rtc.epoch_set = false;
  const Bytes image = image_with_rtc_marker();
  rtc.configure(image.data(), image.size());
  rtc.status = 0x40;
  // The forced time lies five days before the host's. An offset computed from the host time but
  // added to the forced time would read back five days early.
  rtc.clock_override = true;
  rtc.override_seconds = kLeapDay;
  RtcPins pins(rtc);
  const Bytes written = {0x31, 0x07, 0x04, 0x00, 0x09, 0x15, 0x00};
  pins.write_msb(kRtcWriteDateTime, written);
  Bytes read = pins.read_msb(kRtcReadDateTime, 7);
  read[3] = 0;  // the weekday is the calendar's, not the written one
  EXPECT_EQ(read, written);
  // The offset stays fixed while the forced source moves: 09:15:00 plus one hour and two seconds
  // is 10:15:02.
  rtc.override_seconds += 3600 + 2;
  EXPECT_EQ(pins.read_msb(kRtcReadTime, 3), (Bytes{0x10, 0x15, 0x02}));
}

TEST(Rtc, SnapshotOfTheHostSourceResumesFromTheSavedTime) {
  FakeHostClock host(kLeapDay, 100);
  gba::GbaRtc rtc;
  rtc.epoch_set = false;
  rtc.active = true;
  rtc.seed_boot_time();
  // A setting one day behind the source makes the saved time differ from the bare host time.
  rtc.offset_seconds = -kDay;
  rtc.status = 0x40;
  korvane::base::SnapshotWriter w;
  rtc.serialize(w);
  const Bytes body = w.take();
  ASSERT_EQ(body.size(), gba::GbaRtc::kSnapshotBytes);

  // The steady counter has an arbitrary start in another run. Loading must therefore tie the saved
  // time to the counter as it stands now; otherwise the 4900 counts between would appear as
  // elapsed time.
  FakeHostClock::steady = 5000;
  gba::GbaRtc loaded;
  loaded.epoch_set = false;
  korvane::base::SnapshotReader r(body.data(), body.size());
  loaded.deserialize(r);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(loaded.offset_seconds, 0) << "the offset is folded into the base";
  EXPECT_EQ(loaded.current_seconds(), kLeapDay - kDay);
  FakeHostClock::steady += 7;
  EXPECT_EQ(loaded.current_seconds(), kLeapDay - kDay + 7);
  EXPECT_TRUE(loaded.active);
  EXPECT_TRUE(loaded.seeded);
  EXPECT_EQ(loaded.status, 0x40u);

  korvane::base::SnapshotWriter again;
  // Back to the moment of loading. The bytes match the first body although the offset is now 0,
  // because the saved time is the sum of base and offset.
  FakeHostClock::steady -= 7;
  loaded.serialize(again);
  EXPECT_EQ(again.data, body);
}

// The saved time already holds the emulated cycles; loading it back into a
// machine whose emulated clock stands at the same count must not add them a
// second time.
TEST(Rtc, EmulatedClockReadsTheSavedTimeAfterABus0RoundTrip) {
  auto bus = korvane::test::make_bus();
  bus->rtc.active = true;
  // Base 0 plus 33554432 cycles is a clock showing two seconds.
  bus->rtc.set_emulated_clock(0, 33554432);
  RtcPins pins(bus->rtc);
  const Bytes before = pins.read_msb(kRtcReadDateTime, 7);
  ASSERT_EQ(before, (Bytes{0x70, 0x01, 0x01, 0x04, 0x12, 0x00, 0x02}));

  korvane::base::SnapshotWriter w;
  bus->serialize(w);
  const Bytes body = w.take();
  korvane::base::SnapshotReader r(body.data(), body.size());
  bus->deserialize(r);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(pins.read_msb(kRtcReadDateTime, 7), before);
  // One more second makes three. Had loading added the two seconds of cycles again, the clock
  // would stand at five here.
  bus->rtc.advance_emulated_clock(16777216);
  EXPECT_EQ(bus->rtc.current_seconds(), 3);
}

TEST(Rtc, SnapshotFieldsOutsideTheProtocolAreRefused) {
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  };
  // Each row replaces one byte of a good body. The source has byte count 3 and index 3, and an
  // index equal to the count is accepted. Index 4 is past it, and so is index 3 once the count is
  // lowered to 2. Count 8 exceeds the seven bytes of the longest register, and register numbers
  // end at 7.
  const Case cases[] = {
      {"state", 4, 4},
      {"bit index", 6, 8},
      {"byte index past count", 7, 4},
      {"byte count", 15, 2},
      {"byte count past data", 15, 8},
      {"register", 30, 8},
  };
  EmulatedClock source(kLeapDay);
  source.rtc.byte_count = 3;
  source.rtc.byte_index = 3;
  korvane::base::SnapshotWriter w;
  source.rtc.serialize(w);
  const Bytes good = w.take();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes body = good;
    body[c.at] = c.value;
    // Starts at its own time so that a partial load would show. A refused body must leave the
    // clock running as before, not reset it.
    EmulatedClock target(77);
    target.rtc.status = 0x40;
    korvane::base::SnapshotReader r(body.data(), body.size());
    target.rtc.deserialize(r);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(target.rtc.state, 0u);
    EXPECT_EQ(target.rtc.status, 0x40u);
    EXPECT_EQ(target.rtc.current_seconds(), 77);
  }
  // The unchanged body loads.
  EmulatedClock target(77);
  korvane::base::SnapshotReader r(good.data(), good.size());
  target.rtc.deserialize(r);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(target.rtc.byte_index, 3u);
}

TEST(Rtc, ShortSnapshotFailsTheReaderAndKeepsTheClock) {
  EmulatedClock source(kLeapDay);
  korvane::base::SnapshotWriter w;
  source.rtc.serialize(w);
  Bytes body = w.take();
  // Long enough to include the protocol fields altered in the test above, so a loader that applied
  // fields while still reading would already have changed the target.
  body.resize(40);
  EmulatedClock target(77);
  // The source was saved as active, which makes an early assignment of this flag visible.
  target.rtc.active = false;
  korvane::base::SnapshotReader r(body.data(), body.size());
  target.rtc.deserialize(r);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(target.rtc.active);
  EXPECT_EQ(target.rtc.current_seconds(), 77);
}

// ---------------------------------------------------------------------------
// Environment switches, each in a child process.

TEST(RtcEnv, EpochPinsTheClockWhileTheProgramRuns) {
  // The leading space and the trailing letter are tolerated; the number between them is used. The
  // callback runs in the child process and returns an empty string for success or the name of the
  // step that failed.
  EXPECT_EXIT(run_with_env({{"VELTRA_RTC_EPOCH", " 86400s"}, {"VELTRA_RTC_OFF", nullptr}},
                           [] {
                             gba::GbaRtc rtc;
                             if (!rtc.epoch_set || rtc.epoch_seconds != 86400)
                               return std::string("epoch not read");
                             const Bytes image = image_with_rtc_marker();
                             rtc.configure(image.data(), image.size());
                             RtcPins pins(rtc);
                             const Bytes expected = {0x70, 0x01, 0x02, 0x05, 0x12, 0x00, 0x00};
                             if (pins.read_msb(kRtcReadDateTime, 7) != expected)
                               return std::string("first read");
                             // Two seconds of the steady clock, without waiting for them.
                             static std::int64_t steady = 0;
                             // The lambdas capture nothing, so steady has to be static for them to
                             // reach it. later is static as well, because its address is handed
                             // over and must stay valid after this block.
                             static const korvane::platform::HostClock later{[] { return std::int64_t{1}; },
                                                                             [] { return steady; }};
                             // Read before the replacement below, while the value still comes from
                             // the clock that the first read used.
                             steady = korvane::platform::host_steady_seconds() + 2;
                             korvane::platform::replace_host_clock(&later);
                             if (pins.read_msb(kRtcReadDateTime, 7) != expected)
                               return std::string("clock moved");
                             return std::string();
                           }),
              testing::ExitedWithCode(0), "");
}

TEST(RtcEnv, EpochAcceptsASignAndRefusesText) {
  struct Case {
    const char* value;
    bool set;
    std::int64_t seconds;
  };
  // A refused value leaves epoch_set false, and the time is then not compared, since it would be
  // the host's. An accepted one is read directly because this clock is never seeded.
  const Case cases[] = {{"-3600", true, -3600}, {"+5", true, 5}, {"abc", false, 0}, {"", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EXIT(run_with_env({{"VELTRA_RTC_EPOCH", c.value}},
                             [&c] {
                               gba::GbaRtc rtc;
                               if (rtc.epoch_set != c.set) return std::string("epoch_set differs");
                               if (c.set && rtc.current_seconds() != c.seconds)
                                 return std::string("wrong time");
                               return std::string();
                             }),
                testing::ExitedWithCode(0), "");
  }
}

TEST(RtcEnv, OffSwitchKeepsTheClockAwayEvenWhenEmpty) {
  // Presence of the variable counts, not its content. The image does carry the marker, so only the
  // switch can keep the clock away.
  EXPECT_EXIT(run_with_env({{"VELTRA_RTC_OFF", ""}},
                           [] {
                             gba::GbaRtc rtc;
                             const Bytes image = image_with_rtc_marker();
                             rtc.configure(image.data(), image.size());
                             return std::string(rtc.active || rtc.seeded ? "clock present" : "");
                           }),
              testing::ExitedWithCode(0), "");
}

TEST(RtcEnv, TraceNamesEveryCommandAndEverySetting) {
  EXPECT_EXIT(
      run_with_env({{"VELTRA_TRACE_RTC", "1"}},
                   [] {
                     EmulatedClock clock;
                     // The constructor of EmulatedClock turned tracing off, so it is switched on
                     // again from the variable.
                     clock.rtc.trace = korvane::env::present("VELTRA_TRACE_RTC");
                     clock.pins.read_msb(kRtcReadDateTime, 7);
                     clock.pins.read(kRtcReadTime, BitOrder::LsbFirst, BitOrder::MsbFirst, 3);
                     // The trace shows the date as written, February 31, but the hour already
                     // converted: 0x81 is 1 PM, hence 13. The source stands at 0, so the offset
                     // equals the full time of March 2, 13:02:03, which is 1709384523.
                     clock.pins.write_msb(kRtcWriteDateTime, {0x24, 0x02, 0x31, 0x00, 0x81, 0x02, 0x03});
                     return std::string();
                   }),
      testing::ExitedWithCode(0),
      "^rtc: cmd reg=2 read len=7 msb\n"
      "rtc: cmd reg=3 read len=3 lsb\n"
      "rtc: cmd reg=2 write len=7 msb\n"
      "rtc: clock set to 2024-02-31 13:02:03 \\(offset 1709384523 s\\)\n$");
}

TEST(RtcEnv, TraceSwitchIsReadAtConstruction) {
  // An empty value is enough to turn tracing on.
  EXPECT_EXIT(run_with_env({{"VELTRA_TRACE_RTC", ""}},
                           [] {
                             gba::GbaRtc rtc;
                             return std::string(rtc.trace ? "" : "trace off");
                           }),
              testing::ExitedWithCode(0), "");
}

TEST(RtcEnv, GyroTestSwitchSetsTheSampleOnGyroCartridgesOnly) {
  struct Case {
    const char* code;
    const char* value;
    int sample;  // -1: the gyro is absent
    bool sweep;
  };
  // The number is added to a rest value of 1792 and the result limited to 4095, so 5000 gives
  // 4095. Prefixes select the base: -0x100 gives 1536, and 017 is octal 15. Text that is no number
  // leaves the rest value, while "sweep" starts at 512. The last row has a game code without a
  // gyro.
  const Case cases[] = {
      {"RZWE", "5000", 4095, false}, {"RZWJ", "-0x100", 1792 - 256, false}, {"RZWP", "017", 1792 + 15, false},
      {"RZWE", "tilt", 1792, false}, {"RZWE", "sweep", 512, true},          {"BPEE", "5000", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.value);
    EXPECT_EXIT(run_with_env({{"KORVANE_GYRO_TEST", c.value}},
                             [&c] {
                               const Bytes image = korvane::test::image_with_game_code(c.code);
                               gba::GbaGyro gyro;
                               gyro.configure(image.data(), image.size());
                               if (!gyro.active) return std::string(c.sample < 0 ? "" : "gyro absent");
                               if (c.sample < 0) return std::string("gyro present");
                               if (gyro.sweep != c.sweep) return std::string("sweep differs");
                               const int sample = gyro.capture_sample();
                               return sample == c.sample ? std::string() : "sample " + std::to_string(sample);
                             }),
                testing::ExitedWithCode(0), "");
  }
}

}  // namespace
