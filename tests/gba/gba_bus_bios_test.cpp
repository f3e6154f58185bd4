// The bus over the stand-in BIOS image built from our own sources.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bus_test_support.h"
#include "gba/memory/gba_bios.h"
#include "gba/memory/gba_bus.h"

namespace {

// `bus` over the stand-in BIOS image loaded into `bios`.
::testing::AssertionResult over_stand_in_bios(gba::GbaBios& bios, gba::GbaBus& bus) {
  std::string error;
  if (!bios.load_from_file(std::string(KORVANE_FIXTURES_DIR) + "/bios.bin", "", &error))
    return ::testing::AssertionFailure() << error;
  bus.bios = &bios;
  return ::testing::AssertionSuccess();
}

TEST(GbaBus, ReadsTheStandInBiosOnlyWhileRunningInIt) {
  auto bios = std::make_unique<gba::GbaBios>();
  auto bus = korvane::test::make_bus();
  ASSERT_TRUE(over_stand_in_bios(*bios, *bus));

  const std::uint32_t reset_vector = bios->read32(0);
  ASSERT_NE(reset_vector, 0u);
  EXPECT_EQ(bus->read32(0), reset_vector);
  EXPECT_EQ(bus->last_bios_read, reset_vector);
  EXPECT_EQ(bus->read16(0x1A), bios->read16(0x1A));

  // Outside the BIOS the last fetched word is all a read can see.
  bus->bios_readable = false;
  bus->bios_latch = bus->prefetch_word(0x10, false);
  EXPECT_EQ(bus->bios_latch, bios->read32(0x18));
  EXPECT_EQ(bus->read32(0x0), bios->read32(0x18));
  EXPECT_EQ(bus->last_bios_read, reset_vector);
  EXPECT_EQ(bus->unmapped, 0u);
}

TEST(GbaBus, ANamedBiosFetchReadsAsTheWordThatInstructionFetched) {
  auto bios = std::make_unique<gba::GbaBios>();
  auto bus = korvane::test::make_bus();
  ASSERT_TRUE(over_stand_in_bios(*bios, *bus));
  bus->bios_readable = false;
  bus->set_bios_latch(0x12345678u);

  // ARM at 0x100 fetched 0x108; Thumb at 0x102 fetched the halfword at
  // 0x106, seen twice.
  bus->bios_fetch = gba::GbaBus::kBiosFetchNamed | 0x100u << 1;
  EXPECT_EQ(bus->read32(0x20), bios->read32(0x108));
  EXPECT_EQ(bus->read16(0x22), bios->read32(0x108) >> 16);
  bus->bios_fetch = gba::GbaBus::kBiosFetchNamed | 0x102u << 1 | 1u;
  EXPECT_EQ(bus->read32(0x20), bios->read16(0x106) * 0x10001u);
  EXPECT_EQ(bus->read8(0x21), (bios->read16(0x106) >> 8) & 0xFFu);

  // A word set later stands until the next name.
  bus->set_bios_latch(0xCAFEF00Du);
  EXPECT_EQ(bus->bios_fetch, 0u);
  EXPECT_EQ(bus->read32(0x20), 0xCAFEF00Du);
}

}  // namespace
