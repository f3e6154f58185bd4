// The wireless domain as games drive it: the login, the framing of commands
// and replies, transfer timing, waits and their events, the reset signal,
// radio transmissions between a host and its children, and the "GRFU" blob
// with its refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gba/link/gba_wireless.h"
#include "wireless_test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using gba::GbaWirelessDomain;
using korvane::test::Radio;

constexpr std::uint64_t kNever = gba::Scheduler::kNever;

TEST(WirelessDomain, HoldsOneToTwoHundredFiftySixAdapters) {
  for (const std::uint64_t n : {0, 257}) {
    try {
      GbaWirelessDomain d(n);
      ADD_FAILURE() << n;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid wireless domain size");
    }
  }
  GbaWirelessDomain d(3);
  EXPECT_THROW(d.endpoint(3), std::out_of_range);
  EXPECT_THROW((void)d.cycle(3), std::out_of_range);
  EXPECT_EQ(d.ports[2].adapter_id, 0x6002);
  EXPECT_EQ(GbaWirelessDomain(2).save_state().size(), 2788u);
  EXPECT_EQ(GbaWirelessDomain(256).save_state().size(), 12u + 1388u * 256u);
}

TEST(WirelessDomain, LoginEchoesEachHalfwordAndAdvancesOnlyOnTheComplement) {
  Radio radio(1);
  EXPECT_EQ(radio.transfer(0, 0x0000494E), 0u) << "the first word after a reset";
  EXPECT_EQ(radio.port(0).login_stage, 1);
  // A wrong high half: still echoed, the stage stays.
  EXPECT_EQ(radio.transfer(0, 0x1234544E), 0x544EB6B1u);
  EXPECT_EQ(radio.port(0).login_stage, 1);

  radio.login(0);
  EXPECT_EQ(radio.port(0).phase, 1) << "idle after the fifth word";
  EXPECT_EQ(radio.port(0).login_stage, 5);
}

TEST(WirelessDomain, TransfersTakeTheirClocksTimeAndStartOnlyIn32BitNormalMode) {
  struct Case {
    std::uint16_t siocnt;
    std::uint16_t rcnt;
    std::uint64_t cycles;  // 0: nothing armed
  };
  const Case cases[] = {
      {0x1083, 0x0000, 256}, {0x1081, 0x0000, 2048}, {0x0083, 0x0000, 0},  // 8-bit normal mode
      {0x2083, 0x0000, 0},                                                 // multiplayer mode
      {0x1083, 0x8000, 0},                                                 // general-purpose RCNT
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.siocnt);
    Radio radio(2);
    radio.write16(0, Radio::kRcnt, c.rcnt);
    radio.write16(0, Radio::kSioCnt, c.siocnt);
    if (c.cycles == 0) {
      EXPECT_FALSE(radio.port(0).armed);
      EXPECT_EQ(radio.read16(0, Radio::kSioCnt) & 0x80, 0) << "the start bit is not kept";
      EXPECT_EQ(radio.serial_event(0), kNever);
      continue;
    }
    EXPECT_EQ(radio.serial_event(0), radio.now(0) + c.cycles);
    EXPECT_EQ(radio.serial_event(1), radio.now(1) + c.cycles) << "the other machine sees the domain's event";
    EXPECT_EQ(radio.finish(0), c.cycles);
  }
}

TEST(WirelessDomain, ACommandWithoutWordsRunsAtOnceAndItsReplyHeaderFollows) {
  Radio radio(1);
  radio.login(0);
  EXPECT_EQ(radio.transfer(0, 0x99660012), 0x80000000u);
  EXPECT_EQ(radio.port(0).phase, 3);
  EXPECT_EQ(radio.transfer(0, 0x80000000), 0x99660192u);
  EXPECT_EQ(radio.transfer(0, 0x80000000), 0x00830117u);
  EXPECT_EQ(radio.port(0).phase, 1);
  // Words out of place are answered and change nothing.
  EXPECT_EQ(radio.transfer(0, 0x12345678), 0x80000000u);
  EXPECT_EQ(radio.port(0).phase, 1);
}

TEST(WirelessDomain, AWaitEndsWithEvent27AfterItsFramesOrNeverWithoutALimit) {
  {
    Radio radio(1);
    radio.login(0);
    radio.command(0, 0x17, {0x00000003});
    const Radio::Reply r = radio.command(0, 0x27);
    EXPECT_EQ(r.code, 0xA7);
    const std::uint64_t began = radio.port(0).cycle;
    EXPECT_TRUE(radio.port(0).waiting);
    EXPECT_EQ(radio.port(0).wait_deadline, began + 842688);
    radio.write16(0, Radio::kSioCnt, Radio::kExternal);
    radio.run(842687);
    EXPECT_FALSE(radio.port(0).event_ready);
    radio.run(1);
    EXPECT_TRUE(radio.port(0).event_ready);
    EXPECT_EQ(radio.take_event(0), 0x27);
    EXPECT_FALSE(radio.port(0).waiting);
    EXPECT_EQ(radio.port(0).phase, 1);
  }
  {
    Radio radio(1);
    radio.login(0);
    radio.command(0, 0x27);
    EXPECT_TRUE(radio.port(0).waiting);
    EXPECT_EQ(radio.port(0).wait_deadline, 0u);
    radio.write16(0, Radio::kSioCnt, Radio::kExternal);
    EXPECT_EQ(radio.serial_event(0), kNever);
    radio.run(3000000);
    EXPECT_FALSE(radio.port(0).event_ready);
  }
}

TEST(WirelessDomain, TheResetSignalAndADetachDropTheAdapterBackToLogin) {
  // RCNT 0x8022 written while SD was low: the host is reset, its child gets
  // event 0x29; cycle and ID stay.
  {
    Radio radio(2);
    radio.host_with(1);
    ASSERT_EQ(radio.port(1).parent, 0);
    const std::uint64_t cycle = radio.port(0).cycle;
    radio.write16(0, Radio::kRcnt, 0x8022);
    EXPECT_EQ(radio.port(0).phase, 0);
    EXPECT_FALSE(radio.port(0).hosting);
    EXPECT_EQ(radio.port(0).children[0], -1);
    EXPECT_EQ(radio.port(0).cycle, cycle);
    EXPECT_EQ(radio.port(0).adapter_id, 0x6000);
    EXPECT_EQ(radio.port(0).rcnt, 0x8022);
    EXPECT_EQ(radio.port(1).parent, -1);
    EXPECT_TRUE(radio.port(1).event_ready);
    EXPECT_EQ(radio.port(1).event_code, 0x29);
    // SD already high: no second reset.
    radio.port(0).phase = 1;
    radio.write16(0, Radio::kRcnt, 0x8022);
    EXPECT_EQ(radio.port(0).phase, 1);
  }
  // A reset child: its host gets no event.
  {
    Radio radio(2);
    radio.host_with(1);
    radio.write16(1, Radio::kRcnt, 0x8022);
    EXPECT_EQ(radio.port(0).children[0], -1);
    EXPECT_FALSE(radio.port(0).event_ready);
  }
  // Detaching resets.
  {
    Radio radio(2);
    radio.host_with(1);
    radio.machines[1]->attach_serial(nullptr);
    radio.check();
    EXPECT_EQ(radio.port(1).phase, 0);
    EXPECT_EQ(radio.port(0).children[0], -1);
  }
}

TEST(WirelessDomain, TransmissionsCarryTheHostsBytesDownAndTheChildrensUp) {
  // An empty host buffer: the child gets no event, its queued data still
  // goes up and the host gets 0x28.
  {
    Radio radio(2);
    radio.host_with(1);
    radio.command(1, 0x24, {0x00000300, 0x00332211});
    EXPECT_EQ(radio.command(0, 0x37).code, 0xB7);
    radio.run(4096);
    EXPECT_FALSE(radio.port(1).event_ready);
    EXPECT_FALSE(radio.port(1).data_pending);
    EXPECT_EQ(radio.port(0).child_len[0], 3);
    EXPECT_TRUE(radio.port(0).event_ready);
    EXPECT_EQ(radio.port(0).event_code, 0x28);
  }
  // A waiting child is armed by its host's transmission: its machine's
  // serial event is the armed transfer's end as soon as the host's
  // transmission ran.
  {
    Radio radio(2);
    radio.host_with(1);
    radio.command(1, 0x27);
    radio.write16(1, Radio::kSioCnt, Radio::kExternal);
    radio.command(0, 0x24, {0x00000002, 0x0000BBAA});
    while (!radio.port(1).armed) radio.step(1u << 16);
    EXPECT_EQ(radio.port(1).recv_len, 2);
    EXPECT_EQ(radio.serial_event(1), radio.now(1) + 2048);
    EXPECT_EQ(radio.take_event(1), 0x28);
    const Radio::Reply r = radio.command(1, 0x26);
    EXPECT_EQ(r.words, (std::vector<std::uint32_t>{2, 0xBBAA}));
  }
}

// ---------------------------------------------------------------------------
// The "GRFU" blob

void put(Bytes& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
constexpr std::size_t record(std::size_t i) { return 12 + 1388 * i; }

TEST(WirelessDomain, LoadRefusesABlobThatDoesNotHoldTogetherAndKeepsItsState) {
  Radio source(2);
  source.host_with(1);
  const Bytes blob = source.domain->save_state();
  ASSERT_EQ(blob.size(), 2788u);

  struct Row {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* message;  // "" accepted
  };
  const Row rows[] = {
      {"as saved", [](Bytes&) {}, ""},
      {"shorter than the magic", [](Bytes& b) { b.resize(3); }, "truncated simulation state"},
      {"magic", [](Bytes& b) { b[0] = 'X'; }, "simulation state identity mismatch"},
      {"version 2", [](Bytes& b) { b[4] = 2; }, "simulation state identity mismatch"},
      {"three adapters", [](Bytes& b) { b[8] = 3; }, "simulation state identity mismatch"},
      {"a record cut short", [](Bytes& b) { b.pop_back(); }, "truncated simulation state"},
      {"one byte extra", [](Bytes& b) { b.push_back(0); }, "trailing RFU state data"},
      {"bool byte 2", [](Bytes& b) { b[record(0) + 68] = 2; }, "invalid state boolean"},
      {"login stage 6", [](Bytes& b) { b[record(1) + 60] = 6; }, "invalid wireless adapter state"},
      {"phase 5", [](Bytes& b) { b[record(1) + 66] = 5; }, "invalid wireless adapter state"},
      {"no slots offered", [](Bytes& b) { b[record(0) + 78] = 0; }, "invalid wireless adapter state"},
      {"child send of 17 bytes", [](Bytes& b) { b[record(1) + 1382] = 17; },
       "invalid wireless adapter state"},
      {"accepting without hosting", [](Bytes& b) { b[record(1) + 73] = 1; },
       "invalid wireless adapter state"},
      {"child slot past the adapters", [](Bytes& b) { put(b, record(0) + 88, 2, 4); },
       "invalid RFU child slot"},
      {"child data of 17 bytes", [](Bytes& b) { b[record(0) + 1384] = 17; }, "invalid RFU child slot"},
      {"adapter ID", [](Bytes& b) { put(b, record(1) + 58, 0x6005, 2); }, "inconsistent RFU association"},
      {"a child its host does not list", [](Bytes& b) { put(b, record(0) + 84, 0xFFFFFFFF, 4); },
       "inconsistent RFU association"},
      {"a listed child of another host", [](Bytes& b) { put(b, record(0) + 88, 0, 4); },
       "inconsistent RFU child association"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes b = blob;
    row.change(b);
    Radio target(2);
    target.login(1);
    const Bytes before = target.domain->save_state();
    std::string error = "untouched";
    const bool accepted = std::string(row.message).empty();
    EXPECT_EQ(target.domain->load_state(b, &error), accepted);
    target.check();
    if (accepted) {
      EXPECT_EQ(error, "untouched");
      EXPECT_EQ(target.domain->save_state(), b);
    } else {
      EXPECT_EQ(error, row.message);
      EXPECT_EQ(target.domain->save_state(), before);
    }
  }
}

}  // namespace
