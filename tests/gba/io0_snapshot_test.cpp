// The IO_0 section body: its layout, round trips, short bodies and hostile
// values.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/snapshot_stream.h"
#include "bus_test_support.h"
#include "gba/io/gba_io.h"

namespace {

using korvane::base::SnapshotReader;
using korvane::base::SnapshotWriter;
using korvane::test::le16;
using korvane::test::le32;

// Saves the unit through a new writer and hands back the bytes. The tests compare two units by
// comparing these bodies, so a field counts as restored only if it shows up in a second save.
std::vector<std::uint8_t> body_of(const gba::GbaIo& io) {
  SnapshotWriter w;
  io.serialize(w);
  return w.take();
}

// Every saved field holds a value of its own, so a field written in the wrong
// place or order shows.
void fill(gba::GbaIo& io) {
  // The cast keeps the low 8 bits, so the pattern repeats after 256 bytes: offset 0 holds 1 and
  // offset 85 holds 0 (85 * 3 + 1 = 256).
  for (std::uint32_t i = 0; i < gba::GbaIo::kRegisterFileSize; ++i)
    io.regs[i] = static_cast<std::uint8_t>(i * 3 + 1);
  io.halted = true;
  io.io_unhandled = 0x1122334455667788ull;
  for (int i = 0; i < 4; ++i) {
    gba::GbaDma::Channel channel;
    // The channel number goes into the top and the low byte alike, so swapped halves or swapped
    // channels show. Channel 3 gets 0x0400000000000013.
    channel.runs = 0x0100000000000000ull * (i + 1) + 0x10 + i;
    channel.units = 0x0200000000000000ull * (i + 1) + 0x20 + i;
    channel.source = 0x08000000u + i;
    channel.destination = 0x06000000u + i;
    io.dma.restore(i, channel);
    // The values are reload, counter, control and prescaler accumulator, in that order.
    io.timers.restore(i, {static_cast<std::uint16_t>(0xA000 + i), static_cast<std::uint16_t>(0xB000 + i),
                          static_cast<std::uint16_t>(0xC000 + i), 0x100u + i});
  }
}

TEST(Io0Snapshot, BodyHoldsTheFieldsInTheirOrder) {
  gba::GbaIo io;
  fill(io);
  const std::vector<std::uint8_t> body = body_of(io);
  ASSERT_EQ(body.size(), gba::GbaIo::kSnapshotBytes);
  // The literal pins the format even if the constant moves with the code: 1024 register bytes, 1
  // halt byte, 8 for the count, 64 for DMA runs and units, 24 for timer halfwords, 16 for
  // accumulators, 32 for DMA addresses.
  ASSERT_EQ(body.size(), 1169u);
  EXPECT_EQ(body[0x130], io.regs[0x130]);
  EXPECT_EQ(body[1024], 1u);
  EXPECT_EQ(le32(body, 1025), 0x55667788u);
  EXPECT_EQ(le32(body, 1029), 0x11223344u);
  EXPECT_EQ(le32(body, 1033), 0x10u) << "dma_runs[0], low half";
  EXPECT_EQ(le32(body, 1037), 0x01000000u) << "dma_runs[0], high half";
  EXPECT_EQ(le32(body, 1065), 0x20u) << "dma_units[0]";
  EXPECT_EQ(le16(body, 1097), 0xA000u) << "timer_reload[0]";
  EXPECT_EQ(le16(body, 1105), 0xB000u) << "timer_counter[0]";
  // Fields are saved as arrays of four, not as one record per timer. The controls start at 1113,
  // so timer 3 is at 1113 + 3 * 2.
  EXPECT_EQ(le16(body, 1119), 0xC003u) << "timer_control[3]";
  EXPECT_EQ(le32(body, 1121), 0x100u) << "timer_prescale[0]";
  EXPECT_EQ(le32(body, 1137), 0x08000000u) << "dma_source[0]";
  EXPECT_EQ(le32(body, 1165), 0x06000003u) << "dma_destination[3]";
  // The fill pattern alone would read 0x100D here, so the timer's live count has taken the place
  // of the plain register bytes.
  EXPECT_EQ(le16(body, 0x104), 0xB001u) << "the register file holds timer 1's count";
  EXPECT_EQ(le16(body, 0x106), 0xC001u) << "and its control";
}

TEST(Io0Snapshot, SaveLoadSaveGivesTheSameBytes) {
  gba::GbaIo io;
  fill(io);
  const std::vector<std::uint8_t> body = body_of(io);
  gba::GbaIo loaded;
  SnapshotReader r(body.data(), body.size());
  loaded.deserialize(r);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(body_of(loaded), body);
  EXPECT_EQ(loaded.read16(0x100), 0xB000u) << "the live counter came back";
}

// Had the load composed the two key sources, KEYINPUT would read 0x3FE & 0x3F7 = 0x3F6.
// Composition waits for the next set_keyinput, which then gives 0x3FF & 0x3F7 = 0x3F7.
TEST(Io0Snapshot, LoadLeavesKeySourcesAloneAndComposesNothing) {
  gba::GbaIo saved;
  saved.set_keyinput(0x3FE);
  const std::vector<std::uint8_t> body = body_of(saved);

  gba::GbaIo io;
  io.set_synthesized_keyinput(0x3F7);
  SnapshotReader r(body.data(), body.size());
  io.deserialize(r);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(io.read16(0x130), 0x3FEu) << "KEYINPUT is what the saved registers hold";
  EXPECT_EQ(io.synth_keys, 0x3F7u);
  EXPECT_EQ(io.host_keys, 0x3FFu);
  io.set_keyinput(0x3FF);
  EXPECT_EQ(io.read16(0x130), 0x3F7u);
}

TEST(Io0Snapshot, AnyNonZeroHaltByteMeansHalted) {
  gba::GbaIo io;
  std::vector<std::uint8_t> body = body_of(io);
  body[1024] = 0x7E;
  SnapshotReader r(body.data(), body.size());
  io.deserialize(r);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(io.halted);
}

TEST(Io0Snapshot, RegisterFileAloneRestoresItAndFailsTheReader) {
  gba::GbaIo source;
  fill(source);
  std::vector<std::uint8_t> body = body_of(source);
  // Cuts the body just before the halt byte, so the fields after the register file are missing.
  body.resize(1024);

  gba::GbaIo io;
  // Non-zero values beforehand tell a field that was reset to 0 from one the load left alone.
  io.halted = true;
  io.timers.restore(2, {0, 0x4444, 0, 0});
  SnapshotReader r(body.data(), body.size());
  io.deserialize(r);
  EXPECT_FALSE(r.ok);
  for (std::uint32_t i = 0; i < gba::GbaIo::kRegisterFileSize; ++i) {
    // The timers' count and control come from their own fields.
    const bool timer = i >= 0x100 && i < 0x110;
    ASSERT_EQ(io.regs[i], timer ? 0 : source.regs[i]) << "offset " << i;
  }
  EXPECT_FALSE(io.halted);
  EXPECT_EQ(io.timers.state(2).counter, 0u) << "missing fields read as 0";
  EXPECT_EQ(io.read16(0x108), 0u);
}

TEST(Io0Snapshot, BodyShorterThanTheRegisterFileZeroFillsItWithoutConsuming) {
  gba::GbaIo io;
  // Ten bytes divide into one for the halt flag, eight for io_unhandled and one for the low byte
  // of runs[0], whose missing upper bytes read as 0.
  const std::vector<std::uint8_t> body(10, 0x01);
  SnapshotReader r(body.data(), body.size());
  io.deserialize(r);
  EXPECT_FALSE(r.ok);
  for (std::uint8_t b : io.regs) ASSERT_EQ(b, 0u);
  EXPECT_EQ(io.read16(0x130), 0u) << "KEYINPUT is not composed again";
  // The bytes left unread by the register file feed the fields after it.
  EXPECT_TRUE(io.halted);
  EXPECT_EQ(io.io_unhandled, 0x0101010101010101ull);
  EXPECT_EQ(io.dma.channel(0).runs, 0x01u);
}

// A save state comes from outside. A prescaler accumulator is always below
// the timer's period (1,024 cycles at most); a larger one would have the
// next tick grind through billions of overflows.
TEST(Io0Snapshot, HostileAccumulatorIsRefusedAndChangesNothing) {
  struct Case {
    std::uint32_t acc;
    bool accepted;
  };
  // The limit is fixed at 1,024 and does not follow the prescaler the control selects: control
  // 0x0080 picks the shortest period, yet 1,023 is still accepted.
  const Case cases[] = {{1023, true}, {1024, false}, {0x80000000, false}, {0xFFFFFFFF, false}};
  for (const Case& c : cases) {
    for (int timer = 0; timer < 4; ++timer) {
      SCOPED_TRACE(testing::Message() << "accumulator " << c.acc << " of timer " << timer);
      gba::GbaIo hostile;
      hostile.timers.restore(timer, {0xFFFF, 0xFFFF, 0x0080, c.acc});
      hostile.halted = true;
      const std::vector<std::uint8_t> body = body_of(hostile);

      gba::GbaIo io;
      // A mark of its own makes the target differ from the body and from a new unit, so a partial
      // load or a reset would both show.
      io.regs[0x010] = 0x77;
      const std::vector<std::uint8_t> before = body_of(io);
      SnapshotReader r(body.data(), body.size());
      io.deserialize(r);
      EXPECT_EQ(r.ok, c.accepted);
      if (c.accepted) {
        EXPECT_EQ(body_of(io), body);
      } else {
        EXPECT_EQ(body_of(io), before);
      }
    }
  }
}

}  // namespace
