// The netplay runner's aids (opening rows, script rows, frame dumps), its
// frame pacing and the run identity it hands the match.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/checksums.h"
#include "gba/memory/gba_bios.h"
#include "multiplayer/multiplayer_aids.h"
#include "multiplayer/multiplayer_machines.h"
#include "multiplayer/multiplayer_pacing.h"
#include "multiplayer/multiplayer_runner.h"
#include "multiplayer/multiplayer_startup.h"
#include "session_fixture.h"
#include "support/test_files.h"

namespace korvane {
namespace {

using test::TempDir;

constexpr std::uint16_t kA = 0x001;
constexpr std::uint16_t kB = 0x002;

std::vector<OpeningRow> opening_of(const TempDir& dir, const std::string& text, std::uint32_t players = 2) {
  test::write_text(dir / "opening.txt", text);
  return gba_netplay_read_opening(dir / "opening.txt", players);
}

std::vector<ScriptRow> script_of(const TempDir& dir, const std::string& text) {
  test::write_text(dir / "script.txt", text);
  return gba_netplay_read_script(dir / "script.txt");
}

TEST(NetplayOpening, RowsHoldTheirButtonsAndALaterRowWins) {
  TempDir dir;
  const std::vector<OpeningRow> rows = opening_of(dir, "1 0 59 0x1\n1 30 30 0\n");
  ASSERT_EQ(rows.size(), 2u);
  std::array<std::uint16_t, 2> row{};
  for (std::uint32_t t = 0; t < 62; ++t) {
    gba_netplay_opening_input(rows, t, row);
    EXPECT_EQ(row[0], 0) << "tick " << t;
    EXPECT_EQ(row[1], t < 60 && t != 30 ? kA : 0) << "tick " << t;
  }
  EXPECT_EQ(gba_netplay_opening_length(rows), 60u);
}

TEST(NetplayOpening, LengthIsTheLastTickPlusOne) {
  TempDir dir;
  EXPECT_EQ(gba_netplay_opening_length(opening_of(dir, "0 0 10 1\n1 500 599 0x80\n0 20 30 2\n")), 600u);
  EXPECT_EQ(gba_netplay_opening_length({}), 0u);
}

TEST(NetplayOpening, BadRowsAndButtonsFailWithTheirTexts) {
  struct Case {
    const char* text;
    std::uint32_t players;
    const char* what;
    bool out_of_range;
  };
  const Case cases[] = {
      {"2 0 5 1\n", 2, "invalid netplay opening row", false},
      {"0 10 9 1\n", 2, "invalid netplay opening row", false},
      {"0 0 1000000 1\n", 2, "invalid netplay opening row", false},
      // The range check comes before the buttons are converted.
      {"2 0 5 x\n", 2, "invalid netplay opening row", false},
      {"0 0 5 x\n", 2, "stoul", false},
      {"0 0 5 99999999999999999999\n", 2, "stoul", true},
      // A good first row does not save a bad second one.
      {"0 0 5 1\n3 0 5 1\n", 2, "invalid netplay opening row", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    try {
      opening_of(dir, c.text, c.players);
      ADD_FAILURE() << "no failure for " << c.text;
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(c.out_of_range) << c.text;
      EXPECT_STREQ(e.what(), c.what) << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.out_of_range) << c.text;
      EXPECT_STREQ(e.what(), c.what) << c.text;
    }
  }
  // Seat 3 is a player of four.
  TempDir dir;
  EXPECT_EQ(opening_of(dir, "3 0 5 1\n", 4).size(), 1u);
}

TEST(NetplayOpening, ButtonsKeepTenBitsInEveryBase) {
  TempDir dir;
  const std::vector<OpeningRow> rows = opening_of(dir, "0 0 1 0x7FF\n0 2 3 017\n1 4 5 1023\n1 6 6 1024\n");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].buttons, 0x3FF);
  EXPECT_EQ(rows[1].buttons, 017);
  EXPECT_EQ(rows[2].buttons, 0x3FF);
  EXPECT_EQ(rows[3].buttons, 0);
}

TEST(NetplayOpening, ReadingStopsAtTheFirstIncompleteRow) {
  TempDir dir;
  // Fields may span lines; a tick that is no number ends the rows, as does a
  // missing field at the end.
  EXPECT_EQ(opening_of(dir, "0 0\n 5 1 1 0 9 2\n").size(), 2u);
  EXPECT_EQ(opening_of(dir, "0 0 5 1\n1 zero 9 2\n0 0 1 x\n").size(), 1u);
  EXPECT_EQ(opening_of(dir, "0 0 5 1\n1 0 9\n").size(), 1u);
  EXPECT_EQ(opening_of(dir, "0 -1 5 1\n").size(), 0u);
  EXPECT_TRUE(opening_of(dir, "").empty());
  EXPECT_TRUE(gba_netplay_read_opening(dir / "missing.txt", 2).empty());
}

TEST(NetplayScript, RowsThenSilenceThenTheLiveButtons) {
  TempDir dir;
  const std::vector<ScriptRow> rows = script_of(dir, "0 9 1\n20 29 2\n");
  ASSERT_EQ(rows.size(), 2u);
  const std::uint32_t end = gba_netplay_script_end(rows);
  EXPECT_EQ(end, 29u);
  const std::uint16_t live = 0x0F0;
  for (std::uint32_t t = 0; t < 40; ++t) {
    const std::uint16_t expected = t < 10 ? kA : t < 20 ? 0 : t < 30 ? kB : live;
    EXPECT_EQ(gba_netplay_local_buttons(rows, end, t, live), expected) << "tick " << t;
  }
  // Without a script the live buttons drive the seat from tick 0.
  EXPECT_EQ(gba_netplay_local_buttons({}, 0, 0, live), live);
}

TEST(NetplayScript, ButtonsFailAsTheOpeningsDoButTicksAreNotChecked) {
  TempDir dir;
  EXPECT_EQ(script_of(dir, "10 9 0x7FF\n").at(0), (ScriptRow{10, 9, 0x3FF}));
  EXPECT_THROW(script_of(dir, "0 9 x\n"), std::invalid_argument);
  EXPECT_THROW(script_of(dir, "0 9 99999999999999999999\n"), std::out_of_range);
  EXPECT_TRUE(script_of(dir, "").empty());
}

// A session of two link-cable consoles with recognisable memories.
struct DumpSession {
  std::unique_ptr<GbaMultiplayerSession> session;
  DumpSession() {
    session = std::make_unique<GbaMultiplayerSession>(test::link_config({0, 1}, {0, 1}, {0, 1}));
    test::prepare(*session);
    for (std::uint32_t id = 0; id < 2; ++id) {
      gba::GbaBus& bus = session->machine(id).bus();
      bus.ewram[0] = static_cast<std::uint8_t>(0xE0 + id);
      bus.iwram[0] = static_cast<std::uint8_t>(0x10 + id);
      bus.io.write16(0x200, static_cast<std::uint16_t>(0x1234 + id));  // IE
    }
  }
};

TEST(NetplayDump, EverySixtiethPresentWritesPicturesAndMemories) {
  TempDir dir;
  DumpSession s;
  const std::string prefix = (dir / "d").string();
  GbaNetplayDump dump(prefix);
  std::vector<std::uint8_t> rgb(284 * 160 * 3, 0x40);
  const std::uint32_t game[2] = {0xFF102030u, 0xFFA0B0C0u};
  for (int i = 1; i <= 120; ++i) {
    rgb[0] = static_cast<std::uint8_t>(i);
    // The hook's picture only on the 120th.
    dump.presented(rgb.data(), 284, 160, i == 120 ? game : nullptr, 2, 1, *s.session, 2);
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"d_120.ppm", "d_120_game.ppm", "d_120_m0.ewram", "d_120_m1.ewram",
                                      "d_60.ppm", "d_60_m0.ewram", "d_60_m1.ewram"}));

  const std::vector<std::uint8_t> ppm = test::read_bytes(dir / "d_60.ppm");
  const std::string header = "P6\n284 160\n255\n";
  ASSERT_EQ(ppm.size(), header.size() + rgb.size());
  EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + header.size()), header);
  EXPECT_EQ(ppm[header.size()], 60);

  const std::vector<std::uint8_t> hooked = test::read_bytes(dir / "d_120_game.ppm");
  const std::string game_header = "P6\n2 1\n255\n";
  EXPECT_EQ(std::string(hooked.begin(), hooked.begin() + game_header.size()), game_header);
  EXPECT_EQ(std::vector<std::uint8_t>(hooked.begin() + game_header.size(), hooked.end()),
            (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0xA0, 0xB0, 0xC0}));

  for (std::uint32_t id = 0; id < 2; ++id) {
    const std::vector<std::uint8_t> m = test::read_bytes(dir / ("d_60_m" + std::to_string(id) + ".ewram"));
    ASSERT_EQ(m.size(), 295184u);
    EXPECT_EQ(m[0], 0xE0 + id);
    EXPECT_EQ(m[262144], 0x10 + id);
    // IE at 0x200 is the 128th halfword after 0x100.
    const std::size_t ie = 262144 + 32768 + 2 * ((0x200 - 0x100) / 2);
    EXPECT_EQ(m[ie] | m[ie + 1] << 8, 0x1234 + static_cast<int>(id));
  }
}

TEST(NetplayDump, AFileThatCannotBeCreatedIsSkipped) {
  TempDir dir;
  DumpSession s;
  GbaNetplayDump dump((dir / "no-such-folder" / "d").string());
  std::vector<std::uint8_t> rgb(240 * 160 * 3, 0);
  for (int i = 0; i < 60; ++i) dump.presented(rgb.data(), 240, 160, nullptr, 0, 0, *s.session, 2);
  EXPECT_EQ(dump.count(), 60u);
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
}

TEST(NetplayPacing, ALiveTickMovesTheDeadlineOnePeriod) {
  EXPECT_EQ(kGbaNetplayFramePeriodNs, 16742706);
  EXPECT_EQ(kGbaNetplayCatchUpNs, 66970824);
  // The first tick starts from now.
  EXPECT_EQ(gba_netplay_next_deadline(0, 5000), 5000 + kGbaNetplayFramePeriodNs);
  const std::int64_t d = 1000000000;
  EXPECT_EQ(gba_netplay_next_deadline(d, d), d + kGbaNetplayFramePeriodNs);
  EXPECT_EQ(gba_netplay_next_deadline(d, d + kGbaNetplayCatchUpNs), d + kGbaNetplayFramePeriodNs);
  EXPECT_EQ(gba_netplay_next_deadline(d, d + kGbaNetplayCatchUpNs + 1),
            d + kGbaNetplayCatchUpNs + 1 + kGbaNetplayFramePeriodNs);
}

// Ticks that run back to back at `now` before the deadline passes it.
int ticks_without_idling(GbaNetplayPacer& pacer, std::int64_t now) {
  int ticks = 0;
  while (now >= pacer.deadline && ticks < 100) {
    pacer.advanced(now);
    ++ticks;
  }
  return ticks;
}

TEST(NetplayPacing, AShortStallCatchesUpAndALongOneRestartsFromNow) {
  const std::int64_t start = 2000000000;
  GbaNetplayPacer pacer;
  pacer.advanced(start);
  // 50 ms late: three ticks run at once, then the deadline is ahead again.
  const std::int64_t short_stall = pacer.deadline + 50 * 1000000;
  EXPECT_EQ(ticks_without_idling(pacer, short_stall), 3);
  EXPECT_GT(pacer.deadline, short_stall);
  EXPECT_LE(pacer.deadline, short_stall + kGbaNetplayFramePeriodNs);

  // Half a second late: one tick, and the next deadline is a period from now.
  const std::int64_t long_stall = pacer.deadline + 500 * 1000000;
  EXPECT_EQ(ticks_without_idling(pacer, long_stall), 1);
  EXPECT_EQ(pacer.deadline, long_stall + kGbaNetplayFramePeriodNs);
}

GbaNetplayLaunch identity_launch(std::uint32_t lookahead) {
  GbaNetplayLaunch launch;
  launch.game_id = "korvane-test";
  launch.build_digest = std::string(64, 'b');
  launch.players = 2;
  launch.ports = {1, 0, 2, 3};
  launch.link_lookahead = lookahead;
  return launch;
}

TEST(NetplayIdentity, TextNamesEveryAgreedFactAndTheLookaheadWhenSet) {
  gba::GbaBios bios;
  bios.sha1_hex = std::string(40, 'c');
  GbaNetplayBoot boot;
  boot.bios = &bios;
  boot.rom_sha1 = std::string(40, 'a');
  boot.save = {gba::SaveType::Sram, 32768, SaveTypeSource::RomSignature};
  const std::string base = "gba-cable/1:korvane-test:" + std::string(64, 'b') + ":" + std::string(40, 'a') +
                           ":" + std::string(40, 'c') + ":" +
                           std::to_string(static_cast<unsigned>(gba::SaveType::Sram)) +
                           ":32768:1:0:native-lle";
  EXPECT_EQ(gba_netplay_run_identity(identity_launch(0), boot), base);
  EXPECT_EQ(gba_netplay_run_identity(identity_launch(2048), boot), base + ":link-lookahead=2048");
  GbaNetplayLaunch wireless = identity_launch(0);
  wireless.device = 1;
  EXPECT_EQ(gba_netplay_run_identity(wireless, boot).rfind("gba-wireless/1:", 0), 0u);
}

TEST(NetplayIdentity, WordIsTheDigestsFirstBytesLittleEndian) {
  // SHA-1("abc") begins a9 99 3e 36.
  EXPECT_EQ(gba_netplay_identity_word("abc"), 0x363E99A9u);
}

TEST(NetplayIdentity, MatchOptionsCarryTheLaunchAndTheClock) {
  gba::GbaBios bios;
  bios.sha1_hex = std::string(40, 'c');
  GbaNetplayBoot boot;
  boot.bios = &bios;
  boot.rom_sha1 = std::string(40, 'a');
  boot.save = {gba::SaveType::Sram, 32768, SaveTypeSource::RomSignature};
  boot.max_frames = 600;
  GbaNetplayLaunch launch = identity_launch(2048);
  launch.players = 3;
  launch.seat = 2;
  launch.delay = 4;
  launch.session = 7;
  launch.rollback = 0;
  const std::int64_t before = std::time(nullptr);
  const GbaNetplayMatchOptions o = gba_netplay_match_options(launch, boot);
  const std::int64_t after = std::time(nullptr);
  EXPECT_EQ(o.session.slot_count, 3);
  EXPECT_EQ(o.session.local_slot, 2);
  EXPECT_EQ(o.session.announced_slot, 0);
  EXPECT_EQ(o.session.input_delay, 4);
  EXPECT_EQ(o.session.bundle_redundancy, 3);
  EXPECT_EQ(o.session.match_number, 7u);
  EXPECT_EQ(o.session.magic, 0x514C4E4Bu);
  EXPECT_EQ(o.session.participant_mask, 0x7u);
  EXPECT_EQ(o.identity, gba_netplay_run_identity(launch, boot));
  EXPECT_EQ(o.identity_word, gba_netplay_identity_word(o.identity));
  EXPECT_GE(o.clock_seed, before);
  EXPECT_LE(o.clock_seed, after);
  EXPECT_EQ(o.rollback, 0);
  EXPECT_EQ(o.planned_finish, 600u);
  EXPECT_EQ(o.resumed, 0);
}

TEST(NetplayIdentity, StatusTextsOfTheWindowTitle) {
  GbaNetplayLaunch launch = identity_launch(0);
  launch.ports = {0, 1, 2, 3};
  launch.seat = 1;
  GbaNetplayConnectionStatus connected;
  connected.kind = 1;
  EXPECT_EQ(gba_netplay_status_text(launch, GbaNetplayMatch::kRunning, connected, false),
            "Link cable - Player 2 - Shift+F1 save and leave");
  EXPECT_EQ(gba_netplay_status_text(launch, GbaNetplayMatch::kStartup, connected, false), "Connecting");
  EXPECT_EQ(gba_netplay_status_text(launch, GbaNetplayMatch::kRunning, connected, true),
            "Saving and leaving - close again to discard");
  GbaNetplayConnectionStatus silent;
  silent.kind = 2;
  silent.seat_mask = 1;
  silent.remaining_ms = 57001;
  EXPECT_EQ(gba_netplay_status_text(launch, GbaNetplayMatch::kRunning, silent, true),
            "Reconnecting " + gba_netplay_seat_names(1) + " (58s)");
}

}  // namespace
}  // namespace korvane
