/*
 * Pins down how an address is sorted into a region and turned into an offset inside it, mostly at
 * the first and last byte of ranges. The console's classification is also compared with the
 * predicates shared through base, so that the two cannot drift apart. The last test covers the
 * GPIO registers, whose answer depends on the access width as well as the offset.
 */
#include "gba/memory/memory_map.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/memory_map.h"

namespace {

using gba::Region;

TEST(MemoryMap, ClassifiesEveryPageAndResolvesItsOffset) {
  struct Case {
    std::uint32_t address;
    Region region;
    std::uint32_t offset;
  };
  // Offsets wrap by each region's own rule. VRAM repeats every 128 KiB, and the top 32 KiB of a
  // repeat fold back by 0x8000, so 0x1FFFF becomes 0x17FFF. IO keeps its low 24 bits without
  // mirroring, and ROM keeps 25.
  const Case cases[] = {
      {0x00000000, Region::BIOS, 0x0},
      {0x00003FFF, Region::BIOS, 0x3FFF},
      {0x00004000, Region::OPENBUS, 0},
      {0x00FFFFFF, Region::OPENBUS, 0},
      {0x01000000, Region::OPENBUS, 0},
      {0x02000000, Region::EWRAM, 0},
      {0x0207FFFF, Region::EWRAM, 0x3FFFF},  // mirrored every 256 KiB
      {0x03FFFFFF, Region::IWRAM, 0x7FFF},
      {0x03008010, Region::IWRAM, 0x10},
      {0x04000000, Region::IO, 0},
      {0x04000800, Region::IO, 0x800},
      {0x04FFFFFF, Region::IO, 0xFFFFFF},
      {0x05000401, Region::PAL, 0x1},
      {0x06017FFF, Region::VRAM, 0x17FFF},
      {0x06018000, Region::VRAM, 0x10000},  // onto the object tiles
      {0x0601FFFF, Region::VRAM, 0x17FFF},
      {0x06020004, Region::VRAM, 0x4},
      {0x070003FF, Region::OAM, 0x3FF},
      {0x07000400, Region::OAM, 0},
      {0x08000000, Region::ROM, 0},
      {0x09FFFFFF, Region::ROM, 0x1FFFFFF},
      {0x0A000010, Region::ROM, 0x10},
      {0x0D000123, Region::ROM, 0x1000123},  // the second 16 MiB of wait state 2
      {0x0E000000, Region::SAVE, 0},
      {0x0FFFFFFF, Region::SAVE, 0x1FFFFFF},
      {0x10000000, Region::OPENBUS, 0},
      {0xFFFFFFFF, Region::OPENBUS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << c.address);
    const Region region = gba::classify(c.address);
    EXPECT_EQ(region, c.region);
    EXPECT_EQ(gba::resolve_offset(c.address, region), c.offset);
  }
}

TEST(MemoryMap, UnknownRegionResolvesLikeOpenBus) {
  // The address lies in EWRAM, but the region passed in decides: the result is 0, not 0x1234.
  EXPECT_EQ(gba::resolve_offset(0x02001234, Region::UNKNOWN), 0u);
  EXPECT_EQ(gba::resolve_offset(0x02001234, Region::OPENBUS), 0u);
}

TEST(MemoryMap, RegionNamesFollowTheEnumeration) {
  const char* names[] = {"BIOS", "EWRAM", "IWRAM", "IO",      "PAL",    "VRAM",
                         "OAM",  "ROM",   "SAVE",  "OPENBUS", "UNKNOWN"};
  // The names are looked up by numeric value, so reordering the enumeration breaks this; values
  // past the last one must give the fallback text.
  for (unsigned i = 0; i < 11; ++i) EXPECT_STREQ(gba::region_name(static_cast<Region>(i)), names[i]);
  EXPECT_STREQ(gba::region_name(static_cast<Region>(11)), "??");
  EXPECT_STREQ(gba::region_name(static_cast<Region>(0xFF)), "??");
}

// The shared predicates at every edge where two callers once disagreed by
// one byte: each range is half-open, and the console's own classification
// says the same thing about the same address.
TEST(MemoryMap, SharedPredicatesAgreeWithTheConsoleAtEveryEdge) {
  namespace base = korvane::base;
  struct Case {
    std::uint32_t address;
    bool bios;
    bool work_ram;
    bool cartridge;
  };
  const Case cases[] = {
      {0x00000000, true, false, false},  {0x00003FFF, true, false, false},  {0x00004000, false, false, false},
      {0x01FFFFFF, false, false, false}, {0x02000000, false, true, false},  {0x03FFFFFF, false, true, false},
      {0x04000000, false, false, false}, {0x07FFFFFF, false, false, false}, {0x08000000, false, false, true},
      {0x0DFFFFFF, false, false, true},  {0x0E000000, false, false, false}, {0xFFFFFFFF, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << c.address);
    EXPECT_EQ(base::in_bios(c.address), c.bios);
    EXPECT_EQ(base::in_work_ram(c.address), c.work_ram);
    EXPECT_EQ(base::in_cartridge(c.address), c.cartridge);
    // The page form must give the same answer as the address form, including at 0x0DFFFFFF and
    // 0x0E000000.
    EXPECT_EQ(base::is_cartridge_page(base::page_of(c.address)), c.cartridge);
    const Region region = gba::classify(c.address);
    EXPECT_EQ(region == Region::BIOS, c.bios);
    EXPECT_EQ(region == Region::EWRAM || region == Region::IWRAM, c.work_ram);
    EXPECT_EQ(region == Region::ROM, c.cartridge);
    // Save memory has no column in the table; the two sides are just held to each other.
    EXPECT_EQ(region == Region::SAVE, base::in_save(c.address));
  }
}

// The bus answers from the GPIO port only for accesses that start in its
// registers and fit in them; the idle watcher's window is wider and needs no
// width, so it holds every access the port answers.
TEST(MemoryMap, GpioPortAnswersOnlyAccessesInsideItsRegisters) {
  namespace base = korvane::base;
  struct Case {
    std::uint32_t offset;
    std::uint32_t width;
    bool answers;
  };
  // The registers span 0xC4 to 0xC9, and the last byte of an access counts too: 4 bytes at 0xC6
  // end at 0xC9 and fit, while 4 bytes at 0xC8 end at 0xCB and do not.
  const Case cases[] = {
      {0xC0, 4, false}, {0xC3, 1, false}, {0xC4, 1, true},  {0xC4, 2, true}, {0xC4, 4, true},
      {0xC6, 4, true},  {0xC8, 2, true},  {0xC8, 4, false}, {0xC9, 1, true}, {0xCA, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "offset 0x" << c.offset << " width " << c.width);
    EXPECT_EQ(base::gpio_answers(c.offset, c.width), c.answers);
    // Checked in one direction: the window may hold offsets the port does not answer, such as
    // 0xC0, but it must not miss one that it does.
    if (c.answers) {
      EXPECT_TRUE(base::kGpioWatchWindow.contains(c.offset));
    }
  }
  EXPECT_TRUE(base::kGpioWatchWindow.contains(0xC0));
  EXPECT_TRUE(base::kGpioWatchWindow.contains(0xCB));
  EXPECT_FALSE(base::kGpioWatchWindow.contains(0xCC));
}

}  // namespace
