#include "armv4t/cycles.h"

namespace armv4t {

int instr_cycle_base(IrOp op) {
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

bool next_fetch_nonsequential(IrOp op) {
  const auto v = static_cast<uint16_t>(op);
  return (v >= static_cast<uint16_t>(IrOp::LDR) && v <= static_cast<uint16_t>(IrOp::STM)) ||
         (v >= static_cast<uint16_t>(IrOp::MUL) && v <= static_cast<uint16_t>(IrOp::SMLAL));
}

uint32_t mul_wait_cycles(uint32_t value, bool is_signed, uint32_t base) {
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
