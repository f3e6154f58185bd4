#include "armv4t/arm_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "instr_test_util.h"

namespace {

using namespace armv4t_test;
using armv4t::ArmDecoder;

using ClassDecoder = Instr (*)(uint32_t, uint32_t);

// One encoding class as the ARM architecture's encoding diagrams draw it:
// the fixed bits, and the words inside them that belong elsewhere.
struct ClassPattern {
  const char* name;
  uint32_t mask;
  uint32_t value;
  ClassDecoder decoder;
  bool (*excluded)(uint32_t word);
};

bool none(uint32_t) { return false; }
bool is_swi(uint32_t w) { return (w & 0x0F000000u) == 0x0F000000u; }
bool sh_zero(uint32_t w) { return (w & 0x60u) == 0; }
// TST, TEQ, CMP and CMN without S are the status register transfers.
bool compare_without_s(uint32_t w) { return (w & 0x01900000u) == 0x01000000u; }
// Of BX's neighbours, BX itself and the halfword-transfer space (bits 7 and
// 4 set) decode as what they are.
bool bx_or_halfword(uint32_t w) { return (w & 0xF0u) == 0x10u || (w & 0x90u) == 0x90u; }
bool multiply_or_swap(uint32_t w) {
  return (w & 0x0F8000F0u) == 0x00000090u || (w & 0x0F8000F0u) == 0x00800090u ||
         (w & 0x0FB000F0u) == 0x01000090u;
}

TEST(ArmDecoder, DecodeReturnsWhatTheClassDecoderReturns) {
  const ClassPattern patterns[] = {
      {"branch and exchange", 0x0FFFFFF0u, 0x012FFF10u, ArmDecoder::decode_branch_exchange, none},
      {"branch", 0x0E000000u, 0x0A000000u, ArmDecoder::decode_branch, none},
      {"software interrupt", 0x0F000000u, 0x0F000000u, ArmDecoder::decode_software_interrupt, none},
      {"block transfer", 0x0E000000u, 0x08000000u, ArmDecoder::decode_block_data_transfer, none},
      {"single transfer, immediate offset", 0x0E000000u, 0x04000000u, ArmDecoder::decode_single_data_transfer,
       none},
      {"single transfer, register offset", 0x0E000010u, 0x06000000u, ArmDecoder::decode_single_data_transfer,
       none},
      {"register offset with bit 4 set", 0x0E000010u, 0x06000010u, ArmDecoder::decode_undefined, none},
      {"coprocessor space", 0x0C000000u, 0x0C000000u, ArmDecoder::decode_undefined, is_swi},
      // Bit 22 of a multiply is not looked at: it has no meaning in ARMv4T.
      {"multiply", 0x0F8000F0u, 0x00000090u, ArmDecoder::decode_multiply, none},
      {"multiply long", 0x0F8000F0u, 0x00800090u, ArmDecoder::decode_multiply_long, none},
      {"swap", 0x0FB000F0u, 0x01000090u, ArmDecoder::decode_swap, none},
      {"halfword transfer", 0x0E000090u, 0x00000090u, ArmDecoder::decode_halfword_transfer, sh_zero},
      {"SH = 00 outside multiply and swap", 0x0E0000F0u, 0x00000090u, ArmDecoder::decode_halfword_transfer,
       multiply_or_swap},
      {"MRS", 0x0FBF0FFFu, 0x010F0000u, ArmDecoder::decode_psr_transfer, none},
      {"MSR from a register", 0x0FB0FFF0u, 0x0120F000u, ArmDecoder::decode_psr_transfer, none},
      {"MSR from an immediate", 0x0FB0F000u, 0x0320F000u, ArmDecoder::decode_psr_transfer, none},
      {"BX's neighbours", 0x0FFFFF00u, 0x012FFF00u, ArmDecoder::decode_undefined, bx_or_halfword},
      {"data processing, immediate", 0x0E000000u, 0x02000000u, ArmDecoder::decode_data_processing,
       compare_without_s},
      {"data processing, shift by immediate", 0x0E000010u, 0x00000000u, ArmDecoder::decode_data_processing,
       compare_without_s},
      {"data processing, shift by register", 0x0E000090u, 0x00000010u, ArmDecoder::decode_data_processing,
       compare_without_s},
  };
  constexpr uint32_t kSeed = 0x41524D34;
  SCOPED_TRACE(::testing::Message() << "random seed 0x" << std::hex << kSeed);
  std::mt19937 rng(kSeed);
  for (const ClassPattern& p : patterns) {
    SCOPED_TRACE(p.name);
    int checked = 0;
    while (checked < 2000) {
      const uint32_t word = (static_cast<uint32_t>(rng()) & ~p.mask) | p.value;
      if (p.excluded(word)) continue;
      const uint32_t address = static_cast<uint32_t>(rng()) & ~3u;
      const ::testing::AssertionResult same =
          SameRecord(p.decoder(word, address), ArmDecoder::decode(word, address));
      if (!same) {
        ADD_FAILURE() << "word 0x" << std::hex << word << ": " << same.message();
        break;
      }
      ++checked;
    }
  }
}

TEST(ArmDecoder, BranchExchangeThroughR14IsAReturn) {
  const Instr lr = ArmDecoder::decode(0xE12FFF1E, 0x100);
  EXPECT_EQ(lr.op, IrOp::BX);
  EXPECT_EQ(lr.rm, 14);
  EXPECT_TRUE(lr.exchange && lr.is_branch && lr.is_indirect && lr.is_return);
  EXPECT_FALSE(lr.is_call || lr.writes_pc);

  const Instr r3 = ArmDecoder::decode(0xE12FFF13, 0x100);
  EXPECT_EQ(r3.rm, 3);
  EXPECT_TRUE(r3.exchange && r3.is_branch && r3.is_indirect);
  EXPECT_FALSE(r3.is_return);
}

TEST(ArmDecoder, BranchTargetIsAddressPlusEightPlusScaledOffset) {
  struct Case {
    uint32_t word, address, target;
    bool link;
  };
  const Case cases[] = {
      {0xEAFFFFFE, 0x08000000, 0x08000000, false},  // branch to itself
      {0xEA000000, 0x08000000, 0x08000008, false}, {0xEB000010, 0x03000000, 0x03000048, true},
      {0xEA7FFFFF, 0x00000000, 0x02000004, false},  // largest forward offset
      {0xEA800000, 0x08000000, 0x06000008, false},  // largest backward offset
      {0xEAFFFFFD, 0x00000000, 0xFFFFFFFC, false},  // wraps below zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.word << " at " << c.address);
    const Instr in = ArmDecoder::decode(c.word, c.address);
    EXPECT_EQ(in.op, c.link ? IrOp::BL : IrOp::B);
    EXPECT_EQ(in.target, c.target);
    EXPECT_TRUE(in.is_branch);
    EXPECT_EQ(in.link, c.link);
    EXPECT_EQ(in.is_call, c.link);
    EXPECT_FALSE(in.is_indirect || in.is_return || in.writes_pc);
  }
}

TEST(ArmDecoder, ControlFlowFlagsFollowTheDestination) {
  struct Case {
    const char* what;
    uint32_t word;
    bool branch, ret, indirect, writes_pc;
  };
  const Case cases[] = {
      {"mov r15, r14", 0xE1A0F00E, true, false, true, true},
      {"adds r15, r12, #4", 0xE29CF004, true, false, true, true},
      {"mov r14, r15", 0xE1A0E00F, false, false, false, false},
      {"tst r0, r1 with rd 15", 0xE110F001, false, false, false, false},
      {"teq r0, r1 with rd 15", 0xE130F001, false, false, false, false},
      {"cmp r0, r1 with rd 15", 0xE150F001, false, false, false, false},
      {"cmn r0, r1 with rd 15", 0xE170F001, false, false, false, false},
      {"ldr r15, [r0]", 0xE590F000, true, false, true, true},
      {"ldrb r15, [r0]", 0xE5D0F000, true, false, true, true},
      {"str r15, [r0]", 0xE580F000, false, false, false, false},
      {"ldrh r15, [r0]", 0xE1D0F0B0, false, false, false, false},
      {"ldrsb r15, [r0]", 0xE1D0F0D0, false, false, false, false},
      {"ldmia r0, {r15}", 0xE8908000, true, true, true, true},
      {"ldmia r0, {}", 0xE8900000, true, true, true, true},
      {"ldmia r0, {r1}", 0xE8900002, false, false, false, false},
      {"stmia r0, {r15}", 0xE8808000, false, false, false, false},
      {"stmia r0, {}", 0xE8800000, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Instr in = ArmDecoder::decode(c.word, 0x08000100);
    EXPECT_FALSE(in.is_undefined);
    EXPECT_EQ(in.is_branch, c.branch);
    EXPECT_EQ(in.is_return, c.ret);
    EXPECT_EQ(in.is_indirect, c.indirect);
    EXPECT_EQ(in.writes_pc, c.writes_pc);
    EXPECT_FALSE(in.is_call);
  }
}

TEST(ArmDecoder, SwapAndMultiplyNeedTheirExactBits) {
  const Instr swp = ArmDecoder::decode(0xE1000090, 0);
  EXPECT_EQ(swp.op, IrOp::SWP);
  const Instr swpb = ArmDecoder::decode(0xE1400090, 0);
  EXPECT_EQ(swpb.op, IrOp::SWPB);

  // With bit 20 set, or bits 27-23 = 00011, the pattern is a halfword
  // transfer with SH = 00, which is no instruction.
  for (uint32_t word : {0xE1100090u, 0xE1800090u}) {
    SCOPED_TRACE(::testing::Message() << std::hex << word);
    const Instr in = ArmDecoder::decode(word, 0x40);
    EXPECT_TRUE(SameRecord(ArmDecoder::decode_halfword_transfer(word, 0x40), in));
    EXPECT_TRUE(in.is_undefined);
    EXPECT_EQ(in.op, IrOp::UND);
  }
}

TEST(ArmDecoder, StatusTransfersSitInTheCompareSlotsWithoutS) {
  const Instr mrs = ArmDecoder::decode(0xE10F0000, 0);
  EXPECT_EQ(mrs.op, IrOp::MRS);
  EXPECT_EQ(mrs.rd, 0);
  EXPECT_FALSE(mrs.use_spsr);
  const Instr mrs_spsr = ArmDecoder::decode(0xE14F3000, 0);
  EXPECT_EQ(mrs_spsr.op, IrOp::MRS);
  EXPECT_EQ(mrs_spsr.rd, 3);
  EXPECT_TRUE(mrs_spsr.use_spsr);

  const Instr msr_reg = ArmDecoder::decode(0xE129F000, 0);
  EXPECT_EQ(msr_reg.op, IrOp::MSR);
  EXPECT_EQ(msr_reg.psr_mask, 9);
  EXPECT_TRUE(SameRecord(Instr{.op2 = Reg(0)}, Instr{.op2 = msr_reg.op2}));

  // MSR CPSR_f, #0xFF000000: an immediate reaches the status transfer too.
  const Instr msr_imm = ArmDecoder::decode(0xE328F4FF, 0);
  EXPECT_EQ(msr_imm.op, IrOp::MSR);
  EXPECT_EQ(msr_imm.psr_mask, 8);
  EXPECT_FALSE(msr_imm.use_spsr);
  EXPECT_TRUE(SameRecord(Instr{.op2 = Imm(0xFF000000, 1)}, Instr{.op2 = msr_imm.op2}));

  // The same opcode with S set is an ordinary compare.
  const Instr tst = ArmDecoder::decode(0xE11F0000, 0);
  EXPECT_EQ(tst.op, IrOp::TST);
  EXPECT_TRUE(tst.set_flags);
  EXPECT_EQ(tst.rn, 15);
}

TEST(ArmDecoder, UndefinedEncodingsCarryOnlyTheirIdentity) {
  const uint32_t words[] = {
      0xE7F000F0,  // register offset with bit 4 set
      0xEE000010,  // coprocessor register transfer
      0xEC000000,  // coprocessor data transfer
      0x3E000000,  // coprocessor data operation, condition cc
      0xE00000D0,  // halfword store with SH = 10
      0xE00000F0,  // halfword store with SH = 11
  };
  for (uint32_t word : words) {
    SCOPED_TRACE(::testing::Message() << std::hex << word);
    const Instr want{
        .address = 0x1234, .raw = word, .cond = static_cast<Cond>(word >> 28), .is_undefined = true};
    EXPECT_TRUE(SameRecord(want, ArmDecoder::decode(word, 0x1234)));
  }
}

TEST(ArmDecoder, ImmediateCarryIsUnchangedOnlyWithoutRotation) {
  struct Case {
    uint32_t word, value, carry;
  };
  const Case cases[] = {
      {0xE3A000FF, 0x000000FF, 2},  // rotation 0
      {0xE3B004FF, 0xFF000000, 1},  // MOVS r0, #0xFF000000
      {0xE3A0010F, 0xC0000003, 1},  // smallest rotation
      {0xE3A00E3F, 0x000003F0, 0},  // rotated, bit 31 clear
      {0xE3A00C01, 0x00000100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.word);
    EXPECT_TRUE(
        SameRecord(Instr{.op2 = Imm(c.value, c.carry)}, Instr{.op2 = ArmDecoder::decode_op2(c.word)}));
  }
}

TEST(ArmDecoder, ShiftByImmediateZeroKeepsItsArmMeaning) {
  // Data processing: ROR #0 is RRX; LSR #0 and ASR #0 stay as encoded
  // (meaning 32); a rotate by a register never turns into RRX.
  struct Case {
    const char* what;
    uint32_t word;
    Op2 op2;
  };
  const Case cases[] = {
      {"mov r0, r1", 0xE1A00001, Reg(1)},
      {"mov r0, r1, lsr #32", 0xE1A00021, Reg(1, armv4t::kShiftLsr, 0)},
      {"mov r0, r1, asr #32", 0xE1A00041, Reg(1, armv4t::kShiftAsr, 0)},
      {"mov r0, r1, rrx", 0xE1A00061, Reg(1, armv4t::kShiftRrx, 0)},
      {"mov r0, r1, ror #1", 0xE1A000E1, Reg(1, armv4t::kShiftRor, 1)},
      {"mov r0, r1, ror r0", 0xE1A00071, RegByReg(1, armv4t::kShiftRor, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(SameRecord(Instr{.op2 = c.op2}, Instr{.op2 = ArmDecoder::decode(c.word, 0).op2}));
  }

  // Single transfers follow the same rule for their register offset.
  const Instr rrx = ArmDecoder::decode(0xE7910062, 0);  // ldr r0, [r1, r2, rrx]
  EXPECT_EQ(rrx.mem_offset_shift, armv4t::kShiftRrx);
  EXPECT_EQ(rrx.mem_offset_amount, 0);
  const Instr lsr32 = ArmDecoder::decode(0xE7910022, 0);  // ldr r0, [r1, r2, lsr #32]
  EXPECT_EQ(lsr32.mem_offset_shift, armv4t::kShiftLsr);
  EXPECT_EQ(lsr32.mem_offset_amount, 0);
}

TEST(ArmDecoder, ConditionFifteenDecodesNormally) {
  const Instr dp = ArmDecoder::decode(0xF0000000, 0x10);
  EXPECT_EQ(dp.cond, Cond::NV);
  EXPECT_EQ(dp.op, IrOp::AND);
  EXPECT_FALSE(dp.is_undefined);

  const Instr b = ArmDecoder::decode(0xFA000000, 0x10);
  EXPECT_EQ(b.cond, Cond::NV);
  EXPECT_EQ(b.op, IrOp::B);
  EXPECT_EQ(b.target, 0x18u);
}

}  // namespace
