// Flag liveness over a stretch of straight-line code. See flag_liveness.h.
#include "armv4t/flag_liveness.h"

namespace armv4t {
namespace {

constexpr uint8_t kNZ = kFlagBitN | kFlagBitZ;
constexpr uint8_t kNZCV = kFlagBitsAll;

bool in_range(IrOp op, IrOp first, IrOp last) {
  const auto v = static_cast<uint16_t>(op);
  return v >= static_cast<uint16_t>(first) && v <= static_cast<uint16_t>(last);
}

bool is_test(IrOp op) { return op == IrOp::TST || op == IrOp::TEQ || op == IrOp::CMP || op == IrOp::CMN; }

// RRX shifts the carry in, whether or not the instruction sets flags.
bool shifts_carry_in(const Op2& o) {
  return o.is_reg && !o.shift_by_reg &&
         (o.shift == kShiftRrx || (o.shift == kShiftRor && o.shift_amount == 0));
}

// The shifter's carry-out of a logic operation: written for sure, written
// only for some amounts (a register amount of 0 leaves C), or left alone.
enum class Carry { kWritten, kMaybe, kLeft };

Carry shifter_carry(const Op2& o) {
  if (!o.is_reg) return o.imm_carry == kCarryUnchanged ? Carry::kLeft : Carry::kWritten;
  if (o.shift_by_reg) return Carry::kMaybe;
  return (o.shift == kShiftLsl && o.shift_amount == 0) ? Carry::kLeft : Carry::kWritten;
}

FlagUse data_processing(const Instr& in) {
  FlagUse use;
  const IrOp op = in.op;
  if (shifts_carry_in(in.op2)) use.reads |= kFlagBitC;
  if (op == IrOp::ADC || op == IrOp::SBC || op == IrOp::RSC) use.reads |= kFlagBitC;
  if (!in.set_flags) return use;
  // A write of R15 with S, and the old PSR-writing compares, may take the
  // whole CPSR from the SPSR: leave them to their full form.
  if (in.rd == 15 && (!is_test(op) || !in.thumb)) {
    use.reads = use.writes = kNZCV;
    use.opaque = true;
    return use;
  }
  if (!is_logic(op)) {
    use.writes = use.replaces = kNZCV;
    return use;
  }
  use.writes = use.replaces = kNZ;
  switch (shifter_carry(in.op2)) {
    case Carry::kWritten:
      use.writes |= kFlagBitC;
      use.replaces |= kFlagBitC;
      break;
    case Carry::kMaybe:
      // The old C stays for an amount of 0: it lives on through the
      // instruction, which counts as neither reading nor replacing it.
      use.writes |= kFlagBitC;
      break;
    case Carry::kLeft:
      break;
  }
  return use;
}

}  // namespace

bool is_logic(IrOp op) {
  switch (op) {
    case IrOp::AND:
    case IrOp::EOR:
    case IrOp::TST:
    case IrOp::TEQ:
    case IrOp::ORR:
    case IrOp::MOV:
    case IrOp::BIC:
    case IrOp::MVN:
      return true;
    default:
      return false;
  }
}

uint8_t condition_flags(Cond cond) {
  switch (cond) {
    case Cond::EQ:
    case Cond::NE:
      return kFlagBitZ;
    case Cond::CS:
    case Cond::CC:
      return kFlagBitC;
    case Cond::MI:
    case Cond::PL:
      return kFlagBitN;
    case Cond::VS:
    case Cond::VC:
      return kFlagBitV;
    case Cond::HI:
    case Cond::LS:
      return kFlagBitC | kFlagBitZ;
    case Cond::GE:
    case Cond::LT:
      return kFlagBitN | kFlagBitV;
    case Cond::GT:
    case Cond::LE:
      return kFlagBitN | kFlagBitZ | kFlagBitV;
    case Cond::AL:
      return 0;
    default:
      return kNZCV;
  }
}

FlagUse flag_use(const Instr& in) {
  FlagUse use;
  const IrOp op = in.op;
  if (in.is_undefined || in.cond == Cond::NV) {
    use.reads = use.writes = kNZCV;
    use.opaque = true;
    return use;
  }
  if (in_range(op, IrOp::AND, IrOp::MVN)) {
    use = data_processing(in);
  } else if (in_range(op, IrOp::MUL, IrOp::SMLAL)) {
    // The multiplies with S set N and Z and leave C and V.
    if (in.set_flags) use.writes = use.replaces = kNZ;
  } else if (in_range(op, IrOp::B, IrOp::SWPB) && op != IrOp::BLX) {
    // Branches, transfers and swaps leave the flags alone.
  } else {
    use.reads = use.writes = kNZCV;
    use.opaque = true;
    return use;
  }
  use.reads |= condition_flags(in.cond);
  // A condition that fails leaves every flag as it was.
  if (in.cond != Cond::AL) use.replaces = 0;
  return use;
}

std::vector<uint8_t> flags_needed(std::span<const Instr> instrs, const std::vector<bool>& exits) {
  const size_t n = instrs.size();
  std::vector<uint8_t> needed(n, kNZCV);
  uint8_t live = kNZCV;  // at the stretch's end
  for (size_t k = n; k-- > 0;) {
    const bool exit = k < exits.size() && exits[k];
    if (exit) live = kNZCV;
    const FlagUse use = flag_use(instrs[k]);
    needed[k] = use.opaque ? kNZCV : use.writes & live;
    live = static_cast<uint8_t>((live & ~use.replaces) | use.reads);
    // The way out may come in the middle of the instruction, before it
    // has written anything.
    if (exit) live = kNZCV;
  }
  return needed;
}

}  // namespace armv4t
