#include "gba/memory_map.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using gba::Region;

TEST(MemoryMap, ClassifiesEveryPageAndResolvesItsOffset) {
  struct Case {
    std::uint32_t address;
    Region region;
    std::uint32_t offset;
  };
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
  EXPECT_EQ(gba::resolve_offset(0x02001234, Region::UNKNOWN), 0u);
  EXPECT_EQ(gba::resolve_offset(0x02001234, Region::OPENBUS), 0u);
}

TEST(MemoryMap, RegionNamesFollowTheEnumeration) {
  const char* names[] = {"BIOS", "EWRAM", "IWRAM", "IO",      "PAL",    "VRAM",
                         "OAM",  "ROM",   "SAVE",  "OPENBUS", "UNKNOWN"};
  for (unsigned i = 0; i < 11; ++i) EXPECT_STREQ(gba::region_name(static_cast<Region>(i)), names[i]);
  EXPECT_STREQ(gba::region_name(static_cast<Region>(11)), "??");
  EXPECT_STREQ(gba::region_name(static_cast<Region>(0xFF)), "??");
}

}  // namespace
