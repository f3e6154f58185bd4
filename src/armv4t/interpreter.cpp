#include "armv4t/interpreter.h"

#include <bit>

#include "armv4t/cycles.h"
#include "base/memory_map.h"

namespace armv4t {
namespace {

// Below this address a data access leaves the cartridge bus free for the
// prefetcher; at and above it the access itself uses the cartridge bus.
constexpr uint32_t kCartridgeStart = korvane::base::kCartridge.begin;

// The three timing questions, answered by the bus only when it asks to be
// asked; otherwise by their defaults without a virtual call.
class Timing {
 public:
  explicit Timing(Bus& bus) : bus_(bus), ask_(bus.ask_timing) {}

  int access(uint32_t addr, uint8_t size, bool sequential) const {
    return ask_ ? bus_.access_cycles(addr, size, sequential) : 1;
  }
  int code(uint32_t pc, bool thumb, bool sequential) const {
    return ask_ ? bus_.code_wait(pc, thumb, sequential) : 0;
  }
  // The prefetcher's adjustment of `cycles`, as a difference.
  int stall(int cycles, uint32_t pc, bool thumb) const {
    return ask_ ? bus_.prefetch_stall(cycles, pc, thumb) - cycles : 0;
  }

 private:
  Bus& bus_;
  bool ask_;
};

// What one operation did, for the result code and the cycle count.
struct Effect {
  int data_cycles = 0;
  int stall_adjust = 0;
  bool wrote_pc = false;
  bool exception_return = false;
};

struct Shifted {
  uint32_t value;
  bool carry;
};

// Shift by an immediate amount with the encoding's meanings of 0: LSL #0 is
// no shift, LSR #0 and ASR #0 shift by 32. RRX rotates the carry in.
Shifted shift_by_imm(uint32_t v, uint8_t kind, uint32_t a, bool c) {
  switch (kind) {
    case kShiftLsl:
      if (a == 0) return {v, c};
      return {v << a, ((v >> (32 - a)) & 1) != 0};
    case kShiftLsr:
      if (a == 0) return {0, (v >> 31) != 0};
      return {v >> a, ((v >> (a - 1)) & 1) != 0};
    case kShiftAsr:
      if (a == 0) return {static_cast<uint32_t>(static_cast<int32_t>(v) >> 31), (v >> 31) != 0};
      return {static_cast<uint32_t>(static_cast<int32_t>(v) >> a), ((v >> (a - 1)) & 1) != 0};
    case kShiftRor: {
      const uint32_t r = std::rotr(v, static_cast<int>(a & 31));
      return {r, (r >> 31) != 0};
    }
    case kShiftRrx:
      return {(static_cast<uint32_t>(c) << 31) | (v >> 1), (v & 1) != 0};
    default:
      return {v, c};
  }
}

// Shift by the low byte of a register. Amount 0 leaves value and carry
// alone for every kind; 32 and beyond follow the barrel shifter's rules.
Shifted shift_by_reg(uint32_t v, uint8_t kind, uint32_t a, bool c) {
  if (a == 0) return {v, c};
  switch (kind) {
    case kShiftLsl:
      if (a < 32) return {v << a, ((v >> (32 - a)) & 1) != 0};
      return {0, a == 32 && (v & 1) != 0};
    case kShiftLsr:
      if (a < 32) return {v >> a, ((v >> (a - 1)) & 1) != 0};
      return {0, a == 32 && (v >> 31) != 0};
    case kShiftAsr:
      if (a < 32) return {static_cast<uint32_t>(static_cast<int32_t>(v) >> a), ((v >> (a - 1)) & 1) != 0};
      return {static_cast<uint32_t>(static_cast<int32_t>(v) >> 31), (v >> 31) != 0};
    case kShiftRor: {
      const uint32_t r = std::rotr(v, static_cast<int>(a & 31));
      return {r, (r >> 31) != 0};
    }
    default:
      return {v, c};
  }
}

// r15 as an operand reads ahead of the instruction by the pipeline depth,
// which differs per operand kind and instruction set.
uint32_t pc_ahead(const Instr& in, uint32_t arm, uint32_t thumb) {
  return in.address + (in.thumb ? thumb : arm);
}

// Second operand of data processing with the shifter's carry.
Shifted eval_op2(const CPUState& s, const Instr& in) {
  const Op2& o = in.op2;
  const bool c = s.cpsr.c;
  if (!o.is_reg) return {o.imm, o.imm_carry == kCarryUnchanged ? c : o.imm_carry != 0};
  if (o.shift_by_reg) {
    // The extra internal cycle of a register shift moves r15 one fetch on.
    const uint32_t v = o.rm == 15 ? pc_ahead(in, 12, 4) : s.r[o.rm];
    const uint32_t amount = (o.shift_amount == 15 ? pc_ahead(in, 12, 8) : s.r[o.shift_amount]) & 0xFF;
    return shift_by_reg(v, o.shift, amount, c);
  }
  const uint32_t v = o.rm == 15 ? pc_ahead(in, 8, 4) : s.r[o.rm];
  return shift_by_imm(v, o.shift, o.shift_amount, c);
}

struct Sum {
  uint32_t value;
  bool carry;
  bool overflow;
};

// a + b + carry_in as the ALU's adder does it; subtractions pass ~b and
// carry_in = not borrow, so carry out means "no borrow".
Sum add_with_carry(uint32_t a, uint32_t b, bool carry_in) {
  const uint64_t wide = static_cast<uint64_t>(a) + b + (carry_in ? 1 : 0);
  const auto r = static_cast<uint32_t>(wide);
  return {r, (wide >> 32) != 0, (((a ^ r) & (b ^ r)) >> 31) != 0};
}

void set_nz(CPSR& p, uint32_t result) {
  p.n = (result >> 31) != 0;
  p.z = result == 0;
}

bool is_compare(IrOp op) { return op == IrOp::TST || op == IrOp::TEQ || op == IrOp::CMP || op == IrOp::CMN; }

// Moves r8..r14 between the visible registers and the banks for a change
// from `old_mode` to `new_mode`. Nothing moves between modes of one slot.
void switch_banks(CPUState& s, uint32_t old_mode, uint32_t new_mode) {
  const uint32_t from = bank_slot(old_mode);
  const uint32_t to = bank_slot(new_mode);
  if (from == to) return;
  s.r13_bank[from] = s.r[13];
  s.r14_bank[from] = s.r[14];
  s.r[13] = s.r13_bank[to];
  s.r[14] = s.r14_bank[to];
  uint32_t* save = (old_mode & 0x1F) == kModeFiq ? s.r8_r12_fiq : s.r8_r12_usr;
  const uint32_t* load = (new_mode & 0x1F) == kModeFiq ? s.r8_r12_fiq : s.r8_r12_usr;
  for (int i = 0; i < 5; ++i) save[i] = s.r[8 + i];
  for (int i = 0; i < 5; ++i) s.r[8 + i] = load[i];
}

// Restores the CPSR (and the Thumb state) from the current mode's SPSR and
// switches the banks to the restored mode. User and System have no SPSR;
// there it does nothing and returns false.
bool restore_cpsr_from_spsr(CPUState& s) {
  const uint32_t old_mode = s.cpsr.mode;
  if (!mode_has_spsr(old_mode)) return false;
  s.cpsr = unpack_cpsr(s.spsr_bank[bank_slot(old_mode)]);
  s.thumb = s.cpsr.t;
  switch_banks(s, old_mode, s.cpsr.mode);
  return true;
}

// Return from an exception to `target`, which is taken as it is: the
// restored state decides how it is fetched.
void exception_return(CPUState& s, uint32_t target) {
  restore_cpsr_from_spsr(s);
  s.r[15] = target;
}

// A register write that may hit r15: the PC is aligned to the current
// instruction set and the step counts as a branch.
void write_reg(CPUState& s, const Instr& in, Effect& fx, uint8_t reg, uint32_t value) {
  if (reg == 15) {
    s.r[15] = value & (in.thumb ? ~1u : ~3u);
    fx.wrote_pc = true;
  } else {
    s.r[reg] = value;
  }
}

void data_processing(CPUState& s, const Instr& in, Effect& fx) {
  const IrOp op = in.op;
  const Shifted y = eval_op2(s, in);
  uint32_t x = 0;
  if (op != IrOp::MOV && op != IrOp::MVN) {
    if (in.rn != 15) {
      x = s.r[in.rn];
    } else if (in.thumb) {
      // Thumb ADD rd, PC, #imm addresses from the word-aligned PC.
      x = (in.address + 4) & (in.op2.is_reg ? ~0u : ~3u);
    } else {
      x = in.address + (in.op2.is_reg && in.op2.shift_by_reg ? 12 : 8);
    }
  }

  uint32_t result = 0;
  bool logical = true;
  Sum sum{};
  const bool c = s.cpsr.c;
  switch (op) {
    case IrOp::AND:
    case IrOp::TST:
      result = x & y.value;
      break;
    case IrOp::EOR:
    case IrOp::TEQ:
      result = x ^ y.value;
      break;
    case IrOp::ORR:
      result = x | y.value;
      break;
    case IrOp::MOV:
      result = y.value;
      break;
    case IrOp::BIC:
      result = x & ~y.value;
      break;
    case IrOp::MVN:
      result = ~y.value;
      break;
    default:
      logical = false;
      switch (op) {
        case IrOp::SUB:
        case IrOp::CMP:
          sum = add_with_carry(x, ~y.value, true);
          break;
        case IrOp::RSB:
          sum = add_with_carry(y.value, ~x, true);
          break;
        case IrOp::ADD:
        case IrOp::CMN:
          sum = add_with_carry(x, y.value, false);
          break;
        case IrOp::ADC:
          sum = add_with_carry(x, y.value, c);
          break;
        case IrOp::SBC:
          sum = add_with_carry(x, ~y.value, c);
          break;
        default:  // RSC
          sum = add_with_carry(y.value, ~x, c);
          break;
      }
      result = sum.value;
      break;
  }

  const bool compare = is_compare(op);
  // The S form with destination r15 is the exception return in a mode with
  // an SPSR. The compares there are the old PSR-writing forms: in a mode
  // with an SPSR the whole CPSR (mode, T, I, F, flags) comes back from it,
  // the comparison's own flags are dropped, and r15 is neither written nor
  // refilled, so the next instruction runs. In User and System mode they
  // set the flags as a plain compare. Thumb has no such forms: its CMP with
  // r15 as the first operand only records r15 in the destination field.
  if (in.set_flags && in.rd == 15 && !in.thumb && mode_has_spsr(s.cpsr.mode)) {
    if (compare) {
      restore_cpsr_from_spsr(s);
      return;
    }
    exception_return(s, result);
    fx.wrote_pc = true;
    fx.exception_return = true;
    return;
  }
  if (in.set_flags) {
    set_nz(s.cpsr, result);
    if (logical) {
      s.cpsr.c = y.carry;
    } else {
      s.cpsr.c = sum.carry;
      s.cpsr.v = sum.overflow;
    }
  }
  if (compare) return;
  write_reg(s, in, fx, in.rd, result);
}

void branch(CPUState& s, const Instr& in, Effect& fx) {
  switch (in.op) {
    case IrOp::BL:
      s.r[14] = in.address + (in.thumb ? 2 : 4);
      [[fallthrough]];
    case IrOp::B:
      s.r[15] = in.target;
      fx.wrote_pc = true;
      break;
    case IrOp::BX: {
      const uint32_t v = in.rm == 15 ? pc_ahead(in, 8, 4) : s.r[in.rm];
      s.r[15] = v & ~1u;
      s.cpsr.t = (v & 1) != 0;
      s.thumb = s.cpsr.t;
      fx.wrote_pc = true;
      break;
    }
    case IrOp::BL_HI:
      s.r[14] = in.target;
      break;
    default: {  // BL_LO
      const uint32_t target = (s.r[14] + in.imm) & ~1u;
      s.r[14] = (in.address + 2) | 1;
      s.r[15] = target;
      fx.wrote_pc = true;
      break;
    }
  }
}

void single_transfer(CPUState& s, Bus& bus, const Timing& timing, const Instr& in, Effect& fx) {
  uint32_t base;
  if (in.mem_base != 15)
    base = s.r[in.mem_base];
  else
    base = in.thumb ? (in.address + 4) & ~3u : in.address + 8;
  const uint32_t offset =
      in.mem_reg_offset
          ? shift_by_imm(s.r[in.mem_offset_rm], in.mem_offset_shift, in.mem_offset_amount, s.cpsr.c).value
          : in.mem_offset_imm;
  const uint32_t moved = in.mem_up ? base + offset : base - offset;
  const uint32_t addr = in.mem_pre_index ? moved : base;
  const IrOp op = in.op;
  const bool load =
      op == IrOp::LDR || op == IrOp::LDRB || op == IrOp::LDRH || op == IrOp::LDRSB || op == IrOp::LDRSH;

  fx.data_cycles = timing.access(addr, armv4t::transfer_bytes(op), false);
  if (addr < kCartridgeStart)
    fx.stall_adjust = timing.stall(fx.data_cycles + (load ? 1 : 0), in.address, in.thumb);

  uint32_t value = 0;
  if (load) {
    switch (op) {
      case IrOp::LDR:
        value = std::rotr(bus.read32(addr & ~3u), static_cast<int>(8 * (addr & 3)));
        break;
      case IrOp::LDRB:
        value = bus.read8(addr);
        break;
      case IrOp::LDRH:
        value = (addr & 1) ? std::rotr(static_cast<uint32_t>(bus.read16(addr & ~1u)), 8) : bus.read16(addr);
        break;
      case IrOp::LDRSB:
        value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bus.read8(addr))));
        break;
      default:  // LDRSH; at an odd address only the addressed byte is read
        value = (addr & 1)
                    ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bus.read8(addr))))
                    : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(bus.read16(addr))));
        break;
    }
  } else {
    const uint32_t data = in.rd == 15 ? in.address + 12 : s.r[in.rd];
    switch (op) {
      case IrOp::STR:
        bus.write32(addr & ~3u, data);
        break;
      case IrOp::STRB:
        bus.write8(addr, static_cast<uint8_t>(data));
        break;
      default:  // STRH
        bus.write16(addr & ~1u, static_cast<uint16_t>(data));
        break;
    }
  }

  // A load into the base register keeps the loaded value.
  if (in.mem_writeback && !(load && in.rd == in.mem_base)) write_reg(s, in, fx, in.mem_base, moved);
  if (load) write_reg(s, in, fx, in.rd, value);
}

// Where a user-bank transfer finds register `i` (8..14) of the User bank
// from the current mode, or null when it is the visible register.
uint32_t* user_bank_place(CPUState& s, int i) {
  const uint32_t mode = s.cpsr.mode;
  if (i <= 12) return mode == kModeFiq ? &s.r8_r12_usr[i - 8] : nullptr;
  if (!mode_has_spsr(mode)) return nullptr;
  return i == 13 ? &s.r13_bank[0] : &s.r14_bank[0];
}

void block_transfer(CPUState& s, Bus& bus, const Timing& timing, const Instr& in, Effect& fx) {
  const uint32_t b = s.r[in.blk_base];
  // An empty list moves r15 alone but steps the base as if for sixteen.
  const uint32_t list = in.blk_list != 0 ? in.blk_list : 0x8000u;
  const uint32_t span = in.blk_list != 0 ? 4u * static_cast<uint32_t>(std::popcount(in.blk_list)) : 0x40u;
  uint32_t first, final_base;
  if (in.blk_up) {
    first = in.blk_pre_index ? b + 4 : b;
    final_base = b + span;
  } else {
    first = in.blk_pre_index ? b - span : b - span + 4;
    final_base = b - span;
  }
  const bool load = in.op == IrOp::LDM;
  const bool has_pc = (list & 0x8000u) != 0;
  const bool base_in_list = ((list >> in.blk_base) & 1) != 0;
  // With r15 loaded the S bit means the exception return, not the User bank.
  const bool user_bank = in.blk_user_bank && !(load && has_pc);

  uint32_t addr = first;
  uint32_t pc_value = 0;
  bool sequential = false;
  for (uint32_t bits = list; bits != 0; bits &= bits - 1) {
    const int i = std::countr_zero(bits);
    const uint32_t at = addr & ~3u;
    fx.data_cycles += timing.access(at, 4, sequential);
    sequential = true;
    addr += 4;
    uint32_t* banked = (user_bank && i >= 8 && i != 15) ? user_bank_place(s, i) : nullptr;
    if (load) {
      const uint32_t v = bus.read32(at);
      if (i == 15)
        pc_value = v;
      else if (banked)
        *banked = v;
      else
        s.r[i] = v;
    } else {
      uint32_t v;
      if (i == 15)
        v = stm_pc_store_value(s, in);
      else if (i == in.blk_base && in.blk_writeback && (list & ((1u << i) - 1)) != 0)
        v = final_base;  // a lower register went first, so the base was already written back
      else
        v = banked ? *banked : s.r[i];
      bus.write32(at, v);
    }
  }
  if (first < kCartridgeStart)
    fx.stall_adjust = timing.stall(fx.data_cycles + (load ? 1 : 0), in.address, in.thumb);

  if (in.blk_writeback && (!load || !base_in_list)) write_reg(s, in, fx, in.blk_base, final_base);

  if (load && has_pc) {
    const uint32_t target = pc_value & ~1u;
    if (in.blk_user_bank && mode_has_spsr(s.cpsr.mode)) {
      exception_return(s, target);
      fx.exception_return = true;
    } else {
      s.r[15] = target;
    }
    fx.wrote_pc = true;
  }
}

void swap(CPUState& s, Bus& bus, const Timing& timing, const Instr& in, Effect& fx) {
  const uint32_t a = s.r[in.rn];
  const bool byte = in.op == IrOp::SWPB;
  const int one = byte ? timing.access(a, 1, false) : timing.access(a & ~3u, 4, false);
  fx.data_cycles = 2 * one;
  if (a < kCartridgeStart) {
    fx.stall_adjust = timing.stall(one + 1, in.address, in.thumb);
    fx.stall_adjust += timing.stall(one, in.address, in.thumb);
  }
  const uint32_t stored = s.r[in.rm];
  uint32_t old;
  if (byte) {
    old = bus.read8(a);
    bus.write8(a, static_cast<uint8_t>(stored));
  } else {
    old = std::rotr(bus.read32(a & ~3u), static_cast<int>(8 * (a & 3)));
    bus.write32(a & ~3u, stored);
  }
  s.r[in.rd] = old;
}

void multiply(CPUState& s, const Timing& timing, const Instr& in, Effect& fx) {
  // Thumb MUL keeps the destination as the multiplier operand, and the
  // decoder records it in rm.
  const uint32_t m = (in.thumb && in.op == IrOp::MUL) ? s.r[in.rm] : s.r[in.rs];
  bool is_signed = true;
  uint32_t base = 0;
  switch (in.op) {
    case IrOp::MUL:
      break;
    case IrOp::MLA:
    case IrOp::SMULL:
      base = 1;
      break;
    case IrOp::UMULL:
      is_signed = false;
      base = 1;
      break;
    case IrOp::UMLAL:
      is_signed = false;
      base = 2;
      break;
    default:  // SMLAL
      base = 2;
      break;
  }
  fx.data_cycles = static_cast<int>(mul_wait_cycles(m, is_signed, base));
  fx.stall_adjust = timing.stall(fx.data_cycles, in.address, in.thumb);

  const uint32_t rm = s.r[in.rm];
  const uint32_t rs = s.r[in.rs];
  if (in.op == IrOp::MUL || in.op == IrOp::MLA) {
    uint32_t result = rm * rs;
    if (in.op == IrOp::MLA) result += s.r[in.rn];
    s.r[in.rd] = result;
    if (in.set_flags) set_nz(s.cpsr, result);
    return;
  }
  uint64_t product;
  if (in.op == IrOp::UMULL || in.op == IrOp::UMLAL)
    product = static_cast<uint64_t>(rm) * rs;
  else
    product = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(rm)) *
                                    static_cast<int64_t>(static_cast<int32_t>(rs)));
  if (in.op == IrOp::UMLAL || in.op == IrOp::SMLAL)
    product += (static_cast<uint64_t>(s.r[in.rd]) << 32) | s.r[in.rn];
  s.r[in.rn] = static_cast<uint32_t>(product);
  s.r[in.rd] = static_cast<uint32_t>(product >> 32);
  if (in.set_flags) {
    s.cpsr.n = (product >> 63) != 0;
    s.cpsr.z = product == 0;
  }
}

void status_transfer(CPUState& s, const Instr& in) {
  const uint32_t slot = bank_slot(s.cpsr.mode);
  // User and System mode have no SPSR: reading it gives the CPSR and
  // writing it does nothing, as translated code does through the runtime.
  if (in.op == IrOp::MRS) {
    s.r[in.rd] = in.use_spsr && mode_has_spsr(s.cpsr.mode) ? s.spsr_bank[slot] : pack_cpsr(s.cpsr);
    return;
  }
  const uint32_t value = in.op2.is_reg ? s.r[in.op2.rm] : in.op2.imm;
  uint32_t mask = 0;
  for (int field = 0; field < 4; ++field)
    if ((in.psr_mask >> field) & 1) mask |= 0xFFu << (8 * field);
  if (in.use_spsr) {
    // Slot 0 belongs to no mode with an SPSR of its own (User, System and
    // the invalid encodings), so nothing writes it.
    if (slot != 0) s.spsr_bank[slot] = (value & mask) | (s.spsr_bank[slot] & ~mask);
    return;
  }
  // User mode may change the condition flags only.
  if (s.cpsr.mode == kModeUser) mask &= 0xFF000000u;
  const uint32_t old_mode = s.cpsr.mode;
  s.cpsr = unpack_cpsr((value & mask) | (pack_cpsr(s.cpsr) & ~mask));
  s.thumb = s.cpsr.t;
  switch_banks(s, old_mode, s.cpsr.mode);
}

bool is_branch_op(IrOp op) {
  return op == IrOp::B || op == IrOp::BL || op == IrOp::BX || op == IrOp::BL_HI || op == IrOp::BL_LO;
}

}  // namespace

bool Interpreter::cond_passes(Cond cond, const CPSR& p) {
  switch (cond) {
    case Cond::EQ:
      return p.z;
    case Cond::NE:
      return !p.z;
    case Cond::CS:
      return p.c;
    case Cond::CC:
      return !p.c;
    case Cond::MI:
      return p.n;
    case Cond::PL:
      return !p.n;
    case Cond::VS:
      return p.v;
    case Cond::VC:
      return !p.v;
    case Cond::HI:
      return p.c && !p.z;
    case Cond::LS:
      return !p.c || p.z;
    case Cond::GE:
      return p.n == p.v;
    case Cond::LT:
      return p.n != p.v;
    case Cond::GT:
      return !p.z && p.n == p.v;
    case Cond::LE:
      return p.z || p.n != p.v;
    case Cond::AL:
      return true;
    default:
      return false;
  }
}

uint32_t Interpreter::read_reg(const CPUState& state, uint8_t reg, const Instr& in) {
  return reg == 15 ? pc_ahead(in, 8, 4) : state.r[reg];
}

uint32_t stm_pc_store_value(const CPUState& state, const Instr& in) {
  (void)state;
  return in.thumb ? ((in.address + 4) & ~2u) + 4 : in.address + 12;
}

void Interpreter::enter_irq(CPUState& s, uint32_t return_address) {
  const uint32_t slot = bank_slot(s.cpsr.mode);
  s.r13_bank[slot] = s.r[13];
  s.r14_bank[slot] = s.r[14];
  s.spsr_bank[2] = pack_cpsr(s.cpsr);
  s.thumb = false;
  s.r[15] = 0x18;
  s.r[13] = s.r13_bank[2];
  s.r[14] = return_address + 4;
  s.cpsr.i = true;
  s.cpsr.t = false;
  s.cpsr.mode = kModeIrq;
}

void Interpreter::enter_swi(CPUState& s, uint32_t return_address, bool thumb) {
  (void)thumb;
  const uint32_t slot = bank_slot(s.cpsr.mode);
  s.r13_bank[slot] = s.r[13];
  s.r14_bank[slot] = s.r[14];
  s.spsr_bank[3] = pack_cpsr(s.cpsr);
  s.thumb = false;
  s.r[15] = 0x08;
  s.r[13] = s.r13_bank[3];
  s.r[14] = return_address;
  s.cpsr.i = true;
  s.cpsr.t = false;
  s.cpsr.mode = kModeSupervisor;
}

StepResult Interpreter::step(CPUState& state, Bus& bus, const Instr& in, uint32_t* cycles) {
  const Timing timing(bus);
  const uint32_t width = in.thumb ? 2 : 4;

  // The condition comes first, so a skipped undefined instruction is
  // simply skipped.
  if (!cond_passes(in.cond, state.cpsr)) {
    const int total = 1 + timing.code(in.address, in.thumb, true);
    state.r[15] += width;
    if (cycles) *cycles = static_cast<uint32_t>(total);
    return StepResult::Sequential;
  }
  if (in.is_undefined) {
    if (cycles) *cycles = 1;
    return StepResult::Undefined;
  }
  const auto op_value = static_cast<uint16_t>(in.op);
  if (in.op == IrOp::UND || in.op == IrOp::BLX || op_value >= kIrOpCount) {
    if (cycles) *cycles = 1;
    return StepResult::NotImplemented;
  }
  if (in.op == IrOp::SWI) {
    const int total = instr_cycle_base(IrOp::SWI) + timing.code(in.address, in.thumb, true);
    if (cycles) *cycles = static_cast<uint32_t>(total);
    return StepResult::Swi;
  }

  // The next instruction is fetched in the step's first cycle, before any
  // data access; a store that changes the wait states (WAITCNT) therefore
  // pays that fetch at the old ones, as translated code does.
  const int fetch_wait = timing.code(in.address, in.thumb, !next_fetch_nonsequential(in.op));

  Effect fx;
  if (op_value <= static_cast<uint16_t>(IrOp::MVN)) {
    data_processing(state, in, fx);
  } else if (op_value <= static_cast<uint16_t>(IrOp::BL_LO)) {
    branch(state, in, fx);
  } else if (op_value <= static_cast<uint16_t>(IrOp::LDRSH)) {
    single_transfer(state, bus, timing, in, fx);
  } else if (op_value <= static_cast<uint16_t>(IrOp::STM)) {
    block_transfer(state, bus, timing, in, fx);
  } else if (op_value <= static_cast<uint16_t>(IrOp::SWPB)) {
    swap(state, bus, timing, in, fx);
  } else if (op_value <= static_cast<uint16_t>(IrOp::SMLAL)) {
    multiply(state, timing, in, fx);
  } else {
    status_transfer(state, in);
  }

  int total = fx.data_cycles + instr_cycle_base(in.op);
  if (in.op2.is_reg && in.op2.shift_by_reg) total += 1;
  if (fx.wrote_pc && !is_branch_op(in.op)) total += 2;
  total += fetch_wait;
  if (fx.wrote_pc) {
    const uint32_t pc = state.r[15];
    total += timing.code(pc, state.thumb, false) + timing.code(pc, state.thumb, true);
  } else {
    state.r[15] += width;
  }
  total += fx.stall_adjust;
  if (cycles) *cycles = static_cast<uint32_t>(total);
  if (fx.exception_return) return StepResult::ExceptionReturn;
  return fx.wrote_pc ? StepResult::Branch : StepResult::Sequential;
}

}  // namespace armv4t
