// The fixed parts of an instruction's cycle cost, shared by the reference
// interpreter, the emitter's cycle model and the runtime's multiply-cycle
// entry, so interpreted and translated code follow one set of rules.
//
// Memory waits, the extra internal cycle of a register-specified shift and
// the refill after a PC write by a non-branch are added by the callers.
#pragma once

#include <cstdint>

#include "armv4t/instr.h"

namespace armv4t {

// Base cycles: 2 for loads, LDM and swaps; 3 for B, BL, BX, BLX, bl.lo and
// SWI; 1 for everything else (bl.hi included, so a Thumb BL pair costs 4).
constexpr int instr_cycle_base(IrOp op) {
  switch (op) {
    case IrOp::LDR:
    case IrOp::LDRB:
    case IrOp::LDRH:
    case IrOp::LDRSB:
    case IrOp::LDRSH:
    case IrOp::LDM:
    case IrOp::SWP:
    case IrOp::SWPB:
      return 2;
    case IrOp::B:
    case IrOp::BL:
    case IrOp::BX:
    case IrOp::BLX:
    case IrOp::BL_LO:
    case IrOp::SWI:
      return 3;
    default:
      return 1;
  }
}

// True when the fetch after this operation is non-sequential: single and
// block transfers and the six multiplies (swaps are not among them).
constexpr bool next_fetch_nonsequential(IrOp op) {
  const auto v = static_cast<uint16_t>(op);
  return (v >= static_cast<uint16_t>(IrOp::LDR) && v <= static_cast<uint16_t>(IrOp::STM)) ||
         (v >= static_cast<uint16_t>(IrOp::MUL) && v <= static_cast<uint16_t>(IrOp::SMLAL));
}

// `base` plus the multiplier's early-termination cycles (1..4) for the
// multiplier operand `value`. The signed rule (MUL, MLA, SMULL, SMLAL) stops
// early on leading ones as well as zeros; the unsigned one only on zeros.
constexpr uint32_t mul_wait_cycles(uint32_t value, bool is_signed, uint32_t base) {
  // The multiplier consumes 8 bits of the operand per cycle and stops once
  // the remaining bits are all zero (or, signed, all one).
  auto settled = [&](int shift) {
    const uint32_t rest = value >> shift;
    return rest == 0 || (is_signed && rest == (0xFFFFFFFFu >> shift));
  };
  uint32_t m = 4;
  if (settled(8))
    m = 1;
  else if (settled(16))
    m = 2;
  else if (settled(24))
    m = 3;
  return base + m;
}

}  // namespace armv4t
