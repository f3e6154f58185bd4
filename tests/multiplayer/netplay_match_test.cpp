// The match life cycle in lockstep: matches of our link-cable cartridge, each
// over its own multiplayer session prepared as every peer prepares it, joined
// by their peer sessions on 127.0.0.1 and polled in turn on this thread. The
// rollback driver is process-wide, so rollback matches run as processes of
// netplay_match_peer (netplay_match_peer_test.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "multiplayer/multiplayer_checkpoint_file.h"
#include "multiplayer/multiplayer_machines.h"
#include "multiplayer/multiplayer_match.h"
#include "qlnk/qlnk.h"
#include "qlnk/qlnk_platform.h"
#include "qlnk/qlnk_session_internal.h"
#include "qlnk/qlnk_transport.h"
#include "session_fixture.h"
#include "support/stderr_capture.h"
#include "support/test_files.h"

namespace korvane::test {
namespace {

using Match = GbaNetplayMatch;
const std::string kIdentity = "linkcable match run";

GbaNetplayLaunch launch_of(uint32_t players, uint32_t seat) {
  GbaNetplayLaunch l;
  l.enabled = 1;
  l.players = players;
  l.seat = seat;
  l.session = 7;
  l.game_id = "linkcable";
  l.build_digest = std::string(64, 'b');
  l.link_lookahead = 2048;
  return l;
}

GbaNetplayBoot boot_of() {
  LinkCartridge& cart = link_cartridge();
  GbaNetplayBoot b;
  b.bios = &cart.bios;
  b.rom = &cart.rom;
  b.rom_sha1 = cart.sha1;
  b.save = {gba::SaveType::Sram, 32768, SaveTypeSource::GameConfig};
  return b;
}

std::unique_ptr<GbaMultiplayerSession> session_of(uint32_t players, uint32_t seat = 0) {
  return gba_netplay_prepare_session(launch_of(players, seat), boot_of(), link_cartridge().program);
}

GbaNetplayMatchOptions options_of(uint32_t players, uint32_t seat, uint32_t finish = 0) {
  GbaNetplayMatchOptions o;
  o.session.slot_count = static_cast<uint8_t>(players);
  o.session.local_slot = static_cast<uint8_t>(seat);
  o.session.announced_slot = 0;
  o.session.input_delay = 2;
  o.session.bundle_redundancy = 3;
  o.session.match_number = 7;
  o.session.magic = 0x514C4E4B;
  o.session.participant_mask = (1u << players) - 1;
  o.identity = kIdentity;
  o.identity_word = gba_netplay_identity_word(kIdentity);
  o.clock_seed = 1700000000;
  o.prediction = 6;
  o.planned_finish = finish;
  return o;
}

// Seat-dependent keys that change every few ticks.
uint16_t keys_of(uint32_t seat, uint32_t tick) {
  uint32_t x = (seat + 1) * 0x9E3779B9u ^ (tick / 5) * 0x85EBCA6Bu;
  x ^= x >> 15;
  return static_cast<uint16_t>(x & 0x3FF);
}

std::string port_of(QLnkSession* s) {
  return "127.0.0.1:" + std::to_string(qlnk_transport_local_port(&s->transport));
}

// The seats of one match: a session and a match each, connected on
// loopback (seat 0 the hub when there are more than two).
struct Table {
  std::vector<std::unique_ptr<GbaMultiplayerSession>> sessions;
  std::vector<std::unique_ptr<Match>> matches;
  // What until() hands to poll.
  bool advance = true;

  explicit Table(uint32_t players, uint32_t finish = 0,
                 const std::function<void(uint32_t, Match&)>& change = nullptr) {
    for (uint32_t seat = 0; seat < players; ++seat) {
      sessions.push_back(session_of(players, seat));
      matches.push_back(std::make_unique<Match>(*sessions.back(), options_of(players, seat, finish)));
      const uint32_t s = seat;
      matches.back()->set_input_source([s](uint32_t tick) { return keys_of(s, tick); });
      if (change) change(seat, *matches.back());
    }
    QLnkSession* host = matches[0]->peer();
    EXPECT_EQ(players == 2 ? qlnk_session_start_lan(host, "127.0.0.1:0", "")
                           : qlnk_session_start_lan_hub(host, "127.0.0.1:0"),
              0);
    for (uint32_t seat = 1; seat < players; ++seat)
      EXPECT_EQ(qlnk_session_start_lan(matches[seat]->peer(), "127.0.0.1:0", port_of(host).c_str()), 0);
  }

  Match& at(uint32_t seat) { return *matches[seat]; }

  // Polls every match and runs `also`, until `done`; false
  // after 90 s or 2,000,000 rounds.
  bool until(
      const std::function<bool()>& done, const std::function<void()>& also = [] {}) {
    const int64_t deadline = qlnk_os_monotonic_ms() + 90000;
    for (int i = 0; i < 2000000; ++i) {
      bool progress = false;
      for (auto& m : matches) progress = m->poll(advance) != 0 || progress;
      also();
      if (done()) return true;
      if (qlnk_os_monotonic_ms() > deadline) return false;
      if (!progress) qlnk_session_wait_recv(matches[0]->peer(), 1);
    }
    return false;
  }

  bool all_in(uint32_t state) {
    for (auto& m : matches)
      if (m->state() != state) return false;
    return true;
  }

  std::string failures() {
    std::string text;
    for (auto& m : matches) text += "[" + std::to_string(m->state()) + " " + m->failure() + "] ";
    return text;
  }
};

// --- The session every peer prepares -------------------------------------------

TEST(NetplayMachines, EveryMachineGetsTheCartridgeSaveAndHook) {
  static std::vector<uint32_t> configured;
  configured.clear();
  GbaNetplayLaunch launch = launch_of(3, 1);
  launch.ports = {2, 0, 1, 3};
  launch.configure = [](GbaInstance& m) { configured.push_back(m.id); };
  GbaNetplayBoot boot = boot_of();
  struct Case {
    gba::SaveType type;
    uint64_t size;
  };
  for (const Case c : {Case{gba::SaveType::Sram, 32768}, Case{gba::SaveType::Flash512, 65536},
                       Case{gba::SaveType::Flash1M, 131072}, Case{gba::SaveType::Eeprom, 8192}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    configured.clear();
    boot.save = {c.type, c.size, SaveTypeSource::GameConfig};
    auto s = gba_netplay_prepare_session(launch, boot, link_cartridge().program);
    EXPECT_TRUE(s->slice_mode);
    EXPECT_EQ(s->link_lookahead, 2048u);
    EXPECT_EQ(s->config().input_seats, (std::vector<uint32_t>{2, 0, 1}));
    EXPECT_EQ(configured, (std::vector<uint32_t>{0, 1, 2}));
    for (uint32_t id = 0; id < 3; ++id) {
      GbaInstance& m = s->machine(id);
      EXPECT_FALSE(m.ppu().rasterization_enabled);
      EXPECT_EQ(m.bus().bios, &link_cartridge().bios);
      EXPECT_EQ(m.bus().rom_size, link_cartridge().rom.size());
      EXPECT_EQ(m.cartridge_identity, link_cartridge().sha1);
      EXPECT_EQ(m.console.execution().program, link_cartridge().program);
      const gba::GbaSave& save = m.bus().save;
      const uint64_t size = save.sram_enabled    ? save.sram_size
                            : save.flash_enabled ? save.flash_size
                                                 : save.eeprom_size;
      EXPECT_EQ(c.type == gba::SaveType::Sram, save.sram_enabled);
      EXPECT_EQ(c.type == gba::SaveType::Eeprom, save.eeprom_enabled);
      EXPECT_EQ(size, c.size);
    }
  }
  boot.save = {gba::SaveType::Unknown, 0, SaveTypeSource::GameConfig};
  EXPECT_EQ(thrown_message<std::invalid_argument>(
                [&] { gba_netplay_prepare_session(launch, boot, link_cartridge().program); }),
            "netplay cartridge save type is not configured");
}

TEST(NetplayMachines, TheRunIdentityNamesEverythingPeersMustShare) {
  GbaNetplayLaunch launch = launch_of(2, 0);
  GbaNetplayBoot boot = boot_of();
  const std::string common = "linkcable:" + std::string(64, 'b') + ":" + link_cartridge().sha1 + ":" +
                             link_cartridge().bios.sha1_hex + ":1:32768:0:1:native-lle";
  EXPECT_EQ(gba_netplay_run_identity(launch, boot), "gba-cable/1:" + common + ":link-lookahead=2048");
  launch.link_lookahead = 0;
  launch.device = 1;
  EXPECT_EQ(gba_netplay_run_identity(launch, boot), "gba-wireless/1:" + common);
  EXPECT_NE(gba_netplay_identity_word("a"), gba_netplay_identity_word("b"));
  EXPECT_NE(gba_netplay_identity_word("a"), 0u);
}

// --- Construction -----------------------------------------------------------

TEST(NetplayMatch, RefusesConfigurationsItCannotRun) {
  auto session = session_of(2);
  struct Case {
    const char* what;
    std::function<void(GbaNetplayMatchOptions&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as the runner fills it", [](GbaNetplayMatchOptions&) {}, true},
      {"participant mask 0", [](GbaNetplayMatchOptions& o) { o.session.participant_mask = 0; }, true},
      {"slot count 3 for two seats", [](GbaNetplayMatchOptions& o) { o.session.slot_count = 3; }, false},
      {"local slot 2", [](GbaNetplayMatchOptions& o) { o.session.local_slot = 2; }, false},
      {"D 1", [](GbaNetplayMatchOptions& o) { o.session.input_delay = 1; }, false},
      {"D 20", [](GbaNetplayMatchOptions& o) { o.session.input_delay = 20; }, true},
      {"D 21", [](GbaNetplayMatchOptions& o) { o.session.input_delay = 21; }, false},
      {"P 5", [](GbaNetplayMatchOptions& o) { o.prediction = 5; }, false},
      {"P 16", [](GbaNetplayMatchOptions& o) { o.prediction = 16; }, true},
      {"P 17", [](GbaNetplayMatchOptions& o) { o.prediction = 17; }, false},
      {"match number 0", [](GbaNetplayMatchOptions& o) { o.session.match_number = 0; }, false},
      {"announced slot 1", [](GbaNetplayMatchOptions& o) { o.session.announced_slot = 1; }, false},
      {"identity word 0", [](GbaNetplayMatchOptions& o) { o.identity_word = 0; }, false},
      {"empty identity", [](GbaNetplayMatchOptions& o) { o.identity.clear(); }, false},
      {"participant mask 1", [](GbaNetplayMatchOptions& o) { o.session.participant_mask = 1; }, false},
      {"participant mask 7", [](GbaNetplayMatchOptions& o) { o.session.participant_mask = 7; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GbaNetplayMatchOptions o = options_of(2, 0);
    c.change(o);
    const std::string got = thrown_message<std::invalid_argument>([&] { Match m(*session, o); });
    EXPECT_EQ(got, c.accepted ? "nothing thrown" : "invalid GBA cable match configuration");
  }
  // A session of five seats cannot be built at all, so no match ever sees
  // one.
  GbaSessionConfig five = link_config({1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5});
  EXPECT_THROW(GbaMultiplayerSession{five}, std::invalid_argument);
}

TEST(NetplayMatch, AnAdvancedSessionStartsOnlyFromACheckpoint) {
  auto session = session_of(2);
  const uint16_t row[2] = {0, 0};
  session->run_frame(row);
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { Match m(*session, options_of(2, 0)); }),
            "an advanced session requires paired checkpoint startup");
  GbaNetplayMatchOptions resumed = options_of(2, 0);
  resumed.resumed = 1;
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { Match m(*session, resumed); }), "nothing thrown");
}

TEST(NetplayMatch, TheAgreementIdentityCarriesTheMatchParameters) {
  auto session = session_of(2);
  GbaNetplayMatchOptions o = options_of(2, 1, 300);
  o.rollback = 1;
  Match m(*session, o);
  EXPECT_EQ(m.agreement_identity(), kIdentity + "|gba-match/2:" + std::to_string(o.identity_word) + ":" +
                                        std::to_string(0x514C4E4Bu) + ":2:6:1:0:300");
}

// --- Lockstep matches ---------------------------------------------------------

TEST(NetplayMatch, APlannedFinishSavesBothSeatsAtThatTick) {
  StderrCapture err;
  Table t(2, 300);
  EXPECT_TRUE(t.until([&] { return t.all_in(Match::kRunning); })) << t.failures();

  // Nothing is agreed while the match runs, and no request is taken once a
  // target is set.
  EXPECT_EQ(thrown_message<std::logic_error>([&] { t.at(0).checkpoint(); }),
            "GBA checkpoint has not been agreed");
  std::string error;
  EXPECT_FALSE(t.at(0).store_checkpoint("unused.paired", &error));
  EXPECT_EQ(error, "GBA checkpoint has not been agreed");
  t.at(1).request_checkpoint();
  EXPECT_FALSE(t.at(1).leave_requested());

  // Each seat turns to agreeing exactly at the boundary.
  std::vector<uint32_t> agreeing_at(2, 0);
  EXPECT_TRUE(t.until([&] { return t.all_in(Match::kCheckpointAgreed); },
                      [&] {
                        for (uint32_t s = 0; s < 2; ++s)
                          if (t.at(s).state() == Match::kAgreeing && agreeing_at[s] == 0)
                            agreeing_at[s] = t.at(s).tick();
                        ASSERT_LE(t.at(0).tick(), 300u);
                      }))
      << t.failures();
  EXPECT_EQ(agreeing_at, (std::vector<uint32_t>{300, 300}));
  const std::string text = err.text();
  EXPECT_NE(text.find("gba checkpoint planned seat=0 target=300 sim=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("gba checkpoint seat=1 target=300 sim=300 confirmed=299\n"), std::string::npos) << text;

  EXPECT_EQ(t.at(0).checkpoint().tick, 300u);
  EXPECT_EQ(t.at(0).checkpoint(), t.at(1).checkpoint());
  EXPECT_FALSE(t.at(0).take_output(*std::make_unique<GbaNetplayOutput>()));
  TempDir dir;
  for (uint32_t s = 0; s < 2; ++s)
    EXPECT_TRUE(t.at(s).store_checkpoint((dir / ("seat" + std::to_string(s))).string(), &error)) << error;
  EXPECT_EQ(read_bytes(dir / "seat0"), read_bytes(dir / "seat1"));
  GbaConfirmedCheckpoint loaded;
  EXPECT_TRUE(gba_load_checkpoint_archive(dir / "seat1", kIdentity, loaded, &error)) << error;
  EXPECT_EQ(loaded, t.at(0).checkpoint());
  // Agreed is final; the peers are still served.
  EXPECT_EQ(t.at(0).poll(true), 0);
  EXPECT_EQ(t.at(0).state(), Match::kCheckpointAgreed);
}

TEST(NetplayMatch, ARequestPlansTheSameBoundaryOnEverySeat) {
  Table t(2);
  // Outside the running state a request is not taken.
  t.at(0).request_checkpoint();
  EXPECT_FALSE(t.at(0).leave_requested());
  EXPECT_TRUE(t.until([&] { return t.at(0).tick() >= 1000 && t.at(1).tick() >= 1000; })) << t.failures();
  const uint32_t asked_at = t.at(0).tick();
  t.at(0).request_checkpoint();
  EXPECT_TRUE(t.at(0).leave_requested());
  EXPECT_TRUE(t.until([&] { return t.at(0).finish_target() != 0 && t.at(1).finish_target() != 0; }))
      << t.failures();
  const uint32_t target = t.at(0).finish_target();
  EXPECT_EQ(t.at(1).finish_target(), target);
  // The first row with bit 10 is the first one sampled after the request.
  EXPECT_GT(target, asked_at + Match::kLeaveLead);
  EXPECT_LE(target, asked_at + 2 + 1 + Match::kLeaveLead);
  EXPECT_EQ(t.at(0).host().held_checkpoint_request() + Match::kLeaveLead, target);
  // A second request changes nothing.
  t.at(1).request_checkpoint();
  EXPECT_FALSE(t.at(1).leave_requested());

  EXPECT_TRUE(t.until([&] { return t.all_in(Match::kCheckpointAgreed); })) << t.failures();
  EXPECT_EQ(t.at(0).checkpoint().tick, target);
  EXPECT_EQ(t.at(0).checkpoint(), t.at(1).checkpoint());
}

TEST(NetplayMatch, APeerThatSaysGoodbyeEndsTheMatchEvenWithoutTicks) {
  Table t(2);
  EXPECT_TRUE(t.until([&] { return t.at(0).tick() >= 20 && t.at(1).tick() >= 20; })) << t.failures();
  ASSERT_EQ(qlnk_session_send_bye(t.at(1).peer()), 0);
  const uint32_t tick = t.at(0).tick();
  const int64_t deadline = qlnk_os_monotonic_ms() + 10000;
  while (t.at(0).state() == Match::kRunning && qlnk_os_monotonic_ms() < deadline) {
    EXPECT_EQ(t.at(0).poll(false), 0);
    qlnk_session_wait_recv(t.at(0).peer(), 1);
  }
  EXPECT_EQ(t.at(0).state(), Match::kFailed);
  EXPECT_EQ(t.at(0).failure(), "GBA match peer unavailable: player 2 left");
  EXPECT_EQ(t.at(0).tick(), tick);
  EXPECT_EQ(t.at(0).connection_status().kind, 4u);
  // Failed is final.
  EXPECT_EQ(t.at(0).poll(true), 0);
  EXPECT_EQ(t.at(0).tick(), tick);
}

TEST(NetplayMatch, AnAdapterStoppedWithoutATextReturnsToTheLobby) {
  Table t(2);
  EXPECT_TRUE(t.until([&] { return t.all_in(Match::kRunning); })) << t.failures();
  const QLnkRbHost table = t.at(0).host().callbacks();
  table.request_return_to_lobby(table.user);
  EXPECT_EQ(t.at(0).poll(true), 0);
  EXPECT_EQ(t.at(0).state(), Match::kFailed);
  EXPECT_EQ(t.at(0).failure(), "rollback driver requested return to lobby");
}

TEST(NetplayMatch, TheStartupAgreementOutlivesAThirtyTwoBitClock) {
  // Both clocks start 2,000 ms below 2^32 and are past it from the second
  // reading on.
  const auto clock = [] {
    return [calls = 0, origin = qlnk_os_monotonic_ms()]() mutable -> uint64_t {
      const uint64_t base = (uint64_t{1} << 32) - 2000;
      if (calls++ == 0) return base;
      return base + 2000 + static_cast<uint64_t>(qlnk_os_monotonic_ms() - origin);
    };
  };
  Table t(2, 0, [&](uint32_t, Match& m) { m.set_clock(clock()); });
  // Polls without advancing still drive the agreement, and run no tick.
  t.advance = false;
  EXPECT_TRUE(t.until([&] { return t.all_in(Match::kRunning) || t.at(0).state() == Match::kFailed; }));
  EXPECT_TRUE(t.all_in(Match::kRunning)) << t.failures();
  EXPECT_EQ(t.at(0).tick(), 0u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(t.at(0).poll(false), 0);
  EXPECT_EQ(t.at(0).tick(), 0u);
}

}  // namespace
}  // namespace korvane::test
