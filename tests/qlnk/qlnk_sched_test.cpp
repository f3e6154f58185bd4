// The admission scheduler against a test binding whose gates answer from
// variables the cases set (a stepped clock among them), with standard error
// caught per case. Cases that set a variable or need a fresh process state
// run in a child process; the others rebind before each case.
#include "qlnk/qlnk_sched.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "qlnk_test_session.h"
#include "support/child_process.h"
#include "support/stderr_capture.h"

namespace {

using korvane::test::in_child;
using korvane::test::stderr_of;

// The driver the scheduler sees: every gate answers from a field.
struct TestDriver {
  std::uint32_t now = 1000;
  std::uint32_t rtt = 0;
  bool episode = false;
  bool tip_hold = false;
  bool no_invent = false;
  const char* stall_text = nullptr;
  bool boot_hold = false;
  const char* boot_text = nullptr;
  std::uint32_t episodes = 0;
  std::uint64_t replayed = 0;

  QLnkSession* session = nullptr;
  std::int32_t delay = 3;
  std::int32_t pred = 6;
  std::int32_t slot = 0;
  std::int32_t enable = 1;
  QLnkStats stats{};

  QLnkSchedBinding binding() {
    QLnkSchedBinding b{};
    b.session = &session;
    b.delay = &delay;
    b.pred = &pred;
    b.local_slot = &slot;
    b.enable = &enable;
    b.driver = this;
    b.now_ms = [](void* d) { return static_cast<TestDriver*>(d)->now; };
    b.rtt_ms = [](void* d) { return static_cast<TestDriver*>(d)->rtt; };
    b.episode_active = [](void* d) { return static_cast<TestDriver*>(d)->episode; };
    b.tip_holding = [](void* d) { return static_cast<TestDriver*>(d)->tip_hold; };
    b.no_invent = [](void* d) { return static_cast<TestDriver*>(d)->no_invent; };
    b.stall_tag = [](void* d) { return static_cast<TestDriver*>(d)->stall_text; };
    b.pre_admit_hold = [](void* d, std::uint32_t, std::uint32_t, const char** text) {
      auto* t = static_cast<TestDriver*>(d);
      *text = t->boot_text;
      return t->boot_hold;
    };
    b.episode_count = [](void* d) { return static_cast<TestDriver*>(d)->episodes; };
    b.replay_ticks = [](void* d) { return static_cast<TestDriver*>(d)->replayed; };
    return b;
  }

  void bind() {
    const QLnkSchedBinding b = binding();
    qlnk_sched_bind(&b);
  }

  // The driver's record before admitting sim with the peers' tip at tip.
  const QLnkStats* at(std::uint32_t sim, std::uint32_t tip) {
    stats.highest_remote_tip = tip;
    stats.remote_lead = static_cast<std::int32_t>(tip - sim);
    return &stats;
  }
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class QlnkSched : public ::testing::Test {
 protected:
  void SetUp() override { d.bind(); }
  void TearDown() override { qlnk_sched_bind(nullptr); }
  TestDriver d;
};

TEST_F(QlnkSched, DelayModeDecidesTheWireTickAndSaysSoOnce) {
  in_child("RBE_RB_ZERO_DELAY", "1", [&] {
    TestDriver t;
    t.bind();
    const std::string err = stderr_of([&] {
      EXPECT_EQ(qlnk_sched_wire_for_sim(100), 103u);
      EXPECT_EQ(qlnk_sched_real_delay_enabled(), 0);
    });
    EXPECT_EQ(err,
              "rbe: consumption ZERO-DELAY (legacy: guest tick T plays wire T+D sampled the same admit — no "
              "cushion, permanent pred_depth 1)\n");
    t.delay = -1;
    t.bind();
    EXPECT_EQ(qlnk_sched_wire_for_sim(100), 100u);
  });
  // "0", an empty value and a value without a leading digit keep real delay.
  for (const char* value : {static_cast<const char*>(nullptr), "0", "", "x1"}) {
    in_child("RBE_RB_ZERO_DELAY", value, [&] {
      TestDriver t;
      t.bind();
      const std::string err = stderr_of([&] { EXPECT_EQ(qlnk_sched_wire_for_sim(100), 100u); });
      EXPECT_EQ(err,
                "rbe: consumption REAL-DELAY (§44: guest tick T plays wire T; local sample stored at T+D — D "
                "is a real cushion; RBE_RB_ZERO_DELAY=1 restores legacy)\n");
    });
  }
}

TEST_F(QlnkSched, CommittedDelayTwoIsFlooredToThreeWithItsLineOnce) {
  in_child([&] {
    qlnk_test::ToyHost h0{0};
    qlnk_test::SessionPtr s = qlnk_test::make(qlnk_test::config(2, 0, 2), h0);
    ASSERT_NE(s, nullptr);
    TestDriver t;
    t.session = s.get();
    t.delay = 2;
    t.bind();
    qlnk_sched_real_delay_enabled();
    std::string err = stderr_of([&] {
      qlnk_sched_sync_delay_from_session();
      qlnk_sched_sync_delay_from_session();
    });
    EXPECT_EQ(t.delay, 3);
    EXPECT_EQ(err,
              "rbe: delay floor 2 → 3 (rollback min D; lobby seed was undersized)\n"
              "rbe: delay committed 2 → 3 (session)\n");
    // Without the enable word the session's 2 stands.
    t.enable = 0;
    err = stderr_of([&] { qlnk_sched_sync_delay_from_session(); });
    EXPECT_EQ(t.delay, 2);
    EXPECT_EQ(err, "rbe: delay committed 3 → 2 (session)\n");
    // A cleared session handle is read through and leaves D alone.
    t.session = nullptr;
    qlnk_sched_sync_delay_from_session();
    EXPECT_EQ(t.delay, 2);
  });
}

TEST_F(QlnkSched, StallTagIsTruncatedAndCleared) {
  const std::string long_text(100, 'x');
  qlnk_sched_set_admit_stall(long_text.c_str());
  EXPECT_EQ(std::string(qlnk_sched_admit_stall_tag()), std::string(79, 'x'));
  qlnk_sched_set_admit_stall("");
  EXPECT_STREQ(qlnk_sched_admit_stall_tag(), "");
  qlnk_sched_set_admit_stall("abc");
  qlnk_sched_set_admit_stall(nullptr);
  EXPECT_STREQ(qlnk_sched_admit_stall_tag(), "");
}

TEST_F(QlnkSched, BootGateWaitsWithItsTextAndANullRecordGoesOn) {
  d.boot_hold = true;
  stderr_of([&] {
    EXPECT_EQ(qlnk_sched_pre_admit(10, 10, d.at(10, 12)), 1);
    EXPECT_STREQ(qlnk_sched_admit_stall_tag(), "pre_admit_hold");
    d.boot_text = "identity";
    EXPECT_EQ(qlnk_sched_pre_admit(10, 10, d.at(10, 12)), 1);
    EXPECT_STREQ(qlnk_sched_admit_stall_tag(), "identity");
    EXPECT_EQ(qlnk_sched_pre_admit(10, 10, nullptr), 0);
  });
}

// Steps the clock one tick of 16 ms per wire tick until a tick average of
// 16 ms is established.
void settle_tick(TestDriver& d, std::uint32_t& wire) {
  for (int i = 0; i < 4; ++i) {
    d.now += 16;
    ++wire;
    ASSERT_EQ(qlnk_sched_pre_admit(wire, wire, d.at(wire, wire + 3)), 0);
  }
}

TEST_F(QlnkSched, MispredictionDebtIsPaidSixMillisecondsPerNewWireTick) {
  std::uint32_t wire = 50;
  std::string err = stderr_of([&] {
    settle_tick(d, wire);
    // 5 ticks old at D 3: 20 + 20 x 2 / 4 = 30 ms.
    qlnk_sched_note_mispredict(5);
    int waits = 0;
    for (int tick = 0; tick < 8; ++tick) {
      d.now += 16;
      ++wire;
      for (int ms = 0; ms < 16; ++ms) {
        if (qlnk_sched_pre_admit(wire, wire, d.at(wire, wire + 3)) == 0) break;
        EXPECT_STREQ(qlnk_sched_admit_stall_tag(), "timesync_pace");
        ++waits;
        d.now += 1;
      }
    }
    EXPECT_EQ(waits, 30);
  });
  EXPECT_EQ(count(err, "rbe: timesync pacing (debt=30 ms tick=16 ms — shaving <=6 ms/tick)\n"), 1) << err;
  EXPECT_EQ(count(err, "rbe: timesync pacing"), 1);

  // The cap is three ticks: a note far older cannot push past 48 ms.
  err = stderr_of([&] {
    qlnk_sched_note_mispredict(40);
    int waits = 0;
    for (int tick = 0; tick < 12; ++tick) {
      d.now += 16;
      ++wire;
      while (qlnk_sched_pre_admit(wire, wire, d.at(wire, wire + 3)) == 1) {
        ++waits;
        d.now += 1;
      }
    }
    EXPECT_EQ(waits, 48);
  });
}

TEST_F(QlnkSched, NotesPeggedAtTheCapSwitchTimeSyncOffForTenSeconds) {
  std::uint32_t wire = 50;
  const std::string err = stderr_of([&] {
    settle_tick(d, wire);
    qlnk_sched_note_mispredict(30);  // reaches the cap of 48 ms
    for (int i = 0; i < 18; ++i) qlnk_sched_note_mispredict(30);
    // Every new wire tick for ten seconds of the clock admits at once.
    for (int tick = 0; tick < 600; ++tick) {
      d.now += 16;
      ++wire;
      ASSERT_EQ(qlnk_sched_pre_admit(wire, wire, d.at(wire, wire + 3)), 0) << tick;
      if (tick % 50 == 0) qlnk_sched_note_mispredict(1);
    }
  });
  EXPECT_EQ(count(err,
                  "rbe: timesync OFF 10s (mispredicts keep landing at the pacing cap — transit latency, not "
                  "phase skew)\n"),
            1);
  // After ten seconds a note builds debt again.
  d.now += 500;
  qlnk_sched_note_mispredict(3);
  d.now += 16;
  ++wire;
  stderr_of([&] { EXPECT_EQ(qlnk_sched_pre_admit(wire, wire, d.at(wire, wire + 3)), 1); });
}

TEST_F(QlnkSched, TimeSyncOffByItsSettingNeverPaces) {
  in_child("RBE_RB_TIMESYNC", "0", [&] {
    TestDriver t;
    t.bind();
    std::uint32_t wire = 10;
    stderr_of([&] {
      settle_tick(t, wire);
      qlnk_sched_note_mispredict(5);
      t.now += 16;
      ++wire;
      EXPECT_EQ(qlnk_sched_pre_admit(wire, wire, t.at(wire, wire + 3)), 0);
    });
  });
}

TEST_F(QlnkSched, RunningAheadBuildsDebtEveryFourthTickFromTheEighth) {
  std::uint32_t wire = 50;
  stderr_of([&] {
    settle_tick(d, wire);
    // Behind the peers' tip by one: ahead of them. Streaks 8, 12, 16 add 8 ms.
    for (int i = 0; i < 7; ++i) ASSERT_EQ(qlnk_sched_pre_admit(wire, wire, d.at(wire, wire - 1)), 0);
    EXPECT_EQ(qlnk_sched_pre_admit(wire, wire, d.at(wire, wire - 1)), 0);
    d.now += 16;
    ++wire;
    EXPECT_EQ(qlnk_sched_pre_admit(wire, wire, d.at(wire, wire + 3)), 1);
    d.now += 6;
    EXPECT_EQ(qlnk_sched_pre_admit(wire, wire, d.at(wire, wire + 3)), 0);
    d.now += 16;
    ++wire;
    EXPECT_EQ(qlnk_sched_pre_admit(wire, wire, d.at(wire, wire + 3)), 1);
    d.now += 2;
    EXPECT_EQ(qlnk_sched_pre_admit(wire, wire, d.at(wire, wire + 3)), 0);
  });
}

TEST_F(QlnkSched, RunwayAndPhaseLinesAtMostOncePerSecond) {
  d.rtt = 5;
  const std::string err = stderr_of([&] {
    for (std::uint32_t sim = 20; sim < 90; ++sim) {
      d.now += 20;
      qlnk_sched_pre_admit(sim, sim, d.at(sim, sim + 2));
    }
  });
  EXPECT_EQ(count(err, "rbe: runway "), 2) << err;
  EXPECT_EQ(count(err, "rbe: phase ctrl "), 2);
  EXPECT_NE(
      err.find("rbe: runway sim=20 wire=20 remote_tip=22 D=3 P=6 pred_depth=0 remote_lead=2 runway_rem=2 "
               "cushion=0 rtt=12 rtt_raw=5\n"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("rbe: phase ctrl slot=0 sim=20 lead=2 lead_avg=2 lead_min=2 lead_max=2 debt_ms=0 "
                     "debt_added=0 mispredict=0 mispredict_age_avg=0 mispredict_age_max=0 note_late=0 "
                     "suppressed_rb=0 suppressed_off=0 D=3\n"),
            std::string::npos)
      << err;
}

TEST_F(QlnkSched, CushionRebuildEndsWithinTheTargetLeadAndKeepsAnAbsurdOne) {
  struct Case {
    std::int32_t lead;
    bool ends;
    const char* line;
  };
  const Case cases[] = {
      {3, true, "rbe: cushion rebuilt FULL remote_lead=3 D=3\n"},
      {9, true, "rbe: cushion rebuilt FULL remote_lead=9 D=3\n"},
      {12, false, "rbe: cushion KEEP (absurd lead=12 > 9 — not a rebuilt cushion; refuse invent)\n"},
  };
  for (const Case& c : cases) {
    d.bind();
    qlnk_sched_note_episode_boundary();
    const std::string err = stderr_of([&] {
      for (int i = 0; i < 3; ++i) {
        d.now += 16;
        qlnk_sched_pre_admit(100, 100, d.at(100, 100 + c.lead));
      }
    });
    EXPECT_EQ(count(err, c.line), 1) << c.lead << err;
    // A rebuild that ended starts again at the next boundary; one that goes
    // on prints nothing new within the second.
    EXPECT_EQ(count(err, "rbe: cushion "), 1) << c.lead << err;
  }
  // Below D the achievable lead D - 1 ends it only after 400 ms.
  d.bind();
  qlnk_sched_note_episode_boundary();
  std::string err = stderr_of([&] { qlnk_sched_pre_admit(100, 100, d.at(100, 102)); });
  EXPECT_EQ(err.find("rbe: cushion"), std::string::npos);
  d.now += 400;
  err = stderr_of([&] { qlnk_sched_pre_admit(101, 101, d.at(101, 103)); });
  EXPECT_NE(err.find("rbe: cushion rebuilt ACH remote_lead=2 achievable=2 D=3 transit_est=0.00 held=400ms\n"),
            std::string::npos)
      << err;
  // An armed catch-up turns KEEP into CATCHUP until it runs out.
  d.bind();
  qlnk_sched_note_episode_boundary();
  err = stderr_of([&] {
    qlnk_sched_arm_absurd_invent_catchup();
    qlnk_sched_pre_admit(100, 100, d.at(100, 120));
    d.now += 2600;
    qlnk_sched_pre_admit(101, 101, d.at(101, 121));
  });
  EXPECT_NE(
      err.find("rbe: absurd invent catchup armed 2500 ms (baseline-abort realign — invent allowed despite "
               "absurd lead)\n"),
      std::string::npos);
  EXPECT_NE(err.find("rbe: cushion CATCHUP (absurd lead=20 > 9 — invent allowed until catchup expires)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("rbe: cushion KEEP (absurd lead=20 > 9 — not a rebuilt cushion; refuse invent)\n"),
            std::string::npos)
      << err;
}

// Two sessions in the running state on 127.0.0.1, the host's to be bound.
struct RunningPair {
  qlnk_test::ToyHost h0{0}, h1{1};
  qlnk_test::SessionPtr a, b;
  RunningPair() {
    a = qlnk_test::make(qlnk_test::config(2, 0, 3), h0);
    b = qlnk_test::make(qlnk_test::config(2, 1, 3), h1);
    EXPECT_EQ(qlnk_session_start_lan(a.get(), "127.0.0.1:0", ""), 0);
    EXPECT_EQ(qlnk_session_start_lan(b.get(), "127.0.0.1:0", qlnk_test::port_text(a.get()).c_str()), 0);
    EXPECT_TRUE(qlnk_test::pump_until({a.get(), b.get()}, [&] {
      return qlnk_session_is_running(a.get()) && qlnk_session_is_running(b.get());
    }));
  }
};

// One five-second window of admissions: `ticks` ticks 16 ms apart with the
// peers `lead` ticks ahead, `misses` of them late by 20 ms; then the clock
// passes the evaluation.
void run_window(TestDriver& d, std::uint32_t& sim, int ticks, int misses, std::int32_t lead) {
  for (int i = 0; i < ticks; ++i) {
    d.now += 16;
    ++sim;
    const QLnkStats* st = d.at(sim, sim + lead);
    qlnk_sched_pre_admit(sim, sim, st);
    if (i < misses) {
      const char* reason = nullptr;
      qlnk_sched_on_remote_miss(1, sim, sim, st, 6, &reason);
      d.now += 20;
      qlnk_sched_note_remote_hit();
    }
    qlnk_sched_post_admit(false);
  }
  d.now += 5000;
  ++sim;
  qlnk_sched_pre_admit(sim, sim, d.at(sim, sim + lead));
}

TEST_F(QlnkSched, AutoDelayRaisesFromMissesOnTheHostOnly) {
  in_child([&] {
    RunningPair pair;
    struct Case {
      const char* what;
      std::int32_t slot;
      int ticks;
      bool decides;
    };
    const Case cases[] = {
        {"host", 0, 200, true}, {"too few ticks", 0, 119, false}, {"non-host", 1, 200, false}};
    for (const Case& c : cases) {
      qlnk_sched_bind(nullptr);
      pair.a->delay_pending = false;
      TestDriver t;
      t.session = pair.a.get();
      t.slot = c.slot;
      t.bind();
      std::uint32_t sim = 100;
      // 3 % misses late by 20 ms at a 16 ms tick with a lead minimum of 0:
      // two ticks more.
      const std::string err = stderr_of([&] { run_window(t, sim, c.ticks, c.ticks * 3 / 100, 0); });
      EXPECT_EQ(pair.a->delay_pending, c.decides) << c.what;
      if (c.decides) {
        EXPECT_EQ(pair.a->pending_delay, 5) << c.what;
        EXPECT_NE(err.find("rbe: auto delay 3 → 5 (arrival: miss=6/200 (30‰) late avg=20ms max=20ms n=6 "
                           "lead_avg=0.00 lead_min=0 transit_est=2.00 ticks)\n"),
                  std::string::npos)
            << err;
      } else {
        EXPECT_EQ(err.find("rbe: auto delay 3"), std::string::npos) << c.what << err;
      }
    }
  });
}

TEST_F(QlnkSched, AutoDelayLowersOnlyThirtySecondsAfterAChangeOrAFreeze) {
  in_child([&] {
    RunningPair pair;
    TestDriver t;
    t.session = pair.a.get();
    t.bind();
    std::uint32_t sim = 100;
    std::string err = stderr_of([&] { run_window(t, sim, 200, 6, 0); });
    ASSERT_NE(err.find("rbe: auto delay 3 → 5"), std::string::npos) << err;
    // The change commits at 6; the peers then run 5 ticks ahead without a
    // miss: a proposal of 3, twice in a row, but the change is recent.
    t.delay = 6;
    err = stderr_of([&] {
      run_window(t, sim, 200, 0, 5);
      run_window(t, sim, 200, 0, 5);
    });
    EXPECT_EQ(err.find("rbe: auto delay 6"), std::string::npos) << err;
    // A freeze entry restarts the lock.
    stderr_of([&] {
      const char* reason = nullptr;
      qlnk_sched_on_remote_miss(1, sim, sim + 20, t.at(sim, sim + 5), 6, &reason);
      qlnk_sched_post_admit(false);
    });
    err = stderr_of([&] {
      for (int i = 0; i < 3; ++i) run_window(t, sim, 200, 0, 5);
    });
    EXPECT_EQ(err.find("rbe: auto delay 6"), std::string::npos) << err;
    err = stderr_of([&] { run_window(t, sim, 200, 0, 5); });
    EXPECT_NE(err.find("rbe: auto delay 6 → 3 "), std::string::npos) << err;
  });
}

// ---- Remote misses ----------------------------------------------------------

class QlnkSchedMiss : public QlnkSched {};

const char* miss(TestDriver& d, std::uint32_t sim, std::uint32_t wire, std::uint32_t tip, int* result,
                 std::uint32_t P = 6) {
  const char* reason = nullptr;
  *result = qlnk_sched_on_remote_miss(1, sim, wire, d.at(sim, tip), P, &reason);
  return reason;
}

TEST_F(QlnkSchedMiss, BootTipWaitsAndSaysSoOncePerMatch) {
  int r = 0;
  const std::string err = stderr_of([&] {
    EXPECT_STREQ(miss(d, 3, 4, 3, &r), "boot_tip_wait");
    EXPECT_EQ(r, 1);
    EXPECT_STREQ(qlnk_sched_admit_stall_tag(), "boot_tip_wait");
    miss(d, 3, 4, 3, &r);
    d.bind();
    miss(d, 3, 4, 3, &r);
  });
  EXPECT_EQ(
      count(err,
            "rbe: boot tip wait sim=3 wire=4 remote_tip=3 D=3 (no invent until peer past delay-prefix — "
            "rematch dig asymmetry)\n"),
      2)
      << err;
}

TEST_F(QlnkSchedMiss, LockstepGateWaitsWithItsText) {
  d.no_invent = true;
  d.stall_text = "lockstep_probe";
  int r = 0;
  EXPECT_STREQ(miss(d, 100, 101, 100, &r), "lockstep_probe");
  EXPECT_EQ(r, 1);
  d.stall_text = "";
  EXPECT_STREQ(miss(d, 100, 101, 100, &r), "lockstep_no_invent");
  EXPECT_EQ(qlnk_sched_on_remote_miss(1, 100, 101, nullptr, 6, nullptr), 1);
}

TEST_F(QlnkSchedMiss, PredictionCapFreezesAndBumpsTheHostsDelay) {
  in_child([&] {
    RunningPair pair;
    TestDriver t;
    t.session = pair.a.get();
    t.bind();
    int r = 0;
    auto freeze = [&] {
      EXPECT_STREQ(miss(t, 100, 107, 100, &r), "pcap_freeze");
      EXPECT_EQ(r, 1);
      t.now += 100;
      qlnk_sched_post_admit(false);
    };
    std::string err = stderr_of([&] {
      freeze();
      freeze();
      EXPECT_FALSE(pair.a->delay_pending);
      freeze();
    });
    EXPECT_EQ(count(err, "rbe: pcap FREEZE enter wire=107 remote=100 P=6 gap=7 D=3\n"), 3) << err;
    EXPECT_EQ(count(err, "rbe: pcap FREEZE exit (remote caught up / invent ok) D=3 enters="), 3) << err;
    EXPECT_EQ(count(err, "rbe: adaptive delay bump 3 → 4 (pcap freezes in window; P stays 6)\n"), 1) << err;
    EXPECT_TRUE(pair.a->delay_pending);
    EXPECT_EQ(pair.a->pending_delay, 4);
    // Not again within 10 s, and never past 16.
    err = stderr_of([&] {
      for (int i = 0; i < 6; ++i) freeze();
    });
    EXPECT_EQ(err.find("adaptive delay bump"), std::string::npos) << err;
    t.now += 10000;
    t.delay = 16;
    err = stderr_of([&] {
      for (int i = 0; i < 6; ++i) freeze();
    });
    EXPECT_EQ(err.find("adaptive delay bump"), std::string::npos) << err;
    t.delay = 15;
    err = stderr_of([&] {
      for (int i = 0; i < 3; ++i) freeze();
    });
    EXPECT_NE(err.find("rbe: adaptive delay bump 15 → 16 "), std::string::npos) << err;
  });
}

TEST_F(QlnkSchedMiss, GapOneWaitsItsBudgetThenInvents) {
  in_child([&] {
    TestDriver t;
    t.rtt = 30;
    t.bind();
    int r = 0;
    const std::string err = stderr_of([&] {
      for (int ms = 0; ms < 19; ++ms) {
        ASSERT_STREQ(miss(t, 100, 101, 100, &r), "gap1_grace") << ms;
        EXPECT_EQ(r, 1);
        t.now += 1;
      }
      const std::string reason = miss(t, 100, 101, 100, &r);
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(reason == "GAP1_PHASE" || reason == "GAP1_LEGACY") << reason;
      EXPECT_STREQ(qlnk_sched_admit_stall_tag(), "");
    });
    EXPECT_NE(
        err.find("rbe: invent grace budget=19 ms (floor=8 rtt=30 rtt_raw=30 tick_ema=0 delay_ms=51 cap=19) "
                 "slot=1 wire=101\n"),
        std::string::npos)
        << err;
    EXPECT_NE(
        err.find("rbe: invent sim=100 wire=101 remote_tip=100 D=3 pred_depth=1 remote_lead=0 reason=GAP1_"),
        std::string::npos)
        << err;
  });
}

TEST_F(QlnkSchedMiss, DeeperGapWaitsForFreshnessThenTheRunwayGrace) {
  in_child([&] {
    TestDriver t;
    t.bind();
    int r = 0;
    stderr_of([&] {
      std::uint32_t waited = 0;
      for (; waited < 40; ++waited, ++t.now)
        ASSERT_STREQ(miss(t, 100, 103, 100, &r), "depth_stale_wait") << waited;
      for (int ms = 0; ms < 12; ++ms, ++t.now) ASSERT_STREQ(miss(t, 100, 103, 100, &r), "runway_grace") << ms;
      EXPECT_STREQ(miss(t, 100, 103, 100, &r), "RUNWAY_EMPTY");
      EXPECT_EQ(r, 0);
    });
  });
}

TEST_F(QlnkSchedMiss, GraceFloorZeroInventsAtOnce) {
  in_child("RBE_RB_INVENT_GRACE_MS", "0", [&] {
    TestDriver t;
    t.rtt = 30;
    t.bind();
    int r = 0;
    const std::string err = stderr_of([&] {
      const std::string gap1 = miss(t, 100, 101, 100, &r);
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(gap1 == "GAP1_PHASE" || gap1 == "GAP1_LEGACY") << gap1;
      EXPECT_STREQ(miss(t, 100, 100, 100, &r), "RUNWAY_EMPTY");
      EXPECT_EQ(r, 0);
    });
    EXPECT_NE(
        err.find(
            "rbe: invent grace floor=0 ms (minimum stall before hold-last invent; "
            "RBE_RB_INVENT_GRACE_MS — actual per-stall budget scales up from measured/synth RTT, see 'rb "
            "invent grace budget' lines; gap=1 uses a short cap, see §23)\n"),
        std::string::npos)
        << err;
  });
}

TEST_F(QlnkSchedMiss, FifteenExpiredRunwayGracesSwitchGracesOffForFiveSeconds) {
  in_child([&] {
    TestDriver t;
    t.bind();
    int r = 0;
    std::uint32_t wire = 100;
    const std::string err = stderr_of([&] {
      for (int i = 0; i < 15; ++i) {
        ++wire;
        while (qlnk_sched_on_remote_miss(1, wire, wire, t.at(wire, wire), 6, nullptr) == 1) t.now += 1;
        t.now += 1;
      }
      // For 5 s a miss invents without a grace.
      ++wire;
      EXPECT_STREQ(miss(t, wire, wire, wire, &r), "RUNWAY_EMPTY");
      t.now += 5000;
      ++wire;
      EXPECT_STREQ(miss(t, wire, wire, wire, &r), "runway_grace");
    });
    EXPECT_EQ(count(err, "rbe: invent grace OFF 5s (remote input consistently later than 12 ms)\n"), 1)
        << err;
  });
}

TEST_F(QlnkSchedMiss, BurstOfInventLinesPrintsEverySixteenth) {
  in_child("RBE_RB_INVENT_GRACE_MS", "0", [&] {
    TestDriver t;
    t.bind();
    int r = 0;
    const std::string err = stderr_of([&] {
      for (std::uint32_t wire = 200; wire < 240; ++wire) {
        miss(t, wire, wire, wire, &r);
        t.now += 10;
      }
      t.now += 100;
      miss(t, 300, 300, 300, &r);
    });
    EXPECT_EQ(count(err, "rbe: invent sim="), 4) << err;
    EXPECT_EQ(count(err, " (burst)\n"), 2) << err;
    EXPECT_NE(err.find("rbe: invent sim=216 wire=216 remote_tip=216 D=3 pred_depth=0 remote_lead=0 "
                       "reason=RUNWAY_EMPTY (burst)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("reason=RUNWAY_EMPTY\n"), std::string::npos);
  });
}

TEST_F(QlnkSchedMiss, WaitBelowThePeersTipNamesTheWireHole) {
  in_child([&] {
    RunningPair pair;
    TestDriver t;
    t.session = pair.a.get();
    t.bind();
    int r = 0;
    const std::string err = stderr_of([&] {
      EXPECT_STREQ(miss(t, 1000, 1000, 1005, &r), "runway_grace");
      EXPECT_EQ(r, 1);
      EXPECT_STREQ(qlnk_sched_admit_stall_tag(), "wire_hole");
      t.now += 1;
      miss(t, 1000, 1000, 1005, &r);
      // A tip claimed far ahead is searched no further than the session
      // holds ticks.
      t.now += 1;
      miss(t, 1001, 1001, 4000000000u, &r);
    });
    EXPECT_EQ(
        count(err,
              "rbe: WIRE_HOLE slot=1 sim=1000 need=1000 tip=1005 hole_end=1005 hole_span=6 first_present=-1 "
              "lead=5 red_win_lo≈1002 need_in_red_win=0 stall=runway_grace (tip-window retransmit may no "
              "longer cover need)\n"),
        1)
        << err;
    EXPECT_EQ(count(err, "rbe: WIRE_HOLE "), 2) << err;
  });
}

TEST_F(QlnkSchedMiss, CrossOsPacingLineOnlyForExactlyOne) {
  for (const char* value : {"1", "true"}) {
    in_child("RBE_CROSS_OS_PACING_DIAG", value, [&] {
      TestDriver t;
      t.bind();
      const std::string err = stderr_of([&] {
        for (std::uint32_t sim = 100; sim < 200; ++sim) {
          t.now += 20;
          qlnk_sched_pre_admit(sim, sim, t.at(sim, sim + 2));
        }
      });
      if (std::string(value) == "1") {
        EXPECT_EQ(count(err, "rbe: cross_os_pacing platform=linux slot=0 sim="), 2) << err;
        EXPECT_NE(
            err.find("rbe: cross_os_pacing platform=linux slot=0 sim=100 hr=102 remote_lead=2 D=3 P=6 "
                     "tip_ema=0 tip_age=0 debt_ms=0 d_debt_added=0 d_invent_gap1=0 gap2=0 gap3+=0 grace=0 "
                     "tip_stale=0 runway=0 cushion_wait=0 stall=- freeze=0 cushion=0\n"),
            std::string::npos)
            << err;
      } else {
        EXPECT_EQ(err.find("cross_os_pacing"), std::string::npos) << err;
      }
    });
  }
}

}  // namespace
