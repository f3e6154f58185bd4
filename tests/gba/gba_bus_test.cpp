/*
 * Drives the GBA bus through its 8-, 16- and 32-bit accessors and checks what each address region
 * does with them: mirrors, byte lanes, dropped writes, wait-state registers, open bus, save memory
 * and cartridge pins. Most tests build a fresh bus, set a few public fields, make accesses and
 * then compare both the value read and the state behind it. The unmapped counter is checked
 * alongside, because a write that is dropped by a region's own rules must not be counted as one
 * that nothing answered. ROM and BIOS images belong to the test and are lent to the bus by
 * pointer, so they must outlive its use of them.
 */
#include "gba/memory/gba_bus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bus_test_support.h"
#include "gba/memory/gba_bios.h"
#include "platform/env_switch.h"
#include "support/child_process.h"

namespace {

using korvane::test::le16;
using korvane::test::le32;
using korvane::test::make_bus;
using korvane::test::RecordingObserver;
using korvane::test::StderrCapture;
using korvane::test::synthetic_rom;

// Bases that the tests add register and image offsets to. The ROM also shows at 0x0A000000 and
// 0x0C000000, which several tests use as mirrors.
constexpr std::uint32_t kIo = 0x04000000;
constexpr std::uint32_t kRom = 0x08000000;

// A BIOS image of our own with neighbouring bytes that differ.
std::unique_ptr<gba::GbaBios> synthetic_bios() {
  std::vector<std::uint8_t> bytes(gba::kBiosSize);
  // Starts 0x03, 0x08, 0x0D, 0x12. Neighbours differ by 5 modulo 256, so a wrong lane or a swapped
  // byte order changes the result.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 5 + 3);
  auto bios = std::make_unique<gba::GbaBios>();
  std::string error;
  EXPECT_TRUE(bios->load_from_bytes(bytes.data(), bytes.size(), "", &error)) << error;
  return bios;
}

// A device on the cartridge port that drives pin 1 high and pin 3 low.
class PinDevice : public gba::GpioDevice {
 public:
  // Cleared by a test to take the device off the port without detaching it.
  bool present = true;
  std::vector<std::uint8_t> seen;
  bool gpio_active() const override { return present; }
  void gpio_write(std::uint8_t pins) override { seen.push_back(pins); }
  // Returns the level the device puts on a pin, or -1 for a pin it leaves alone. Pins 0 and 2 are
  // left alone, so they show what the bus wrote.
  int gpio_drive(std::uint8_t pin) const override { return pin == 1 ? 1 : pin == 3 ? 0 : -1; }
};

TEST(GbaBus, StartsAtPowerOn) {
  auto bus = make_bus();
  EXPECT_TRUE(bus->bios_readable);
  EXPECT_EQ(bus->memctl, 0x0D000020u);
  EXPECT_EQ(bus->waits, &bus->own_waits);
  // The wait tables are indexed by the top byte of the address, so entry 2 is EWRAM at 0x02000000
  // and entry 0x0E is the save window.
  EXPECT_EQ(bus->own_waits.n16[2], 2u);
  EXPECT_EQ(bus->io.audio, &bus->audio);
  EXPECT_EQ(bus->read16(kIo + 0x130), 0x3FFu);  // KEYINPUT: nothing pressed
  EXPECT_EQ(bus->read16(kIo + 0x088), 0x200u);  // SOUNDBIAS
  EXPECT_EQ(bus->unmapped, 0u);
  EXPECT_EQ(bus->write_observer, nullptr);
}

TEST(GbaBus, PaletteByteWriteIsDoubledIntoItsHalfword) {
  auto bus = make_bus();
  // The address is odd, yet both bytes of the halfword at offset 2 take the value. The halfword
  // before it must stay zero.
  bus->write8(0x05000003, 0x5A);
  EXPECT_EQ(bus->read16(0x05000002), 0x5A5Au);
  EXPECT_EQ(bus->palette[2], 0x5A);
  EXPECT_EQ(bus->palette[3], 0x5A);
  EXPECT_EQ(bus->read16(0x05000000), 0u);
}

TEST(GbaBus, ByteWritesToVideoMemoryFollowTheModeLimits) {
  struct Case {
    std::uint16_t mode;
    std::uint32_t offset;
    bool stored;
  };
  // A byte is stored below 0x10000 in modes 0 to 2 and below 0x14000 in modes 3 to 5. Offset
  // 0x1C000 first folds down to 0x14000, which puts it just past the limit in mode 4.
  const Case cases[] = {
      {0, 0x00001, true},  {0, 0x0FFFF, true},  {0, 0x10000, false}, {0, 0x13FFF, false}, {1, 0x0FFFF, true},
      {2, 0x10000, false}, {3, 0x10000, true},  {3, 0x13FFF, true},  {3, 0x14000, false}, {4, 0x12345, true},
      {5, 0x13FFE, true},  {5, 0x17FFF, false}, {4, 0x1C000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << std::hex << " offset 0x" << c.offset);
    auto bus = make_bus();
    bus->write16(kIo, c.mode);  // DISPCNT
    bus->write8(0x06000000 + c.offset, 0xC3);
    // A stored byte fills both halves of its halfword, so the check reads from the even address
    // even when the write was odd.
    const std::uint32_t half = c.offset & ~1u;
    const std::uint16_t expected = c.stored ? 0xC3C3 : 0;
    EXPECT_EQ(bus->read16(0x06000000 + half), expected);
    EXPECT_EQ(bus->unmapped, 0u);
  }
}

TEST(GbaBus, ByteWritesToOamAreDropped) {
  auto bus = make_bus();
  bus->write16(0x07000010, 0x1234);
  // Both lanes are tried, since a byte write that was doubled or merged would change 0x1234 from
  // either one.
  bus->write8(0x07000010, 0xFF);
  bus->write8(0x07000011, 0xFF);
  EXPECT_EQ(bus->read16(0x07000010), 0x1234u);
  EXPECT_EQ(bus->unmapped, 0u);
}

TEST(GbaBus, VramRepeatsEvery128KibAndItsTopFoldsOntoTheObjectTiles) {
  struct Case {
    std::uint32_t address;
    std::uint32_t offset;  // where it lands in the 96 KiB
  };
  // The offset is first taken modulo 0x20000, and a result of 0x18000 or more then drops by
  // 0x8000. For example 0x06038010 becomes 0x18010 and then 0x10010, while 0x06FF8000 becomes
  // 0x18000 and then 0x10000.
  const Case cases[] = {
      {0x06000100, 0x00100}, {0x06020100, 0x00100}, {0x06FE0100, 0x00100}, {0x06017FFC, 0x17FFC},
      {0x06018000, 0x10000}, {0x0601FFFC, 0x17FFC}, {0x06038010, 0x10010}, {0x06FF8000, 0x10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << c.address);
    auto bus = make_bus();
    bus->write32(c.address, 0xAABBCCDD);
    EXPECT_EQ(bus->read32(c.address), 0xAABBCCDDu);
    EXPECT_EQ(bus->vram[c.offset], 0xDDu);
    EXPECT_EQ(bus->vram[c.offset + 3], 0xAAu);
    EXPECT_EQ(bus->read16(c.address + 2), 0xAABBu);
    EXPECT_EQ(bus->read8(c.address + 1), 0xCCu);
    // The free function must agree with where the bus really stored the word, or code that uses it
    // directly would look at other bytes.
    EXPECT_EQ(gba::resolve_offset(c.address, gba::Region::VRAM), c.offset);
    EXPECT_EQ(bus->unmapped, 0u);
  }
}

TEST(GbaBus, MemoryControlReadsByLaneThroughTheWholeIoPage) {
  auto bus = make_bus();
  EXPECT_EQ(bus->read8(kIo + 0x800), 0x20u);
  EXPECT_EQ(bus->read32(kIo + 0x800), 0x0D000020u);
  EXPECT_EQ(bus->read8(kIo + 0x803), 0x0Du);
  EXPECT_EQ(bus->read16(kIo + 0x802), 0x0D00u);
  // Lanes 2 and 3 of the register supply 0x0D00; the two bytes beyond it read as zero, so the
  // upper half of the word is empty.
  EXPECT_EQ(bus->read32(kIo + 0x802), 0x0D00u);
  EXPECT_EQ(bus->read32(kIo + 0x10800), 0x0D000020u);  // repeats every 64 KiB
  EXPECT_EQ(bus->read32(kIo + 0xFF0800), 0x0D000020u);
}

TEST(GbaBus, MemoryControlWritesSetTheEwramWaitOnlyFromTheTopByte) {
  struct Case {
    std::uint32_t offset;
    int width;
    std::uint32_t value;
    std::uint32_t memctl;
    std::uint8_t n16, s16, n32, s32;
  };
  // The EWRAM wait is 15 minus bits 24 to 27: 0x0D gives 2, 0x0E gives 1 and 0x0C gives 3. A word
  // takes two halfword accesses, so its wait is twice that plus one, as in 5, 3 and 7. A value of
  // 0x0F would mean wait 0; the register keeps it, but the table stays as it was.
  const Case cases[] = {
      {0x803, 1, 0x0E, 0x0E000020, 1, 1, 3, 3},
      {0x800, 1, 0x0E, 0x0D00000E, 2, 2, 5, 5},    // low lane: table untouched
      {0x802, 2, 0x0C00, 0x0C000020, 3, 3, 7, 7},  // halfword reaching bit 24
      {0x801, 2, 0xFFFF, 0x0DFFFF20, 2, 2, 5, 5},  // lanes 1-2 only
      {0x803, 2, 0xAB0E, 0x0E000020, 1, 1, 3, 3},  // the upper half is lost
      {0x800, 4, 0x0E000021, 0x0E000021, 1, 1, 3, 3},
      {0x803, 1, 0x0F, 0x0F000020, 2, 2, 5, 5},    // wait 0 is refused
      {0x10803, 1, 0x0E, 0x0E000020, 1, 1, 3, 3},  // mirror
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "offset 0x" << c.offset << " width " << c.width);
    auto bus = make_bus();
    // The access goes through the accessor of the tested width, because a wide write can start in
    // one lane and reach bit 24 in another.
    if (c.width == 1) bus->write8(kIo + c.offset, static_cast<std::uint8_t>(c.value));
    if (c.width == 2) bus->write16(kIo + c.offset, static_cast<std::uint16_t>(c.value));
    if (c.width == 4) bus->write32(kIo + c.offset, c.value);
    EXPECT_EQ(bus->memctl, c.memctl);
    EXPECT_EQ(bus->waits->n16[2], c.n16);
    EXPECT_EQ(bus->waits->s16[2], c.s16);
    EXPECT_EQ(bus->waits->n32[2], c.n32);
    EXPECT_EQ(bus->waits->s32[2], c.s32);
    EXPECT_EQ(bus->io.io_unhandled, 0u) << "memory control never reaches the I/O unit";
  }
}

TEST(GbaBus, WaitcntWritesDropBits13And15AndSetTheCartridgeWaits) {
  struct Case {
    std::uint32_t offset;
    int width;
    std::uint32_t value;
    std::uint16_t waitcnt;
    std::uint32_t prefetch;
  };
  // The stored value is the written one masked with 0x5FFF, so 0xE000 becomes 0x4000, and bit 14
  // turns the prefetch on. In the case at 0x201 the bytes land one by one, and just the top one,
  // 0x43, reaches 0x204.
  const Case cases[] = {
      {0x204, 2, 0xE000, 0x4000, 1},     {0x205, 1, 0xE0, 0x4000, 1},
      {0x204, 1, 0x17, 0x0017, 0},       {0x203, 2, 0xA0FF, 0x00A0, 0},      // reaches the low byte only
      {0x202, 4, 0xFFFF0000, 0x5FFF, 1}, {0x201, 4, 0x43170000, 0x0043, 0},  // reaches the low byte
      {0x204, 4, 0x00004317, 0x4317, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "offset 0x" << c.offset << " value 0x" << c.value);
    auto bus = make_bus();
    if (c.width == 1) bus->write8(kIo + c.offset, static_cast<std::uint8_t>(c.value));
    if (c.width == 2) bus->write16(kIo + c.offset, static_cast<std::uint16_t>(c.value));
    if (c.width == 4) bus->write32(kIo + c.offset, c.value);
    EXPECT_EQ(bus->read16(kIo + 0x204), c.waitcnt);
    EXPECT_EQ(bus->waits->prefetch_enabled, c.prefetch);
  }
  auto bus = make_bus();
  // In 0x4317 bits 0-1 are 3, giving 8 waits for the save window, and bits 2-3 are 1, giving 3 for
  // a first ROM access. Bit 4 makes a following halfword cost 1 wait, so a sequential word costs 1
  // + 1 + 1 = 3.
  bus->write16(kIo + 0x204, 0x4317);
  EXPECT_EQ(bus->waits->n16[0x08], 3u);
  EXPECT_EQ(bus->waits->s32[0x09], 3u);
  EXPECT_EQ(bus->waits->n16[0x0E], 8u);
}

TEST(GbaBus, HelpersMatchTheAccessorsForMemoryControlAndWaitcnt) {
  auto bus = make_bus();
  EXPECT_EQ(bus->memctl_read(0x801, 1), 0x00u);
  // Lane 3 gives 0x0D and the byte after the register gives zero, the same as for the bus
  // accessors.
  EXPECT_EQ(bus->memctl_read(0x803, 2), 0x0Du);
  EXPECT_EQ(bus->memctl_read(0x10800, 4), 0x0D000020u);
  bus->memctl_write(0x802, 0x0E00, 2);
  EXPECT_EQ(bus->memctl, 0x0E000020u);
  EXPECT_EQ(bus->waits->n16[2], 1u);

  // The register bytes are put in place first, because note_io_write takes no value: it works on
  // what the I/O unit already stores. Masking turns 0xE3 into 0x43 and the waits are then set from
  // 0x4317.
  bus->io.regs[0x204] = 0x17;
  bus->io.regs[0x205] = 0xE3;
  // The stored byte still has its forbidden bits after this call, which shows that a write to
  // another register does not touch WAITCNT.
  bus->note_io_write(0x100, 2);  // elsewhere: nothing happens
  EXPECT_EQ(bus->io.regs[0x205], 0xE3);
  bus->note_io_write(0x205, 1);
  EXPECT_EQ(bus->io.regs[0x205], 0x43);
  EXPECT_EQ(bus->waits->n16[0x08], 3u);
  EXPECT_EQ(bus->waits->prefetch_enabled, 1u);
}

TEST(GbaBus, RomWithoutAnImageReadsItsAddressPattern) {
  auto bus = make_bus();
  // Each halfword reads as its address divided by two, cut to 16 bits. At 0x10 that is 8 and at
  // 0x12 it is 9, so the word is 0x00090008.
  EXPECT_EQ(bus->read32(kRom + 0x10), 0x00090008u);
  EXPECT_EQ(bus->read8(kRom + 0x1B), 0u);
  EXPECT_EQ(bus->read8(kRom + 0x1A), 0x0Du);
  // Byte reads take their lane from the same pattern: the halfword at 0x200 is 0x0100, and the odd
  // address picks its upper byte.
  EXPECT_EQ(bus->read8(kRom + 0x201), 0x01u);
  EXPECT_EQ(bus->read16(kRom + 0x10), 0x0008u);
  EXPECT_EQ(bus->read16(0x0C000010), 0x0008u);
  EXPECT_EQ(bus->read32(0x09FFFFFC), 0xFFFFFFFEu);
  EXPECT_EQ(bus->read32(kRom + 0x1FFFE), 0x0000FFFFu);  // the upper halfword wraps to 0
  EXPECT_EQ(bus->unmapped, 0u);
}

TEST(GbaBus, RomReadsTheImageAtAnyAlignmentAndThePatternPastIt) {
  auto bus = make_bus();
  const std::vector<std::uint8_t> rom = synthetic_rom(0x2000);
  bus->set_rom(rom.data(), rom.size());
  EXPECT_EQ(bus->read8(kRom + 0x123), rom[0x123]);
  EXPECT_EQ(bus->read16(kRom + 0x101), le16(rom, 0x101));
  EXPECT_EQ(bus->read32(kRom + 0x102), le32(rom, 0x102));
  EXPECT_EQ(bus->read32(0x0C000100), le32(rom, 0x100));  // every wait-state mirror
  // Offset 0x1000100 halves to 0x800080, whose low 16 bits are 0x0080, and the next halfword is
  // 0x0081.
  EXPECT_EQ(bus->read32(0x0D000100), 0x00810080u) << "the second 16 MiB lies past this image";
  // The last whole word of the image, ending exactly at 0x2000, still comes from the image.
  EXPECT_EQ(bus->read32(kRom + 0x1FFC), le32(rom, 0x1FFC));
  // A word that runs past the image is not read from it.
  EXPECT_EQ(bus->read32(kRom + 0x1FFE), 0x10000FFFu);
  EXPECT_EQ(bus->read16(kRom + 0x2000), 0x1000u);
}

// What the hooks were called with, in call order. The two vectors grow together, so equal indices
// belong to the same call.
struct HookLog {
  std::vector<std::uint32_t> addresses;
  std::vector<std::uint32_t> values;
};
// The hooks are free functions with no context argument, so their log has to be global. The test
// that uses it clears it before installing them.
HookLog g_hook_log;

// Gets the value the image holds. Returning false keeps that value; returning true makes the bus
// use the one stored through out.
bool hook16(std::uint32_t address, std::uint16_t value, std::uint16_t* out) {
  g_hook_log.addresses.push_back(address);
  g_hook_log.values.push_back(value);
  if (address != kRom + 0x40) return false;
  *out = 0xBEEF;
  return true;
}

// Compares against the 0x0A000000 mirror, so it matches only if the bus passes the address as it
// was accessed and not reduced to an image offset.
bool hook32(std::uint32_t address, std::uint32_t value, std::uint32_t* out) {
  g_hook_log.addresses.push_back(address);
  g_hook_log.values.push_back(value);
  if (address != 0x0A000040) return false;
  *out = 0xCAFEF00D;
  return true;
}

TEST(GbaBus, RomReadHooksSeeImageReadsAndMayReplaceThem) {
  auto bus = make_bus();
  const std::vector<std::uint8_t> rom = synthetic_rom(0x1000);
  bus->set_rom(rom.data(), rom.size());
  g_hook_log = {};
  bus->rom_read16_override = hook16;
  bus->rom_read32_override = hook32;
  const std::uint16_t replaced16 = bus->read16(kRom + 0x40);
  const std::uint16_t kept16 = bus->read16(kRom + 0x42);
  const std::uint32_t replaced32 = bus->read32(0x0A000040);
  const std::uint8_t byte = bus->read8(kRom + 0x40);  // bytes have no hook
  const std::uint16_t past_image = bus->read16(kRom + 0x2000);
  // The hooks are this machine's: another bus with the same image reads it
  // as it is.
  auto other = make_bus();
  other->set_rom(rom.data(), rom.size());
  EXPECT_EQ(other->read16(kRom + 0x40), static_cast<std::uint16_t>(rom[0x40] | rom[0x41] << 8));
  // The reads above are kept in locals and the hooks removed before any check, so the last read in
  // this test can show the plain image again.
  bus->rom_read16_override = nullptr;
  bus->rom_read32_override = nullptr;

  EXPECT_EQ(replaced16, 0xBEEFu);
  EXPECT_EQ(kept16, le16(rom, 0x42));
  EXPECT_EQ(replaced32, 0xCAFEF00Du);
  EXPECT_EQ(byte, rom[0x40]);
  EXPECT_EQ(past_image, 0x1000u);
  // Three entries for the whole run: the byte read, the read past the image and the read on the
  // other bus left no trace in the log.
  const std::vector<std::uint32_t> addresses = {kRom + 0x40, kRom + 0x42, 0x0A000040};
  const std::vector<std::uint32_t> values = {le16(rom, 0x40), le16(rom, 0x42), le32(rom, 0x40)};
  EXPECT_EQ(g_hook_log.addresses, addresses);
  EXPECT_EQ(g_hook_log.values, values);
  EXPECT_EQ(bus->read16(kRom + 0x40), le16(rom, 0x40));
}

TEST(GbaBus, OpenBusReadsWhatThePrefetchLeftOnTheBus) {
  const std::vector<std::uint8_t> rom = synthetic_rom(0x2000);
  auto bios = synthetic_bios();
  struct Case {
    std::uint32_t pc;
    bool thumb;
    std::uint32_t address;
    int width;
    std::uint32_t expected;
  };
  // ARM runs two instructions ahead of the one executing, so with pc at 0x100 the word on the bus
  // is the one at 0x108. Thumb instructions are half as long, which makes it 0x104.
  const std::uint32_t arm_word = le32(rom, 0x108);
  const std::uint32_t thumb_half = le16(rom, 0x104);
  // In the two IWRAM Thumb cases the fetched halfword is in the lower half of the result and its
  // neighbour in the upper half. At pc 0x102 the fetch is at 0x106, so 0x0706 is low and 0x0504 is
  // high. Narrow reads pick their lane from the low address bits, so address 0x4001 gives bits 8
  // to 15.
  const Case cases[] = {
      // From work RAM: the ARM word at pc + 8; Thumb on EWRAM's 16-bit bus
      // the halfword at pc + 4 twice, on IWRAM's 32-bit bus that halfword
      // with its neighbour in the same word.
      {0x03000100, false, 0x00004000, 4, 0x0B0A0908},
      {0x02000100, false, 0x10000000, 4, 0x0B0A0908},
      {0x02000100, true, 0x00004000, 4, 0x05040504},
      {0x03000100, true, 0x00004000, 4, 0x07060504},
      {0x03000102, true, 0x00004000, 4, 0x05040706},
      {0x05000100, false, 0x00004000, 4, 0},  // from elsewhere: nothing
      {kRom + 0x100, false, 0x00004000, 4, arm_word},
      {kRom + 0x100, false, 0x00004001, 1, (arm_word >> 8) & 0xFF},
      {kRom + 0x100, false, 0x10000002, 2, arm_word >> 16},
      {kRom + 0x100, true, 0x00004000, 4, thumb_half * 0x10001u},
      {kRom + 0x100, true, 0x01000003, 1, thumb_half >> 8},
      {0x0C000100, false, 0x00004000, 4, arm_word},  // any wait-state mirror
      {kRom + 0x1FF8, false, 0x00004000, 4, 0},      // next fetch past the image
      {0x00000100, false, 0x00004000, 4, bios->read32(0x108)},
      {0x00000100, true, 0x00004000, 4, bios->read16(0x104) * 0x10001u},
      {0x00003FF8, false, 0x00004000, 4, 0},  // fetch at 0x4000 is not BIOS
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "pc 0x" << c.pc << (c.thumb ? " thumb" : " arm")
                                    << " address 0x" << c.address);
    auto bus = make_bus();
    bus->bios = bios.get();
    bus->set_rom(rom.data(), rom.size());
    // Each byte equals its distance from 0x100, so an expected value such as 0x0B0A0908 names the
    // bytes it was read from, 8 to 11.
    for (std::uint32_t i = 0; i < 0x20; ++i) {
      bus->ewram[0x100 + i] = static_cast<std::uint8_t>(i);
      bus->iwram[0x100 + i] = static_cast<std::uint8_t>(i);
    }
    bus->open_bus_pc = c.pc;
    bus->open_bus_thumb = c.thumb;
    std::uint32_t got = 0;
    if (c.width == 1) got = bus->read8(c.address);
    if (c.width == 2) got = bus->read16(c.address);
    if (c.width == 4) got = bus->read32(c.address);
    EXPECT_EQ(got, c.expected);
    // One access counts once whatever its width, and it counts even when the prefetch supplies a
    // value.
    EXPECT_EQ(bus->unmapped, 1u);
  }
}

TEST(GbaBus, BiosReadsOnlyWhileReadableAndTheLatchOtherwise) {
  auto bios = synthetic_bios();
  auto bus = make_bus();
  bus->bios = bios.get();
  EXPECT_EQ(bus->read8(0x3), bios->read8(0x3));
  EXPECT_EQ(bus->read16(0x1002), bios->read16(0x1002));
  EXPECT_EQ(bus->read32(0x3FFC), bios->read32(0x3FFC));
  EXPECT_EQ(bus->last_bios_read, bios->read32(0x3FFC));

  bus->bios_readable = false;
  // With the BIOS unreadable the address only selects a lane of this word: 0x101 gives 0xCC and
  // 0x102 gives 0xAABB. A halfword at an odd address is aligned down first, so 0x101 gives 0xCCDD.
  bus->bios_latch = 0xAABBCCDD;
  EXPECT_EQ(bus->read8(0x101), 0xCCu);
  EXPECT_EQ(bus->read8(0x103), 0xAAu);
  EXPECT_EQ(bus->read16(0x102), 0xAABBu);
  EXPECT_EQ(bus->read16(0x101), 0xCCDDu);
  EXPECT_EQ(bus->read32(0x100), 0xAABBCCDDu);
  EXPECT_EQ(bus->last_bios_read, bios->read32(0x3FFC)) << "only readable words are recorded";

  // A write to the BIOS is dropped without being counted, and the image must read the same
  // afterwards.
  bus->write32(0x100, 0);
  bus->bios_readable = true;
  EXPECT_EQ(bus->read32(0x100), bios->read32(0x100));
  EXPECT_EQ(bus->unmapped, 0u);
}

TEST(GbaBus, BiosReadsZeroWithoutAnImage) {
  auto bus = make_bus();
  // With no image attached the read gives zero, and the BIOS region still counts as mapped.
  EXPECT_EQ(bus->read32(0x0), 0u);
  EXPECT_EQ(bus->unmapped, 0u);
}

TEST(GbaBus, UnmappedAccessesAreCountedAndDropped) {
  auto bus = make_bus();
  bus->read8(0x10000000);
  bus->write32(0x01000000, 1);
  bus->write16(kRom + 0x100, 1);  // ROM without devices
  EXPECT_EQ(bus->unmapped, 3u);

  // A byte write to a mapper register is unmapped while the mapper is on;
  // wider writes go to the mapper.
  bus->matrix.enabled = true;
  // The flag is set by hand here, and the page state is refreshed before the writes that depend on
  // it.
  bus->refresh_pages();
  bus->write8(kRom + 0x800100, 1);
  bus->write16(kRom + 0x800104, 1);
  // The count rises by one, from 3 to 4: the byte write is added and the halfword write is not.
  EXPECT_EQ(bus->unmapped, 4u);
}

TEST(GbaBus, SaveWindowRepeatsTheSramByteIntoWiderReads) {
  auto bus = make_bus();
  bus->save.configure_sram(0x8000);
  EXPECT_EQ(bus->read32(0x0E001234), 0xFFFFFFFFu) << "new SRAM reads 0xFF";
  // Wider stores put the byte of the addressed lane on the 8-bit bus.
  bus->write16(0x0E000005, 0x12A7);
  bus->write16(0x0E000006, 0x34B8);
  // Offset 9 is lane 1 of the word, so 0x22 is stored there and the other three bytes are lost.
  // The aligned store below puts down lane 0, which is 0x55.
  bus->write32(0x0E000009, 0x44332211);
  bus->write32(0x0E00000C, 0x88776655);
  EXPECT_EQ(bus->save.sram[5], 0x12);
  EXPECT_EQ(bus->save.sram[6], 0xB8);
  // Still 0xFF, because the halfword store at 6 wrote one byte and did not spill into the next.
  EXPECT_EQ(bus->save.sram[7], 0xFF);
  EXPECT_EQ(bus->save.sram[9], 0x22);
  EXPECT_EQ(bus->save.sram[0xC], 0x55);
  EXPECT_EQ(bus->save.sram[0xD], 0xFF);
  EXPECT_EQ(bus->read8(0x0E000005), 0x12u);
  EXPECT_EQ(bus->read16(0x0E000006), 0xB8B8u);
  // The chip repeats through the whole window.
  EXPECT_EQ(bus->read32(0x0E008005), 0x12121212u);
  EXPECT_EQ(bus->read8(0x0FFF8005), 0x12u);
  EXPECT_EQ(bus->unmapped, 0u);
}

TEST(GbaBus, SaveWindowWithoutSaveMemoryReadsFfAndDropsStores) {
  auto bus = make_bus();
  bus->write8(0x0E000010, 1);
  bus->write32(0x0F000010, 1);
  EXPECT_EQ(bus->read8(0x0E000010), 0xFFu);
  // A missing chip and a fresh one read alike here: every lane is 0xFF at any width.
  EXPECT_EQ(bus->read16(0x0E123456), 0xFFFFu);
  EXPECT_EQ(bus->read32(0x0FFFFFFC), 0xFFFFFFFFu);
  EXPECT_EQ(bus->unmapped, 0u) << "a cartridge without save memory still answers";
}

TEST(GbaBus, GpioRegistersShowOnlyWhileADeviceIsPresent) {
  auto bus = make_bus();
  const std::vector<std::uint8_t> rom = synthetic_rom(0x1000);
  bus->set_rom(rom.data(), rom.size());
  PinDevice device;
  bus->gpio.attach(&device);

  bus->write16(kRom + 0xC6, 0b0101);  // pins 0 and 2 are outputs
  // Only the low four bits reach the device, as 0x0F. The upper half of the word does not change
  // the direction register, which still reads 5 further down.
  bus->write32(kRom + 0xC4, 0xFFFFFF0F);
  EXPECT_EQ(device.seen, std::vector<std::uint8_t>{0x0F});
  // Not readable yet: the ROM shows through.
  EXPECT_EQ(bus->read8(kRom + 0xC4), rom[0xC4]);

  bus->write8(0x0A0000C8, 1);  // any ROM mirror
  // Pins 0 and 2 are outputs and show the written ones; pin 1 is driven high and pin 3 low by the
  // device, giving 0111.
  EXPECT_EQ(bus->read8(kRom + 0xC4), 0b0111u);
  EXPECT_EQ(bus->read16(kRom + 0xC8), 0x0001u);
  // The direction register is the upper half and the pin data the lower half of this word.
  EXPECT_EQ(bus->read32(kRom + 0xC4), 0x00050007u);
  EXPECT_EQ(bus->read32(kRom + 0xC8), le32(rom, 0xC8));  // past the window for words
  EXPECT_EQ(bus->read16(kRom + 0xCA), le16(rom, 0xCA));
  EXPECT_EQ(bus->unmapped, 0u);

  device.present = false;
  EXPECT_EQ(bus->read8(kRom + 0xC4), rom[0xC4]);
  // With the device gone nothing answers the write, so it is counted as unmapped, and the device
  // gets no further call after the first.
  bus->write16(kRom + 0xC4, 0);
  EXPECT_EQ(bus->unmapped, 1u);
  EXPECT_EQ(device.seen.size(), 1u);
}

TEST(GbaBus, ObserverSeesEveryWriteWithItsOldValueAndCanDropIt) {
  auto bus = make_bus();
  RecordingObserver observer;
  // Written before the observer is attached, so it is not recorded and gives the first two cases
  // an old value other than zero.
  bus->write32(0x03000010, 0x11223344);
  bus->set_write_observer(&observer);

  struct Case {
    std::uint32_t address;
    int width;
    gba::BusWriteRegion region;
    std::uint32_t offset;
    std::uint32_t old_value;
  };
  // Offsets are reported after mirroring, so 0x02040001 is offset 1 and 0x06018000 is offset
  // 0x10000, while the address stays as accessed. Regions reported as OTHER give 0 as the old
  // value.
  const Case cases[] = {
      {0x03000010, 4, gba::BusWriteRegion::IWRAM, 0x10, 0x11223344},
      {0x03000012, 2, gba::BusWriteRegion::IWRAM, 0x12, 0x1122},
      {0x02040001, 1, gba::BusWriteRegion::EWRAM, 0x1, 0},
      {0x05000400, 2, gba::BusWriteRegion::PAL, 0x0, 0},
      {0x06018000, 2, gba::BusWriteRegion::VRAM, 0x10000, 0},
      {0x07000004, 4, gba::BusWriteRegion::OAM, 0x4, 0},
      {kIo + 0x204, 2, gba::BusWriteRegion::OTHER, 0x204, 0},
      {kRom + 0x10, 2, gba::BusWriteRegion::OTHER, 0x10, 0},
      {0x00000010, 4, gba::BusWriteRegion::OTHER, 0x10, 0},
  };
  // Dropping keeps memory unchanged between cases, which is why the halfword at 0x12 still reports
  // 0x1122 after the word write to 0x10.
  observer.drop = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << c.address);
    observer.writes.clear();
    if (c.width == 1) bus->write8(c.address, 0x5A);
    if (c.width == 2) bus->write16(c.address, 0x5A5A);
    if (c.width == 4) bus->write32(c.address, 0x5A5A5A5A);
    ASSERT_EQ(observer.writes.size(), 1u);
    const auto& w = observer.writes[0];
    EXPECT_EQ(w.region, c.region);
    EXPECT_EQ(w.offset, c.offset);
    EXPECT_EQ(w.address, c.address);
    EXPECT_EQ(w.width, c.width);
    EXPECT_EQ(w.old_value, c.old_value);
  }
  // Dropped writes changed nothing and counted nothing.
  EXPECT_EQ(bus->read32(0x03000010), 0x11223344u);
  EXPECT_EQ(bus->read16(kIo + 0x204), 0u);
  EXPECT_EQ(bus->unmapped, 0u);

  observer.drop = false;
  bus->write32(0x03000010, 0xCAFEF00D);
  EXPECT_EQ(bus->read32(0x03000010), 0xCAFEF00Du);
  EXPECT_EQ(observer.writes.back().new_value, 0xCAFEF00Du);

  observer.reads.clear();
  bus->read16(kIo + 0x130);
  bus->read16(0x03000000);
  // The I/O read is reported and the work RAM read is not.
  EXPECT_EQ(observer.reads, std::vector<std::uint32_t>{kIo + 0x130});
  bus->set_write_observer(nullptr);
}

TEST(GbaBus, NativeCodeViewPointsIntoWorkRamAndWrapsThroughScratch) {
  auto bus = make_bus();
  for (std::uint32_t i = 0; i < 8; ++i) {
    // The last eight bytes of EWRAM get 0xA0 upwards and the first eight 0xB0 upwards, so a view
    // across the end shows which side a byte came from.
    bus->ewram[0x3FFF8 + i] = static_cast<std::uint8_t>(0xA0 + i);
    bus->ewram[i] = static_cast<std::uint8_t>(0xB0 + i);
  }
  EXPECT_EQ(bus->native_code_view(0x02000100, 16), bus->ewram.data() + 0x100);
  // Offset 0xFF7FF0 is 0x7FF0 within the 32 KiB block, and 16 bytes end exactly at its end, so no
  // copy is needed.
  EXPECT_EQ(bus->native_code_view(0x03FF7FF0, 16), bus->iwram.data() + 0x7FF0);

  const std::uint8_t* wrapped = bus->native_code_view(0x0203FFF8, 16);
  ASSERT_NE(wrapped, nullptr);
  // A plain pointer would run past the buffer, so the wrapped bytes must be put together
  // elsewhere: eight from the end and eight from the start.
  EXPECT_NE(wrapped, bus->ewram.data() + 0x3FFF8);
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(wrapped[i], bus->ewram[(0x3FFF8 + i) & 0x3FFFF]);

  EXPECT_EQ(bus->native_code_view(0x0203FFF8, 65), nullptr);  // too long for the scratch
  EXPECT_EQ(bus->native_code_view(0x02000000, 0), nullptr);
  // Ends at 0x03000008, which is another region, so wrapping within EWRAM would give the wrong
  // bytes.
  EXPECT_EQ(bus->native_code_view(0x02FFFFF8, 16), nullptr);  // runs off the page
  EXPECT_EQ(bus->native_code_view(0x05000000, 4), nullptr);

  const std::vector<std::uint8_t> rom = synthetic_rom(0x2000);
  bus->set_rom(rom.data(), rom.size());
  EXPECT_EQ(bus->native_code_view(kRom + 0x100, 16), nullptr) << "only a paged ROM has views";
}

TEST(GbaBus, DirectRamCopyStaysInsideOneBlockAndRefusesOverlap) {
  struct Case {
    std::uint32_t source;
    std::uint32_t destination;
    std::uint32_t length;
    bool copied;
  };
  // A range may end exactly at the block's end: 0x7F00 + 0x100 is 0x8000 and is copied, while
  // starting one byte later is refused. The caller gets false for refused copies and for a length
  // of zero.
  const Case cases[] = {
      {0x02000000, 0x03000000, 0x100, true},  {0x03007F00, 0x02001000, 0x100, true},
      {0x03007F01, 0x02001000, 0x100, false},  // source runs off IWRAM
      {0x02000000, 0x0203FF80, 0x100, false},  // destination runs off EWRAM
      {0x02000000, 0x02000080, 0x100, false},  // overlap
      {0x02000000, 0x05000000, 0x10, false},  {0x02000000, 0x03000000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.source << " -> 0x" << c.destination);
    auto bus = make_bus();
    for (std::uint32_t i = 0; i < 0x100; ++i) bus->write8(c.source + i, static_cast<std::uint8_t>(i + 1));
    // Read after the fill, because with overlapping ranges the source pattern already covers the
    // destination. There the byte is 0x91 and must stay so.
    const std::uint8_t before = bus->read8(c.destination + 0x10);
    EXPECT_EQ(bus->dma_copy_ram(c.source, c.destination, c.length), c.copied);
    EXPECT_EQ(bus->read8(c.destination + 0x10), c.copied ? 0x11u : before);
  }
  auto bus = make_bus();
  RecordingObserver observer;
  bus->set_write_observer(&observer);
  // Refused just because an observer is attached; the same two blocks were copied in the first
  // case above.
  EXPECT_FALSE(bus->dma_copy_ram(0x02000000, 0x03000000, 4));
}

TEST(GbaBus, SetRomAttachesTheCartridgeDevicesOnce) {
  auto bus = make_bus();
  // Set before set_rom, since that call is where the image is looked at.
  bus->shadow_mixer_requested = true;
  const std::vector<std::uint8_t> rom = synthetic_rom(0x3000);
  bus->set_rom(rom.data(), rom.size());
  // The bus keeps the caller's pointer and makes no copy, so the vector has to stay alive and must
  // not be resized while the bus reads from it.
  EXPECT_EQ(bus->rom, rom.data());
  EXPECT_EQ(bus->rom_size, rom.size());
  EXPECT_EQ(bus->matrix.image_size, rom.size());
  ASSERT_EQ(bus->gpio.device_count, 3);
  EXPECT_EQ(bus->gpio.devices[0], &bus->rtc);
  EXPECT_EQ(bus->gpio.devices[1], &bus->gyro);
  EXPECT_EQ(bus->gpio.devices[2], &bus->solar);
  EXPECT_FALSE(bus->gpio.active());
  // The image holds no sound driver, so the mixer stays on the hardware
  // path even though the re-mix was asked for.
  EXPECT_FALSE(bus->audio.shadow_armed);

  // A second call takes over the new size but must not attach the devices again, or the count
  // would go to 6.
  bus->set_rom(rom.data(), 0x1000);
  EXPECT_EQ(bus->gpio.device_count, 3);
  EXPECT_EQ(bus->matrix.image_size, 0x1000u);
}

// The switch is read once per process (unmapped accesses can come once per
// instruction), so each case runs in a child of its own.
TEST(GbaBus, LogUnmappedWritesOneLinePerAccessWhileTheSwitchExists) {
  // An empty value is enough to turn the log on, because the switch is judged by whether the
  // variable exists. Passing nullptr leaves it unset.
  korvane::test::in_child("KORVANE_LOG_UNMAPPED", "", [] {
    korvane::platform::env::reset_cache_for_tests();
    auto bus = make_bus();
    // Points the open bus at zeroed IWRAM, so the logged read has the fixed value 0x0.
    bus->open_bus_pc = 0x03000100;
    std::string logged;
    {
      StderrCapture capture;
      bus->read32(0x00004000);
      logged = capture.text();
    }
    EXPECT_EQ(logged, "[gba:bus] UNMAPPED R4 @ 0x00004000 = 0x0\n");
    {
      StderrCapture capture;
      bus->write16(0x10000002, 0xBEEF);
      logged = capture.text();
    }
    EXPECT_EQ(logged, "[gba:bus] UNMAPPED W2 @ 0x10000002 = 0xbeef\n");
    EXPECT_EQ(bus->unmapped, 2u);
  });
  korvane::test::in_child("KORVANE_LOG_UNMAPPED", nullptr, [] {
    korvane::platform::env::reset_cache_for_tests();
    auto bus = make_bus();
    StderrCapture capture;
    bus->read32(0x00004000);
    EXPECT_EQ(capture.text(), "");
    // The counter works with the log off as well, so tests can rely on it without the switch.
    EXPECT_EQ(bus->unmapped, 1u);
  });
}

// Writes to cartridge ROM that nothing answers are counted in place while
// the switch is known to be off; a reset of the switch cache brings the log
// back for them too.
TEST(GbaBus, UnmappedRomWritesFollowTheLogSwitchAcrossCacheResets) {
  korvane::test::in_child("KORVANE_LOG_UNMAPPED", nullptr, [] {
    korvane::platform::env::reset_cache_for_tests();
    const std::vector<std::uint8_t> rom(0x1000, 0x5A);
    auto bus = make_bus();
    bus->set_rom(rom.data(), rom.size());
    std::string logged;
    {
      StderrCapture capture;
      bus->write8(0x08000100, 0x11);
      // Lies far past the 0x1000-byte image, so the silent count is tried both inside and outside
      // it.
      bus->write32(0x09000200, 0x22);
      logged = capture.text();
    }
    EXPECT_EQ(logged, "");
    setenv("KORVANE_LOG_UNMAPPED", "", 1);
    // Needed after setenv, since the earlier answer is cached and the new variable would otherwise
    // go unnoticed.
    korvane::platform::env::reset_cache_for_tests();
    {
      StderrCapture capture;
      bus->write16(0x08000102, 0xBEEF);
      logged = capture.text();
    }
    EXPECT_EQ(logged, "[gba:bus] UNMAPPED W2 @ 0x08000102 = 0xbeef\n");
    // Two silent writes and one logged write, so turning the log on does not restart or bypass the
    // count.
    EXPECT_EQ(bus->unmapped, 3u);
    EXPECT_EQ(bus->read8(0x08000100), 0x5A) << "the image is never written";
  });
}

}  // namespace
