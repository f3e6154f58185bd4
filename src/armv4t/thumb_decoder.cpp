#include "armv4t/thumb_decoder.h"

namespace armv4t {
namespace {

constexpr uint32_t field(uint32_t hw, int hi, int lo) { return (hw >> lo) & ((1u << (hi - lo + 1)) - 1); }

constexpr bool bit(uint32_t hw, int n) { return ((hw >> n) & 1) != 0; }

constexpr uint8_t reg3(uint32_t hw, int lo) { return static_cast<uint8_t>(field(hw, lo + 2, lo)); }

constexpr int32_t sign_extend(uint32_t value, int bits) {
  const uint32_t sign = 1u << (bits - 1);
  return static_cast<int32_t>((value ^ sign) - sign);
}

// Every Thumb record starts cleared, always-executed.
Instr thumb_record(uint16_t hw, uint32_t address) {
  Instr in{};
  in.address = address;
  in.thumb = true;
  in.raw = hw;
  in.cond = Cond::AL;
  return in;
}

Op2 reg_operand(uint8_t rm) {
  Op2 op2{};
  op2.is_reg = true;
  op2.rm = rm;
  return op2;
}

Op2 imm_operand(uint32_t value) {
  Op2 op2{};
  op2.imm = value;
  op2.imm_carry = kCarryUnchanged;
  return op2;
}

// Thumb single transfers are all pre-indexed, adding, without writeback.
Instr transfer(uint16_t hw, uint32_t address, IrOp op, uint8_t rd, uint8_t base) {
  Instr in = thumb_record(hw, address);
  in.op = op;
  in.rd = rd;
  in.mem_base = base;
  in.mem_pre_index = true;
  in.mem_up = true;
  return in;
}

Instr transfer_reg_offset(uint16_t hw, uint32_t address, IrOp op) {
  Instr in = transfer(hw, address, op, reg3(hw, 0), reg3(hw, 3));
  in.mem_reg_offset = true;
  in.mem_offset_rm = reg3(hw, 6);
  return in;
}

Instr transfer_imm_offset(uint16_t hw, uint32_t address, IrOp op, uint8_t rd, uint8_t base, uint32_t offset) {
  Instr in = transfer(hw, address, op, rd, base);
  in.mem_offset_imm = offset;
  return in;
}

}  // namespace

Instr ThumbDecoder::decode(uint16_t hw, uint32_t address) {
  switch (hw >> 13) {
    case 0b000:
      return field(hw, 12, 11) == 0b11 ? fmt2_add_sub(hw, address) : fmt1_shift_imm(hw, address);
    case 0b001:
      return fmt3_alu_imm(hw, address);
    case 0b010:
      if (field(hw, 12, 10) == 0b000) return fmt4_alu_reg(hw, address);
      if (field(hw, 12, 10) == 0b001) return fmt5_hi_reg(hw, address);
      if (field(hw, 12, 11) == 0b01) return fmt6_pc_rel_load(hw, address);
      return bit(hw, 9) ? fmt8_ldst_sext_reg(hw, address) : fmt7_ldst_reg(hw, address);
    case 0b011:
      return fmt9_ldst_imm(hw, address);
    case 0b100:
      return bit(hw, 12) ? fmt11_sp_rel(hw, address) : fmt10_ldst_halfword_imm(hw, address);
    case 0b101:
      if (!bit(hw, 12)) return fmt12_load_address(hw, address);
      if ((hw & 0x1600) == 0x1400) return fmt14_pushpop(hw, address);
      if ((hw & 0x1F00) == 0x1000) return fmt13_add_sub_sp(hw, address);
      return undefined(hw, address);
    case 0b110:
      if (!bit(hw, 12)) return fmt15_multi_ldst(hw, address);
      if (field(hw, 11, 8) == 0b1111) return fmt17_swi(hw, address);
      return fmt16_cond_branch(hw, address);
    default:
      if (field(hw, 12, 11) == 0b00) return fmt18_uncond_branch(hw, address);
      if (field(hw, 12, 11) == 0b01) return undefined(hw, address);
      return fmt19_long_branch(hw, address);
  }
}

Instr ThumbDecoder::fmt1_shift_imm(uint16_t hw, uint32_t address) {
  const uint32_t shift = field(hw, 12, 11);
  if (shift == 0b11) return undefined(hw, address);  // that space is add/subtract
  Instr in = thumb_record(hw, address);
  in.op = IrOp::MOV;
  in.set_flags = true;
  in.rd = reg3(hw, 0);
  in.op2 = reg_operand(reg3(hw, 3));
  in.op2.shift = static_cast<uint8_t>(shift);
  in.op2.shift_amount = static_cast<uint8_t>(field(hw, 10, 6));
  return in;
}

Instr ThumbDecoder::fmt2_add_sub(uint16_t hw, uint32_t address) {
  Instr in = thumb_record(hw, address);
  in.op = bit(hw, 9) ? IrOp::SUB : IrOp::ADD;
  in.set_flags = true;
  in.rd = reg3(hw, 0);
  in.rn = reg3(hw, 3);
  in.op2 = bit(hw, 10) ? imm_operand(field(hw, 8, 6)) : reg_operand(reg3(hw, 6));
  return in;
}

Instr ThumbDecoder::fmt3_alu_imm(uint16_t hw, uint32_t address) {
  static constexpr IrOp ops[4] = {IrOp::MOV, IrOp::CMP, IrOp::ADD, IrOp::SUB};
  Instr in = thumb_record(hw, address);
  in.op = ops[field(hw, 12, 11)];
  in.set_flags = true;
  in.rd = in.rn = reg3(hw, 8);
  in.op2 = imm_operand(field(hw, 7, 0));
  return in;
}

Instr ThumbDecoder::fmt4_alu_reg(uint16_t hw, uint32_t address) {
  // Shifts by register are MOV with a register-shifted operand, NEG is RSB
  // from zero, MUL keeps the destination as its first factor.
  static constexpr IrOp ops[16] = {
      IrOp::AND, IrOp::EOR, IrOp::MOV, IrOp::MOV, IrOp::MOV, IrOp::ADC, IrOp::SBC, IrOp::MOV,
      IrOp::TST, IrOp::RSB, IrOp::CMP, IrOp::CMN, IrOp::ORR, IrOp::MUL, IrOp::BIC, IrOp::MVN,
  };
  const uint32_t opcode = field(hw, 9, 6);
  const uint8_t rd = reg3(hw, 0);
  const uint8_t rs = reg3(hw, 3);
  Instr in = thumb_record(hw, address);
  in.op = ops[opcode];
  in.set_flags = true;
  in.rd = in.rn = rd;
  switch (opcode) {
    case 2:
    case 3:
    case 4:
    case 7:
      in.op2 = reg_operand(rd);
      in.op2.shift = opcode == 2 ? kShiftLsl : opcode == 3 ? kShiftLsr : opcode == 4 ? kShiftAsr : kShiftRor;
      in.op2.shift_by_reg = true;
      in.op2.shift_amount = rs;
      break;
    case 9:
      in.rn = rs;
      in.op2 = imm_operand(0);
      break;
    case 13:
      in.rm = rd;
      in.rs = rs;
      break;
    default:
      in.op2 = reg_operand(rs);
      break;
  }
  return in;
}

Instr ThumbDecoder::fmt5_hi_reg(uint16_t hw, uint32_t address) {
  const uint8_t first = static_cast<uint8_t>(reg3(hw, 0) | (bit(hw, 7) ? 8 : 0));
  const uint8_t second = static_cast<uint8_t>(reg3(hw, 3) | (bit(hw, 6) ? 8 : 0));
  Instr in = thumb_record(hw, address);
  const uint32_t op = field(hw, 9, 8);
  if (op == 0b11) {
    in.op = IrOp::BX;
    in.rm = second;
    in.exchange = true;
    in.is_branch = true;
    in.is_indirect = true;
    in.is_return = second == 14;
    return in;
  }
  in.op = op == 0b00 ? IrOp::ADD : op == 0b01 ? IrOp::CMP : IrOp::MOV;
  in.set_flags = op == 0b01;
  in.rd = in.rn = first;
  in.op2 = reg_operand(second);
  if (first == 15 && in.op != IrOp::CMP) {
    in.is_branch = true;
    in.is_indirect = true;
    in.writes_pc = true;
  }
  return in;
}

Instr ThumbDecoder::fmt6_pc_rel_load(uint16_t hw, uint32_t address) {
  return transfer_imm_offset(hw, address, IrOp::LDR, reg3(hw, 8), 15, field(hw, 7, 0) * 4);
}

Instr ThumbDecoder::fmt7_ldst_reg(uint16_t hw, uint32_t address) {
  static constexpr IrOp ops[4] = {IrOp::STR, IrOp::STRB, IrOp::LDR, IrOp::LDRB};
  Instr in = transfer_reg_offset(hw, address, ops[field(hw, 11, 10)]);
  in.mem_byte = bit(hw, 10);
  return in;
}

Instr ThumbDecoder::fmt8_ldst_sext_reg(uint16_t hw, uint32_t address) {
  static constexpr IrOp ops[4] = {IrOp::STRH, IrOp::LDRSB, IrOp::LDRH, IrOp::LDRSH};
  return transfer_reg_offset(hw, address, ops[field(hw, 11, 10)]);
}

Instr ThumbDecoder::fmt9_ldst_imm(uint16_t hw, uint32_t address) {
  const bool load = bit(hw, 11);
  const bool byte = bit(hw, 12);
  const IrOp op = load ? (byte ? IrOp::LDRB : IrOp::LDR) : (byte ? IrOp::STRB : IrOp::STR);
  const uint32_t offset = byte ? field(hw, 10, 6) : field(hw, 10, 6) * 4;
  Instr in = transfer_imm_offset(hw, address, op, reg3(hw, 0), reg3(hw, 3), offset);
  in.mem_byte = byte;
  return in;
}

Instr ThumbDecoder::fmt10_ldst_halfword_imm(uint16_t hw, uint32_t address) {
  return transfer_imm_offset(hw, address, bit(hw, 11) ? IrOp::LDRH : IrOp::STRH, reg3(hw, 0), reg3(hw, 3),
                             field(hw, 10, 6) * 2);
}

Instr ThumbDecoder::fmt11_sp_rel(uint16_t hw, uint32_t address) {
  return transfer_imm_offset(hw, address, bit(hw, 11) ? IrOp::LDR : IrOp::STR, reg3(hw, 8), 13,
                             field(hw, 7, 0) * 4);
}

Instr ThumbDecoder::fmt12_load_address(uint16_t hw, uint32_t address) {
  Instr in = thumb_record(hw, address);
  in.op = IrOp::ADD;
  in.rd = reg3(hw, 8);
  in.rn = bit(hw, 11) ? 13 : 15;
  in.op2 = imm_operand(field(hw, 7, 0) * 4);
  return in;
}

Instr ThumbDecoder::fmt13_add_sub_sp(uint16_t hw, uint32_t address) {
  Instr in = thumb_record(hw, address);
  in.op = bit(hw, 7) ? IrOp::SUB : IrOp::ADD;
  in.rd = in.rn = 13;
  in.op2 = imm_operand(field(hw, 6, 0) * 4);
  return in;
}

Instr ThumbDecoder::fmt14_pushpop(uint16_t hw, uint32_t address) {
  const bool load = bit(hw, 11);
  const bool extra = bit(hw, 8);
  Instr in = thumb_record(hw, address);
  in.blk_base = 13;
  in.blk_writeback = true;
  in.blk_list = static_cast<uint16_t>(field(hw, 7, 0));
  if (!load) {
    // PUSH: full-descending store, r14 with R.
    in.op = IrOp::STM;
    in.blk_pre_index = true;
    if (extra) in.blk_list |= 1u << 14;
    return in;
  }
  // POP: full-descending load, r15 with R.
  in.op = IrOp::LDM;
  in.blk_up = true;
  in.blk_load = true;
  if (extra) {
    in.blk_list |= 1u << 15;
    in.is_branch = true;
    in.is_return = true;
    in.is_indirect = true;
    in.writes_pc = true;
  }
  return in;
}

Instr ThumbDecoder::fmt15_multi_ldst(uint16_t hw, uint32_t address) {
  Instr in = thumb_record(hw, address);
  in.blk_load = bit(hw, 11);
  in.op = in.blk_load ? IrOp::LDM : IrOp::STM;
  in.blk_base = reg3(hw, 8);
  in.blk_up = true;
  in.blk_writeback = true;
  in.blk_list = static_cast<uint16_t>(field(hw, 7, 0));
  return in;
}

Instr ThumbDecoder::fmt16_cond_branch(uint16_t hw, uint32_t address) {
  const uint32_t cond = field(hw, 11, 8);
  if (cond == 15) return fmt17_swi(hw, address);  // condition 15 is the SWI slot
  Instr in = thumb_record(hw, address);
  in.op = IrOp::B;
  in.cond = static_cast<Cond>(cond);
  in.is_branch = true;
  in.target = address + 4 + static_cast<uint32_t>(2 * sign_extend(field(hw, 7, 0), 8));
  return in;
}

Instr ThumbDecoder::fmt17_swi(uint16_t hw, uint32_t address) {
  Instr in = thumb_record(hw, address);
  in.op = IrOp::SWI;
  in.imm = field(hw, 7, 0);
  return in;
}

Instr ThumbDecoder::fmt18_uncond_branch(uint16_t hw, uint32_t address) {
  Instr in = thumb_record(hw, address);
  in.op = IrOp::B;
  in.is_branch = true;
  in.target = address + 4 + static_cast<uint32_t>(2 * sign_extend(field(hw, 10, 0), 11));
  return in;
}

Instr ThumbDecoder::fmt19_long_branch(uint16_t hw, uint32_t address) {
  Instr in = thumb_record(hw, address);
  in.link = true;
  in.is_branch = true;
  in.is_call = true;
  const uint32_t offset = field(hw, 10, 0);
  if (!bit(hw, 11)) {
    // The first half only leaves the upper part of the target in r14.
    in.op = IrOp::BL_HI;
    in.target = address + 4 + static_cast<uint32_t>(sign_extend(offset, 11)) * 4096u;
  } else {
    // The second half's target depends on r14 at run time.
    in.op = IrOp::BL_LO;
    in.imm = offset * 2;
  }
  return in;
}

Instr ThumbDecoder::undefined(uint16_t hw, uint32_t address) {
  Instr in = thumb_record(hw, address);
  in.op = IrOp::UND;
  in.is_undefined = true;
  return in;
}

}  // namespace armv4t
