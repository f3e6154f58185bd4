/*
 * Checks the address-to-name lookups for code and data symbols. The tests register row lists, then
 * ask for addresses on and beside the row edges; expect_code runs one code lookup both with and
 * without an offset pointer. A code row reaches up to the next row, while a data row covers only
 * its own size. The registered lists are shared by the whole process, so the fixture clears them
 * after each test.
 */
#include "runtime_iface/symbol_map.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The offset is checked on a miss too: 0 when no row lies at or below the address, but the
// distance into the row when a row exists and merely has no name.
struct LookupCase {
  uint32_t address;
  const char* name;  // nullptr: no name
  uint32_t offset;
};

class SymbolMap : public testing::Test {
 protected:
  // Lists are held by pointer and several tests register arrays on their own stack, so a list left
  // behind would point at dead memory.
  void TearDown() override {
    gba_symbol_register_cart(nullptr, 0);
    gba_symbol_register_bios(nullptr, 0);
    gba_data_symbol_register_cart(nullptr, 0);
  }

  static void expect_code(const LookupCase& c) {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << c.address);
    // No case expects this value, so a lookup that leaves the offset unwritten fails below.
    uint32_t offset = 0xDEADBEEF;
    const char* name = gba_symbol_lookup(c.address, &offset);
    if (c.name) {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.name);
    } else {
      EXPECT_EQ(name, nullptr);
    }
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(gba_symbol_lookup(c.address, nullptr), name) << "the offset is optional";
  }
};

// As the generated table looks: the first translated function lies in IWRAM.
const GbaSymbol kCart[] = {
    {0x03000000, "iwram_copy"}, {0x03000400, "irq_handler"}, {0x08000000, "start"},
    {0x080000C0, "main"},       {0x08001000, nullptr},       {0x08002000, "last_fn"},
};
const GbaSymbol kBios[] = {
    {0x00000000, "bios_reset"},
    {0x00000008, "bios_swi"},
    {0x00000100, nullptr},
    {0x00000200, "bios_div"},
};

TEST_F(SymbolMap, CartridgeLookupsFindTheRowAtOrBelow) {
  gba_symbol_register_cart(kCart, 6);
  const LookupCase cases[] = {
      {0x00000010, nullptr, 0},  // BIOS range, no BIOS list, nothing below IWRAM
      {0x02FFFFFF, nullptr, 0},       {0x03000000, "iwram_copy", 0},       {0x030003FF, "iwram_copy", 0x3FF},
      {0x03000400, "irq_handler", 0}, {0x080000BF, "start", 0xBF},         {0x080000C4, "main", 4},
      {0x08001004, nullptr, 4},  // a row without a name still gives the offset
      {0x08002000, "last_fn", 0},     {0xFFFFFFFF, "last_fn", 0xF7FFDFFF},  // no upper bound
  };
  for (const LookupCase& c : cases) expect_code(c);
}

TEST_F(SymbolMap, BiosAddressesTryTheBiosListFirst) {
  gba_symbol_register_bios(kBios, 4);
  gba_symbol_register_cart(kCart, 6);
  const LookupCase cases[] = {
      {0x00000000, "bios_reset", 0},
      {0x00000004, "bios_reset", 4},
      {0x00000010, "bios_swi", 8},
      {0x00000180, nullptr, 0x80},  // nameless BIOS row, then no cartridge row below IWRAM
      {0x00003FFF, "bios_div", 0x3DFF},
      {0x00004000, nullptr, 0},  // past the BIOS range only the cartridge
                                 // list counts
      {0x03000010, "iwram_copy", 0x10},
  };
  for (const LookupCase& c : cases) expect_code(c);

  // With a cartridge row inside the BIOS range, a nameless BIOS row falls
  // through to it.
  const GbaSymbol low_cart[] = {{0x00000000, "cart_low"}, {0x08000000, "start"}};
  // Registering again replaces the earlier cartridge list. For 0x180 the offset is then counted
  // from the cartridge row at 0, giving 0x180, not 0x80 from the nameless BIOS row at 0x100.
  gba_symbol_register_cart(low_cart, 2);
  expect_code({0x00000180, "cart_low", 0x180});
  expect_code({0x00000004, "bios_reset", 4});
}

TEST_F(SymbolMap, NothingRegisteredFindsNothing) {
  expect_code({0x08000000, nullptr, 0});
  expect_code({0x00000000, nullptr, 0});
  uint32_t offset = 5;
  EXPECT_EQ(gba_data_symbol_lookup(0x03000000, &offset), nullptr);
  EXPECT_EQ(offset, 0u);
}

TEST_F(SymbolMap, DataRowsCoverTheirSizeWithZeroMeaning32) {
  // Size 0 stands for 32 bytes: 0x0300001F is still buffer32 at offset 31, and 0x03000020 belongs
  // to nothing. The end is exclusive for the other rows as well.
  const GbaDataSymbol rows[] = {
      {0x03000000, 0, "buffer32"},
      {0x03000100, 8, "pair"},
      {0x03000200, 0x1000, "big"},
  };
  gba_data_symbol_register_cart(rows, 3);
  const LookupCase cases[] = {
      {0x02FFFFFF, nullptr, 0},   {0x03000000, "buffer32", 0}, {0x0300001F, "buffer32", 31},
      {0x03000020, nullptr, 0},   {0x03000107, "pair", 7},     {0x03000108, nullptr, 0},
      {0x030011FF, "big", 0xFFF}, {0x03001200, nullptr, 0},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << c.address);
    uint32_t offset = 0xDEADBEEF;
    const char* name = gba_data_symbol_lookup(c.address, &offset);
    if (c.name)
      EXPECT_STREQ(name, c.name);
    else
      EXPECT_EQ(name, nullptr);
    EXPECT_EQ(offset, c.offset);
  }
}

// A caller must keep its rows alive while they are registered; a change made to them afterwards
// shows in the next lookup.
TEST_F(SymbolMap, ListsAreKeptByPointerNotCopied) {
  GbaSymbol rows[] = {{0x08000000, "before"}};
  gba_symbol_register_cart(rows, 1);
  rows[0].name = "after";
  EXPECT_STREQ(gba_symbol_lookup(0x08000000, nullptr), "after");
}

}  // namespace
