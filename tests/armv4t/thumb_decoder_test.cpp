#include "armv4t/thumb_decoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <iterator>

#include "instr_test_util.h"

namespace {

using namespace armv4t_test;
using armv4t::ThumbDecoder;

using FormatDecoder = Instr (*)(uint16_t, uint32_t);

// The Thumb formats as the architecture's encoding table draws them.
struct FormatPattern {
  const char* name;
  uint16_t mask;
  uint16_t value;
  FormatDecoder decoder;
};

const FormatPattern kFormats[] = {
    {"1 move shifted register", 0xE000, 0x0000, ThumbDecoder::fmt1_shift_imm},  // less format 2
    {"2 add/subtract", 0xF800, 0x1800, ThumbDecoder::fmt2_add_sub},
    {"3 immediate operations", 0xE000, 0x2000, ThumbDecoder::fmt3_alu_imm},
    {"4 ALU operations", 0xFC00, 0x4000, ThumbDecoder::fmt4_alu_reg},
    {"5 high registers and BX", 0xFC00, 0x4400, ThumbDecoder::fmt5_hi_reg},
    {"6 PC-relative load", 0xF800, 0x4800, ThumbDecoder::fmt6_pc_rel_load},
    {"7 register offset", 0xF200, 0x5000, ThumbDecoder::fmt7_ldst_reg},
    {"8 sign-extended and halfword", 0xF200, 0x5200, ThumbDecoder::fmt8_ldst_sext_reg},
    {"9 immediate offset", 0xE000, 0x6000, ThumbDecoder::fmt9_ldst_imm},
    {"10 halfword immediate", 0xF000, 0x8000, ThumbDecoder::fmt10_ldst_halfword_imm},
    {"11 SP-relative", 0xF000, 0x9000, ThumbDecoder::fmt11_sp_rel},
    {"12 load address", 0xF000, 0xA000, ThumbDecoder::fmt12_load_address},
    {"13 add offset to SP", 0xFF00, 0xB000, ThumbDecoder::fmt13_add_sub_sp},
    {"14 push and pop", 0xF600, 0xB400, ThumbDecoder::fmt14_pushpop},
    {"15 multiple load/store", 0xF000, 0xC000, ThumbDecoder::fmt15_multi_ldst},
    {"16 conditional branch", 0xF000, 0xD000, ThumbDecoder::fmt16_cond_branch},  // less format 17
    {"17 software interrupt", 0xFF00, 0xDF00, ThumbDecoder::fmt17_swi},
    {"18 unconditional branch", 0xF800, 0xE000, ThumbDecoder::fmt18_uncond_branch},
    {"19 long branch with link", 0xF000, 0xF000, ThumbDecoder::fmt19_long_branch},
    {"undefined: 11101", 0xF800, 0xE800, ThumbDecoder::undefined},
    {"undefined: 1011 outside 13 and 14", 0xF000, 0xB000, ThumbDecoder::undefined},  // less 13, 14
};

// Which pattern owns a halfword; the wider patterns give way to the
// narrower ones drawn inside them.
const FormatPattern* owner(uint16_t hw) {
  const FormatPattern* found = nullptr;
  for (const FormatPattern& p : kFormats) {
    if ((hw & p.mask) != p.value) continue;
    if (!found || std::popcount(p.mask) > std::popcount(found->mask)) found = &p;
  }
  return found;
}

TEST(ThumbDecoder, EveryFormatDecoderAgreesWithDecodeOnItsEncodings) {
  int per_format[std::size(kFormats)] = {};
  for (uint32_t v = 0; v <= 0xFFFF; ++v) {
    const auto hw = static_cast<uint16_t>(v);
    const FormatPattern* p = owner(hw);
    ASSERT_NE(p, nullptr) << "no format owns 0x" << std::hex << v;
    const uint32_t address = 0x08000000u + 2 * v;
    const ::testing::AssertionResult same =
        SameRecord(p->decoder(hw, address), ThumbDecoder::decode(hw, address));
    ASSERT_TRUE(same) << p->name << ", halfword 0x" << std::hex << v;
    ++per_format[p - kFormats];
  }
  for (size_t i = 0; i < std::size(kFormats); ++i) EXPECT_GT(per_format[i], 0) << kFormats[i].name;
}

TEST(ThumbDecoder, FormatDecodersCalledOutsideTheirSpaceStayDefined) {
  // Bits 12-11 = 11 is add/subtract, not a shift.
  const Instr shift = ThumbDecoder::fmt1_shift_imm(0x1888, 0x20);
  EXPECT_TRUE(SameRecord(
      Instr{.address = 0x20, .thumb = true, .raw = 0x1888, .cond = Cond::AL, .is_undefined = true}, shift));
  // Condition 15 is the SWI slot, whichever decoder is asked.
  EXPECT_TRUE(
      SameRecord(ThumbDecoder::fmt17_swi(0xDF2A, 0x20), ThumbDecoder::fmt16_cond_branch(0xDF2A, 0x20)));
}

TEST(ThumbDecoder, HighRegisterOperations) {
  struct Case {
    uint16_t hw;
    IrOp op;
    uint8_t rd, rm;
    bool set_flags, branch, ret, writes_pc;
  };
  const Case cases[] = {
      {0x4770, IrOp::BX, 0, 14, false, true, true, false},     // bx r14
      {0x4718, IrOp::BX, 0, 3, false, true, false, false},     // bx r3
      {0x47F0, IrOp::BX, 0, 14, false, true, true, false},     // bit 7 set: still bx r14
      {0x46F7, IrOp::MOV, 15, 14, false, true, false, true},   // mov r15, r14
      {0x45F7, IrOp::CMP, 15, 14, true, false, false, false},  // cmp r15, r14
      {0x4408, IrOp::ADD, 0, 1, false, false, false, false},   // add r0, r1, no high bit
      {0x4487, IrOp::ADD, 15, 0, false, true, false, true},    // add r15, r0
      {0x4640, IrOp::MOV, 0, 8, false, false, false, false},   // mov r0, r8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.hw);
    const Instr in = ThumbDecoder::decode(c.hw, 0x100);
    EXPECT_EQ(in.op, c.op);
    EXPECT_EQ(in.set_flags, c.set_flags);
    EXPECT_EQ(in.is_branch, c.branch);
    EXPECT_EQ(in.is_indirect, c.branch);
    EXPECT_EQ(in.is_return, c.ret);
    EXPECT_EQ(in.writes_pc, c.writes_pc);
    if (c.op == IrOp::BX) {
      EXPECT_EQ(in.rm, c.rm);
      EXPECT_TRUE(in.exchange);
    } else {
      EXPECT_EQ(in.rd, c.rd);
      EXPECT_EQ(in.rn, c.rd);
      EXPECT_TRUE(SameRecord(Instr{.op2 = Reg(c.rm)}, Instr{.op2 = in.op2}));
    }
  }
}

TEST(ThumbDecoder, PushAndPopAreFullDescendingBlockTransfersOnR13) {
  const Instr push{.thumb = true,
                   .raw = 0xB500,  // push {r14}
                   .cond = Cond::AL,
                   .op = IrOp::STM,
                   .blk_base = 13,
                   .blk_pre_index = true,
                   .blk_writeback = true,
                   .blk_list = 0x4000};
  EXPECT_TRUE(SameRecord(push, ThumbDecoder::decode(0xB500, 0)));

  const Instr pop_pc{.thumb = true,
                     .raw = 0xBD00,  // pop {r15}
                     .cond = Cond::AL,
                     .op = IrOp::LDM,
                     .blk_base = 13,
                     .blk_up = true,
                     .blk_writeback = true,
                     .blk_load = true,
                     .blk_list = 0x8000,
                     .is_branch = true,
                     .is_return = true,
                     .is_indirect = true,
                     .writes_pc = true};
  EXPECT_TRUE(SameRecord(pop_pc, ThumbDecoder::decode(0xBD00, 0)));

  // An empty POP is unpredictable on the architecture; the record keeps no
  // control-flow flag even though running it loads the PC.
  const Instr pop_empty = ThumbDecoder::decode(0xBC00, 0);
  EXPECT_EQ(pop_empty.op, IrOp::LDM);
  EXPECT_EQ(pop_empty.blk_list, 0);
  EXPECT_FALSE(pop_empty.is_branch || pop_empty.is_return || pop_empty.is_indirect || pop_empty.writes_pc);

  // A Thumb LDM never counts as a return, even with an empty list.
  const Instr ldm_empty = ThumbDecoder::decode(0xC800, 0);
  EXPECT_EQ(ldm_empty.op, IrOp::LDM);
  EXPECT_FALSE(ldm_empty.is_branch || ldm_empty.writes_pc);
}

TEST(ThumbDecoder, BranchesAndSoftwareInterrupts) {
  struct Case {
    uint16_t hw;
    uint32_t address;
    IrOp op;
    Cond cond;
    uint32_t target, imm;
  };
  const Case cases[] = {
      {0xDEFE, 0x08000010, IrOp::B, Cond::AL, 0x08000010, 0},  // condition 14 is plain B
      {0xD07F, 0x08000000, IrOp::B, Cond::EQ, 0x08000102, 0},  // farthest forward
      {0xD180, 0x08000000, IrOp::B, Cond::NE, 0x07FFFF04, 0},  // farthest back
      {0xE7FE, 0x08000010, IrOp::B, Cond::AL, 0x08000010, 0},
      {0xE400, 0x08000000, IrOp::B, Cond::AL, 0x07FFF804, 0},
      {0xDF05, 0x08000000, IrOp::SWI, Cond::AL, 0, 5},
      {0xF000, 0x08000000, IrOp::BL_HI, Cond::AL, 0x08000004, 0},
      {0xF7FF, 0x08000000, IrOp::BL_HI, Cond::AL, 0x08000004 - 4096, 0},
      {0xF400, 0x08000000, IrOp::BL_HI, Cond::AL, 0x07C00004, 0},  // -1024 * 4096
      {0xF801, 0x08000000, IrOp::BL_LO, Cond::AL, 0, 2},
      {0xFFFF, 0x08000000, IrOp::BL_LO, Cond::AL, 0, 0xFFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.hw);
    const Instr in = ThumbDecoder::decode(c.hw, c.address);
    EXPECT_EQ(in.op, c.op);
    EXPECT_EQ(in.cond, c.cond);
    EXPECT_EQ(in.target, c.target);
    EXPECT_EQ(in.imm, c.imm);
    const bool bl = c.op == IrOp::BL_HI || c.op == IrOp::BL_LO;
    EXPECT_EQ(in.is_branch, c.op != IrOp::SWI);
    EXPECT_EQ(in.link, bl);
    EXPECT_EQ(in.is_call, bl);
    EXPECT_FALSE(in.is_indirect || in.is_return || in.writes_pc);
  }

  for (uint16_t hw : {0xE800, 0xEFFF, 0xB100, 0xB200, 0xBE00}) {
    SCOPED_TRACE(::testing::Message() << std::hex << hw);
    EXPECT_TRUE(
        SameRecord(Instr{.address = 4, .thumb = true, .raw = hw, .cond = Cond::AL, .is_undefined = true},
                   ThumbDecoder::decode(hw, 4)));
  }
}

TEST(ThumbDecoder, ShiftByZeroKeepsItsArmMeaning) {
  struct Case {
    uint16_t hw;
    uint8_t shift;
  };
  for (const Case& c :
       {Case{0x0000, armv4t::kShiftLsl}, Case{0x0800, armv4t::kShiftLsr}, Case{0x1000, armv4t::kShiftAsr}}) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.hw);
    const Instr in = ThumbDecoder::decode(c.hw, 0);
    EXPECT_EQ(in.op, IrOp::MOV);
    EXPECT_TRUE(in.set_flags);
    EXPECT_EQ(in.rd, 0);
    EXPECT_TRUE(SameRecord(Instr{.op2 = Reg(0, c.shift, 0)}, Instr{.op2 = in.op2}));
  }
}

TEST(ThumbDecoder, NegAndMulUseTheArmOperandRoles) {
  const Instr neg = ThumbDecoder::decode(0x4248, 0);  // neg r0, r1
  EXPECT_EQ(neg.op, IrOp::RSB);
  EXPECT_TRUE(neg.set_flags);
  EXPECT_EQ(neg.rd, 0);
  EXPECT_EQ(neg.rn, 1);
  EXPECT_TRUE(SameRecord(Instr{.op2 = Imm(0, 2)}, Instr{.op2 = neg.op2}));

  const Instr mul = ThumbDecoder::decode(0x4348, 0);  // mul r0, r1
  EXPECT_EQ(mul.op, IrOp::MUL);
  EXPECT_TRUE(mul.set_flags);
  EXPECT_EQ(mul.rd, 0);
  EXPECT_EQ(mul.rm, 0);
  EXPECT_EQ(mul.rs, 1);
}

TEST(ThumbDecoder, PcAndSpRelativeForms) {
  const Instr adr = ThumbDecoder::decode(0xA001, 0);  // add r0, pc, #4
  EXPECT_EQ(adr.op, IrOp::ADD);
  EXPECT_FALSE(adr.set_flags);
  EXPECT_EQ(adr.rn, 15);
  EXPECT_TRUE(SameRecord(Instr{.op2 = Imm(4, 2)}, Instr{.op2 = adr.op2}));
  EXPECT_EQ(ThumbDecoder::decode(0xA801, 0).rn, 13);

  const Instr literal = ThumbDecoder::decode(0x4800, 0);  // ldr r0, [pc, #0]
  EXPECT_EQ(literal.op, IrOp::LDR);
  EXPECT_EQ(literal.mem_base, 15);
  EXPECT_EQ(literal.mem_offset_imm, 0u);
  EXPECT_TRUE(literal.mem_pre_index && literal.mem_up);
  EXPECT_FALSE(literal.mem_writeback || literal.is_branch);
}

}  // namespace
