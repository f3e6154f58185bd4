// The link cable between real machines: multiplayer and normal-mode
// transfers as a game drives them through each machine's bus, what breaks a
// rendezvous, how far a slice may run ahead, and the "GLNK" blob with every
// rule by which a load refuses one. The machines move in lockstep as the
// session moves them, and every machine's schedule is checked after every
// write and every step, so a port whose event the cable moved without
// telling its machine shows up as a crossed cable event or a stale schedule.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "gba/link/gba_link_hub.h"
#include "gba/machine.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using gba::EventSource;
using gba::GbaLinkHub;

constexpr std::uint32_t kIo = 0x04000000;
// In multiplayer mode the halfwords from here on hold one received word per port. In 32-bit normal
// mode the first two are the low and high half of the data word.
constexpr std::uint32_t kSioMulti0 = 0x120;
constexpr std::uint32_t kSioData32High = 0x122;
constexpr std::uint32_t kSioCnt = 0x128;
// Holds the outgoing word in multiplayer mode; in 8-bit normal mode its low byte is the data sent
// and received.
constexpr std::uint32_t kSioSend = 0x12A;
constexpr std::uint32_t kRcnt = 0x134;
// The start bit in SIOCNT. kSerialIrq has the same value but is tested in the interrupt flag
// register.
constexpr std::uint16_t kBusy = 0x80;
constexpr std::uint16_t kSerialIrq = 0x80;
constexpr std::uint16_t kMultiplayer = 0x2000;
constexpr std::uint16_t kIrq = 0x4000;
constexpr std::uint64_t kNever = gba::Scheduler::kNever;

// Runs f and returns the message of the exception it throws. Only an E is caught, so an exception
// of an unrelated type escapes and fails the test. The fallback text matches none of the expected
// messages.
template <typename E>
std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// A hub and one real machine per port, attached where `attached` says.
struct Cable {
  std::vector<std::unique_ptr<gba::Machine>> machines;
  std::unique_ptr<GbaLinkHub> hub;

  // An empty `attached` attaches every port. The check runs after each step because attaching one
  // port may change the events of those already there.
  explicit Cable(std::uint64_t ports, std::vector<bool> attached = {}) {
    hub = std::make_unique<GbaLinkHub>(ports);
    for (std::uint64_t i = 0; i < ports; ++i) {
      machines.push_back(std::make_unique<gba::Machine>());
      if (attached.empty() || attached[i]) machines[i]->attach_serial(&hub->endpoint(i));
      check();
    }
  }
  // Members are destroyed in reverse order of declaration, which would take the hub first. The
  // explicit order keeps the endpoints alive until the machines have let go of them.
  ~Cable() {
    // The machines go first, each detaching its port, as a session ends.
    machines.clear();
    hub.reset();
  }

  gba::Machine& machine(std::uint64_t i) { return *machines[i]; }

  // Looks at every machine, not just the one that was written to, because a write on one port can
  // create, move or drop the cable event of the others.
  void check() {
    for (std::size_t i = 0; i < machines.size(); ++i)
      EXPECT_TRUE(machines[i]->schedule_matches_devices()) << "machine " << i << " has a stale schedule";
  }
  void write16(std::uint64_t port, std::uint32_t offset, std::uint16_t value) {
    machines[port]->bus.write16(kIo + offset, value);
    check();
  }
  void write8(std::uint64_t port, std::uint32_t offset, std::uint8_t value) {
    machines[port]->bus.write8(kIo + offset, value);
    check();
  }
  std::uint16_t read16(std::uint64_t port, std::uint32_t offset) {
    return machines[port]->bus.read16(kIo + offset);
  }
  bool irq(std::uint64_t port) { return (machines[port]->io().if_reg() & kSerialIrq) != 0; }
  // The time is absolute on that machine's own clock, so tests compare it with now() plus a
  // duration. It is kNever when no cable event is pending.
  std::uint64_t serial_event(std::uint64_t port) {
    return machines[port]->scheduler().event_at(EventSource::Serial);
  }
  std::uint64_t now(std::uint64_t port) { return machines[port]->scheduler().now(); }

  // Moves every machine on by `cycles` in lockstep: each step is the
  // nearest event over the machines, at most `max_step`.
  void run(std::uint64_t cycles, std::uint64_t max_step = 4096) {
    // The smallest distance is found over all machines before any of them moves, so none passes a
    // cable event its peers have yet to reach. The distances must be above 0, since the loop ends
    // only by subtracting steps.
    while (cycles > 0) {
      std::uint64_t step = cycles < max_step ? cycles : max_step;
      for (const auto& m : machines) {
        const std::uint64_t d = m->cycles_until_next_event();
        if (d < step) step = d;
      }
      for (const auto& m : machines) m->advance(step);
      // Checked only once every machine has moved, when all ports stand at the same cycle again.
      check();
      cycles -= step;
    }
  }

  // Every port in multiplayer mode at `baud`, port i sending 0x5100 + i, the
  // ports in `irq_ports` with the serial interrupt enabled.
  void multiplayer(std::uint16_t baud, std::uint32_t irq_ports = 0) {
    for (std::uint64_t i = 0; i < machines.size(); ++i) {
      // RCNT comes first: it rests at 0x8000, the general-purpose mode, and the serial modes need
      // that bit clear.
      write16(i, kRcnt, 0x0000);
      // Bit i of irq_ports decides for port i. With baud 3 and a mask of 0b10, port 0 gets 0x2003
      // and port 1 gets 0x6003.
      write16(i, kSioCnt,
              static_cast<std::uint16_t>(kMultiplayer | baud | (((irq_ports >> i) & 1) ? kIrq : 0)));
      write16(i, kSioSend, static_cast<std::uint16_t>(0x5100 + i));
    }
  }
};

// ---------------------------------------------------------------------------
// Construction and the registers at rest

TEST(LinkHub, TakesTwoToFourPortsAndNamesAPortOutsideThem) {
  // Covers both sides of the allowed range: 0 and 1 are too few, 5 is one too many.
  for (const std::uint64_t n : {0, 1, 5}) {
    EXPECT_EQ(thrown<std::invalid_argument>([n] { GbaLinkHub hub(n); }),
              "GBA cable requires two to four ports");
  }
  GbaLinkHub hub(3);
  EXPECT_EQ(thrown<std::out_of_range>([&] { hub.endpoint(3); }), "GBA cable port");
  EXPECT_EQ(thrown<std::out_of_range>([&] { (void)hub.cycle(3); }), "GBA cable port");
  EXPECT_EQ(hub.endpoint(2).port(), 2u);

  Cable cable(2);
  // An attached cable in general-purpose mode leaves the registers at their resting values and
  // schedules nothing.
  EXPECT_EQ(cable.read16(1, kSioCnt), 0x0000);
  EXPECT_EQ(cable.read16(1, kRcnt), 0x8000);
  EXPECT_EQ(cable.read16(1, kSioSend), 0xFFFF);
  for (std::uint32_t r = 0; r < 4; ++r) EXPECT_EQ(cable.read16(1, kSioMulti0 + 2 * r), 0xFFFF);
  EXPECT_EQ(cable.serial_event(0), kNever);
}

// ---------------------------------------------------------------------------
// Multiplayer transfers

TEST(LinkHub, MultiplayerTransferDeliversEveryPortsWordAndInterruptsThePortsThatAskForIt) {
  struct Case {
    std::uint64_t ports;
    std::uint16_t baud;
    std::uint64_t duration;
    std::uint32_t irq_ports;
  };
  // The duration depends on the baud setting and on the number of ports: at baud 3, two ports need
  // 5,755 cycles and four need 10,486.
  const Case cases[] = {{2, 3, 5755, 0b01}, {4, 3, 10486, 0b1010}, {3, 0, 94884, 0b111}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ports);
    Cable cable(c.ports);
    cable.multiplayer(c.baud, c.irq_ports);
    // Moves the clocks off 0, so a completion set to the bare duration instead of start plus
    // duration would fail.
    cable.run(100);
    // Every port sees the cable ready; a child says so and gives its ID.
    for (std::uint64_t i = 0; i < c.ports; ++i) {
      const std::uint16_t siocnt = cable.read16(i, kSioCnt);
      // Bit 2 is set on a child and clear on the parent, bit 3 says that every port is ready, and
      // bits 4 and 5 hold the port's number.
      EXPECT_EQ(siocnt & 0x0C, (i > 0 ? 0x04 : 0) | 0x08);
      EXPECT_EQ((siocnt >> 4) & 3, i);
      EXPECT_EQ(cable.read16(i, kRcnt) & 0x7, (i > 0 ? 0x4 : 0) | 0x3);
    }

    // Adds the start bit to what is read back, so mode, baud and interrupt enable stay as they
    // were set.
    cable.write16(0, kSioCnt, static_cast<std::uint16_t>(cable.read16(0, kSioCnt) | kBusy));
    const std::uint64_t completes = cable.now(0) + c.duration;
    // The start is written on port 0 only, yet each machine must get the event, or the children
    // would run past the completion.
    for (std::uint64_t i = 0; i < c.ports; ++i) EXPECT_EQ(cable.serial_event(i), completes) << "port " << i;

    // Stops one cycle short: all ports are busy, the children included, and no word or interrupt
    // has arrived early.
    cable.run(c.duration - 1);
    for (std::uint64_t i = 0; i < c.ports; ++i) {
      EXPECT_EQ(cable.read16(i, kSioCnt) & kBusy, kBusy);
      EXPECT_EQ(cable.read16(i, kRcnt) & 1, 0) << "not idle";
      EXPECT_EQ(cable.read16(i, kSioMulti0), 0xFFFF);
      EXPECT_FALSE(cable.irq(i));
    }
    cable.run(1);
    for (std::uint64_t i = 0; i < c.ports; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(cable.read16(i, kSioCnt) & kBusy, 0);
      // Every port receives the same four words, its own among them. Slots without a port read
      // 0xFFFF; with three ports they are 0x5100, 0x5101, 0x5102 and 0xFFFF.
      for (std::uint64_t r = 0; r < 4; ++r)
        EXPECT_EQ(cable.read16(i, kSioMulti0 + 2 * static_cast<std::uint32_t>(r)),
                  r < c.ports ? 0x5100 + r : 0xFFFF);
      // Each port's own enable bit decides: a mask of 0b1010 interrupts ports 1 and 3 and leaves 0
      // and 2 alone.
      EXPECT_EQ(cable.irq(i), ((c.irq_ports >> i) & 1) != 0);
      EXPECT_EQ(cable.serial_event(i), kNever);
    }
  }
}

TEST(LinkHub, OnlyTheParentStartsAndOnlyWhenEveryPortIsReady) {
  // A child's start bit starts nothing; it stores only baud, mode and IRQ
  // enable.
  {
    Cable cable(2);
    cable.multiplayer(3);
    cable.write16(1, kSioCnt, 0x6FFF & 0x7FFF);
    // Of the 0x6FFF written, 0x6003 is kept. The other bits come from the cable: 0x04 for a child,
    // 0x08 for ready and 0x10 for port number 1, which gives 0x601F.
    EXPECT_EQ(cable.read16(1, kSioCnt), 0x6003 | 0x04 | 0x08 | 0x10);
    EXPECT_EQ(cable.serial_event(0), kNever);
    EXPECT_EQ(cable.serial_event(1), kNever);
  }
  // A port still in normal mode: no transfer and no error, and SD reads 0
  // on the ports that are ready.
  {
    Cable cable(3);
    cable.multiplayer(3);
    // Port 2 leaves multiplayer mode, and that alone makes the whole cable not ready, as port 0
    // sees in bit 3.
    cable.write16(2, kSioCnt, 0x0000);
    EXPECT_EQ(cable.read16(0, kSioCnt) & 0x08, 0);
    cable.write16(0, kSioCnt, kMultiplayer | 3 | kBusy);
    EXPECT_EQ(cable.read16(0, kSioCnt) & kBusy, 0);
    EXPECT_EQ(cable.serial_event(1), kNever);
  }
  // A detached port: not ready either.
  {
    Cable cable(2, {true, false});
    cable.multiplayer(3);
    EXPECT_EQ(cable.read16(0, kSioCnt) & 0x08, 0);
    cable.write16(0, kSioCnt, kMultiplayer | 3 | kBusy);
    EXPECT_EQ(cable.serial_event(0), kNever);
  }
}

TEST(LinkHub, AStartAtABrokenRendezvousThrowsAndLeavesSiocntAsItWas) {
  Cable cable(2);
  cable.multiplayer(3, 0b01);
  // Only port 0 moves, so the ports stand at cycles 10 and 0. A start needs them all at the same
  // cycle, because its completion is one point in time for the whole cable.
  cable.machine(0).advance(10);
  const std::uint16_t before = cable.read16(0, kSioCnt);
  EXPECT_EQ(thrown<std::logic_error>([&] { cable.write16(0, kSioCnt, kMultiplayer | kIrq | 3 | kBusy); }),
            "SIO start requires a session rendezvous");
  // The start is checked before the register is stored, so a refused write leaves neither a busy
  // bit nor an event behind.
  EXPECT_EQ(cable.read16(0, kSioCnt), before);
  cable.check();

  // The normal-mode start checks the same.
  cable.write16(0, kSioCnt, 0x0000);
  cable.write16(1, kSioCnt, 0x0000);
  // The ports are still 10 cycles apart. Here 0x0081 is the start bit together with bit 0, by
  // which the port drives the clock.
  EXPECT_EQ(thrown<std::logic_error>([&] { cable.write16(0, kSioCnt, 0x0081); }),
            "normal serial start requires a session rendezvous");
  EXPECT_EQ(cable.read16(0, kSioCnt) & kBusy, 0);
  cable.check();
}

TEST(LinkHub, TickingAPortPastTheCompletionThrows) {
  Cable cable(2);
  cable.multiplayer(3);
  cable.write16(0, kSioCnt, kMultiplayer | 3 | kBusy);
  // Port 0 alone: its machine stops at the completion and can go no further
  // until port 1 gets there.
  EXPECT_EQ(thrown<std::logic_error>([&] { cable.machine(0).advance(5756); }),
            "GBA crossed an unprocessed cable event");
}

TEST(LinkHub, CancellingATransferClearsItOnEveryPortAndEveryMachine) {
  struct Case {
    const char* name;
    std::function<void(Cable&)> cancel;
  };
  // The first four act on a child and the last on the parent: each port can end the transfer for
  // the whole cable. Attaching the parent again must not bring the old transfer back.
  const Case cases[] = {
      {"RCNT back to general purpose", [](Cable& c) { c.write16(1, kRcnt, 0x8000); }},
      {"RCNT bit 14", [](Cable& c) { c.write8(1, kRcnt + 1, 0x40); }},
      {"mode change on a child", [](Cable& c) { c.write16(1, kSioCnt, 0x0003); }},
      {"child detached", [](Cable& c) { c.machine(1).attach_serial(nullptr); }},
      {"parent detached and attached again",
       [](Cable& c) {
         c.machine(0).attach_serial(nullptr);
         c.machine(0).attach_serial(&c.hub->endpoint(0));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cable cable(3);
    cable.multiplayer(1);
    cable.write16(0, kSioCnt, kMultiplayer | 1 | kBusy);
    cable.run(1000);
    c.cancel(cable);
    cable.check();
    for (std::uint64_t i = 0; i < 3; ++i) {
      // A transfer dropped in the hub alone would leave an event in the other machines' schedules,
      // so each one is looked at.
      EXPECT_EQ(cable.serial_event(i), kNever) << "port " << i;
      EXPECT_EQ(cable.read16(i, kSioCnt) & kBusy, 0);
    }
    // Runs on well after the cancel, so a completion that survived anywhere would deliver its
    // words and show below.
    cable.run(40000);
    for (std::uint64_t i = 0; i < 3; ++i) {
      // A detached machine reads its own registers.
      if (cable.machine(i).io().serial.device() == nullptr) continue;
      EXPECT_EQ(cable.read16(i, kSioMulti0), 0xFFFF) << "nothing delivered";
    }
  }
}

TEST(LinkHub, AUartStartIsRefusedWithTheRegisters) {
  Cable cable(2);
  cable.write16(1, kRcnt, 0x0000);
  // SIOCNT bits 12 and 13 together select UART, and bit 7 is the start. The message carries both
  // registers in hexadecimal.
  EXPECT_EQ(thrown<std::logic_error>([&] { cable.write16(1, kSioCnt, 0x3080); }),
            "unqualified serial start: SIOCNT=3080 RCNT=0000");
}

// ---------------------------------------------------------------------------
// Normal-mode transfers

TEST(LinkHub, NormalTransferHandsTheParentsWordToTheChild) {
  struct Case {
    std::uint16_t mode;  // SIOCNT bit 12 (32-bit) and, on the parent, bit 1 (2 MHz)
    std::uint64_t duration;
  };
  // The duration is bits times cycles per bit: 64 cycles at 256 kHz and 8 at 2 MHz. So 8 bits take
  // 512 or 64 cycles, and 32 bits take 2,048 or 256.
  const Case cases[] = {{0x0000, 512}, {0x0002, 64}, {0x1000, 2048}, {0x1002, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const bool wide = (c.mode & 0x1000) != 0;
    Cable cable(2);
    for (std::uint64_t i = 0; i < 2; ++i) {
      cable.write16(i, kRcnt, 0x0000);
      // Both ports get the same width but no clock bits; the parent's speed bit comes with its
      // start.
      cable.write16(i, kSioCnt, static_cast<std::uint16_t>(c.mode & 0x1000));
    }
    if (wide) {
      // The halves are distinct, so 0x11223344 arriving with its halves swapped would show. The
      // child's own word serves to prove that it does not reach the parent.
      cable.write16(0, kSioMulti0, 0x3344);
      cable.write16(0, kSioData32High, 0x1122);
      cable.write16(1, kSioMulti0, 0x7788);
      cable.write16(1, kSioData32High, 0x5566);
    } else {
      cable.write16(0, kSioSend, 0xAB00);
      // A byte write replaces the low half of 0xAB00 and gives 0xAB11, so a later change to the
      // high byte can be seen.
      cable.write8(0, kSioSend, 0x11);
      cable.write8(1, kSioSend, 0x22);
    }
    // The child starts first and waits for the parent's clock; its SI reads
    // the parent's SO (low).
    cable.write16(1, kSioCnt, static_cast<std::uint16_t>((c.mode & 0x1000) | kIrq | kBusy));
    EXPECT_EQ(cable.read16(1, kSioCnt) & 0x04, 0);
    EXPECT_EQ(cable.read16(0, kSioCnt) & 0x04, 0x04);
    EXPECT_EQ(cable.serial_event(1), kNever);
    cable.write16(0, kSioCnt, static_cast<std::uint16_t>(c.mode | kBusy | 0x0001));
    EXPECT_EQ(cable.serial_event(1), cable.now(1) + c.duration)
        << "the child's machine hears the parent's start";

    cable.run(c.duration - 1);
    EXPECT_EQ(cable.read16(0, kSioCnt) & kBusy, kBusy);
    EXPECT_EQ(cable.read16(1, kSioCnt) & kBusy, kBusy);
    cable.run(1);
    EXPECT_EQ(cable.read16(0, kSioCnt) & kBusy, 0);
    EXPECT_EQ(cable.read16(1, kSioCnt) & kBusy, 0);
    if (wide) {
      EXPECT_EQ(cable.read16(1, kSioMulti0), 0x3344);
      EXPECT_EQ(cable.read16(1, kSioData32High), 0x1122);
      // The parent does not get the child's word; it reads all ones, over the full 32 bits here
      // and in the low byte alone for the 8-bit mode.
      EXPECT_EQ(cable.read16(0, kSioMulti0), 0xFFFF);
      EXPECT_EQ(cable.read16(0, kSioData32High), 0xFFFF);
    } else {
      EXPECT_EQ(cable.read16(1, kSioSend) & 0xFF, 0x11);
      EXPECT_EQ(cable.read16(0, kSioSend), 0xABFF) << "the high byte stays";
    }
    EXPECT_TRUE(cable.irq(1));
    // The parent's start left out the interrupt enable, so completion interrupts the child alone.
    EXPECT_FALSE(cable.irq(0));
  }
}

TEST(LinkHub, NormalTransferStopsWhenAParticipantDropsItsStartOrASecondClockDrives) {
  // Brings a cable 100 cycles into a 512-cycle transfer. The child starts first, so it is waiting
  // when the parent's clock begins and is counted as a participant.
  const auto started = [](Cable& cable) {
    for (std::uint64_t i = 0; i < 2; ++i) cable.write16(i, kRcnt, 0x0000);
    cable.write16(1, kSioCnt, kBusy);
    cable.write16(0, kSioCnt, kBusy | 0x0001);
    cable.run(100);
  };
  {
    Cable cable(2);
    started(cable);
    cable.write16(1, kSioCnt, 0x0000);
    EXPECT_EQ(cable.read16(0, kSioCnt) & kBusy, 0) << "every participant's busy bit drops";
    EXPECT_EQ(cable.serial_event(0), kNever);
    cable.run(1000);
    // The 1,000 cycles reach past the old completion at 512, and the child's data register still
    // holds its resting value.
    EXPECT_EQ(cable.read16(1, kSioSend), 0xFFFF);
  }
  {
    Cable cable(2);
    started(cable);
    // The parent starting again later: a clock at another start cycle.
    EXPECT_EQ(thrown<std::logic_error>([&] { cable.write16(0, kSioCnt, kBusy | 0x0001); }),
              "conflicting serial clock drivers");
    cable.check();
    // The 512 cycles of the transfer less the 100 already run.
    cable.run(412);
    EXPECT_EQ(cable.read16(0, kSioCnt) & kBusy, 0) << "the first transfer still completes";
  }
}

// ---------------------------------------------------------------------------
// Slices

TEST(LinkHub, SafeLookaheadIsATransferShortOfACompletionOnlyWhileEveryPortIsInMultiplayerMode) {
  for (const std::uint16_t baud : {0, 1, 2, 3}) {
    SCOPED_TRACE(baud);
    Cable cable(2);
    // Outside multiplayer mode the result is the request, capped at 63. That is one cycle short of
    // the quickest normal transfer, 8 bits at 2 MHz in 64 cycles, so a start made within the slice
    // cannot complete inside it.
    EXPECT_EQ(cable.hub->safe_lookahead(2048), 63u);
    EXPECT_EQ(cable.hub->safe_lookahead(10), 10u);
    cable.multiplayer(baud);
    EXPECT_EQ(cable.hub->safe_lookahead(2048), 2048u);
    // In multiplayer mode 63 becomes the lower bound, so a request of 10 is raised to 63 and not
    // returned as it is.
    EXPECT_EQ(cable.hub->safe_lookahead(10), 63u);
    // The upper bound is one cycle less than a whole transfer, 5,754 for two ports at baud 3. The
    // table index 3 * baud is the entry for two ports.
    EXPECT_EQ(cable.hub->safe_lookahead(1000000), GbaLinkHub::kTransferCycles[3 * baud] - 1);
    cable.write16(1, kSioCnt, 0x0000);
    // One port in normal mode is enough to bring back the short bound.
    EXPECT_EQ(cable.hub->safe_lookahead(2048), 63u);
  }
}

TEST(LinkHub, DestroyingTheHubLeavesEveryMachineWithoutItsEvent) {
  Cable cable(2);
  cable.multiplayer(3);
  cable.write16(0, kSioCnt, kMultiplayer | 3 | kBusy);
  cable.run(100);
  // The hub goes before the machines here, the reverse of ~Cable, so it has to detach itself from
  // them and clear their events. The destructor's own reset then finds nothing left to free.
  cable.hub.reset();
  cable.check();
  EXPECT_EQ(cable.machine(0).io().serial.device(), nullptr);
  EXPECT_EQ(cable.serial_event(1), kNever);
}

// ---------------------------------------------------------------------------
// The "GLNK" blob

constexpr std::size_t kPort = 55;
// Within a port's record the attached flag is at 0, the cycle at 1, SIOCNT at 9 and RCNT at 11.
// The records follow the 55-byte header without gaps.
constexpr std::size_t kPortBytes = 23;

// Writes the low `width` bytes of v, lowest byte first. The bytes must already be there, since the
// blob is not grown.
void put(Bytes& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The reverse of put. Each byte is widened to 64 bits before the shift, because shifting an int by
// 32 or more is undefined.
std::uint64_t get(const Bytes& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}
std::size_t port_at(std::size_t i) { return kPort + kPortBytes * i; }

// A blob of a two-port cable 1,000 cycles into a 115,200 bps multiplayer
// transfer started at cycle 300, and one 100 cycles into a normal 8-bit
// transfer at 256 kHz started at cycle 300 with both ports taking part.
Bytes mid_multiplayer() {
  // Starting at 300 keeps the numbers in the blob apart: completion is at 300 + 5,755 = 6,055 and
  // both ports stand at 1,300.
  Cable cable(2);
  cable.run(300);
  cable.multiplayer(3, 0b11);
  cable.write16(0, kSioCnt, kMultiplayer | kIrq | 3 | kBusy);
  cable.run(1000);
  return cable.hub->save_state();
}
Bytes mid_normal() {
  Cable cable(2);
  cable.run(300);
  for (std::uint64_t i = 0; i < 2; ++i) cable.write16(i, kRcnt, 0x0000);
  cable.write8(0, kSioSend, 0x5A);
  // The child has to wait before the parent starts, so that both ports are in the participant
  // mask. The transfer ends at 300 + 512 = 812 and the ports are saved at 400.
  cable.write16(1, kSioCnt, kBusy);
  cable.write16(0, kSioCnt, kBusy | 0x0001);
  cable.run(100);
  return cable.hub->save_state();
}

TEST(LinkHub, SaveStateIsTheGlnkBlob) {
  // Port 1 is left detached so that both values of the attached flag appear in the blob.
  Cable cable(2, {true, false});
  const Bytes blob = cable.hub->save_state();
  ASSERT_EQ(blob.size(), 101u);
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 12), (Bytes{0x47, 0x4C, 0x4E, 0x4B, 2, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(get(blob, 47, 8), 0xFFFFFFFFFFFFFFFFull) << "latched words idle";
  EXPECT_EQ(blob[port_at(0)], 1);
  EXPECT_EQ(blob[port_at(1)], 0);
  EXPECT_EQ(get(blob, port_at(0) + 11, 2), 0x8000u) << "RCNT";
  EXPECT_EQ(GbaLinkHub(4).save_state().size(), 55u + 4 * 23u);

  const Bytes mid = mid_multiplayer();
  EXPECT_EQ(mid[12], 1);
  EXPECT_EQ(get(mid, 13, 8), 300u + 5755u) << "completion";
  EXPECT_EQ(get(mid, port_at(1) + 1, 8), 1300u) << "port 1's cycle";
  // The words are latched when the transfer starts, so the blob carries them apart from the send
  // registers.
  EXPECT_EQ(get(mid, 47, 2), 0x5100u) << "port 0's latched word";
}

TEST(LinkHub, ABlobSavedMidTransferCompletesAtTheSameCycleInAHubWiredAlike) {
  const Bytes mid = mid_multiplayer();
  // The target needs the same ports attached but no setup of its own, because mode, baud and
  // interrupt enable come with the blob.
  Cable cable(2);
  std::string error = "untouched";
  ASSERT_TRUE(cable.hub->load_state(mid, &error));
  EXPECT_EQ(error, "untouched");
  cable.check();
  EXPECT_EQ(cable.hub->save_state(), mid);
  // The port cycles are the blob's; the machines count from their own clock.
  EXPECT_EQ(cable.hub->cycle(1), 1300u);
  // The blob has 6,055 - 1,300 = 4,755 cycles to go. That distance is put on the machine's own
  // clock, which has not run yet, so the event is not at 6,055 there.
  EXPECT_EQ(cable.serial_event(1), cable.now(1) + 4755);

  cable.run(4754);
  EXPECT_EQ(cable.read16(1, kSioCnt) & kBusy, kBusy);
  cable.run(1);
  EXPECT_EQ(cable.hub->cycle(0), 6055u);
  for (std::uint64_t i = 0; i < 2; ++i) {
    EXPECT_EQ(cable.read16(i, kSioMulti0), 0x5100);
    EXPECT_EQ(cable.read16(i, kSioMulti0 + 2), 0x5101);
    EXPECT_EQ(cable.read16(i, kSioMulti0 + 4), 0xFFFF);
    EXPECT_TRUE(cable.irq(i));
  }

  // Port 1 detached: refused, and that hub is as it was.
  Cable other(2, {true, false});
  // A value of its own makes this hub differ from a new one, so a refusal that reset it would be
  // noticed.
  other.write16(0, kSioSend, 0x1234);
  const Bytes before = other.hub->save_state();
  EXPECT_FALSE(other.hub->load_state(mid, &error));
  EXPECT_EQ(error, "invalid cable snapshot or wiring mismatch");
  EXPECT_EQ(other.hub->save_state(), before);
}

TEST(LinkHub, LoadRefusesEveryBlobNoCableOfThisWiringCouldHaveSaved) {
  const Bytes multi = mid_multiplayer();
  const Bytes normal = mid_normal();
  const std::uint64_t completion = get(multi, 13, 8);
  const std::uint64_t cycle = get(multi, port_at(0) + 1, 8);
  // The rows below use these numbers, so a change to the base blob stops the test here and not in
  // some unrelated row.
  ASSERT_EQ(completion - cycle, 4755u);
  const std::uint64_t normal_start = get(normal, 23, 8);

  // A row copies one of the two saved blobs, changes it and says whether it must load. The rows
  // without a change prove that the bases are valid, so a refusal is due to the change.
  struct Row {
    const char* name;
    const Bytes* base;
    std::function<void(Bytes&)> change;
    bool accepted;
  };
  const auto both_cycles = [](Bytes& b, std::uint64_t v) {
    put(b, port_at(0) + 1, v, 8);
    put(b, port_at(1) + 1, v, 8);
  };
  const std::vector<Row> rows = {
      {"as saved (multiplayer)", &multi, [](Bytes&) {}, true},
      {"as saved (normal)", &normal, [](Bytes&) {}, true},
      // Rule 1: the frame.
      {"one byte short", &multi, [](Bytes& b) { b.pop_back(); }, false},
      {"one byte long", &multi, [](Bytes& b) { b.push_back(0); }, false},
      {"magic", &multi, [](Bytes& b) { b[3] = 'J'; }, false},
      {"version 1", &multi, [](Bytes& b) { b[4] = 1; }, false},
      {"three ports", &multi, [](Bytes& b) { b[8] = 3; }, false},
      // Rule 2: the normal-mode fields.
      {"width 16", &normal, [](Bytes& b) { b[21] = 16; }, false},
      {"idle with a mask", &multi, [](Bytes& b) { b[22] = 1; }, false},
      {"idle with a start cycle", &multi, [](Bytes& b) { put(b, 23, 1, 8); }, false},
      {"idle with a word", &multi, [](Bytes& b) { b[31 + 4] = 1; }, false},
      {"normal but not active", &normal, [](Bytes& b) { b[12] = 0; }, false},
      {"normal without participants", &normal, [](Bytes& b) { b[22] = 0; }, false},
      {"normal mask past the ports", &normal, [](Bytes& b) { b[22] = 0x07; }, false},
      {"normal start at the completion", &normal, [](Bytes& b) { put(b, 23, get(b, 13, 8), 8); }, false},
      {"normal duration of no clock", &normal, [](Bytes& b) { put(b, 13, get(b, 13, 8) + 1, 8); }, false},
      {"normal at 2 MHz", &normal,
       [=](Bytes& b) {
         // At 2 MHz the transfer ends 64 cycles after its start, but the saved ports stand 100
         // cycles after it. They are moved back to 10, or they would lie past the completion.
         put(b, 13, normal_start + 64, 8);
         both_cycles(b, normal_start + 10);
       },
       true},
      // Rule 3: wiring and ports.
      {"attached flag 0", &multi, [](Bytes& b) { b[port_at(1)] = 0; }, false},
      {"attached flag 2", &multi, [](Bytes& b) { b[port_at(1)] = 2; }, false},
      {"port past the completion", &multi, [=](Bytes& b) { put(b, port_at(1) + 1, completion + 1, 8); },
       false},
      {"multiplayer port in normal mode", &multi, [](Bytes& b) { put(b, port_at(1) + 9, 0x0003, 2); }, false},
      {"multiplayer port in general-purpose mode", &multi,
       [](Bytes& b) { put(b, port_at(0) + 11, 0x8000, 2); }, false},
      {"participant before the start", &normal,
       [=](Bytes& b) { put(b, port_at(1) + 1, normal_start - 1, 8); }, false},
      {"participant in general-purpose mode", &normal, [](Bytes& b) { put(b, port_at(1) + 11, 0x8000, 2); },
       false},
      {"participant not busy", &normal, [](Bytes& b) { put(b, port_at(1) + 9, 0x0000, 2); }, false},
      {"participant in 32-bit mode", &normal, [](Bytes& b) { put(b, port_at(1) + 9, 0x1080, 2); }, false},
      {"onlooker before the start", &normal,
       [=](Bytes& b) {
         b[22] = 0x01;  // port 1 no longer takes part
         put(b, port_at(1) + 1, normal_start - 1, 8);
       },
       false},
      {"onlooker at the start", &normal,
       [=](Bytes& b) {
         // A port that takes no part is bound by the start cycle too: one cycle earlier is refused
         // above, and the start itself is accepted.
         b[22] = 0x01;
         put(b, port_at(1) + 1, normal_start, 8);
       },
       true},
      // Rule 4: the transfer in flight.
      {"active 2", &multi, [](Bytes& b) { b[12] = 2; }, false},
      {"active at completion 0", &multi,
       [=](Bytes& b) {
         put(b, 13, 0, 8);
         both_cycles(b, 0);
       },
       false},
      {"every port at the completion", &multi, [=](Bytes& b) { both_cycles(b, completion); }, false},
      {"idle with a completion", &multi,
       [](Bytes& b) {
         b[12] = 0;
         // The latched words go back to idle, so the completion left at 6,055 is what remains of
         // the transfer.
         put(b, 47, 0xFFFFFFFFFFFFFFFFull, 8);
       },
       false},
      {"idle", &multi,
       [](Bytes& b) {
         // Latched words from the last transfer may stay in an idle blob; only the completion has
         // to be 0.
         b[12] = 0;
         put(b, 13, 0, 8);
       },
       true},
      // A peer's blob may not park the cable for minutes, or put its event
      // 2^32 cycles away where the low 32 bits read as no distance at all.
      {"completion 2^32 past the ports", &multi, [=](Bytes& b) { put(b, 13, cycle + (1ull << 32), 8); },
       false},
      {"completion 63,428 past the ports", &multi, [=](Bytes& b) { put(b, 13, cycle + 63428, 8); }, false},
      {"completion 63,427 past the ports", &multi, [=](Bytes& b) { put(b, 13, cycle + 63427, 8); }, true},
      {"completion 63,428 past one port", &multi,
       [=](Bytes& b) {
         // The limit holds for each port. Port 0 is moved to within 53,428 cycles of the
         // completion, but port 1 is still 63,428 away.
         put(b, 13, cycle + 63428, 8);
         put(b, port_at(0) + 1, cycle + 10000, 8);
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes blob = *row.base;
    row.change(blob);
    Cable cable(2);
    // Gives the target a state unlike both the blob and a new hub, so a refusal that changes or
    // resets something is caught.
    cable.multiplayer(2);
    cable.run(50);
    const Bytes before = cable.hub->save_state();
    std::string error = "untouched";
    EXPECT_EQ(cable.hub->load_state(blob, &error), row.accepted);
    cable.check();
    if (row.accepted) {
      EXPECT_EQ(error, "untouched");
      // An accepted blob comes back byte for byte, so nothing in it was corrected or dropped on
      // the way in.
      EXPECT_EQ(cable.hub->save_state(), blob);
    } else {
      EXPECT_EQ(error, "invalid cable snapshot or wiring mismatch");
      EXPECT_EQ(cable.hub->save_state(), before);
      // The error text is optional, and a refusal without a place to put it still returns false.
      EXPECT_FALSE(cable.hub->load_state(blob, nullptr));
    }
  }
}

}  // namespace
