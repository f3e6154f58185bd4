// The instruction forms the reference interpreter steps through a handler
// of their own, chosen once when an instruction is decoded into the cache.
//
// A form's handler does only what its instructions need: data processing
// that neither reads nor writes r15 and takes no register-specified shift
// has no pipeline offsets, no exception return and no refill to consider,
// and its operand kind and S bit are fixed in the handler. Everything else
// has form 0 and goes through the general step. Both give the same results
// and cycles.
#pragma once

#include <cstdint>

#include "armv4t/instr.h"

namespace armv4t {

inline constexpr uint8_t kFormGeneral = 0;
// Data processing: kFormAluFirst + 4 * (op - AND) + 2 * register operand + S.
inline constexpr uint8_t kFormAluFirst = 1;
inline constexpr uint8_t kFormAluCount = 16 * 4;
inline constexpr uint8_t kFormB = kFormAluFirst + kFormAluCount;
inline constexpr uint8_t kFormBL = kFormB + 1;
inline constexpr uint8_t kFormCount = kFormBL + 1;

constexpr uint8_t interpreter_form(const Instr& in) {
  if (in.is_undefined) return kFormGeneral;
  const auto op = static_cast<uint16_t>(in.op);
  if (op >= static_cast<uint16_t>(IrOp::AND) && op <= static_cast<uint16_t>(IrOp::MVN)) {
    const bool reads_rn = in.op != IrOp::MOV && in.op != IrOp::MVN;
    if (in.rd == 15 || (reads_rn && in.rn == 15)) return kFormGeneral;
    if (in.op2.is_reg && (in.op2.shift_by_reg || in.op2.rm == 15)) return kFormGeneral;
    return static_cast<uint8_t>(kFormAluFirst + 4 * (op - static_cast<uint16_t>(IrOp::AND)) +
                                (in.op2.is_reg ? 2 : 0) + (in.set_flags ? 1 : 0));
  }
  if (in.op == IrOp::B) return kFormB;
  if (in.op == IrOp::BL) return kFormBL;
  return kFormGeneral;
}

}  // namespace armv4t
