/*
 * Checks the body a bus writes of its memories, bus state, clock, mapper and memory control, by
 * byte offset and by loading it into a second bus. The fields come in a fixed order, so the offset
 * constants add up field sizes and the tests cut or change a body at those places. A target is
 * often filled with marker values before the load, to tell a field that was reset from one that
 * was left alone. Success is read from the reader's flag, and some bad values are replaced without
 * failing it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/snapshot_stream.h"
#include "bus_test_support.h"
#include "gba/memory/gba_bus.h"

namespace {

using korvane::base::SnapshotReader;
using korvane::base::SnapshotWriter;
using korvane::test::le32;
using korvane::test::make_bus;

// Where the fields after the memories start in a body.
constexpr std::size_t kMemoryBytes = 0x40000 + 0x8000 + 0x400 + 0x18000 + 0x400;
constexpr std::size_t kAfterUnmapped = kMemoryBytes + 4 + 1 + 8;
constexpr std::size_t kClockAt = kAfterUnmapped;
constexpr std::size_t kMapperAt = kClockAt + 42;
// Three 32-bit fields start here: memctl, the EWRAM wait and the prefetch head. 395,416 + 12 gives
// the full 395,428 bytes.
constexpr std::size_t kMemctlAt = kMapperAt + 97;

std::vector<std::uint8_t> body_of(const gba::GbaBus& bus) {
  SnapshotWriter w;
  bus.serialize(w);
  return w.take();
}

// A bus whose memories and saved fields all differ from a fresh one.
void make_distinct(gba::GbaBus& bus) {
  // Each memory has its own step and start value, so two blocks saved in the wrong order would not
  // compare equal.
  for (std::size_t i = 0; i < bus.ewram.size(); ++i) bus.ewram[i] = static_cast<std::uint8_t>(i * 3 + 1);
  for (std::size_t i = 0; i < bus.iwram.size(); ++i) bus.iwram[i] = static_cast<std::uint8_t>(i * 5 + 2);
  for (std::size_t i = 0; i < bus.palette.size(); ++i) bus.palette[i] = static_cast<std::uint8_t>(i + 3);
  for (std::size_t i = 0; i < bus.vram.size(); ++i) bus.vram[i] = static_cast<std::uint8_t>(i * 7 + 4);
  for (std::size_t i = 0; i < bus.oam.size(); ++i) bus.oam.set(i, static_cast<std::uint8_t>(i * 9 + 5));
  bus.last_bios_read = 0xE3A0D312;
  bus.bios_readable = false;
  bus.unmapped = 0x0000000500000007ull;
  // Sets the top byte of memctl, whose low four bits give 15 - 14 = 1 wait. A 16-bit access then
  // waits 1 and a 32-bit one, made of two halves, 2 * 1 + 1 = 3.
  bus.write8(0x04000803, 0x0E);  // EWRAM wait 1
  bus.waits->prefetch_head = 0x08000456;
}

TEST(Bus0Snapshot, RoundTripsAtFullLength) {
  const std::vector<std::uint8_t> rom = korvane::test::synthetic_rom();
  // Both clocks read a fixed time: the body holds the clock's current
  // second, and the host's clock may tick between the two bodies.
  auto source = make_bus();
  source->rtc.clock_override = true;
  source->rtc.override_seconds = 1'000'000'000;
  source->set_rom(rom.data(), rom.size());
  make_distinct(*source);
  const std::vector<std::uint8_t> body = body_of(*source);
  ASSERT_EQ(body.size(), 395428u);
  ASSERT_EQ(body.size(), gba::GbaBus::kSnapshotBytes);
  EXPECT_EQ(body[0x10], source->ewram[0x10]);
  EXPECT_EQ(le32(body, kMemoryBytes), 0xE3A0D312u);
  EXPECT_EQ(le32(body, kMemctlAt), 0x0E000020u);
  EXPECT_EQ(le32(body, kMemctlAt + 4), 1u);
  EXPECT_EQ(le32(body, kMemctlAt + 8), 0x08000456u);

  auto target = make_bus();
  target->rtc.clock_override = true;
  target->rtc.override_seconds = 1'000'000'000;
  target->set_rom(rom.data(), rom.size());
  SnapshotReader r(body.data(), body.size());
  target->deserialize(r);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(target->ewram, source->ewram);
  EXPECT_EQ(target->vram, source->vram);
  EXPECT_EQ(target->unmapped, source->unmapped);
  EXPECT_FALSE(target->bios_readable);
  EXPECT_EQ(target->memctl, 0x0E000020u);
  EXPECT_EQ(target->waits->n16[0x02], 1u);
  EXPECT_EQ(target->waits->n32[0x02], 3u);
  EXPECT_EQ(target->waits->prefetch_head, 0x08000456u);
  EXPECT_EQ(body_of(*target), body);
}

TEST(Bus0Snapshot, BodyCutAfterUnmappedLeavesClockAndMapperAlone) {
  auto source = make_bus();
  make_distinct(*source);
  std::vector<std::uint8_t> body = body_of(*source);
  body.resize(kAfterUnmapped);

  auto target = make_bus();
  target->rtc.status = 0x40;
  target->rtc.seeded = true;
  target->matrix.command = 0x11;
  target->matrix.image_size = 0x3000000;
  target->memctl = 0x0C000020;
  SnapshotReader r(body.data(), body.size());
  target->deserialize(r);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(target->iwram, source->iwram);
  EXPECT_EQ(target->unmapped, source->unmapped);
  EXPECT_EQ(target->rtc.status, 0x40);
  EXPECT_TRUE(target->rtc.seeded);
  EXPECT_EQ(target->matrix.command, 0x11u);
  // memctl falls back to its power-on value, neither the saved 0x0E nor the 0x0C set above, and so
  // does the wait: 15 - 13 = 2.
  EXPECT_EQ(target->memctl, 0x0D000020u);
  EXPECT_EQ(target->waits->n16[0x02], 2u);
  EXPECT_EQ(target->waits->prefetch_head, 0u);
}

TEST(Bus0Snapshot, ShortMemoryBlockIsZeroFilledAndFailsTheReader) {
  auto target = make_bus();
  target->ewram.fill(0x77);
  target->oam.fill(0x77);
  // 1,000 bytes do not fill even EWRAM. The bytes present are dropped too: ewram[0] becomes 0 and
  // not 0xAB.
  const std::vector<std::uint8_t> body(1000, 0xAB);
  SnapshotReader r(body.data(), body.size());
  target->deserialize(r);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(target->ewram[0], 0u);
  EXPECT_EQ(target->ewram[0x3FFFF], 0u);
  EXPECT_EQ(target->oam[0], 0u);
}

TEST(Bus0Snapshot, BodyEndingInsideTheTrailingFieldsFailsTheReader) {
  auto source = make_bus();
  make_distinct(*source);
  std::vector<std::uint8_t> body = body_of(*source);
  // Of the wait's four bytes only the low two remain. They hold 1 and the rest reads as zero, so
  // the wait is applied although the reader fails.
  body.resize(kMemctlAt + 6);  // memctl and half of the EWRAM wait

  auto target = make_bus();
  SnapshotReader r(body.data(), body.size());
  target->deserialize(r);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(target->memctl, 0x0E000020u);
  EXPECT_EQ(target->waits->n16[0x02], 1u) << "the bytes present still count";
  EXPECT_EQ(target->waits->prefetch_head, 0u);
}

TEST(Bus0Snapshot, EwramWaitOutsideItsRangeKeepsThePowerOnWait) {
  // 0 and 16 lie just outside the range on either side. 0x101 has a valid low byte of 1, so it is
  // turned down only if more than that byte is checked. The reader stays good, as the value is
  // replaced and not treated as damage.
  for (std::uint32_t saved : {0u, 16u, 0x101u}) {
    SCOPED_TRACE(saved);
    auto source = make_bus();
    std::vector<std::uint8_t> body = body_of(*source);
    for (int i = 0; i < 4; ++i) body[kMemctlAt + 4 + i] = static_cast<std::uint8_t>(saved >> (8 * i));
    auto target = make_bus();
    SnapshotReader r(body.data(), body.size());
    target->deserialize(r);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(target->waits->n16[0x02], 2u);
    EXPECT_EQ(target->waits->n32[0x02], 5u);
  }
}

TEST(Bus0Snapshot, LoadAppliesTheCurrentWaitcntToTheTableInUse) {
  auto source = make_bus();
  const std::vector<std::uint8_t> body = body_of(*source);
  auto target = make_bus();
  // WAITCNT becomes 0x4317: bits 2 and 3 select 3 waits for the first ROM area and bit 14 turns
  // prefetch on. The load must rebuild the table from these registers, as its own reset clears it.
  target->io.regs[0x204] = 0x17;
  target->io.regs[0x205] = 0x43;
  target->waits->n16[0x03] = 9;  // reset to power-on by the load
  SnapshotReader r(body.data(), body.size());
  target->deserialize(r);
  EXPECT_EQ(target->waits->n16[0x08], 3u);
  EXPECT_EQ(target->waits->prefetch_enabled, 1u);
  EXPECT_EQ(target->waits->n16[0x03], 0u);
}

TEST(Bus0Snapshot, ClockSubsectionHasItsFixedLayout) {
  auto source = make_bus();
  source->rtc.status = 0x40;
  source->rtc.byte_count = 7;
  source->rtc.data[6] = 0x59;
  source->rtc.seeded = true;
  source->rtc.clock_override = true;
  // Eight different bytes, so a wrong byte order shows: the low byte 0x08 comes first and 0x01
  // last.
  source->rtc.override_seconds = 0x0102030405060708;
  const std::vector<std::uint8_t> body = body_of(*source);
  EXPECT_EQ(body[kClockAt + 32], 0x40);
  EXPECT_EQ(body[kClockAt + 15], 7);
  EXPECT_EQ(body[kClockAt + 23 + 6], 0x59);
  EXPECT_EQ(body[kClockAt + 41], 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(body[kClockAt + 33 + i], 8 - i) << "the current time, low byte first";
}

TEST(Bus0Snapshot, ClockTransferPositionPastItsDataBytesIsRefused) {
  auto source = make_bus();
  std::vector<std::uint8_t> body = body_of(*source);
  body[kClockAt + 7] = 0xFF;   // byte_index
  body[kClockAt + 15] = 0x40;  // byte_count
  body[kClockAt + 33] = 0x10;  // saved time
  auto target = make_bus();
  target->rtc.offset_seconds = 99;
  target->rtc.base_seconds = 5;
  SnapshotReader r(body.data(), body.size());
  target->deserialize(r);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(target->rtc.byte_index, 0u);
  EXPECT_EQ(target->rtc.byte_count, 0u);
  EXPECT_EQ(target->rtc.base_seconds, 5);
  EXPECT_EQ(target->rtc.offset_seconds, 99);
}

TEST(Bus0Snapshot, MapperStateLoadsAsTheDisabledMapper) {
  auto source = make_bus();
  std::vector<std::uint8_t> body = body_of(*source);
  // This bus was given no mapper cartridge, so the saved enabled flag and source are read past and
  // the mapper stays disabled; the reader does not count that as an error.
  body[kMapperAt] = 1;          // enabled
  body[kMapperAt + 13] = 0x22;  // source
  auto target = make_bus();
  target->matrix.image_size = 0x1000;
  SnapshotReader r(body.data(), body.size());
  target->deserialize(r);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(target->matrix.enabled);
  EXPECT_EQ(target->matrix.source, 0u);
  EXPECT_EQ(target->matrix.size, 0x1000u);
  EXPECT_EQ(target->matrix.image_size, 0x1000u);
}

}  // namespace
