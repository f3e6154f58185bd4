#include "armv4t/arm_decoder.h"

#include <bit>

namespace armv4t {
namespace {

constexpr uint32_t field(uint32_t word, int hi, int lo) { return (word >> lo) & ((1u << (hi - lo + 1)) - 1); }

constexpr bool bit(uint32_t word, int n) { return ((word >> n) & 1) != 0; }

constexpr uint8_t reg(uint32_t word, int lo) { return static_cast<uint8_t>(field(word, lo + 3, lo)); }

// Data-processing operations in opcode order (bits 24-21).
constexpr IrOp dp_ops[16] = {
    IrOp::AND, IrOp::EOR, IrOp::SUB, IrOp::RSB, IrOp::ADD, IrOp::ADC, IrOp::SBC, IrOp::RSC,
    IrOp::TST, IrOp::TEQ, IrOp::CMP, IrOp::CMN, IrOp::ORR, IrOp::MOV, IrOp::BIC, IrOp::MVN,
};

// Every ARM record starts cleared with the fields common to all classes.
Instr arm_record(uint32_t word, uint32_t address) {
  Instr in{};
  in.address = address;
  in.thumb = false;
  in.raw = word;
  in.cond = static_cast<Cond>(word >> 28);
  return in;
}

void set_pc_write(Instr& in) {
  in.is_branch = true;
  in.is_indirect = true;
  in.writes_pc = true;
}

bool is_compare(IrOp op) { return op == IrOp::TST || op == IrOp::TEQ || op == IrOp::CMP || op == IrOp::CMN; }

}  // namespace

Instr ArmDecoder::decode(uint32_t word, uint32_t address) {
  if ((word & 0x0FFFFFF0u) == 0x012FFF10u) return decode_branch_exchange(word, address);
  const uint32_t b27_25 = field(word, 27, 25);
  if (b27_25 == 0b101) return decode_branch(word, address);
  if (field(word, 27, 24) == 0b1111) return decode_software_interrupt(word, address);
  if (b27_25 == 0b100) return decode_block_data_transfer(word, address);

  const uint32_t b27_26 = field(word, 27, 26);
  if (b27_26 == 0b01) {
    // Register offsets with bit 4 set are the architecture's undefined space.
    if (bit(word, 25) && bit(word, 4)) return decode_undefined(word, address);
    return decode_single_data_transfer(word, address);
  }
  if (b27_26 == 0b00) {
    const bool imm = bit(word, 25);
    if (!imm && field(word, 7, 4) == 0b1001) {
      const uint32_t b27_23 = field(word, 27, 23);
      if (b27_23 == 0b00000) return decode_multiply(word, address);
      if (b27_23 == 0b00001) return decode_multiply_long(word, address);
      if (b27_23 == 0b00010 && field(word, 21, 20) == 0b00) return decode_swap(word, address);
    }
    if (!imm && bit(word, 7) && bit(word, 4)) return decode_halfword_transfer(word, address);
    // The compare opcodes without S hold the status register transfers, in
    // both the register and the immediate half of the space.
    const uint32_t opcode = field(word, 24, 21);
    if (!bit(word, 20) && ((opcode & 0b1101) == 0b1000 || (opcode & 0b1101) == 0b1001)) {
      // BX's neighbours (its fields all ones, bits 7-4 other than 0001) are
      // no status transfer: their should-be-zero bits 11-4 are set. Taken as
      // MSR they would write any register into the CPSR, an invalid mode
      // included, so they are undefined instructions.
      if ((word & 0x0FFFFF00u) == 0x012FFF00u) return decode_undefined(word, address);
      return decode_psr_transfer(word, address);
    }
    return decode_data_processing(word, address);
  }
  // Coprocessor space: there is no coprocessor to hand it to.
  return decode_undefined(word, address);
}

Op2 ArmDecoder::decode_op2(uint32_t word) {
  Op2 op2{};
  if (bit(word, 25)) {
    const int rotation = static_cast<int>(2 * field(word, 11, 8));
    op2.imm = std::rotr(field(word, 7, 0), rotation);
    op2.imm_carry = rotation == 0 ? kCarryUnchanged : op2.imm >> 31;
    return op2;
  }
  op2.is_reg = true;
  op2.rm = reg(word, 0);
  op2.shift = static_cast<uint8_t>(field(word, 6, 5));
  if (bit(word, 4)) {
    op2.shift_by_reg = true;
    op2.shift_amount = reg(word, 8);
  } else {
    op2.shift_amount = static_cast<uint8_t>(field(word, 11, 7));
    if (op2.shift == kShiftRor && op2.shift_amount == 0) op2.shift = kShiftRrx;
  }
  return op2;
}

Instr ArmDecoder::decode_data_processing(uint32_t word, uint32_t address) {
  Instr in = arm_record(word, address);
  in.op = dp_ops[field(word, 24, 21)];
  in.set_flags = bit(word, 20);
  in.rd = reg(word, 12);
  in.rn = reg(word, 16);
  in.op2 = decode_op2(word);
  if (in.rd == 15 && !is_compare(in.op)) set_pc_write(in);
  return in;
}

Instr ArmDecoder::decode_branch(uint32_t word, uint32_t address) {
  Instr in = arm_record(word, address);
  const bool link = bit(word, 24);
  in.op = link ? IrOp::BL : IrOp::B;
  in.link = link;
  in.is_call = link;
  in.is_branch = true;
  // Sign-extend the 24-bit word offset and scale it by four in one step.
  const int32_t offset = static_cast<int32_t>(word << 8) >> 6;
  in.target = address + 8 + static_cast<uint32_t>(offset);
  return in;
}

Instr ArmDecoder::decode_branch_exchange(uint32_t word, uint32_t address) {
  Instr in = arm_record(word, address);
  in.op = IrOp::BX;
  in.rm = reg(word, 0);
  in.exchange = true;
  in.is_branch = true;
  in.is_indirect = true;
  in.is_return = in.rm == 14;
  return in;
}

Instr ArmDecoder::decode_single_data_transfer(uint32_t word, uint32_t address) {
  Instr in = arm_record(word, address);
  const bool load = bit(word, 20);
  const bool byte = bit(word, 22);
  in.op = load ? (byte ? IrOp::LDRB : IrOp::LDR) : (byte ? IrOp::STRB : IrOp::STR);
  in.rd = reg(word, 12);
  in.mem_base = reg(word, 16);
  in.mem_pre_index = bit(word, 24);
  in.mem_up = bit(word, 23);
  in.mem_writeback = bit(word, 21) || !in.mem_pre_index;
  in.mem_byte = byte;
  in.mem_reg_offset = bit(word, 25);
  if (in.mem_reg_offset) {
    in.mem_offset_rm = reg(word, 0);
    in.mem_offset_shift = static_cast<uint8_t>(field(word, 6, 5));
    in.mem_offset_amount = static_cast<uint8_t>(field(word, 11, 7));
    if (in.mem_offset_shift == kShiftRor && in.mem_offset_amount == 0) in.mem_offset_shift = kShiftRrx;
  } else {
    in.mem_offset_imm = field(word, 11, 0);
  }
  // A write-back into the PC base jumps to the new base.
  if ((load && in.rd == 15) || (in.mem_base == 15 && in.mem_writeback)) set_pc_write(in);
  return in;
}

Instr ArmDecoder::decode_halfword_transfer(uint32_t word, uint32_t address) {
  const uint32_t sh = field(word, 6, 5);
  IrOp op;
  if (!bit(word, 20)) {
    if (sh != 0b01) return decode_undefined(word, address);
    op = IrOp::STRH;
  } else {
    switch (sh) {
      case 0b01:
        op = IrOp::LDRH;
        break;
      case 0b10:
        op = IrOp::LDRSB;
        break;
      case 0b11:
        op = IrOp::LDRSH;
        break;
      default:
        return decode_undefined(word, address);
    }
  }
  Instr in = arm_record(word, address);
  in.op = op;
  in.rd = reg(word, 12);
  in.mem_base = reg(word, 16);
  in.mem_pre_index = bit(word, 24);
  in.mem_up = bit(word, 23);
  in.mem_writeback = bit(word, 21) || !in.mem_pre_index;
  if (bit(word, 22)) {
    in.mem_offset_imm = (field(word, 11, 8) << 4) | field(word, 3, 0);
  } else {
    in.mem_reg_offset = true;
    in.mem_offset_rm = reg(word, 0);
  }
  // A halfword load into r15 is unpredictable on the architecture and gets no
  // control-flow flag; a write-back into the PC base is a jump to the new
  // base.
  if (in.mem_base == 15 && in.mem_writeback) set_pc_write(in);
  return in;
}

Instr ArmDecoder::decode_block_data_transfer(uint32_t word, uint32_t address) {
  Instr in = arm_record(word, address);
  in.blk_load = bit(word, 20);
  in.op = in.blk_load ? IrOp::LDM : IrOp::STM;
  in.blk_base = reg(word, 16);
  in.blk_pre_index = bit(word, 24);
  in.blk_up = bit(word, 23);
  in.blk_user_bank = bit(word, 22);
  in.blk_writeback = bit(word, 21);
  in.blk_list = static_cast<uint16_t>(field(word, 15, 0));
  // An empty list transfers the PC alone, so it loads the PC like r15 does.
  if (in.blk_load && (in.blk_list == 0 || (in.blk_list & 0x8000) != 0)) {
    set_pc_write(in);
    in.is_return = true;
  }
  return in;
}

Instr ArmDecoder::decode_swap(uint32_t word, uint32_t address) {
  Instr in = arm_record(word, address);
  in.op = bit(word, 22) ? IrOp::SWPB : IrOp::SWP;
  in.rd = reg(word, 12);
  in.rn = reg(word, 16);
  in.rm = reg(word, 0);
  return in;
}

Instr ArmDecoder::decode_multiply(uint32_t word, uint32_t address) {
  Instr in = arm_record(word, address);
  in.op = bit(word, 21) ? IrOp::MLA : IrOp::MUL;
  in.set_flags = bit(word, 20);
  in.rd = reg(word, 16);
  in.rn = reg(word, 12);
  in.rs = reg(word, 8);
  in.rm = reg(word, 0);
  return in;
}

Instr ArmDecoder::decode_multiply_long(uint32_t word, uint32_t address) {
  Instr in = arm_record(word, address);
  in.op = static_cast<IrOp>(static_cast<uint16_t>(IrOp::UMULL) + (bit(word, 21) ? 1 : 0) +
                            (bit(word, 22) ? 2 : 0));
  in.set_flags = bit(word, 20);
  in.rd = reg(word, 16);  // high word
  in.rn = reg(word, 12);  // low word
  in.rs = reg(word, 8);
  in.rm = reg(word, 0);
  return in;
}

Instr ArmDecoder::decode_psr_transfer(uint32_t word, uint32_t address) {
  Instr in = arm_record(word, address);
  in.use_spsr = bit(word, 22);
  if (!bit(word, 21)) {
    in.op = IrOp::MRS;
    in.rd = reg(word, 12);
    return in;
  }
  in.op = IrOp::MSR;
  in.psr_mask = static_cast<uint8_t>(field(word, 19, 16));
  if (bit(word, 25)) {
    in.op2 = decode_op2(word);
  } else {
    in.op2.is_reg = true;
    in.op2.rm = reg(word, 0);
  }
  return in;
}

Instr ArmDecoder::decode_software_interrupt(uint32_t word, uint32_t address) {
  Instr in = arm_record(word, address);
  in.op = IrOp::SWI;
  in.imm = field(word, 23, 0);
  return in;
}

Instr ArmDecoder::decode_undefined(uint32_t word, uint32_t address) {
  Instr in = arm_record(word, address);
  in.op = IrOp::UND;
  in.is_undefined = true;
  return in;
}

}  // namespace armv4t
