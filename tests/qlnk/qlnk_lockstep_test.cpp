#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qlnk/qlnk.h"
#include "qlnk/qlnk_protocol.h"
#include "qlnk/qlnk_session_internal.h"
#include "qlnk_test_net.h"
#include "qlnk_test_session.h"

namespace {

using qlnk_test::Bytes;
using qlnk_test::config;
using qlnk_test::feed;
using qlnk_test::make;
using qlnk_test::RawSocket;
using qlnk_test::SessionPtr;
using qlnk_test::ToyHost;
using qlnk_test::wire;

constexpr std::uint32_t kMagic = kQLnkMatchMagic;
constexpr std::uint32_t kMatch = 7;

Bytes start() {
  return wire([](auto o, auto c) { return qlnk_proto_encode_start(o, c, kMagic, kMatch, 0); });
}

Bytes delay_sync(std::uint8_t delay, std::uint32_t tick) {
  return wire(
      [&](auto o, auto c) { return qlnk_proto_encode_delay_sync(o, c, kMagic, kMatch, delay, tick); });
}

Bytes input(std::uint8_t slot, std::uint32_t tip, std::vector<QLnkInputSample> entries,
            std::uint16_t epoch = 0) {
  return wire([&](auto o, auto c) {
    return qlnk_proto_encode_input(o, c, kMagic, kMatch, slot, epoch, tip, entries.data(),
                                   static_cast<int>(entries.size()));
  });
}

QLnkInputSample pad(std::uint32_t tick, std::uint8_t value) {
  QLnkInputSample s{};
  s.tick = tick;
  s.length = 2;
  s.data[0] = value;
  s.present = 1;
  return s;
}

// Every INPUT the raw socket receives within `ms`, decoded.
std::vector<QLnkMsg> inputs_received(const RawSocket& raw, int ms = 100) {
  return qlnk_test::messages_received(raw, kMagic, QLNK_MSG_INPUT, ms);
}

Bytes confirm(std::uint8_t slot, std::uint32_t tick, std::uint32_t checksum) {
  return wire([&](auto o, auto c) {
    return qlnk_proto_encode_input_confirm(o, c, kMagic, kMatch, slot, 0, tick, checksum);
  });
}

// The row checksum of every INPUT_CONFIRM the raw socket receives within
// `ms`, by tick.
std::map<std::uint32_t, std::uint32_t> confirms_received(const RawSocket& raw, int ms = 30) {
  std::map<std::uint32_t, std::uint32_t> out;
  for (const QLnkMsg& m : qlnk_test::messages_received(raw, kMagic, QLNK_MSG_INPUT_CONFIRM, ms))
    out[m.confirm_tick] = m.confirm_row_checksum;
  return out;
}

std::vector<std::uint32_t> ticks_of(const std::vector<QLnkMsg>& msgs) {
  std::vector<std::uint32_t> ticks;
  for (const QLnkMsg& m : msgs)
    for (int i = 0; i < m.input_count; ++i) ticks.push_back(m.inputs[i].tick);
  return ticks;
}

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> r;
  for (std::uint32_t t = from; t <= to; ++t) r.push_back(t);
  return r;
}

// A two-slot client (seat 1, D = 2, R = 3) whose peer is a raw socket that
// plays seat 0; running after a START, on a stepped clock.
class QlnkLockstep : public ::testing::Test {
 protected:
  void SetUp() override {
    qlnk_os_test_set_monotonic_ms(now_);
    ASSERT_TRUE(peer_.ok());
    s_ = make(config(2, 1), host_);
    ASSERT_NE(s_, nullptr);
    ASSERT_EQ(qlnk_session_start_lan(s_.get(), "127.0.0.1:0", qlnk_test::loopback_text(peer_.port()).c_str()),
              0);
    feed(s_.get(), start());
    ASSERT_EQ(qlnk_session_is_running(s_.get()), 1);
  }
  void TearDown() override { qlnk_os_test_clear_monotonic(); }

  void tick_clock(std::int64_t ms = 10) {
    now_ += ms;
    qlnk_os_test_set_monotonic_ms(now_);
  }

  // Moves the session to `tick` with local samples through tick + D.
  void local_through(std::uint32_t tick) {
    for (; next_ <= tick; ++next_) {
      const std::uint32_t t = next_;
      qlnk_session_set_sim_tick(s_.get(), t);
      tick_clock();
      qlnk_session_prepare_local_tip(s_.get(), t);
    }
  }

  std::int64_t now_ = 100000;
  std::uint32_t next_ = 0;
  ToyHost host_{1};
  RawSocket peer_;
  SessionPtr s_;
};

TEST_F(QlnkLockstep, BundlesRepeatRecentTicksAndReachBackToWhatThePeerLacks) {
  local_through(9);
  feed(s_.get(), input(0, 12, {pad(0, 1)}));
  inputs_received(peer_, 50);
  local_through(10);
  std::vector<QLnkMsg> sent = inputs_received(peer_);
  EXPECT_EQ(ticks_of(sent), range(10, 12));

  // The peer says it holds only tick 0: the bundle reaches back 64 ticks.
  SessionPtr s = make(config(2, 1), host_);
  ASSERT_EQ(qlnk_session_start_lan(s.get(), "127.0.0.1:0", qlnk_test::loopback_text(peer_.port()).c_str()),
            0);
  feed(s.get(), start());
  feed(s.get(), input(0, 0, {pad(0, 1)}));
  s_ = std::move(s);
  next_ = 0;
  local_through(99);
  inputs_received(peer_, 50);
  local_through(100);
  sent = inputs_received(peer_);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].input_count, 21);
  EXPECT_EQ(sent[1].input_count, 21);
  EXPECT_EQ(sent[2].input_count, 21);
  EXPECT_EQ(sent[3].input_count, 1);
  EXPECT_EQ(ticks_of(sent), range(39, 102));
}

TEST_F(QlnkLockstep, TheFirstCopyOfAnInputWinsAndRingsWrapAt128) {
  feed(s_.get(), input(0, 0, {pad(5, 0xAA)}));
  feed(s_.get(), input(0, 0, {pad(5, 0xBB)}));
  QLnkInputSample got{};
  ASSERT_EQ(qlnk_session_peek_input(s_.get(), 0, 5, &got), 1);
  EXPECT_EQ(got.data[0], 0xAA);

  // Outside the running state every tick is taken; 3 and 131 share an entry.
  SessionPtr idle = make(config(2, 1), host_);
  feed(idle.get(), input(0, 0, {pad(3, 1)}));
  ASSERT_EQ(qlnk_session_peek_input(idle.get(), 0, 3, &got), 1);
  feed(idle.get(), input(0, 0, {pad(131, 2)}));
  EXPECT_EQ(qlnk_session_peek_input(idle.get(), 0, 3, &got), 0);
  ASSERT_EQ(qlnk_session_peek_input(idle.get(), 0, 131, &got), 1);
  EXPECT_EQ(got.data[0], 2);
}

TEST_F(QlnkLockstep, DelayChangesAreClampedAndSynchronised) {
  EXPECT_EQ(qlnk_session_request_delay_change(s_.get(), 2), 0);  // the committed value, nothing pending
  local_through(10);
  EXPECT_EQ(qlnk_session_request_delay_change(s_.get(), 25), 1);
  EXPECT_TRUE(s_->delay_pending);
  EXPECT_EQ(s_->pending_delay, 20);
  EXPECT_EQ(s_->pending_tick, 10u + 2 * 2 + 8);
  qlnk_session_set_sim_tick(s_.get(), 21);
  EXPECT_EQ(qlnk_session_committed_delay(s_.get()), 2);
  qlnk_session_advance(s_.get());
  EXPECT_EQ(qlnk_session_committed_delay(s_.get()), 20);

  // DELAY_SYNC from the host: only delays of 2 to 20 are taken.
  for (std::uint8_t bad : {1, 21, 200, 0}) {
    const std::uint64_t dropped = s_->untrusted_dropped;
    feed(s_.get(), delay_sync(bad, 100));
    EXPECT_EQ(qlnk_session_committed_delay(s_.get()), 20) << int(bad);
    EXPECT_FALSE(s_->delay_pending) << int(bad);
    EXPECT_EQ(s_->untrusted_dropped, dropped + 1);
  }
  feed(s_.get(), delay_sync(6, 100));
  EXPECT_TRUE(s_->delay_pending);
  EXPECT_EQ(s_->pending_delay, 6);
  feed(s_.get(), delay_sync(4, 1));  // already past: at once
  EXPECT_EQ(qlnk_session_committed_delay(s_.get()), 4);
  EXPECT_FALSE(s_->delay_pending);
}

TEST_F(QlnkLockstep, TheHostTakesNoStartOrDelaySyncAndAPeerSpeaksOnlyForItsSeat) {
  ToyHost h0;
  SessionPtr host = make(config(2, 0), h0);
  ASSERT_EQ(qlnk_session_start_lan(host.get(), "127.0.0.1:0", ""), 0);
  feed(host.get(), start());
  feed(host.get(), delay_sync(5, 0));
  EXPECT_EQ(qlnk_session_is_running(host.get()), 0);
  EXPECT_EQ(qlnk_session_committed_delay(host.get()), 2);
  EXPECT_EQ(host->untrusted_dropped, 2u);

  // The peer of a two-slot session speaks only for its own seat.
  feed(s_.get(), wire([](auto o, auto c) { return qlnk_proto_encode_bye(o, c, kMagic, kMatch, 5); }));
  EXPECT_EQ(qlnk_session_peer_gone_mask(s_.get()), 0u);
  EXPECT_EQ(qlnk_session_peer_disconnected(s_.get(), 0), 0);
  feed(s_.get(), input(1, 0, {pad(3, 9)}));  // claims the receiver's own seat
  EXPECT_EQ(qlnk_session_peek_input(s_.get(), 0, 3, nullptr), 0);
  EXPECT_EQ(s_->untrusted_dropped, 2u);
}

TEST_F(QlnkLockstep, AfterAHardResyncTheOldEpochIsDroppedAndNothingIsSentUntilPrimed) {
  local_through(5);
  qlnk_session_hard_resync(s_.get());
  EXPECT_EQ(qlnk_session_sim_tick(s_.get()), 0u);
  feed(s_.get(), input(0, 0, {pad(0, 7)}, 0));
  EXPECT_EQ(qlnk_session_peek_input(s_.get(), 0, 0, nullptr), 0);
  inputs_received(peer_, 30);
  for (int i = 0; i < 5; ++i) {
    tick_clock();
    qlnk_session_pump(s_.get());
  }
  EXPECT_TRUE(inputs_received(peer_, 50).empty());
  const std::uint8_t neutral[2] = {0, 0};
  qlnk_session_prime_delay_inputs(s_.get(), neutral, 2);
  const std::vector<QLnkMsg> sent = inputs_received(peer_);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].input_epoch, 1);
  EXPECT_EQ(ticks_of(sent), range(0, 1));
  feed(s_.get(), input(0, 0, {pad(0, 7)}, 1));
  EXPECT_EQ(qlnk_session_peek_input(s_.get(), 0, 0, nullptr), 1);
}

TEST_F(QlnkLockstep, ATickThePeerLacksIsResentUntilItsGapFreeAcknowledgementPassesIt) {
  local_through(40);
  feed(s_.get(), input(0, 39, {pad(0, 1)}));  // holds everything but 40 onwards
  inputs_received(peer_, 30);
  for (std::uint32_t t = 41; t <= 60; ++t) {
    local_through(t);
    const std::vector<std::uint32_t> ticks = ticks_of(inputs_received(peer_, 30));
    ASSERT_FALSE(ticks.empty()) << t;
    EXPECT_EQ(ticks.front(), 40u) << t;
  }
  feed(s_.get(), input(0, 45, {pad(0, 1)}));
  local_through(61);
  const std::vector<std::uint32_t> ticks = ticks_of(inputs_received(peer_, 30));
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.front(), 46u);
  // An acknowledgement never goes back, and "none" replaces nothing.
  feed(s_.get(), input(0, 30, {pad(0, 1)}));
  feed(s_.get(), input(0, kQLnkNoTick, {pad(0, 1)}));
  EXPECT_EQ(s_->acks[0], 45u);
}

// A peer that admitted its last tick and stops asking (a match at its
// checkpoint boundary) must still repair a lost confirm of that tick.
TEST_F(QlnkLockstep, ThePumpRepeatsHeldConfirmsOnceAdmissionIsIdle) {
  feed(s_.get(), input(0, kQLnkNoTick, {pad(0, 1), pad(1, 1), pad(2, 1), pad(3, 1)}));
  EXPECT_EQ(qlnk_session_try_admit(s_.get(), 0), 0);
  EXPECT_EQ(s_->stall_code, QLNK_STALL_WAIT_CONFIRM);
  const std::map<std::uint32_t, std::uint32_t> sent = confirms_received(peer_);
  ASSERT_EQ(sent.count(0), 1u);
  feed(s_.get(), confirm(0, 0, sent.at(0)));
  ASSERT_EQ(qlnk_session_try_admit(s_.get(), 0), 1);
  qlnk_session_advance(s_.get());
  confirms_received(peer_);

  tick_clock(10);  // not idle long enough yet
  qlnk_session_pump(s_.get());
  EXPECT_EQ(confirms_received(peer_).count(0), 0u);
  tick_clock(15);
  qlnk_session_pump(s_.get());
  const std::map<std::uint32_t, std::uint32_t> again = confirms_received(peer_);
  ASSERT_EQ(again.count(0), 1u);
  EXPECT_EQ(again.at(0), sent.at(0));
  tick_clock(5);  // each confirm at the idle pace only
  qlnk_session_pump(s_.get());
  EXPECT_EQ(confirms_received(peer_).count(0), 0u);
}

// Real sessions over loopback, pumped in turn.
TEST(QlnkLockstepPeers, RowsThatDifferStopBothPeersAtThatTick) {
  ToyHost h0{0}, h1{1};
  SessionPtr a = make(config(2, 0), h0);
  SessionPtr b = make(config(2, 1), h1);
  ASSERT_EQ(qlnk_session_start_lan(a.get(), "127.0.0.1:0", ""), 0);
  ASSERT_EQ(qlnk_session_start_lan(b.get(), "127.0.0.1:0", qlnk_test::port_text(a.get()).c_str()), 0);
  // b holds a forged copy of seat 0's tick 5 before the real one arrives.
  feed(b.get(), input(0, 0, {pad(5, 0x5A)}));
  ASSERT_TRUE(qlnk_test::run_lockstep({a.get(), b.get()}, 20, 5000, [&] {
    return a->stall_code == QLNK_STALL_DESYNC && b->stall_code == QLNK_STALL_DESYNC;
  }));
  EXPECT_EQ(qlnk_session_sim_tick(a.get()), 5u);
  EXPECT_EQ(qlnk_session_sim_tick(b.get()), 5u);
  std::uint32_t tick = 0, local = 0, peer = 0;
  ASSERT_EQ(qlnk_session_input_desync(a.get(), &tick, &local, &peer), 1);
  EXPECT_EQ(tick, 5u);
  std::uint32_t btick = 0, blocal = 0, bpeer = 0;
  ASSERT_EQ(qlnk_session_input_desync(b.get(), &btick, &blocal, &bpeer), 1);
  EXPECT_EQ(btick, 5u);
  EXPECT_EQ(local, bpeer);
  EXPECT_EQ(peer, blocal);
  EXPECT_NE(local, peer);
  EXPECT_EQ(qlnk_session_try_admit(a.get(), 5), 0);
  EXPECT_EQ(a->stall_code, QLNK_STALL_DESYNC);
  EXPECT_EQ(h0.ticks.size(), 5u);
}

TEST(QlnkLockstepPeers, ASlotOutsideTheMaskIsNeutralAndNeverWaitedFor) {
  ToyHost h0{0}, h1{1};
  SessionPtr a = make(config(3, 0, 2, 0b011), h0);
  SessionPtr b = make(config(3, 1, 2, 0b011), h1);
  ASSERT_EQ(qlnk_session_start_lan(a.get(), "127.0.0.1:0", ""), 0);
  ASSERT_EQ(qlnk_session_start_lan(b.get(), "127.0.0.1:0", qlnk_test::port_text(a.get()).c_str()), 0);
  ASSERT_TRUE(qlnk_test::run_lockstep({a.get(), b.get()}, 30));
  EXPECT_EQ(h0.rowsum, h1.rowsum);
  ASSERT_GE(h0.rows.size(), 30u);
  for (std::size_t i = 0; i < 30; ++i) {
    ASSERT_EQ(h0.rows[i].size(), 3u);
    EXPECT_EQ(h0.rows[i][2].length, 0);
    EXPECT_EQ(h0.rows[i][2].present, 1);
    EXPECT_EQ(h0.ticks[i], i);
  }
  // Past the neutral delay ticks the rows carry both seats' pads.
  EXPECT_EQ(h0.rows[10][1].data[0], static_cast<std::uint8_t>(ToyHost::pad(1, 8, 1)));
}

}  // namespace
