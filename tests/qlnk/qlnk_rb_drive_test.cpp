// The rollback driver running. Two qlnk_peer processes over 127.0.0.1
// through the link simulator play whole matches (prediction, lockstep, the
// boot gate's refusal, the mod-set refusal, the drain); one driver in this
// process with a scripted peer that hands its session hand-made
// rollback-control datagrams checks which sender may change what.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../tools/qlnk_peer/rb_toy_host.h"
#include "qlnk/qlnk_rb_driver.h"
#include "qlnk/qlnk_rb_driver_internal.h"
#include "qlnk/rbe_snap_ring.h"
#include "qlnk_test_session.h"
#include "support/child_processes.h"
#include "support/scoped_env.h"
#include "support/test_files.h"

namespace {

using korvane::test::SideBySideChild;
using korvane::test::TempDir;
using qlnk_toy::RbToyHost;
using Env = std::vector<std::pair<std::string, std::string>>;

// ---- Two processes ----------------------------------------------------------

const Env kSlowLink = {{"QLNK_SIM_LATENCY_MS", "80"}, {"QLNK_SIM_JITTER_MS", "10"}};

// What one child process left behind. The code stays -1 until run_pair stores the result of its
// wait, so a run that was never collected does not look like exit code 0.
struct PeerRun {
  int code = -1;
  std::string out;
  std::string err;
  // The value after `key` in the result line, or -1.
  long long field(const std::string& key) const {
    // The form with a leading space is preferred so that a key which is also the tail of a longer
    // name is not matched inside that name. The plain search is the fallback for a key that opens
    // the output, where no space precedes it.
    const std::size_t at = out.find(" " + key + "=");
    const std::size_t start = out.find(key + "=");
    // Adding 1 to `at` skips the space, so in both cases pos is the first letter of the key and
    // pos + key.size() + 1 lands just past the equals sign.
    const std::size_t pos = at != std::string::npos ? at + 1 : start;
    if (pos == std::string::npos) return -1;
    // strtoll stops at the first character that is not a digit, so a value that is not a number
    // reads as 0, while -1 stands for a missing key.
    return std::strtoll(out.c_str() + pos + key.size() + 1, nullptr, 10);
  }
  std::string text_field(const std::string& key) const {
    const std::size_t at = out.find(" " + key + "=");
    // Unlike field(), this has no fallback for a key at the very start of the output: without a
    // space before it the result is empty.
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size() + 2;
    // When the value runs to the end of the output, find_first_of returns npos and the subtraction
    // still gives a huge count, which substr cuts to what is left.
    return out.substr(from, out.find_first_of(" \n", from) - from);
  }
  bool logged(const std::string& text) const { return err.find(text) != std::string::npos; }
};

// Takes the base list by value, so a shared constant such as kSlowLink is left unchanged. Entries
// are appended and not merged: a name present in both lists appears twice.
Env with(Env base, const Env& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Builds the argument list, program path first. Binding to port 0 lets the system pick a free
// port, so test runs in parallel do not collide. The 60000 ms passed to the peer is below the
// 90000 ms that run_pair waits for it.
std::vector<std::string> peer_args(int seat, const std::string& peer, int ticks, int period,
                                   const std::vector<std::string>& extra) {
  std::vector<std::string> args = {QLNK_PEER_PATH,
                                   "--mode",
                                   "rollback",
                                   "--slots",
                                   "2",
                                   "--seat",
                                   std::to_string(seat),
                                   "--bind",
                                   "127.0.0.1:0",
                                   "--ticks",
                                   std::to_string(ticks),
                                   "--input-period",
                                   std::to_string(period),
                                   "--timeout-ms",
                                   "60000"};
  // Seat 0 is started with an empty peer, because seat 1 has no port yet, and so gets no --peer
  // argument at all.
  if (!peer.empty()) args.insert(args.end(), {"--peer", peer});
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Seat 0 first, then seat 1 pointed at seat 0's port; both collected.
std::vector<PeerRun> run_pair(const TempDir& dir, int ticks, int period, const Env& env0, const Env& env1,
                              const std::vector<std::string>& extra0 = {}) {
  // The checks here are EXPECT and not ASSERT because ASSERT returns without a value and this
  // function returns a vector. A failed start is reported to the caller as an empty vector, so
  // each caller must assert a size of 2 before it indexes the runs.
  SideBySideChild seat0, seat1;
  std::vector<PeerRun> runs(2);
  EXPECT_TRUE(seat0.start(QLNK_PEER_PATH, peer_args(0, "", ticks, period, extra0), env0, dir / "seat0.err"));
  // Seat 1 cannot be started before this line arrives, since it carries the port the system chose.
  // For example "bound=40123" passes the prefix check, and substr(6) leaves "40123" for seat 1's
  // peer address.
  const std::string bound = seat0.read_line(5000);
  EXPECT_EQ(bound.rfind("bound=", 0), 0u) << bound;
  if (bound.rfind("bound=", 0) != 0) return {};
  // Seat 1 gets no extra arguments: extra0 reaches seat 0 alone, which lets a test request
  // something on one side and watch the other follow.
  EXPECT_TRUE(seat1.start(QLNK_PEER_PATH, peer_args(1, "127.0.0.1:" + bound.substr(6), ticks, period, {}),
                          env1, dir / "seat1.err"));
  SideBySideChild* children[2] = {&seat0, &seat1};
  for (int i = 0; i < 2; ++i) {
    bool timed_out = false;
    // The children run side by side but are collected in turn, each with its own 90 s limit, so
    // the pair can take up to 180 s before both have been given up.
    runs[i].code = children[i]->wait(90000, &timed_out);
    EXPECT_FALSE(timed_out) << "seat " << i;
    runs[i].out = children[i]->output();
    runs[i].err = children[i]->error_output();
  }
  return runs;
}

TEST(QlnkRbDrive, PredictedRowsAreConfirmedAndBothPeersEndOnOneDigest) {
  TempDir dir;
  // An input period of 0 and a delayed link on both sides: rows from the other seat arrive late,
  // so the driver has to run ahead on invented ones.
  const std::vector<PeerRun> runs = run_pair(dir, 1200, 0, kSlowLink, kSlowLink);
  ASSERT_EQ(runs.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const PeerRun& r = runs[i];
    EXPECT_EQ(r.code, 0) << r.out << r.err.substr(0, 4000);
    EXPECT_EQ(r.field("admitted"), 1200) << r.out;
    // Seat 0 reaches the hold about a link delay ahead of its peer, and its
    // confirmed tick stops where its last frame finished.
    EXPECT_GE(r.field("confirmed"), 1180) << r.out;
    // Without this check the test could pass on a run that simply waited for each remote row and
    // never exercised prediction.
    EXPECT_GT(r.field("invented"), 0) << r.out;
    EXPECT_EQ(r.field("desyncs"), 0) << r.out;
    EXPECT_TRUE(r.logged("qlnk_peer: ROLLBACK start slot=" + std::to_string(i) + " slots=2 D="))
        << r.err.substr(0, 2000);
    EXPECT_TRUE(r.logged("qlnk_peer: RB boot digest agreed (")) << r.err.substr(0, 2000);
    // 1 - i is the other seat: seat 0 must have matched seat 1 and the reverse.
    EXPECT_TRUE(r.logged("peer identity matches (seat " + std::to_string(1 - i))) << r.err.substr(0, 2000);
    EXPECT_FALSE(r.logged("LOST")) << r.err.substr(0, 2000);
  }
  // Checked first because text_field returns an empty string for a missing key, and two missing
  // digests would compare as equal.
  EXPECT_FALSE(runs[0].text_field("digest").empty());
  EXPECT_EQ(runs[0].text_field("digest"), runs[1].text_field("digest"));
}

TEST(QlnkRbDrive, PinnedLockstepInventsNothingAndAgrees) {
  TempDir dir;
  // Same slow link as the prediction test, but both sides pin lockstep, so the invented count has
  // to be exactly 0 where the other test demands more than 0.
  const Env env = with(kSlowLink, {{"QLNK_RB_LOCKSTEP", "1"}});
  const std::vector<PeerRun> runs = run_pair(dir, 1200, 20, env, env);
  ASSERT_EQ(runs.size(), 2u);
  for (const PeerRun& r : runs) {
    EXPECT_EQ(r.code, 0) << r.out << r.err.substr(0, 4000);
    EXPECT_EQ(r.field("admitted"), 1200) << r.out;
    EXPECT_EQ(r.field("invented"), 0) << r.out;
    EXPECT_TRUE(r.logged("rbe: LOCKSTEP pinned on — remote input is never predicted (QLNK_RB_LOCKSTEP)"));
  }
  EXPECT_EQ(runs[0].text_field("digest"), runs[1].text_field("digest"));
}

// Only seat 1 is told to publish a different boot digest, yet both sides must exit with code 3.
// The refusal comes at sim=1 because the digest compared is that of tick 0, so one tick has run by
// then.
TEST(QlnkRbDrive, ADifferentBootDigestRefusesTheMatchOnBothSides) {
  TempDir dir;
  const std::vector<PeerRun> runs =
      run_pair(dir, 600, 0, kSlowLink, with(kSlowLink, {{"QLNK_RB_FORCE_BOOT_FORK", "1"}}));
  ASSERT_EQ(runs.size(), 2u);
  for (const PeerRun& r : runs) {
    EXPECT_EQ(r.code, 3) << r.out << r.err.substr(0, 4000);
    EXPECT_TRUE(r.logged("RB BOOT DIGEST MISMATCH ours=")) << r.err.substr(0, 4000);
    EXPECT_TRUE(r.logged("RB match refused (boot_digest_mismatch) at sim=1 — no further tick is admitted"))
        << r.err.substr(0, 4000);
    EXPECT_NE(r.out.find("refused=boot_digest_mismatch at sim=1 lobby_calls=1"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(runs[1].logged("rbe: forced boot fork — publishing "));
}

// The sim tick is left out of the expected refusal text, unlike in the boot digest test, which
// pins it to 1. Again only seat 1 is altered and both sides have to refuse.
TEST(QlnkRbDrive, ADifferentContentDigestRefusesTheMatch) {
  TempDir dir;
  const std::vector<PeerRun> runs =
      run_pair(dir, 600, 0, kSlowLink, with(kSlowLink, {{"QLNK_RB_FORCE_MOD_MISMATCH", "1"}}));
  ASSERT_EQ(runs.size(), 2u);
  for (const PeerRun& r : runs) {
    EXPECT_EQ(r.code, 3) << r.out << r.err.substr(0, 4000);
    EXPECT_TRUE(r.logged("MOD SETS DIFFER ours=")) << r.err.substr(0, 4000);
    EXPECT_TRUE(r.logged("RB match refused (mod_set_mismatch) at sim=")) << r.err.substr(0, 4000);
    EXPECT_NE(r.out.find("lobby_calls=1"), std::string::npos) << r.out;
  }
}

TEST(QlnkRbDrive, AQuiesceRequestDrainsBothPeers) {
  TempDir dir;
  // The request goes to seat 0 alone. Seat 1 has to learn of it over the link, which the two log
  // lines checked at the end tell apart: a host request on one side, a draining peer on the other.
  const std::vector<PeerRun> runs = run_pair(dir, 1200, 0, kSlowLink, kSlowLink, {"--quiesce-at", "600"});
  ASSERT_EQ(runs.size(), 2u);
  for (const PeerRun& r : runs) {
    EXPECT_EQ(r.code, 0) << r.out << r.err.substr(0, 4000);
    EXPECT_EQ(r.field("quiesce_state"), 2) << r.out;
    const std::size_t at = r.err.find("RB quiesced at sim=");
    ASSERT_NE(at, std::string::npos) << r.err.substr(0, 4000);
    // The search starts at the quiesce line so that an earlier " after " elsewhere in the log is
    // not taken. That text is 7 characters long, hence the + 7 that puts strtol on the number.
    const std::size_t after = r.err.find(" after ", at);
    ASSERT_NE(after, std::string::npos);
    EXPECT_LE(std::strtol(r.err.c_str() + after + 7, nullptr, 10), 10000);
  }
  EXPECT_TRUE(runs[0].logged("RB quiesce requested at sim=600 (host request)"));
  EXPECT_TRUE(runs[1].logged("(the peer is draining)"));
}

// ---- One driver and a scripted peer ------------------------------------------

struct DriverDeleter {
  // Lets unique_ptr release the driver through its own destroy function instead of delete.
  void operator()(QLnkRbDriver* d) const { qlnk_rb_driver_destroy(d); }
};

// Our own identity. Tests derive a differing peer from these values, for example kContent ^ 0xFF,
// which is logged as c0c0c03f.
constexpr std::uint32_t kBuild = 0xB0B0B0B0u;
constexpr std::uint32_t kContent = 0xC0C0C0C0u;

// Seat 1 of a three-slot session in which only seats 0 and 1 take part:
// seat 0 is the one peer, and slot 2, which the session hears like any
// other, is no seat of the match.
struct ScriptedRig {
  // Creates the session from the host's table and feeds it a start message, so it is already
  // running when a test begins. The driver is created and given its identity but not started; each
  // test does that itself, with &rig.config and &rig.rb.
  ScriptedRig() : host(1, 0, 16), driver(qlnk_rb_driver_create()) {
    host.capture_log(true);
    const QLnkSessionHost table = host.session_table();
    const QLnkSessionConfig c = qlnk_test::config(3, 1, 2, 0x3);
    session = qlnk_session_create(&c, &table);
    qlnk_test::feed(session, qlnk_test::wire([](std::uint8_t* b, std::size_t n) {
                      return qlnk_proto_encode_start(b, n, kQLnkMatchMagic, 7, 0);
                    }));
    // The config keeps addresses of this object's members, so the rig must stay where it was built
    // for as long as the driver is in use; a copy would still point into the original.
    config.session = &session;
    config.local_slot = &local_slot;
    config.slot_count = &slot_count;
    config.delay = &delay;
    // Bits 0 and 1 are seats 0 and 1. Slot 2 is counted in slot_count but its bit is clear, which
    // is what the tests with sender 2 rely on.
    config.participant_mask = 0x3;
    config.replay_shape = 1;
    config.snap_depth = 120;
    rb = host.table();
    qlnk_rb_driver_set_identity(driver.get(), kBuild, kContent);
  }
  ~ScriptedRig() {
    // The driver goes first because its config points at the session. Left to member destruction,
    // it would be destroyed only after this body had already destroyed the session.
    driver.reset();
    qlnk_session_destroy(session);
  }

  // Sends a rollback-control datagram from `sender`, tagged with the
  // session's epoch, and runs one admission step (which drains the wire).
  void send(const std::function<int(std::uint8_t*, std::size_t)>& encode) {
    std::vector<std::uint8_t> b = qlnk_test::wire(encode);
    // The epoch tag is written behind the n encoded bytes, so the buffer first grows by 8 to make
    // room and is then cut to the length the tagging call returns. The ASSERT ends only this
    // helper, not the calling test.
    const std::size_t n = b.size();
    b.resize(n + 8);
    const int tagged = qlnk_proto_tag_rb_epoch(b.data(), n, b.size(), session->input_epoch);
    ASSERT_GT(tagged, 0);
    b.resize(static_cast<std::size_t>(tagged));
    qlnk_test::feed(session, b);
    qlnk_rb_driver_poll_admit(driver.get());
  }
  // The meaning of first, second and third depends on kind. As used below, kind 1 opens an episode
  // with second and third as its span, kind 2 aborts with the class in first, kind 4 carries
  // build, content and a seat mask, and kind 5 is the quiesce marker with the sender's sim tick in
  // second.
  void sync(std::uint8_t sender, std::uint32_t epoch, std::uint32_t first, std::uint32_t second,
            std::uint32_t third, std::uint8_t subject, std::uint8_t kind, std::uint8_t flag) {
    send([=](std::uint8_t* b, std::size_t n) {
      return qlnk_proto_encode_rb_sync(b, n, kQLnkMatchMagic, 7, sender, epoch, first, second, third, subject,
                                       kind, flag);
    });
  }
  void seal_rows(std::uint8_t sender, std::uint32_t epoch, std::uint8_t subject) {
    // Three rows of 9 bytes for ticks 10 to 12, both ends included. Byte 0 of a row is the low
    // byte of its pad, which is why a stored row reads back as 0x55.
    std::uint8_t rows[9 * 3] = {};
    for (int i = 0; i < 3; ++i) {
      rows[9 * i] = 0x55;
      rows[9 * i + 6] = 1;
    }
    send([&](std::uint8_t* b, std::size_t n) {
      return qlnk_proto_encode_rb_seal_rows(b, n, kQLnkMatchMagic, 7, sender, epoch, 10, 12, subject, 0, rows,
                                            3);
    });
  }

  // Members are destroyed in reverse order, so the host, whose tables the session and driver were
  // given, is declared first and goes last.
  RbToyHost host;
  std::unique_ptr<QLnkRbDriver, DriverDeleter> driver;
  QLnkSession* session = nullptr;
  std::uint32_t local_slot = 1;
  std::int32_t slot_count = 3;
  std::int32_t delay = 2;
  QLnkRbConfig config{};
  QLnkRbHost rb{};
};

TEST(QlnkRbDrive, DigestsAndResolvedTicksCountOnlyFromAPeerSeat) {
  ScriptedRig rig;
  ASSERT_TRUE(qlnk_session_is_running(rig.session));
  ASSERT_EQ(qlnk_rb_driver_start(rig.driver.get(), &rig.config, &rig.rb), 1);
  QLnkRbDriver* d = rig.driver.get();
  auto commit = [&](std::uint8_t sender, std::uint32_t tick) {
    rig.send([=](std::uint8_t* b, std::size_t n) {
      return qlnk_proto_encode_rb_frame_commit(b, n, kQLnkMatchMagic, 7, sender, tick, 0xD16E5700u + tick);
    });
  };
  auto resolved = [&](std::uint8_t sender, std::uint32_t tick) {
    rig.send([=](std::uint8_t* b, std::size_t n) {
      return qlnk_proto_encode_rb_resolved(b, n, kQLnkMatchMagic, 7, sender, tick);
    });
  };
  // The outsider's messages come first, while everything is still empty. Seat 0 then sends the
  // same two kinds with the same ticks and they count, which shows that the sender alone made the
  // difference.
  commit(2, 5);
  resolved(2, 100);
  // All rings are searched, so a digest filed under the wrong seat would be noticed too.
  for (const QLnkHashConfirm& ring : d->rings) EXPECT_FALSE(qlnk_hc_peer_digest(&ring, 5, nullptr));
  EXPECT_EQ(qlnk_rb_driver_confirmed_through(d), 0u);

  commit(0, 5);
  std::uint32_t digest = 0;
  EXPECT_TRUE(qlnk_hc_peer_digest(&d->rings[0], 5, &digest));
  // The scripted digest is a fixed base plus the tick, so tick 5 gives 0xD16E5705 and a digest
  // stored for another tick would not match.
  EXPECT_EQ(digest, 0xD16E5705u);
  resolved(0, 100);
  EXPECT_EQ(qlnk_rb_driver_confirmed_through(d), 100u);
}

TEST(QlnkRbDrive, SealRowsAreUsedOnlyForTheSendersOwnSeat) {
  struct Case {
    std::uint8_t sender;
    std::uint8_t subject;
    bool taken;
  };
  const Case cases[] = {
      {0, 0, true},   // the peer's own rows
      {0, 1, false},  // the peer writing our seat's rows
      {2, 2, false},  // a slot that is no seat of the match
      {2, 0, false},  // someone else writing the peer's rows
  };
  for (const Case& c : cases) {
    // Held early: an episode of seat 0 that has not begun here.
    ScriptedRig rig;
    ASSERT_EQ(qlnk_rb_driver_start(rig.driver.get(), &rig.config, &rig.rb), 1);
    QLnkRbDriver* d = rig.driver.get();
    rig.seal_rows(c.sender, 8, c.subject);
    EXPECT_EQ(d->early_seal_count, c.taken ? 1u : 0u) << int(c.sender) << "/" << int(c.subject);
    EXPECT_EQ(rig.host.logged("RB SEAL_ROWS epoch=8 dropped"), !c.taken)
        << int(c.sender) << "/" << int(c.subject);
    if (c.taken) {
      EXPECT_EQ(d->early_seals[0].rows[0].pad, 0x55u);
    }

    // Inside an open episode of that epoch the rows go to the core, and
    // the sender counts as having answered.
    d->phase = kRbPhaseSealing;
    // The phase is set by hand instead of through a BEGIN, so its start time is stamped as well;
    // the poll inside send() then sees a phase that has only just begun.
    d->phase_ms = rb_now(d);
    d->episode.epoch = 16;
    rig.seal_rows(c.sender, 16, c.subject);
    // The mask has one bit per seat, so seat 0's accepted rows give 1. Refused rows must leave the
    // mask at 0, or an outsider could answer on the peer's behalf.
    EXPECT_EQ(d->answered_mask, c.taken ? 1u : 0u) << int(c.sender) << "/" << int(c.subject);
    d->phase = kRbPhaseIdle;
  }
}

TEST(QlnkRbDrive, IdentityFromASeatIsTakenAndADifferentContentRefusesOnce) {
  ScriptedRig rig;
  ASSERT_EQ(qlnk_rb_driver_start(rig.driver.get(), &rig.config, &rig.rb), 1);
  QLnkRbDriver* d = rig.driver.get();
  // The third value is the mask of seats whose identity the sender holds. 0x1 is seat 0 alone, so
  // our seat 1 is missing from it; the later messages send 0x3.
  rig.sync(0, 0, kBuild, kContent, 0x1, 0, 4, 0);
  EXPECT_EQ(d->identity_mask, 0x1u);
  // The peer said it lacks ours, so the same step announced it again.
  EXPECT_TRUE(d->identity_sent);
  EXPECT_FALSE(d->peer_lacks_identity);
  EXPECT_TRUE(rig.host.logged("peer identity matches (seat 0: build=b0b0b0b0 content=c0c0c0c0)\n"));
  EXPECT_EQ(qlnk_rb_driver_refusal(d), nullptr);

  // Build and content both differ here and both are logged, but the refusal reason names the
  // content.
  rig.sync(0, 0, kBuild + 1, kContent ^ 0xFF, 0x3, 0, 4, 0);
  EXPECT_TRUE(rig.host.logged("peer BUILD differs (seat 0) ours=b0b0b0b0 peer=b0b0b0b1"));
  EXPECT_TRUE(rig.host.logged("MOD SETS DIFFER ours=c0c0c0c0 peer=c0c0c03f (seat 0)"));
  ASSERT_NE(qlnk_rb_driver_refusal(d), nullptr);
  EXPECT_STREQ(qlnk_rb_driver_refusal(d), "mod_set_mismatch");
  EXPECT_STREQ(qlnk_rb_driver_stall_tag(d), "refused");
  // A further mismatch with yet another content value must not call the lobby again, so the count
  // stays at 1, and polling admits nothing more.
  rig.sync(0, 0, kBuild, kContent ^ 0xF0, 0x3, 0, 4, 0);
  EXPECT_EQ(rig.host.lobby_calls(), 1u);
  EXPECT_EQ(qlnk_rb_driver_poll_admit(d), 0);
}

TEST(QlnkRbDrive, ARefusedBeginIsNackedOnceAndADeferredOneEndsWithItsAbort) {
  ScriptedRig rig;
  ASSERT_EQ(qlnk_rb_driver_start(rig.driver.get(), &rig.config, &rig.rb), 1);
  QLnkRbDriver* d = rig.driver.get();
  // Epoch 8: seat 0's first episode, over a span wider than the seal mask.
  rig.sync(0, 8, 3, 0, 70, 0, 1, 0);
  EXPECT_TRUE(rig.host.logged("RB episode refused — span 0..70 exceeds the 64-row seal mask"));
  // An ASSERT, because the next lines read nacks[0]. The answer carries the refused epoch and our
  // confirmed tick as its frontier.
  ASSERT_EQ(d->nack_count, 1u);
  EXPECT_EQ(d->nacks[0].epoch, 8u);
  EXPECT_EQ(d->nacks[0].frontier, qlnk_rb_driver_confirmed_through(d));
  EXPECT_EQ(qlnk_rb_driver_episode_active(d), 0);
  // The same BEGIN again only repeats the answer.
  rig.sync(0, 8, 3, 0, 70, 0, 1, 0);
  EXPECT_EQ(d->nack_count, 1u);
  // A BEGIN whose load tick lies ahead waits for it, and its initiator's
  // ABORT ends the wait.
  rig.sync(0, 16, 60, 50, 62, 0, 1, 0);
  EXPECT_TRUE(d->deferred);
  EXPECT_TRUE(rig.host.logged("RB follow deferred epoch=16 span=50..62"));
  // The abort has to name the same epoch, 16, as the waiting BEGIN. Its first value, 1, is the
  // class shown in the log line.
  rig.sync(0, 16, 1, 0, 0, 0, 2, 0);
  EXPECT_FALSE(d->deferred);
  EXPECT_TRUE(rig.host.logged("RB follow refused epoch=16 span=50..62 — its initiator aborted it (class 1)"));
}

TEST(QlnkRbDrive, APeersQuiesceMarkerDrainsThisSideToo) {
  ScriptedRig rig;
  ASSERT_EQ(qlnk_rb_driver_start(rig.driver.get(), &rig.config, &rig.rb), 1);
  QLnkRbDriver* d = rig.driver.get();
  rig.sync(2, 0, 0, 40, 0, 2, 5, 0);  // slot 2 is no seat of the match
  EXPECT_EQ(qlnk_rb_driver_quiesce_state(d), 0);
  // The marker's second value is the sender's sim tick, hence 77 in the log against our 0, as no
  // frame has run here. The state goes from 0 to 1, draining.
  rig.sync(0, 0, 0, 77, 0, 0, 5, 0);
  EXPECT_TRUE(rig.host.logged("RB quiesce: seat 0 will open no more episodes (its sim=77, ours=0)\n"));
  EXPECT_TRUE(rig.host.logged("RB quiesce requested at sim=0 (the peer is draining)"));
  EXPECT_EQ(qlnk_rb_driver_quiesce_state(d), 1);
  // Now the first value is 1 instead of 0, and this takes the state to 2, quiesced. With no
  // episode open on our side, nothing else holds it back.
  rig.sync(0, 0, 1, 78, 0, 0, 5, 0);
  EXPECT_EQ(qlnk_rb_driver_quiesce_state(d), 2);
  EXPECT_TRUE(rig.host.logged("RB quiesced at sim=0 after "));
}

}  // namespace

namespace {

// Hands the host the same overridable clock that SteppedPeer moves, cut to 32 bits, so the host's
// time advances only with the steps.
std::uint32_t test_clock() { return static_cast<std::uint32_t>(qlnk_os_monotonic_ms()); }

// Seat 1 of a two-slot session whose peer, seat 0, is this test: every
// step it sends its pad for the next ticks and echoes the digests it is
// told to, on a clock that moves 17 ms a step.
struct SteppedPeer {
  static constexpr std::uint16_t kPeerPad = 0x0123;

  SteppedPeer() : host(1, 0, 16), driver(qlnk_rb_driver_create()) {
    // The clock is fixed before the session exists, so no timer can start from real time and then
    // see a jump.
    qlnk_os_test_set_monotonic_ms(now);
    host.capture_log(true);
    host.set_clock(test_clock);
    const QLnkSessionHost table = host.session_table();
    const QLnkSessionConfig c = qlnk_test::config(2, 1, 2);
    session = qlnk_session_create(&c, &table);
    qlnk_test::feed(session, qlnk_test::wire([](std::uint8_t* b, std::size_t n) {
                      return qlnk_proto_encode_start(b, n, kQLnkMatchMagic, 7, 0);
                    }));
    config.session = &session;
    config.local_slot = &local_slot;
    config.slot_count = &slot_count;
    config.delay = &delay;
    config.replay_shape = 1;
    config.snap_depth = 120;
    rb = host.table();
  }
  ~SteppedPeer() {
    driver.reset();
    qlnk_session_destroy(session);
    // The override is global to the process, so it is lifted here to keep later tests from running
    // on a frozen clock.
    qlnk_os_test_clear_monotonic();
  }

  // Sends six rows starting at the current sim tick, so at sim 40 they cover ticks 40 to 45.
  // Successive steps overlap, and a tick is normally sent several times before it is played.
  void send_inputs() {
    QLnkInputSample samples[6] = {};
    const std::uint32_t sim = qlnk_rb_driver_sim_tick(driver.get());
    for (int i = 0; i < 6; ++i) {
      samples[i].tick = sim + static_cast<std::uint32_t>(i);
      samples[i].length = 2;
      // The pad goes out low byte first: 0x0123 becomes 0x23, then 0x01.
      samples[i].data[0] = kPeerPad & 0xFF;
      samples[i].data[1] = kPeerPad >> 8;
      samples[i].present = 1;
    }
    const std::uint16_t epoch = session->input_epoch;
    qlnk_test::feed(session, qlnk_test::wire([&](std::uint8_t* b, std::size_t n) {
                      return qlnk_proto_encode_input(b, n, kQLnkMatchMagic, 7, 0, epoch, sim + 8, samples, 6);
                    }));
  }
  // Seat 0's digest of `tick`: ours, XORed with `flip`, once we hold ours.
  void echo_digest(std::uint32_t tick, std::uint32_t flip) {
    // Returns quietly while our own digest for the tick is not there yet, so step() can call it
    // each time without tracking progress. A flip of 0 agrees with us; any other value makes a
    // mismatch.
    std::uint32_t digest = 0;
    if (!qlnk_hc_local_digest(&driver->rings[0], tick, &digest)) return;
    std::vector<std::uint8_t> b = qlnk_test::wire([&](std::uint8_t* out, std::size_t n) {
      return qlnk_proto_encode_rb_frame_commit(out, n, kQLnkMatchMagic, 7, 0, tick, digest ^ flip);
    });
    const std::size_t len = b.size();
    b.resize(len + 8);
    b.resize(
        static_cast<std::size_t>(qlnk_proto_tag_rb_epoch(b.data(), len, b.size(), session->input_epoch)));
    qlnk_test::feed(session, b);
  }
  // The order matters: time moves, the peer's rows and digests are fed, the pump runs, and only
  // then is a tick asked for. The frame is run and finished only if one was admitted, so a stalled
  // driver leaves the sim tick alone while time still passes.
  void step() {
    qlnk_os_test_set_monotonic_ms(now += 17);
    send_inputs();
    if (echo_boot) echo_digest(0, boot_flip);
    // Tick 1 is always answered with one bit wrong, which is what produces the chain stall that
    // the mispredict test counts.
    echo_digest(1, 1);
    qlnk_session_pump(session);
    if (qlnk_rb_driver_poll_admit(driver.get()) != 0) {
      host.run();
      qlnk_rb_driver_finish_frame(driver.get());
    }
  }
  // Steps until the sim tick reaches `tick`; false after 4,000 steps.
  bool run_to(std::uint32_t tick) {
    // At 17 ms a step the limit is 68 s of simulated time, far more than the 4000 ms boot wait,
    // which takes about 236 steps. A refused match uses up all the steps and returns false.
    for (int i = 0; i < 4000; ++i) {
      if (qlnk_rb_driver_sim_tick(driver.get()) >= tick) return true;
      step();
    }
    return false;
  }

  // boot_flip matters only while echo_boot is true; with echo_boot false the peer never sends a
  // digest for tick 0.
  bool echo_boot = true;
  std::uint32_t boot_flip = 0;
  std::int64_t now = 5000000;
  RbToyHost host;
  std::unique_ptr<QLnkRbDriver, DriverDeleter> driver;
  QLnkSession* session = nullptr;
  std::uint32_t local_slot = 1;
  std::int32_t slot_count = 2;
  std::int32_t delay = 2;
  QLnkRbConfig config{};
  QLnkRbHost rb{};
};

TEST(QlnkRbDrive, AForcedMispredictOpensAnEpisodeThatTimesOutWithoutThePeersPost) {
  // Set before the rig is built and the driver started, and restored only after the rig is gone,
  // since locals are destroyed in reverse order.
  korvane::test::ScopedEnv env{{"QLNK_RB_FORCE_MISPREDICT", "25"}, {"QLNK_RB_SNAP_INTERVAL", "4"}};
  SteppedPeer rig;
  ASSERT_EQ(qlnk_rb_driver_start(rig.driver.get(), &rig.config, &rig.rb), 1);
  QLnkRbDriver* d = rig.driver.get();
  ASSERT_TRUE(rig.run_to(27)) << qlnk_rb_driver_stall_tag(d);
  EXPECT_TRUE(rig.host.logged("RB boot digest agreed (")) << rig.host.log().size();
  // The 25th remote row was invented with its pad corrupted; once the real
  // row was compared, an episode replayed from the snapshot at 24.
  EXPECT_TRUE(rig.host.logged("rbe: forced late row slot=0 sim=25 (invent + corrupt)\n"));
  QLnkRbFrame row{};
  ASSERT_TRUE(qlnk_ih_get(&d->history, 0, 25, &row));
  // The history must now hold the row the peer really sent, no longer marked as predicted, in
  // place of the corrupted one.
  EXPECT_EQ(row.pad, SteppedPeer::kPeerPad);
  EXPECT_EQ(row.predicted, 0);
  // With a snapshot every 4 ticks, the newest one at or below the mismatch at 25 is 24, so the
  // replay loads 24.
  EXPECT_TRUE(rig.host.logged("rbe: RESIM episode #1 initiator slot=0 mismatch=25 load=24 target=25"));
  EXPECT_GE(qlnk_rb_driver_invent_count(d), 1u);
  // The replay applied the correction; the peer never sends its POST, so
  // the episode times out and a cooldown follows.
  EXPECT_EQ(d->owed[25].slot, kRbNoSlot);
  // Epoch 9 in the abort line belongs to our seat 1, as epochs 8 and 16 belong to seat 0 in the
  // scripted tests.
  ASSERT_TRUE(rig.run_to(40));
  EXPECT_TRUE(
      rig.host.logged("RB abort epoch=9 load=24 target=25 class=1 — timed out waiting for peer POST\n"));
  EXPECT_FALSE(rig.host.logged("RB correction LOST"));
  // Runs past 117 so that both ticks checked next have been played. 116 is 29 times 4 and has a
  // snapshot; 117 is not divisible by 4.
  ASSERT_TRUE(rig.run_to(118));
  // Live snapshots only at ticks divisible by the interval.
  EXPECT_TRUE(rbe_snap_ring_has(rig.host.ring(), 116));
  EXPECT_FALSE(rbe_snap_ring_has(rig.host.ring(), 117));
  // One peer: a digest mismatch on the confirmed chain is only reported,
  // once.
  int stalls = 0;
  // The space after "tick=1" keeps ticks such as 10 or 12 from being counted.
  for (const std::string& l : rig.host.log()) stalls += l.find("RB chain stall tick=1 ") != std::string::npos;
  EXPECT_EQ(stalls, 1);
  EXPECT_GE(qlnk_rb_driver_episode_count(d), 1u);
}

TEST(QlnkRbDrive, TheSnapshotFloorStaysBelowTheForkCapUntilItAgesOut) {
  SteppedPeer rig;
  ASSERT_EQ(qlnk_rb_driver_start(rig.driver.get(), &rig.config, &rig.rb), 1);
  QLnkRbDriver* d = rig.driver.get();
  ASSERT_TRUE(rig.run_to(40));
  std::uint32_t floor = 0;
  ASSERT_TRUE(rb_snap_floor(d, 35, &floor));
  EXPECT_EQ(floor, 35u);
  // Beyond the newest snapshot the floor is the newest one.
  ASSERT_TRUE(rb_snap_floor(d, 45, &floor));
  EXPECT_EQ(floor, rbe_snap_ring_newest_tick(rig.host.ring()));
  // The cap is set directly on the driver. The floor must lie strictly below it, so a request for
  // 35 with a cap of 20 gives 19 and not 20.
  d->fork_cap_set = true;
  d->fork_cap = 20;
  ASSERT_TRUE(rb_snap_floor(d, 35, &floor));
  EXPECT_EQ(floor, 19u);
  // Once the oldest snapshot is no longer below the cap, the cap goes.
  for (std::uint32_t t = 0; t < 20; ++t) rbe_snap_ring_drop_tick(rig.host.ring(), t);
  ASSERT_TRUE(rb_snap_floor(d, 35, &floor));
  EXPECT_EQ(floor, 35u);
  EXPECT_FALSE(d->fork_cap_set);
  EXPECT_TRUE(rig.host.logged("RB fork cap 20 aged out (oldest snap 20) — lifted\n"));
  // Below the oldest snapshot there is no floor.
  EXPECT_FALSE(rb_snap_floor(d, 19, &floor));
}

TEST(QlnkRbDrive, TheBootGateAgreesTimesOutOrRefuses) {
  struct Case {
    bool echo;
    // XORed into the echoed tick 0 digest: 0 agrees, 1 makes the boot digests differ. It has no
    // effect in the case that echoes nothing.
    std::uint32_t flip;
    const char* allow;
    const char* line;
    bool refused;
  };
  const Case cases[] = {
      {true, 0, nullptr, "RB boot digest agreed (", false},
      {false, 0, nullptr,
       "RB boot digest TIMED OUT after 4000 ms — starting UNVERIFIED (seats 1 never sent tick 0)", false},
      {true, 1, nullptr, "RB match refused (boot_digest_mismatch) at sim=1", true},
      {true, 1, "1",
       "  QLNK_RB_ALLOW_BOOT_FORK=1 — continuing anyway; every episode will fork at its baseline\n", false},
  };
  for (const Case& c : cases) {
    korvane::test::ScopedEnv env{{"QLNK_RB_ALLOW_BOOT_FORK", c.allow}};
    SteppedPeer rig;
    rig.echo_boot = c.echo;
    rig.boot_flip = c.flip;
    ASSERT_EQ(qlnk_rb_driver_start(rig.driver.get(), &rig.config, &rig.rb), 1);
    QLnkRbDriver* d = rig.driver.get();
    // Only the refused case falls short of 30. The timed-out case and the one with the allow
    // variable go on playing, so they must get there without a lobby call.
    const bool reached = rig.run_to(30);
    EXPECT_TRUE(rig.host.logged(c.line)) << c.line;
    EXPECT_EQ(reached, !c.refused) << c.line;
    EXPECT_EQ(rig.host.lobby_calls(), c.refused ? 1u : 0u) << c.line;
    if (c.refused) {
      // Tick 0 was played to get a digest to compare; nothing after it was admitted.
      EXPECT_EQ(qlnk_rb_driver_sim_tick(d), 1u);
      EXPECT_STREQ(qlnk_rb_driver_stall_tag(d), "refused");
    }
    if (!c.echo) {
      EXPECT_TRUE(rig.host.logged("RB boot digest wait — ours="));
    }
  }
}

// A nonzero return rejects the set, and the text written to reason appears in the refusal line.
// snprintf stays within capacity and ends the text with a null.
int refuse_every_set(const char*, char* reason, size_t capacity) {
  std::snprintf(reason, capacity, "no such mod here");
  return 1;
}

TEST(QlnkRbDrive, AModSetIsAgreedWithTheHostBeforeTheFirstTick) {
  struct Case {
    bool host_sends;
    QLnkRbModsetCheck check;
    const char* line;
    bool refused;
  };
  const Case cases[] = {
      {true, nullptr, "host mod set accepted:\nfaster-doors\n", false},
      {true, refuse_every_set, "MOD SET NOT AGREED — no such mod here. Your settings were NOT changed", true},
      {false, nullptr, "MOD SET NOT AGREED — the host never published one (an older build does not send it)",
       true},
  };
  for (const Case& c : cases) {
    SteppedPeer rig;
    // Given before the start, so the driver already expects an agreement when its first tick is
    // asked for.
    qlnk_rb_driver_set_modset(rig.driver.get(), "faster-doors", c.check, nullptr);
    ASSERT_EQ(qlnk_rb_driver_start(rig.driver.get(), &rig.config, &rig.rb), 1);
    QLnkRbDriver* d = rig.driver.get();
    // Five steps with inputs arriving but no mod set: the driver must stay at tick 0 and say what
    // it is waiting for, whatever the case does later.
    for (int i = 0; i < 5; ++i) rig.step();
    EXPECT_EQ(qlnk_rb_driver_sim_tick(d), 0u);
    EXPECT_STREQ(qlnk_rb_driver_stall_tag(d), "modset_wait");
    if (c.host_sends) {
      qlnk_test::feed(rig.session, qlnk_test::wire([](std::uint8_t* b, std::size_t n) {
                        return qlnk_proto_encode_modset(b, n, kQLnkMatchMagic, 7, 0, "faster-doors");
                      }));
    }
    // In the case where the host never publishes, these steps also supply the time the driver
    // needs to give up waiting and refuse.
    const bool reached = rig.run_to(10);
    EXPECT_TRUE(rig.host.logged(c.line)) << c.line;
    EXPECT_EQ(reached, !c.refused) << c.line;
    if (c.refused) {
      EXPECT_STREQ(qlnk_rb_driver_refusal(d), "mod_set_not_agreed");
    }
  }
}

TEST(QlnkRbDrive, TheHoldStopsAdmissionAndSettlesOnceNothingIsPredicted) {
  SteppedPeer rig;
  ASSERT_EQ(qlnk_rb_driver_start(rig.driver.get(), &rig.config, &rig.rb), 1);
  QLnkRbDriver* d = rig.driver.get();
  ASSERT_TRUE(rig.run_to(40));
  qlnk_rb_driver_set_hold(d, 50);
  ASSERT_TRUE(rig.run_to(50));
  // Reaching 50 is not enough: these further steps show that the hold keeps its tick while the
  // peer's rows go on arriving, so rows still predicted can be replaced before the settled check.
  for (int i = 0; i < 50; ++i) rig.step();
  EXPECT_EQ(qlnk_rb_driver_sim_tick(d), 50u);
  EXPECT_STREQ(qlnk_rb_driver_stall_tag(d), "session_hold");
  EXPECT_TRUE(rig.host.logged("RB hold reached at 50\n"));
  EXPECT_EQ(qlnk_rb_driver_hold_settled(d), 1);
  // A frame finished twice, or after a step that admitted nothing, does
  // not move the sim tick.
  qlnk_rb_driver_finish_frame(d);
  qlnk_rb_driver_finish_frame(d);
  EXPECT_EQ(qlnk_rb_driver_sim_tick(d), 50u);
  qlnk_rb_driver_clear_hold(d);
  EXPECT_TRUE(rig.host.logged("RB hold released at 50\n"));
  // One more tick is enough to show that admission resumes after the hold is cleared.
  ASSERT_TRUE(rig.run_to(51));
}

}  // namespace
