#include "qlnk/qlnk_netsim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "qlnk/qlnk_protocol.h"
#include "qlnk/qlnk_transport.h"
#include "qlnk_test_net.h"
#include "support/child_process.h"
#include "support/stderr_capture.h"

namespace {

using korvane::test::stderr_of;
using qlnk_test::Bytes;
using qlnk_test::RawSocket;

const char* const kVariables[] = {"QLNK_SIM_LATENCY_MS", "QLNK_SIM_LOSS_PCT", "QLNK_SIM_JITTER_MS",
                                  "QLNK_SIM_SEED"};

// Runs `body` in a child process with exactly the given QLNK_SIM_
// variables set.
void with_sim_env(std::vector<std::pair<const char*, const char*>> vars, const std::function<void()>& body) {
  korvane::test::in_child([&] {
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : vars) setenv(name, value, 1);
    body();
  });
}

const std::string kEngaged = "qlnk: *** LINK SIMULATOR ENGAGED *** ";

TEST(QlnkNetsim, TheVariablesDecideWhetherItEngages) {
  with_sim_env({}, [] { EXPECT_EQ(qlnk_netsim_create(), nullptr); });
  with_sim_env({{"QLNK_SIM_LATENCY_MS", "0"}}, [] {
    QLnkNetsim* sim = nullptr;
    EXPECT_EQ(stderr_of([&] { sim = qlnk_netsim_create(); }), "");
    EXPECT_EQ(sim, nullptr);
  });
  with_sim_env({{"QLNK_SIM_LATENCY_MS", "abc"}, {"QLNK_SIM_LOSS_PCT", ""}},
               [] { EXPECT_EQ(qlnk_netsim_create(), nullptr); });
  with_sim_env({{"QLNK_SIM_LOSS_PCT", "95"}}, [] {
    QLnkNetsim* sim = nullptr;
    const std::string err = stderr_of([&] { sim = qlnk_netsim_create(); });
    ASSERT_NE(sim, nullptr);
    EXPECT_EQ(sim->loss_pct, 90u);
    EXPECT_EQ(sim->latency_ms, 0u);
    EXPECT_EQ(
        err,
        "qlnk: QLNK_SIM_LOSS_PCT=95 clamped to 90 — above that the handshakes never complete and the run "
        "measures nothing\n" +
            kEngaged +
            "+0ms recv delay, +/-0ms jitter, 90% loss (this side only; peer adds its own). held=0 dropped=0 "
            "overflow=0 queue=0/256\n");
    qlnk_netsim_destroy(sim);
  });
  with_sim_env({{"QLNK_SIM_LATENCY_MS", "2500"}}, [] {
    QLnkNetsim* sim = nullptr;
    EXPECT_EQ(
        stderr_of([&] { sim = qlnk_netsim_create(); }),
        "qlnk: QLNK_SIM_LATENCY_MS=2500 exceeds the 2000 ms ceiling — refusing to engage (a hold that long "
        "is indistinguishable from a hung link)\n");
    EXPECT_EQ(sim, nullptr);
  });
  with_sim_env({{"QLNK_SIM_LATENCY_MS", "50ms"}, {"QLNK_SIM_JITTER_MS", "80"}}, [] {
    QLnkNetsim* sim = nullptr;
    const std::string err = stderr_of([&] { sim = qlnk_netsim_create(); });
    ASSERT_NE(sim, nullptr);
    EXPECT_EQ(sim->latency_ms, 50u);
    EXPECT_EQ(sim->jitter_ms, 50u);
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
              "qlnk: QLNK_SIM_JITTER_MS=80 clamped to the 50 ms latency (a wider spread would need negative "
              "delay)\n");
    EXPECT_NE(err.find(kEngaged + "+50ms recv delay, +/-50ms jitter, 0% loss"), std::string::npos);
    qlnk_netsim_destroy(sim);
  });
}

TEST(QlnkNetsim, SeedZeroOrUnsetIsTheDefaultSeed) {
  struct Case {
    const char* seed;
    std::uint32_t state;
  };
  for (const Case c : {Case{nullptr, 0x5EED1234u}, Case{"0", 0x5EED1234u}, Case{"77", 77u}}) {
    std::vector<std::pair<const char*, const char*>> vars = {{"QLNK_SIM_LOSS_PCT", "50"}};
    if (c.seed) vars.emplace_back("QLNK_SIM_SEED", c.seed);
    with_sim_env(vars, [&] {
      QLnkNetsim* sim = nullptr;
      stderr_of([&] { sim = qlnk_netsim_create(); });
      ASSERT_NE(sim, nullptr);
      EXPECT_EQ(sim->rng, c.state);
      // The first draw of xorshift32 from the default seed decides the
      // first datagram's fate.
      std::uint32_t x = c.state;
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      const std::uint8_t byte = 1;
      EXPECT_EQ(qlnk_netsim_hold(sim, &byte, 1, nullptr), 1);
      EXPECT_EQ(sim->dropped, x % 100 < 50 ? 1u : 0u);
      stderr_of([&] { qlnk_netsim_destroy(sim); });
    });
  }
}

TEST(QlnkNetsim, LossDropsAboutItsShare) {
  with_sim_env({{"QLNK_SIM_LOSS_PCT", "30"}, {"QLNK_SIM_SEED", "12345"}}, [] {
    std::printf("seed 12345\n");
    QLnkNetsim* sim = nullptr;
    stderr_of([&] { sim = qlnk_netsim_create(); });
    ASSERT_NE(sim, nullptr);
    qlnk_os_test_set_monotonic_ms(1000);
    std::uint8_t out[8];
    int delivered = 0;
    for (int i = 0; i < 2000; ++i) {
      const std::uint8_t byte = static_cast<std::uint8_t>(i);
      EXPECT_EQ(qlnk_netsim_hold(sim, &byte, 1, nullptr), 1);
      delivered += qlnk_netsim_due(sim, out, sizeof out, nullptr) == 1;
    }
    EXPECT_EQ(sim->dropped + static_cast<std::uint64_t>(delivered), 2000u);
    EXPECT_GT(sim->dropped, 450u);
    EXPECT_LT(sim->dropped, 750u);
    EXPECT_EQ(sim->held, static_cast<std::uint64_t>(delivered));
    stderr_of([&] { qlnk_netsim_destroy(sim); });
  });
}

TEST(QlnkNetsim, JitterReleasesInDueTimeOrderNotArrivalOrder) {
  with_sim_env({{"QLNK_SIM_LATENCY_MS", "40"}, {"QLNK_SIM_JITTER_MS", "30"}, {"QLNK_SIM_SEED", "99"}}, [] {
    std::printf("seed 99\n");
    QLnkNetsim* sim = nullptr;
    stderr_of([&] { sim = qlnk_netsim_create(); });
    ASSERT_NE(sim, nullptr);
    // Datagram i arrives at 1000 + i; each carries its arrival time.
    std::vector<std::int64_t> arrival;
    std::vector<std::pair<int, std::int64_t>> released;  // index, time
    std::uint8_t out[8];
    for (std::int64_t now = 1000; now <= 1200; ++now) {
      qlnk_os_test_set_monotonic_ms(now);
      if (now < 1040) {
        const std::uint8_t index = static_cast<std::uint8_t>(arrival.size());
        arrival.push_back(now);
        ASSERT_EQ(qlnk_netsim_hold(sim, &index, 1, nullptr), 1);
      }
      for (int k = 0; k < 64 && qlnk_netsim_due(sim, out, sizeof out, nullptr) == 1; ++k)
        released.emplace_back(out[0], now);
    }
    ASSERT_EQ(released.size(), arrival.size());
    bool reordered = false;
    for (std::size_t i = 0; i < released.size(); ++i) {
      const auto [index, at] = released[i];
      const std::int64_t delay = at - arrival[static_cast<std::size_t>(index)];
      EXPECT_GE(delay, 10) << index;
      EXPECT_LE(delay, 70) << index;
      if (i > 0 && index < released[i - 1].first) reordered = true;
    }
    EXPECT_TRUE(reordered);
    EXPECT_EQ(sim->queued, 0u);
    stderr_of([&] { qlnk_netsim_destroy(sim); });
  });
}

TEST(QlnkNetsim, DatagramsDueTogetherComeOutInSlotOrderAndAFullQueueDeliversAtOnce) {
  with_sim_env({{"QLNK_SIM_LATENCY_MS", "100"}}, [] {
    QLnkNetsim* sim = nullptr;
    stderr_of([&] { sim = qlnk_netsim_create(); });
    ASSERT_NE(sim, nullptr);
    qlnk_os_test_set_monotonic_ms(5000);
    for (int i = 0; i < 256; ++i) {
      const std::uint8_t byte = static_cast<std::uint8_t>(i);
      ASSERT_EQ(qlnk_netsim_hold(sim, &byte, 1, nullptr), 1);
    }
    const std::uint8_t extra = 0xEE;
    int taken = -1;
    EXPECT_EQ(
        stderr_of([&] { taken = qlnk_netsim_hold(sim, &extra, 1, nullptr); }),
        "qlnk: LINK SIMULATOR OVERFLOW — hold queue full at 256, delivering undelayed (total 1). Timings in "
        "this run are NOT the configured ones.\n");
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(sim->overflow, 1u);
    EXPECT_EQ(sim->peak_queued, 256u);

    std::uint8_t out[8];
    qlnk_os_test_set_monotonic_ms(5099);
    EXPECT_EQ(qlnk_netsim_due(sim, out, sizeof out, nullptr), 0);
    qlnk_os_test_set_monotonic_ms(5100);
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(qlnk_netsim_due(sim, out, sizeof out, nullptr), 1);
      EXPECT_EQ(out[0], i);
    }
    EXPECT_EQ(qlnk_netsim_due(sim, out, sizeof out, nullptr), 0);

    // A buffer too small for a due datagram loses it, with a line.
    const std::uint8_t two[2] = {1, 2};
    qlnk_netsim_hold(sim, two, 2, nullptr);
    qlnk_os_test_set_monotonic_ms(5200);
    int n = -1;
    EXPECT_EQ(
        stderr_of([&] { n = qlnk_netsim_due(sim, out, 1, nullptr); }),
        "qlnk: link simulator dropping a 2-byte datagram into a 1-byte buffer — this is a caller bug, not "
        "simulated loss\n");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(sim->queued, 0u);
    EXPECT_EQ(qlnk_netsim_hold(sim, two, 0, nullptr), 0);
    EXPECT_EQ(qlnk_netsim_hold(nullptr, two, 2, nullptr), 0);
    EXPECT_EQ(qlnk_netsim_due(nullptr, out, 8, nullptr), 0);
    stderr_of([&] { qlnk_netsim_destroy(sim); });
    qlnk_netsim_destroy(nullptr);
  });
}

// The transport's receive with latency 100 over a real socket, on the
// stepped clock: held at T, out at the first receive at or after T + 100,
// with its sender; the heartbeat after 10 s and the release line at
// shutdown.
TEST(QlnkNetsim, TransportHoldsWhatItReceivesForTheLatency) {
  with_sim_env({{"QLNK_SIM_LATENCY_MS", "100"}}, [] {
    RawSocket peer;
    ASSERT_TRUE(peer.ok());
    QLnkTransport t;
    qlnk_transport_init(&t);
    ASSERT_EQ(qlnk_transport_start_lan(&t, "127.0.0.1:0", ""), 0);
    const std::uint16_t port = qlnk_transport_local_port(&t);
    qlnk_os_test_set_monotonic_ms(10000);
    std::uint8_t buf[1200];
    std::string err = stderr_of([&] { EXPECT_EQ(qlnk_transport_recv(&t, buf, sizeof buf), 0); });
    EXPECT_EQ(err.rfind(kEngaged + "+100ms recv delay", 0), 0u) << err;

    Bytes ready(64);
    ready.resize(
        static_cast<std::size_t>(qlnk_proto_encode_ready(ready.data(), ready.size(), kQLnkMatchMagic, 1, 1)));
    peer.send_to(port, ready);
    ASSERT_EQ(qlnk_os_poll_recv(t.socket, 1000), 1);
    EXPECT_EQ(qlnk_transport_recv(&t, buf, sizeof buf), 0);  // taken at T = 10000
    EXPECT_EQ(t.sim->queued, 1u);
    EXPECT_EQ(t.pending, 0u);
    for (std::int64_t now : {10001, 10050, 10099}) {
      qlnk_os_test_set_monotonic_ms(now);
      EXPECT_EQ(qlnk_transport_recv(&t, buf, sizeof buf), 0) << now;
    }
    qlnk_os_test_set_monotonic_ms(10100);
    ASSERT_EQ(qlnk_transport_recv(&t, buf, sizeof buf), static_cast<int>(ready.size()));
    EXPECT_EQ(Bytes(buf, buf + ready.size()), ready);
    // The held sender still counts for learning.
    EXPECT_EQ(t.pending, 1u);
    const QLnkSockAddr peer_addr = peer.address();
    EXPECT_EQ(qlnk_sockaddr_equal(&t.pending_peer, &peer_addr), 1);

    qlnk_os_test_set_monotonic_ms(20000);
    err = stderr_of([&] { EXPECT_EQ(qlnk_transport_recv(&t, buf, sizeof buf), 0); });
    EXPECT_EQ(err,
              kEngaged +
                  "+100ms recv delay, +/-0ms jitter, 0% loss (this side only; peer adds its own). held=1 "
                  "dropped=0 overflow=0 queue=1/256\n");
    err = stderr_of([&] { qlnk_transport_shutdown(&t); });
    EXPECT_EQ(err, "qlnk: link simulator released — held=1 dropped=0 overflow=0 peak queue=1\n");
    EXPECT_EQ(t.sim, nullptr);
    EXPECT_EQ(t.sim_tried, 0u);
    qlnk_os_test_clear_monotonic();
  });
}

}  // namespace
