#include "qlnk/qlnk_transport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "qlnk/qlnk_protocol.h"
#include "qlnk_test_net.h"

namespace {

using qlnk_test::Bytes;
using qlnk_test::RawSocket;
using qlnk_test::transport_receive;

constexpr std::uint32_t kMagic = kQLnkMatchMagic;
constexpr std::uint32_t kMatch = 7;

Bytes ready(std::uint8_t slot, std::uint32_t match = kMatch) {
  Bytes b(64);
  b.resize(static_cast<std::size_t>(qlnk_proto_encode_ready(b.data(), b.size(), kMagic, match, slot)));
  return b;
}

Bytes input_from(std::uint8_t slot, std::uint32_t tick) {
  QLnkInputSample s{};
  s.tick = tick;
  s.length = 2;
  s.data[0] = slot;
  s.present = 1;
  Bytes b(64);
  b.resize(static_cast<std::size_t>(
      qlnk_proto_encode_input(b.data(), b.size(), kMagic, kMatch, slot, 0, 0, &s, 1)));
  return b;
}

class QlnkTransport : public ::testing::Test {
 protected:
  void SetUp() override { qlnk_transport_init(&t_); }
  void TearDown() override { qlnk_transport_shutdown(&t_); }

  // A hub with three bound seats: a as slot 1, b as slot 2, c as slot 3.
  void start_hub_with_three_seats() {
    ASSERT_TRUE(a_.ok() && b_.ok() && c_.ok() && d_.ok());
    ASSERT_EQ(qlnk_transport_start_lan_hub(&t_, "127.0.0.1:0", kMagic, kMatch), 0);
    port_ = qlnk_transport_local_port(&t_);
    ASSERT_NE(port_, 0);
    const RawSocket* seats[] = {&a_, &b_, &c_};
    for (std::uint8_t slot = 1; slot <= 3; ++slot) {
      seats[slot - 1]->send_to(port_, ready(slot));
      ASSERT_EQ(transport_receive(&t_), ready(slot));
      EXPECT_EQ(qlnk_transport_last_slot(&t_), slot);
    }
    // The seats bound earlier heard the later ones' READY.
    EXPECT_EQ(a_.receive(), ready(2));
    EXPECT_EQ(a_.receive(), ready(3));
    EXPECT_EQ(b_.receive(), ready(3));
    ASSERT_EQ(qlnk_transport_hub_dropped(&t_), 0u);
  }

  // Sends `bad` from `from`, then a valid sentinel from a: the hub returns
  // the sentinel first, b and c hear the sentinel first, and one more
  // datagram was dropped.
  void expect_dropped(const RawSocket& from, const Bytes& bad, const char* what) {
    SCOPED_TRACE(what);
    const std::uint64_t dropped = qlnk_transport_hub_dropped(&t_);
    from.send_to(port_, bad);
    const Bytes sentinel = input_from(1, ++sentinel_tick_);
    a_.send_to(port_, sentinel);
    EXPECT_EQ(transport_receive(&t_), sentinel);
    EXPECT_EQ(qlnk_transport_last_slot(&t_), 1);
    EXPECT_EQ(c_.receive(), sentinel);
    EXPECT_EQ(b_.receive(), sentinel);
    EXPECT_EQ(qlnk_transport_hub_dropped(&t_), dropped + 1);
  }

  QLnkTransport t_;
  RawSocket a_, b_, c_, d_;
  std::uint16_t port_ = 0;
  std::uint32_t sentinel_tick_ = 100;
};

TEST_F(QlnkTransport, StartRefusesBadAddressesAndLeavesTheTransportClosed) {
  EXPECT_EQ(qlnk_transport_start_lan(&t_, "127.0.0.1:0", "127.0.0.1:0"), -1);
  EXPECT_EQ(t_.kind, QLNK_TRANSPORT_CLOSED);
  EXPECT_EQ(t_.socket, kQLnkInvalidSocket);
  EXPECT_EQ(qlnk_transport_start_lan(&t_, "127.0.0.1", nullptr), -1);
  EXPECT_EQ(qlnk_transport_start_lan(&t_, "127.0.0.1:0", "nowhere"), -1);
  EXPECT_EQ(qlnk_transport_start_lan(&t_, nullptr, nullptr), -1);
  EXPECT_EQ(qlnk_transport_start_lan_hub(&t_, "no-such-host.invalid:1", kMagic, kMatch), -1);
  EXPECT_EQ(t_.kind, QLNK_TRANSPORT_CLOSED);

  std::uint8_t buf[16];
  EXPECT_EQ(qlnk_transport_recv(&t_, buf, sizeof buf), 0);
  EXPECT_EQ(qlnk_transport_send(&t_, buf, sizeof buf), -1);
  EXPECT_EQ(qlnk_transport_recv(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(qlnk_transport_recv(&t_, buf, 0), -1);
  EXPECT_EQ(qlnk_transport_send(&t_, buf, 0), -1);
  qlnk_transport_init(nullptr);
  qlnk_transport_shutdown(nullptr);
  qlnk_transport_accept_pending_peer(nullptr);
}

TEST_F(QlnkTransport, FixedPeerLinkTalksOnlyToItsPeer) {
  RawSocket peer;
  RawSocket stranger;
  ASSERT_TRUE(peer.ok() && stranger.ok());
  ASSERT_EQ(qlnk_transport_start_lan(&t_, "127.0.0.1:0", qlnk_test::loopback_text(peer.port()).c_str()), 0);
  const std::uint16_t port = qlnk_transport_local_port(&t_);
  ASSERT_NE(port, 0);

  stranger.send_to(port, ready(1));
  peer.send_to(port, ready(2));
  EXPECT_EQ(transport_receive(&t_), ready(2));
  EXPECT_EQ(qlnk_transport_send(&t_, ready(3).data(), 18), 18);
  EXPECT_EQ(peer.receive(), ready(3));
}

TEST_F(QlnkTransport, LearningLinkHearsAnyoneUntilItAcceptsOne) {
  RawSocket a;
  RawSocket b;
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(qlnk_transport_start_lan(&t_, "127.0.0.1:0", ""), 0);
  const std::uint16_t port = qlnk_transport_local_port(&t_);
  EXPECT_EQ(t_.learn, 1u);

  const Bytes hello = ready(1);
  EXPECT_EQ(qlnk_transport_send(&t_, hello.data(), hello.size()), -1);  // nobody to send to yet
  b.send_to(port, ready(2));
  EXPECT_EQ(transport_receive(&t_), ready(2));
  a.send_to(port, ready(1));
  EXPECT_EQ(transport_receive(&t_), ready(1));
  EXPECT_EQ(qlnk_transport_send(&t_, hello.data(), hello.size()), -1);

  // The session validated a's datagram: a becomes the peer.
  qlnk_transport_accept_pending_peer(&t_);
  EXPECT_EQ(t_.has_peer, 1u);
  b.send_to(port, ready(4));
  a.send_to(port, ready(5));
  EXPECT_EQ(transport_receive(&t_), ready(5));
  EXPECT_EQ(qlnk_transport_send(&t_, hello.data(), hello.size()), 18);
  EXPECT_EQ(a.receive(), hello);
  EXPECT_TRUE(b.receive(50).empty());
}

TEST_F(QlnkTransport, HubRelaysAValidDatagramToTheOtherSeatsOnly) {
  start_hub_with_three_seats();
  const Bytes from_b = input_from(2, 1);
  b_.send_to(port_, from_b);
  EXPECT_EQ(transport_receive(&t_), from_b);
  EXPECT_EQ(qlnk_transport_last_slot(&t_), 2);
  EXPECT_EQ(a_.receive(), from_b);
  EXPECT_EQ(c_.receive(), from_b);

  // The hub's own send goes to every bound seat; b's next datagram is that
  // one, not its own come back.
  const Bytes own = ready(0);
  EXPECT_EQ(qlnk_transport_send(&t_, own.data(), own.size()), 18);
  EXPECT_EQ(b_.receive(), own);
  EXPECT_EQ(a_.receive(), own);
  EXPECT_EQ(c_.receive(), own);
  EXPECT_TRUE(d_.receive(50).empty());
}

TEST_F(QlnkTransport, HubDropsAndCountsWhatIsInvalidOrSpeaksForAnotherSeat) {
  start_hub_with_three_seats();
  Bytes bad_sum = input_from(1, 1);
  bad_sum[20] ^= 0x40;
  expect_dropped(a_, bad_sum, "a bad checksum");
  expect_dropped(a_, ready(1, kMatch + 1), "another match number");
  const Bytes whole = ready(1);
  expect_dropped(a_, Bytes(whole.begin(), whole.begin() + 13), "13 bytes");
  expect_dropped(d_, input_from(2, 1), "a second address claiming bound slot 2");
  expect_dropped(d_, ready(0), "a claim of slot 0");
  expect_dropped(d_, ready(8), "a claim of slot 8");
  expect_dropped(a_, input_from(3, 1), "a bound address claiming another bound slot");
  expect_dropped(a_, ready(5), "a bound address claiming a free slot");
  Bytes start(64);
  start.resize(
      static_cast<std::size_t>(qlnk_proto_encode_start(start.data(), start.size(), kMagic, kMatch, 0)));
  expect_dropped(a_, start, "START");
  Bytes delay(64);
  delay.resize(static_cast<std::size_t>(
      qlnk_proto_encode_delay_sync(delay.data(), delay.size(), kMagic, kMatch, 3, 50)));
  expect_dropped(a_, delay, "DELAY_SYNC");

  // Nothing was learned from the refused datagrams: slot 2 is still b's and
  // d reaches nobody.
  const Bytes from_b = input_from(2, 9);
  b_.send_to(port_, from_b);
  EXPECT_EQ(transport_receive(&t_), from_b);
  EXPECT_EQ(a_.receive(), from_b);
  const Bytes own = ready(0);
  EXPECT_EQ(qlnk_transport_send(&t_, own.data(), own.size()), 18);
  EXPECT_TRUE(d_.receive(50).empty());
  for (int s = 4; s < 8; ++s) EXPECT_EQ(t_.known[s], 0u) << s;
  EXPECT_EQ(t_.known[0], 0u);
}

TEST_F(QlnkTransport, HubWithNobodyBoundSendsNothing) {
  ASSERT_EQ(qlnk_transport_start_lan_hub(&t_, "127.0.0.1:0", kMagic, kMatch), 0);
  const Bytes own = ready(0);
  EXPECT_EQ(qlnk_transport_send(&t_, own.data(), own.size()), 0);
  EXPECT_EQ(t_.hub, 1u);
  EXPECT_EQ(t_.learn, 0u);
  EXPECT_EQ(t_.has_peer, 0u);
}

// In-memory callback links for the ICE hub: one inbox and one outbox each.
struct Link {
  std::deque<Bytes> inbox;
  std::vector<Bytes> sent;
};

int link_send(void* link, const std::uint8_t* data, std::size_t length) {
  static_cast<Link*>(link)->sent.emplace_back(data, data + length);
  return static_cast<int>(length);
}

int link_recv(void* link, std::uint8_t* buffer, std::size_t capacity, std::size_t* length) {
  auto* l = static_cast<Link*>(link);
  if (l->inbox.empty()) return 1;
  const Bytes b = l->inbox.front();
  l->inbox.pop_front();
  if (b.size() > capacity) return 1;
  std::memcpy(buffer, b.data(), b.size());
  *length = b.size();
  return 0;
}

TEST_F(QlnkTransport, IceHubRelaysOnlyWhatALinkSaysForItsOwnSeat) {
  Link links[4];
  void* handles[8] = {nullptr, &links[1], &links[2], &links[3], nullptr, nullptr, nullptr, nullptr};
  void* none[8] = {};
  EXPECT_EQ(qlnk_transport_start_ice_hub(&t_, link_send, link_recv, none, kMagic, kMatch), -1);
  EXPECT_EQ(qlnk_transport_start_ice_hub(&t_, nullptr, link_recv, handles, kMagic, kMatch), -1);
  ASSERT_EQ(qlnk_transport_start_ice_hub(&t_, link_send, link_recv, handles, kMagic, kMatch), 0);

  links[2].inbox.push_back(input_from(3, 1));  // speaks for seat 3
  const Bytes whole = input_from(2, 1);
  links[2].inbox.push_back(Bytes(whole.begin(), whole.begin() + 13));  // too short
  links[2].inbox.push_back(input_from(2, 4));
  Bytes buf(1200);
  ASSERT_EQ(qlnk_transport_recv(&t_, buf.data(), buf.size()), static_cast<int>(input_from(2, 4).size()));
  buf.resize(input_from(2, 4).size());
  EXPECT_EQ(buf, input_from(2, 4));
  EXPECT_EQ(qlnk_transport_last_slot(&t_), 2);
  EXPECT_EQ(qlnk_transport_hub_dropped(&t_), 2u);
  ASSERT_EQ(links[1].sent.size(), 1u);
  ASSERT_EQ(links[3].sent.size(), 1u);
  EXPECT_TRUE(links[2].sent.empty());
  EXPECT_EQ(links[1].sent[0], input_from(2, 4));
  EXPECT_EQ(t_.cursor, 3u);

  const Bytes own = ready(0);
  EXPECT_EQ(qlnk_transport_send(&t_, own.data(), own.size()), 18);
  EXPECT_EQ(links[2].sent.size(), 1u);
  Bytes nothing(64);
  EXPECT_EQ(qlnk_transport_recv(&t_, nothing.data(), nothing.size()), 0);
}

}  // namespace
