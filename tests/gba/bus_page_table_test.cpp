// The bus's page table of host pointers: which accesses it serves, and that
// whatever makes an access special (the page mapper, a ROM read hook, a
// write observer, the end of a RAM block) still reaches the decoding path
// when it changes after the table was built.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base/snapshot_stream.h"
#include "bus_test_support.h"
#include "gba/memory/gba_bus.h"
#include "mapper_image.h"

namespace {

using korvane::test::le16;
using korvane::test::le32;
using korvane::test::make_bus;
using korvane::test::RecordingObserver;
using korvane::test::synthetic_rom;

constexpr std::uint32_t kRom = 0x08000000;

void write_width(gba::GbaBus& bus, std::uint32_t address, unsigned width, std::uint32_t value) {
  if (width == 1) bus.write8(address, static_cast<std::uint8_t>(value));
  if (width == 2) bus.write16(address, static_cast<std::uint16_t>(value));
  if (width == 4) bus.write32(address, value);
}

TEST(BusPageTable, ServesPlainMemoryAndLeavesEveryQuirkToTheDecoder) {
  const std::vector<std::uint8_t> rom = synthetic_rom(0x4000);
  auto bus = make_bus();
  bus->set_rom(rom.data(), rom.size());
  struct Case {
    std::uint32_t address;
    bool read16;
    bool write8;
    bool write32;
  } const cases[] = {
      {0x02000000, true, true, true},
      {0x0203FFFC, true, true, true},
      {0x02FC0010, true, true, true},
      {0x03007FFC, true, true, true},
      {0x03FF8000, true, true, true},
      {0x05000010, true, false, true},
      // OAM's stores are left to the bus, which notes each change.
      {0x07000010, true, false, false},
      {0x06000010, true, false, true},
      {0x06017FFC, true, false, true},
      {0x06018000, false, false, false},  // the fold onto the object tiles
      {0x0601FFFC, false, false, false},
      {0x00000100, false, false, false},  // BIOS
      {0x04000000, false, false, false},  // I/O
      {0x0E000000, false, false, false},  // save memory
      {0x10000000, false, false, false},  // open bus
      {kRom + 0x1000, true, false, false},
      {0x0A001000, true, false, false},
      {0x0C001000, true, false, false},    // ROM mirrors
      {kRom + 0xC4, false, false, false},  // GPIO window
      {kRom + 0xCC, true, false, false},
      {0x0D001000, false, false, false},  // EEPROM page
      {kRom + 0x3FFC, true, false, false},
      {kRom + 0x4000, false, false, false},  // past the image
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.address);
    EXPECT_EQ(bus->read_pointer<2>(c.address) != nullptr, c.read16);
    EXPECT_EQ(bus->read_pointer<4>(c.address) != nullptr, c.read16);
    EXPECT_EQ(bus->write_pointer<1>(c.address) != nullptr, c.write8);
    EXPECT_EQ(bus->write_pointer<4>(c.address) != nullptr, c.write32);
  }
  // Unaligned accesses are decoded: the bus neither aligns nor rotates, and
  // VRAM aligns where the other memories do not.
  EXPECT_EQ(bus->read_pointer<4>(0x02000002), nullptr);
  EXPECT_EQ(bus->write_pointer<2>(0x06000001), nullptr);
  EXPECT_NE(bus->read_pointer<1>(0x02000003), nullptr);
}

// The bytes an aligned access of the plain memories reads, from the arrays
// and the image through the shared memory map.
std::uint32_t expected_read(const gba::GbaBus& bus, const std::vector<std::uint8_t>& rom,
                            std::uint32_t address, unsigned width) {
  const gba::Region region = gba::classify(address);
  const std::uint32_t offset = gba::resolve_offset(address, region);
  const std::uint8_t* bytes = region == gba::Region::EWRAM   ? bus.ewram.data()
                              : region == gba::Region::IWRAM ? bus.iwram.data()
                              : region == gba::Region::PAL   ? bus.palette.data()
                              : region == gba::Region::VRAM  ? bus.vram.data()
                              : region == gba::Region::OAM   ? bus.oam.data()
                                                             : rom.data();
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= std::uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

// Random aligned accesses against a bus whose writes all take the decoding
// path (an observer that keeps every write): both must end with the same
// memories, and every read must give the bytes the memory map names.
TEST(BusPageTable, AgreesWithTheDecodingPathOverRandomAccesses) {
  const std::vector<std::uint8_t> rom = synthetic_rom(0x8000);
  auto fast = make_bus();
  auto decoded = make_bus();
  RecordingObserver keep_all;
  decoded->set_write_observer(&keep_all);
  fast->set_rom(rom.data(), rom.size());
  decoded->set_rom(rom.data(), rom.size());
  const std::uint32_t seed = 0x5EED1234;
  std::mt19937 random(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << std::hex << seed);
  const std::uint32_t bases[] = {0x02000000, 0x03000000, 0x05000000, 0x06000000,
                                 0x07000000, kRom,       0x0C000000};
  const std::uint32_t spans[] = {0x40000, 0x8000, 0x400, 0x20000, 0x400, 0x8000, 0x8000};
  for (int i = 0; i < 20000; ++i) {
    const unsigned region = random() % 7;
    const unsigned width = 1u << (random() % 3);
    const std::uint32_t address = (bases[region] + random() % spans[region]) & ~(width - 1);
    const std::uint32_t value = static_cast<std::uint32_t>(random());
    if (random() % 2 != 0) {
      for (gba::GbaBus* bus : {fast.get(), decoded.get()}) write_width(*bus, address, width, value);
      continue;
    }
    // The VRAM fold aligns the offset it places.
    if ((address >> 24) == 6 && (address & 0x1FFFF) >= 0x18000) continue;
    const std::uint32_t read = width == 1   ? fast->read8(address)
                               : width == 2 ? fast->read16(address)
                                            : fast->read32(address);
    ASSERT_EQ(read, expected_read(*fast, rom, address, width)) << std::hex << address << " width " << width;
  }
  EXPECT_EQ(fast->ewram, decoded->ewram);
  EXPECT_EQ(fast->iwram, decoded->iwram);
  EXPECT_EQ(fast->palette, decoded->palette);
  EXPECT_EQ(fast->vram, decoded->vram);
  EXPECT_EQ(fast->oam, decoded->oam);
  EXPECT_EQ(fast->unmapped, decoded->unmapped);
  EXPECT_GT(keep_all.writes.size(), 5000u);
  decoded->set_write_observer(nullptr);
}

// Byte writes to palette, VRAM and OAM have the bus's own byte slots; each
// must land, doubled or dropped, exactly as the decoding path puts it, in
// every display mode (which moves where VRAM stops taking bytes) and at
// the edges of background memory, the object tiles, the fold and the
// mirrors.
TEST(BusPageTable, VideoByteWritesAgreeWithTheDecodingPathInEveryDisplayMode) {
  const std::uint32_t addresses[] = {
      0x05000000, 0x05000001, 0x050001FE, 0x050003FF, 0x05000402, 0x05FFFFFD,  // palette and mirrors
      0x06000000, 0x06000001, 0x0600FFFE, 0x0600FFFF,                          // background, every mode
      0x06010000, 0x06010001, 0x06013FFF, 0x06014000, 0x06017FFF,              // bitmap extra, object tiles
      0x06018000, 0x06018001, 0x0601BFFF, 0x0601C000, 0x0601FFFF,              // the fold
      0x06020003, 0x06030001, 0x06038005, 0x06FFFFFF,                          // the 128-KiB mirrors
      0x07000000, 0x07000001, 0x070003FF, 0x07FFFFFE,                          // OAM ignores bytes
  };
  for (std::uint16_t mode = 0; mode < 8; ++mode) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode);
    auto fast = make_bus();
    auto decoded = make_bus();
    RecordingObserver keep_all;
    decoded->set_write_observer(&keep_all);
    for (gba::GbaBus* bus : {fast.get(), decoded.get()}) {
      bus->write16(0x04000000, static_cast<std::uint16_t>(0x0100 | mode));
      // Halfwords first, so that a byte stored in only one half shows.
      for (const std::uint32_t address : addresses) bus->write16(address & ~1u, 0xA55A);
      std::uint8_t value = 0x11;
      for (const std::uint32_t address : addresses) {
        bus->write8(address, value);
        value = static_cast<std::uint8_t>(value + 0x22);
      }
    }
    EXPECT_EQ(fast->palette, decoded->palette);
    EXPECT_EQ(fast->vram, decoded->vram);
    EXPECT_EQ(fast->oam, decoded->oam);
    EXPECT_EQ(fast->unmapped, decoded->unmapped);
    decoded->set_write_observer(nullptr);
  }
  // And the doubling itself, once by hand: a byte fills its halfword.
  auto bus = make_bus();
  bus->write8(0x0600FFFF, 0x3C);
  bus->write8(0x05000001, 0x5A);
  EXPECT_EQ(bus->read16(0x0600FFFE), 0x3C3Cu);
  EXPECT_EQ(bus->read16(0x05000000), 0x5A5Au);
  bus->write8(0x07000001, 0x77);
  EXPECT_EQ(bus->read16(0x07000000), 0u);
}

// I/O registers that are plain storage skip the register dispatch; every
// access must still end as the dispatch would end it, whichever registers
// it touches and whatever its alignment.
TEST(BusPageTable, IoAccessesAgreeWithTheRegisterDispatchOverRandomAccesses) {
  auto fast = make_bus();
  auto decoded = make_bus();
  RecordingObserver keep_all;
  decoded->set_write_observer(&keep_all);
  const std::uint32_t seed = 0x10CAFE;
  std::mt19937 random(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << std::hex << seed);
  for (int i = 0; i < 40000; ++i) {
    const unsigned width = 1u << (random() % 3);
    std::uint32_t offset = random() % 0x420;
    if (random() % 4 != 0) offset &= ~(width - 1);
    const std::uint32_t address = 0x04000000 + offset;
    // Mostly values that leave DMA, timers and the serial port stopped, so
    // the two buses keep nothing but their registers apart.
    std::uint32_t value = static_cast<std::uint32_t>(random());
    if (random() % 8 != 0) value &= 0x7F7F7F7F;
    if (random() % 2 != 0) {
      for (gba::GbaBus* bus : {fast.get(), decoded.get()}) write_width(*bus, address, width, value);
      continue;
    }
    std::uint32_t reads[2];
    for (int b = 0; b < 2; ++b) {
      gba::GbaBus& bus = b == 0 ? *fast : *decoded;
      reads[b] = width == 1 ? bus.read8(address) : width == 2 ? bus.read16(address) : bus.read32(address);
    }
    ASSERT_EQ(reads[0], reads[1]) << std::hex << address << " width " << width;
  }
  EXPECT_EQ(fast->io.regs, decoded->io.regs);
  EXPECT_EQ(fast->io.halted, decoded->io.halted);
  EXPECT_EQ(fast->io.io_unhandled, decoded->io.io_unhandled);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(fast->io.timers.state(t).reload, decoded->io.timers.state(t).reload);
    EXPECT_EQ(fast->io.timers.state(t).prescale, decoded->io.timers.state(t).prescale);
  }
  EXPECT_EQ(std::memcmp(fast->own_waits.n16, decoded->own_waits.n16, sizeof fast->own_waits.n16), 0);
  EXPECT_EQ(fast->own_waits.prefetch_enabled, decoded->own_waits.prefetch_enabled);
  EXPECT_GT(keep_all.writes.size(), 15000u);
  decoded->set_write_observer(nullptr);
}

bool hook16(std::uint32_t address, std::uint16_t, std::uint16_t* out) {
  *out = static_cast<std::uint16_t>(address);
  return true;
}
bool hook32(std::uint32_t, std::uint32_t value, std::uint32_t* out) {
  *out = ~value;
  return true;
}

// The accessors test each width in its own form of the table; whatever they
// serve must be what the page entries that translated code reads describe:
// an aligned access whose offset (address & mask) - first fits in the span,
// at host + offset. Random addresses over every page, biased to the edges
// of each entry's range, with the mapper off and on.
template <unsigned N, typename Byte>
const Byte* described(const gba::BusPage<Byte>& page, std::uint32_t address) {
  const std::uint32_t offset = (address & page.mask) - page.first;
  if ((address & (N - 1)) != 0 || std::uint64_t{offset} + N > page.span) return nullptr;
  return page.host + offset;
}

template <unsigned N>
void expect_width_served_as_described(const gba::GbaBus& bus, std::uint32_t address) {
  const auto& read = bus.read_page_table()[address >> 24];
  const auto& write = (N == 1 ? bus.write8_page_table() : bus.write_page_table())[address >> 24];
  EXPECT_EQ(bus.read_pointer<N>(address), described<N>(read, address)) << "read" << N;
  EXPECT_EQ(bus.write_pointer<N>(address), described<N>(write, address)) << "write" << N;
}

TEST(BusPageTable, EveryWidthServesExactlyWhatThePageEntriesDescribe) {
  const std::vector<std::uint8_t> rom = synthetic_rom(0x8000);
  auto plain = make_bus();
  plain->set_rom(rom.data(), rom.size());
  auto mapped = make_bus();
  const std::vector<std::uint8_t>& image = korvane::test::mapper_image();
  mapped->set_rom(image.data(), image.size());
  ASSERT_TRUE(mapped->matrix.enabled);
  std::mt19937 random(0x51075EED);
  for (const gba::GbaBus* bus : {plain.get(), mapped.get()}) {
    for (int i = 0; i < 20000; ++i) {
      const std::uint32_t page = random() % 0x12;
      const auto& entry = bus->read_page_table()[page];
      // Near the first byte served, near the end of the span, or anywhere.
      const std::uint32_t edges[] = {entry.first, entry.first + entry.span,
                                     static_cast<std::uint32_t>(random())};
      const std::uint32_t offset = edges[random() % 3] + (random() % 9) - 4;
      const std::uint32_t address = page << 24 | (offset & 0xFFFFFF);
      SCOPED_TRACE(::testing::Message() << std::hex << address);
      expect_width_served_as_described<1>(*bus, address);
      expect_width_served_as_described<2>(*bus, address);
      expect_width_served_as_described<4>(*bus, address);
    }
  }
}

TEST(BusPageTable, RomReadHookInstalledAfterTheTableWasBuiltIsHonoured) {
  const std::vector<std::uint8_t> rom = synthetic_rom(0x2000);
  auto bus = make_bus();
  bus->set_rom(rom.data(), rom.size());
  ASSERT_EQ(bus->read16(kRom + 0x1000), le16(rom, 0x1000));
  bus->rom_read16_override = hook16;
  bus->rom_read32_override = hook32;
  EXPECT_EQ(bus->read16(kRom + 0x1002), 0x1002u);
  EXPECT_EQ(bus->read32(0x0A001004), ~le32(rom, 0x1004));
  EXPECT_EQ(bus->read8(kRom + 0x1002), rom[0x1002]) << "byte reads have no hook";
  EXPECT_EQ(bus->read32(0x02000000), 0u) << "other memories do not ask the hooks";
  bus->rom_read16_override = nullptr;
  bus->rom_read32_override = nullptr;
  EXPECT_EQ(bus->read16(kRom + 0x1002), le16(rom, 0x1002));
  EXPECT_EQ(bus->read32(0x0A001004), le32(rom, 0x1004));
}

TEST(BusPageTable, ObserverAttachedAfterTheTableWasBuiltSeesEveryWrite) {
  auto bus = make_bus();
  bus->write32(0x03000010, 0x11111111);
  RecordingObserver observer;
  observer.drop = true;
  bus->set_write_observer(&observer);
  bus->write32(0x03000010, 0x22222222);
  bus->write16(0x05000004, 0x3333);
  bus->write8(0x02000001, 0x44);
  // Building the table again while the observer is there keeps it seeing
  // every write.
  const std::vector<std::uint8_t> rom = synthetic_rom(0x2000);
  bus->set_rom(rom.data(), rom.size());
  bus->write32(0x06000100, 0x55555555);
  bus->set_write_observer(nullptr);
  ASSERT_EQ(observer.writes.size(), 4u);
  EXPECT_EQ(observer.writes[0].old_value, 0x11111111u);
  EXPECT_EQ(bus->read32(0x03000010), 0x11111111u) << "a dropped write stays dropped";
  EXPECT_EQ(bus->read16(0x05000004), 0u);
  EXPECT_EQ(bus->read8(0x02000001), 0u);
  EXPECT_EQ(bus->read32(0x06000100), 0u);
  bus->write32(0x03000010, 0x66666666);
  EXPECT_EQ(bus->read32(0x03000010), 0x66666666u) << "without the observer the slots serve again";
  EXPECT_EQ(observer.writes.size(), 4u);
}

TEST(BusPageTable, AccessesAtTheLastBytesOfARamBlockStillWrap) {
  auto bus = make_bus();
  for (std::uint32_t i = 0; i < 4; ++i) {
    bus->ewram[i] = static_cast<std::uint8_t>(0xA0 + i);
    bus->ewram[0x3FFFC + i] = static_cast<std::uint8_t>(0xB0 + i);
    bus->iwram[0x7FFC + i] = static_cast<std::uint8_t>(0xC0 + i);
    bus->iwram[i] = static_cast<std::uint8_t>(0xD0 + i);
  }
  EXPECT_EQ(bus->read32(0x0203FFFC), 0xB3B2B1B0u);
  EXPECT_EQ(bus->read32(0x0203FFFE), 0xA1A0B3B2u);
  EXPECT_EQ(bus->read16(0x0203FFFF), 0xA0B3u);
  EXPECT_EQ(bus->read32(0x03007FFD), 0xD0C3C2C1u) << "IWRAM wraps to its own start";
  bus->write32(0x03FFFFFE, 0x44332211);
  EXPECT_EQ(bus->iwram[0x7FFE], 0x11);
  EXPECT_EQ(bus->iwram[0x7FFF], 0x22);
  EXPECT_EQ(bus->iwram[0], 0x33);
  EXPECT_EQ(bus->iwram[1], 0x44);
}

TEST(BusPageTable, FollowsTheImageAndThePageMapperWhenTheyChange) {
  auto bus = make_bus();
  EXPECT_EQ(bus->read_pointer<4>(kRom + 0x1000), nullptr) << "no image yet";
  EXPECT_EQ(bus->read32(kRom + 0x1000), 0x08010800u) << "the address bus pattern";

  // An oversized image turns the mapper on: its window is decoded, the rest
  // of the ROM served by the table.
  const std::vector<std::uint8_t>& image = korvane::test::mapper_image();
  bus->set_rom(image.data(), image.size());
  ASSERT_TRUE(bus->matrix.enabled);
  EXPECT_EQ(bus->read_pointer<4>(kRom + 0x1000), nullptr);
  EXPECT_NE(bus->read_pointer<4>(kRom + 0x2000), nullptr);
  EXPECT_EQ(bus->read32(kRom + 0x1000), 0x200u) << "the boot mapping";
  // A remap written through the bus is seen by the next read.
  bus->write32(kRom + 0x800104, 0x2400000);
  bus->write32(kRom + 0x800108, 0x1000);
  bus->write32(kRom + 0x80010C, 1);
  bus->write32(kRom + 0x800100, 1);
  EXPECT_EQ(bus->read32(kRom + 0x1000), 0x2400000u);

  // A state taken with a plain image switches the mapper off on load.
  const std::vector<std::uint8_t> rom = synthetic_rom(0x2000);
  auto plain = make_bus();
  plain->set_rom(rom.data(), rom.size());
  korvane::base::SnapshotWriter w;
  plain->serialize(w);
  const std::vector<std::uint8_t> body = w.data;
  korvane::base::SnapshotReader r(body.data(), body.size());
  bus->deserialize(r);
  ASSERT_FALSE(bus->matrix.enabled);
  EXPECT_NE(bus->read_pointer<4>(kRom + 0x1000), nullptr);
  EXPECT_EQ(bus->read32(kRom + 0x1000), 0x1000u);

  // Code that swaps the image by hand asks for the table again.
  bus->set_rom(rom.data(), rom.size());
  const std::vector<std::uint8_t> other = synthetic_rom(0x3000);
  bus->rom = other.data();
  bus->rom_size = other.size();
  bus->matrix.image_size = other.size();
  bus->refresh_pages();
  EXPECT_EQ(bus->read32(kRom + 0x2800), le32(other, 0x2800));
}

}  // namespace
