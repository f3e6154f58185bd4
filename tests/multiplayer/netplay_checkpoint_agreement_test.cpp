// The paired checkpoint agreement between host adapters over sessions of our
// link-cable cartridge, joined by peer sessions on 127.0.0.1 and pumped in
// turn on this thread. Where a test needs a seat that misbehaves, that seat
// is a bare peer session the test drives by hand, so every wrong message is
// exactly the one the test means.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "multiplayer/multiplayer_checkpoint.h"
#include "multiplayer/multiplayer_checkpoint_file.h"
#include "multiplayer/multiplayer_netplay.h"
#include "qlnk/qlnk.h"
#include "qlnk/qlnk_platform.h"
#include "qlnk/qlnk_session_internal.h"
#include "qlnk/qlnk_transport.h"
#include "session_fixture.h"
#include "support/scoped_env.h"
#include "support/test_files.h"

namespace korvane::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Agreement = GbaNetplayCheckpointAgreement;
constexpr uint32_t kNone = Agreement::kNoTick;
const std::string kIdentity = "linkcable paired run";

struct PeerDeleter {
  void operator()(QLnkSession* s) const { qlnk_session_destroy(s); }
};
using PeerPtr = std::unique_ptr<QLnkSession, PeerDeleter>;

// The agreement needs nothing of the session's input callbacks.
void no_sample(uint32_t, QLnkInputSample* out, void*) { out->length = 0; }
void no_deliver(uint32_t, const QLnkInputSample*, uint32_t, void*) {}

// One seat of a match: its multiplayer session, host adapter and peer
// session.
struct Seat {
  std::unique_ptr<GbaMultiplayerSession> session;
  std::unique_ptr<GbaNetplayHost> host;
  PeerPtr peer;
};

// `count` seats with identical sessions, connected on loopback (a hub on
// seat 0 for more than two). Sessions are made before the peer sessions, so
// link-simulator settings given to the constructor apply to every peer.
struct Match {
  std::vector<Seat> seats;

  explicit Match(uint32_t count,
                 const std::function<void(uint32_t, GbaMultiplayerSession&)>& change = nullptr) {
    std::vector<uint32_t> ids;
    for (uint32_t i = 1; i <= count; ++i) ids.push_back(i);
    for (uint32_t seat = 0; seat < count; ++seat) {
      Seat s;
      s.session = link_session(link_config(ids, ids, ids));
      if (change) change(seat, *s.session);
      s.host = std::make_unique<GbaNetplayHost>(*s.session);
      QLnkSessionConfig c{};
      c.slot_count = static_cast<uint8_t>(count);
      c.local_slot = static_cast<uint8_t>(seat);
      c.input_delay = 2;
      c.bundle_redundancy = 3;
      c.match_number = 108;
      c.magic = 0x4B4F5256;
      QLnkSessionHost callbacks{};
      callbacks.sample = &no_sample;
      callbacks.deliver = &no_deliver;
      s.peer.reset(qlnk_session_create(&c, &callbacks));
      seats.push_back(std::move(s));
    }
    QLnkSession* host = seats[0].peer.get();
    EXPECT_EQ(count == 2 ? qlnk_session_start_lan(host, "127.0.0.1:0", "")
                         : qlnk_session_start_lan_hub(host, "127.0.0.1:0"),
              0);
    const std::string at = "127.0.0.1:" + std::to_string(qlnk_transport_local_port(&host->transport));
    for (uint32_t seat = 1; seat < count; ++seat)
      EXPECT_EQ(qlnk_session_start_lan(seats[seat].peer.get(), "127.0.0.1:0", at.c_str()), 0);
    EXPECT_TRUE(until([] {},
                      [&] {
                        for (Seat& s : seats)
                          if (qlnk_session_is_running(s.peer.get()) != 1) return false;
                        return true;
                      }))
        << "the peer sessions did not start";
  }

  QLnkSession* peer(uint32_t seat) { return seats[seat].peer.get(); }
  GbaNetplayHost& host(uint32_t seat) { return *seats[seat].host; }

  std::unique_ptr<Agreement> agreement(uint32_t seat, uint32_t target = 0, uint32_t confirmed = kNone,
                                       bool rollback = false) {
    return std::make_unique<Agreement>(host(seat), peer(seat), seat, kIdentity, confirmed, target, rollback);
  }

  // Pumps every peer session, runs `round`, and repeats until `done`; false
  // after 15 s or 200,000 rounds.
  bool until(const std::function<void()>& round, const std::function<bool()>& done) {
    const int64_t deadline = qlnk_os_monotonic_ms() + 15000;
    for (int i = 0; i < 200000; ++i) {
      for (Seat& s : seats) qlnk_session_pump(s.peer.get());
      round();
      if (done()) return true;
      if (qlnk_os_monotonic_ms() > deadline) return false;
      qlnk_session_wait_recv(seats[0].peer.get(), 1);
    }
    return false;
  }
};

// The milliseconds given to poll: `base` at the first call, then `base +
// jump` plus the real time elapsed.
struct Clock {
  uint64_t base = 1000000;
  uint64_t jump = 0;
  int64_t origin = qlnk_os_monotonic_ms();
  bool started = false;
  uint64_t now() {
    if (!started) {
      started = true;
      return base;
    }
    return base + jump + static_cast<uint64_t>(qlnk_os_monotonic_ms() - origin);
  }
};

// Polls the agreements (null entries are seats the test drives itself) until
// each has finished; their results.
std::vector<int> run(
    Match& m, const std::vector<Agreement*>& agreements, Clock& clock,
    const std::function<void()>& also = [] {}) {
  std::vector<int> result(agreements.size(), 0);
  m.until(
      [&] {
        for (size_t i = 0; i < agreements.size(); ++i)
          if (agreements[i] != nullptr && result[i] == 0) result[i] = agreements[i]->poll(clock.now());
        also();
      },
      [&] {
        for (size_t i = 0; i < agreements.size(); ++i)
          if (agreements[i] != nullptr && result[i] == 0) return false;
        return true;
      });
  return result;
}

Bytes state_of(GbaMultiplayerSession& s) { return s.save_state(); }

// A complete transfer the bare peer session holds, or nothing.
struct Completed {
  int slot = -1;
  uint8_t op = 0, value = 0;
  Bytes bytes;
};
std::optional<Completed> completed(QLnkSession* s) {
  Completed c;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  if (qlnk_session_state_take_ready_from(s, &c.slot, &c.op, &c.value, &data, &size) != 1) return std::nullopt;
  c.bytes.assign(data, data + size);
  return c;
}

std::vector<QLnkRbFrame> rows(uint32_t tick, uint32_t seats) {
  std::vector<QLnkRbFrame> r(seats);
  for (uint32_t s = 0; s < seats; ++s) {
    r[s].tick = tick;
    r[s].pad = static_cast<uint16_t>((tick * 29 + s * 7 + 3) & 0x3FF);
    r[s].present = 1;
  }
  return r;
}

// Runs `ticks` live ticks with the same rows on every seat.
void run_ticks(Match& m, uint32_t ticks) {
  for (Seat& s : m.seats) {
    for (uint32_t t = s.host->tick(); t < ticks; ++t) {
      const auto r = rows(t, static_cast<uint32_t>(m.seats.size()));
      s.host->publish(t, r.data(), static_cast<int32_t>(r.size()), false);
      ASSERT_TRUE(s.host->run_published_tick()) << s.host->failure();
    }
  }
}

// --- Agreement between real seats ------------------------------------------

TEST(NetplayCheckpointAgreement, IdenticalStatesAgreeAtTickZeroWithIdenticalArchives) {
  struct Case {
    const char* what;
    uint32_t seats;
    std::vector<std::pair<const char*, const char*>> env;
  };
  const std::vector<Case> cases = {
      {"two seats", 2, {}},
      {"four seats", 4, {}},
      {"two seats, lossy", 2, {{"QLNK_SIM_LOSS_PCT", "20"}, {"QLNK_SIM_JITTER_MS", "20"}}},
      {"two seats, lossy and reordered",
       2,
       {{"QLNK_SIM_LOSS_PCT", "20"}, {"QLNK_SIM_LATENCY_MS", "30"}, {"QLNK_SIM_JITTER_MS", "20"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScopedEnv env({});
    for (const auto& [name, value] : k.env) env.set(name, value);
    Match m(k.seats);
    std::vector<std::unique_ptr<Agreement>> owned;
    std::vector<Agreement*> all;
    for (uint32_t seat = 0; seat < k.seats; ++seat) {
      owned.push_back(m.agreement(seat));
      all.push_back(owned.back().get());
    }
    Clock clock;
    const std::vector<int> result = run(m, all, clock);
    for (uint32_t seat = 0; seat < k.seats; ++seat) {
      ASSERT_EQ(result[seat], 1) << "seat " << seat << ": " << all[seat]->error();
      EXPECT_EQ(all[seat]->poll(clock.now()), 1);
      EXPECT_EQ(all[seat]->archive(), all[0]->archive()) << "seat " << seat;
    }
    EXPECT_EQ(all[0]->checkpoint().tick, 0u);
    EXPECT_EQ(all[0]->checkpoint().state, state_of(*m.seats[0].session));
    GbaConfirmedCheckpoint decoded;
    std::string error;
    EXPECT_TRUE(gba_decode_checkpoint_archive(all[1]->archive(), kIdentity, decoded, &error)) << error;
    EXPECT_EQ(decoded, all[0]->checkpoint());
  }
}

TEST(NetplayCheckpointAgreement, TheMillisecondClockIsNotCutToThirtyTwoBits) {
  Match m(2);
  auto host = m.agreement(0), peer = m.agreement(1);
  // The first call just below 2^32, every later one past it.
  Clock clock{4294967296ull - 1000, 2000};
  const std::vector<int> result = run(m, {host.get(), peer.get()}, clock);
  EXPECT_EQ(result, (std::vector<int>{1, 1})) << host->error() << " / " << peer->error();
}

TEST(NetplayCheckpointAgreement, APeerWhoseStateDiffersRefusesTheProposal) {
  Match m(2, [](uint32_t seat, GbaMultiplayerSession& s) {
    if (seat == 1) s.machine(2).bus().ewram[0x100] ^= 0x5A;
  });
  auto host = m.agreement(0), peer = m.agreement(1);
  Clock clock;
  const std::vector<int> result = run(m, {nullptr, peer.get()}, clock, [&] { host->poll(clock.now()); });
  EXPECT_EQ(result[1], 2);
  EXPECT_EQ(peer->error(), "checkpoint state digest mismatch");
  EXPECT_THROW(peer->archive(), std::logic_error);

  // The host waits for an echo that never comes, and says for whom.
  EXPECT_EQ(host->state(), Agreement::kProposal);
  EXPECT_EQ(host->poll(clock.now() + 60000), 2);
  EXPECT_EQ(host->error(), "checkpoint agreement timed out waiting for player 2");
}

TEST(NetplayCheckpointAgreement, APeerAimingAtAnotherTickStopsBothSeats) {
  Match m(2);
  run_ticks(m, 3);
  // The host checkpoints tick 3, the peer means tick 2.
  auto host = m.agreement(0, 3, 2), peer = m.agreement(1, 2, 2);
  Clock clock;
  const std::vector<int> result = run(m, {host.get(), peer.get()}, clock);
  EXPECT_EQ(result, (std::vector<int>{2, 2}));
  EXPECT_EQ(host->error(), "a peer did not reach the checkpoint boundary");
  EXPECT_EQ(peer->error(), "peer chose a different checkpoint boundary");
}

TEST(NetplayCheckpointAgreement, AGoodbyeEndsTheAgreementWithTheSeatsName) {
  for (const uint32_t seats : {2u, 3u}) {
    SCOPED_TRACE(seats);
    Match m(seats);
    auto host = m.agreement(0);
    const uint32_t leaving = seats - 1;
    ASSERT_EQ(qlnk_session_send_bye(m.peer(leaving)), 0);
    Clock clock;
    EXPECT_EQ(run(m, {host.get()}, clock)[0], 2);
    EXPECT_EQ(host->error(), "player " + std::to_string(leaving + 1) + " left before checkpoint agreement");
    // Failed is final.
    EXPECT_EQ(host->poll(clock.now()), 2);
  }
}

TEST(NetplayCheckpointAgreement, ClockFailuresEndTheAgreement) {
  Match m(2);
  auto early = m.agreement(1);
  EXPECT_EQ(early->poll(5000), 0);
  EXPECT_EQ(early->poll(4999), 2);
  EXPECT_EQ(early->error(), "checkpoint agreement timed out");

  auto late = m.agreement(1);
  EXPECT_EQ(late->poll(0), 0);
  EXPECT_EQ(late->poll(59999), 0);
  EXPECT_EQ(late->poll(60000), 2);
  EXPECT_EQ(late->error(), "checkpoint agreement timed out");
}

TEST(NetplayCheckpointAgreement, TheConstructorRefusesImpossibleAgreements) {
  Match m(2);
  const auto refusal = [&](const std::function<void()>& make) {
    return thrown_message<std::invalid_argument>(make);
  };
  const std::string bad = "invalid checkpoint agreement configuration";
  GbaNetplayHost& h = m.host(0);
  QLnkSession* p0 = m.peer(0);
  QLnkSession* p1 = m.peer(1);
  EXPECT_EQ(refusal([&] { Agreement(h, p0, 0, kIdentity, 5, 0, true); }), bad) << "rollback to tick 0";
  EXPECT_EQ(refusal([&] { Agreement(h, nullptr, 0, kIdentity, kNone, 0, false); }), bad) << "no session";
  EXPECT_EQ(refusal([&] { Agreement(h, p1, 2, kIdentity, kNone, 0, false); }), bad) << "seat past the count";
  EXPECT_EQ(refusal([&] { Agreement(h, p0, 1, kIdentity, kNone, 0, false); }), bad) << "other slot";
  EXPECT_EQ(refusal([&] { Agreement(h, p0, 0, "", kNone, 0, false); }), bad) << "empty identity";
  EXPECT_EQ(refusal([&] { Agreement(h, p0, 0, std::string(1025, 'i'), kNone, 0, false); }), bad)
      << "long identity";
  // The host copies its checkpoint at once; the adapter has not run tick 4.
  EXPECT_EQ(refusal([&] { Agreement(h, p0, 0, kIdentity, 3, 4, false); }),
            "proposed checkpoint is unavailable or unconfirmed");
  EXPECT_NO_THROW(Agreement(h, p0, 0, std::string(1024, 'i'), kNone, 0, false));

  Agreement peer(m.host(1), p1, 1, kIdentity, kNone, 0, false);
  EXPECT_EQ(thrown_message<std::logic_error>([&] { peer.archive(); }),
            "checkpoint is not agreed by both peers");
  EXPECT_EQ(thrown_message<std::logic_error>([&] { peer.checkpoint(); }),
            "checkpoint is not agreed by both peers");
}

TEST(NetplayCheckpointAgreement, RollbackSeatsWaitForTheirConfirmedCheckpoint) {
  Match m(2);
  run_ticks(m, 6);
  auto host = m.agreement(0, 6, 4, true), peer = m.agreement(1, 6, 4, true);
  Clock clock;
  // Row 5 is not confirmed yet: neither seat builds its proposal.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(host->poll(clock.now()), 0);
    ASSERT_EQ(peer->poll(clock.now()), 0);
  }
  EXPECT_TRUE(host->proposal().empty());
  EXPECT_TRUE(peer->proposal().empty());

  host->set_confirmed_through(5);
  peer->set_confirmed_through(5);
  const std::vector<int> result = run(m, {host.get(), peer.get()}, clock);
  ASSERT_EQ(result, (std::vector<int>{1, 1})) << host->error() << " / " << peer->error();
  EXPECT_EQ(host->checkpoint().tick, 6u);
  EXPECT_EQ(host->checkpoint().state, state_of(*m.seats[0].session));
  EXPECT_EQ(host->archive(), peer->archive());

  // A boundary the adapter has run past and kept nowhere is gone.
  run_ticks(m, 9);
  auto aged = m.agreement(0, 6, 8, true);
  EXPECT_EQ(aged->poll(clock.now()), 2);
  EXPECT_EQ(aged->error(), "checkpoint aged out before bilateral confirmation");
}

// --- The host against a bare peer -------------------------------------------

// Answers the host's arrival probe positively and waits for its proposal.
Bytes take_proposal(Match& m, Agreement& host, Clock& clock, uint32_t seat) {
  std::optional<Completed> got;
  bool answered = false;
  EXPECT_TRUE(m.until(
      [&] {
        host.poll(clock.now());
        if (!answered &&
            qlnk_session_state_probe_pending(m.peer(seat), nullptr, nullptr, nullptr, nullptr) == 1)
          answered = qlnk_session_state_probe_reply(m.peer(seat), 1) == 0;
        if (answered && !got) got = completed(m.peer(seat));
      },
      [&] { return got.has_value(); }));
  if (!got) return {};
  qlnk_session_state_finish_from(m.peer(seat), 0, 0);
  return got->bytes;
}

// Sends an echo from a bare seat and waits until the host has it.
void echo(Match& m, Agreement& host, Clock& clock, uint32_t seat, const Bytes& bytes, uint8_t value) {
  ASSERT_TRUE(m.until(
      [&] { host.poll(clock.now()); },
      [&] { return qlnk_session_state_begin(m.peer(seat), 5, value, bytes.data(), bytes.size()) == 0; }));
  ASSERT_TRUE(m.until([&] { host.poll(clock.now()); },
                      [&] {
                        const auto done = completed(m.peer(seat));
                        if (done) qlnk_session_state_finish_from(m.peer(seat), seat, 0);
                        return done.has_value() || host.state() == Agreement::kFailed;
                      }));
}

TEST(NetplayCheckpointAgreement, TheHostRejectsEchoesThatAreNotExactlyItsProposal) {
  const auto flipped = [](Bytes b) {
    b[b.size() - 3] ^= 0x01;
    return b;
  };
  struct Case {
    const char* what;
    std::function<Bytes(const Bytes&)> bytes;
    uint8_t value;
  };
  const std::vector<Case> cases = {
      {"one byte differs", flipped, 1},
      {"one byte more",
       [](Bytes b) {
         b.push_back(0);
         return b;
       },
       1},
      {"another seat's value", [](const Bytes& b) { return b; }, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Match m(2);
    auto host = m.agreement(0);
    Clock clock;
    const Bytes proposal = take_proposal(m, *host, clock, 1);
    ASSERT_EQ(proposal, host->proposal());
    echo(m, *host, clock, 1, k.bytes(proposal), k.value);
    EXPECT_EQ(run(m, {host.get()}, clock)[0], 2);
    EXPECT_EQ(host->error(), "player 2 rejected the exact checkpoint");
  }
}

TEST(NetplayCheckpointAgreement, ASecondEchoFromOneSeatIsRejected) {
  Match m(3);
  auto host = m.agreement(0);
  auto last = m.agreement(2);
  Clock clock;
  // Seat 2 is a real peer that has answered the arrival barrier; seat 1 is
  // bare. Seat 2 stops polling once it holds the proposal, so the host
  // still waits for its echo when seat 1 echoes twice.
  std::optional<Completed> got;
  bool answered = false;
  ASSERT_TRUE(m.until(
      [&] {
        host->poll(clock.now());
        if (last->state() == Agreement::kProposalCheck && !qlnk_session_state_inbound_mask(m.peer(2)))
          last->poll(clock.now());
        if (!answered && qlnk_session_state_probe_pending(m.peer(1), nullptr, nullptr, nullptr, nullptr) == 1)
          answered = qlnk_session_state_probe_reply(m.peer(1), 1) == 0;
        if (answered && !got) got = completed(m.peer(1));
      },
      [&] { return got.has_value(); }));
  qlnk_session_state_finish_from(m.peer(1), 0, 0);
  echo(m, *host, clock, 1, got->bytes, 1);
  ASSERT_TRUE(m.until([&] { host->poll(clock.now()); }, [&] { return host->echoed() == 0b010; }))
      << host->error();
  echo(m, *host, clock, 1, got->bytes, 1);
  EXPECT_EQ(run(m, {host.get()}, clock)[0], 2);
  EXPECT_EQ(host->error(), "player 2 rejected the exact checkpoint");
}

TEST(NetplayCheckpointAgreement, TheReadyBarrierNamesTheSeatsThatDidNotConfirm) {
  for (const bool answer : {false, true}) {
    SCOPED_TRACE(answer ? "a negative answer" : "no answer");
    Match m(2);
    auto host = m.agreement(0);
    Clock clock;
    const Bytes proposal = take_proposal(m, *host, clock, 1);
    echo(m, *host, clock, 1, proposal, 1);
    ASSERT_TRUE(m.until(
        [&] { host->poll(clock.now()); },
        [&] { return qlnk_session_state_probe_pending(m.peer(1), nullptr, nullptr, nullptr, nullptr) == 1; }))
        << host->error();
    ASSERT_EQ(host->state(), Agreement::kReadyBarrier);
    if (answer) {
      ASSERT_EQ(qlnk_session_state_probe_reply(m.peer(1), 0), 0);
      EXPECT_EQ(run(m, {host.get()}, clock)[0], 2);
      EXPECT_EQ(host->error(), "player 2 rejected the checkpoint ready barrier");
    } else {
      EXPECT_EQ(host->poll(clock.now() + 60000), 2);
      EXPECT_EQ(host->error(), "checkpoint agreement timed out waiting for player 2");
    }
  }
}

// --- A peer against a bare host ---------------------------------------------

// A probe of the bare host with `key`; the peer's answer (-1: none).
std::optional<int> arrival(Match& m, Agreement& peer, Clock& clock, uint32_t key, uint8_t value = 0) {
  if (qlnk_session_state_probe(m.peer(0), 0, value, 0, key) != 0) return std::nullopt;
  int ok = -1;
  // A peer that fails may still have answered; its answer gets a moment to
  // arrive.
  int after_failure = 0;
  m.until([&] { peer.poll(clock.now()); },
          [&] {
            return qlnk_session_state_probe_take_reply(m.peer(0), &ok) == 1 ||
                   (peer.state() == Agreement::kFailed && ++after_failure > 50);
          });
  qlnk_session_state_probe_finish(m.peer(0));
  return ok;
}

// Sends `bytes` from the bare host and polls the peer until it has echoed
// or failed.
void send_proposal(Match& m, Agreement& peer, Clock& clock, const Bytes& bytes, uint8_t op = 0) {
  ASSERT_EQ(qlnk_session_state_begin(m.peer(0), op, 0, bytes.data(), bytes.size()), 0);
  m.until([&] { peer.poll(clock.now()); },
          [&] {
            if (const auto done = completed(m.peer(0)); done && done->slot == 0)
              qlnk_session_state_finish_from(m.peer(0), 0, 0);
            return peer.state() == Agreement::kFailed ||
                   (peer.state() >= Agreement::kEcho && qlnk_session_state_inbound_mask(m.peer(0)) != 0);
          });
}

TEST(NetplayCheckpointAgreement, APeerRefusesProposalsItCannotConfirm) {
  Match probe_match(2);
  const GbaConfirmedCheckpoint own{0, state_of(*probe_match.seats[1].session)};
  const Bytes good = checkpoint_detail::proposal(kIdentity, own);
  struct Case {
    const char* what;
    Bytes bytes;
    uint8_t op;
    const char* error;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  const std::vector<Case> cases = {
      {"1,101 bytes", Bytes(1101, 0x47), 0, "unexpected checkpoint proposal"},
      {"another op", good, 1, "unexpected checkpoint proposal"},
      {"a byte after the digest", trailing, 0, "trailing checkpoint proposal data"},
      {"another identity", checkpoint_detail::proposal("another run", own), 0, "program identity mismatch"},
      {"another tick", checkpoint_detail::proposal(kIdentity, {3, own.state}), 0,
       "peer checkpoint is unavailable or unconfirmed locally"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Match m(2);
    auto peer = m.agreement(1);
    Clock clock;
    ASSERT_EQ(arrival(m, *peer, clock, Agreement::arrival_key(0)), 1);
    send_proposal(m, *peer, clock, k.bytes, k.op);
    EXPECT_EQ(peer->poll(clock.now()), 2);
    EXPECT_EQ(peer->error(), k.error);
  }

  // A probe that is not an arrival barrier.
  Match m(2);
  auto peer = m.agreement(1);
  Clock clock;
  arrival(m, *peer, clock, Agreement::arrival_key(0), 1);
  EXPECT_EQ(peer->poll(clock.now()), 2);
  EXPECT_EQ(peer->error(), "unexpected checkpoint arrival barrier");
}

TEST(NetplayCheckpointAgreement, APeerAnswersTheReadyBarrierOnlyForItsOwnProposal) {
  for (const bool right_key : {true, false}) {
    SCOPED_TRACE(right_key ? "its ready key" : "another key");
    Match m(2);
    auto peer = m.agreement(1);
    Clock clock;
    const Bytes proposal = checkpoint_detail::proposal(kIdentity, {0, state_of(*m.seats[0].session)});
    ASSERT_EQ(arrival(m, *peer, clock, Agreement::arrival_key(0)), 1);
    send_proposal(m, *peer, clock, proposal);
    ASSERT_TRUE(peer->state() == Agreement::kEcho || peer->state() == Agreement::kReadyAnswer)
        << peer->error();
    // The echo reaches the bare host byte for byte.
    std::optional<Completed> echoed;
    ASSERT_TRUE(m.until([&] { peer->poll(clock.now()); },
                        [&] {
                          if (!echoed) echoed = completed(m.peer(0));
                          return echoed.has_value();
                        }));
    EXPECT_EQ(echoed->slot, 1);
    EXPECT_EQ(echoed->op, 5);
    EXPECT_EQ(echoed->value, 1);
    EXPECT_EQ(echoed->bytes, proposal);
    qlnk_session_state_finish_from(m.peer(0), 1, 0);

    // A late copy of the arrival barrier is answered as before and changes
    // nothing.
    ASSERT_EQ(arrival(m, *peer, clock, Agreement::arrival_key(0)), 1);
    EXPECT_EQ(peer->state(), Agreement::kReadyAnswer) << peer->error();

    const uint32_t key = right_key ? peer->ready_key() : peer->ready_key() ^ 1;
    ASSERT_EQ(arrival(m, *peer, clock, key), right_key ? 1 : 0);
    EXPECT_EQ(peer->poll(clock.now()), right_key ? 1 : 2);
    if (!right_key) {
      EXPECT_EQ(peer->error(), "checkpoint ready barrier mismatch");
    }
  }
}

// --- Stored agreements --------------------------------------------------------

TEST(CheckpointFile, AnAgreedCheckpointIsStoredAndLoadsBackIntoTheSameTickAndState) {
  TempDir dir;
  Match m(2);
  auto host = m.agreement(0), peer = m.agreement(1);
  const fs::path target = dir / "session-1.paired";

  std::string error;
  EXPECT_FALSE(gba_store_agreed_checkpoint(*host, target, &error));
  EXPECT_EQ(error, "checkpoint is not agreed by both peers");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  Clock clock;
  ASSERT_EQ(run(m, {host.get(), peer.get()}, clock), (std::vector<int>{1, 1}));
  ASSERT_TRUE(gba_store_agreed_checkpoint(*peer, target, &error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(test::read_bytes(target), host->archive());

  GbaConfirmedCheckpoint loaded;
  ASSERT_TRUE(gba_load_checkpoint_archive(target, kIdentity, loaded, &error)) << error;
  EXPECT_EQ(loaded, host->checkpoint());
  EXPECT_EQ(loaded.state, state_of(*m.seats[1].session));
}

}  // namespace
}  // namespace korvane::test
