// The decoded form of one ARM or Thumb instruction.
//
// Everything that looks at guest machine code (instruction text, the
// reference interpreter, the miss path, function discovery, the code
// emitter) works on `Instr`. A Thumb instruction is recorded as the ARM
// operation that does the same work, so consumers handle one instruction
// set; only the `thumb` flag and the two halves of the Thumb long branch
// with link stay Thumb-specific.
//
// The record is plain data. Decoders value-initialise it before filling in
// what the instruction uses, so every field an operation does not use is
// zero; consumers may rely on that.
#pragma once

#include <cstdint>

namespace armv4t {

// ARM condition field. ARM words carry bits 31-28 here unchanged, including
// the reserved 15; Thumb records are AL except the conditional branch.
enum class Cond : uint8_t {
  EQ = 0,
  NE = 1,
  CS = 2,
  CC = 3,
  MI = 4,
  PL = 5,
  VS = 6,
  VC = 7,
  HI = 8,
  LS = 9,
  GE = 10,
  LT = 11,
  GT = 12,
  LE = 13,
  AL = 14,
  NV = 15,
};

// Operation of a record, named in ARM terms. The values are stable: other
// layers store and compare them, and the data-processing block is the ARM
// opcode field plus one.
enum class IrOp : uint16_t {
  UND = 0,  // nothing decoded; undefined records carry it
  AND = 1,
  EOR = 2,
  SUB = 3,
  RSB = 4,
  ADD = 5,
  ADC = 6,
  SBC = 7,
  RSC = 8,
  TST = 9,
  TEQ = 10,
  CMP = 11,
  CMN = 12,
  ORR = 13,
  MOV = 14,
  BIC = 15,
  MVN = 16,
  B = 17,
  BL = 18,
  BX = 19,
  BLX = 20,    // no decoder produces it; ARMv4T has no BLX
  BL_HI = 21,  // first half of a Thumb BL: sets r14 only
  BL_LO = 22,  // second half of a Thumb BL: branches through r14
  LDR = 23,
  STR = 24,
  LDRB = 25,
  STRB = 26,
  LDRH = 27,
  STRH = 28,
  LDRSB = 29,
  LDRSH = 30,
  LDM = 31,
  STM = 32,
  SWP = 33,
  SWPB = 34,
  MUL = 35,
  MLA = 36,
  UMULL = 37,
  UMLAL = 38,
  SMULL = 39,
  SMLAL = 40,
  SWI = 41,
  MRS = 42,
  MSR = 43,
};

inline constexpr int kIrOpCount = 44;

// Bytes a single load or store moves: 4 for LDR/STR, 2 for the halfword
// forms, 1 for the byte forms (and anything else).
constexpr uint32_t transfer_bytes(IrOp op) {
  switch (op) {
    case IrOp::LDR:
    case IrOp::STR:
      return 4;
    case IrOp::LDRH:
    case IrOp::STRH:
    case IrOp::LDRSH:
      return 2;
    default:
      return 1;
  }
}

// Shift kinds of `Op2::shift` and `Instr::mem_offset_shift`. ROR by an
// immediate 0 is never stored: it is RRX.
inline constexpr uint8_t kShiftLsl = 0;
inline constexpr uint8_t kShiftLsr = 1;
inline constexpr uint8_t kShiftAsr = 2;
inline constexpr uint8_t kShiftRor = 3;
inline constexpr uint8_t kShiftRrx = 4;

// `Op2::imm_carry` when the immediate leaves the carry flag alone.
inline constexpr uint32_t kCarryUnchanged = 2;

// Second operand of data processing, and the source of MSR.
//
// An immediate shift amount of 0 keeps its ARM meaning: LSL #0 is no shift,
// LSR #0 and ASR #0 shift by 32.
struct Op2 {
  bool is_reg = false;     // false: immediate form
  uint32_t imm = 0;        // immediate after rotation
  uint32_t imm_carry = 0;  // 0 clear, 1 set, kCarryUnchanged
  uint8_t rm = 0;
  uint8_t shift = 0;  // kShiftLsl .. kShiftRrx
  bool shift_by_reg = false;
  uint8_t shift_amount = 0;  // 0..31, or the amount register with shift_by_reg
};

struct Instr {
  uint32_t address = 0;
  bool thumb = false;
  uint32_t raw = 0;  // the encoding; a Thumb halfword zero-extended
  Cond cond = Cond::EQ;
  IrOp op = IrOp::UND;
  bool set_flags = false;
  // Register operands. Multiplies, long multiplies and swaps give them their
  // own meanings (see the decoders).
  uint8_t rd = 0;
  uint8_t rn = 0;
  uint8_t rs = 0;
  uint8_t rm = 0;
  Op2 op2{};

  // Single transfer.
  uint8_t mem_base = 0;
  bool mem_pre_index = false;
  bool mem_up = false;
  bool mem_writeback = false;  // W set, or post-indexed
  bool mem_byte = false;
  bool mem_reg_offset = false;
  uint32_t mem_offset_imm = 0;
  uint8_t mem_offset_rm = 0;
  uint8_t mem_offset_shift = 0;
  uint8_t mem_offset_amount = 0;

  // Block transfer.
  uint8_t blk_base = 0;
  bool blk_pre_index = false;
  bool blk_up = false;
  bool blk_user_bank = false;  // S bit: user bank, or SPSR restore when r15 is loaded
  bool blk_writeback = false;
  bool blk_load = false;
  uint16_t blk_list = 0;

  uint32_t target = 0;  // B, BL, first Thumb BL half, Thumb branches
  bool link = false;
  bool exchange = false;
  uint32_t imm = 0;      // SWI comment, or the second Thumb BL half's offset
  uint8_t psr_mask = 0;  // bit 0 c, 1 x, 2 s, 3 f
  bool use_spsr = false;

  // Control flow as far as the encoding tells it.
  bool is_branch = false;
  bool is_call = false;
  bool is_return = false;
  bool is_indirect = false;  // the new PC comes from a register or memory
  bool writes_pc = false;
  bool is_undefined = false;  // op is UND; only address, thumb, raw, cond mean anything
};

}  // namespace armv4t
