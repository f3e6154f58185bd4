// The serial port: the device-less transfer timing, the routing of the
// serial registers to an attached device, and attaching and detaching.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dma_test_support.h"
#include "gba/io/gba_io.h"
#include "gba/io/gba_serial.h"

namespace {

using korvane::test::in_child;

constexpr std::uint32_t kSioData32 = 0x120;
constexpr std::uint32_t kSioCnt = 0x128;
constexpr std::uint32_t kSioData8 = 0x12A;
constexpr std::uint32_t kRcnt = 0x134;
constexpr std::uint16_t kSerialIrq = 0x80;
// The distance the port reports while no transfer is counting down.
constexpr std::uint32_t kNever = 0xFFFFFFFF;

// Records every call and answers register reads from a script.
class FakeDevice : public gba::GbaSerialDevice {
 public:
  // One write16 call as the device received it. The defaulted comparison lets a test check a whole
  // list of calls, order included, in one expectation.
  struct Write {
    std::uint32_t offset;
    std::uint16_t value;
    std::uint16_t mask;
    bool operator==(const Write&) const = default;
  };

  // The scripted answers by register offset; an offset without an entry reads as 0.
  std::map<std::uint32_t, std::uint16_t> values;
  // Mutable because read16 is const in the interface but still has to log the call.
  mutable std::vector<std::uint32_t> reads;
  std::vector<Write> writes;
  std::vector<std::uint32_t> ticks;
  // An arbitrary distance, so a test can tell that the port passed on the device's answer instead
  // of computing its own.
  std::uint32_t distance = 1234;
  int changes = 0;

  std::uint16_t read16(std::uint32_t offset) const override {
    reads.push_back(offset);
    const auto it = values.find(offset);
    return it == values.end() ? 0 : it->second;
  }
  void write16(std::uint32_t offset, std::uint16_t value, std::uint16_t mask) override {
    writes.push_back({offset, value, mask});
  }
  void tick(std::uint32_t cycles) override { ticks.push_back(cycles); }
  std::uint32_t cycles_until_event() const override { return distance; }
  void connection_changed() override { ++changes; }
};

TEST(SerialPort, DevicelessTransferEndsAfterItsDurationAsIfNoPartnerAnswered) {
  struct Case {
    std::uint16_t siocnt;
    std::uint32_t cycles;
    bool irq;
  };
  // The duration is bits times cycles per bit, 64 at 256 kHz and 8 at 2 MHz: 8 * 64 = 512, 8 * 8 =
  // 64, 32 * 64 = 2048, 32 * 8 = 256. In SIOCNT, bit 0 picks the internal clock, bit 1 the faster
  // rate, bit 7 starts, bit 12 picks 32 bits and bit 14 asks for the interrupt.
  const Case cases[] = {
      {0x4081, 512, true},    // 8 bits at 256 kHz
      {0x4083, 64, true},     // 8 bits at 2 MHz
      {0x1081, 2048, false},  // 32 bits at 256 kHz
      {0x5083, 256, true},    // 32 bits at 2 MHz
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.siocnt);
    gba::GbaIo io;
    io.write32(kSioData32, 0x12345678);
    io.write16(kSioData8, 0xABCD);
    io.write16(kSioCnt, c.siocnt);
    EXPECT_EQ(io.cycles_until_next_sio_event(), c.cycles);
    // Stops one cycle short, so a transfer that ended early would show up as a cleared start bit
    // or changed data.
    io.tick_sio(c.cycles - 1);
    EXPECT_EQ(io.read16(kSioCnt), c.siocnt) << "still busy";
    EXPECT_EQ(io.read32(kSioData32), 0x12345678u);
    EXPECT_EQ(io.cycles_until_next_sio_event(), 1u);
    io.tick_sio(1);
    EXPECT_EQ(io.read32(kSioData32), 0xFFFFFFFFu);
    // Completion clears only the start bit; the mode, clock and interrupt bits stay as the game
    // wrote them.
    EXPECT_EQ(io.read16(kSioCnt), c.siocnt & ~0x80u);
    EXPECT_EQ(io.if_reg(), c.irq ? kSerialIrq : 0u);
    EXPECT_EQ(io.read16(kSioData8), 0xABCDu) << "the 8-bit data register is left alone";
    EXPECT_EQ(io.cycles_until_next_sio_event(), kNever);
  }
}

TEST(SerialPort, OnlyARisingStartBitWithTheInternalClockStartsATransfer) {
  gba::GbaIo io;
  io.write16(kSioCnt, 0x4080);  // external clock
  EXPECT_EQ(io.cycles_until_next_sio_event(), kNever);
  // With bit 0 clear no countdown runs, so no number of cycles may clear the start bit.
  io.tick_sio(100000);
  EXPECT_EQ(io.read16(kSioCnt), 0x4080u) << "busy until the game gives up";

  io.write16(kSioCnt, 0x4000);
  // The register ends up as 0x4081, the same value that starts a transfer when written as a
  // halfword, so the width of the write is what decides here.
  io.write8(kSioCnt, 0x81);
  EXPECT_EQ(io.read16(kSioCnt), 0x4081u);
  EXPECT_EQ(io.cycles_until_next_sio_event(), kNever) << "a byte write starts nothing";

  // Drops the start bit first, so that the next halfword write is a rising edge.
  io.write16(kSioCnt, 0x4000);
  io.write16(kSioCnt, 0x4081);
  io.tick_sio(100);
  // The start bit is already set, so the countdown goes on at 512 - 100 = 412 instead of going
  // back to 512.
  io.write16(kSioCnt, 0x4081);
  EXPECT_EQ(io.cycles_until_next_sio_event(), 412u) << "no rising edge";
  // This pair does make a rising edge, now at 2 MHz. The running transfer is neither cancelled by
  // the cleared bit nor replaced by a new one of 64 cycles.
  io.write16(kSioCnt, 0x4001);
  io.write16(kSioCnt, 0x4083);
  EXPECT_EQ(io.cycles_until_next_sio_event(), 412u) << "a transfer is in flight";
  io.tick_sio(412);
  // Completion works on the register as it stands now, not as it was at the start: 0x4083 without
  // bit 7 is 0x4003.
  EXPECT_EQ(io.read16(kSioCnt), 0x4003u);
}

TEST(SerialPort, TransferWithOneCycleLeftEndsOnTheNextTick) {
  gba::GbaIo io;
  io.write16(kSioCnt, 0x0083);
  // 63 of the 64 cycles pass. A remainder of 1 must still count as a running transfer and not be
  // taken for the idle state.
  io.tick_sio(63);
  EXPECT_EQ(io.cycles_until_next_sio_event(), 1u);
  io.tick_sio(1);
  EXPECT_FALSE(io.serial.active());
  EXPECT_EQ(io.cycles_until_next_sio_event(), kNever);
}

TEST(SerialPort, AttachedDeviceAnswersTheSerialRegisters) {
  gba::GbaIo io;
  // Fills the register file before attaching, with values unlike the device's, so the checks below
  // can tell which of the two answered.
  io.write16(kSioCnt, 0x0003);
  io.write16(kRcnt, 0x0005);
  FakeDevice device;
  device.values = {{0x120, 0xAAAA}, {0x122, 0xBBBB}, {kSioCnt, 0x1234}, {kRcnt, 0x8000}};
  io.set_serial_device(&device);

  EXPECT_EQ(io.read16(kSioCnt), 0x1234u);
  // A byte read asks the device for the whole halfword at the even offset and picks its half, so
  // 0x129 reads 0x128 and returns 0x12 of 0x1234. A word read becomes two halfword reads, the low
  // one first.
  EXPECT_EQ(io.read8(kSioCnt + 1), 0x12u);
  EXPECT_EQ(io.read8(kRcnt + 1), 0x80u);
  EXPECT_EQ(io.read8(kRcnt), 0x00u);
  EXPECT_EQ(io.read32(kSioData32), 0xBBBBAAAAu);
  EXPECT_EQ(device.reads, (std::vector<std::uint32_t>{kSioCnt, kSioCnt, kRcnt, kRcnt, 0x120, 0x122}));

  io.write16(kSioCnt, 0x4081);
  // A byte write also goes to the even offset, with the value moved into its lane and the mask
  // marking that lane: 0x12 at 0x135 arrives as 0x1200 with mask 0xFF00.
  io.write8(kRcnt + 1, 0x12);
  io.write8(kSioData8, 0x34);
  io.write32(kSioData32, 0x11223344);
  EXPECT_EQ(device.writes, (std::vector<FakeDevice::Write>{{kSioCnt, 0x4081, 0xFFFF},
                                                           {kRcnt, 0x1200, 0xFF00},
                                                           {kSioData8, 0x0034, 0x00FF},
                                                           {0x120, 0x3344, 0xFFFF},
                                                           {0x122, 0x1122, 0xFFFF}}));
  EXPECT_FALSE(io.serial.active()) << "the device-less timer stays off";

  // The register file keeps what it held; neighbours are not routed.
  EXPECT_EQ(io.regs[kSioCnt], 0x03);
  EXPECT_EQ(io.regs[kRcnt], 0x05);
  // Never written before the attach, so it would hold 0x44 if the word write had reached the
  // register file too.
  EXPECT_EQ(io.regs[kSioData32], 0x00);
  io.write16(0x12C, 0x5555);
  io.write16(0x136, 0x6666);
  EXPECT_EQ(io.read16(0x12C), 0x5555u);
  EXPECT_EQ(io.read16(0x136), 0x6666u);
  EXPECT_EQ(device.writes.size(), 5u);

  // Time goes to the device in one call with the full count, and the next event is the device's
  // own distance.
  io.tick_sio(77);
  EXPECT_EQ(device.ticks, (std::vector<std::uint32_t>{77}));
  EXPECT_EQ(io.cycles_until_next_sio_event(), 1234u);
  io.set_serial_device(nullptr);
}

TEST(SerialPort, WritesHandedToTheDeviceAreCapturedOnlyAsPartOfAWordWrite) {
  in_child("KORVANE_MMIO_CAP", "1", [] {
    gba::GbaIo io;
    FakeDevice device;
    io.set_serial_device(&device);
    const std::uint64_t before = io.mmio_capture.total();
    io.write16(kSioCnt, 0x4081);
    io.write8(kSioData8, 0x12);
    EXPECT_EQ(io.mmio_capture.total(), before);
    // The word write counts once in the capture although the device gets it as two halfwords. That
    // makes 1 + 1 + 2 = 4 device writes in the end, while the write to 0x12C is captured but not
    // routed.
    io.write32(kSioData32, 0x11223344);
    EXPECT_EQ(io.mmio_capture.total(), before + 1);
    io.write16(0x12C, 0x5555);
    EXPECT_EQ(io.mmio_capture.total(), before + 2);
    EXPECT_EQ(device.writes.size(), 4u);
  });
}

TEST(SerialPort, AttachingIsExclusiveAndTellsTheDevice) {
  gba::GbaIo first;
  gba::GbaIo second;
  FakeDevice device;
  FakeDevice other;
  first.set_serial_device(&device);
  EXPECT_EQ(device.owner, &first);
  EXPECT_EQ(device.changes, 1);
  first.set_serial_device(&device);
  EXPECT_EQ(device.changes, 1) << "attaching it again does nothing";

  second.set_serial_device(&other);
  try {
    second.set_serial_device(&device);
    ADD_FAILURE() << "attached to two machines";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "serial device already belongs to a GBA");
  }
  // The refused attach must change nothing on either side: the second machine keeps the device it
  // had, and no device is told of a change.
  EXPECT_EQ(first.serial.device(), &device);
  EXPECT_EQ(second.serial.device(), &other);
  EXPECT_EQ(device.owner, &first);
  EXPECT_EQ(other.owner, &second);
  EXPECT_EQ(device.changes, 1);
  EXPECT_EQ(other.changes, 1);

  // Frees the second device from its machine, since it could not be attached to the first one
  // while still owned.
  second.set_serial_device(nullptr);
  EXPECT_EQ(other.changes, 2) << "detaching calls it once";
  EXPECT_EQ(other.owner, nullptr);
  first.set_serial_device(&other);
  EXPECT_EQ(device.owner, nullptr) << "a new device replaces the old one";
  EXPECT_EQ(device.changes, 2);
  EXPECT_EQ(other.owner, &first);
  // One call each for the first attach, the detach and the second attach.
  EXPECT_EQ(other.changes, 3);
  first.set_serial_device(nullptr);
}

TEST(SerialPort, AttachingCancelsADevicelessTransfer) {
  gba::GbaIo io;
  io.write16(kSioCnt, 0x4081);
  FakeDevice device;
  io.set_serial_device(&device);
  EXPECT_FALSE(io.serial.active());
  EXPECT_EQ(io.serial.remaining(), 0u);
  // Detaching does not bring the cancelled countdown back; the start bit stays set in the register
  // file with no transfer behind it.
  io.set_serial_device(nullptr);
  EXPECT_EQ(io.cycles_until_next_sio_event(), kNever);
  io.tick_sio(10000);
  EXPECT_EQ(io.read16(kSioCnt), 0x4081u) << "nothing completes the cancelled transfer";
}

TEST(SerialPort, DeviceInterruptReachesOnlyItsOwner) {
  gba::GbaIo io;
  FakeDevice device;
  // A request made without an owner is dropped, not kept for the machine attached next, so the
  // flag is still clear after attaching.
  device.request_irq();
  io.set_serial_device(&device);
  EXPECT_EQ(io.if_reg(), 0u);
  device.request_irq();
  EXPECT_EQ(io.if_reg(), kSerialIrq);
  io.set_serial_device(nullptr);
}

TEST(SerialPort, DestroyingEitherSideDetaches) {
  gba::GbaIo io;
  auto device = std::make_unique<FakeDevice>();
  io.set_serial_device(device.get());
  // Destroying the device must clear the port's pointer to it; otherwise the register write below
  // would go to a dead object.
  device.reset();
  EXPECT_EQ(io.serial.device(), nullptr);
  io.write16(kSioCnt, 0x4083);
  EXPECT_EQ(io.cycles_until_next_sio_event(), 64u) << "the port is device-less again";

  FakeDevice survivor;
  auto owner = std::make_unique<gba::GbaIo>();
  owner->set_serial_device(&survivor);
  owner.reset();
  EXPECT_EQ(survivor.owner, nullptr);
  // One call for the attach and one for the destruction of its owner.
  EXPECT_EQ(survivor.changes, 2);
}

}  // namespace
