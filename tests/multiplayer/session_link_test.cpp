// Whole sessions of the link-cable cartridge: who hears whom on the cable,
// slices against single instructions, the wireless medium, a missing
// translation and the profile line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gba/link/simulation_state_codec.h"
#include "linkcable_miss/translated.h"
#include "multiplayer/gba_session.h"
#include "platform/env_switch.h"
#include "session_fixture.h"
#include "support/child_process.h"
#include "support/stderr_capture.h"

namespace korvane::test {
namespace {

// Runs whole sessions of two to four machines and checks them against the log that the cartridge
// keeps of its transfers. run_link feeds a cable session keys that depend only on frame and seat,
// and notes the frame in which each transfer turned up in the log. From those two the first test
// works out which word each port must have sent and heard, and the second sets a sliced run beside
// a single-instruction run of the same configuration. The remaining tests build their sessions
// directly and look at the wireless medium, an error in mid-run and the profile output.
constexpr uint64_t kFrames = 120;

// Different keys per seat and per frame (bits 0 to 9).
uint16_t keys_for(uint64_t frame, uint64_t seat) {
  // The mask keeps ten key bits, which leaves the top six bits of a sent word free for the
  // transfer number. In frame 0, seat 0 gets 3 * 1 * 37 = 111 and seat 1 gets 3 * 2 * 37 + 101 =
  // 323.
  return static_cast<uint16_t>(((frame + 3) * (seat + 1) * 37 + seat * 101) & 0x3FF);
}

struct LinkRun {
  std::unique_ptr<GbaMultiplayerSession> session;
  // For each machine (session order): the frame in which each transfer was
  // made, so its word can be matched with that frame's row.
  std::vector<std::vector<uint64_t>> transfer_frame;
};

// Expectations inside the frame loop do not stop the run, so a broken schedule is reported with
// the machine and each frame it shows in. The inner while loop adds the current frame once per
// newly logged transfer, which keeps transfer_frame[i] as long as machine i's log even when a
// frame brings none or several.
LinkRun run_link(const GbaSessionConfig& config, uint64_t frames, bool slices) {
  LinkRun run;
  run.session = link_session(config);
  GbaMultiplayerSession& s = *run.session;
  if (slices) {
    s.slice_mode = true;
    s.link_lookahead = 2048;
  }
  run.transfer_frame.resize(s.machine_count());
  std::vector<uint16_t> row(config.input_seats.size());
  for (uint64_t f = 0; f < frames; ++f) {
    for (uint64_t seat = 0; seat < row.size(); ++seat) row[seat] = keys_for(f, seat);
    s.run_frame(row);
    for (uint64_t i = 0; i < s.machine_count(); ++i) {
      const GbaInstance& m = s.machine_at(i);
      EXPECT_TRUE(m.machine().schedule_matches_devices()) << "machine " << m.id << " frame " << f;
      while (run.transfer_frame[i].size() < transfers_logged(m)) run.transfer_frame[i].push_back(f);
    }
  }
  return run;
}

struct Wiring {
  const char* name;
  std::vector<uint32_t> ids;    // session order
  std::vector<uint32_t> ports;  // cable order
  std::vector<uint32_t> seats;  // seat order
};

// The three orders differ so that an index used in the wrong one is noticed. In "three", machine 7
// is session index 0, port 1 and seat 2.
const Wiring kWirings[] = {
    {"two", {7, 3}, {3, 7}, {7, 3}},
    {"three", {7, 3, 9}, {9, 7, 3}, {3, 9, 7}},
    {"four", {7, 3, 9, 5}, {5, 9, 7, 3}, {9, 5, 3, 7}},
};

TEST(SessionLink, EveryPortHearsTheWordEachPortSentInThatTransfer) {
  for (const Wiring& w : kWirings) {
    SCOPED_TRACE(w.name);
    LinkRun run = run_link(link_config(w.ids, w.ports, w.seats), kFrames, false);
    GbaMultiplayerSession& s = *run.session;
    const uint32_t transfers = transfers_logged(s.machine_at(0));
    // The lower limit, 115 of 120, keeps the checks below from passing on an empty log. The upper
    // one keeps every k inside the log's entries.
    ASSERT_GE(transfers, kFrames - 5);
    ASSERT_LE(transfers, kLogEntryCount);
    for (uint64_t i = 0; i < s.machine_count(); ++i) {
      EXPECT_EQ(transfers_logged(s.machine_at(i)), transfers) << "machine " << s.machine_at(i).id;
      EXPECT_EQ(serial_irqs_counted(s.machine_at(i)), transfers) << "machine " << s.machine_at(i).id;
    }
    for (uint64_t i = 0; i < s.machine_count(); ++i) {
      const GbaInstance& m = s.machine_at(i);
      // The search has no end check, so each machine ID must also appear in the wiring's seats.
      uint64_t seat = 0;
      while (w.seats[seat] != m.id) ++seat;
      for (uint32_t k = 0; k < transfers; ++k) {
        const LogEntry e = log_entry(m, k);
        // The transfer number modulo 64 sits above the keys: transfer 65 carries 1 there, which
        // adds 0x0400. A word from a neighbouring transfer therefore differs even if the keys
        // happen to match.
        EXPECT_EQ(e.sent, ((k & 0x3F) << 10) | keys_for(run.transfer_frame[i][k], seat))
            << "machine " << m.id << " transfer " << k;
        EXPECT_EQ(e.serial_irqs, k + 1) << "machine " << m.id << " transfer " << k;
        for (uint64_t j = 0; j < 4; ++j) {
          // Port j is looked up by cable order and its own log gives the expected word. Ports
          // without a machine must read 0xFFFF, so with two machines that holds for j = 2 and 3.
          const uint16_t expected = j < w.ports.size() ? log_entry(s.machine(w.ports[j]), k).sent : 0xFFFF;
          EXPECT_EQ(e.multi[j], expected) << "machine " << m.id << " transfer " << k << " SIOMULTI" << j;
        }
      }
    }
  }
}

TEST(SessionLink, SlicesEndWhereSingleInstructionsEnd) {
  for (const Wiring& w : {kWirings[0], kWirings[2]}) {
    SCOPED_TRACE(w.name);
    const GbaSessionConfig config = link_config(w.ids, w.ports, w.seats);
    LinkRun single = run_link(config, kFrames, false);
    LinkRun sliced = run_link(config, kFrames, true);
    // Fewer dispatches prove that slices really were taken; without this the comparisons below
    // could hold for two identical runs.
    EXPECT_LT(sliced.session->counters().dispatches, single.session->counters().dispatches);
    for (uint64_t i = 0; i < single.session->machine_count(); ++i) {
      const GbaInstance& a = single.session->machine_at(i);
      const GbaInstance& b = sliced.session->machine_at(i);
      SCOPED_TRACE(testing::Message() << "machine " << a.id);
      EXPECT_EQ(std::memcmp(&a.context().cpu, &b.context().cpu, sizeof(ArmCpuState)), 0);
      EXPECT_EQ(a.timing().cycles, b.timing().cycles);
      EXPECT_TRUE(gba::save_device_state(a.bus(), a.ppu()) == gba::save_device_state(b.bus(), b.ppu()));
    }
  }
}

TEST(SessionLink, ATwoMachineWirelessSessionRuns) {
  auto s = link_session(link_config({7, 3}, {3, 7}, {7, 3}, GbaLinkMedium::wireless));
  const std::vector<uint16_t> row{0x001, 0x002};
  for (int f = 0; f < 10; ++f) s->run_frame(row);
  EXPECT_EQ(s->clock(), 10 * GbaMultiplayerSession::kFrameCycles);
  EXPECT_EQ(s->link_state().size(), 2788u);
  for (uint64_t i = 0; i < 2; ++i) EXPECT_TRUE(s->machine_at(i).machine().schedule_matches_devices());
  s->discard_audio_output();
  for (uint64_t i = 0; i < 2; ++i) {
    const gba::GbaAudio& audio = s->machine_at(i).bus().audio;
    // Equal ring positions would also hold for a ring that was never written, so the write
    // position must have moved first.
    EXPECT_GT(audio.ring_write, 0u);
    EXPECT_EQ(audio.ring_read, audio.ring_write);
  }
}

TEST(SessionLink, AMissingTranslationStopsTheRunAndRestoresTheCaller) {
  for (const bool slices : {false, true}) {
    SCOPED_TRACE(slices ? "slices" : "single instructions");
    auto s = link_session(link_config({7, 3}, {3, 7}, {7, 3}), &linkcable_miss::kNativeProgram);
    s->slice_mode = slices;
    CallerConsole caller;
    const CallerState state;
    const std::vector<uint16_t> row{0, 0};
    std::string message = "nothing thrown";
    // The loop goes on only while the message is still the placeholder, so the first exception
    // ends it and ten frames are the limit.
    for (int f = 0; f < 10 && message == "nothing thrown"; ++f)
      message = thrown_message<std::logic_error>([&] { s->run_frame(row); });
    state.expect_unchanged("after the miss");
    // The handler the cartridge stored for the BIOS is the function left out.
    const auto& iwram = s->machine(7).bus().iwram;
    // The pointer is put together low byte first from the last four bytes of the 32 KiB of IWRAM.
    // Bit 0 selects Thumb and is not part of the address, so 0x03000101 would be reported as
    // 03000100 (Thumb).
    const uint32_t handler = iwram[0x7FFC] | (iwram[0x7FFD] << 8) | (iwram[0x7FFE] << 16) |
                             (static_cast<uint32_t>(iwram[0x7FFF]) << 24);
    char expected[96];
    std::snprintf(expected, sizeof expected, "multiplayer native dispatch entry is missing: %08x (%s)",
                  handler & ~1u, (handler & 1) != 0 ? "Thumb" : "ARM");
    EXPECT_EQ(message, expected);
  }
}

TEST(SessionLink, TheProfileLineComesEverySixtiethCall) {
  in_child("GBA_SESSION_PROFILE", "", [] {
    env::reset_cache_for_tests();
    auto s = link_session(link_config({7, 3}, {3, 7}, {7, 3}));
    const std::vector<uint16_t> row{0, 0};
    StderrCapture capture;
    for (int f = 0; f < 60; ++f) s->run_frame(row);
    const std::string text = capture.text();
    int lines = 0;
    int profile_lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // rfind with position 0 matches only at the start of the line. The first count takes every
      // profile line and the second only the one for frame 60, so both being 1 rules out an extra
      // line from an earlier call.
      if (line.rfind("[session:profile]", 0) == 0) ++lines;
      if (line.rfind("[session:profile] machines=2 frame=60 total_ms=", 0) == 0) ++profile_lines;
    }
    EXPECT_EQ(lines, 1) << text;
    EXPECT_EQ(profile_lines, 1) << text;
  });
}

}  // namespace
}  // namespace korvane::test
