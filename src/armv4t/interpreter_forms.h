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
// Data processing: kFormAluFirst + 4 * (op - AND) + 2 * register operand + S.
inline constexpr uint8_t kFormAluFirst = 1;
inline constexpr uint8_t kFormAluCount = 16 * 4;
// Any other operation the interpreter executes: kFormOpFirst + op, which
// goes straight to the operation's handler.
inline constexpr uint8_t kFormOpFirst = kFormAluFirst + kFormAluCount;
inline constexpr uint8_t kFormCount = kFormOpFirst + kIrOpCount;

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
    if (plain)
      return static_cast<uint8_t>(kFormAluFirst + 4 * (op - static_cast<uint16_t>(IrOp::AND)) +
                                  (in.op2.is_reg ? 2 : 0) + (in.set_flags ? 1 : 0));
  }
  return static_cast<uint8_t>(kFormOpFirst + op);
}

}  // namespace armv4t
