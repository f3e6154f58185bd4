#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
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
using qlnk_test::make;
using qlnk_test::RawSocket;
using qlnk_test::SessionPtr;
using qlnk_test::ToyHost;

constexpr std::uint32_t kMagic = kQLnkMatchMagic;
constexpr std::uint32_t kMatch = 7;

Bytes wire(const std::function<int(std::uint8_t*, std::size_t)>& encode) {
  return qlnk_test::wire(encode, 1300);
}

// Bytes from a fixed seed.
Bytes blob(std::size_t size, std::uint32_t seed) {
  Bytes b(size);
  std::uint32_t x = seed;
  for (std::uint8_t& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

// The STATE_ACK counts the raw socket receives within `ms`.
std::vector<std::uint32_t> acks_received(const RawSocket& raw, int ms = 50) {
  std::vector<std::uint32_t> out;
  for (const QLnkMsg& m : qlnk_test::messages_received(raw, kMagic, QLNK_MSG_STATE_ACK, ms))
    out.push_back(m.state_acked_bytes);
  return out;
}

// The offsets of the STATE_CHUNKs the raw socket receives within `ms`.
std::vector<std::uint32_t> chunks_received(const RawSocket& raw, int ms = 50) {
  std::vector<std::uint32_t> out;
  for (const QLnkMsg& m : qlnk_test::messages_received(raw, kMagic, QLNK_MSG_STATE_CHUNK, ms, 10000))
    out.push_back(m.chunk_offset);
  return out;
}

// A two-slot session whose peer is a raw socket, running on the stepped
// clock: seat 1 (a receiver of host ops) or seat 0 (the host).
class QlnkStateTransfer : public ::testing::Test {
 protected:
  void open(std::uint8_t seat) {
    qlnk_os_test_set_monotonic_ms(now_);
    ASSERT_TRUE(peer_.ok());
    s_ = make(config(2, seat), host_);
    ASSERT_EQ(qlnk_session_start_lan(s_.get(), "127.0.0.1:0", qlnk_test::loopback_text(peer_.port()).c_str()),
              0);
    if (seat == 1) {
      feed(wire([](auto o, auto c) { return qlnk_proto_encode_start(o, c, kMagic, kMatch, 0); }));
    } else {
      feed(wire([](auto o, auto c) { return qlnk_proto_encode_ready(o, c, kMagic, kMatch, 1); }));
      qlnk_session_pump(s_.get());
    }
    ASSERT_EQ(qlnk_session_is_running(s_.get()), 1);
  }
  void TearDown() override { qlnk_os_test_clear_monotonic(); }
  void feed(const Bytes& b) { qlnk_session_dispatch_datagram(s_.get(), b.data(), b.size(), -1); }
  void step(std::int64_t ms = 10) { qlnk_os_test_set_monotonic_ms(now_ += ms); }

  // The host's messages of a transfer of `data` (id 1, op 4).
  Bytes begin(const Bytes& data, std::uint32_t id = 1) {
    const std::uint32_t sum = qlnk_proto_checksum(data.data(), data.size());
    return wire([&](auto o, auto c) {
      return qlnk_proto_encode_state_begin(o, c, kMagic, kMatch, 0, 4, 9, id,
                                           static_cast<std::uint32_t>(data.size()), sum);
    });
  }
  Bytes chunk(const Bytes& data, std::uint32_t offset, std::uint32_t length, std::uint32_t id = 1) {
    return wire([&](auto o, auto c) {
      return qlnk_proto_encode_state_chunk(o, c, kMagic, kMatch, 0, id, offset, data.data() + offset, length);
    });
  }
  Bytes ack(std::uint32_t id, std::uint32_t count) {
    return wire(
        [&](auto o, auto c) { return qlnk_proto_encode_state_ack(o, c, kMagic, kMatch, 1, id, count); });
  }

  std::int64_t now_ = 500000;
  ToyHost host_{0};
  RawSocket peer_;
  SessionPtr s_;
};

TEST_F(QlnkStateTransfer, WhoMayBeginWhatAndHowLarge) {
  open(0);
  const Bytes big(8388609, 0x11);
  EXPECT_EQ(qlnk_session_state_begin(s_.get(), 5, 0, big.data(), 100), -1);  // op 5 is not the host's
  EXPECT_EQ(qlnk_session_state_begin(s_.get(), 4, 0, big.data(), 8388609), -1);
  EXPECT_EQ(qlnk_session_state_begin(s_.get(), 4, 0, big.data(), 0), -1);
  ASSERT_EQ(qlnk_session_state_begin(s_.get(), 4, 0, big.data(), 8388608), 0);
  EXPECT_EQ(s_->out.size, 8388608u);
  EXPECT_EQ(qlnk_session_state_begin(s_.get(), 4, 0, big.data(), 10), -1);  // one is open
  EXPECT_EQ(qlnk_session_try_admit(s_.get(), 0), 0);
  EXPECT_EQ(s_->stall_code, QLNK_STALL_STATE_XFER);
  qlnk_session_state_finish_from(s_.get(), -1, 0);
  EXPECT_FALSE(s_->transfer_hold);

  ToyHost h1(1);
  SessionPtr client = make(config(2, 1), h1);
  qlnk_session_dispatch_datagram(client.get(), nullptr, 0, -1);
  const Bytes st = wire([](auto o, auto c) { return qlnk_proto_encode_start(o, c, kMagic, kMatch, 0); });
  qlnk_session_dispatch_datagram(client.get(), st.data(), st.size(), -1);
  EXPECT_EQ(qlnk_session_state_begin(client.get(), 4, 0, big.data(), 10), -1);
}

TEST_F(QlnkStateTransfer, TheReceiverAcknowledgesTheGapFreePrefix) {
  open(1);
  const Bytes data = blob(1121, 1);
  feed(begin(data));
  EXPECT_EQ(acks_received(peer_), std::vector<std::uint32_t>{0});
  EXPECT_TRUE(s_->transfer_hold);
  step();
  feed(chunk(data, 0, 1120));
  EXPECT_EQ(acks_received(peer_), std::vector<std::uint32_t>{1120});
  step();
  feed(chunk(data, 1120, 1));
  EXPECT_EQ(acks_received(peer_), std::vector<std::uint32_t>{1121});
  const std::uint8_t* got = nullptr;
  std::uint64_t size = 0;
  int from = -1;
  std::uint8_t value = 0;
  ASSERT_EQ(qlnk_session_state_take_ready_from(s_.get(), &from, nullptr, &value, &got, &size), 1);
  EXPECT_EQ(from, 0);
  EXPECT_EQ(value, 9);
  ASSERT_EQ(size, 1121u);
  EXPECT_EQ(std::memcmp(got, data.data(), size), 0);

  // Out of order: held, but the count covers only the prefix.
  const Bytes three = blob(3000, 2);
  feed(begin(three, 2));
  acks_received(peer_);
  step();
  feed(chunk(three, 2240, 760, 2));
  EXPECT_EQ(acks_received(peer_), std::vector<std::uint32_t>{0});
  step();
  feed(chunk(three, 0, 1120, 2));
  EXPECT_EQ(acks_received(peer_), std::vector<std::uint32_t>{1120});
  step();
  feed(chunk(three, 1120, 1120, 2));
  EXPECT_EQ(acks_received(peer_), std::vector<std::uint32_t>{3000});
  EXPECT_EQ(qlnk_session_state_inbound_mask(s_.get()), 1u);
}

TEST_F(QlnkStateTransfer, AFinishedTransferIsAcknowledgedAgainInFull) {
  open(1);
  const Bytes data = blob(2240, 3);
  feed(begin(data));
  feed(chunk(data, 0, 1120));
  step();
  feed(chunk(data, 1120, 1120));
  acks_received(peer_);
  ASSERT_EQ(qlnk_session_state_take_ready(s_.get(), nullptr, nullptr, nullptr, nullptr), 1);
  qlnk_session_state_finish(s_.get(), 0);
  EXPECT_EQ(qlnk_session_state_inbound_mask(s_.get()), 0u);
  EXPECT_FALSE(s_->transfer_hold);
  // The final acknowledgement was lost; the sender repeats itself.
  feed(begin(data));
  EXPECT_EQ(acks_received(peer_), std::vector<std::uint32_t>{2240});
  step(25);
  feed(chunk(data, 1120, 1120));
  EXPECT_EQ(acks_received(peer_), std::vector<std::uint32_t>{2240});
  feed(chunk(data, 1120, 1120));  // within 20 ms: not again
  EXPECT_TRUE(acks_received(peer_).empty());
  EXPECT_EQ(qlnk_session_state_inbound_mask(s_.get()), 0u);
}

TEST_F(QlnkStateTransfer, AMisplacedOrShortChunkIsIgnored) {
  open(1);
  const Bytes data = blob(2240, 4);
  feed(begin(data));
  acks_received(peer_);
  step();
  feed(chunk(data, 1, 1120));
  feed(chunk(data, 0, 1));
  feed(chunk(data, 1120, 1000));
  EXPECT_EQ(s_->in[0].through, 0u);
  EXPECT_EQ(s_->in[0].chunks[0], 0);
  EXPECT_TRUE(acks_received(peer_).empty());
}

TEST_F(QlnkStateTransfer, AWrongPassIsAskedForAgainAndTheSecondPassVerifies) {
  open(1);
  const Bytes data = blob(2240, 5);
  Bytes bad = data;
  bad[1500] ^= 0xFF;
  feed(begin(data));
  acks_received(peer_);
  step();
  feed(chunk(data, 0, 1120));
  step();
  feed(chunk(bad, 1120, 1120));
  std::vector<std::uint32_t> acks = acks_received(peer_);
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back(), 0u);
  EXPECT_EQ(qlnk_session_state_take_ready(s_.get(), nullptr, nullptr, nullptr, nullptr), 0);
  step();
  feed(chunk(data, 0, 1120));
  step();
  feed(chunk(data, 1120, 1120));
  acks = acks_received(peer_);
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back(), 2240u);
  const std::uint8_t* got = nullptr;
  std::uint64_t size = 0;
  ASSERT_EQ(qlnk_session_state_take_ready(s_.get(), nullptr, nullptr, &got, &size), 1);
  EXPECT_EQ(std::memcmp(got, data.data(), 2240), 0);
}

TEST_F(QlnkStateTransfer, AnAcknowledgementOfZeroRestartsTheSender) {
  open(0);
  const Bytes data = blob(2240, 6);
  ASSERT_EQ(qlnk_session_state_begin(s_.get(), 4, 0, data.data(), data.size()), 0);
  EXPECT_EQ(chunks_received(peer_), (std::vector<std::uint32_t>{0, 1120}));
  const std::uint32_t id = s_->out.id;
  feed(ack(id, 1120));
  qlnk_session_pump(s_.get());
  EXPECT_TRUE(chunks_received(peer_).empty());  // nothing is due yet
  feed(ack(id, 0));
  qlnk_session_pump(s_.get());
  EXPECT_EQ(chunks_received(peer_), (std::vector<std::uint32_t>{0, 1120}));
  feed(ack(id, 2240));
  EXPECT_EQ(qlnk_session_state_pending_receivers(s_.get()), 0u);
  int slot = -1;
  ASSERT_EQ(qlnk_session_state_take_ready_from(s_.get(), &slot, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(slot, 0);
}

TEST(QlnkStateTransferHub, OnlyTheHostOpensTransfersAndProbesOnAnotherSeat) {
  ToyHost h1(1);
  const QLnkSessionConfig c = config(3, 1);
  const QLnkSessionHost t = h1.table();
  SessionPtr seat1(qlnk_session_create(&c, &t));
  auto feed = [&](const Bytes& b) { qlnk_session_dispatch_datagram(seat1.get(), b.data(), b.size(), -1); };
  feed(wire([](auto o, auto c2) { return qlnk_proto_encode_start(o, c2, kMagic, kMatch, 0); }));
  ASSERT_EQ(qlnk_session_is_running(seat1.get()), 1);
  feed(wire([](auto o, auto c2) {
    return qlnk_proto_encode_state_begin(o, c2, kMagic, kMatch, 2, 4, 0, 1, 5000, 1);
  }));
  feed(wire([](auto o, auto c2) {
    return qlnk_proto_encode_state_probe_ex(o, c2, kMagic, kMatch, 2, 2, 0, 7, 8, 0);
  }));
  EXPECT_EQ(qlnk_session_state_inbound_mask(seat1.get()), 0u);
  EXPECT_EQ(seat1->in[2].buffer, nullptr);
  EXPECT_FALSE(seat1->probe.open);
  EXPECT_FALSE(seat1->transfer_hold);
  // From the host, the same messages are taken.
  feed(wire([](auto o, auto c2) {
    return qlnk_proto_encode_state_probe_ex(o, c2, kMagic, kMatch, 0, 2, 0, 7, 8, 0);
  }));
  EXPECT_EQ(qlnk_session_state_probe_pending(seat1.get(), nullptr, nullptr, nullptr, nullptr), 1);
}

TEST(QlnkStateTransferHub, AProbeWithOneNoIsAnsweredNoAndNotCompleted) {
  ToyHost h[3] = {ToyHost(0), ToyHost(1), ToyHost(2)};
  SessionPtr hub = make(config(3, 0), h[0]);
  SessionPtr a = make(config(3, 1), h[1]);
  SessionPtr b = make(config(3, 2), h[2]);
  ASSERT_EQ(qlnk_session_start_lan_hub(hub.get(), "127.0.0.1:0"), 0);
  ASSERT_EQ(qlnk_session_start_lan(a.get(), "127.0.0.1:0", qlnk_test::port_text(hub.get()).c_str()), 0);
  ASSERT_EQ(qlnk_session_start_lan(b.get(), "127.0.0.1:0", qlnk_test::port_text(hub.get()).c_str()), 0);
  const std::vector<QLnkSession*> all = {hub.get(), a.get(), b.get()};
  ASSERT_TRUE(qlnk_test::pump_until(all, [&] {
    return qlnk_session_is_running(hub.get()) && qlnk_session_is_running(a.get()) &&
           qlnk_session_is_running(b.get());
  }));
  ASSERT_EQ(qlnk_session_state_probe(hub.get(), 2, 1, 4096, 0xFEED), 0);
  EXPECT_EQ(qlnk_session_state_probe(a.get(), 2, 1, 4096, 0xFEED), -1);  // host only
  ASSERT_TRUE(qlnk_test::pump_until(all, [&] {
    return qlnk_session_state_probe_pending(a.get(), nullptr, nullptr, nullptr, nullptr) &&
           qlnk_session_state_probe_pending(b.get(), nullptr, nullptr, nullptr, nullptr);
  }));
  ASSERT_EQ(qlnk_session_state_probe_reply(a.get(), 1), 0);
  ASSERT_EQ(qlnk_session_state_probe_reply(b.get(), 0), 0);
  int ok = -1;
  ASSERT_TRUE(
      qlnk_test::pump_until(all, [&] { return qlnk_session_state_probe_take_reply(hub.get(), &ok) == 1; }));
  EXPECT_EQ(ok, 0);
  int one = -1;
  ASSERT_EQ(qlnk_session_state_probe_take_reply_from(hub.get(), 1, &one), 1);
  EXPECT_EQ(one, 1);
  qlnk_session_state_probe_finish(hub.get());
  EXPECT_FALSE(hub->transfer_hold);
  // No STATE_PROBE_DONE went out: the seat that said yes still repeats it.
  const std::int64_t until = qlnk_os_monotonic_ms() + 150;
  qlnk_test::pump_until(all, [&] { return qlnk_os_monotonic_ms() > until; });
  EXPECT_TRUE(a->probe.open);
  EXPECT_TRUE(a->probe.repeat);
  EXPECT_EQ(qlnk_session_state_busy(a.get()), 1);
}

}  // namespace
