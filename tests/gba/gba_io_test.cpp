// The I/O unit's register rules: what each width of write does at each
// offset, the live DISPSTAT and VCOUNT, interrupts, the keypad, the affine
// reference notifications and the state digest.
#include "gba/io/gba_io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "bus_test_support.h"
#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"

namespace {

using korvane::test::make_bus;

constexpr std::uint32_t kIo = 0x04000000;

// Reads the register file itself rather than going through read16, so live flags, the keypad and
// other read-side rules can't hide what a write stored. The low byte comes first: bytes 0x34, 0x12
// give 0x1234.
std::uint16_t stored16(const gba::GbaIo& io, std::uint32_t offset) {
  return static_cast<std::uint16_t>(io.regs[offset] | io.regs[offset + 1] << 8);
}

// Plants a value without running the write rules. Tests need this for registers such as IF, where
// an ordinary write of 0xFFFF would clear the bits instead of setting them.
void put16(gba::GbaIo& io, std::uint32_t offset, std::uint16_t value) {
  io.regs[offset] = static_cast<std::uint8_t>(value);
  io.regs[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void write(gba::GbaIo& io, int width, std::uint32_t offset, std::uint32_t value) {
  switch (width) {
    case 1:
      io.write8(offset, static_cast<std::uint8_t>(value));
      break;
    case 2:
      io.write16(offset, static_cast<std::uint16_t>(value));
      break;
    // Any width other than 1 or 2 is taken as a word, so a mistyped width in a table would
    // silently become a 32-bit write.
    default:
      io.write32(offset, value);
      break;
  }
}

TEST(GbaIo, StartsWithNoKeysTheSoundBiasAtItsResetLevelAndIdentityAffineMatrices) {
  gba::GbaIo io;
  for (std::uint32_t offset = 0; offset < gba::GbaIo::kRegisterFileSize; ++offset) {
    // KEYINPUT, SOUNDBIAS's high byte, and the high byte of BG2PA, BG2PD,
    // BG3PA and BG3PD (1.0 in 8.8 fixed point).
    const bool set = offset == 0x130 || offset == 0x131 || offset == 0x089 || offset == 0x021 ||
                     offset == 0x027 || offset == 0x031 || offset == 0x037;
    if (!set) {
      ASSERT_EQ(io.regs[offset], 0u) << "offset 0x" << std::hex << offset;
    }
  }
  EXPECT_EQ(stored16(io, 0x130), 0x03FFu);
  EXPECT_EQ(stored16(io, 0x088), 0x0200u);
  for (const std::uint32_t offset : {0x020u, 0x026u, 0x030u, 0x036u}) EXPECT_EQ(io.read16(offset), 0x0100u);
  EXPECT_EQ(io.audio, nullptr);
  EXPECT_EQ(io.ppu, nullptr);
  EXPECT_FALSE(io.halted);
}

// One write of one width at one offset; `check` is the halfword of the
// register file that held `before` and is looked at afterwards.
struct WriteCase {
  const char* what;
  int width;
  std::uint32_t offset;
  std::uint16_t before;
  // Held at full width for all rows; write() cuts it down to the row's byte or halfword.
  std::uint32_t value;
  std::uint32_t check;
  std::uint16_t expected;
  bool halts;
};

// Two results worked out. DISPSTAT holding 0x0005 and written with 0xFFFF keeps its low three bits
// and takes the rest, 0xFFF8 | 0x0005 = 0xFFFD. IF holding 0xFFFF and written with the low byte
// 0x81 loses bits 7 and 0, leaving 0xFF7E. Some registers treat a byte differently from a halfword
// at the same offset, so both widths have rows.
const WriteCase kWriteCases[] = {
    {"IF halfword acknowledges the bits written", 2, 0x202, 0xFFFF, 0x0001, 0x202, 0xFFFE, false},
    {"IF low byte acknowledges", 1, 0x202, 0xFFFF, 0x81, 0x202, 0xFF7E, false},
    {"IF high byte acknowledges its own bits", 1, 0x203, 0xFFFF, 0x01, 0x202, 0xFEFF, false},
    {"a word at IE stores IE and acknowledges IF", 4, 0x200, 0xFFFF, 0x00011234, 0x202, 0xFFFE, false},
    {"DISPSTAT halfword keeps the status bits", 2, 0x004, 0x0005, 0xFFFF, 0x004, 0xFFFD, false},
    {"DISPSTAT byte overwrites the status bits", 1, 0x004, 0x0005, 0xF8, 0x004, 0x00F8, false},
    {"SOUNDCNT_H halfword is masked", 2, 0x082, 0x0000, 0xFFFF, 0x082, 0x77FF, false},
    {"SOUNDCNT_H high byte is stored as written", 1, 0x083, 0x0000, 0xFF, 0x082, 0xFF00, false},
    {"a word at SOUNDCNT_L masks its upper half", 4, 0x080, 0x0000, 0xFFFFFFFF, 0x082, 0x77FF, false},
    {"a word at SOUNDCNT_L stores its lower half", 4, 0x080, 0x0000, 0xFFFFFFFF, 0x080, 0xFFFF, false},
    {"other sound registers are stored as written", 2, 0x062, 0x0000, 0xFFFF, 0x062, 0xFFFF, false},
    {"KEYINPUT halfword is ignored", 2, 0x130, 0x03FF, 0x0000, 0x130, 0x03FF, false},
    {"KEYINPUT low byte is ignored", 1, 0x130, 0x03FF, 0x00, 0x130, 0x03FF, false},
    {"KEYINPUT high byte is ignored", 1, 0x131, 0x03FF, 0x00, 0x130, 0x03FF, false},
    {"KEYCNT is plain storage", 2, 0x132, 0x0000, 0xC3FF, 0x132, 0xC3FF, false},
    {"VCOUNT halfword is ignored", 2, 0x006, 0x0000, 0x1234, 0x006, 0x0000, false},
    {"VCOUNT byte lands in the register file", 1, 0x006, 0x0000, 0x12, 0x006, 0x0012, false},
    {"POSTFLG byte keeps bit 0", 1, 0x300, 0x0000, 0xFF, 0x300, 0x0001, false},
    {"HALTCNT byte halts with bit 7 set", 1, 0x301, 0x0000, 0x80, 0x300, 0x8000, true},
    {"HALTCNT byte halts with bit 7 clear", 1, 0x301, 0x0000, 0x00, 0x300, 0x0000, true},
    {"a halfword at POSTFLG writes HALTCNT too and halts", 2, 0x300, 0x0000, 0xFFFF, 0x300, 0xFF01, true},
    {"IME is plain storage", 2, 0x208, 0x0000, 0xFFFF, 0x208, 0xFFFF, false},
    {"a word is split into two halfwords", 4, 0x010, 0x0000, 0xBEEF0123, 0x012, 0xBEEF, false},
};

TEST(GbaIo, WritesFollowTheRuleOfTheirWidthAndOffset) {
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.what);
    // A fresh bus for each row keeps a halt or an unhandled count from leaking into the next one.
    auto bus = make_bus();
    gba::GbaIo& io = bus->io;
    // The planted halfword is the one checked, which need not be the one addressed: the word row
    // at IE writes from 0x200 but looks at IF, at 0x202.
    put16(io, c.check, c.before);
    write(io, c.width, c.offset, c.value);
    EXPECT_EQ(stored16(io, c.check), c.expected);
    EXPECT_EQ(io.halted, c.halts);
    EXPECT_EQ(io.io_unhandled, 0u);
  }
}

TEST(GbaIo, SoundWritesReachTheSoundUnitWithTheirOwnWidth) {
  auto bus = make_bus();
  bus->write16(kIo + 0x082, 0xFFFF);
  EXPECT_EQ(bus->audio.b_timer, 1u) << "the sound unit sees the value before the mask";
  EXPECT_EQ(bus->audio.psg_ratio, 3u);
  bus->write8(kIo + 0x088, 0x34);
  // The byte replaces the low half of the reset level 0x0200, so the sound unit must combine it
  // with the high byte already there.
  EXPECT_EQ(bus->audio.soundbias, 0x0234u);
  bus->write32(kIo + 0x0A0, 0x04030201);
  // One word write leaves a count of 1, so the FIFO takes the word as a single entry even though
  // the register file receives it as two halfwords.
  EXPECT_EQ(bus->audio.fifo[0].count, 1u);
  EXPECT_EQ(stored16(bus->io, 0x0A0), 0x0201u);
}

TEST(GbaIo, WithoutASoundUnitOnlyTheSoundCntHMaskRemains) {
  // A bare GbaIo has a null audio pointer, so these writes also show that the sound path copes
  // with having no unit behind it.
  gba::GbaIo io;
  io.write16(0x082, 0xFFFF);
  io.write16(0x062, 0xFFFF);
  EXPECT_EQ(stored16(io, 0x082), 0x77FFu);
  EXPECT_EQ(stored16(io, 0x062), 0xFFFFu);
}

struct DispstatCase {
  std::uint32_t line, dot;
  std::uint16_t vcount;
  std::uint16_t stored;
  std::uint16_t expected;
};

TEST(GbaIo, DispstatReadsTheLiveFlagsOfTheVideoUnit) {
  const DispstatCase cases[] = {
      {0, 0, 0, 0x0100, 0x0100},                                       // vcount 0 against LYC 1
      {0, 0, 1, 0x0107, 0x0104},                                       // stored status bits are replaced
      {159, 251, 159, 0x0000, 0x0000}, {160, 0, 160, 0x0000, 0x0001},  // V-blank
      {10, 252, 10, 0x0A38, 0x0A3E},                                   // H-blank and V-count match
      {227, 307, 227, 0xE3FF, 0xE3FF},
  };
  for (const DispstatCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << " dot " << c.dot);
    auto machine = std::make_unique<gba::Machine>();
    gba::GbaIo& io = machine->io();
    gba::GbaPpu& ppu = machine->ppu;
    ppu.line = c.line;
    ppu.dot = c.dot;
    ppu.vcount = c.vcount;
    put16(io, 0x004, c.stored);
    EXPECT_EQ(io.read16(0x004), c.expected);
    // A byte read must merge the live flags too, not fall back to the stored byte.
    EXPECT_EQ(io.read8(0x004), c.expected & 0xFF);
    EXPECT_EQ(io.dispstat(), c.stored) << "the accessor gives the stored register";
  }
}

TEST(GbaIo, VcountReadsTheVideoUnitsLine) {
  auto bus = make_bus();
  // Plants a value through the byte path, which does store at VCOUNT, so that a stored answer and
  // a live one can be told apart below.
  bus->io.write8(0x006, 0x55);
  // Without a video unit a byte read gives the register file, a halfword 0.
  EXPECT_EQ(bus->read8(kIo + 0x006), 0x55u);
  EXPECT_EQ(bus->read16(kIo + 0x006), 0u);
  // The stored LYC is 0 and so is the line, yet no match flag appears: without a video unit no
  // status bits are made up.
  EXPECT_EQ(bus->read16(kIo + 0x004), 0u);

  // In a machine the video unit answers.
  auto machine = std::make_unique<gba::Machine>();
  machine->io().write8(0x006, 0x55);
  machine->ppu.vcount = 0xE3;
  machine->ppu.line = 0xE3;
  EXPECT_EQ(machine->bus.read8(kIo + 0x006), 0xE3u);
  EXPECT_EQ(machine->bus.read16(kIo + 0x006), 0xE3u);
  // The word read takes both halves live: VCOUNT 0xE3 on top and DISPSTAT below.
  EXPECT_EQ(machine->bus.read32(kIo + 0x004), 0x00E30001u);
}

TEST(GbaIo, PostflgByteReadsBitZeroOnly) {
  gba::GbaIo io;
  // The halfword splits into 0xFE for POSTFLG, of which bit 0 is 0, and 0xFF for HALTCNT. The halt
  // this causes doesn't stop later register accesses.
  io.write16(0x300, 0xFFFE);
  EXPECT_EQ(io.read8(0x300), 0u);
  io.write16(0x300, 0xFFFF);
  EXPECT_EQ(io.read8(0x300), 1u);
  EXPECT_EQ(io.read16(0x300), 0xFF01u);
  EXPECT_EQ(io.read8(0x301), 0xFFu);
}

TEST(GbaIo, ReadsAreLittleEndianAndNeedNoAlignment) {
  gba::GbaIo io;
  // Makes each byte equal to its own offset, so an expected value spells out the addresses it came
  // from: 0x1211 is byte 0x12 above byte 0x11.
  for (std::uint32_t i = 0; i < 8; ++i) io.regs[0x010 + i] = static_cast<std::uint8_t>(0x10 + i);
  EXPECT_EQ(io.read16(0x011), 0x1211u);
  EXPECT_EQ(io.read32(0x012), 0x15141312u);
  EXPECT_EQ(io.read32(0x3FC), 0u);
  EXPECT_EQ(io.io_unhandled, 0u) << "the last word of the page is inside it";
}

TEST(GbaIo, AccessesPastThePageReadZeroAndAreCounted) {
  auto bus = make_bus();
  gba::GbaIo& io = bus->io;
  io.regs[0x3FF] = 0xAB;
  EXPECT_EQ(io.read8(0x400), 0u);
  // Byte 0x3FF lies inside the page and holds 0xAB, but the access reaches 0x400. It is refused
  // whole, so no part of 0xAB comes back.
  EXPECT_EQ(io.read16(0x3FF), 0u);
  EXPECT_EQ(io.read32(0x3FD), 0u);
  // Adding the width 2 to this offset wraps to 1 in 32 bits, which a plain end-of-access
  // comparison would accept.
  EXPECT_EQ(io.read16(0xFFFFFFFF), 0u) << "an offset at the top of the range must not wrap";
  // A refused access counts once whatever its width: four reads here, three writes next and one
  // read through the bus make 8.
  EXPECT_EQ(io.io_unhandled, 4u);
  io.write8(0x400, 1);
  io.write16(0x3FF, 0xFFFF);
  io.write32(0x3FE, 0xFFFFFFFF);
  EXPECT_EQ(io.io_unhandled, 7u);
  EXPECT_EQ(io.regs[0x3FF], 0xABu) << "a write reaching past the page stores nothing";
  EXPECT_EQ(bus->read32(kIo + 0x400), 0u);
  EXPECT_EQ(io.io_unhandled, 8u);
}

TEST(GbaIo, ByteAtTheCaptureMarkerIsNeitherStoredNorCounted) {
  gba::GbaIo io;
  // Offset 0x410 is past the page just as 0x400 is, so this is an exception to the counting rule
  // and must be tested before the range check rejects it.
  io.write8(0x410, 0x5A);
  EXPECT_EQ(io.io_unhandled, 0u);
}

TEST(GbaIo, InterruptRequestsAccumulateUntilAcknowledged) {
  auto bus = make_bus();
  gba::GbaIo& io = bus->io;
  io.request_irq(0x0001);
  io.request_irq(0x0020);
  EXPECT_EQ(io.if_reg(), 0x0021u);
  EXPECT_EQ(bus->read16(kIo + 0x202), 0x0021u);
  // Writing 0x0020 clears that bit of 0x0021 and leaves bit 0 pending; a plain store would have
  // left 0x0020.
  bus->write16(kIo + 0x202, 0x0020);
  EXPECT_EQ(io.if_reg(), 0x0001u);
}

TEST(GbaIo, InterruptIsPendingOnlyWhenMasterEnabledAndEnabledAndRequested) {
  struct Case {
    std::uint16_t ime, ie, if_bits;
    bool pending;
  };
  // IME counts by bit 0 alone, so 0xFFFE is off and 0x0003 is on. One common bit of IE and IF is
  // enough: 0x2000 & 0x2001 is nonzero in the last row.
  const Case cases[] = {
      {1, 0x0001, 0x0001, true},  {0, 0x0001, 0x0001, false},      {1, 0x0002, 0x0001, false},
      {1, 0x3FFF, 0x0000, false}, {0xFFFE, 0x0001, 0x0001, false}, {0x0003, 0x2000, 0x2001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "IME " << c.ime << " IE " << c.ie << " IF " << c.if_bits);
    gba::GbaIo io;
    io.write16(0x208, c.ime);
    io.write16(0x200, c.ie);
    // IF is raised through request_irq because a register write could only clear bits.
    io.request_irq(c.if_bits);
    EXPECT_EQ(io.irq_pending(), c.pending);
    EXPECT_EQ(io.ime(), c.ime & 1);
    EXPECT_EQ(io.ie(), c.ie);
  }
}

// Which reference-point write a guest access announces: background 2 or 3
// and X or Y, or none.
struct AffineCase {
  int width;
  std::uint32_t offset;
  int bg;  // 0: no notification
  bool is_y;
};

TEST(GbaIo, ReferencePointWritesAreAnnouncedToTheVideoUnit) {
  // X takes offsets 0x028 to 0x02B and Y takes 0x02C to 0x02F for background 2, with background 3
  // sixteen bytes higher. A write to a part of the register is announced as well. The rows with bg
  // 0 sit just outside these ranges or at unrelated registers.
  const AffineCase cases[] = {
      {2, 0x028, 2, false}, {2, 0x02A, 2, false}, {2, 0x02C, 2, true},  {2, 0x02E, 2, true},
      {1, 0x02B, 2, false}, {1, 0x02F, 2, true},  {4, 0x028, 2, false}, {4, 0x02C, 2, true},
      {2, 0x038, 3, false}, {1, 0x03C, 3, true},  {4, 0x03C, 3, true},  {2, 0x026, 0, false},
      {2, 0x030, 0, false}, {1, 0x040, 0, false}, {2, 0x018, 0, false},
  };
  for (const AffineCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " offset 0x" << std::hex << c.offset);
    // The reload flags stay set once raised, so each case needs a machine of its own.
    auto machine = std::make_unique<gba::Machine>();
    gba::GbaIo& io = machine->io();
    const gba::GbaPpu& ppu = machine->ppu;
    write(io, c.width, c.offset, 0x01234567);
    // Checks both backgrounds and both axes, so an announcement sent to the wrong latch fails as
    // surely as a missing one.
    for (int bg = 2; bg <= 3; ++bg) {
      const gba::GbaPpu::AffineReferenceLatch& latch = ppu.affine[bg - 2];
      EXPECT_EQ(latch.reload_x, c.bg == bg && !c.is_y) << "bg " << bg;
      EXPECT_EQ(latch.reload_y, c.bg == bg && c.is_y) << "bg " << bg;
    }
  }
  gba::GbaIo detached;
  detached.write16(0x028, 0x1234);  // no video unit: stored, nobody told
  EXPECT_EQ(stored16(detached, 0x028), 0x1234u);
}

TEST(GbaIo, StateDigestCoversRegistersHaltAndTimerAndDmaState) {
  gba::GbaIo a;
  gba::GbaIo b;
  EXPECT_EQ(a.cosim_hash(), b.cosim_hash());
  const std::uint64_t fresh = a.cosim_hash();
  b.set_keyinput(0x3FE);
  // 0x3FE and 0x3FF differ only in their low byte, so this makes the two register files equal and
  // leaves host_keys as the difference.
  b.regs[0x130] = a.regs[0x130];
  EXPECT_EQ(b.cosim_hash(), fresh) << "the key sources are not machine state of their own";

  // Applies one change to a new GbaIo and compares with the fresh digest, so each expectation
  // depends on its own change alone.
  const auto changed = [&](auto mutate) {
    gba::GbaIo io;
    mutate(io);
    return io.cosim_hash() != fresh;
  };
  EXPECT_TRUE(changed([](gba::GbaIo& io) { io.regs[0x3FF] = 1; }));
  EXPECT_TRUE(changed([](gba::GbaIo& io) { io.halted = true; }));
  EXPECT_TRUE(changed([](gba::GbaIo& io) { io.write16(0x100, 1); })) << "a reload value";
  EXPECT_TRUE(changed([](gba::GbaIo& io) { io.timers.restore(3, {0, 0, 0, 0x100}); }));
  EXPECT_TRUE(changed([](gba::GbaIo& io) { io.dma.restore(3, {0, 0x01000000, 0, 0}); }));
}

TEST(GbaIo, StateTextNamesEveryTimerAndChannelAndStopsAtTheBufferEnd) {
  gba::GbaIo io;
  io.write16(0x200, 0x2001);
  io.write16(0x208, 1);
  // The second and fourth values come out as t1_cnt and t1_acc, and the DMA channel's second value
  // as d3_dst. Distinct values catch swapped fields.
  io.timers.restore(1, {0, 0xBEEF, 0, 0x3F});
  io.dma.restore(3, {0, 0x06001234, 0, 0});
  char text[512];
  const int n = io.cosim_dump(text, sizeof text);
  // A length equal to strlen shows that the text is terminated and that the return value counts
  // characters without the terminator.
  ASSERT_EQ(n, static_cast<int>(std::strlen(text)));
  const std::string s(text);
  // rfind with position 0 matches only at the start, so this fixes the order of the leading fields
  // while leaving the rest free.
  EXPECT_EQ(s.rfind("ie 2001 if 0000 ime 1 dispstat 0000 waitcnt 0000 halted 0 t0_cnt 0000", 0), 0u) << s;
  EXPECT_NE(s.find(" t1_cnt beef t1_rld 0000 t1_ctl 0000 t1_acc 0000003f"), std::string::npos) << s;
  EXPECT_NE(s.find(" d3_src 00000000 d3_dst 06001234\n"), std::string::npos) << s;
  EXPECT_EQ(s.back(), '\n');

  char small[12];
  // Filling with 'x' exposes a missing terminator, which the string comparison would otherwise
  // miss.
  std::memset(small, 'x', sizeof small);
  // Twelve bytes hold 11 characters and the terminator. The result is what was written, unlike
  // snprintf, which returns the length it would have needed.
  EXPECT_EQ(io.cosim_dump(small, sizeof small), 11);
  EXPECT_STREQ(small, "ie 2001 if ");
  EXPECT_EQ(io.cosim_dump(small, 0), 0);
  EXPECT_EQ(io.cosim_dump(nullptr, 64), 0);
}

TEST(GbaIo, NamesItsDmaImplementation) {
  EXPECT_STREQ(gba::dma_ram_implementation(), "LLE (per-unit DMA bus service)");
}

TEST(Keypad, KeyinputCombinesHostAndSynthesizedKeys) {
  auto bus = make_bus();
  gba::GbaIo& io = bus->io;
  io.set_keyinput(0x3FE);
  io.set_synthesized_keyinput(0x3FB);
  // A 0 bit means pressed, so the sources combine by AND: 0x3FE & 0x3FB = 0x3FA, with both keys
  // down.
  EXPECT_EQ(bus->read16(kIo + 0x130), 0x3FAu);
  // Blocking leaves host_keys out of the result without erasing it; the same 0x3FA returns on
  // unblocking with no new set_keyinput.
  io.set_host_keys_blocked(true);
  EXPECT_EQ(bus->read16(kIo + 0x130), 0x3FBu);
  io.set_host_keys_blocked(false);
  EXPECT_EQ(bus->read16(kIo + 0x130), 0x3FAu);
  io.set_synthesized_keyinput(0x3FF);
  EXPECT_EQ(bus->read16(kIo + 0x130), 0x3FEu);
}

TEST(Keypad, KeySourcesKeepTenBits) {
  gba::GbaIo io;
  io.set_keyinput(0xFC0E);
  EXPECT_EQ(io.host_keys, 0x000Eu);
  io.set_synthesized_keyinput(0xF3F7);
  EXPECT_EQ(io.synth_keys, 0x03F7u);
  // The masked sources combine as 0x00E & 0x3F7 = 0x006.
  EXPECT_EQ(io.read16(0x130), 0x0006u);
}

TEST(Keypad, GuestWritesDoNotPressKeys) {
  auto bus = make_bus();
  bus->io.set_keyinput(0x3F0);
  bus->write16(kIo + 0x130, 0x0000);
  bus->write8(kIo + 0x131, 0x00);
  // The lower half would press all ten keys if it were stored, so the word path must drop it as
  // the narrower writes do.
  bus->write32(kIo + 0x130, 0xC3FF0000);
  EXPECT_EQ(bus->read16(kIo + 0x130), 0x3F0u);
  EXPECT_EQ(bus->read16(kIo + 0x132), 0xC3FFu) << "the word's upper half still reaches KEYCNT";
}

}  // namespace
