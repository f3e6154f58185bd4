// Helpers shared by the decoder tests: a field-by-field record comparison
// that names every field that differs, and short builders for the second
// operand of expected records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "armv4t/instr.h"

namespace armv4t_test {

using armv4t::Cond;
using armv4t::Instr;
using armv4t::IrOp;
using armv4t::Op2;

// Lists "name: want X, got Y" for every differing field; empty when equal.
inline std::string record_differences(const Instr& want, const Instr& got) {
  std::ostringstream out;
  auto cmp = [&](const char* name, uint64_t w, uint64_t g) {
    if (w != g) out << "  " << name << ": want 0x" << std::hex << w << ", got 0x" << g << std::dec << "\n";
  };
#define KORVANE_CMP(f) cmp(#f, static_cast<uint64_t>(want.f), static_cast<uint64_t>(got.f))
  KORVANE_CMP(address);
  KORVANE_CMP(thumb);
  KORVANE_CMP(raw);
  KORVANE_CMP(cond);
  KORVANE_CMP(op);
  KORVANE_CMP(set_flags);
  KORVANE_CMP(rd);
  KORVANE_CMP(rn);
  KORVANE_CMP(rs);
  KORVANE_CMP(rm);
  KORVANE_CMP(op2.is_reg);
  KORVANE_CMP(op2.imm);
  KORVANE_CMP(op2.imm_carry);
  KORVANE_CMP(op2.rm);
  KORVANE_CMP(op2.shift);
  KORVANE_CMP(op2.shift_by_reg);
  KORVANE_CMP(op2.shift_amount);
  KORVANE_CMP(mem_base);
  KORVANE_CMP(mem_pre_index);
  KORVANE_CMP(mem_up);
  KORVANE_CMP(mem_writeback);
  KORVANE_CMP(mem_byte);
  KORVANE_CMP(mem_reg_offset);
  KORVANE_CMP(mem_offset_imm);
  KORVANE_CMP(mem_offset_rm);
  KORVANE_CMP(mem_offset_shift);
  KORVANE_CMP(mem_offset_amount);
  KORVANE_CMP(blk_base);
  KORVANE_CMP(blk_pre_index);
  KORVANE_CMP(blk_up);
  KORVANE_CMP(blk_user_bank);
  KORVANE_CMP(blk_writeback);
  KORVANE_CMP(blk_load);
  KORVANE_CMP(blk_list);
  KORVANE_CMP(target);
  KORVANE_CMP(link);
  KORVANE_CMP(exchange);
  KORVANE_CMP(imm);
  KORVANE_CMP(psr_mask);
  KORVANE_CMP(use_spsr);
  KORVANE_CMP(is_branch);
  KORVANE_CMP(is_call);
  KORVANE_CMP(is_return);
  KORVANE_CMP(is_indirect);
  KORVANE_CMP(writes_pc);
  KORVANE_CMP(is_undefined);
#undef KORVANE_CMP
  return out.str();
}

inline ::testing::AssertionResult SameRecord(const Instr& want, const Instr& got) {
  const std::string diff = record_differences(want, got);
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "records differ:\n" << diff;
}

// Register operand shifted by an immediate amount (amount 0 as encoded).
inline Op2 Reg(uint8_t rm, uint8_t shift = armv4t::kShiftLsl, uint8_t amount = 0) {
  Op2 op2{};
  op2.is_reg = true;
  op2.rm = rm;
  op2.shift = shift;
  op2.shift_amount = amount;
  return op2;
}

// Register operand shifted by the amount held in register `rs`.
inline Op2 RegByReg(uint8_t rm, uint8_t shift, uint8_t rs) {
  Op2 op2 = Reg(rm, shift, rs);
  op2.shift_by_reg = true;
  return op2;
}

inline Op2 Imm(uint32_t value, uint32_t carry) {
  Op2 op2{};
  op2.imm = value;
  op2.imm_carry = carry;
  return op2;
}

}  // namespace armv4t_test
