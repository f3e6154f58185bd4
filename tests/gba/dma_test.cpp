// The four DMA channels: the enable edge, immediate, V-blank/H-blank and
// sound FIFO transfers with their address stepping, repeat and interrupt
// rules, the cost charged for them, and transfers that start other channels.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus_test_support.h"
#include "dma_test_support.h"
#include "gba/io/gba_io.h"
#include "gba/memory/gba_bus.h"

namespace {

using korvane::test::dma_register;
using korvane::test::FlatBus;
using korvane::test::make_bus;
using korvane::test::program_dma;
using korvane::test::RecordingObserver;
namespace dma = korvane::test::dma;

// Base addresses as the bus sees them. GbaIo takes offsets from kIo instead, which is why some
// tests add kIo to a register and others, such as those writing 0x202 through io, do not.
constexpr std::uint32_t kIo = 0x04000000;
constexpr std::uint32_t kEwram = 0x02000000;
constexpr std::uint32_t kIwram = 0x03000000;
constexpr std::uint32_t kVram = 0x06000000;

// Tests call this once per case, so the run counts, the stall total and the channel latches begin
// from power-on state and expected values can be absolute.
korvane::test::MachineBus dma_machine() { return {}; }

// Reads the control halfword back through the bus, so a test sees the enable bit as a program
// would, including its drop once a channel without repeat has finished.
std::uint16_t control_of(gba::GbaBus& bus, int channel) {
  return bus.read16(kIo + dma_register(channel, 10));
}

TEST(Dma, ImmediateHalfwordsToAFixedDestinationAllLandOnOneHalfword) {
  auto bus = dma_machine();
  for (std::uint32_t i = 0; i < 8; ++i)
    bus->write16(kEwram + 2 * i, static_cast<std::uint16_t>(0x1111 * (i + 1)));
  // A marker in the halfword after the destination. A destination that stepped would overwrite it
  // with the second unit, 0x2222.
  bus->write16(kVram + 2, 0xBEEF);
  RecordingObserver observer;
  // Attached after the marker is written, otherwise 0xBEEF would be logged as the first VRAM write
  // and the list below would not match.
  bus->set_write_observer(&observer);

  // An immediate transfer runs to its end inside this call, on the write that sets the enable bit,
  // so the results can be checked right after it.
  program_dma(*bus, 3, kEwram, kVram, 8, dma::kEnable | dma::kDestFixed);

  std::vector<std::uint32_t> vram_writes;
  for (const auto& w : observer.writes) {
    if (w.region != gba::BusWriteRegion::VRAM) continue;
    EXPECT_EQ(w.address, kVram);
    EXPECT_EQ(w.width, 2);
    vram_writes.push_back(w.new_value);
  }
  EXPECT_EQ(vram_writes,
            (std::vector<std::uint32_t>{0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777, 0x8888}));
  EXPECT_EQ(bus->read16(kVram), 0x8888u);
  EXPECT_EQ(bus->read16(kVram + 2), 0xBEEFu);
  EXPECT_EQ(bus->io.dma.channel(3).runs, 1u);
  EXPECT_EQ(bus->io.dma.channel(3).units, 8u);
  EXPECT_EQ(control_of(*bus, 3), dma::kDestFixed) << "the enable bit drops without repeat";
  // EWRAM halfwords cost 3 cycles and VRAM halfwords 1 at power-on:
  // 3 + 1 + 2 for the first unit, 3 + 1 for each of the seven others.
  EXPECT_EQ(bus->io.dma.stall(), 34);
  EXPECT_EQ(bus->io.dma_transfer_cost(kEwram, kVram, false, 8), 34);
  // The observer is declared after the bus and so is destroyed first. Detaching it keeps the bus
  // from holding a pointer to a dead object.
  bus->set_write_observer(nullptr);
}

// A count register of 0 stands for the largest count: 0x10000 units on channel 3 but 0x4000 on
// channel 0. The last unit must have landed, and on channel 0 the one after it must not.
TEST(Dma, CountOfZeroMeansTheWholeRangeOfTheChannel) {
  struct Case {
    int channel;
    std::uint32_t units;
  };
  for (const Case c : {Case{3, 0x10000}, Case{0, 0x4000}}) {
    SCOPED_TRACE(c.channel);
    auto bus = dma_machine();
    const std::uint32_t source = kEwram;
    // 0x10000 halfwords take 0x20000 bytes, so the largest transfer ends exactly where its
    // destination begins and never reads its own output.
    const std::uint32_t destination = kEwram + 0x20000;
    for (std::uint32_t i = 0; i < 0x10000; ++i) {
      // The XOR makes the last halfwords distinct and nonzero: unit 0x3FFF holds 0x65A5 and unit
      // 0xFFFF holds 0xA5A5. Untouched memory, which reads 0, cannot pass for either.
      bus->write16(source + 2 * i, static_cast<std::uint16_t>(i ^ 0x5A5A));
    }
    program_dma(*bus, c.channel, source, destination, 0, dma::kEnable);
    EXPECT_EQ(bus->io.dma.channel(c.channel).units, c.units);
    EXPECT_EQ(bus->read16(destination + 2 * (c.units - 1)),
              static_cast<std::uint16_t>((c.units - 1) ^ 0x5A5A));
    // Skipped for the full 0x10000 units, because the next halfword would lie beyond the 256 KB of
    // EWRAM and wrap round to the source data.
    if (c.units < 0x10000) {
      EXPECT_EQ(bus->read16(destination + 2 * c.units), 0u) << "one unit too many";
    }
  }
}

TEST(Dma, OnlyARisingEnableBitInAHalfwordWriteStartsAChannel) {
  auto bus = dma_machine();
  const std::uint32_t cnt_h = kIo + dma_register(0, 10);
  // Repeat keeps the enable bit set after the immediate run. Without it the bit would have
  // dropped, and the identical write that follows would be a new rising edge.
  program_dma(*bus, 0, kEwram, kIwram, 1, dma::kEnable | dma::kRepeat);
  EXPECT_EQ(bus->io.dma.channel(0).runs, 1u);
  bus->write16(cnt_h, dma::kEnable | dma::kRepeat);
  EXPECT_EQ(bus->io.dma.channel(0).runs, 1u) << "the channel was enabled already";

  // Clears the enable bit first, so that the byte write really takes it from 0 to 1 and only the
  // width of the write can be what stops the channel from starting.
  bus->write16(cnt_h, 0);
  bus->write8(cnt_h + 1, 0x82);
  EXPECT_EQ(bus->read16(cnt_h), 0x8200u) << "a byte write is stored";
  EXPECT_EQ(bus->io.dma.channel(0).runs, 1u) << "but never starts a channel";

  bus->write16(cnt_h, 0);
  // The word covers the count at offset 8 and the control at offset 10. The low half sets a count
  // of 1, the high half supplies the enable edge.
  bus->write32(kIo + dma_register(0, 8), static_cast<std::uint32_t>(dma::kEnable | dma::kRepeat) << 16 | 1);
  EXPECT_EQ(bus->io.dma.channel(0).runs, 2u) << "a word write carries the control halfword";
}

TEST(Dma, EnableEdgeLatchesTheInternalAddressRegisters) {
  auto bus = dma_machine();
  // V-blank timing keeps the channel from moving anything, so the internal registers still hold
  // what the edge latched. The source is cut to 28 bits: 0xF2000010 & 0x0FFFFFFF is 0x02000010.
  program_dma(*bus, 2, 0xF2000010, 0xF6000000, 4, dma::kEnable | dma::kVblank);
  EXPECT_EQ(bus->io.dma.channel(2).source, 0x02000010u) << "the source keeps 28 bits";
  EXPECT_EQ(bus->io.dma.channel(2).destination, 0xF6000000u) << "the destination keeps all 32";
  EXPECT_EQ(bus->io.dma.channel(2).runs, 0u) << "a V-blank channel waits for V-blank";
}

TEST(Dma, AddressesStepByTheirControlAndPath) {
  struct Case {
    const char* name;
    std::uint16_t control;
    std::uint32_t source;
    std::uint32_t destination;
    // Relative destination -> relative source of the word that ends there.
    std::map<int, int> landed;
    // Offset of the channel's internal source after the run. Immediate transfers leave it as
    // latched, even unaligned (0x23 stays 0x23), while timed ones store where they ended: four
    // words down from 0x20 give 0x10, and 0x21 aligns to 0x20 and ends at 0x30.
    std::uint32_t internal_source;
  };
  // Source mode 3 depends on the path: it counts up in an immediate transfer but stays put in a
  // V-blank one. With a fixed destination only the last word survives, so a source going down from
  // 0x20 leaves the word from 0x14, which is -12.
  const std::vector<Case> cases = {
      {"immediate, both increment",
       dma::kSrcIncrement | dma::kDestIncrement,
       0x20,
       0x100,
       {{0, 0}, {4, 4}, {8, 8}, {12, 12}},
       0x20},
      {"immediate, both decrement",
       dma::kSrcDecrement | dma::kDestDecrement,
       0x20,
       0x100,
       {{0, 0}, {-4, -4}, {-8, -8}, {-12, -12}},
       0x20},
      {"immediate, both fixed", dma::kSrcFixed | dma::kDestFixed, 0x20, 0x100, {{0, 0}}, 0x20},
      {"immediate, source mode 3 and destination reload increment",
       dma::kSrcMode3 | dma::kDestReload,
       0x20,
       0x100,
       {{0, 0}, {4, 4}, {8, 8}, {12, 12}},
       0x20},
      {"immediate, unaligned addresses align down",
       dma::kSrcIncrement | dma::kDestIncrement,
       0x23,
       0x102,
       {{0, 0}, {4, 4}, {8, 8}, {12, 12}},
       0x23},
      {"V-blank, source mode 3 stays put",
       dma::kVblank | dma::kSrcMode3 | dma::kDestIncrement,
       0x20,
       0x100,
       {{0, 0}, {4, 0}, {8, 0}, {12, 0}},
       0x20},
      {"V-blank, source decrements into a fixed destination",
       dma::kVblank | dma::kSrcDecrement | dma::kDestFixed,
       0x20,
       0x100,
       {{0, -12}},
       0x10},
      {"V-blank, unaligned addresses align down",
       dma::kVblank | dma::kSrcIncrement | dma::kDestIncrement,
       0x21,
       0x103,
       {{0, 0}, {4, 4}, {8, 8}, {12, 12}},
       0x30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = dma_machine();
    // Each source word names its own offset, so the destination shows which
    // word went where.
    for (std::uint32_t off = 0; off < 0x40; off += 4) bus->write32(kEwram + off, 0xA0000000u + off);
    program_dma(*bus, 1, kEwram + c.source, kIwram + c.destination, 4,
                static_cast<std::uint16_t>(dma::kEnable | dma::kWord | c.control));
    // Immediate cases have already run inside program_dma. A V-blank case has only latched its
    // addresses and needs this call to move its words.
    if ((c.control & dma::kVblank) != 0) bus->io.run_timed_dma(1);

    const int aligned_source = static_cast<int>(c.source & ~3u);
    const int aligned_destination = static_cast<int>(c.destination & ~3u);
    // Four words reach at most 12 bytes either way, so the offsets -16 and 16 are guard words that
    // catch a fifth unit. An offset missing from the map must still read 0, which no source word
    // can equal.
    for (int rel = -16; rel <= 16; rel += 4) {
      const auto it = c.landed.find(rel);
      const std::uint32_t want =
          it == c.landed.end() ? 0 : 0xA0000000u + static_cast<std::uint32_t>(aligned_source + it->second);
      EXPECT_EQ(bus->read32(kIwram + static_cast<std::uint32_t>(aligned_destination + rel)), want)
          << "destination " << rel;
    }
    EXPECT_EQ(bus->io.dma.channel(1).source, kEwram + c.internal_source);
    EXPECT_EQ(bus->io.dma.channel(1).units, 4u);
  }
}

TEST(Dma, TimedChannelRepeatsFromDadOrFromWhereItEndedOrStops) {
  struct Case {
    const char* name;
    std::uint16_t control;
    // Destination offsets of the four words moved by two V-blanks; -1 for
    // a word that never moves.
    int placed[4];
    std::uint64_t runs;
    // Offset of the internal destination after both V-blanks. Reload puts it back to 0 when a run
    // ends; otherwise it advances 8 bytes per run, giving 16 after two runs and 8 after one.
    std::uint32_t next_destination;
    bool still_enabled;
  };
  const Case cases[] = {
      {"repeat with reload starts at DAD again", dma::kRepeat | dma::kDestReload, {-1, -1, 0, 4}, 2, 0, true},
      {"repeat with increment continues", dma::kRepeat | dma::kDestIncrement, {0, 4, 8, 12}, 2, 16, true},
      {"without repeat it runs once", dma::kDestIncrement, {0, 4, -1, -1}, 1, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = dma_machine();
    for (std::uint32_t i = 0; i < 4; ++i) bus->write32(kEwram + 4 * i, 0xB0000000u + i);
    program_dma(*bus, 1, kEwram, kIwram, 2,
                static_cast<std::uint16_t>(dma::kEnable | dma::kVblank | dma::kWord | c.control));
    bus->io.run_timed_dma(1);
    // Without repeat the first run has cleared the enable bit, so this second V-blank must find
    // nothing to do.
    bus->io.run_timed_dma(1);
    for (std::uint32_t i = 0; i < 4; ++i) {
      if (c.placed[i] < 0) continue;
      EXPECT_EQ(bus->read32(kIwram + static_cast<std::uint32_t>(c.placed[i])), 0xB0000000u + i)
          << "word " << i;
    }
    EXPECT_EQ(bus->io.dma.channel(1).runs, c.runs);
    EXPECT_EQ(bus->io.dma.channel(1).destination, kIwram + c.next_destination);
    EXPECT_EQ((control_of(*bus, 1) & dma::kEnable) != 0, c.still_enabled);
  }
}

// One channel per timing plus one that is not enabled. The argument of run_timed_dma picks the
// timing, 1 for V-blank and 2 for H-blank, so two H-blanks and one V-blank must show up as
// separate run counts.
TEST(Dma, TimedTransfersRunTheChannelsOfTheirModeOnly) {
  auto bus = dma_machine();
  program_dma(*bus, 0, kEwram, kIwram, 1, dma::kEnable | dma::kHblank | dma::kRepeat);
  program_dma(*bus, 1, kEwram, kIwram, 1, dma::kEnable | dma::kVblank | dma::kRepeat);
  program_dma(*bus, 2, kEwram, kIwram, 1, dma::kVblank);  // not enabled
  program_dma(*bus, 3, kEwram, kIwram, 1, dma::kEnable | dma::kSpecial | dma::kRepeat);
  bus->io.run_timed_dma(1);
  bus->io.run_timed_dma(2);
  bus->io.run_timed_dma(2);
  bus->io.run_sound_fifo_dma(3);
  EXPECT_EQ(bus->io.dma.channel(0).runs, 2u);
  EXPECT_EQ(bus->io.dma.channel(1).runs, 1u);
  EXPECT_EQ(bus->io.dma.channel(2).runs, 0u);
  EXPECT_EQ(bus->io.dma.channel(3).runs, 0u) << "special timing never fires on channel 3";
}

TEST(Dma, EndOfTransferInterruptIsBitEightPlusTheChannel) {
  for (int channel = 0; channel < 4; ++channel) {
    SCOPED_TRACE(channel);
    auto bus = dma_machine();
    program_dma(*bus, channel, kEwram, kIwram, 1, dma::kEnable | dma::kIrq);
    EXPECT_EQ(bus->io.if_reg(), 1u << (8 + channel));
    // Writing ones to IF acknowledges the pending requests. Without this the flag from the
    // immediate run would still be set and the timed check would pass even if no interrupt had
    // been raised.
    bus->io.write16(0x202, 0xFFFF);
    // Enabling the same channel again is a fresh edge, because the run before it had no repeat and
    // dropped the enable bit.
    program_dma(*bus, channel, kEwram, kIwram, 1, dma::kEnable | dma::kVblank | dma::kIrq);
    bus->io.run_timed_dma(1);
    EXPECT_EQ(bus->io.if_reg(), 1u << (8 + channel)) << "timed";
    bus->io.write16(0x202, 0xFFFF);
    program_dma(*bus, channel, kEwram, kIwram, 1, dma::kEnable);
    EXPECT_EQ(bus->io.if_reg(), 0u) << "without bit 14";
  }
}

TEST(Dma, WithoutADmaBusNothingMovesAndNothingCosts) {
  // Built with no bus to transfer over. The immediate, V-blank and sound paths must all return
  // without counting a run or adding to the stall.
  gba::GbaIo io;
  program_dma(io, 3, kEwram, kIwram, 8, dma::kEnable);
  io.run_timed_dma(1);
  program_dma(io, 1, kEwram, 0x040000A0, 0, dma::kEnable | dma::kSpecial | dma::kWord);
  io.run_sound_fifo_dma(1);
  EXPECT_EQ(io.dma.channel(3).runs + io.dma.channel(1).runs, 0u);
  EXPECT_EQ(io.dma.stall(), 0);
  EXPECT_EQ(io.dma_transfer_cost(kEwram, kIwram, true, 8), 0);
  // The enable bit is cleared at the end of a run. Since none took place, the control reads back
  // just as it was written.
  EXPECT_EQ(io.read16(dma_register(3, 10)), dma::kEnable)
      << "an immediate channel that never ran keeps bit 15";
}

TEST(Dma, DefaultTimingCostsFourPlusTwoPerFurtherUnit) {
  // On a FlatBus n units cost 4 + 2 * (n - 1), so 8 units cost 4 + 14 = 18, and halfwords cost the
  // same as words. A count of 0 here means no units at all, unlike 0 in the count register.
  FlatBus flat;
  gba::GbaIo io(&flat);
  struct Case {
    std::uint32_t count;
    int cost;
  };
  for (const Case c : {Case{0, 0}, Case{1, 4}, Case{2, 6}, Case{8, 18}, Case{0x10000, 4 + 2 * 0xFFFF}}) {
    EXPECT_EQ(io.dma_transfer_cost(0x100, 0x200, false, c.count), c.cost) << c.count;
    EXPECT_EQ(io.dma_transfer_cost(0x100, 0x200, true, c.count), c.cost) << c.count;
  }
}

// A clock as the runtime keeps it: each pass takes its cycles from a
// budget, and once that is used up (or a unit reaches I/O) the devices are
// brought up to date and the budget starts again. What the devices see is
// the clock total at each of those points.
// The devices look at the memory the transfer writes, so each point also
// records a sum of the destination's bytes.
struct ClockLog {
  // Cycles left until the devices are next reached. The members are static because the hooks given
  // to set_dma_clock carry no object with them.
  static inline std::int64_t budget = 0;
  static inline std::int64_t period = 0;
  static inline std::uint64_t total = 0;
  // Holds two entries per point at which the devices were reached: the clock total, then the
  // memory sum.
  static inline std::vector<std::uint64_t> advances;
  static inline gba::GbaBus* bus = nullptr;
  // Word-aligned destination of the transfer. The sum covers 0x1000 bytes around it, from 0x800
  // below up to 0x800 above, so that steps in either direction are seen.
  static inline std::uint32_t watched = 0;
  // Charges one step of the transfer to the clock. catch_up forces the devices up to date even
  // when budget remains.
  static void pass(std::uint32_t cycles, bool catch_up) {
    total += cycles;
    budget -= cycles;
    if (budget <= 0 || catch_up) {
      std::uint64_t sum = 0;
      // Multiplying by 31 before each addition makes the order count: words 1 and 2 give 33, words
      // 2 and 1 give 63. A word in the wrong place changes the sum, which a plain total would
      // miss.
      for (std::uint32_t i = 0; i < 0x1000; i += 4) sum = sum * 31 + bus->read32(watched - 0x800 + i);
      advances.push_back(total);
      advances.push_back(sum);
      // Starts again from the full period; cycles spent beyond the budget are not carried over.
      budget = period;
    }
  }
  // Tells the transfer how many cycles remain before a device is reached, which bounds how many
  // units may be passed in one go.
  static std::int64_t room() { return budget; }
  // Both runs of a case must begin with the same budget and an empty log, or their device points
  // could not be compared.
  static void start(std::int64_t every) {
    budget = period = every;
    total = 0;
    advances.clear();
  }
};

// Units between plain memories whose time reaches no device event pass it in
// one go: the devices are reached at the same clock totals, and the same
// words land, as when every unit passes on its own.
TEST(Dma, ClockedUnitsPassTogetherOnlyWhereNoDeviceIsReached) {
  struct Case {
    const char* what;
    std::uint32_t source;
    std::uint32_t destination;
    std::uint16_t count;
    std::uint16_t control;
  };
  // The hard cases for moving units together. From 0x100 to 0x140 the destination is 16 words
  // ahead, so the 17th word reads what the first one wrote, and a plain block copy would give
  // other bytes. From 0x03FFFF80 the first 32 words stay in IWRAM's page and the last 8 reach I/O.
  // From 0x7F00 the source wraps after 64 words.
  const Case cases[] = {
      {"words from EWRAM to IWRAM", kEwram + 0x100, kIwram + 0x400, 700, dma::kWord},
      {"halfwords to VRAM downwards", kEwram + 0x800, kVram + 0x1000, 333, dma::kDestDecrement},
      {"words from a fixed source", kIwram + 0x40, kEwram + 0x2000, 97, dma::kWord | dma::kSrcFixed},
      {"words across the end of IWRAM's page into I/O", kEwram, 0x03FFFF80, 40, dma::kWord},
      {"halfwords from the BIOS, which DMA cannot read", 0x00000100, kEwram + 0x3000, 40, 0},
      {"words onto themselves upwards, the pattern repeating", kEwram + 0x100, kEwram + 0x140, 200,
       dma::kWord},
      {"halfwords onto themselves downwards", kIwram + 0x400, kIwram + 0x3F0, 300, 0},
      {"words across the mirror of IWRAM", kIwram + 0x7F00, kEwram + 0x1000, 200, dma::kWord},
  };
  for (const Case& c : cases) {
    // A period of 1 brings the devices up after every unit, leaving nothing to batch; 37 lets a
    // few units through between events; 1000 allows long batches.
    for (const std::int64_t every : {1, 37, 1000}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", devices every " << every << " cycles");
      std::vector<std::uint64_t> advances[2];
      std::vector<std::uint8_t> memory[2];
      // Run 0 passes the units one by one and serves as the reference for run 1, which has the
      // room hook. Both start from a new machine with the same contents.
      for (int batched = 0; batched < 2; ++batched) {
        auto bus = dma_machine();
        for (std::uint32_t i = 0; i < 0x4000; ++i) {
          bus->write8(kEwram + i, static_cast<std::uint8_t>(i * 7 + 3));
          bus->write8(kIwram + i, static_cast<std::uint8_t>(i * 5 + 1));
        }
        // Installed after the memories are filled and before program_dma, inside which the whole
        // transfer runs. Leaving the room hook null is what makes run 0 go unit by unit.
        gba::set_dma_clock({[](const gba::GbaIo&) { return true; }, &ClockLog::pass, [] {},
                            batched != 0 ? &ClockLog::room : nullptr});
        ClockLog::start(every);
        ClockLog::bus = bus.get();
        // The log needs its bus and window before the transfer starts, because pass reads memory
        // from the first event on.
        ClockLog::watched = c.destination & ~3u;
        program_dma(*bus, 3, c.source, c.destination, c.count, dma::kEnable | c.control);
        // The clock is not tied to this bus. Left installed, it would be used by later transfers
        // and would read through a bus pointer whose machine is gone.
        gba::set_dma_clock({});
        advances[batched] = ClockLog::advances;
        for (std::uint32_t a : {kEwram, kIwram, kVram})
          for (std::uint32_t i = 0; i < 0x8000; i += 4) {
            const std::uint32_t w = bus->read32(a + i);
            memory[batched].insert(memory[batched].end(),
                                   {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                                    static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)});
          }
        // The low byte of the latch is compared too, since a later read from where DMA cannot read
        // gives the channel's last unit. A batch has to leave the same value behind as single
        // units do.
        memory[batched].push_back(static_cast<std::uint8_t>(bus->io.dma.channel(3).latch));
      }
      EXPECT_EQ(advances[1], advances[0]);
      EXPECT_TRUE(memory[1] == memory[0]) << "the memories after the transfer differ";
      // With a period of 1000 a short transfer may end before the first event, so only the shorter
      // periods must have logged something. This rules out two empty logs comparing equal.
      if (every <= 37) {
        EXPECT_FALSE(advances[0].empty());
      }
    }
  }
}

// The stall is a running total that the three paths add to. Three H-blank units add 4 + 2 * 2 = 8;
// a sound refill adds 4 + 2 * 3 = 10, because it moves four words whatever the count register
// says.
TEST(Dma, EveryPathAddsItsCostToTheStall) {
  FlatBus flat;
  gba::GbaIo io(&flat);
  program_dma(io, 0, 0x1000, 0x2000, 8, dma::kEnable);
  EXPECT_EQ(io.dma.stall(), 18) << "immediate";
  program_dma(io, 1, 0x1000, 0x2000, 3, dma::kEnable | dma::kHblank);
  io.run_timed_dma(2);
  EXPECT_EQ(io.dma.stall(), 18 + 8) << "H-blank";
  program_dma(io, 2, 0x1000, 0x3000, 0, dma::kEnable | dma::kSpecial | dma::kWord);
  io.run_sound_fifo_dma(2);
  EXPECT_EQ(io.dma.stall(), 18 + 8 + 10) << "sound FIFO";
}

TEST(Dma, TransferThatEnablesAnotherChannelRunsItFromInside) {
  auto bus = dma_machine();
  bus->write16(kEwram, dma::kEnable);
  bus->write16(kEwram + 0x100, 0xCAFE);
  // Sets addresses and count but leaves the channel disabled. All it lacks is the enable bit,
  // which channel 3 supplies.
  program_dma(*bus, 0, kEwram + 0x100, kIwram, 1, 0);
  // Channel 3 copies the prepared halfword onto channel 0's control. That write is an enable edge
  // like one from the CPU, so channel 0 runs to its end before channel 3 has finished.
  program_dma(*bus, 3, kEwram, kIo + dma_register(0, 10), 1, dma::kEnable | dma::kDestFixed);
  EXPECT_EQ(bus->read16(kIwram), 0xCAFEu) << "channel 0 ran";
  EXPECT_EQ(bus->io.dma.channel(0).runs, 1u);
  EXPECT_EQ(bus->io.dma.channel(3).runs, 1u);
  EXPECT_EQ(control_of(*bus, 0) & dma::kEnable, 0u);
  EXPECT_EQ(control_of(*bus, 3) & dma::kEnable, 0u);
}

TEST(Dma, TransferThatReenablesARunningChannelEnds) {
  struct Case {
    const char* name;
    int first;
    int second;
  };
  // The first channel's transfer enables the second; the second writes the
  // first's control off and on again while the first is still running.
  for (const Case c :
       {Case{"a channel re-enabling itself", 3, 3}, Case{"two channels enabling each other", 0, 1}}) {
    SCOPED_TRACE(c.name);
    auto bus = dma_machine();
    const std::uint32_t toggle = kEwram + 0x100;
    // Two control values, written in turn to the running channel: the first clears its enable bit,
    // the second sets it, which makes a real rising edge. If that edge started the channel again,
    // the transfers would nest without end.
    bus->write16(toggle, dma::kDestFixed);
    bus->write16(toggle + 2, dma::kEnable | dma::kDestFixed);
    bus->write16(kEwram, dma::kEnable | dma::kDestFixed);
    if (c.first != c.second) {
      // The second channel must be ready first, because programming the first one sets everything
      // off. It is left disabled here; the halfword at kEwram later enables it with a fixed
      // destination, so both of its units hit the same control register.
      program_dma(*bus, c.second, toggle, kIo + dma_register(c.first, 10), 2, 0);
      program_dma(*bus, c.first, kEwram, kIo + dma_register(c.second, 10), 1, dma::kEnable | dma::kDestFixed);
    } else {
      // Here the channel writes both values to its own control during its single run.
      program_dma(*bus, c.first, toggle, kIo + dma_register(c.first, 10), 2, dma::kEnable | dma::kDestFixed);
    }
    EXPECT_EQ(bus->io.dma.channel(c.first).runs, 1u);
    EXPECT_EQ(bus->io.dma.channel(c.second).runs, 1u);
    // The last value written had the enable bit set, yet both channels end disabled: finishing a
    // run without repeat clears the bit after the write.
    EXPECT_EQ(control_of(*bus, c.first) & dma::kEnable, 0u);
    EXPECT_EQ(control_of(*bus, c.second) & dma::kEnable, 0u);
  }
}

// Sound FIFO A at I/O 0x0A0 is stepped by timer 0 (SOUNDCNT_H bit 10 clear)
// and refilled by channel 1.
class SoundFifoDmaTest : public testing::Test {
 protected:
  void SetUp() override {
    bus = dma_machine();
    // Multiples of 0x04030201 give bytes that tell their position. Stored low byte first, word 0
    // plays as 1, 2, 3, 4.
    for (std::uint32_t i = 0; i < 16; ++i) bus->write32(kEwram + 4 * i, 0x04030201u * (i + 1));
    bus->write16(kIo + 0x082, 0x0000);
    // Special timing makes the channel wait, so no word has moved when SetUp ends. The first
    // refill comes from a timer overflow in the test itself.
    program_dma(*bus, 1, kEwram, kIo + 0x0A0, 0,
                dma::kEnable | dma::kSpecial | dma::kWord | dma::kRepeat | dma::kDestFixed);
    // The reload value has to be in place before the timer is enabled, since enabling loads the
    // counter from it.
    bus->write16(kIo + 0x100, 0xFFFF);  // timer 0 overflows every cycle
    bus->write16(kIo + 0x102, 0x0080);
    bus->io.tick_timers(2);  // the start reaches the timer
  }
  const gba::GbaAudio::DirectFifo& fifo_a() { return bus->audio.fifo[0]; }
  // The byte FIFO A plays from the last overflow on.
  std::int8_t sample_a() { return fifo_a().samples[bus->audio.samples_per_event() - 1]; }
  korvane::test::MachineBus bus;
};

TEST_F(SoundFifoDmaTest, TimerOverflowStepsTheShortFifoBeforeRefillingIt) {
  bus->io.tick_timers(1);
  // Stepped while empty it had nothing to play; the refill came after.
  EXPECT_EQ(fifo_a().count, 4u);
  EXPECT_EQ(sample_a(), 0);
  EXPECT_EQ(bus->io.dma.channel(1).runs, 1u);
  EXPECT_EQ(bus->io.dma.channel(1).units, 4u);
  EXPECT_EQ(bus->io.dma.channel(1).source, kEwram + 16);
  EXPECT_EQ(bus->io.dma.channel(1).destination, kIo + 0x0A0);

  // The need for a refill is judged on the words held when the overflow arrives. Here there are
  // four, so none is asked for, although the step leaves three.
  bus->io.tick_timers(1);  // four words held: no refill
  EXPECT_EQ(bus->io.dma.channel(1).runs, 1u);
  EXPECT_EQ(fifo_a().count, 3u);
  EXPECT_EQ(sample_a(), 0x01);

  bus->io.tick_timers(1);  // three words: short again
  EXPECT_EQ(bus->io.dma.channel(1).runs, 2u);
  // The second byte comes from the word already taken out, so the step leaves the count at 3 and
  // the refill brings it to 3 + 4 = 7. A word leaves the count when its first byte plays.
  EXPECT_EQ(fifo_a().count, 7u);
  EXPECT_EQ(sample_a(), 0x02);
  EXPECT_EQ(bus->io.dma.channel(1).source, kEwram + 32);
}

TEST_F(SoundFifoDmaTest, FullFifoTakesNoTransfer) {
  // Eight words from the CPU fill the FIFO. The overflow then takes one out, and the seven left
  // show that nothing was added.
  for (int i = 0; i < 8; ++i) bus->write32(kIo + 0x0A0, 0x11111111u);
  bus->io.tick_timers(1);
  EXPECT_EQ(bus->io.dma.channel(1).runs, 0u);
  EXPECT_EQ(fifo_a().count, 7u);
}

// A refill needs the enable bit, special timing, word units and channel 1 or 2 all at once. The
// failing cases each miss one of these and must leave the run count and the destination at 0.
TEST(SoundFifoDma, OnlyEnabledWordChannelsOneAndTwoWithSpecialTimingMove) {
  struct Case {
    const char* name;
    int channel;
    std::uint16_t control;
    std::uint64_t runs;
  };
  const std::uint16_t fifo = dma::kEnable | dma::kSpecial | dma::kWord;
  const Case cases[] = {
      {"channel 1", 1, fifo, 1},
      {"channel 2", 2, fifo, 1},
      {"halfword units", 1, dma::kEnable | dma::kSpecial, 0},
      {"channel 0", 0, fifo, 0},
      {"channel 3", 3, fifo, 0},
      {"V-blank timing", 1, dma::kEnable | dma::kVblank | dma::kWord, 0},
      {"not enabled", 2, dma::kSpecial | dma::kWord, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlatBus flat;
    // All four source words are equal, because a refill writes them to one address and only the
    // last would remain visible.
    for (std::uint32_t a = 0x1000; a < 0x1010; a += 4) flat.write32(a, 0x12345678);
    gba::GbaIo io(&flat);
    program_dma(io, c.channel, 0x1000, 0x2000, 0, c.control);
    io.run_sound_fifo_dma(c.channel);
    EXPECT_EQ(io.dma.channel(c.channel).runs, c.runs);
    // A refill is four units long although the count register holds 0, which for other transfers
    // would mean the largest count.
    EXPECT_EQ(io.dma.channel(c.channel).units, 4 * c.runs);
    EXPECT_EQ(flat.read32(0x2000), c.runs != 0 ? 0x12345678u : 0u);
  }
}

TEST(SoundFifoDma, RefillKeepsTheDestinationAndStepsOnlyTheSource) {
  struct Case {
    std::uint16_t source_mode;
    // Address of the fourth word, the only one still visible at the unmoving destination. Counting
    // up from 0x1000 it is 0x100C, counting down 0x0FF4. Source mode 3 counts up here, unlike in a
    // V-blank transfer.
    std::uint32_t last_word_from;
    std::uint32_t next_source;
  };
  const Case cases[] = {
      {dma::kSrcIncrement, 0x100C, 0x1010},
      {dma::kSrcDecrement, 0x0FF4, 0x0FF0},
      {dma::kSrcFixed, 0x1000, 0x1000},
      {dma::kSrcMode3, 0x100C, 0x1010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_mode);
    FlatBus flat;
    // Each word holds its own address, and the range extends to both sides of 0x1000, so the word
    // left at the destination tells which way the source went.
    for (std::uint32_t a = 0x0F00; a < 0x1100; a += 4) flat.write32(a, 0xC0000000u + a);
    gba::GbaIo io(&flat);
    // The count of 7 and the incrementing destination are there to be ignored. Repeat is left out
    // to show that a refill keeps the channel enabled without it.
    program_dma(io, 2, 0x1000, 0x2000, 7,
                static_cast<std::uint16_t>(dma::kEnable | dma::kSpecial | dma::kWord | dma::kIrq |
                                           dma::kDestIncrement | c.source_mode));
    io.dma.restore(2, {0, 0x2000, 0, 0});  // a source of 0 falls back to SAD
    io.run_sound_fifo_dma(2);
    EXPECT_EQ(flat.read32(0x2000), 0xC0000000u + c.last_word_from);
    EXPECT_EQ(flat.read32(0x2004), 0u) << "the destination never moves";
    EXPECT_EQ(io.dma.channel(2).source, c.next_source);
    EXPECT_EQ(io.dma.channel(2).destination, 0x2000u);
    EXPECT_EQ(io.read16(dma_register(2, 8)), 7u) << "the count is not looked at";
    EXPECT_NE(io.read16(dma_register(2, 10)) & dma::kEnable, 0u) << "nor the enable bit";
    EXPECT_EQ(io.if_reg(), 1u << 10);
  }
}

// A sound transfer "touches I/O" when a refill as a timer overflow would
// start it now could read a register (its source lies within a refill of
// the I/O page, either way) or write one other than the two FIFOs.
TEST(SoundFifoDma, ATransferTouchesIoWhenARefillCouldReadARegisterOrWriteOneButTheFifos) {
  struct Case {
    const char* name;
    int channel;
    std::uint32_t source;
    std::uint32_t destination;
    std::uint16_t control;
    bool touches;
  };
  const std::uint16_t fifo = dma::kEnable | dma::kSpecial | dma::kWord | dma::kRepeat;
  // A refill is 16 bytes, so a source counts when it, or the address 16 bytes to either side, is
  // in the page 0x04000000 to 0x04FFFFFF. From kIo - 0x10 that reaches kIo; from kIo - 0x14 it
  // stops 4 short. Above, 0x0500000C reaches back to 0x04FFFFFC, while 0x05000010 only gets to
  // 0x05000000. The mask turns 0x14000100 into 0x04000100.
  const Case cases[] = {
      {"EWRAM to FIFO A", 1, kEwram, kIo + 0xA0, fifo, false},
      {"EWRAM to FIFO B", 2, kEwram, kIo + 0xA4, fifo, false},
      {"to IWRAM", 1, kEwram, kIwram, fifo, false},
      {"to another register", 2, kEwram, kIo + 0xA8, fifo, true},
      {"to the register below FIFO A", 1, kEwram, kIo + 0x9C, fifo, true},
      {"from just out of a refill's reach below", 1, kIo - 0x14, kIo + 0xA0, fifo, false},
      {"from a refill below the page", 1, kIo - 0x10, kIo + 0xA0, fifo, true},
      {"from the page", 2, kIo + 0x100, kIo + 0xA4, fifo, true},
      {"from a refill above the page", 1, kIo + 0x0100000C, kIo + 0xA0, fifo, true},
      {"from just out of a refill's reach above", 1, kIo + 0x01000010, kIo + 0xA0, fifo, false},
      {"from the page through the address mask", 1, 0x14000100, kIo + 0xA0, fifo, true},
      {"halfword units", 1, kIo + 0x100, kIo + 0xA0, dma::kEnable | dma::kSpecial, false},
      {"not enabled", 2, kIo + 0x100, kIo + 0xA4, dma::kSpecial | dma::kWord, false},
      {"H-blank timing", 1, kIo + 0x100, kIo + 0xA0, dma::kEnable | dma::kHblank | dma::kWord, false},
      {"channel 3", 3, kIo + 0x100, kIo + 0xA0, fifo, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlatBus flat;
    gba::GbaIo io(&flat);
    program_dma(io, c.channel, c.source, c.destination, 0, c.control);
    EXPECT_EQ(io.dma.sound_transfer_touches_io(), c.touches);
  }

  // Once refills have moved it, the source is the channel's own.
  FlatBus flat;
  gba::GbaIo io(&flat);
  program_dma(io, 1, kEwram, kIo + 0xA0, 0, fifo);
  // SAD still points to EWRAM, which alone would give false. The answer must follow the restored
  // internal source.
  io.dma.restore(1, {kIo - 0x10, kIo + 0xA0, 0, 0});
  EXPECT_TRUE(io.dma.sound_transfer_touches_io());
  io.dma.restore(1, {kIo - 0x14, kIo + 0xA0, 0, 0});
  EXPECT_FALSE(io.dma.sound_transfer_touches_io());
}

TEST(Dma, AnyTimedNamesOnlyEnabledChannelsOfThatTiming) {
  FlatBus flat;
  gba::GbaIo io(&flat);
  // Has the right timing but no enable bit. The sound channel after it is enabled but special, so
  // neither may count as an H-blank channel.
  program_dma(io, 2, kEwram, kIwram, 4, dma::kHblank);
  program_dma(io, 1, kEwram, kIo + 0xA0, 0, dma::kEnable | dma::kSpecial | dma::kWord);
  EXPECT_FALSE(io.dma.any_timed(2)) << "a channel that is not enabled";
  // V-blank and H-blank are asked for separately: this channel must turn the answer for 1 true and
  // leave the one for 2 false.
  program_dma(io, 3, kEwram, kIwram, 4, dma::kEnable | dma::kVblank | dma::kRepeat);
  EXPECT_TRUE(io.dma.any_timed(1));
  EXPECT_FALSE(io.dma.any_timed(2));
  program_dma(io, 2, kEwram, kIwram, 4, dma::kEnable | dma::kHblank | dma::kRepeat);
  EXPECT_TRUE(io.dma.any_timed(2));
}

}  // namespace

// Where DMA cannot read (below EWRAM: the BIOS and the unused space after
// it) a channel gets its own last unit again; before its first, the opcode
// the CPU prefetched.
TEST(Dma, ReadsWhereDmaCannotGiveTheChannelsLastUnit) {
  auto bus = dma_machine();
  // Code running in EWRAM at 0x02000100: its prefetch is the word at +8.
  bus->open_bus_pc = kEwram + 0x100;
  // Selects ARM state, in which the prefetched opcode is two 4-byte instructions ahead of the one
  // being executed.
  bus->open_bus_thumb = false;
  bus->write32(kEwram + 0x108, 0xC0FFEE11);
  program_dma(*bus, 1, 0x01000000, kEwram + 0x200, 1, dma::kEnable | dma::kWord);
  EXPECT_EQ(bus->read32(kEwram + 0x200), 0xC0FFEE11u) << "nothing moved yet: the prefetch";

  bus->write32(kEwram + 0x300, 0xA5A51234);
  // An ordinary readable transfer, run only to give channel 3 a known last unit, 0xA5A51234, for
  // the unreadable sources that follow.
  program_dma(*bus, 3, kEwram + 0x300, kEwram + 0x304, 1, dma::kEnable | dma::kWord);
  struct Case {
    std::uint32_t source;
    const char* what;
  };
  for (const Case& c :
       {Case{0x00000100, "the BIOS"}, Case{0x00004000, "past the BIOS"}, Case{0x01FFFFF0, "page 1"}}) {
    // Cleared before each source, so that the value left by the previous one cannot satisfy the
    // check.
    bus->write32(kEwram + 0x400, 0);
    program_dma(*bus, 3, c.source, kEwram + 0x400, 1, dma::kEnable | dma::kWord);
    EXPECT_EQ(bus->read32(kEwram + 0x400), 0xA5A51234u) << c.what;
  }
  // Channel 1 keeps its own.
  program_dma(*bus, 1, 0x00000000, kEwram + 0x400, 1, dma::kEnable | dma::kWord);
  EXPECT_EQ(bus->read32(kEwram + 0x400), 0xC0FFEE11u);

  // A halfword shows on both halves of the latch.
  bus->write16(kEwram + 0x500, 0xBEEF);
  program_dma(*bus, 3, kEwram + 0x500, kEwram + 0x502, 1, dma::kEnable);
  // The two reads use sources 2 and 0, which fall on different halves of a word. Both must give
  // 0xBEEF, so the word at 0x600 becomes 0xBEEFBEEF; a latch filled in one half only would show up
  // here.
  program_dma(*bus, 3, 0x00000002, kEwram + 0x600, 1, dma::kEnable);
  program_dma(*bus, 3, 0x00000000, kEwram + 0x602, 1, dma::kEnable);
  EXPECT_EQ(bus->read32(kEwram + 0x600), 0xBEEFBEEFu);
}
