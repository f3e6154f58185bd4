// The per-seat liveness summary: the evaluation table over what a peer
// session reports, and the facts as a real peer session on loopback gives
// them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "multiplayer/multiplayer_netplay.h"
#include "qlnk/qlnk.h"

namespace korvane {
namespace {

// Seat 0 of three, running, everyone heard just now.
GbaNetplayLinkFacts running_three() {
  GbaNetplayLinkFacts f;
  f.has_session = true;
  f.running = true;
  f.slot_count = 3;
  f.local_slot = 0;
  f.rx_age_ms[1] = 0;
  f.rx_age_ms[2] = 0;
  return f;
}

struct Case {
  const char* name;
  void (*edit)(GbaNetplayLinkFacts&);
  GbaNetplayConnectionStatus expected;
};

TEST(NetplayConnectionStatus, EvaluationTable) {
  const Case cases[] = {
      {"no session", [](GbaNetplayLinkFacts& f) { f = GbaNetplayLinkFacts{}; }, {0, 60000, 0}},
      {"not running", [](GbaNetplayLinkFacts& f) { f.running = false; }, {0, 60000, 0}},
      {"all heard now", [](GbaNetplayLinkFacts&) {}, {1, 60000, 0}},
      {"silent 1,999 ms", [](GbaNetplayLinkFacts& f) { f.rx_age_ms[2] = 1999; }, {1, 58001, 0}},
      {"silent 2,000 ms", [](GbaNetplayLinkFacts& f) { f.rx_age_ms[2] = 2000; }, {2, 58000, 0b100}},
      {"two silent, the longer counts",
       [](GbaNetplayLinkFacts& f) {
         f.rx_age_ms[1] = 2500;
         f.rx_age_ms[2] = 30000;
       },
       {2, 30000, 0b110}},
      {"silent 59,999 ms", [](GbaNetplayLinkFacts& f) { f.rx_age_ms[1] = 59999; }, {2, 1, 0b010}},
      {"silent 60,000 ms", [](GbaNetplayLinkFacts& f) { f.rx_age_ms[1] = 60000; }, {3, 0, 0b010}},
      {"one timed out, one silent",
       [](GbaNetplayLinkFacts& f) {
         f.rx_age_ms[1] = 61000;
         f.rx_age_ms[2] = 5000;
       },
       {3, 0, 0b010}},
      {"never heard: the link's silence",
       [](GbaNetplayLinkFacts& f) {
         f.rx_age_ms[2] = -1;
         f.ms_since_last_rx = 4000;
       },
       {2, 56000, 0b100}},
      {"never heard, link fresh",
       [](GbaNetplayLinkFacts& f) {
         f.rx_age_ms[2] = -1;
         f.ms_since_last_rx = 10;
       },
       {1, 59990, 0}},
      {"left, whatever its silence",
       [](GbaNetplayLinkFacts& f) {
         f.gone_mask = 0b100;
         f.rx_age_ms[2] = 90000;
       },
       {4, 0, 0b100}},
      {"left while not running",
       [](GbaNetplayLinkFacts& f) {
         f.gone_mask = 0b010;
         f.running = false;
       },
       {4, 0, 0b010}},
      {"goodbye names every remote seat", [](GbaNetplayLinkFacts& f) { f.goodbye = true; }, {4, 0, 0b110}},
      {"own seat and seats past the count never count",
       [](GbaNetplayLinkFacts& f) {
         f.gone_mask = 0b1001;
         f.rx_age_ms[0] = 70000;
         f.rx_age_ms[3] = 70000;
       },
       {1, 60000, 0}},
      {"seat 2 of 2, remote seat 0 silent",
       [](GbaNetplayLinkFacts& f) {
         f.slot_count = 2;
         f.local_slot = 1;
         f.rx_age_ms[0] = 2000;
         f.rx_age_ms[1] = -1;
       },
       {2, 58000, 0b001}},
  };
  for (const Case& c : cases) {
    GbaNetplayLinkFacts f = running_three();
    c.edit(f);
    EXPECT_EQ(gba_netplay_connection_status(f), c.expected) << c.name;
  }
}

TEST(NetplayConnectionStatus, FactsOfAPeerSession) {
  EXPECT_EQ(gba_netplay_connection_status(static_cast<const QLnkSession*>(nullptr)),
            (GbaNetplayConnectionStatus{0, 60000, 0}));
  QLnkSessionConfig c{};
  c.slot_count = 2;
  c.local_slot = 1;
  c.input_delay = 2;
  c.bundle_redundancy = 3;
  c.magic = 0x4B4F5256;
  QLnkSessionHost h{};
  h.sample = [](uint32_t, QLnkInputSample*, void*) {};
  h.deliver = [](uint32_t, const QLnkInputSample*, uint32_t, void*) {};
  QLnkSession* s = qlnk_session_create(&c, &h);
  ASSERT_NE(s, nullptr);
  const GbaNetplayLinkFacts f = gba_netplay_link_facts(s);
  EXPECT_TRUE(f.has_session);
  EXPECT_FALSE(f.running);
  EXPECT_EQ(f.slot_count, 2u);
  EXPECT_EQ(f.local_slot, 1u);
  EXPECT_EQ(f.rx_age_ms[0], -1);
  // A session that has not started is idle.
  EXPECT_EQ(gba_netplay_connection_status(s), (GbaNetplayConnectionStatus{0, 60000, 0}));
  qlnk_session_destroy(s);
}

}  // namespace
}  // namespace korvane
