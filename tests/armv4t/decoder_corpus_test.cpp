// The decoders against an independent encoder: the corpus sources are
// assembled by the arm-none-eabi toolchain, and every row below holds the
// record worked out by hand from the encoding rules, by instruction index.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"
#include "instr_test_util.h"

namespace {

using namespace armv4t_test;
using armv4t::kShiftAsr;
using armv4t::kShiftLsl;
using armv4t::kShiftLsr;
using armv4t::kShiftRor;
using armv4t::kShiftRrx;

constexpr uint32_t kBase = 0x08000000;  // where the corpus is linked
constexpr Cond AL = Cond::AL;

struct Row {
  const char* source;
  Instr want;  // address, thumb and raw are filled in from the stream
};

std::vector<unsigned char> read_fixture(const char* name) {
  const std::string path = std::string(KORVANE_FIXTURES_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const Row kArmRows[] = {
    {"and r0, r1, r2", {.cond = AL, .op = IrOp::AND, .rd = 0, .rn = 1, .op2 = Reg(2)}},
    {"eors r3, r4, #0xff",
     {.cond = AL, .op = IrOp::EOR, .set_flags = true, .rd = 3, .rn = 4, .op2 = Imm(0xFF, 2)}},
    {"sub r5, r6, r7, lsr #1", {.cond = AL, .op = IrOp::SUB, .rd = 5, .rn = 6, .op2 = Reg(7, kShiftLsr, 1)}},
    {"rsb r8, r9, r10, asr #31",
     {.cond = AL, .op = IrOp::RSB, .rd = 8, .rn = 9, .op2 = Reg(10, kShiftAsr, 31)}},
    {"adds r0, r1, r2, lsl #2",
     {.cond = AL, .op = IrOp::ADD, .set_flags = true, .rd = 0, .rn = 1, .op2 = Reg(2, kShiftLsl, 2)}},
    {"adc r11, r12, r13, ror #4",
     {.cond = AL, .op = IrOp::ADC, .rd = 11, .rn = 12, .op2 = Reg(13, kShiftRor, 4)}},
    {"sbc r0, r1, r2, rrx", {.cond = AL, .op = IrOp::SBC, .rd = 0, .rn = 1, .op2 = Reg(2, kShiftRrx, 0)}},
    {"rsc r1, r2, r3, lsl r4",
     {.cond = AL, .op = IrOp::RSC, .rd = 1, .rn = 2, .op2 = RegByReg(3, kShiftLsl, 4)}},
    {"tst r1, #0xff000000",
     {.cond = AL, .op = IrOp::TST, .set_flags = true, .rn = 1, .op2 = Imm(0xFF000000, 1)}},
    {"teq r2, r3, lsr r4",
     {.cond = AL, .op = IrOp::TEQ, .set_flags = true, .rn = 2, .op2 = RegByReg(3, kShiftLsr, 4)}},
    {"cmp r5, #1", {.cond = AL, .op = IrOp::CMP, .set_flags = true, .rn = 5, .op2 = Imm(1, 2)}},
    {"cmn r6, r7, asr #32",
     {.cond = AL, .op = IrOp::CMN, .set_flags = true, .rn = 6, .op2 = Reg(7, kShiftAsr, 0)}},
    {"orrs r8, r9, r10, ror r11",
     {.cond = AL, .op = IrOp::ORR, .set_flags = true, .rd = 8, .rn = 9, .op2 = RegByReg(10, kShiftRor, 11)}},
    {"mov r0, r1, lsr #32", {.cond = AL, .op = IrOp::MOV, .rd = 0, .op2 = Reg(1, kShiftLsr, 0)}},
    {"movs pc, lr",
     {.cond = AL,
      .op = IrOp::MOV,
      .set_flags = true,
      .rd = 15,
      .op2 = Reg(14),
      .is_branch = true,
      .is_indirect = true,
      .writes_pc = true}},
    {"bic r1, r2, #0x3f0", {.cond = AL, .op = IrOp::BIC, .rd = 1, .rn = 2, .op2 = Imm(0x3F0, 0)}},
    {"mvn r2, #0", {.cond = AL, .op = IrOp::MVN, .rd = 2, .op2 = Imm(0, 2)}},
    {"mov pc, lr",
     {.cond = AL,
      .op = IrOp::MOV,
      .rd = 15,
      .op2 = Reg(14),
      .is_branch = true,
      .is_indirect = true,
      .writes_pc = true}},
    {"addeq r0, r0, #1", {.cond = Cond::EQ, .op = IrOp::ADD, .rd = 0, .rn = 0, .op2 = Imm(1, 2)}},
    {"movgt r1, r2", {.cond = Cond::GT, .op = IrOp::MOV, .rd = 1, .op2 = Reg(2)}},
    // Branches: `later` is row 45.
    {"b _start", {.cond = AL, .op = IrOp::B, .target = kBase, .is_branch = true}},
    {"bl later",
     {.cond = AL,
      .op = IrOp::BL,
      .target = kBase + 45 * 4,
      .link = true,
      .is_branch = true,
      .is_call = true}},
    {"bx lr",
     {.cond = AL,
      .op = IrOp::BX,
      .rm = 14,
      .exchange = true,
      .is_branch = true,
      .is_return = true,
      .is_indirect = true}},
    {"bxne r3",
     {.cond = Cond::NE, .op = IrOp::BX, .rm = 3, .exchange = true, .is_branch = true, .is_indirect = true}},
    {"swi 0x123456", {.cond = AL, .op = IrOp::SWI, .imm = 0x123456}},
    // Single transfers.
    {"ldr r0, [r1, #4]",
     {.cond = AL,
      .op = IrOp::LDR,
      .rd = 0,
      .mem_base = 1,
      .mem_pre_index = true,
      .mem_up = true,
      .mem_offset_imm = 4}},
    {"ldr r0, [r1], #-4",
     {.cond = AL, .op = IrOp::LDR, .rd = 0, .mem_base = 1, .mem_writeback = true, .mem_offset_imm = 4}},
    {"str r0, [r1, -r2]!",
     {.cond = AL,
      .op = IrOp::STR,
      .rd = 0,
      .mem_base = 1,
      .mem_pre_index = true,
      .mem_writeback = true,
      .mem_reg_offset = true,
      .mem_offset_rm = 2}},
    {"ldrb r3, [r4, r5, lsl #2]",
     {.cond = AL,
      .op = IrOp::LDRB,
      .rd = 3,
      .mem_base = 4,
      .mem_pre_index = true,
      .mem_up = true,
      .mem_byte = true,
      .mem_reg_offset = true,
      .mem_offset_rm = 5,
      .mem_offset_shift = kShiftLsl,
      .mem_offset_amount = 2}},
    {"ldr r0, [r1, r2, rrx]",
     {.cond = AL,
      .op = IrOp::LDR,
      .rd = 0,
      .mem_base = 1,
      .mem_pre_index = true,
      .mem_up = true,
      .mem_reg_offset = true,
      .mem_offset_rm = 2,
      .mem_offset_shift = kShiftRrx}},
    {"ldr pc, [sp], #4",
     {.cond = AL,
      .op = IrOp::LDR,
      .rd = 15,
      .mem_base = 13,
      .mem_up = true,
      .mem_writeback = true,
      .mem_offset_imm = 4,
      .is_branch = true,
      .is_indirect = true,
      .writes_pc = true}},
    {"ldrt r0, [r1]",
     {.cond = AL, .op = IrOp::LDR, .rd = 0, .mem_base = 1, .mem_up = true, .mem_writeback = true}},
    {"strb r9, [r10, -r11, asr #3]",
     {.cond = AL,
      .op = IrOp::STRB,
      .rd = 9,
      .mem_base = 10,
      .mem_pre_index = true,
      .mem_byte = true,
      .mem_reg_offset = true,
      .mem_offset_rm = 11,
      .mem_offset_shift = kShiftAsr,
      .mem_offset_amount = 3}},
    // Halfword and signed transfers.
    {"ldrh r0, [r1, #2]",
     {.cond = AL,
      .op = IrOp::LDRH,
      .rd = 0,
      .mem_base = 1,
      .mem_pre_index = true,
      .mem_up = true,
      .mem_offset_imm = 2}},
    {"strh r2, [r3], -r4",
     {.cond = AL,
      .op = IrOp::STRH,
      .rd = 2,
      .mem_base = 3,
      .mem_writeback = true,
      .mem_reg_offset = true,
      .mem_offset_rm = 4}},
    {"ldrsb r5, [r6, #-1]!",
     {.cond = AL,
      .op = IrOp::LDRSB,
      .rd = 5,
      .mem_base = 6,
      .mem_pre_index = true,
      .mem_writeback = true,
      .mem_offset_imm = 1}},
    {"ldrsh r7, [r8, r9]",
     {.cond = AL,
      .op = IrOp::LDRSH,
      .rd = 7,
      .mem_base = 8,
      .mem_pre_index = true,
      .mem_up = true,
      .mem_reg_offset = true,
      .mem_offset_rm = 9}},
    {".word 0xE1D0F0B0 (ldrh pc, [r0])",
     {.cond = AL, .op = IrOp::LDRH, .rd = 15, .mem_base = 0, .mem_pre_index = true, .mem_up = true}},
    // Block transfers.
    {"stmdb sp!, {r4, lr}",
     {.cond = AL,
      .op = IrOp::STM,
      .blk_base = 13,
      .blk_pre_index = true,
      .blk_writeback = true,
      .blk_list = 0x4010}},
    {"ldmia sp!, {r4, pc}",
     {.cond = AL,
      .op = IrOp::LDM,
      .blk_base = 13,
      .blk_up = true,
      .blk_writeback = true,
      .blk_load = true,
      .blk_list = 0x8010,
      .is_branch = true,
      .is_return = true,
      .is_indirect = true,
      .writes_pc = true}},
    {"ldmib r0, {r1-r3}",
     {.cond = AL,
      .op = IrOp::LDM,
      .blk_base = 0,
      .blk_pre_index = true,
      .blk_up = true,
      .blk_load = true,
      .blk_list = 0x000E}},
    {"stmia r0, {r1, r2}^",
     {.cond = AL, .op = IrOp::STM, .blk_base = 0, .blk_up = true, .blk_user_bank = true, .blk_list = 0x0006}},
    {"ldmdb r0, {r1, r2}^",
     {.cond = AL,
      .op = IrOp::LDM,
      .blk_base = 0,
      .blk_pre_index = true,
      .blk_user_bank = true,
      .blk_load = true,
      .blk_list = 0x0006}},
    {"ldmfd sp!, {r0-r3, pc}^",
     {.cond = AL,
      .op = IrOp::LDM,
      .blk_base = 13,
      .blk_up = true,
      .blk_user_bank = true,
      .blk_writeback = true,
      .blk_load = true,
      .blk_list = 0x800F,
      .is_branch = true,
      .is_return = true,
      .is_indirect = true,
      .writes_pc = true}},
    {"stmda r1, {r15}", {.cond = AL, .op = IrOp::STM, .blk_base = 1, .blk_list = 0x8000}},
    // Swaps and multiplies.
    {"swp r0, r1, [r2]", {.cond = AL, .op = IrOp::SWP, .rd = 0, .rn = 2, .rm = 1}},
    {"swpb r3, r4, [r5]", {.cond = AL, .op = IrOp::SWPB, .rd = 3, .rn = 5, .rm = 4}},
    {"mul r0, r1, r2", {.cond = AL, .op = IrOp::MUL, .rd = 0, .rn = 0, .rs = 2, .rm = 1}},
    {"mlas r3, r4, r5, r6",
     {.cond = AL, .op = IrOp::MLA, .set_flags = true, .rd = 3, .rn = 6, .rs = 5, .rm = 4}},
    {"umull r0, r1, r2, r3", {.cond = AL, .op = IrOp::UMULL, .rd = 1, .rn = 0, .rs = 3, .rm = 2}},
    {"umlal r4, r5, r6, r7", {.cond = AL, .op = IrOp::UMLAL, .rd = 5, .rn = 4, .rs = 7, .rm = 6}},
    {"smulls r8, r9, r10, r11",
     {.cond = AL, .op = IrOp::SMULL, .set_flags = true, .rd = 9, .rn = 8, .rs = 11, .rm = 10}},
    {"smlal r0, r1, r2, r3", {.cond = AL, .op = IrOp::SMLAL, .rd = 1, .rn = 0, .rs = 3, .rm = 2}},
    // Status register transfers.
    {"mrs r0, cpsr", {.cond = AL, .op = IrOp::MRS, .rd = 0}},
    {"mrs r1, spsr", {.cond = AL, .op = IrOp::MRS, .rd = 1, .use_spsr = true}},
    {"msr cpsr_fc, r0", {.cond = AL, .op = IrOp::MSR, .op2 = Reg(0), .psr_mask = 9}},
    {"msr spsr_fsxc, r2", {.cond = AL, .op = IrOp::MSR, .op2 = Reg(2), .psr_mask = 15, .use_spsr = true}},
    {"msr cpsr_f, #0xf0000000", {.cond = AL, .op = IrOp::MSR, .op2 = Imm(0xF0000000, 1), .psr_mask = 8}},
    {"msr cpsr_c, #0xd2", {.cond = AL, .op = IrOp::MSR, .op2 = Imm(0xD2, 2), .psr_mask = 1}},
    // Undefined words and condition 15.
    {".word 0xE7F000F0", {.cond = AL, .is_undefined = true}},
    {".word 0xEE000010", {.cond = AL, .is_undefined = true}},
    {".word 0xEC000000", {.cond = AL, .is_undefined = true}},
    {".word 0xE1100090", {.cond = AL, .is_undefined = true}},
    {".word 0xE1800090", {.cond = AL, .is_undefined = true}},
    {".word 0xE00000D0", {.cond = AL, .is_undefined = true}},
    {".word 0xF0000000", {.cond = Cond::NV, .op = IrOp::AND, .op2 = Reg(0)}},
};

// Thumb records: the same fields for a whole group of formats.
constexpr Instr thumb_alu(IrOp op, uint8_t rd, uint8_t rn, Op2 op2, bool set_flags = true) {
  return {.cond = AL, .op = op, .set_flags = set_flags, .rd = rd, .rn = rn, .op2 = op2};
}

Instr thumb_mem(IrOp op, uint8_t rd, uint8_t base, uint32_t offset) {
  return {.cond = AL,
          .op = op,
          .rd = rd,
          .mem_base = base,
          .mem_pre_index = true,
          .mem_up = true,
          .mem_byte = op == IrOp::LDRB || op == IrOp::STRB,
          .mem_offset_imm = offset};
}

Instr thumb_mem_reg(IrOp op, uint8_t rd, uint8_t base, uint8_t rm) {
  Instr in = thumb_mem(op, rd, base, 0);
  in.mem_reg_offset = true;
  in.mem_offset_rm = rm;
  return in;
}

// `later` is row 62, the BL pair rows 63 and 64.
const Row kThumbRows[] = {
    {"lsl r0, r1, #2", thumb_alu(IrOp::MOV, 0, 0, Reg(1, kShiftLsl, 2))},
    {"lsr r2, r3, #32", thumb_alu(IrOp::MOV, 2, 0, Reg(3, kShiftLsr, 0))},
    {"asr r4, r5, #1", thumb_alu(IrOp::MOV, 4, 0, Reg(5, kShiftAsr, 1))},
    {"add r0, r1, r2", thumb_alu(IrOp::ADD, 0, 1, Reg(2))},
    {"sub r3, r4, #7", thumb_alu(IrOp::SUB, 3, 4, Imm(7, 2))},
    {"mov r0, #255", thumb_alu(IrOp::MOV, 0, 0, Imm(255, 2))},
    {"cmp r1, #1", thumb_alu(IrOp::CMP, 1, 1, Imm(1, 2))},
    {"add r2, #200", thumb_alu(IrOp::ADD, 2, 2, Imm(200, 2))},
    {"sub r3, #1", thumb_alu(IrOp::SUB, 3, 3, Imm(1, 2))},
    {"and r0, r1", thumb_alu(IrOp::AND, 0, 0, Reg(1))},
    {"eor r2, r3", thumb_alu(IrOp::EOR, 2, 2, Reg(3))},
    {"lsl r4, r5", thumb_alu(IrOp::MOV, 4, 4, RegByReg(4, kShiftLsl, 5))},
    {"lsr r6, r7", thumb_alu(IrOp::MOV, 6, 6, RegByReg(6, kShiftLsr, 7))},
    {"asr r0, r1", thumb_alu(IrOp::MOV, 0, 0, RegByReg(0, kShiftAsr, 1))},
    {"adc r2, r3", thumb_alu(IrOp::ADC, 2, 2, Reg(3))},
    {"sbc r4, r5", thumb_alu(IrOp::SBC, 4, 4, Reg(5))},
    {"ror r6, r7", thumb_alu(IrOp::MOV, 6, 6, RegByReg(6, kShiftRor, 7))},
    {"tst r0, r1", thumb_alu(IrOp::TST, 0, 0, Reg(1))},
    {"neg r2, r3", thumb_alu(IrOp::RSB, 2, 3, Imm(0, 2))},
    {"cmp r4, r5", thumb_alu(IrOp::CMP, 4, 4, Reg(5))},
    {"cmn r6, r7", thumb_alu(IrOp::CMN, 6, 6, Reg(7))},
    {"orr r0, r1", thumb_alu(IrOp::ORR, 0, 0, Reg(1))},
    {"mul r2, r3", {.cond = AL, .op = IrOp::MUL, .set_flags = true, .rd = 2, .rn = 2, .rs = 3, .rm = 2}},
    {"bic r4, r5", thumb_alu(IrOp::BIC, 4, 4, Reg(5))},
    {"mvn r6, r7", thumb_alu(IrOp::MVN, 6, 6, Reg(7))},
    {"add r8, r1", thumb_alu(IrOp::ADD, 8, 8, Reg(1), false)},
    {"cmp r9, r10", thumb_alu(IrOp::CMP, 9, 9, Reg(10))},
    {"mov pc, lr",
     {.cond = AL,
      .op = IrOp::MOV,
      .rd = 15,
      .rn = 15,
      .op2 = Reg(14),
      .is_branch = true,
      .is_indirect = true,
      .writes_pc = true}},
    {"bx lr",
     {.cond = AL,
      .op = IrOp::BX,
      .rm = 14,
      .exchange = true,
      .is_branch = true,
      .is_return = true,
      .is_indirect = true}},
    {"bx r3",
     {.cond = AL, .op = IrOp::BX, .rm = 3, .exchange = true, .is_branch = true, .is_indirect = true}},
    {"mov r0, r8", thumb_alu(IrOp::MOV, 0, 0, Reg(8), false)},
    {"ldr r0, [pc, #8]", thumb_mem(IrOp::LDR, 0, 15, 8)},
    {"str r0, [r1, r2]", thumb_mem_reg(IrOp::STR, 0, 1, 2)},
    {"strb r3, [r4, r5]", thumb_mem_reg(IrOp::STRB, 3, 4, 5)},
    {"ldr r6, [r7, r0]", thumb_mem_reg(IrOp::LDR, 6, 7, 0)},
    {"ldrb r1, [r2, r3]", thumb_mem_reg(IrOp::LDRB, 1, 2, 3)},
    {"strh r0, [r1, r2]", thumb_mem_reg(IrOp::STRH, 0, 1, 2)},
    {"ldsb r3, [r4, r5]", thumb_mem_reg(IrOp::LDRSB, 3, 4, 5)},
    {"ldrh r6, [r7, r0]", thumb_mem_reg(IrOp::LDRH, 6, 7, 0)},
    {"ldsh r1, [r2, r3]", thumb_mem_reg(IrOp::LDRSH, 1, 2, 3)},
    {"str r0, [r1, #124]", thumb_mem(IrOp::STR, 0, 1, 124)},
    {"ldr r2, [r3, #4]", thumb_mem(IrOp::LDR, 2, 3, 4)},
    {"strb r4, [r5, #31]", thumb_mem(IrOp::STRB, 4, 5, 31)},
    {"ldrb r6, [r7, #1]", thumb_mem(IrOp::LDRB, 6, 7, 1)},
    {"strh r0, [r1, #62]", thumb_mem(IrOp::STRH, 0, 1, 62)},
    {"ldrh r2, [r3, #2]", thumb_mem(IrOp::LDRH, 2, 3, 2)},
    {"str r4, [sp, #1020]", thumb_mem(IrOp::STR, 4, 13, 1020)},
    {"ldr r5, [sp, #4]", thumb_mem(IrOp::LDR, 5, 13, 4)},
    {"add r0, pc, #4", thumb_alu(IrOp::ADD, 0, 15, Imm(4, 2), false)},
    {"add r1, sp, #1020", thumb_alu(IrOp::ADD, 1, 13, Imm(1020, 2), false)},
    {"add sp, #508", thumb_alu(IrOp::ADD, 13, 13, Imm(508, 2), false)},
    {"sub sp, #4", thumb_alu(IrOp::SUB, 13, 13, Imm(4, 2), false)},
    {"push {r4-r7, lr}",
     {.cond = AL,
      .op = IrOp::STM,
      .blk_base = 13,
      .blk_pre_index = true,
      .blk_writeback = true,
      .blk_list = 0x40F0}},
    {"pop {r4-r7, pc}",
     {.cond = AL,
      .op = IrOp::LDM,
      .blk_base = 13,
      .blk_up = true,
      .blk_writeback = true,
      .blk_load = true,
      .blk_list = 0x80F0,
      .is_branch = true,
      .is_return = true,
      .is_indirect = true,
      .writes_pc = true}},
    {"push {r0}",
     {.cond = AL,
      .op = IrOp::STM,
      .blk_base = 13,
      .blk_pre_index = true,
      .blk_writeback = true,
      .blk_list = 0x0001}},
    {"pop {r1}",
     {.cond = AL,
      .op = IrOp::LDM,
      .blk_base = 13,
      .blk_up = true,
      .blk_writeback = true,
      .blk_load = true,
      .blk_list = 0x0002}},
    {"stmia r0!, {r1, r2}",
     {.cond = AL, .op = IrOp::STM, .blk_base = 0, .blk_up = true, .blk_writeback = true, .blk_list = 0x0006}},
    {"ldmia r3!, {r4-r7}",
     {.cond = AL,
      .op = IrOp::LDM,
      .blk_base = 3,
      .blk_up = true,
      .blk_writeback = true,
      .blk_load = true,
      .blk_list = 0x00F0}},
    {"beq later", {.cond = Cond::EQ, .op = IrOp::B, .target = kBase + 62 * 2, .is_branch = true}},
    {"bne _start", {.cond = Cond::NE, .op = IrOp::B, .target = kBase, .is_branch = true}},
    {"bgt later", {.cond = Cond::GT, .op = IrOp::B, .target = kBase + 62 * 2, .is_branch = true}},
    {"swi 5", {.cond = AL, .op = IrOp::SWI, .imm = 5}},
    {"b _start", {.cond = AL, .op = IrOp::B, .target = kBase, .is_branch = true}},
    // bl _start from 0x0800007E: offset -0x82, high part -1, low part 0x7BF.
    {"bl _start (first half)",
     {.cond = AL,
      .op = IrOp::BL_HI,
      .target = kBase + 63 * 2 + 4 - 4096,
      .link = true,
      .is_branch = true,
      .is_call = true}},
    {"bl _start (second half)",
     {.cond = AL, .op = IrOp::BL_LO, .link = true, .imm = 0x7BF * 2, .is_branch = true, .is_call = true}},
    {".hword 0xE800", {.cond = AL, .is_undefined = true}},
    {".hword 0xB100", {.cond = AL, .is_undefined = true}},
    {".hword 0xDEFE", {.cond = AL, .op = IrOp::B, .target = kBase + 67 * 2, .is_branch = true}},
    {".hword 0xBC00",
     {.cond = AL, .op = IrOp::LDM, .blk_base = 13, .blk_up = true, .blk_writeback = true, .blk_load = true}},
    {".hword 0xF801",
     {.cond = AL, .op = IrOp::BL_LO, .link = true, .imm = 2, .is_branch = true, .is_call = true}},
};

TEST(DecoderCorpus, ArmStreamDecodesToTheHandWorkedRecords) {
  const std::vector<unsigned char> bytes = read_fixture("armv4t_corpus_arm.bin");
  ASSERT_EQ(bytes.size(), std::size(kArmRows) * 4) << "corpus and rows disagree on the instruction count";
  for (size_t i = 0; i < std::size(kArmRows); ++i) {
    const uint32_t word = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
                          static_cast<uint32_t>(bytes[4 * i + 2]) << 16 |
                          static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
    const uint32_t address = kBase + static_cast<uint32_t>(4 * i);
    Instr want = kArmRows[i].want;
    want.address = address;
    want.raw = word;
    EXPECT_TRUE(SameRecord(want, armv4t::ArmDecoder::decode(word, address)))
        << "row " << i << " (" << kArmRows[i].source << "), word 0x" << std::hex << word;
  }
}

TEST(DecoderCorpus, ThumbStreamDecodesToTheHandWorkedRecords) {
  const std::vector<unsigned char> bytes = read_fixture("armv4t_corpus_thumb.bin");
  ASSERT_EQ(bytes.size(), std::size(kThumbRows) * 2) << "corpus and rows disagree on the instruction count";
  for (size_t i = 0; i < std::size(kThumbRows); ++i) {
    const auto hw = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    const uint32_t address = kBase + static_cast<uint32_t>(2 * i);
    Instr want = kThumbRows[i].want;
    want.address = address;
    want.thumb = true;
    want.raw = hw;
    EXPECT_TRUE(SameRecord(want, armv4t::ThumbDecoder::decode(hw, address)))
        << "row " << i << " (" << kThumbRows[i].source << "), halfword 0x" << std::hex << hw;
  }
}

}  // namespace
