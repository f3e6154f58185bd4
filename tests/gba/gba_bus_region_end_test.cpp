// 16- and 32-bit accesses that start in the last bytes of a RAM block: the
// bytes past the end wrap to the block's start and nothing outside the block
// is touched (the sanitizer build would report it).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bus_test_support.h"
#include "gba/memory/gba_bus.h"

namespace {

using korvane::test::make_bus;
using korvane::test::RecordingObserver;

// One RAM block that repeats through its 16 MiB page. The size has to be a power of two, since the
// tests find a wrapped offset with size - 1 as a mask; memory fetches the bytes from whichever bus
// the test made.
struct Block {
  const char* name;
  std::uint32_t base;
  std::uint32_t size;
  std::uint8_t* (*memory)(gba::GbaBus&);
};

const Block kBlocks[] = {
    {"EWRAM", 0x02000000, 0x40000, [](gba::GbaBus& b) { return b.ewram.data(); }},
    {"IWRAM", 0x03000000, 0x8000, [](gba::GbaBus& b) { return b.iwram.data(); }},
    {"PAL", 0x05000000, 0x400, [](gba::GbaBus& b) { return b.palette.data(); }},
    {"OAM", 0x07000000, 0x400, [](gba::GbaBus& b) { return b.oam.untracked_bytes(); }},
};

// Every byte of the block gets a value from its position, so a read that
// picks the wrong byte shows.
void fill(std::uint8_t* mem, std::uint32_t size) {
  // Neighbours differ by 3, and the block ends in 0x3E and starts with 0x41, so a word read at the
  // last byte must be 0x4744413E.
  for (std::uint32_t i = 0; i < size; ++i) mem[i] = static_cast<std::uint8_t>(i * 3 + 0x41);
}

std::uint32_t expected_read(const std::uint8_t* mem, std::uint32_t size, std::uint32_t offset, int width) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(mem[(offset + i) & (size - 1)]) << (8 * i);
  return v;
}

TEST(GbaBusRegionEnd, WideReadsWrapToTheBlockStart) {
  for (const Block& block : kBlocks) {
    auto bus = make_bus();
    std::uint8_t* mem = block.memory(*bus);
    fill(mem, block.size);
    // A word wraps at all three distances, a halfword only at the last byte; the other halfword
    // reads check that nothing wraps too early.
    for (std::uint32_t back = 1; back <= 3; ++back) {
      const std::uint32_t offset = block.size - back;
      SCOPED_TRACE(testing::Message() << block.name << std::hex << " offset 0x" << offset);
      EXPECT_EQ(bus->read32(block.base + offset), expected_read(mem, block.size, offset, 4));
      EXPECT_EQ(bus->read16(block.base + offset), expected_read(mem, block.size, offset, 2));
      // The same through the block's mirror at the top of its page.
      EXPECT_EQ(bus->read32(block.base + 0xFFFFFF - (back - 1)), expected_read(mem, block.size, offset, 4));
    }
    EXPECT_EQ(bus->unmapped, 0u);
  }
}

TEST(GbaBusRegionEnd, WideWritesWrapToTheBlockStartAndTouchNothingElse) {
  struct Write {
    std::uint32_t back;
    int width;
  };
  // The last entry ends exactly on the block's final byte and so must not wrap.
  const Write writes[] = {{1, 2}, {1, 4}, {2, 4}, {3, 4}, {2, 2}};
  for (const Block& block : kBlocks) {
    for (const Write& w : writes) {
      const std::uint32_t offset = block.size - w.back;
      SCOPED_TRACE(testing::Message()
                   << block.name << std::hex << " offset 0x" << offset << " width " << w.width);
      auto bus = make_bus();
      std::uint8_t* mem = block.memory(*bus);
      fill(mem, block.size);
      const std::vector<std::uint8_t> before(mem, mem + block.size);

      const std::uint32_t value = 0xD4C3B2A1;
      if (w.width == 2) bus->write16(block.base + offset, static_cast<std::uint16_t>(value));
      if (w.width == 4) bus->write32(block.base + offset, value);

      // The expected block is the old content with just the written bytes replaced, so comparing
      // the whole block also catches a stray write elsewhere in it.
      std::vector<std::uint8_t> expected = before;
      for (int i = 0; i < w.width; ++i)
        expected[(offset + i) & (block.size - 1)] = static_cast<std::uint8_t>(value >> (8 * i));
      EXPECT_EQ(std::vector<std::uint8_t>(mem, mem + block.size), expected);
      EXPECT_EQ(bus->unmapped, 0u);
    }
  }
}

TEST(GbaBusRegionEnd, WrappedBytesLandAtTheFirstOffsets) {
  auto bus = make_bus();
  // Starts three bytes before the end of EWRAM: 0x11, 0x22 and 0x33 fit, and 0x44 goes to offset
  // 0.
  bus->write32(0x0203FFFD, 0x44332211);
  EXPECT_EQ(bus->ewram[0x3FFFD], 0x11);
  EXPECT_EQ(bus->ewram[0x3FFFE], 0x22);
  EXPECT_EQ(bus->ewram[0x3FFFF], 0x33);
  EXPECT_EQ(bus->ewram[0], 0x44);
  bus->write32(0x03007FFF, 0x44332211);
  EXPECT_EQ(bus->iwram[0x7FFF], 0x11);
  EXPECT_EQ(bus->iwram[0], 0x22);
  EXPECT_EQ(bus->iwram[1], 0x33);
  EXPECT_EQ(bus->iwram[2], 0x44);
  EXPECT_EQ(bus->read32(0x03007FFF), 0x44332211u);
  bus->write16(0x070003FF, 0xBBAA);
  EXPECT_EQ(bus->oam[0x3FF], 0xAA);
  EXPECT_EQ(bus->oam[0], 0xBB);
}

TEST(GbaBusRegionEnd, ObserverGetsNoOldValueForAWrappingWrite) {
  auto bus = make_bus();
  RecordingObserver observer;
  bus->set_write_observer(&observer);
  // Puts nonzero bytes at both ends of the palette, so the old value of 0 reported for the
  // wrapping write cannot be the real content.
  fill(bus->palette.data(), 0x400);
  bus->write32(0x050003FE, 0x12345678);
  // Taken between the two writes: offsets 0x3FE and 0x3FF already hold 0x78 and 0x56 from the
  // first one, hence 0x5678 in the upper half.
  const std::uint32_t in_range_old = expected_read(bus->palette.data(), 0x400, 0x3FC, 4);
  bus->write32(0x050003FC, 0x9ABCDEF0);
  ASSERT_EQ(observer.writes.size(), 2u);
  EXPECT_EQ(observer.writes[0].offset, 0x3FEu);
  EXPECT_EQ(observer.writes[0].old_value, 0u);
  EXPECT_EQ(observer.writes[0].new_value, 0x12345678u);
  EXPECT_EQ(observer.writes[1].old_value, in_range_old) << "an in-range write reports the bytes it replaces";
  EXPECT_EQ(in_range_old >> 16, 0x5678u);
  EXPECT_EQ(bus->palette[0], 0x34);
  EXPECT_EQ(bus->palette[1], 0x12);
  // The observer is declared after the bus and so is destroyed first; it is detached while it
  // still exists.
  bus->set_write_observer(nullptr);
}

}  // namespace
