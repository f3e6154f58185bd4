// Semantics of single interpreted instructions. Encodings come from the
// assembler (checked with arm-none-eabi-objdump), expected values from the
// architecture's rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "interp_test_util.h"

namespace armv4t_test {
namespace {

using armv4t::Cond;
using armv4t::IrOp;
using armv4t::kModeFiq;
using armv4t::kModeIrq;
using armv4t::kModeSupervisor;
using armv4t::kModeSystem;
using armv4t::kModeUser;

// The condition is tested first, so a skipped load makes no bus call at all, costs one cycle and
// changes nothing but r15.
TEST(Interpreter, FailedConditionSkipsTheInstructionBeforeAnyOtherCheck) {
  Rig rig;
  rig.flags(false, true, false, false);
  rig.s.r[0] = 0x1234;
  rig.s.r[1] = kData;
  const CPUState before = rig.s;
  // ldrne r0, [r1]
  EXPECT_EQ(rig.arm(0x15910000), StepResult::Sequential);
  EXPECT_TRUE(rig.bus.calls.empty());
  CPUState want = before;
  // The snapshot was taken before Rig::run placed r15 at the instruction, so the expected state
  // needs the advanced address written in.
  want.r[15] = kCode + 4;
  EXPECT_TRUE(SameState(want, rig.s));
  EXPECT_EQ(rig.cycles, 1u);

  // An undefined encoding under a failed condition is skipped silently ...
  Rig skipped;
  EXPECT_EQ(skipped.arm(0x06000010), StepResult::Sequential);  // EQ with Z clear
  EXPECT_EQ(skipped.s.r[15], kCode + 4);
  // ... and reported untouched when it would execute.
  Rig undefined;
  undefined.s.r[3] = 77;
  // Rig::run sets r15 to this same address. Setting it before the snapshot lets the two states
  // compare equal when the step leaves r15 in place.
  undefined.s.r[15] = kCode;
  const CPUState undefined_before = undefined.s;
  EXPECT_EQ(undefined.arm(0xE6000010), StepResult::Undefined);
  EXPECT_TRUE(SameState(undefined_before, undefined.s));
  EXPECT_EQ(undefined.cycles, 1u);

  Rig thumb;
  thumb.flags(false, false, false, false);
  EXPECT_EQ(thumb.thumb(0xD0FE), StepResult::Sequential);  // beq . with Z clear
  EXPECT_EQ(thumb.s.r[15], kCode + 2);
}

// For software interrupts, undefined operations and operations it does not carry out, the step
// returns a result code and leaves r15 at the instruction, so the caller can still act on that
// address. The cycle count is written even then: 3 for swi and 1 for the others.
TEST(Interpreter, ReportsWhatItLeavesToTheCallerWithoutChangingState) {
  struct Case {
    const char* what;
    Instr in;
    StepResult result;
    uint32_t cycles;
  };
  // Builds records that the decoders do not produce. The condition is set to always so that the
  // step gets past the condition check and reaches the operation.
  auto record = [](IrOp op) {
    Instr in{};
    in.address = kCode;
    in.cond = Cond::AL;
    in.op = op;
    return in;
  };
  const Case cases[] = {
      {"operation 0 without the undefined flag", record(IrOp::UND), StepResult::NotImplemented, 1},
      {"blx", record(IrOp::BLX), StepResult::NotImplemented, 1},
      {"an operation value past the table", record(static_cast<IrOp>(44)), StepResult::NotImplemented, 1},
      {"arm swi", ArmDecoder::decode(0xEF000000, kCode), StepResult::Swi, 3},
      {"thumb swi", ThumbDecoder::decode(0xDF05, kCode), StepResult::Swi, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.s.r[0] = 5;
    rig.s.r[14] = 0x08000001;
    rig.s.cpsr.c = true;
    rig.s.r[15] = kCode;
    // Both copies of the Thumb state must match the record, as Rig::run would arrange; this test
    // calls the step directly to keep its snapshot exact.
    rig.s.thumb = rig.s.cpsr.t = c.in.thumb;
    const CPUState before = rig.s;
    EXPECT_EQ(Interpreter::step(rig.s, rig.bus, c.in, &rig.cycles), c.result);
    EXPECT_TRUE(SameState(before, rig.s));
    EXPECT_EQ(rig.cycles, c.cycles);
    EXPECT_TRUE(rig.bus.calls.empty());
  }
}

// The signed conditions compare N with V. GE passes at 0x9, where both are set, and fails at 0x8,
// where they differ; GT also needs Z clear and LE is its opposite. HI needs C set and Z clear, so
// 0x6 fails it and passes LS. NV fails even with all four flags set.
TEST(Interpreter, ConditionsReadTheFlagsAsTheArchitectureDefines) {
  struct Case {
    Cond cond;
    uint32_t nzcv;  // N8 Z4 C2 V1
    bool passes;
  };
  const Case cases[] = {
      {Cond::EQ, 0x4, true},  {Cond::NE, 0x4, false}, {Cond::CS, 0x2, true},  {Cond::CC, 0x2, false},
      {Cond::MI, 0x8, true},  {Cond::PL, 0x8, false}, {Cond::VS, 0x1, true},  {Cond::VC, 0x1, false},
      {Cond::HI, 0x2, true},  {Cond::HI, 0x6, false}, {Cond::LS, 0x0, true},  {Cond::LS, 0x6, true},
      {Cond::LS, 0x2, false}, {Cond::GE, 0x9, true},  {Cond::GE, 0x8, false}, {Cond::LT, 0x1, true},
      {Cond::LT, 0x9, false}, {Cond::GT, 0x0, true},  {Cond::GT, 0x4, false}, {Cond::GT, 0x8, false},
      {Cond::LE, 0x4, true},  {Cond::LE, 0x8, true},  {Cond::LE, 0x9, false}, {Cond::AL, 0x0, true},
      {Cond::NV, 0xF, false},
  };
  for (const Case& c : cases) {
    const armv4t::CPSR p = armv4t::unpack_cpsr(c.nzcv << 28);
    EXPECT_EQ(Interpreter::cond_passes(c.cond, p), c.passes)
        << "cond " << static_cast<int>(c.cond) << " nzcv 0x" << std::hex << c.nzcv;
  }
}

// The step reads the flags from the register file in its own way; every
// condition under every combination of flags (set field by field, with the
// other status bits set around them) must decide as the rule does.
TEST(Interpreter, StepsTestTheirConditionAgainstEveryFlagCombination) {
  for (uint32_t nzcv = 0; nzcv < 16; ++nzcv) {
    // Condition 15 is left out: the loop covers the fourteen flag tests and always. The expected
    // answer comes from cond_passes, which the table above pins separately.
    for (uint32_t cond = 0; cond < 15; ++cond) {
      Rig rig;
      rig.flags((nzcv & 8) != 0, (nzcv & 4) != 0, (nzcv & 2) != 0, (nzcv & 1) != 0);
      // The interrupt masks are set so that a flag test reading a neighbouring status bit would
      // give a wrong decision.
      rig.s.cpsr.i = true;
      rig.s.cpsr.f = true;
      rig.s.r[0] = 0;
      // mov<cond> r0, #1
      rig.arm(cond << 28 | 0x03A00001);
      // The instruction has no S bit, so the flags after the step are still those it was tested
      // against, and cond_passes can be asked afterwards.
      const bool passes = Interpreter::cond_passes(static_cast<Cond>(cond), rig.s.cpsr);
      EXPECT_EQ(rig.s.r[0], passes ? 1u : 0u) << "cond " << cond << " nzcv 0x" << std::hex << nzcv;
      EXPECT_EQ(rig.nzcv(), nzcv);
    }
  }
}

// An immediate amount of zero is special: LSL keeps value and carry, LSR and ASR mean 32, and ROR
// means RRX, which turns 3 with C set into 0x80000001 and shifts a 1 out. A register amount uses
// its low byte, and zero there keeps the carry for any shift type. ROR by 36 acts as ROR by 4,
// taking 0x10 to 1 with carry clear, while ROR by 32 keeps the value and copies bit 31 into C.
TEST(Interpreter, ShifterGivesValueAndCarryForImmediateAndRegisterAmounts) {
  struct Case {
    const char* text;
    uint32_t word;
    uint32_t r1;
    uint32_t r2;
    bool c_in;
    uint32_t result;
    bool c_out;
  };
  const Case cases[] = {
      {"movs r0, r1 keeps C", 0xE1B00001, 0x80000001, 0, true, 0x80000001, true},
      {"movs r0, r1 keeps clear C", 0xE1B00001, 0x80000001, 0, false, 0x80000001, false},
      {"lsls #1", 0xE1B00081, 0x80000001, 0, false, 0x00000002, true},
      {"lsrs #32", 0xE1B00021, 0x80000000, 0, false, 0, true},
      {"asrs #32", 0xE1B00041, 0x80000000, 0, false, 0xFFFFFFFF, true},
      {"rors #8", 0xE1B00461, 0x00000080, 0, false, 0x80000000, true},
      {"rrxs", 0xE1B00061, 0x00000003, 0, true, 0x80000001, true},
      {"lsls by 0", 0xE1B00211, 0x80000001, 0, true, 0x80000001, true},
      {"lsls by 256 uses the low byte only", 0xE1B00211, 0x80000001, 0x100, false, 0x80000001, false},
      {"lsls by 1", 0xE1B00211, 0x80000001, 1, false, 0x00000002, true},
      {"lsls by 32", 0xE1B00211, 0x00000001, 32, false, 0, true},
      {"lsls by 33", 0xE1B00211, 0xFFFFFFFF, 33, true, 0, false},
      {"lsrs by 32", 0xE1B00231, 0x80000000, 32, false, 0, true},
      {"lsrs by 33", 0xE1B00231, 0xFFFFFFFF, 33, true, 0, false},
      {"asrs by 40", 0xE1B00251, 0x80000000, 40, false, 0xFFFFFFFF, true},
      {"asrs by 32 positive", 0xE1B00251, 0x7FFFFFFF, 32, true, 0, false},
      {"rors by 4", 0xE1B00271, 0x0000000F, 4, false, 0xF0000000, true},
      {"rors by 32", 0xE1B00271, 0x80000001, 32, false, 0x80000001, true},
      {"rors by 36", 0xE1B00271, 0x00000010, 36, true, 0x00000001, false},
      {"movs #0x80000000 (rotated)", 0xE3B00102, 0, 0, false, 0x80000000, true},
      {"movs #0xff (unrotated)", 0xE3B000FF, 0, 0, true, 0xFF, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rig rig;
    // V starts set, so the last check below would catch a logical operation that clears it.
    rig.flags(false, false, c.c_in, true);
    rig.s.r[1] = c.r1;
    rig.s.r[2] = c.r2;
    EXPECT_EQ(rig.arm(c.word), StepResult::Sequential);
    EXPECT_EQ(rig.s.r[0], c.result);
    EXPECT_EQ(rig.s.cpsr.c, c.c_out);
    // N and Z are derived from the expected result, so the table needs a column for the carry
    // alone.
    EXPECT_EQ(rig.s.cpsr.n, (c.result >> 31) != 0);
    EXPECT_EQ(rig.s.cpsr.z, c.result == 0);
    EXPECT_TRUE(rig.s.cpsr.v);  // logical operations leave V alone
  }
}

// C after a subtraction means no borrow: 5 - 5 sets it and 0 - 1 clears it. SBC and RSC take away
// one more when C is clear, so 5 - 5 gives 0xFFFFFFFF. V marks a signed result out of range:
// 0x80000000 - 1 gives 0x7FFFFFFF with C and V, which is 0x3. In the CMN row the two sign bits
// cancel to zero with carry and overflow, hence 0x7.
TEST(Interpreter, ArithmeticSetsCarryAsNoBorrowAndSignedOverflow) {
  struct Case {
    const char* text;
    uint32_t word;
    uint32_t r1;
    uint32_t r2;
    bool c_in;
    uint32_t r0;
    uint32_t nzcv;
  };
  const Case cases[] = {
      {"adds carries out", 0xE0910002, 0xFFFFFFFF, 1, false, 0, 0x6},
      {"adds overflows", 0xE0910002, 0x7FFFFFFF, 1, false, 0x80000000, 0x9},
      {"adcs adds the carry", 0xE0B10002, 0xFFFFFFFF, 0, true, 0, 0x6},
      {"adcs overflows through the carry", 0xE0B10002, 0x7FFFFFFF, 0, true, 0x80000000, 0x9},
      {"subs equal has no borrow", 0xE0510002, 5, 5, false, 0, 0x6},
      {"subs borrows", 0xE0510002, 0, 1, true, 0xFFFFFFFF, 0x8},
      {"subs overflows", 0xE0510002, 0x80000000, 1, false, 0x7FFFFFFF, 0x3},
      {"sbcs subtracts not carry", 0xE0D10002, 5, 5, false, 0xFFFFFFFF, 0x8},
      {"sbcs with carry set", 0xE0D10002, 5, 5, true, 0, 0x6},
      {"rsbs reverses", 0xE0710002, 1, 0, true, 0xFFFFFFFF, 0x8},
      {"rscs subtracts not carry", 0xE0F10002, 0, 0, false, 0xFFFFFFFF, 0x8},
      {"rscs with carry set", 0xE0F10002, 0, 0, true, 0, 0x6},
      {"cmn writes nothing", 0xE1710002, 0x80000000, 0x80000000, false, 0xAAAA, 0x7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rig rig;
    rig.flags(false, false, c.c_in, false);
    // The marker shows that CMN leaves its destination field alone; in the other rows the result
    // replaces it.
    rig.s.r[0] = 0xAAAA;
    rig.s.r[1] = c.r1;
    rig.s.r[2] = c.r2;
    EXPECT_EQ(rig.arm(c.word), StepResult::Sequential);
    EXPECT_EQ(rig.s.r[0], c.r0);
    EXPECT_EQ(rig.nzcv(), c.nzcv);
  }
}

// ARM code reads r15 as its address + 8, or + 12 when the shift amount comes from a register.
// Thumb reads address + 4, and the immediate form of ADD clears the low two bits first: 0x08000102
// + 4 = 0x08000106, aligned to 0x08000104, plus 4 is 0x08000108. The register form adds 0x08000106
// as it is.
TEST(Interpreter, PcReadsAheadByOperandKind) {
  struct Case {
    const char* text;
    bool thumb;
    uint32_t at;
    uint32_t encoding;
    uint32_t r0;
  };
  const Case cases[] = {
      {"arm first operand", false, kCode, 0xE28F0000, kCode + 8},                    // add r0, pc, #0
      {"arm first operand, register shift", false, kCode, 0xE08F0211, kCode + 12},   // add r0, pc, r1, lsl r2
      {"arm second operand, register shift", false, kCode, 0xE081021F, kCode + 12},  // add r0, r1, pc, lsl r2
      {"thumb add pc immediate aligns", true, 0x08000102, 0xA001, 0x08000108},       // add r0, pc, #4
      {"thumb add pc register does not align", true, 0x08000102, 0x4478, 0x08000106},  // add r0, pc
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rig rig;
    // With r0, r1 and r2 at zero the sum is just the value read from r15.
    rig.s.r[0] = 0;
    rig.s.r[1] = 0;
    rig.s.r[2] = 0;
    EXPECT_EQ(c.thumb ? rig.thumb(static_cast<uint16_t>(c.encoding), c.at) : rig.arm(c.encoding, c.at),
              StepResult::Sequential);
    EXPECT_EQ(rig.s.r[0], c.r0);
  }

  // Transfer bases read ahead, offset registers read the address itself,
  // and a stored r15 is the address + 12.
  Rig arm_load;
  arm_load.bus.poke32(kCode + 8, 0x600D);
  arm_load.arm(0xE59F0000);  // ldr r0, [pc, #0]
  EXPECT_EQ(arm_load.s.r[0], 0x600Du);

  Rig thumb_load;
  // The literal address is aligned before the offset is added, so the word lies at 0x08000108 and
  // not at 0x0800010A.
  thumb_load.bus.poke32(0x08000108, 0x7E57);
  thumb_load.thumb(0x4801, 0x08000102);  // ldr r0, [pc, #4]
  EXPECT_EQ(thumb_load.s.r[0], 0x7E57u);

  Rig offset;
  offset.s.r[1] = 0x40;
  // The word is placed at r1 plus the bare instruction address. Reading r15 as address + 8 here
  // would load from a different word.
  offset.bus.poke32(kCode + 0x40, 0x0FF5);
  offset.arm(0xE791000F);  // ldr r0, [r1, pc]
  EXPECT_EQ(offset.s.r[0], 0x0FF5u);

  Rig store;
  store.s.r[1] = kData;
  store.arm(0xE581F000);  // str pc, [r1]
  EXPECT_EQ(store.bus.peek32(kData), kCode + 12);

  Rig reader;
  reader.s.r[4] = 99;
  const Instr arm_in = ArmDecoder::decode(0xE1A00000, kCode);
  const Instr thumb_in = ThumbDecoder::decode(0x46C0, kCode);
  // The reader's own r15 is still zero, so the value for register 15 must come from the address in
  // the record.
  EXPECT_EQ(Interpreter::read_reg(reader.s, 15, arm_in), kCode + 8);
  EXPECT_EQ(Interpreter::read_reg(reader.s, 15, thumb_in), kCode + 4);
  EXPECT_EQ(Interpreter::read_reg(reader.s, 4, arm_in), 99u);
}

// A misaligned word load reads the aligned word and rotates it right by 8 bits for each byte of
// misalignment, so + 1 turns 0xC433A211 into 0x11C433A2. An odd LDRH rotates the zero-extended
// halfword in 32 bits, which sends its low byte to the top. An odd LDRSH becomes a sign-extended
// byte read at the odd address itself.
TEST(Interpreter, LoadsRotateMisalignedWordsAndHalfwords) {
  struct Case {
    const char* text;
    uint32_t word;
    uint32_t offset;
    uint32_t r0;
    BusCall access;
  };
  // Memory at kData: 11 a2 33 c4.
  constexpr uint32_t kWord = 0xC433A211;
  const Case cases[] = {
      {"ldr aligned", 0xE5910000, 0, kWord, Rd(BusOp::Read32, kData, kWord)},
      {"ldr +1 rotates by 8", 0xE5910000, 1, 0x11C433A2, Rd(BusOp::Read32, kData, kWord)},
      {"ldr +2 rotates by 16", 0xE5910000, 2, 0xA211C433, Rd(BusOp::Read32, kData, kWord)},
      {"ldr +3 rotates by 24", 0xE5910000, 3, 0x33A211C4, Rd(BusOp::Read32, kData, kWord)},
      {"ldrh even", 0xE1D100B0, 2, 0xC433, Rd(BusOp::Read16, kData + 2, 0xC433)},
      {"ldrh odd rotates within 32 bits", 0xE1D100B0, 1, 0x110000A2, Rd(BusOp::Read16, kData, 0xA211)},
      {"ldrsh even", 0xE1D100F0, 0, 0xFFFFA211, Rd(BusOp::Read16, kData, 0xA211)},
      {"ldrsh odd is the signed byte", 0xE1D100F0, 1, 0xFFFFFFA2, Rd(BusOp::Read8, kData + 1, 0xA2)},
      {"ldrsh at +3", 0xE1D100F0, 3, 0xFFFFFFC4, Rd(BusOp::Read8, kData + 3, 0xC4)},
      {"ldrsb", 0xE1D100D0, 1, 0xFFFFFFA2, Rd(BusOp::Read8, kData + 1, 0xA2)},
      {"ldrsb positive", 0xE1D100D0, 2, 0x33, Rd(BusOp::Read8, kData + 2, 0x33)},
      {"ldrb", 0xE5D10000, 3, 0xC4, Rd(BusOp::Read8, kData + 3, 0xC4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rig rig;
    rig.bus.poke32(kData, kWord);
    // The encodings have a zero offset, so the base alone carries the misalignment.
    rig.s.r[1] = kData + c.offset;
    EXPECT_EQ(rig.arm(c.word), StepResult::Sequential);
    EXPECT_EQ(rig.s.r[0], c.r0);
    // The log must hold one access of the right width and address. The register value alone could
    // not tell a byte read from a halfword read that was shifted afterwards.
    EXPECT_EQ(rig.bus.accesses(), std::vector<BusCall>{c.access});
  }
}

// Unlike loads, misaligned stores do not rotate: STR at + 1 writes the register unchanged to the
// aligned word. STRH at + 3 drops bit 0 and goes to + 2, and STRB writes the low byte where it is
// told.
TEST(Interpreter, StoresAlignWordsAndHalfwordsButNotBytes) {
  struct Case {
    const char* text;
    uint32_t word;
    uint32_t offset;
    BusCall access;
  };
  const Case cases[] = {
      {"str", 0xE5810000, 1, Wr(BusOp::Write32, kData, 0x8899AABB)},
      {"strh", 0xE1C100B0, 3, Wr(BusOp::Write16, kData + 2, 0xAABB)},
      {"strb", 0xE5C10000, 3, Wr(BusOp::Write8, kData + 3, 0xBB)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rig rig;
    rig.s.r[0] = 0x8899AABB;
    rig.s.r[1] = kData + c.offset;
    EXPECT_EQ(rig.arm(c.word), StepResult::Sequential);
    EXPECT_EQ(rig.bus.accesses(), std::vector<BusCall>{c.access});
  }
}

// Pre-indexing accesses base plus offset, while post-indexing accesses the old base and then
// updates it. When the load's destination is also the base, the loaded value wins over the
// writeback. For the scaled row the offset is 3 << 2 = 12, taken away from the base.
TEST(Interpreter, SingleTransferAddressingAndWriteback) {
  struct Case {
    const char* text;
    uint32_t word;
    uint32_t r2;
    uint32_t address;
    uint32_t r1_after;  // kData-relative writeback, or the loaded value
  };
  constexpr uint32_t kLoaded = 0x5A5A0001;
  const Case cases[] = {
      {"post-indexed writes back base + offset", 0xE4910004, 0, kData, kData + 4},
      {"pre-indexed with writeback", 0xE5B10004, 0, kData + 4, kData + 4},
      {"load into the base keeps the loaded value", 0xE5B11004, 0, kData + 4, kLoaded},
      {"scaled register subtracted, no writeback", 0xE7110102, 3, kData - 12, kData},
      {"lsr #32 offset is 0", 0xE7910022, 0x7FFFFFFF, kData, kData},
      {"asr #32 offset is the sign fill", 0xE7910042, 0x80000000, kData - 1, kData},
      {"rrx offset takes the carry", 0xE7910062, 0, kData + 0x80000000, kData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rig rig;
    // C starts set for two reasons: RRX moves it into bit 31 of the offset, and the shifts whose
    // carry out would be 0 would visibly clear it if they wrote the flag.
    rig.flags(false, false, true, false);
    rig.s.r[1] = kData;
    rig.s.r[2] = c.r2;
    // The ASR row computes kData - 1, so the word actually read is the aligned one at kData - 4.
    rig.bus.poke32(c.address & ~3u, kLoaded);
    EXPECT_EQ(rig.arm(c.word), StepResult::Sequential);
    ASSERT_EQ(rig.bus.accesses().size(), 1u);
    EXPECT_EQ(rig.bus.accesses()[0].addr, c.address & ~3u);
    EXPECT_EQ(rig.s.r[1], c.r1_after);
    EXPECT_TRUE(rig.s.cpsr.c);  // the offset shifter never sets the flag
  }

  // A load into r15 branches to the word-aligned value.
  Rig rig;
  rig.s.r[1] = kData;
  rig.bus.poke32(kData, 0x08000207);
  EXPECT_EQ(rig.arm(0xE591F000), StepResult::Branch);  // ldr pc, [r1]
  EXPECT_EQ(rig.s.r[15], 0x08000204u);
  // Bit 0 of the loaded word does not switch to Thumb; on this architecture LDR into r15 stays in
  // ARM state.
  EXPECT_FALSE(rig.s.thumb);
}

TEST(Interpreter, StmStoresTheOldBaseOnlyWhenItIsTheLowestRegister) {
  Rig lowest;
  lowest.s.r[0] = kData;
  lowest.s.r[1] = 7;
  lowest.arm(0xE8A00003);  // stmia r0!, {r0, r1}
  EXPECT_EQ(lowest.bus.peek32(kData), kData);
  EXPECT_EQ(lowest.bus.peek32(kData + 4), 7u);
  EXPECT_EQ(lowest.s.r[0], kData + 8);

  // By the time the second register is stored, the base already holds its written-back value, so
  // r1 goes out as kData + 8.
  Rig later;
  later.s.r[0] = 5;
  later.s.r[1] = kData;
  later.arm(0xE8A10003);  // stmia r1!, {r0, r1}
  EXPECT_EQ(later.bus.peek32(kData), 5u);
  EXPECT_EQ(later.bus.peek32(kData + 4), kData + 8);
  EXPECT_EQ(later.s.r[1], kData + 8);

  // In a load with the base in its list, the value from memory stays and the writeback to kData +
  // 8 is lost.
  Rig load;
  load.s.r[0] = kData;
  load.bus.poke32(kData, 0x111);
  load.bus.poke32(kData + 4, 0x222);
  load.arm(0xE8B00003);  // ldmia r0!, {r0, r1}
  EXPECT_EQ(load.s.r[0], 0x111u);
  EXPECT_EQ(load.s.r[1], 0x222u);

  Rig pc;
  pc.s.r[0] = kData;
  pc.s.r[1] = 1;
  pc.arm(0xE8808002);  // stmia r0, {r1, pc}
  EXPECT_EQ(pc.bus.peek32(kData + 4), kCode + 12);
  EXPECT_EQ(pc.s.r[15], kCode + 4);
}

// Registers go to memory in ascending order at ascending addresses, also in the decrementing
// modes; only the start differs. With two registers, decrement after starts at b - 8 + 4 = b - 4
// and decrement before at b - 8, and both leave the base at b - 8.
TEST(Interpreter, BlockTransferAddressesFollowTheFourModes) {
  struct Case {
    const char* text;
    uint32_t word;
    uint32_t first;
    uint32_t final_base;
  };
  constexpr uint32_t b = kData + 0x10;
  const Case cases[] = {
      {"increment after", 0xE8A00006, b, b + 8},
      {"increment before", 0xE9A00006, b + 4, b + 8},
      {"decrement after", 0xE8200006, b - 4, b - 8},
      {"decrement before", 0xE9200006, b - 8, b - 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rig rig;
    rig.s.r[0] = b;
    rig.s.r[1] = 0xA;
    rig.s.r[2] = 0xB;
    EXPECT_EQ(rig.arm(c.word), StepResult::Sequential);
    const std::vector<BusCall> want = {Wr(BusOp::Write32, c.first, 0xA),
                                       Wr(BusOp::Write32, c.first + 4, 0xB)};
    EXPECT_EQ(rig.bus.accesses(), want);
    EXPECT_EQ(rig.s.r[0], c.final_base);
  }

  // Word accesses of a block go to the aligned address and are not rotated.
  Rig rig;
  // The misaligned base must read from kData and kData + 4 with the words intact, where a single
  // LDR at + 2 would rotate by 16.
  rig.s.r[0] = kData + 2;
  rig.bus.poke32(kData, 0x11223344);
  rig.bus.poke32(kData + 4, 0x55667788);
  rig.arm(0xE890000C);  // ldmia r0, {r2, r3}
  EXPECT_EQ(rig.s.r[2], 0x11223344u);
  EXPECT_EQ(rig.s.r[3], 0x55667788u);
}

// An empty list still moves one word, that of r15, but the base steps by 16 * 4 = 0x40 bytes as if
// the list were full. Writeback remains optional, as the second load shows.
TEST(Interpreter, EmptyListMovesThePcAloneAndStepsTheBaseBySixteenWords) {
  Rig load;
  load.s.r[0] = kData;
  load.bus.poke32(kData, 0x08000303);
  EXPECT_EQ(load.arm(0xE8B00000), StepResult::Branch);  // ldmia r0!, {}
  EXPECT_EQ(load.s.r[15], 0x08000302u);                 // bit 0 cleared only
  EXPECT_EQ(load.s.r[0], kData + 0x40);

  Rig no_writeback;
  no_writeback.s.r[0] = kData;
  no_writeback.bus.poke32(kData, 0x08000300);
  EXPECT_EQ(no_writeback.arm(0xE8900000), StepResult::Branch);  // ldmia r0, {}
  EXPECT_EQ(no_writeback.s.r[15], 0x08000300u);
  EXPECT_EQ(no_writeback.s.r[0], kData);

  Rig store;
  // Decrementing by the full 0x40 puts the single store at kData, the lowest address of the
  // imagined block, and the base ends there too.
  store.s.r[0] = kData + 0x40;
  EXPECT_EQ(store.arm(0xE9200000), StepResult::Sequential);  // stmdb r0!, {}
  EXPECT_EQ(store.bus.accesses(), std::vector<BusCall>{Wr(BusOp::Write32, kData, kCode + 12)});
  EXPECT_EQ(store.s.r[0], kData);

  // Thumb stores the word-aligned address + 4, plus 4.
  Rig thumb;
  thumb.s.r[0] = kData;
  EXPECT_EQ(thumb.thumb(0xC000, 0x08000102), StepResult::Sequential);  // stmia r0!, {}
  EXPECT_EQ(thumb.bus.peek32(kData), 0x08000108u);
  EXPECT_EQ(thumb.s.r[0], kData + 0x40);
  EXPECT_EQ(armv4t::stm_pc_store_value(thumb.s, ThumbDecoder::decode(0xC000, 0x08000102)), 0x08000108u);
  // Both halfwords of one word give the same stored value, since the address is aligned before the
  // additions.
  EXPECT_EQ(armv4t::stm_pc_store_value(thumb.s, ThumbDecoder::decode(0xC000, 0x08000100)), 0x08000108u);
}

// Bank slot 0 belongs to User and System, 1 to FIQ, 2 to IRQ and 3 to Supervisor. A block transfer
// with the caret and no r15 loaded uses the User registers: in a mode with its own r13 and r14
// these sit in slot 0, and the visible registers must stay out of it.
TEST(Interpreter, UserBankTransfersReachTheUserRegisters) {
  Rig irq(kModeIrq);
  irq.s.r[0] = kData;
  irq.s.r[13] = 0x1111;
  irq.s.r[14] = 0x2222;
  irq.s.r13_bank[0] = 0xAAAA;
  irq.s.r14_bank[0] = 0xBBBB;
  irq.arm(0xE8C06000);  // stmia r0, {r13, r14}^
  EXPECT_EQ(irq.bus.peek32(kData), 0xAAAAu);
  EXPECT_EQ(irq.bus.peek32(kData + 4), 0xBBBBu);

  Rig fiq(kModeFiq);
  fiq.s.r[0] = kData;
  fiq.s.r[8] = 0xF8;
  fiq.s.r[13] = 0xFD;
  fiq.bus.poke32(kData, 0x808);
  fiq.bus.poke32(kData + 4, 0xD0D);
  fiq.arm(0xE8D02100);  // ldmia r0, {r8, r13}^
  // FIQ has its own r8 to r12 as well, so the loaded r8 goes to the saved User copy and the
  // visible 0xF8 survives.
  EXPECT_EQ(fiq.s.r8_r12_usr[0], 0x808u);
  EXPECT_EQ(fiq.s.r13_bank[0], 0xD0Du);
  EXPECT_EQ(fiq.s.r[8], 0xF8u);
  EXPECT_EQ(fiq.s.r[13], 0xFDu);

  // In IRQ mode r8 is shared with User, so it is the visible one.
  Rig irq_load(kModeIrq);
  irq_load.s.r[0] = kData;
  irq_load.bus.poke32(kData, 0x808);
  irq_load.bus.poke32(kData + 4, 0xD0D);
  irq_load.arm(0xE8D02100);
  EXPECT_EQ(irq_load.s.r[8], 0x808u);
  EXPECT_EQ(irq_load.s.r13_bank[0], 0xD0Du);

  // System mode already shows the User registers, so the load must go to the visible r13 and not
  // to its slot in the bank.
  Rig system;
  system.s.r[0] = kData;
  system.bus.poke32(kData, 0x808);
  system.bus.poke32(kData + 4, 0xD0D);
  system.arm(0xE8D02100);
  EXPECT_EQ(system.s.r[8], 0x808u);
  EXPECT_EQ(system.s.r[13], 0xD0Du);
}

// With r15 in the list the caret changes its meaning: the registers load into the current mode's
// bank, and then the CPSR is restored from the SPSR. The order matters, because switching modes
// first would put 0x03007FB0 into System's r13 instead of IRQ's.
TEST(Interpreter, LdmOfThePcWithUserBankReturnsFromTheException) {
  Rig rig(kModeIrq);
  rig.s.r[0] = kData;
  rig.s.r[13] = 0x03007FA0;        // IRQ stack
  rig.s.r13_bank[0] = 0x03007F00;  // System stack
  rig.s.r14_bank[0] = 0x0800AAAA;
  rig.s.spsr_bank[2] = 0x2000003F;  // C, Thumb, System
  rig.bus.poke32(kData, 0x88);
  rig.bus.poke32(kData + 4, 0x03007FB0);
  rig.bus.poke32(kData + 8, 0x08000301);
  EXPECT_EQ(rig.arm(0xE8D0A100), StepResult::ExceptionReturn);  // ldmia r0, {r8, r13, pc}^
  EXPECT_EQ(rig.s.r[15], 0x08000300u);
  EXPECT_EQ(armv4t::pack_cpsr(rig.s.cpsr), 0x2000003Fu);
  EXPECT_TRUE(rig.s.thumb);
  EXPECT_EQ(rig.s.r[8], 0x88u);
  EXPECT_EQ(rig.s.r13_bank[2], 0x03007FB0u);  // loaded into IRQ's r13 before the return
  EXPECT_EQ(rig.s.r[13], 0x03007F00u);
  EXPECT_EQ(rig.s.r[14], 0x0800AAAAu);

  // Without an SPSR it is a plain load of the PC.
  Rig system;
  system.s.r[0] = kData;
  system.bus.poke32(kData + 8, 0x08000301);
  // System mode has no SPSR to restore, so mode and instruction set stay as they were and the
  // result is a plain branch.
  EXPECT_EQ(system.arm(0xE8D0A100), StepResult::Branch);
  EXPECT_EQ(system.s.r[15], 0x08000300u);
  EXPECT_EQ(system.s.cpsr.mode, kModeSystem);
  EXPECT_FALSE(system.s.thumb);
}

// With S set and r15 as destination, a mode that has an SPSR restores the CPSR from it. The
// restored mode then decides which r13 and r14 are visible: IRQ's own go back to slot 2 and
// System's come out of slot 0.
TEST(Interpreter, DataProcessingIntoThePcReturnsFromExceptionsInModesWithAnSpsr) {
  Rig irq(kModeIrq);
  irq.s.r[13] = 0x03007FA0;
  irq.s.r[14] = 0x08000200;
  irq.s.r13_bank[0] = 0x03007F00;
  irq.s.r14_bank[0] = 0x08001234;
  irq.s.spsr_bank[2] = 0x6000001F;
  EXPECT_EQ(irq.arm(0xE1B0F00E), StepResult::ExceptionReturn);  // movs pc, lr
  EXPECT_EQ(irq.s.r[15], 0x08000200u);
  EXPECT_EQ(armv4t::pack_cpsr(irq.s.cpsr), 0x6000001Fu);
  EXPECT_EQ(irq.s.r[13], 0x03007F00u);
  EXPECT_EQ(irq.s.r[14], 0x08001234u);
  EXPECT_EQ(irq.s.r13_bank[2], 0x03007FA0u);
  EXPECT_EQ(irq.s.r14_bank[2], 0x08000200u);

  // System mode: an ordinary MOVS into the PC.
  Rig system;
  // The value has bit 31 set so that N shows the ordinary flag update, and bit 1 set so that the
  // word alignment of the target can be seen.
  system.s.r[14] = 0x80000006;
  EXPECT_EQ(system.arm(0xE1B0F00E), StepResult::Branch);
  EXPECT_EQ(system.s.r[15], 0x80000004u);
  EXPECT_TRUE(system.s.cpsr.n);
  EXPECT_EQ(system.s.cpsr.mode, kModeSystem);

  // Leaving FIQ also brings back the shared r8..r12.
  Rig fiq(kModeFiq);
  // Distinct values in both copies show that r8 to r12 are exchanged: FIQ's are saved while the
  // shared ones return.
  for (int i = 0; i < 5; ++i) {
    fiq.s.r[8 + i] = 0xF0 + i;
    fiq.s.r8_r12_usr[i] = 0x10 + i;
  }
  fiq.s.r[14] = 0x08000200;
  fiq.s.spsr_bank[1] = 0x1F;
  EXPECT_EQ(fiq.arm(0xE1B0F00E), StepResult::ExceptionReturn);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(fiq.s.r[8 + i], 0x10u + i);
    EXPECT_EQ(fiq.s.r8_r12_fiq[i], 0xF0u + i);
  }

  // The return address is taken as computed, low bits included.
  Rig sub(kModeIrq);
  sub.s.r[14] = 0x08000107;
  sub.s.spsr_bank[2] = 0x1F;
  EXPECT_EQ(sub.arm(0xE25EF004), StepResult::ExceptionReturn);  // subs pc, lr, #4
  EXPECT_EQ(sub.s.r[15], 0x08000103u);
  // The subtraction itself has no borrow and would set C, giving 0x2, so zero proves that the
  // SPSR's flags were the last to be written.
  EXPECT_EQ(sub.nzcv(), 0u);  // flags come from the SPSR, not the result
}

TEST(Interpreter, CompareIntoThePcFieldLoadsTheCpsrFromTheSpsrOrSetsTheFlags) {
  // cmp r0, r1 with destination field 15: with an SPSR the whole CPSR comes
  // back from it (mode with its banks, T, I, F, flags), the compare's own
  // flags are dropped and the next instruction runs.
  Rig supervisor(kModeSupervisor);
  supervisor.s.r[0] = 3;
  supervisor.s.r[1] = 3;
  supervisor.s.r[13] = 0x03007FE0;
  supervisor.s.r13_bank[0] = 0x03007F00;
  // Comparing 3 with 3 would give Z and C. The SPSR holds N and V instead, so the two sources of
  // flags cannot be confused.
  supervisor.s.spsr_bank[3] = 0x900000DF;  // N and V, System, I and F masked
  EXPECT_EQ(supervisor.arm(0xE150F001), StepResult::Sequential);
  EXPECT_EQ(armv4t::pack_cpsr(supervisor.s.cpsr), 0x900000DFu);
  EXPECT_EQ(supervisor.s.r[13], 0x03007F00u);
  EXPECT_EQ(supervisor.s.r13_bank[3], 0x03007FE0u);
  EXPECT_EQ(supervisor.s.r[15], kCode + 4);

  // These modes have no SPSR, so the same encoding sets flags like a normal compare: Z and C,
  // which is 0x6, with the mode unchanged.
  for (const uint32_t mode : {kModeUser, kModeSystem}) {
    Rig plain(mode);
    plain.s.r[0] = 3;
    plain.s.r[1] = 3;
    EXPECT_EQ(plain.arm(0xE150F001), StepResult::Sequential);
    EXPECT_EQ(plain.nzcv(), 0x6u);
    EXPECT_EQ(plain.s.cpsr.mode, mode);
    EXPECT_EQ(plain.s.r[15], kCode + 4);
  }

  // Thumb CMP with r15 as first operand is an ordinary compare in any mode.
  Rig thumb(kModeIrq);
  // Thumb reads r15 as its address + 4, so the two operands are equal. The IRQ SPSR is zero here,
  // and restoring from it would leave no flags set.
  thumb.s.r[8] = kCode + 4;
  EXPECT_EQ(thumb.thumb(0x45C7), StepResult::Sequential);  // cmp pc, r8
  EXPECT_EQ(thumb.nzcv(), 0x6u);
  EXPECT_EQ(thumb.s.r[15], kCode + 2);
}

// The alignment follows the current state: 0x08000203 becomes 0x08000200 in ARM and 0x08000202 in
// Thumb. Bit 0 is dropped without selecting an instruction set, for POP into r15 as well.
TEST(Interpreter, WritesToThePcAlignToTheInstructionSet) {
  Rig arm;
  arm.s.r[14] = 0x08000203;
  EXPECT_EQ(arm.arm(0xE1A0F00E), StepResult::Branch);  // mov pc, lr
  EXPECT_EQ(arm.s.r[15], 0x08000200u);

  Rig thumb;
  thumb.s.r[14] = 0x08000203;
  EXPECT_EQ(thumb.thumb(0x46F7), StepResult::Branch);  // mov pc, lr
  EXPECT_EQ(thumb.s.r[15], 0x08000202u);
  EXPECT_TRUE(thumb.s.thumb);  // no exchange

  Rig pop;
  pop.s.r[13] = kData;
  pop.bus.poke32(kData, 0x08000401);
  EXPECT_EQ(pop.thumb(0xBD00), StepResult::Branch);  // pop {pc}
  EXPECT_EQ(pop.s.r[15], 0x08000400u);
  EXPECT_TRUE(pop.s.thumb);
  EXPECT_EQ(pop.s.r[13], kData + 4);
}

// A zero branch field lands at the address + 8 because r15 reads ahead, and BL links to the
// instruction after itself, at + 4. BX alone takes the new state from bit 0 of its operand.
TEST(Interpreter, BranchesLinkAndExchange) {
  Rig b;
  EXPECT_EQ(b.arm(0xEA000000), StepResult::Branch);  // b .+8
  EXPECT_EQ(b.s.r[15], kCode + 8);

  Rig bl;
  EXPECT_EQ(bl.arm(0xEB000000), StepResult::Branch);  // bl .+8
  EXPECT_EQ(bl.s.r[15], kCode + 8);
  EXPECT_EQ(bl.s.r[14], kCode + 4);

  Rig bx;
  bx.s.r[0] = 0x08000201;
  EXPECT_EQ(bx.arm(0xE12FFF10), StepResult::Branch);  // bx r0
  EXPECT_EQ(bx.s.r[15], 0x08000200u);
  EXPECT_TRUE(bx.s.thumb);
  EXPECT_TRUE(bx.s.cpsr.t);

  // bx pc at an address with bit 1 set lands in ARM state, bit 1 kept.
  Rig bx_pc;
  // Thumb reads r15 as 0x08000102 + 4 = 0x08000106. Its bit 0 is clear, which selects ARM state.
  EXPECT_EQ(bx_pc.thumb(0x4778, 0x08000102), StepResult::Branch);
  EXPECT_EQ(bx_pc.s.r[15], 0x08000106u);
  EXPECT_FALSE(bx_pc.s.thumb);
  EXPECT_FALSE(bx_pc.s.cpsr.t);

  // Thumb BL pair: bl .+0x100 from a.
  constexpr uint32_t a = 0x08000100;
  // The pair passes its partial target through r14, so both steps share one rig and must run in
  // this order. The first half leaves a + 4; the second adds 2 * 0x7E = 0xFC to reach a + 0x100,
  // then replaces r14 with the return address, bit 0 set to mark Thumb.
  Rig pair;
  EXPECT_EQ(pair.thumb(0xF000, a), StepResult::Sequential);
  EXPECT_EQ(pair.s.r[14], a + 4);
  EXPECT_EQ(pair.s.r[15], a + 2);
  EXPECT_EQ(pair.thumb(0xF87E, a + 2), StepResult::Branch);
  EXPECT_EQ(pair.s.r[15], a + 4 + 2 * 0x7E);
  EXPECT_EQ(pair.s.r[14], (a + 4) | 1);
  EXPECT_TRUE(pair.s.thumb);
}

// The loaded word is rotated like that of LDR, but the stored word goes out unrotated to the
// aligned address.
TEST(Interpreter, SwapReadsBeforeWritingAndRotatesMisalignedWords) {
  Rig word;
  word.bus.poke32(kData, 0xC433A211);
  word.s.r[1] = kData + 1;
  word.s.r[2] = 0x12345678;
  EXPECT_EQ(word.arm(0xE1010092), StepResult::Sequential);  // swp r0, r2, [r1]
  EXPECT_EQ(word.s.r[0], 0x11C433A2u);
  const std::vector<BusCall> want = {Rd(BusOp::Read32, kData, 0xC433A211),
                                     Wr(BusOp::Write32, kData, 0x12345678)};
  EXPECT_EQ(word.bus.accesses(), want);

  // Source and destination are the same register, so the old 0x99 has to be kept for the write
  // before the loaded 0x77 replaces it.
  Rig same;
  same.bus.poke32(kData, 0x77);
  same.s.r[0] = 0x99;
  same.s.r[1] = kData;
  same.arm(0xE1010090);  // swp r0, r0, [r1]
  EXPECT_EQ(same.s.r[0], 0x77u);
  EXPECT_EQ(same.bus.peek32(kData), 0x99u);

  Rig byte;
  byte.bus.poke32(kData, 0xC433A211);
  byte.s.r[1] = kData + 3;
  // The source has a bit above the low byte, which must not reach memory: only the top byte of the
  // word changes, from 0xC4 to 0xFF.
  byte.s.r[2] = 0x1FF;
  byte.arm(0xE1410092);  // swpb r0, r2, [r1]
  EXPECT_EQ(byte.s.r[0], 0xC4u);
  EXPECT_EQ(byte.bus.peek32(kData), 0xFF33A211u);
}

// In the long forms r0 receives the low word and r1 the high word, and the accumulating ones add
// the old pair as a 64-bit number. UMLAL with 1 * 1 + 0xFFFFFFFF therefore carries into r1. SMLAL
// adds -6 to 6 and clears both words. N comes from bit 63, so SMULLS of -2 and 3 turns 0x3 into
// 0xB.
TEST(Interpreter, MultipliesFormTheirProductsAndFlags) {
  struct Case {
    const char* text;
    uint32_t word;
    uint32_t r0, r1, r2, r3;
    // In the short forms r1 is an operand, so its wanted value is simply the one it started with.
    uint32_t want_r0, want_r1;
    uint32_t nzcv;  // C and V start set and must stay
  };
  const Case cases[] = {
      {"mul", 0xE0000291, 0, 7, 6, 0, 42, 7, 0x3},
      {"mla", 0xE0203291, 0, 7, 6, 8, 50, 7, 0x3},
      {"muls zero", 0xE0100291, 9, 0, 6, 0, 0, 0, 0x7},
      {"umull", 0xE0810392, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000001, 0xFFFFFFFE, 0x3},
      {"umlal carries into the high word", 0xE0A10392, 0xFFFFFFFF, 0, 1, 1, 0, 1, 0x3},
      {"umlal accumulates the high word", 0xE0A10392, 0, 5, 2, 3, 6, 5, 0x3},
      {"smull", 0xE0C10392, 0, 0, 0xFFFFFFFE, 3, 0xFFFFFFFA, 0xFFFFFFFF, 0x3},
      {"smlal", 0xE0E10392, 6, 0, 0xFFFFFFFE, 3, 0, 0, 0x3},
      {"smulls negative", 0xE0D10392, 0, 0, 0xFFFFFFFE, 3, 0xFFFFFFFA, 0xFFFFFFFF, 0xB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rig rig;
    rig.flags(false, false, true, true);
    rig.s.r[0] = c.r0;
    rig.s.r[1] = c.r1;
    rig.s.r[2] = c.r2;
    rig.s.r[3] = c.r3;
    EXPECT_EQ(rig.arm(c.word), StepResult::Sequential);
    EXPECT_EQ(rig.s.r[0], c.want_r0);
    EXPECT_EQ(rig.s.r[1], c.want_r1);
    EXPECT_EQ(rig.nzcv(), c.nzcv);
  }

  // Thumb MUL uses its destination as an operand too, so r0 must be read before the product is
  // written to it.
  Rig thumb;
  thumb.s.r[0] = 6;
  thumb.s.r[1] = 7;
  EXPECT_EQ(thumb.thumb(0x4348), StepResult::Sequential);  // muls r0, r1
  EXPECT_EQ(thumb.s.r[0], 42u);
}

TEST(Interpreter, StatusTransfersRespectTheModeAndSwitchBanks) {
  // msr cpsr_c, r0 in User mode changes nothing.
  Rig user(kModeUser);
  // The control byte asks for Supervisor mode with interrupts masked; User mode must ignore it,
  // since the control field is privileged.
  user.s.r[0] = 0xD3;
  const CPUState user_before = user.s;
  user.arm(0xE121F000);
  CPUState want = user_before;
  want.r[15] = kCode + 4;
  EXPECT_TRUE(SameState(want, user.s));

  // ... but the flags field is open to User mode.
  Rig user_flags(kModeUser);
  user_flags.arm(0xE328F20F);  // msr cpsr_f, #0xf0000000
  EXPECT_EQ(armv4t::pack_cpsr(user_flags.s.cpsr), 0xF0000010u);

  // User and System mode have no SPSR: msr to it changes nothing, mrs of
  // it reads the CPSR.
  for (const uint32_t mode : {kModeUser, kModeSystem}) {
    Rig no_spsr(mode);
    no_spsr.s.r[0] = 0x1234567F;
    // Slot 0 gets a recognisable value, so a write that treated the User slot as a real SPSR would
    // be noticed.
    no_spsr.s.spsr_bank[0] = 0x40000013;
    no_spsr.arm(0xE16FF000);  // msr spsr_fsxc, r0
    EXPECT_EQ(no_spsr.s.spsr_bank[0], 0x40000013u);
    no_spsr.arm(0xE14F0000);  // mrs r0, spsr
    EXPECT_EQ(no_spsr.s.r[0], armv4t::pack_cpsr(no_spsr.s.cpsr));
    EXPECT_EQ(no_spsr.s.r[0] & 0x1Fu, mode);
  }

  // System -> IRQ swaps r13 and r14 with the banks.
  Rig to_irq;
  to_irq.s.r[0] = 0x92;
  to_irq.s.r[13] = 0x03007F00;
  to_irq.s.r[14] = 0x0800AAAA;
  to_irq.s.r13_bank[2] = 0x03007FA0;
  to_irq.s.r14_bank[2] = 0x0800BBBB;
  to_irq.arm(0xE121F000);  // msr cpsr_c, r0
  EXPECT_EQ(to_irq.s.cpsr.mode, kModeIrq);
  EXPECT_TRUE(to_irq.s.cpsr.i);
  EXPECT_EQ(to_irq.s.r[13], 0x03007FA0u);
  EXPECT_EQ(to_irq.s.r[14], 0x0800BBBBu);
  EXPECT_EQ(to_irq.s.r13_bank[0], 0x03007F00u);
  EXPECT_EQ(to_irq.s.r14_bank[0], 0x0800AAAAu);
  to_irq.s.spsr_bank[2] = 0x4000001F;
  to_irq.arm(0xE14F0000);  // mrs r0, spsr
  EXPECT_EQ(to_irq.s.r[0], 0x4000001Fu);

  // System -> FIQ swaps r8..r12 as well.
  Rig to_fiq;
  // 0xD1 selects mode 0x11 with both interrupt masks set.
  to_fiq.s.r[0] = 0xD1;
  for (int i = 0; i < 5; ++i) {
    to_fiq.s.r[8 + i] = 0x10 + i;
    to_fiq.s.r8_r12_fiq[i] = 0xF0 + i;
  }
  to_fiq.arm(0xE121F000);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(to_fiq.s.r[8 + i], 0xF0u + i);
    EXPECT_EQ(to_fiq.s.r8_r12_usr[i], 0x10u + i);
  }

  // The control field carries the T bit.
  Rig to_thumb;
  // 0x3F is the T bit plus System mode. The transfer writes the control field alone, so N and C
  // survive and read back as 0xA in the top digit.
  to_thumb.s.r[0] = 0x3F;
  to_thumb.flags(true, false, true, false);
  to_thumb.arm(0xE121F000);
  EXPECT_TRUE(to_thumb.s.thumb);
  EXPECT_TRUE(to_thumb.s.cpsr.t);
  EXPECT_EQ(to_thumb.s.r[15], kCode + 4);  // the step itself was ARM
  to_thumb.s.thumb = to_thumb.s.cpsr.t = false;
  to_thumb.arm(0xE10F0000);  // mrs r0, cpsr
  EXPECT_EQ(to_thumb.s.r[0], 0xA000001Fu);
}

// An exception entry saves the old CPSR in the new mode's SPSR, switches banks, clears Thumb
// state, masks IRQ and jumps to the vector. The condition flags and the F bit carry over
// unchanged, which is why the IRQ case ends at 0x900000D2 and the software interrupt at 0x93.
TEST(Interpreter, ExceptionEntriesBankTheRegistersAndSaveTheStatus) {
  Rig irq;
  irq.s.thumb = irq.s.cpsr.t = true;
  irq.flags(true, false, false, true);
  irq.s.cpsr.f = true;
  irq.s.r[13] = 0x03007F00;
  irq.s.r[14] = 0x0800AAAA;
  irq.s.r13_bank[2] = 0x03007FA0;
  Interpreter::enter_irq(irq.s, 0x08000200);
  EXPECT_EQ(irq.s.r[15], 0x18u);
  // The link value is the given address + 4 even from Thumb state, so that SUBS pc, lr, #4 returns
  // to exactly that address.
  EXPECT_EQ(irq.s.r[14], 0x08000204u);
  EXPECT_EQ(irq.s.r[13], 0x03007FA0u);
  EXPECT_EQ(irq.s.r13_bank[0], 0x03007F00u);
  EXPECT_EQ(irq.s.r14_bank[0], 0x0800AAAAu);
  EXPECT_EQ(irq.s.spsr_bank[2], 0x9000007Fu);  // N V, F, T, System
  EXPECT_EQ(armv4t::pack_cpsr(irq.s.cpsr), 0x900000D2u);
  EXPECT_FALSE(irq.s.thumb);

  Rig swi(kModeIrq);
  swi.s.r[13] = 0x03007FA0;
  swi.s.r13_bank[3] = 0x03007FE0;
  // Here the given address goes into r14 as it is, without the + 4 of an IRQ entry. Starting from
  // IRQ mode shows that the outgoing r13 is filed under slot 2 and that the saved status is 0x12.
  Interpreter::enter_swi(swi.s, 0x08000102, true);
  EXPECT_EQ(swi.s.r[15], 0x08u);
  EXPECT_EQ(swi.s.r[14], 0x08000102u);
  EXPECT_EQ(swi.s.r[13], 0x03007FE0u);
  EXPECT_EQ(swi.s.r13_bank[2], 0x03007FA0u);
  EXPECT_EQ(swi.s.spsr_bank[3], 0x12u);
  EXPECT_EQ(armv4t::pack_cpsr(swi.s.cpsr), 0x93u);
}

}  // namespace
}  // namespace armv4t_test
