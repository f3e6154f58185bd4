// The bus over the stand-in BIOS image built from our own sources.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bus_test_support.h"
#include "gba/memory/gba_bios.h"
#include "gba/memory/gba_bus.h"

namespace {

TEST(GbaBus, ReadsTheStandInBiosOnlyWhileRunningInIt) {
  auto bios = std::make_unique<gba::GbaBios>();
  std::string error;
  ASSERT_TRUE(bios->load_from_file(std::string(KORVANE_FIXTURES_DIR) + "/bios.bin", "", &error)) << error;
  auto bus = korvane::test::make_bus();
  bus->bios = bios.get();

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

}  // namespace
