// Decoder of 16-bit Thumb halfwords into `Instr` records.
//
// Each Thumb instruction becomes the ARM operation that does the same work
// (PUSH is STM r13 pre-decrement with writeback, NEG is RSB #0, and so on),
// so consumers need no Thumb-specific paths beyond the `thumb` flag and the
// two halves of the long branch with link, which stay separate records and
// are never paired here.
//
// Pure functions of (halfword, address): no state, no allocation, no
// failure. Encodings Thumb does not define come back with `is_undefined`.
#pragma once

#include <cstdint>

#include "armv4t/instr.h"

namespace armv4t {

class ThumbDecoder {
 public:
  ThumbDecoder() = delete;

  // Selects the format from the top bits and returns exactly what that
  // format's decoder returns.
  static Instr decode(uint16_t halfword, uint32_t address);

  // Format decoders. Each assumes the halfword belongs to its format.
  static Instr fmt1_shift_imm(uint16_t halfword, uint32_t address);
  static Instr fmt2_add_sub(uint16_t halfword, uint32_t address);
  static Instr fmt3_alu_imm(uint16_t halfword, uint32_t address);
  static Instr fmt4_alu_reg(uint16_t halfword, uint32_t address);
  static Instr fmt5_hi_reg(uint16_t halfword, uint32_t address);
  static Instr fmt6_pc_rel_load(uint16_t halfword, uint32_t address);
  static Instr fmt7_ldst_reg(uint16_t halfword, uint32_t address);
  static Instr fmt8_ldst_sext_reg(uint16_t halfword, uint32_t address);
  static Instr fmt9_ldst_imm(uint16_t halfword, uint32_t address);
  static Instr fmt10_ldst_halfword_imm(uint16_t halfword, uint32_t address);
  static Instr fmt11_sp_rel(uint16_t halfword, uint32_t address);
  static Instr fmt12_load_address(uint16_t halfword, uint32_t address);
  static Instr fmt13_add_sub_sp(uint16_t halfword, uint32_t address);
  static Instr fmt14_pushpop(uint16_t halfword, uint32_t address);
  static Instr fmt15_multi_ldst(uint16_t halfword, uint32_t address);
  static Instr fmt16_cond_branch(uint16_t halfword, uint32_t address);
  static Instr fmt17_swi(uint16_t halfword, uint32_t address);
  static Instr fmt18_uncond_branch(uint16_t halfword, uint32_t address);
  static Instr fmt19_long_branch(uint16_t halfword, uint32_t address);
  static Instr undefined(uint16_t halfword, uint32_t address);
};

}  // namespace armv4t
