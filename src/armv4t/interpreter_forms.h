// The instruction forms the reference interpreter steps through a handler
// of their own, chosen once when an instruction is decoded into the cache.
//
// A form's handler does only what its instructions need: data processing
// that neither reads nor writes r15 and takes no register-specified shift
// has no pipeline offsets, no exception return and no refill to consider,
// and its operand kind and S bit are fixed in the handler. Every other
// operation the interpreter executes goes straight to its operation's
// handler; what it only reports (undefined instructions, software
// interrupts) has form 0 and goes through the general step. Both ways give
// the same results and cycles.
#pragma once

#include <cstdint>

#include "armv4t/instr.h"

namespace armv4t {

inline constexpr uint8_t kFormGeneral = 0;
// Data processing: kFormAluFirst + 6 * (op - AND) + 2 * operand kind + S,
// the kinds being an immediate, a plain register (LSL #0) and a register
// shifted by an immediate amount.
inline constexpr uint8_t kFormAluFirst = 1;
inline constexpr uint8_t kFormAluKinds = 3;
inline constexpr uint8_t kFormAluCount = 16 * 2 * kFormAluKinds;
// Any other operation the interpreter executes: kFormOpFirst + op, which
// goes straight to the operation's handler.
inline constexpr uint8_t kFormOpFirst = kFormAluFirst + kFormAluCount;
// Single transfers that add or subtract their offset before the access,
// write no base back and have neither r15 as the base nor as the register
// moved: kFormTransferFirst + 2 * (op - LDR) + register offset, the
// register offset being a plain one (LSL #0). Most loads and stores are
// of this shape, and their handler has no pipeline offsets, writeback or
// refill to consider.
inline constexpr uint8_t kFormTransferFirst = kFormOpFirst + kIrOpCount;
inline constexpr uint8_t kFormTransferOps =
    static_cast<uint8_t>(IrOp::LDRSH) - static_cast<uint8_t>(IrOp::LDR) + 1;
inline constexpr uint8_t kFormTransferCount = 2 * kFormTransferOps;
// Block transfers of visible registers only (no r15 in the list or as the
// base, no User bank, a list that is not empty): kFormBlockFirst for STM,
// kFormBlockFirst + 1 for LDM. Pushes and pops are of this shape.
inline constexpr uint8_t kFormBlockFirst = kFormTransferFirst + kFormTransferCount;
inline constexpr uint8_t kFormCount = kFormBlockFirst + 2;

// Whether the general step executes `op` through its own handler (rather
// than reporting it to the caller).
constexpr bool interpreter_executes(IrOp op) {
  return op != IrOp::UND && op != IrOp::BLX && op != IrOp::SWI && static_cast<uint16_t>(op) < kIrOpCount;
}

constexpr uint8_t interpreter_form(const Instr& in) {
  if (in.is_undefined || !interpreter_executes(in.op)) return kFormGeneral;
  const auto op = static_cast<uint16_t>(in.op);
  if (op >= static_cast<uint16_t>(IrOp::AND) && op <= static_cast<uint16_t>(IrOp::MVN)) {
    const bool reads_rn = in.op != IrOp::MOV && in.op != IrOp::MVN;
    const bool plain = in.rd != 15 && !(reads_rn && in.rn == 15) &&
                       !(in.op2.is_reg && (in.op2.shift_by_reg || in.op2.rm == 15));
    if (plain) {
      const unsigned kind =
          !in.op2.is_reg ? 0 : (in.op2.shift == kShiftLsl && in.op2.shift_amount == 0 ? 1 : 2);
      return static_cast<uint8_t>(kFormAluFirst +
                                  2 * kFormAluKinds * (op - static_cast<uint16_t>(IrOp::AND)) + 2 * kind +
                                  (in.set_flags ? 1 : 0));
    }
  }
  if (op >= static_cast<uint16_t>(IrOp::LDR) && op <= static_cast<uint16_t>(IrOp::LDRSH)) {
    const bool plain_offset =
        !in.mem_reg_offset || (in.mem_offset_shift == kShiftLsl && in.mem_offset_amount == 0);
    if (plain_offset && in.mem_pre_index && !in.mem_writeback && in.mem_base != 15 && in.rd != 15)
      return static_cast<uint8_t>(kFormTransferFirst + 2 * (op - static_cast<uint16_t>(IrOp::LDR)) +
                                  (in.mem_reg_offset ? 1 : 0));
  }
  if (in.op == IrOp::LDM || in.op == IrOp::STM) {
    if (in.blk_list != 0 && (in.blk_list & 0x8000u) == 0 && !in.blk_user_bank && in.blk_base != 15)
      return static_cast<uint8_t>(kFormBlockFirst + (in.op == IrOp::LDM ? 1 : 0));
  }
  return static_cast<uint8_t>(kFormOpFirst + op);
}

}  // namespace armv4t
