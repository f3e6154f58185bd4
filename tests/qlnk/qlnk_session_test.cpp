#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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
#include "support/stderr_capture.h"

namespace {

using korvane::test::stderr_of;
using qlnk_test::Bytes;
using qlnk_test::config;
using qlnk_test::feed;
using qlnk_test::make;
using qlnk_test::pump_until;
using qlnk_test::RawSocket;
using qlnk_test::SessionPtr;
using qlnk_test::ToyHost;
using qlnk_test::wire;

constexpr std::uint32_t kMagic = kQLnkMatchMagic;
constexpr std::uint32_t kMatch = 7;

Bytes hello(std::uint8_t slot, std::uint8_t count, std::uint8_t delay, std::uint8_t version = 2) {
  Bytes b =
      wire([&](auto o, auto c) { return qlnk_proto_encode_hello(o, c, kMagic, kMatch, slot, count, delay); });
  b[13] = version;
  const std::uint32_t sum = qlnk_proto_checksum(b.data(), 14);
  for (int i = 0; i < 4; ++i) b[14 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  return b;
}

Bytes ready(std::uint8_t slot) {
  return wire([&](auto o, auto c) { return qlnk_proto_encode_ready(o, c, kMagic, kMatch, slot); });
}

// The type of the next datagram the raw socket receives within `ms`, 0 for
// none; types in `skip` are passed over.
std::uint16_t next_type(const RawSocket& raw, int ms = 500, std::vector<std::uint16_t> skip = {}) {
  const std::int64_t deadline = qlnk_os_monotonic_ms() + ms;
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t left = deadline - qlnk_os_monotonic_ms();
    if (left <= 0) return 0;
    const Bytes b = raw.receive(static_cast<int>(left));
    if (b.size() < 6) return 0;
    const std::uint16_t type = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
    bool skipped = false;
    for (std::uint16_t t : skip) skipped = skipped || t == type;
    if (!skipped) return type;
  }
  return 0;
}

TEST(QlnkSession, CreationRefusesBadConfigurations) {
  ToyHost host;
  struct Case {
    const char* name;
    QLnkSessionConfig c;
  };
  QLnkSessionConfig observer_one = config(4, 4);
  observer_one.announced_slot = 1;
  const Case cases[] = {
      {"1 slot", config(1, 0)},
      {"9 slots", config(9, 0)},
      {"local slot above the count", config(4, 5)},
      {"an observer announcing slot 1 of 4", observer_one},
  };
  for (const Case& c : cases) EXPECT_EQ(make(c.c, host), nullptr) << c.name;
  QLnkSessionHost table = host.table();
  table.sample = nullptr;
  const QLnkSessionConfig ok = config(2, 0);
  EXPECT_EQ(qlnk_session_create(&ok, &table), nullptr);
  table = host.table();
  table.deliver = nullptr;
  EXPECT_EQ(qlnk_session_create(&ok, &table), nullptr);
  EXPECT_EQ(qlnk_session_create(nullptr, &table), nullptr);

  SessionPtr observer = make(config(4, 4), host);
  ASSERT_NE(observer, nullptr);
  EXPECT_EQ(observer->announced, 4);
  EXPECT_EQ(qlnk_session_is_observer(observer.get()), 1);
  SessionPtr eight = make(config(8, 7), host);
  ASSERT_NE(eight, nullptr);
  EXPECT_EQ(qlnk_session_local_slot(eight.get()), 7);

  // Every operation takes a null session.
  EXPECT_EQ(qlnk_session_local_slot(nullptr), -1);
  EXPECT_EQ(qlnk_session_try_admit(nullptr, 0), 0);
  EXPECT_EQ(qlnk_session_start_lan(nullptr, "127.0.0.1:0", nullptr), -1);
  EXPECT_EQ(qlnk_session_send_bye(nullptr), -1);
  qlnk_session_pump(nullptr);
  qlnk_session_destroy(nullptr);
  QLnkStats stats;
  qlnk_session_get_stats(nullptr, &stats);
  EXPECT_EQ(stats.running, 0u);
  EXPECT_STREQ(qlnk_admit_stall_name(6), "wait_remote_input");
  EXPECT_STREQ(qlnk_admit_stall_name(8), "unknown");
  EXPECT_EQ(qlnk_session_start_ice(eight.get(), nullptr), -1);
  EXPECT_EQ(qlnk_session_push_signal_from(eight.get(), 1, "x"), -1);
}

TEST(QlnkSession, TwoPeersReachRunningAndAgreeOnTheHostsDelay) {
  ToyHost h0(0), h1(1);
  SessionPtr host = make(config(2, 0, 2), h0);
  SessionPtr client = make(config(2, 1, 4), h1);
  // Both sides know each other, so the host's first HELLO reaches the
  // client before anything else.
  ASSERT_EQ(qlnk_session_start_lan(client.get(), "127.0.0.1:0", "127.0.0.1:9"), 0);
  ASSERT_EQ(qlnk_session_start_lan(host.get(), "127.0.0.1:0", qlnk_test::port_text(client.get()).c_str()), 0);
  ASSERT_EQ(qlnk_session_start_lan(client.get(), qlnk_test::port_text(client.get()).c_str(),
                                   qlnk_test::port_text(host.get()).c_str()),
            0);
  ASSERT_TRUE(pump_until({host.get(), client.get()}, [&] {
    return qlnk_session_is_running(host.get()) && qlnk_session_is_running(client.get());
  }));
  EXPECT_EQ(qlnk_session_committed_delay(client.get()), 2);
  QLnkInputSample s{};
  for (std::uint32_t t : {0u, 1u}) {
    ASSERT_EQ(qlnk_session_peek_input(client.get(), 1, t, &s), 1) << t;
    EXPECT_EQ(s.length, 0);
  }
  EXPECT_EQ(qlnk_session_peek_input(client.get(), 1, 2, &s), 0);  // primed for D = 2, not 4

  QLnkStats stats;
  qlnk_session_get_stats(client.get(), &stats);
  EXPECT_EQ(stats.running, 1u);
  EXPECT_EQ(stats.delay, 2);
  EXPECT_STREQ(stats.transport, "lan");
  EXPECT_GT(stats.rx_datagrams, 0u);
  EXPECT_EQ(stats.slot_rx_age_ms[1], -1);  // the local slot
  EXPECT_GE(stats.slot_rx_age_ms[0], 0);

  EXPECT_EQ(qlnk_session_send_bye(client.get()), 0);
  ASSERT_TRUE(pump_until({host.get()}, [&] { return qlnk_session_peer_gone(host.get(), 1) == 1; }));
  EXPECT_EQ(qlnk_session_peer_disconnected(host.get(), 0), 1);
  EXPECT_EQ(qlnk_session_peer_gone_mask(host.get()), 2u);
}

TEST(QlnkSession, ALostStartIsRepeatedWhenTheClientsReadyReachesTheHost) {
  ToyHost h0;
  RawSocket client;
  ASSERT_TRUE(client.ok());
  SessionPtr host = make(config(2, 0), h0);
  ASSERT_EQ(
      qlnk_session_start_lan(host.get(), "127.0.0.1:0", qlnk_test::loopback_text(client.port()).c_str()), 0);
  const std::uint16_t port = qlnk_transport_local_port(&host->transport);
  client.send_to(port, hello(1, 2, 2));
  client.send_to(port, ready(1));
  ASSERT_TRUE(pump_until({host.get()}, [&] { return qlnk_session_is_running(host.get()) == 1; }));
  EXPECT_EQ(next_type(client, 500, {QLNK_MSG_HELLO, QLNK_MSG_READY}), QLNK_MSG_START);  // and lost
  client.send_to(port, ready(1));
  const std::int64_t deadline = qlnk_os_monotonic_ms() + 1000;
  bool again = false;
  while (!again && qlnk_os_monotonic_ms() < deadline) {
    qlnk_session_pump(host.get());
    again = next_type(client, 20, {QLNK_MSG_HELLO, QLNK_MSG_READY, QLNK_MSG_INPUT, QLNK_MSG_INPUT_CONFIRM}) ==
            QLNK_MSG_START;
  }
  EXPECT_TRUE(again);
}

TEST(QlnkSession, AnotherWireVersionIsReportedOnceAndLinksNothing) {
  ToyHost h0;
  SessionPtr s = make(config(2, 0), h0);
  ASSERT_EQ(qlnk_session_start_lan(s.get(), "127.0.0.1:0", ""), 0);
  const std::string err = stderr_of([&] {
    feed(s.get(), hello(1, 2, 2, 1));
    feed(s.get(), hello(1, 2, 2, 1));
  });
  EXPECT_EQ(
      err,
      "quenlink: peer slot 1 speaks wire version 1, this build 2 — not linking (update both to the same "
      "build)\n");
  EXPECT_EQ(qlnk_session_peer_wire_version_mismatch(s.get()), 1);
  EXPECT_EQ(s->state, QLNK_STATE_CONNECTING);

  SessionPtr zero = make(config(2, 0), h0);
  stderr_of([&] { feed(zero.get(), hello(1, 2, 2, 0)); });
  EXPECT_EQ(qlnk_session_peer_wire_version_mismatch(zero.get()), -1);
}

TEST(QlnkSession, NeverHearingAPeerCountsAsGoneOnlyAfter90Seconds) {
  ToyHost h0;
  qlnk_os_test_set_monotonic_ms(50000);
  SessionPtr s = make(config(2, 0), h0);
  EXPECT_EQ(qlnk_session_peer_disconnected(s.get(), 1000), 0);  // idle
  ASSERT_EQ(qlnk_session_start_lan(s.get(), "127.0.0.1:0", ""), 0);
  qlnk_os_test_set_monotonic_ms(50000 + 90000);
  EXPECT_EQ(qlnk_session_peer_disconnected(s.get(), 1000), 0);
  EXPECT_EQ(qlnk_session_peer_slot_disconnected(s.get(), 1, 1000), 0);
  qlnk_os_test_set_monotonic_ms(50000 + 90001);
  EXPECT_EQ(qlnk_session_peer_disconnected(s.get(), 1000), 1);
  EXPECT_EQ(qlnk_session_disconnected_peers(s.get(), 1000), 2u);
  EXPECT_EQ(qlnk_session_peer_disconnected(s.get(), 0), 0);
  // Once heard, the plain time-out counts.
  feed(s.get(), ready(1));
  EXPECT_EQ(qlnk_session_peer_disconnected(s.get(), 1000), 0);
  qlnk_os_test_set_monotonic_ms(50000 + 91001);
  EXPECT_EQ(qlnk_session_peer_disconnected(s.get(), 1000), 1);
  EXPECT_EQ(qlnk_session_peer_rx_age_ms(s.get(), 1), 1000);
  qlnk_session_touch_peer_liveness(s.get());
  EXPECT_EQ(qlnk_session_peer_slot_disconnected(s.get(), 1, 1000), 0);
  qlnk_os_test_clear_monotonic();
}

TEST(QlnkSession, SlotsOutsideTheMaskCountAsReady) {
  ToyHost h0;
  RawSocket other;
  ASSERT_TRUE(other.ok());
  SessionPtr host = make(config(3, 0, 2, 0b101), h0);
  ASSERT_EQ(qlnk_session_start_lan(host.get(), "127.0.0.1:0", qlnk_test::loopback_text(other.port()).c_str()),
            0);
  for (int i = 0; i < 3; ++i) qlnk_session_pump(host.get());
  EXPECT_EQ(qlnk_session_is_running(host.get()), 0);
  feed(host.get(), ready(2));
  qlnk_session_pump(host.get());
  EXPECT_EQ(qlnk_session_is_running(host.get()), 1);
}

TEST(QlnkSession, AByeWithTheReceiversOwnSlotIsIgnored) {
  ToyHost h1;
  SessionPtr s = make(config(3, 1), h1);
  feed(s.get(), wire([](auto o, auto c) { return qlnk_proto_encode_bye(o, c, kMagic, kMatch, 1); }));
  EXPECT_EQ(qlnk_session_peer_gone_mask(s.get()), 0u);
  EXPECT_EQ(qlnk_session_peer_disconnected(s.get(), 0), 0);
  feed(s.get(), wire([](auto o, auto c) { return qlnk_proto_encode_bye(o, c, kMagic, kMatch, 2); }));
  EXPECT_EQ(qlnk_session_peer_gone_mask(s.get()), 4u);
}

TEST(QlnkSession, ThreePeersAgreeOneProfile) {
  ToyHost h[3] = {ToyHost(0), ToyHost(1), ToyHost(2)};
  SessionPtr hub = make(config(3, 0), h[0]);
  SessionPtr a = make(config(3, 1), h[1]);
  SessionPtr b = make(config(3, 2), h[2]);
  QLnkSession* all[3] = {hub.get(), a.get(), b.get()};
  const std::uint32_t caps[3] = {0b1011, 0b0111, 0b1111};
  for (int i = 0; i < 3; ++i) {
    std::uint8_t profile[16] = {};
    profile[0] = static_cast<std::uint8_t>(10 + i);
    profile[8] = static_cast<std::uint8_t>(caps[i]);
    profile[12] = 3;
    ASSERT_EQ(qlnk_session_profiles_begin(all[i], 0xC0FFEE, profile), 0) << i;
    EXPECT_EQ(qlnk_session_profiles_begin(all[i], 0xC0FFEE, profile), -1);  // already active
  }
  ASSERT_EQ(qlnk_session_start_lan_hub(hub.get(), "127.0.0.1:0"), 0);
  ASSERT_EQ(qlnk_session_start_lan(a.get(), "127.0.0.1:0", qlnk_test::port_text(hub.get()).c_str()), 0);
  ASSERT_EQ(qlnk_session_start_lan(b.get(), "127.0.0.1:0", qlnk_test::port_text(hub.get()).c_str()), 0);
  std::uint32_t bits[3] = {}, hashes[3] = {};
  ASSERT_TRUE(pump_until({hub.get(), a.get(), b.get()}, [&] {
    for (int i = 0; i < 3; ++i)
      if (qlnk_session_profiles_status(all[i], &bits[i], &hashes[i]) != 1) return false;
    return true;
  }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bits[i], 1u) << i;  // the highest common bit above bit 0
    EXPECT_EQ(hashes[i], hashes[0]) << i;
  }
  std::uint8_t peer[16];
  ASSERT_EQ(qlnk_session_profiles_peer(hub.get(), 2, peer), 1);
  EXPECT_EQ(peer[0], 12);
  // Admission waits for the agreement and then runs.
  ASSERT_TRUE(qlnk_test::run_lockstep({hub.get(), a.get(), b.get()}, 10));
  EXPECT_EQ(h[0].rowsum, h[1].rowsum);
  EXPECT_EQ(h[0].rowsum, h[2].rowsum);
}

}  // namespace
