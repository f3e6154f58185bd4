/*
 * Pins the exact text of decoded instructions and the small cycle rules that go with each
 * operation. Most text tests are tables of encodings: expect_lines picks the Thumb or ARM decoder
 * for a row, passes the record to format_ir and compares the whole line, so a failing row can come
 * from the decoder or from the formatter. The fallback test builds its records by hand, and the
 * cycle tests call their functions directly with operation values. No state passes from one test
 * to another.
 */
#include "armv4t/instr_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "armv4t/arm_decoder.h"
#include "armv4t/cycles.h"
#include "armv4t/thumb_decoder.h"
#include "instr_test_util.h"

namespace {

using namespace armv4t_test;
using armv4t::format_ir;

struct TextCase {
  bool thumb;
  uint32_t raw;
  uint32_t address;
  const char* text;
};

// Thumb rows keep their halfword in the low 16 bits of raw, so the cast loses nothing.
Instr decode(const TextCase& c) {
  return c.thumb ? armv4t::ThumbDecoder::decode(static_cast<uint16_t>(c.raw), c.address)
                 : armv4t::ArmDecoder::decode(c.raw, c.address);
}

void expect_lines(const TextCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const TextCase& c = cases[i];
    // The trace names the encoding in hex, since a mismatch in the text alone would not tell which
    // row was decoded.
    SCOPED_TRACE(::testing::Message() << (c.thumb ? "Thumb 0x" : "ARM 0x") << std::hex << c.raw);
    EXPECT_EQ(format_ir(decode(c)), c.text);
  }
}

// A line is the address in eight hex digits, A or T for the instruction set, the operation and its
// operands. In 0xE4110004 the offset is subtracted after the access, so #-0x4 stands outside the
// bracket.
TEST(InstrText, ReferenceLinesComeOutCharacterForCharacter) {
  const TextCase cases[] = {
      {false, 0xE5910004, 0x120, "00000120 A ldr r0,[r1,#0x4]"},
      {false, 0xE0910102, 0x124, "00000124 A adds r0,r1,r2,lsl #2"},
      {true, 0x4770, 0x1F8, "000001f8 T bx r14"},
      {false, 0xE92D4010, 0x128, "00000128 A stm r13!,{r4,r14}"},
      {false, 0xE129F000, 0x12C, "0000012c A msr cpsr_cf,r0"},
      {false, 0xE4110004, 0x130, "00000130 A ldr r0,[r1],#-0x4"},
      {false, 0xE5910000, 0x134, "00000134 A ldr r0,[r1]"},
      {false, 0xE7210002, 0x138, "00000138 A str r0,[r1,-r2]!"},
      {true, 0x0000, 0x200, "00000200 T movs r0,r0"},
      {false, 0xE7F000F0, 0x000, "00000000 A UND raw=0xe7f000f0"},
  };
  expect_lines(cases, std::size(cases));
}

// The condition comes before the S: 0x00910102 has condition 0, which gives addeqs. Always prints
// no suffix, even from the conditional branch encoding 0xDEFE. Branches show their target: 0xD0FE
// at 0x10 is 0x10 + 4 - 4, the branch itself.
TEST(InstrText, HeaderJoinsOperationConditionAndS) {
  const TextCase cases[] = {
      {false, 0x00910102, 0, "00000000 A addeqs r0,r1,r2,lsl #2"},
      {false, 0xF0000000, 0, "00000000 A andnv r0,r0,r0"},
      {false, 0x112FFF13, 0, "00000000 A bxne r3"},
      {true, 0x45F7, 0, "00000000 T cmps r15,r14"},
      {true, 0xD0FE, 0x10, "00000010 T beq 0x00000010"},
      {true, 0xDEFE, 0x10, "00000010 T b 0x00000010"},
      {true, 0xE800, 0x10, "00000010 T UND raw=0x0000e800"},
      {false, 0xEE000010, 0xFFFFFFFC, "fffffffc A UND raw=0xee000010"},
  };
  expect_lines(cases, std::size(cases));
}

// Immediates print after rotation: 0xE31104FF holds 0xff rotated right by 8, hence 0xff000000. A
// shift amount prints as encoded, so lsr #0 stands for a shift by 32, while ror #0 has its own
// name, rrx.
TEST(InstrText, SecondOperandForms) {
  const TextCase cases[] = {
      {false, 0xE1998B7A, 0, "00000000 A orrs r8,r9,r10,ror r11"},
      {false, 0xE0C10062, 0, "00000000 A sbc r0,r1,r2,rrx"},
      {false, 0xE1A00021, 0, "00000000 A mov r0,r1,lsr #0"},
      {false, 0xE31104FF, 0, "00000000 A tsts r1,#0xff000000"},
      {false, 0xE3E02000, 0, "00000000 A mvn r2,#0x0"},
      {true, 0x4248, 0, "00000000 T rsbs r0,r1,#0x0"},
      {true, 0x40AC, 0, "00000000 T movs r4,r4,lsl r5"},
  };
  expect_lines(cases, std::size(cases));
}

// A zero immediate offset is left out, but a register offset keeps its sign. Block transfers do
// not show their address mode: 0xB5F0 decrements before and 0xE8FD800F increments after, yet they
// print as plain stm and ldm.
TEST(InstrText, TransferForms) {
  const TextCase cases[] = {
      {false, 0xE7910002, 0, "00000000 A ldr r0,[r1,+r2]"},
      {false, 0xE6910002, 0, "00000000 A ldr r0,[r1],+r2"},
      {false, 0xE4B10000, 0, "00000000 A ldr r0,[r1]"},  // post-indexed: never "!"
      {false, 0xE5B10004, 0, "00000000 A ldr r0,[r1,#0x4]!"},
      {false, 0xE5310000, 0, "00000000 A ldr r0,[r1]!"},  // zero offset, writeback
      {false, 0xE1D100B2, 0, "00000000 A ldrh r0,[r1,#0x2]"},
      {false, 0xE8FD800F, 0, "00000000 A ldm r13!^,{r0,r1,r2,r3,r15}"},
      {false, 0xE8900000, 0, "00000000 A ldm r0,{}"},
      {true, 0xB5F0, 0, "00000000 T stm r13!,{r4,r5,r6,r7,r14}"},
      {true, 0x4800, 0, "00000000 T ldr r0,[r15]"},
  };
  expect_lines(cases, std::size(cases));
}

// The bl target is 0x08000054 + 8 + 4 * 0x16 = 0x080000b4. The second Thumb half adds its offset
// to r14, which is known only at run time, so its line shows zero although the offset field is 1.
TEST(InstrText, OtherOperationForms) {
  const TextCase cases[] = {
      {false, 0xE0000291, 0, "00000000 A mul r0,r1,r2"},
      {false, 0xE0336594, 0, "00000000 A mlas r3,r4,r5,r6"},
      {true, 0x4348, 0, "00000000 T muls r0,r0,r1"},
      {false, 0xEF123456, 0, "00000000 A swi #0x123456"},
      {false, 0xE14F1000, 0, "00000000 A mrs r1,spsr"},
      {false, 0xE120F000, 0, "00000000 A msr cpsr_,r0"},
      {false, 0xE16FF002, 0, "00000000 A msr spsr_cxsf,r2"},
      {false, 0xE328F20F, 0, "00000000 A msr cpsr_f,#0xf0000000"},
      {false, 0xE1020091, 0, "00000000 A swp raw=0xe1020091"},
      {false, 0xE0810392, 0, "00000000 A umull raw=0xe0810392"},
      {false, 0xEB000016, 0x08000054, "08000054 A bl 0x080000b4"},
      {true, 0xF000, 0x08000000, "08000000 T bl.hi 0x08000004"},
      {true, 0xF801, 0x08000000, "08000000 T bl.lo 0x00000000"},
  };
  expect_lines(cases, std::size(cases));
}

TEST(InstrText, ValuesOutsideTheTablesHaveFallbackText) {
  EXPECT_STREQ(armv4t::cond_text(Cond::LE), "le");
  EXPECT_STREQ(armv4t::cond_text(Cond::AL), "");
  EXPECT_STREQ(armv4t::cond_text(Cond::NV), "nv");
  EXPECT_STREQ(armv4t::cond_text(static_cast<Cond>(16)), "??");
  // The operations are numbered 0 to 43, so 44 is the first value past the table.
  EXPECT_STREQ(armv4t::ir_op_name(static_cast<IrOp>(44)), "?");
  EXPECT_STREQ(armv4t::ir_op_name(static_cast<IrOp>(0xFFFF)), "?");

  std::string names;
  // Joining the names in numeric order makes a swapped, missing or extra entry show up, not just a
  // misspelt one.
  for (int v = 0; v < armv4t::kIrOpCount; ++v)
    names += std::string(armv4t::ir_op_name(static_cast<IrOp>(v))) + " ";
  EXPECT_EQ(names,
            "UND and eor sub rsb add adc sbc rsc tst teq cmp cmn orr mov bic mvn b bl bx blx bl.hi bl.lo "
            "ldr str ldrb strb ldrh strh ldrsb ldrsh ldm stm swp swpb mul mla umull umlal smull smlal swi "
            "mrs msr ");

  // Records no decoder makes still print: unknown operation and condition,
  // operation 0 without the undefined flag, an unknown shift code.
  EXPECT_EQ(format_ir(Instr{.raw = 0x1234, .cond = static_cast<Cond>(16), .op = static_cast<IrOp>(99)}),
            "00000000 A ??? raw=0x00001234");
  EXPECT_EQ(format_ir(Instr{.raw = 0xABC, .cond = Cond::AL}), "00000000 A UND raw=0x00000abc");
  Instr odd_shift{.cond = Cond::AL, .op = IrOp::MOV, .rd = 1, .op2 = Reg(2, 7, 3)};
  EXPECT_EQ(format_ir(odd_shift), "00000000 A mov r1,r2,? #3");
  // The same 3 now means register r3 instead of an amount, and the unknown shift code still prints
  // as a question mark.
  odd_shift.op2.shift_by_reg = true;
  EXPECT_EQ(format_ir(odd_shift), "00000000 A mov r1,r2,? r3");
}

TEST(CycleBase, BaseCyclesByOperation) {
  // The loop runs two values past the table, where the base must be 1 as in the default case.
  for (int v = 0; v <= armv4t::kIrOpCount + 1; ++v) {
    const auto op = static_cast<IrOp>(v);
    int want = 1;
    switch (op) {
      case IrOp::LDR:
      case IrOp::LDRB:
      case IrOp::LDRH:
      case IrOp::LDRSB:
      case IrOp::LDRSH:
      case IrOp::LDM:
      case IrOp::SWP:
      case IrOp::SWPB:
        want = 2;
        break;
      case IrOp::B:
      case IrOp::BL:
      case IrOp::BX:
      case IrOp::BLX:
      case IrOp::BL_LO:
      case IrOp::SWI:
        want = 3;
        break;
      default:
        break;
    }
    EXPECT_EQ(armv4t::instr_cycle_base(op), want) << armv4t::ir_op_name(op) << " (" << v << ")";
  }
  // A Thumb BL pair costs four base cycles in all.
  EXPECT_EQ(armv4t::instr_cycle_base(IrOp::BL_HI) + armv4t::instr_cycle_base(IrOp::BL_LO), 4);
}

TEST(CycleBase, NonsequentialFetchFollowsTransfersAndMultiplies) {
  for (int v = 0; v <= 0xFF; ++v) {
    // By the order of the names above, 23 to 32 run from ldr to stm and 35 to 40 from mul to
    // smlal. The gap at 33 and 34 is swp and swpb, whose next fetch stays sequential.
    const bool want = (v >= 23 && v <= 32) || (v >= 35 && v <= 40);
    EXPECT_EQ(armv4t::next_fetch_nonsequential(static_cast<IrOp>(v)), want) << v;
  }
}

// The count is base plus one to four rounds, one for each low byte until the bits above are
// settled. Unsigned needs zeros there, signed takes zeros or ones: 0xFFFFFF80 costs 1 signed and 4
// unsigned. With base 1, 0x00012345 takes three rounds and gives 4.
TEST(CycleBase, MultiplierStopsEarlyOnSettledHighBits) {
  struct Case {
    uint32_t value;
    bool is_signed;
    uint32_t base, cycles;
  };
  const Case cases[] = {
      {0xFFFFFF80, true, 0, 1},  {0xFFFFFF80, false, 0, 4}, {0x00012345, true, 1, 4},
      {0x00012345, false, 1, 4}, {0x00000000, true, 0, 1},  {0x00000000, false, 0, 1},
      {0x000000FF, false, 0, 1}, {0x00000100, false, 0, 2}, {0x0000FFFF, false, 0, 2},
      {0x00010000, false, 0, 3}, {0x00FFFFFF, false, 0, 3}, {0x01000000, false, 0, 4},
      {0xFFFFFFFF, true, 0, 1},  {0xFFFFFFFF, false, 0, 4}, {0xFFFF8000, true, 0, 2},
      {0xFF800000, true, 0, 3},  {0x80000000, true, 0, 4},  {0x7FFFFFFF, true, 0, 4},
      {0x000000FF, true, 2, 3},  {0x00000080, true, 2, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(armv4t::mul_wait_cycles(c.value, c.is_signed, c.base), c.cycles)
        << std::hex << "0x" << c.value << (c.is_signed ? " signed" : " unsigned") << " base " << c.base;
  }
}

}  // namespace
