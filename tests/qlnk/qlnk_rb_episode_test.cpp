// Rollback episodes. qlnk_peer processes on 127.0.0.1 run whole matches
// with forced mispredicts and forks in both replay shapes, and three seats
// on a hub; one driver in this process, paired with a scripted peer that
// hands its session hand-made datagrams and reads what the driver sends
// from a raw socket, checks the span limit, tip-extends, the follow at the
// live tip, the fork cap, the commit without tip-hold, the abort mid-replay
// and the replayed snapshots.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../tools/qlnk_peer/rb_toy_host.h"
#include "qlnk/qlnk_rb_driver.h"
#include "qlnk/qlnk_rb_driver_internal.h"
#include "qlnk/qlnk_transport.h"
#include "qlnk/rbe_snap_ring.h"
#include "qlnk_rb_peers.h"
#include "qlnk_test_net.h"
#include "qlnk_test_session.h"
#include "support/scoped_env.h"
#include "support/test_files.h"

namespace {

using korvane::test::TempDir;
using qlnk_rb_peers::Env;
using qlnk_rb_peers::Match;
using qlnk_rb_peers::PeerRun;
using qlnk_rb_peers::with;
using qlnk_toy::RbToyHost;

// ---- Processes ------------------------------------------------------------------

const Env kLink30 = {{"QLNK_SIM_LATENCY_MS", "30"}};

void expect_clean_and_equal(const std::vector<PeerRun>& runs, int ticks) {
  ASSERT_FALSE(runs.empty());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const PeerRun& r = runs[i];
    EXPECT_EQ(r.code, 0) << "seat " << i << ": " << r.out << r.err.substr(0, 3000);
    EXPECT_EQ(r.field("admitted"), ticks) << r.out;
    EXPECT_FALSE(r.logged("RB correction LOST")) << "seat " << i;
    EXPECT_FALSE(r.logged("RB tip NOT restored")) << "seat " << i;
    EXPECT_FALSE(runs[i].text_field("digest").empty()) << r.out;
    EXPECT_EQ(runs[i].text_field("digest"), runs[0].text_field("digest")) << "seat " << i;
  }
}

TEST(QlnkRbEpisode, ForcedMispredictsAreReplayedAndBothPeersAgreeInEitherShape) {
  for (const char* shape : {"incremental", "inline"}) {
    TempDir dir;
    Match m;
    m.ticks = 600;
    m.period = 5;
    m.seats = {{with(kLink30, {{"QLNK_RB_FORCE_MISPREDICT", "7"}}), {"--replay", shape}},
               {kLink30, {"--replay", shape}}};
    const std::vector<PeerRun> runs = qlnk_rb_peers::run_match(QLNK_PEER_PATH, dir, m);
    expect_clean_and_equal(runs, 600);
    for (const PeerRun& r : runs) {
      EXPECT_TRUE(r.logged("rbe: RESIM episode #")) << shape << r.err.substr(0, 3000);
      EXPECT_TRUE(r.logged("RB committed epoch=")) << shape;
      EXPECT_GT(r.field("resim"), 0) << shape << r.out;
      EXPECT_EQ(r.field("desyncs"), 0) << shape << r.out;
      // Class 0 follows a peer's NACK (both sides opening at once, or a
      // peer that already left its tip-hold); forks, time-outs, missing
      // rows and snapshot failures must not happen.
      for (int c : r.abort_classes()) EXPECT_EQ(c, 0) << shape;
    }
    if (std::string(shape) == "incremental") {
      EXPECT_TRUE(runs[0].logged("RB replay shape: incremental"));
    } else {
      EXPECT_FALSE(runs[0].logged("RB replay shape: incremental"));
    }
  }
}

TEST(QlnkRbEpisode, AForcedBaselineForkCapsTheLoadTickOpensLockstepAndStillAgrees) {
  TempDir dir;
  Match m;
  m.ticks = 600;
  m.period = 5;
  m.seats = {{with(kLink30, {{"QLNK_RB_FORCE_MISPREDICT", "7"}}), {}},
             {with(kLink30, {{"QLNK_RB_FORCE_FORK", "3"}}), {}}};
  const std::vector<PeerRun> runs = qlnk_rb_peers::run_match(QLNK_PEER_PATH, dir, m);
  expect_clean_and_equal(runs, 600);
  const PeerRun& forked = runs[1];
  EXPECT_TRUE(forked.logged("rbe: forced fork verdict at load=")) << forked.err.substr(0, 3000);
  EXPECT_TRUE(forked.logged("RB BASELINE FORK tick="));
  EXPECT_TRUE(forked.logged("RB fork cap — next load must be <"));
  EXPECT_TRUE(forked.logged("RB lockstep for 60 ticks"));
  EXPECT_TRUE(forked.logged("RB lockstep released at"));
  EXPECT_GT(forked.field("desyncs"), 0) << forked.out;
  EXPECT_TRUE(runs[0].logged("(peer aborted)"));
}

TEST(QlnkRbEpisode, ThreeSeatsOnAHubWithSlowLeavesAgree) {
  TempDir dir;
  const Env leaf = {{"QLNK_SIM_LATENCY_MS", "60"}, {"QLNK_SIM_JITTER_MS", "30"}};
  Match m;
  m.ticks = 600;
  m.period = 5;
  m.hub = true;
  m.seats = {{{}, {}}, {leaf, {}}, {leaf, {}}};
  const std::vector<PeerRun> runs = qlnk_rb_peers::run_match(QLNK_PEER_PATH, dir, m);
  expect_clean_and_equal(runs, 600);
  for (const PeerRun& r : runs) EXPECT_EQ(r.field("desyncs"), 0) << r.out;
}

// ---- One driver and a scripted peer ------------------------------------------------

struct DriverDeleter {
  void operator()(QLnkRbDriver* d) const { qlnk_rb_driver_destroy(d); }
};

std::uint32_t rig_clock() { return static_cast<std::uint32_t>(qlnk_os_monotonic_ms()); }

// The ticks the host saved a snapshot of while a replay was open.
std::vector<std::uint32_t> g_replay_saves;
QLnkRbHost g_inner;
QLnkRbDriver* g_driver = nullptr;

int recording_snap_save(void* user, std::uint32_t tick) {
  if (g_driver != nullptr && g_driver->in_resim) g_replay_saves.push_back(tick);
  return g_inner.snap_save(user, tick);
}

// Seat 1 of a two-slot session; seat 0 is this test. The session's
// datagrams go to a raw socket, so that the test sees what the driver
// sends; the test's own go straight into the session. Every step sends
// seat 0's pad for the next ticks and the matching digests, on a clock
// that moves 17 ms a step.
struct EpisodeRig {
  static constexpr std::uint16_t kPeerPad = 0x0123;

  explicit EpisodeRig(std::uint32_t replay_shape = 1) : host(1, 0, 16), driver(qlnk_rb_driver_create()) {
    qlnk_os_test_set_monotonic_ms(now);
    host.capture_log(true);
    host.set_clock(rig_clock);
    const QLnkSessionHost table = host.session_table();
    const QLnkSessionConfig c = qlnk_test::config(2, 1, 2);
    session = qlnk_session_create(&c, &table);
    EXPECT_TRUE(raw.ok());
    EXPECT_EQ(qlnk_transport_start_lan(&session->transport, "127.0.0.1:0",
                                       qlnk_test::loopback_text(raw.port()).c_str()),
              0);
    qlnk_test::feed(session, qlnk_test::wire([](std::uint8_t* b, std::size_t n) {
                      return qlnk_proto_encode_start(b, n, kQLnkMatchMagic, 7, 0);
                    }));
    config.session = &session;
    config.local_slot = &local_slot;
    config.slot_count = &slot_count;
    config.delay = &delay;
    config.replay_shape = replay_shape;
    config.snap_depth = 120;
    rb = host.table();
    g_inner = rb;
    rb.snap_save = recording_snap_save;
    g_replay_saves.clear();
  }
  ~EpisodeRig() {
    g_driver = nullptr;
    driver.reset();
    qlnk_session_destroy(session);
    qlnk_os_test_clear_monotonic();
  }

  QLnkRbDriver* start() {
    EXPECT_EQ(qlnk_rb_driver_start(driver.get(), &config, &rb), 1);
    g_driver = driver.get();
    return driver.get();
  }

  void feed_tagged(const std::function<int(std::uint8_t*, std::size_t)>& encode) {
    std::vector<std::uint8_t> b = qlnk_test::wire(encode);
    const std::size_t n = b.size();
    b.resize(n + 8);
    b.resize(static_cast<std::size_t>(qlnk_proto_tag_rb_epoch(b.data(), n, b.size(), session->input_epoch)));
    qlnk_test::feed(session, b);
  }
  void send_inputs() {
    QLnkInputSample samples[6] = {};
    const std::uint32_t sim = qlnk_rb_driver_sim_tick(driver.get());
    for (int i = 0; i < 6; ++i) {
      samples[i].tick = sim + static_cast<std::uint32_t>(i);
      samples[i].length = 2;
      samples[i].data[0] = kPeerPad & 0xFF;
      samples[i].data[1] = kPeerPad >> 8;
      samples[i].present = 1;
    }
    const std::uint16_t epoch = session->input_epoch;
    qlnk_test::feed(session, qlnk_test::wire([&](std::uint8_t* b, std::size_t n) {
                      return qlnk_proto_encode_input(b, n, kQLnkMatchMagic, 7, 0, epoch, sim + 8, samples, 6);
                    }));
  }
  // Seat 0 agrees with every digest the driver holds and has not heard.
  void echo_digests() {
    const std::uint32_t sim = qlnk_rb_driver_sim_tick(driver.get());
    for (std::uint32_t t = sim > 8 ? sim - 8 : 0; t < sim; ++t) {
      std::uint32_t digest = 0;
      if (!qlnk_hc_local_digest(&driver->rings[0], t, &digest) ||
          qlnk_hc_peer_digest(&driver->rings[0], t, nullptr))
        continue;
      feed_tagged([&](std::uint8_t* b, std::size_t n) {
        return qlnk_proto_encode_rb_frame_commit(b, n, kQLnkMatchMagic, 7, 0, t, digest);
      });
    }
  }
  // One host iteration in two halves: the peer's traffic and one
  // admission step, then the run of the tick it published.
  int poll() {
    qlnk_os_test_set_monotonic_ms(now += 17);
    send_inputs();
    echo_digests();
    qlnk_session_pump(session);
    return qlnk_rb_driver_poll_admit(driver.get());
  }
  void finish(int r) {
    if (r == 0) return;
    host.run();
    qlnk_rb_driver_finish_frame(driver.get());
  }
  int step() {
    const int r = poll();
    finish(r);
    return r;
  }
  bool run_to(std::uint32_t tick) {
    for (int i = 0; i < 4000; ++i) {
      if (qlnk_rb_driver_sim_tick(driver.get()) >= tick) return true;
      step();
    }
    return false;
  }
  // Steps until the driver is in `phase`; false after 400 steps.
  bool step_until(std::uint32_t phase) {
    for (int i = 0; i < 400; ++i) {
      if (driver->phase == phase) return true;
      step();
    }
    return driver->phase == phase;
  }

  void sync(std::uint32_t epoch, std::uint32_t first, std::uint32_t second, std::uint32_t third,
            std::uint8_t subject, std::uint8_t kind, std::uint8_t flag) {
    feed_tagged([=](std::uint8_t* b, std::size_t n) {
      return qlnk_proto_encode_rb_sync(b, n, kQLnkMatchMagic, 7, 0, epoch, first, second, third, subject,
                                       kind, flag);
    });
  }
  // Seat 0's sealed rows of a span: its pad at every tick.
  void seal_rows(std::uint32_t epoch, std::uint32_t load, std::uint32_t target) {
    std::vector<std::uint8_t> rows;
    for (std::uint32_t t = load; t <= target; ++t)
      rows.insert(rows.end(), {kPeerPad & 0xFF, kPeerPad >> 8, 0, 0, 0, 0, 1, 0, 0});
    feed_tagged([&](std::uint8_t* b, std::size_t n) {
      return qlnk_proto_encode_rb_seal_rows(b, n, kQLnkMatchMagic, 7, 0, epoch, load, target, 0, 0,
                                            rows.data(), static_cast<int>(target - load + 1));
    });
  }
  void baseline(std::uint32_t epoch, std::uint32_t load, const QLnkRbDigestParts& p) {
    feed_tagged([=](std::uint8_t* b, std::size_t n) {
      return qlnk_proto_encode_rb_baseline(b, n, kQLnkMatchMagic, 7, 0, epoch, load, p.master, p.part0,
                                           p.part1, p.part2);
    });
  }
  void post(std::uint32_t epoch, std::uint32_t target, std::uint32_t digest) {
    feed_tagged([=](std::uint8_t* b, std::size_t n) {
      return qlnk_proto_encode_rb_post(b, n, kQLnkMatchMagic, 7, 0, epoch, target, digest, 0, 1);
    });
  }

  // Every rollback-control message the driver has sent since the last call.
  std::vector<QLnkMsg> sent() {
    std::vector<QLnkMsg> out;
    for (int i = 0; i < 10000; ++i) {
      const qlnk_test::Bytes b = raw.receive(0);
      if (b.empty()) break;
      auto m = std::make_unique<QLnkMsg>();
      if (qlnk_proto_decode(b.data(), b.size(), kQLnkMatchMagic, m.get()) == 0 &&
          qlnk_proto_is_rb_control(m->type))
        out.push_back(*m);
    }
    return out;
  }
  static std::vector<QLnkMsg> syncs(const std::vector<QLnkMsg>& all, std::uint8_t kind) {
    std::vector<QLnkMsg> out;
    for (const QLnkMsg& m : all)
      if (m.type == QLNK_MSG_RB_SYNC && m.rb_sync_kind == kind) out.push_back(m);
    return out;
  }
  static int count(const std::vector<QLnkMsg>& all, std::uint16_t type) {
    int n = 0;
    for (const QLnkMsg& m : all) n += m.type == type;
    return n;
  }

  std::int64_t now = 7000000;
  qlnk_test::RawSocket raw;
  RbToyHost host;
  std::unique_ptr<QLnkRbDriver, DriverDeleter> driver;
  QLnkSession* session = nullptr;
  std::uint32_t local_slot = 1;
  std::int32_t slot_count = 2;
  std::int32_t delay = 2;
  QLnkRbConfig config{};
  QLnkRbHost rb{};
};

TEST(QlnkRbEpisode, ASpanOf64TicksOpensAndOneOf65IsRefusedBeforeAnythingIsSent) {
  EpisodeRig rig;
  QLnkRbDriver* d = rig.start();
  ASSERT_TRUE(rig.run_to(100));
  ASSERT_EQ(qlnk_rb_driver_sim_tick(d), 100u);
  rig.sent();

  EXPECT_EQ(rb_open_initiator(d, 35, 0), 0);
  EXPECT_TRUE(
      rig.host.logged("RB episode refused — span 35..99 exceeds the 64-row seal mask (fork_cap=0)\n"));
  EXPECT_EQ(d->own_counter, 0u);
  EXPECT_EQ(d->phase, kRbPhaseIdle);
  EXPECT_TRUE(rig.sent().empty());

  ASSERT_EQ(rb_open_initiator(d, 36, 0), 1);
  EXPECT_EQ(d->phase, kRbPhaseSealing);
  EXPECT_TRUE(
      rig.host.logged("rbe: RESIM episode #1 initiator slot=0 mismatch=36 load=36 target=99 (rewind 64 "
                      "frames, replay 64) epoch=9\n"));
  const std::vector<QLnkMsg> out = rig.sent();
  const std::vector<QLnkMsg> begins = EpisodeRig::syncs(out, kRbSyncBegin);
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0].rb_sync_epoch, 9u);  // counter 1, seat 1
  EXPECT_EQ(begins[0].rb_sync_word0, 36u);
  EXPECT_EQ(begins[0].rb_sync_word1, 36u);
  EXPECT_EQ(begins[0].rb_sync_word2, 99u);
  // Our rows of the span in chunks of at most 24: rows 0, 24 and 48.
  std::vector<std::uint32_t> firsts;
  for (const QLnkMsg& m : out)
    if (m.type == QLNK_MSG_RB_SEAL_ROWS) firsts.push_back(m.seal_first_row * 100 + m.seal_row_count);
  EXPECT_EQ(firsts, (std::vector<std::uint32_t>{24, 2424, 4816}));
}

TEST(QlnkRbEpisode, ACommittedEpisodeWithoutTipHoldCommitsItsOwnEpochAndTicks) {
  EpisodeRig rig;
  QLnkRbDriver* d = rig.start();
  ASSERT_TRUE(rig.run_to(100));
  const std::uint32_t live = rig.host.digest();
  rig.sent();
  ASSERT_EQ(rb_open_initiator(d, 90, 0), 1);
  // The peer's rows of the span were all received, so sealing completes at
  // once: tip saved, load tick loaded, baseline sent, ten ticks replayed.
  ASSERT_TRUE(rig.step_until(kRbPhaseVerifying));
  EXPECT_EQ(d->resim_ticks, 10u);
  EXPECT_EQ(qlnk_rb_driver_sim_tick(d), 100u);
  EXPECT_EQ(rig.host.digest(), live);  // the same rows give the same state
  std::vector<QLnkMsg> out = rig.sent();
  EXPECT_EQ(EpisodeRig::count(out, QLNK_MSG_RB_BASELINE), 1);
  EXPECT_EQ(EpisodeRig::count(out, QLNK_MSG_RB_POST), 1);
  EXPECT_EQ(EpisodeRig::count(out, QLNK_MSG_RB_FRAME_COMMIT), 10);

  // A core that will not hold the tip: the episode clears at commit, and
  // the COMMIT still names it.
  qlnk_rb_set_phase(d->core, kQLnkRbMatched);
  rig.post(d->episode.epoch, 99, d->post_digest);
  rig.step();
  EXPECT_TRUE(
      rig.host.logged("RB committed epoch=9 span=90..99 — no tip-hold (the core refused it); cleared\n"));
  EXPECT_EQ(d->phase, kRbPhaseIdle);
  out = rig.sent();
  const std::vector<QLnkMsg> commits = EpisodeRig::syncs(out, kRbSyncCommit);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].rb_sync_epoch, 9u);
  EXPECT_EQ(commits[0].rb_sync_word0, 90u);
  EXPECT_EQ(commits[0].rb_sync_word1, 90u);
  EXPECT_EQ(commits[0].rb_sync_word2, 99u);
  EXPECT_EQ(EpisodeRig::count(out, QLNK_MSG_RB_RESOLVED), 1);
  EXPECT_GE(qlnk_rb_driver_confirmed_through(d), 99u);
}

TEST(QlnkRbEpisode, ACommitHoldsTheTipAndTheFifthTipExtendIsRefused) {
  EpisodeRig rig;
  QLnkRbDriver* d = rig.start();
  ASSERT_TRUE(rig.run_to(100));
  ASSERT_EQ(rb_open_initiator(d, 90, 0), 1);
  ASSERT_TRUE(rig.step_until(kRbPhaseVerifying));
  rig.post(d->episode.epoch, 99, d->post_digest);
  rig.step();
  ASSERT_EQ(d->phase, kRbPhaseTipHold);
  EXPECT_TRUE(rig.host.logged("RB committed epoch=9 span=90..99 — tip-hold for 12 ticks\n"));
  rig.sent();
  for (std::uint32_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(d->phase == kRbPhaseVerifying || d->phase == kRbPhaseTipHold) << n;
    const std::uint32_t late = qlnk_rb_driver_sim_tick(d) - 1;
    ASSERT_EQ(rb_tip_extend(d, late, 0, true), 1) << n;
    EXPECT_EQ(d->phase, kRbPhaseSealing);
    EXPECT_EQ(d->episode.target, late);
    const std::vector<QLnkMsg> begins = EpisodeRig::syncs(rig.sent(), kRbSyncBegin);
    ASSERT_EQ(begins.size(), 1u) << n;
    EXPECT_EQ(begins[0].rb_sync_flag, 2);
    EXPECT_EQ(begins[0].rb_sync_word2, late);
    ASSERT_TRUE(rig.step_until(kRbPhaseVerifying)) << n;
  }
  EXPECT_TRUE(rig.host.logged("RB tip-hold ended epoch=9 held="));
  EXPECT_TRUE(rig.host.logged("(#4, local)"));
  EXPECT_EQ(rb_tip_extend(d, qlnk_rb_driver_sim_tick(d) - 1, 0, true), 0);
  EXPECT_TRUE(rig.host.logged("— 4 already spent on this episode; let it commit so a fresh one covers it\n"));
  EXPECT_EQ(d->phase, kRbPhaseVerifying);
}

TEST(QlnkRbEpisode, AFollowWhoseLoadTickIsTheLiveTipSavesTheLiveStateAndFollows) {
  EpisodeRig rig;
  QLnkRbDriver* d = rig.start();
  ASSERT_TRUE(rig.run_to(100));
  ASSERT_FALSE(rbe_snap_ring_has(rig.host.ring(), 100));
  rig.sent();
  // Seat 0's first episode: mismatch, load and target all at our tip.
  rig.sync(8, 100, 100, 100, 0, kRbSyncBegin, 0);
  qlnk_rb_driver_poll_admit(d);
  EXPECT_TRUE(rig.host.logged(
      "RB follow at our live tip epoch=8 load=100 — the load snapshot is the live state; taken now\n"));
  EXPECT_TRUE(rbe_snap_ring_has(rig.host.ring(), 100));
  EXPECT_EQ(d->follows_at_tip, 1u);
  EXPECT_EQ(d->phase, kRbPhaseSealing);
  EXPECT_TRUE(d->episode.follower);
  EXPECT_TRUE(rig.host.logged("rbe: RESIM episode #1 follower slot=0 mismatch=100 load=100 target=100"));
  const std::vector<QLnkMsg> out = rig.sent();
  ASSERT_EQ(EpisodeRig::count(out, QLNK_MSG_RB_SEAL_ROWS), 1);
  EXPECT_TRUE(EpisodeRig::syncs(out, kRbSyncNack).empty());
}

TEST(QlnkRbEpisode, ADifferingBaselineCapsTheForkAndTheNextEpisodeLoadsBelowIt) {
  EpisodeRig rig;
  QLnkRbDriver* d = rig.start();
  ASSERT_TRUE(rig.run_to(100));
  const std::uint32_t live = rig.host.digest();
  ASSERT_EQ(rb_open_initiator(d, 90, 0), 1);
  // The peer's baseline arrives first; its first differing part names the
  // partition.
  QLnkRbDigestParts theirs{0x11111111u, 0, 0x22222222u, 0};
  rig.baseline(d->episode.epoch, 90, theirs);
  const int r = rig.poll();
  EXPECT_TRUE(rig.host.logged("RB fork cap — next load must be < 90\n"));
  EXPECT_TRUE(rig.host.logged("RB BASELINE FORK tick=90 partition="));
  EXPECT_TRUE(rig.host.logged("RB lockstep for 60 ticks (through 160) — baseline fork\n"));
  EXPECT_TRUE(rig.host.logged("RB abort epoch=9 load=90 target=99 class=1 — baseline digest fork\n"));
  EXPECT_TRUE(rig.host.logged(
      "RB tip restored after the episode ended mid-replay (tick 100) — the baseline load is undone\n"));
  EXPECT_EQ(rig.host.digest(), live);
  rig.finish(r);
  EXPECT_EQ(qlnk_rb_driver_desync_count(d), 1u);
  std::uint32_t tick = 0;
  const char* partition = nullptr;
  ASSERT_EQ(qlnk_rb_driver_last_fork(d, &tick, &partition), 1);
  EXPECT_EQ(tick, 90u);
  EXPECT_STREQ(partition, "part0");
  EXPECT_EQ(d->cooldown_tick, 130u);
  const std::vector<QLnkMsg> aborts = EpisodeRig::syncs(rig.sent(), kRbSyncAbort);
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].rb_sync_word0, 1u);
  EXPECT_EQ(aborts[0].rb_sync_word1, 100u);

  // After the cooldown a correction at 95 loads from below the cap.
  ASSERT_TRUE(rig.run_to(130));
  ASSERT_EQ(rb_open_initiator(d, 95, 0), 1);
  EXPECT_EQ(d->episode.load, 89u);
  // Its commit lifts the cap.
  ASSERT_TRUE(rig.step_until(kRbPhaseVerifying));
  rig.post(d->episode.epoch, d->episode.target, d->post_digest);
  rig.step();
  EXPECT_TRUE(rig.host.logged("RB fork cap lifted (episode 2 committed through 129)\n"));
  EXPECT_FALSE(d->fork_cap_set);
}

TEST(QlnkRbEpisode, AnAbortDuringAnIncrementalReplayRestoresTheLiveTip) {
  EpisodeRig rig;
  QLnkRbDriver* d = rig.start();
  ASSERT_TRUE(rig.run_to(100));
  const std::uint32_t live = rig.host.digest();
  ASSERT_EQ(rb_open_initiator(d, 80, 0), 1);
  ASSERT_TRUE(rig.step_until(kRbPhaseReplaying));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.step(), 2);
  ASSERT_TRUE(qlnk_rb_driver_in_resim(d));
  EXPECT_NE(rig.host.digest(), live);
  rb_abort(d, 1, "test abort");
  EXPECT_TRUE(rig.host.logged(
      "RB tip restored after the episode ended mid-replay (tick 100) — the baseline load is undone\n"));
  EXPECT_EQ(rig.host.digest(), live);
  EXPECT_EQ(qlnk_rb_driver_in_resim(d), 0);
  EXPECT_EQ(d->phase, kRbPhaseIdle);
  EXPECT_EQ(qlnk_rb_driver_sim_tick(d), 100u);
  EXPECT_EQ(d->cooldown_tick, 130u);
  // The run goes on from the restored tip.
  ASSERT_TRUE(rig.run_to(110));
}

TEST(QlnkRbEpisode, ReplayedSnapshotsFollowTheSnapshotInterval) {
  korvane::test::ScopedEnv env{{"QLNK_RB_SNAP_INTERVAL", "4"}};
  EpisodeRig rig;
  QLnkRbDriver* d = rig.start();
  ASSERT_TRUE(rig.run_to(100));
  ASSERT_EQ(rb_open_initiator(d, 90, 0), 1);
  EXPECT_EQ(d->episode.load, 88u);
  ASSERT_TRUE(rig.step_until(kRbPhaseVerifying));
  EXPECT_EQ(d->resim_ticks, 12u);
  EXPECT_EQ(g_replay_saves, (std::vector<std::uint32_t>{88, 92, 96}));
}

TEST(QlnkRbEpisode, AnInlineReplayRunsTheWholeSpanInOneStep) {
  EpisodeRig rig(0);
  QLnkRbDriver* d = rig.start();
  ASSERT_TRUE(rig.run_to(100));
  const std::uint32_t live = rig.host.digest();
  ASSERT_EQ(rb_open_initiator(d, 90, 0), 1);
  EXPECT_EQ(rig.step(), 0);
  EXPECT_EQ(d->phase, kRbPhaseVerifying);
  EXPECT_EQ(d->resim_ticks, 10u);
  EXPECT_EQ(g_replay_saves.size(), 10u);
  EXPECT_EQ(rig.host.digest(), live);
  EXPECT_EQ(qlnk_rb_driver_in_resim(d), 0);
}

TEST(QlnkRbEpisode, FollowsThatCannotBeTakenAreRefusedWithANack) {
  struct Case {
    std::uint32_t mismatch, load, target;
    const char* line;
  };
  const Case cases[] = {
      {0, 90, 95, "RB follow refused epoch=8 — BEGIN carried no mismatch tick\n"},
      {30, 20, 40, "— no snapshot at load tick (ring oldest="},
      {95, 90, 160, "RB episode refused — span 90..160 exceeds the 64-row seal mask"},
      {95, 100, 150, "— no local row at tick="},
  };
  for (const Case& c : cases) {
    EpisodeRig rig;
    QLnkRbDriver* d = rig.start();
    ASSERT_TRUE(rig.run_to(140));
    // Make the oldest snapshot 21, so that tick 20 has aged out.
    for (std::uint32_t t = 0; t <= 20; ++t) rbe_snap_ring_drop_tick(rig.host.ring(), t);
    rig.sent();
    rig.sync(8, c.mismatch, c.load, c.target, 0, kRbSyncBegin, 0);
    qlnk_rb_driver_poll_admit(d);
    EXPECT_TRUE(rig.host.logged(c.line)) << c.line;
    EXPECT_EQ(d->phase, kRbPhaseIdle) << c.line;
    if (c.mismatch != 0) {
      const std::vector<QLnkMsg> nacks = EpisodeRig::syncs(rig.sent(), kRbSyncNack);
      ASSERT_EQ(nacks.size(), 1u) << c.line;
      EXPECT_EQ(nacks[0].rb_sync_epoch, 8u);
    }
  }
}

// What a lossy link does to an episode: a lost tip-extend BEGIN, a late row
// for a tick before the load, and a peer's correction that is on its way
// while the confirmed chain waits for it.
TEST(QlnkRbEpisode, ATipExtendBeginGoesAgainUntilAnsweredAndItsNackEndsAFollowersExtension) {
  EpisodeRig rig;
  QLnkRbDriver* d = rig.start();
  ASSERT_TRUE(rig.run_to(100));
  // Follow seat 0's episode at our tip, verify it and commit into the tip-hold.
  rig.sync(8, 100, 100, 100, 0, kRbSyncBegin, 0);
  rig.seal_rows(8, 100, 100);
  ASSERT_TRUE(rig.step_until(kRbPhaseVerifying));
  rig.post(8, 100, d->post_digest);
  ASSERT_TRUE(rig.step_until(kRbPhaseTipHold));
  rig.sent();

  // Our own extension of seat 0's epoch. Seat 0 never answers it (its BEGIN
  // was lost), so it goes again on the BEGIN cadence, in the extended form.
  const std::uint32_t late = qlnk_rb_driver_sim_tick(d) - 1;
  ASSERT_EQ(rb_tip_extend(d, late, 0, true), 1);
  for (int i = 0; i < 12; ++i) rig.step();
  const std::vector<QLnkMsg> begins = EpisodeRig::syncs(rig.sent(), kRbSyncBegin);
  ASSERT_GE(begins.size(), 3u);
  for (const QLnkMsg& m : begins) {
    EXPECT_EQ(m.rb_sync_epoch, 8u);
    EXPECT_EQ(m.rb_sync_flag, 2);
    EXPECT_EQ(m.rb_sync_word0, late);
    EXPECT_EQ(m.rb_sync_word2, late);
  }
  // Seat 0 had already left the episode: its NACK of its own epoch ends our
  // extension at once, not after the episode time-out.
  rig.sync(8, late, 100, 100, 0, kRbSyncNack, 0);
  rig.step();
  EXPECT_TRUE(rig.host.logged("class=0 — peer NACK\n"));
  EXPECT_EQ(d->phase, kRbPhaseIdle);
  EXPECT_FALSE(rig.host.logged("timed out waiting for peer POST"));
}

TEST(QlnkRbEpisode, ARepeatedTipExtendBeginFromAPeerIsTakenOnce) {
  EpisodeRig rig;
  QLnkRbDriver* d = rig.start();
  ASSERT_TRUE(rig.run_to(100));
  ASSERT_EQ(rb_open_initiator(d, 90, 0), 1);
  ASSERT_TRUE(rig.step_until(kRbPhaseVerifying));
  rig.post(d->episode.epoch, 99, d->post_digest);
  rig.step();
  ASSERT_EQ(d->phase, kRbPhaseTipHold);
  const std::uint32_t late = qlnk_rb_driver_sim_tick(d) - 1;
  for (int i = 0; i < 3; ++i) {
    rig.sync(9, late, 90, late, 0, kRbSyncBegin, 2);
    qlnk_rb_driver_poll_admit(d);
  }
  EXPECT_EQ(d->tip_extends, 1u);
  EXPECT_EQ(d->episode.target, late);
  std::size_t extends = 0;
  for (const std::string& line : rig.host.log())
    extends += line.find("RB tip-extend epoch=9") != std::string::npos;
  EXPECT_EQ(extends, 1u);
}

TEST(QlnkRbEpisode, AnEpisodeBehindAnOwedCorrectionIsGivenUpWithoutAFork) {
  for (const bool peer_baseline_first : {false, true}) {
    EpisodeRig rig;
    QLnkRbDriver* d = rig.start();
    ASSERT_TRUE(rig.run_to(100));
    ASSERT_EQ(rb_open_initiator(d, 90, 0), 1);
    if (peer_baseline_first) {
      // The late row arrives after our baseline went out, and the peer's
      // baseline, taken on the right rows, differs.
      rig.baseline(d->episode.epoch, 90, QLnkRbDigestParts{0x11111111u, 0, 0x22222222u, 0});
      d->baseline_ready = true;
    }
    // A row for tick 80 arrived late and differed: we owe a correction there.
    d->owed[80 % kRbOwedTicks] = RbOwed{80, 0};
    rig.sent();
    rig.step();
    EXPECT_EQ(qlnk_rb_driver_desync_count(d), 0u);
    EXPECT_FALSE(rig.host.logged("RB BASELINE FORK")) << peer_baseline_first;
    EXPECT_FALSE(d->fork_cap_set);
    EXPECT_TRUE(rig.host.logged("class=0 — a correction before the load tick is owed\n"));
    EXPECT_EQ(d->phase, kRbPhaseIdle);
    EXPECT_EQ(d->owed[80 % kRbOwedTicks].tick, 80u);
    EXPECT_NE(d->owed[80 % kRbOwedTicks].slot, kRbNoSlot);
  }
}

TEST(QlnkRbEpisode, TheConfirmedChainAsksForADigestAgainAndWaitsForAnAnnouncedCorrection) {
  for (const bool announced : {false, true}) {
    EpisodeRig rig;
    QLnkRbDriver* d = rig.start();
    ASSERT_TRUE(rig.run_to(100));
    rig.sent();
    if (announced) {
      // Seat 0 opens a correction from tick 95 that we cannot follow (its
      // span is too wide): it will come again after its cooldown.
      rig.sync(8, 95, 20, 99, 0, kRbSyncBegin, 0);
      rig.step();
      ASSERT_EQ(d->phase, kRbPhaseIdle);
    }
    // Seat 0's digest of a tick we are about to run disagrees with ours.
    const std::uint32_t tick = qlnk_rb_driver_sim_tick(d) + 1;
    rig.feed_tagged([tick](std::uint8_t* b, std::size_t n) {
      return qlnk_proto_encode_rb_frame_commit(b, n, kQLnkMatchMagic, 7, 0, tick, 0xBADD16E5u);
    });
    const std::string stall = "RB chain stall tick=" + std::to_string(tick) + " ";
    // 300 ms is the shortest settle time: by then an unannounced mismatch
    // is a stall, and its digest was asked for again meanwhile.
    for (int i = 0; i < 24; ++i) rig.step();
    const std::vector<QLnkMsg> gaps = EpisodeRig::syncs(rig.sent(), kRbSyncHashGap);
    if (!announced) {
      EXPECT_TRUE(rig.host.logged(stall));
      ASSERT_GE(gaps.size(), 2u);
      EXPECT_EQ(gaps[0].rb_sync_word0, tick);
      EXPECT_EQ(gaps[0].rb_sync_subject_slot, 0);
      continue;
    }
    EXPECT_FALSE(rig.host.logged("RB chain stall"));
    EXPECT_TRUE(gaps.empty());
    // Once the peer's retry is overdue the mismatch is a stall after all.
    for (int i = 0; i < 60; ++i) rig.step();
    EXPECT_TRUE(rig.host.logged(stall));
  }
}

}  // namespace
