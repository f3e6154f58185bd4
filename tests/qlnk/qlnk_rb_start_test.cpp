// The rollback driver's start: the host table's required slots, the peer
// set, the prediction window and the tuning lookup, and the refusals. One
// driver over the toy host and an unstarted session; the tuning cases set
// their variables for the length of the test, since start reads them anew.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "../../tools/qlnk_peer/rb_toy_host.h"
#include "qlnk/qlnk_rb_driver.h"
#include "qlnk/qlnk_rb_driver_internal.h"
#include "qlnk_test_session.h"
#include "support/scoped_env.h"
#include "support/stderr_capture.h"

// From qlnk_header_check.c: the driver's header compiles and links as C.
extern "C" uint32_t qlnk_c_rb_driver_sim_tick(void);

namespace {

using korvane::test::ScopedEnv;
using qlnk_toy::RbToyHost;

struct DriverDeleter {
  void operator()(QLnkRbDriver* d) const { qlnk_rb_driver_destroy(d); }
};

// A driver with everything start reads, filled with a two-seat match as
// seat 0 (D 2, no configured prediction, incremental replay).
struct StartRig {
  StartRig() : host(0, 0, 16), driver(qlnk_rb_driver_create()) {
    host.capture_log(true);
    const QLnkSessionHost table = host.session_table();
    const QLnkSessionConfig c = qlnk_test::config(2, 0);
    session = qlnk_session_create(&c, &table);
    config.session = &session;
    config.local_slot = &local_slot;
    config.slot_count = &slot_count;
    config.delay = &delay;
    config.replay_shape = 1;
    config.snap_depth = 120;
    config.env_prefix = "GBA_RB";
    rb = host.table();
  }
  ~StartRig() {
    driver.reset();
    qlnk_session_destroy(session);
  }

  int start() { return qlnk_rb_driver_start(driver.get(), &config, &rb); }
  std::string debug() {
    char line[512];
    qlnk_rb_driver_debug_state(driver.get(), line, sizeof line);
    return line;
  }
  // The number after `key` in the "ROLLBACK start" line, or -1.
  long start_field(const char* key) const {
    for (const std::string& l : host.log()) {
      if (l.find("ROLLBACK start") == std::string::npos) continue;
      const std::size_t at = l.find(key);
      if (at == std::string::npos) return -1;
      return std::strtol(l.c_str() + at + std::strlen(key), nullptr, 10);
    }
    return -1;
  }

  RbToyHost host;
  std::unique_ptr<QLnkRbDriver, DriverDeleter> driver;
  QLnkSession* session = nullptr;
  std::uint32_t local_slot = 0;
  std::int32_t slot_count = 2;
  std::int32_t delay = 2;
  std::int32_t prediction = 0;
  QLnkRbConfig config{};
  QLnkRbHost rb{};
};

TEST(QlnkRbStart, RunTickIsRequiredOnlyForInlineReplay) {
  {
    StartRig rig;
    rig.rb.run_tick = nullptr;
    EXPECT_EQ(rig.start(), 1);
    EXPECT_TRUE(
        rig.host.logged("qlnk_rb: ROLLBACK start slot=0 slots=2 D=2 P=6 snap_interval=1 snap_depth=120 "
                        "(reach 120 ticks) tip_runway=12\n"));
    EXPECT_TRUE(rig.host.logged("RB replay shape: incremental (one replayed tick per host iteration)"));
  }
  StartRig rig;
  rig.rb.run_tick = nullptr;
  rig.config.replay_shape = 0;
  EXPECT_EQ(rig.start(), 0);
  EXPECT_TRUE(
      rig.host.logged("RB start refused — host callback run_tick (required by QLNK_RB_REPLAY_INLINE) is "
                      "missing."));
  EXPECT_EQ(qlnk_rb_driver_poll_admit(rig.driver.get()), 0);
  EXPECT_EQ(qlnk_rb_driver_sim_tick(rig.driver.get()), 0u);
}

TEST(QlnkRbStart, EveryRequiredCallbackIsNamedWhenMissing) {
  struct Case {
    const char* name;
    void (*clear)(QLnkRbHost*);
  };
  const Case cases[] = {
      {"snap_save", [](QLnkRbHost* h) { h->snap_save = nullptr; }},
      {"snap_drop_after", [](QLnkRbHost* h) { h->snap_drop_after = nullptr; }},
      {"publish", [](QLnkRbHost* h) { h->publish = nullptr; }},
      {"digest_parts", [](QLnkRbHost* h) { h->digest_parts = nullptr; }},
      {"neutral_row", [](QLnkRbHost* h) { h->neutral_row = nullptr; }},
      {"request_return_to_lobby", [](QLnkRbHost* h) { h->request_return_to_lobby = nullptr; }},
      {"now_ms", [](QLnkRbHost* h) { h->now_ms = nullptr; }},
  };
  for (const Case& c : cases) {
    StartRig rig;
    c.clear(&rig.rb);
    EXPECT_EQ(rig.start(), 0) << c.name;
    EXPECT_TRUE(rig.host.logged(std::string("host callback ") + c.name + " is missing")) << c.name;
    EXPECT_FALSE(rig.host.logged("ROLLBACK start")) << c.name;
  }
  // The optional slots may be empty.
  StartRig rig;
  rig.rb.filter_row = nullptr;
  rig.rb.on_live_sample = nullptr;
  rig.rb.on_boot_digest = nullptr;
  EXPECT_EQ(rig.start(), 1);
}

TEST(QlnkRbStart, MissingConfigurationHostOrSessionIsRefused) {
  StartRig rig;
  const std::string no_config = korvane::test::stderr_of(
      [&] { EXPECT_EQ(qlnk_rb_driver_start(rig.driver.get(), nullptr, &rig.rb), 0); });
  EXPECT_NE(no_config.find("qlnk_rb: driver start with no config — refused\n"), std::string::npos)
      << no_config;
  const std::string no_host = korvane::test::stderr_of(
      [&] { EXPECT_EQ(qlnk_rb_driver_start(rig.driver.get(), &rig.config, nullptr), 0); });
  EXPECT_NE(no_host.find("qlnk_rb: driver start with no host — refused\n"), std::string::npos) << no_host;
  rig.config.session = nullptr;
  EXPECT_EQ(rig.start(), 0);
  EXPECT_TRUE(rig.host.logged("RB start with no session binding — cfg.session is NULL"));
  EXPECT_EQ(qlnk_rb_driver_start(nullptr, &rig.config, &rig.rb), 0);
}

TEST(QlnkRbStart, PeerSetFollowsSlotCountMaskAndLocalSlot) {
  struct Case {
    std::int32_t slots;
    std::uint32_t local;
    std::uint32_t mask;
    const char* expect;
    bool pinned;
  };
  const Case cases[] = {
      {2, 0, 0, "expect=2 ", false},    // a seat: every other seat
      {2, 2, 0, "expect=3 ", true},     // an observer keeps every seat, in lockstep
      {3, 1, 0x3, "expect=1 ", false},  // the mask leaves seat 2 out
      {3, 9, 0, "expect=6 ", false},    // an invalid slot counts as seat 0
      {4, 0, 0, "expect=e ", false},
  };
  for (const Case& c : cases) {
    StartRig rig;
    rig.slot_count = c.slots;
    rig.local_slot = c.local;
    rig.config.participant_mask = c.mask;
    ASSERT_EQ(rig.start(), 1) << c.slots << "/" << c.local;
    EXPECT_NE(rig.debug().find(c.expect), std::string::npos) << rig.debug();
    EXPECT_EQ(rig.host.logged("rbe: LOCKSTEP pinned on — remote input is never predicted (observer)\n"),
              c.pinned)
        << c.slots << "/" << c.local;
  }
}

TEST(QlnkRbStart, AMatchWithoutPeerSeatIsRefused) {
  for (const std::uint32_t mask : {0x0u, 0x1u}) {
    StartRig rig;
    rig.slot_count = mask == 0 ? 1 : 3;
    rig.config.participant_mask = mask;
    EXPECT_EQ(rig.start(), 0);
    EXPECT_TRUE(rig.host.logged("RB start refused — the match has no peer seat")) << mask;
    EXPECT_EQ(qlnk_rb_driver_poll_admit(rig.driver.get()), 0);
  }
}

TEST(QlnkRbStart, PredictionWindowDefaultsAndItsVariable) {
  struct Case {
    std::int32_t delay;       // -100: no delay pointer
    std::int32_t prediction;  // 0: no prediction pointer
    const char* prefixed;     // GBA_RB_PREDICTION
    const char* fallback;     // QLNK_RB_PREDICTION
    long expect;
  };
  const Case cases[] = {
      {2, 0, nullptr, nullptr, 6},  {14, 0, nullptr, nullptr, 16},  {20, 0, nullptr, nullptr, 16},
      {-3, 0, nullptr, nullptr, 6}, {-100, 0, nullptr, nullptr, 6}, {2, 1, nullptr, nullptr, 6},
      {2, 9, nullptr, nullptr, 9},  {2, 0, "40", "10", 6},          {2, 0, nullptr, "10", 10},
      {2, 0, "", "10", 6},          {2, 0, "12", "10", 12},         {2, 0, "7x", nullptr, 6},
  };
  for (const Case& c : cases) {
    ScopedEnv env{{"GBA_RB_PREDICTION", c.prefixed}, {"QLNK_RB_PREDICTION", c.fallback}};
    StartRig rig;
    rig.delay = c.delay;
    if (c.delay == -100) rig.config.delay = nullptr;
    rig.prediction = c.prediction;
    if (c.prediction != 0) rig.config.prediction = &rig.prediction;
    ASSERT_EQ(rig.start(), 1);
    EXPECT_EQ(rig.start_field(" P="), c.expect)
        << "D=" << c.delay << " P=" << c.prediction << " prefixed=" << (c.prefixed ? c.prefixed : "(unset)");
  }
}

TEST(QlnkRbStart, IntegerTuningIsAWholeNumberWithinRange) {
  struct Case {
    const char* value;
    long snap_interval;
  };
  const Case cases[] = {{"4", 4}, {"4x", 1}, {"16", 16}, {"17", 1}, {"0", 1}, {"-4", 1}, {"", 1}, {" 4", 1}};
  for (const Case& c : cases) {
    ScopedEnv env{{"GBA_RB_SNAP_INTERVAL", c.value}};
    StartRig rig;
    ASSERT_EQ(rig.start(), 1);
    EXPECT_EQ(rig.start_field("snap_interval="), c.snap_interval) << "'" << c.value << "'";
    EXPECT_EQ(rig.start_field("(reach "), 120 * c.snap_interval) << "'" << c.value << "'";
  }
  // Without a prefix the QLNK_RB_ name is the only one.
  ScopedEnv env{{"QLNK_RB_TIP_RUNWAY", "20"}, {"GBA_RB_TIP_RUNWAY", "5"}};
  StartRig rig;
  rig.config.env_prefix = nullptr;
  ASSERT_EQ(rig.start(), 1);
  EXPECT_EQ(rig.start_field("tip_runway="), 20);
}

TEST(QlnkRbStart, SwitchesAreReadAtStartAndLogged) {
  ScopedEnv env{{"GBA_RB_LOCKSTEP", "yes"}, {"QLNK_RB_FORCE_FORK", "3"}, {"GBA_RB_FORCE_MISPREDICT", "-2"}};
  StartRig rig;
  ASSERT_EQ(rig.start(), 1);
  EXPECT_TRUE(
      rig.host.logged("rbe: LOCKSTEP pinned on — remote input is never predicted (GBA_RB_LOCKSTEP)\n"));
  EXPECT_TRUE(rig.host.logged("rbe: FORCE FORK every 3 baseline exchange (validation only)\n"));
  EXPECT_FALSE(rig.host.logged("FORCE MISPREDICT"));
  // "0..." is off.
  ScopedEnv off{{"GBA_RB_LOCKSTEP", "0 please"}};
  StartRig again;
  ASSERT_EQ(again.start(), 1);
  EXPECT_FALSE(again.host.logged("LOCKSTEP pinned"));
}

TEST(QlnkRbStart, ForkQueriesAndNullDriverAnswerNeutrally) {
  StartRig rig;
  ASSERT_EQ(rig.start(), 1);
  std::uint32_t tick = 7, local = 7, peer = 7;
  const char* partition = "x";
  EXPECT_EQ(qlnk_rb_driver_last_fork(rig.driver.get(), &tick, &partition), 0);
  EXPECT_EQ(qlnk_rb_driver_fork_digests(rig.driver.get(), &local, &peer), 0);
  EXPECT_EQ(tick, 7u);
  EXPECT_EQ(qlnk_rb_driver_refusal(rig.driver.get()), nullptr);
  EXPECT_EQ(qlnk_rb_driver_stall_tag(rig.driver.get()), nullptr);
  EXPECT_EQ(qlnk_rb_driver_episode_active(rig.driver.get()), 0);

  EXPECT_EQ(qlnk_c_rb_driver_sim_tick(), 0u);
  QLnkRbDriver* none = nullptr;
  EXPECT_EQ(qlnk_rb_driver_last_fork(none, &tick, &partition), 0);
  EXPECT_EQ(qlnk_rb_driver_fork_digests(none, &local, &peer), 0);
  EXPECT_EQ(qlnk_rb_driver_poll_admit(none), 0);
  EXPECT_EQ(qlnk_rb_driver_sim_tick(none), 0u);
  EXPECT_EQ(qlnk_rb_driver_resim_ticks(none), 0u);
  EXPECT_EQ(qlnk_rb_driver_confirmed_remaining(none), 0u);
  EXPECT_EQ(qlnk_rb_driver_quiesce_state(none), 0);
  EXPECT_EQ(qlnk_rb_driver_hold_settled(none), 0);
  EXPECT_EQ(qlnk_rb_driver_stall_tag(none), nullptr);
  qlnk_rb_driver_finish_frame(none);
  qlnk_rb_driver_request_quiesce(none);
  qlnk_rb_driver_shutdown(none);
  qlnk_rb_driver_destroy(none);
  char line[32] = "unchanged";
  qlnk_rb_driver_debug_state(none, line, 0);
  EXPECT_STREQ(line, "unchanged");
  qlnk_rb_driver_debug_state(none, line, sizeof line);
  EXPECT_STREQ(line, "no driver");
}

TEST(QlnkRbStart, ShutdownStopsAdmissionAndARestartKeepsTheIdentity) {
  StartRig rig;
  qlnk_rb_driver_set_identity(rig.driver.get(), 0x1234, 0x5678);
  ASSERT_EQ(rig.start(), 1);
  qlnk_rb_driver_shutdown(rig.driver.get());
  EXPECT_EQ(qlnk_rb_driver_poll_admit(rig.driver.get()), 0);
  ASSERT_EQ(rig.start(), 1);
  EXPECT_EQ(rig.driver->build_word, 0x1234u);
  EXPECT_EQ(rig.driver->content_digest, 0x5678u);
}

}  // namespace
