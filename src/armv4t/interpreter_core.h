// The reference interpreter's step, written once for every register file
// that `RegFile` can reach (see register_file.h and interpreter.h).
//
// Only interpreter.cpp and the runtime's instantiation for its own register
// file include this; everything else calls `Interpreter::step`.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "armv4t/bus.h"
#include "armv4t/cycles.h"
#include "armv4t/instr.h"
#include "armv4t/interpreter.h"
#include "armv4t/interpreter_forms.h"
#include "armv4t/register_file.h"
#include "base/memory_map.h"

namespace armv4t::core {

// Below this address a data access leaves the cartridge bus free for the
// prefetcher; at and above it the access itself uses the cartridge bus.
inline constexpr uint32_t kCartridgeStart = korvane::base::kCartridge.begin;
// Save memory answers at 0x0E000000-0x0FFFFFFF: the addresses with these top seven bits.
inline constexpr uint32_t kSaveAddressTop = korvane::base::kSave.begin >> 25;

// The architecture's rule for each condition.
constexpr bool cond_holds(Cond cond, bool n, bool z, bool c, bool v) {
  switch (cond) {
    case Cond::EQ:
      return z;
    case Cond::NE:
      return !z;
    case Cond::CS:
      return c;
    case Cond::CC:
      return !c;
    case Cond::MI:
      return n;
    case Cond::PL:
      return !n;
    case Cond::VS:
      return v;
    case Cond::VC:
      return !v;
    case Cond::HI:
      return c && !z;
    case Cond::LS:
      return !c || z;
    case Cond::GE:
      return n == v;
    case Cond::LT:
      return n != v;
    case Cond::GT:
      return !z && n == v;
    case Cond::LE:
      return z || n != v;
    case Cond::AL:
      return true;
    default:
      return false;
  }
}

// The rule as a 16 x 16 table, so a step tests its condition with one load
// and a shift: bit f of entry c is set when condition c passes with the
// flags f (N bit 3, Z bit 2, C bit 1, V bit 0).
inline constexpr std::array<uint16_t, 16> kCondTable = [] {
  std::array<uint16_t, 16> table{};
  for (uint32_t cond = 0; cond < 16; ++cond)
    for (uint32_t f = 0; f < 16; ++f)
      if (cond_holds(static_cast<Cond>(cond), (f >> 3) & 1, (f >> 2) & 1, (f >> 1) & 1, f & 1))
        table[cond] = static_cast<uint16_t>(table[cond] | (1u << f));
  return table;
}();

inline bool cond_passes_nzcv(Cond cond, uint32_t nzcv) {
  return ((kCondTable[static_cast<uint8_t>(cond) & 15] >> nzcv) & 1) != 0;
}

// The same rule for flags kept N bit 0, Z bit 1, C bit 2, V bit 3, as a
// register file whose accessors have `flags_low_first` hands them out.
inline constexpr std::array<uint16_t, 16> kCondTableLowFirst = [] {
  std::array<uint16_t, 16> table{};
  for (uint32_t cond = 0; cond < 16; ++cond)
    for (uint32_t f = 0; f < 16; ++f)
      if (cond_holds(static_cast<Cond>(cond), f & 1, (f >> 1) & 1, (f >> 2) & 1, (f >> 3) & 1))
        table[cond] = static_cast<uint16_t>(table[cond] | (1u << f));
  return table;
}();

// Whether `in`'s condition passes in state `s`.
template <class S>
[[gnu::always_inline]] inline bool cond_passes_in(Cond cond, const S& s) {
  if constexpr (requires { RegFile<S>::flags_low_first(s); })
    return ((kCondTableLowFirst[static_cast<uint8_t>(cond) & 15] >> RegFile<S>::flags_low_first(s)) & 1) != 0;
  else
    return cond_passes_nzcv(cond, RegFile<S>::nzcv(s));
}

// Whether bus type B promises, by a `kWaitsFromTables` member that is
// true, that every object of it is asked for timing, answers fetch and
// data waits from its plain tables and has the prefetch switch: the steps
// then read the tables without testing for them.
template <class B>
constexpr bool waits_always_from_tables() {
  if constexpr (requires { B::kWaitsFromTables; })
    return B::kWaitsFromTables;
  else
    return false;
}

// The three timing questions, answered by the bus only when it asks to be
// asked; otherwise by their defaults without a virtual call. Fetch waits
// come from the bus's plain tables when it has them.
template <class B>
class Timing {
 public:
  static constexpr bool kTables = waits_always_from_tables<B>();

  // Only the bus and whether to ask it are taken here: the tables are read
  // where a step needs them, which spares the copies on a bus that keeps
  // the default timing.
  explicit Timing(B& bus) : bus_(bus), ask_(kTables || bus.ask_timing) {}

  [[gnu::always_inline]] int access(uint32_t addr, uint8_t size, bool sequential) const {
    if (!kTables && !ask_) return 1;
    const FetchWaits& w = bus_.fetch_waits;
    if (!kTables && (!bus_.data_waits_from_fetch_tables || w.n16 == nullptr))
      return bus_.access_cycles(addr, size, sequential);
    if (addr > 0x0FFFFFFF) return 1;
    const uint32_t page = addr >> 24;
    if (page >= 0x0E) return w.n16[page] + 1;
    if (size == 4) return (sequential ? w.s32 : w.n32)[page] + 1;
    return (sequential ? w.s16 : w.n16)[page] + 1;
  }
  [[gnu::always_inline]] int code(uint32_t pc, bool thumb, bool sequential) const {
    if (!kTables && !ask_) return 0;
    const FetchWaits& w = bus_.fetch_waits;
    if (!kTables && w.n16 == nullptr) return bus_.code_wait(pc, thumb, sequential);
    if (pc > 0x0FFFFFFF) return 0;
    const uint8_t* table = thumb ? (sequential ? w.s16 : w.n16) : (sequential ? w.s32 : w.n32);
    return table[pc >> 24];
  }
  // The prefetcher's adjustment of `cycles`, as a difference.
  int stall(int cycles, uint32_t pc, bool thumb) const {
    if (!kTables && !ask_) return 0;
    const uint32_t* enabled = bus_.prefetch_enabled;
    if ((kTables || enabled != nullptr) && ((pc >> 24) - 0x08 > 0x0D - 0x08 || *enabled == 0)) return 0;
    return bus_.prefetch_stall(cycles, pc, thumb) - cycles;
  }

 private:
  B& bus_;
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
[[gnu::always_inline]] inline Shifted shift_by_imm(uint32_t v, uint8_t kind, uint32_t a, bool c) {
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
inline Shifted shift_by_reg(uint32_t v, uint8_t kind, uint32_t a, bool c) {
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
inline uint32_t pc_ahead(const Instr& in, uint32_t arm, uint32_t thumb) {
  return in.address + (in.thumb ? thumb : arm);
}

// The flags are words rather than bools: a record of a word and two bools
// travels packed in one register and costs shifts to take apart again.
struct Sum {
  uint32_t value;
  uint32_t carry;     // 0 or 1
  uint32_t overflow;  // 0 or 1
};

// a + b + carry_in as the ALU's adder does it; subtractions pass ~b and
// carry_in = not borrow, so carry out means "no borrow".
[[gnu::always_inline]] inline Sum add_with_carry(uint32_t a, uint32_t b, bool carry_in) {
#if defined(__GNUC__)
  // The host's adder gives the carry out as a flag, where the wide sum
  // would need a 64-bit add and a shift.
  uint32_t partial = 0;
  uint32_t r = 0;
  const bool carry_a = __builtin_add_overflow(a, b, &partial);
  const bool carry_b = __builtin_add_overflow(partial, carry_in ? 1u : 0u, &r);
  return {r, static_cast<uint32_t>(carry_a | carry_b), ((a ^ r) & (b ^ r)) >> 31};
#else
  const uint64_t wide = static_cast<uint64_t>(a) + b + (carry_in ? 1 : 0);
  const auto r = static_cast<uint32_t>(wide);
  return {r, static_cast<uint32_t>(wide >> 32), ((a ^ r) & (b ^ r)) >> 31};
#endif
}

// a - b, which is add_with_carry(a, ~b, true) in one subtraction: the carry
// is "no borrow", a >= b.
[[gnu::always_inline]] inline Sum subtract(uint32_t a, uint32_t b) {
  const uint32_t r = a - b;
  return {r, a >= b ? 1u : 0u, ((a ^ b) & (a ^ r)) >> 31};
}

constexpr bool is_compare(IrOp op) {
  return op == IrOp::TST || op == IrOp::TEQ || op == IrOp::CMP || op == IrOp::CMN;
}

// The operations whose flags come from the shifter's carry rather than the
// adder's carry and overflow.
constexpr bool is_logical(IrOp op) {
  return op == IrOp::AND || op == IrOp::EOR || op == IrOp::TST || op == IrOp::TEQ || op == IrOp::ORR ||
         op == IrOp::MOV || op == IrOp::BIC || op == IrOp::MVN;
}

constexpr bool is_branch_op(IrOp op) {
  return op == IrOp::B || op == IrOp::BL || op == IrOp::BX || op == IrOp::BL_HI || op == IrOp::BL_LO;
}

template <class S>
struct Exec {
  using A = RegFile<S>;

  // Second operand of data processing with the shifter's carry.
  [[gnu::always_inline]] static Shifted eval_op2(S& s, const Instr& in) {
    const Op2& o = in.op2;
    const bool c = A::c(s);
    if (!o.is_reg) return {o.imm, o.imm_carry == kCarryUnchanged ? c : o.imm_carry != 0};
    const uint32_t* r = A::r(s);
    if (o.shift_by_reg) {
      // The extra internal cycle of a register shift moves r15 one fetch on.
      const uint32_t v = o.rm == 15 ? pc_ahead(in, 12, 4) : r[o.rm];
      const uint32_t amount = (o.shift_amount == 15 ? pc_ahead(in, 12, 8) : r[o.shift_amount]) & 0xFF;
      return shift_by_reg(v, o.shift, amount, c);
    }
    const uint32_t v = o.rm == 15 ? pc_ahead(in, 8, 4) : r[o.rm];
    return shift_by_imm(v, o.shift, o.shift_amount, c);
  }

  // Moves r8..r14 between the visible registers and the banks for a change
  // from `old_mode` to `new_mode`. Nothing moves between modes of one slot.
  static void switch_banks(S& s, uint32_t old_mode, uint32_t new_mode) {
    const uint32_t from = bank_slot(old_mode);
    const uint32_t to = bank_slot(new_mode);
    if (from == to) return;
    uint32_t* r = A::r(s);
    s.r13_bank[from] = r[13];
    s.r14_bank[from] = r[14];
    r[13] = s.r13_bank[to];
    r[14] = s.r14_bank[to];
    uint32_t* save = (old_mode & 0x1F) == kModeFiq ? s.r8_r12_fiq : s.r8_r12_usr;
    const uint32_t* load = (new_mode & 0x1F) == kModeFiq ? s.r8_r12_fiq : s.r8_r12_usr;
    for (int i = 0; i < 5; ++i) save[i] = r[8 + i];
    for (int i = 0; i < 5; ++i) r[8 + i] = load[i];
  }

  // Restores the CPSR (and the Thumb state) from the current mode's SPSR and
  // switches the banks to the restored mode. User and System have no SPSR;
  // there it does nothing and returns false.
  static bool restore_cpsr_from_spsr(S& s) {
    const uint32_t old_mode = A::mode(s);
    if (!mode_has_spsr(old_mode)) return false;
    A::set_psr(s, s.spsr_bank[bank_slot(old_mode)]);
    switch_banks(s, old_mode, A::mode(s));
    return true;
  }

  // Return from an exception to `target`, which is taken as it is: the
  // restored state decides how it is fetched.
  static void exception_return(S& s, uint32_t target) {
    restore_cpsr_from_spsr(s);
    A::r(s)[15] = target;
  }

  // A register write that may hit r15: the PC is aligned to the current
  // instruction set and the step counts as a branch.
  static void write_reg(S& s, const Instr& in, Effect& fx, uint8_t reg, uint32_t value) {
    if (reg == 15) {
      A::r(s)[15] = value & (in.thumb ? ~1u : ~3u);
      fx.wrote_pc = true;
    } else {
      A::r(s)[reg] = value;
    }
  }

  // What the ALU makes of the operands for operation OP: the result, and
  // for the arithmetic operations the adder's carry and overflow.
  template <IrOp OP>
  [[gnu::always_inline]] static Sum alu(uint32_t x, uint32_t y, bool c) {
    switch (OP) {
      case IrOp::AND:
      case IrOp::TST:
        return {x & y, 0, 0};
      case IrOp::EOR:
      case IrOp::TEQ:
        return {x ^ y, 0, 0};
      case IrOp::ORR:
        return {x | y, 0, 0};
      case IrOp::MOV:
        return {y, 0, 0};
      case IrOp::BIC:
        return {x & ~y, 0, 0};
      case IrOp::MVN:
        return {~y, 0, 0};
      case IrOp::SUB:
      case IrOp::CMP:
        return subtract(x, y);
      case IrOp::RSB:
        return subtract(y, x);
      case IrOp::ADD:
      case IrOp::CMN:
        return add_with_carry(x, y, false);
      case IrOp::ADC:
        return add_with_carry(x, y, c);
      case IrOp::SBC:
        return add_with_carry(x, ~y, c);
      default:  // RSC
        return add_with_carry(y, ~x, c);
    }
  }

  template <IrOp OP>
  static void data_processing(S& s, const Instr& in, Effect& fx) {
    constexpr IrOp op = OP;
    const Shifted y = eval_op2(s, in);
    uint32_t x = 0;
    if (op != IrOp::MOV && op != IrOp::MVN) {
      if (in.rn != 15) {
        x = A::r(s)[in.rn];
      } else if (in.thumb) {
        // Thumb ADD rd, PC, #imm addresses from the word-aligned PC.
        x = (in.address + 4) & (in.op2.is_reg ? ~0u : ~3u);
      } else {
        x = in.address + (in.op2.is_reg && in.op2.shift_by_reg ? 12 : 8);
      }
    }

    constexpr bool logical = is_logical(op);
    const Sum sum = alu<op>(x, y.value, A::c(s));
    const uint32_t result = sum.value;

    const bool compare = is_compare(op);
    // The S form with destination r15 is the exception return in a mode with
    // an SPSR. The compares there are the old PSR-writing forms: in a mode
    // with an SPSR the whole CPSR (mode, T, I, F, flags) comes back from it,
    // the comparison's own flags are dropped, and r15 is neither written nor
    // refilled, so the next instruction runs. In User and System mode they
    // set the flags as a plain compare. Thumb has no such forms: its CMP with
    // r15 as the first operand only records r15 in the destination field.
    if (in.set_flags && in.rd == 15 && !in.thumb && mode_has_spsr(A::mode(s))) {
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
      if (logical)
        A::set_nzc(s, (result >> 31) != 0, result == 0, y.carry);
      else
        A::set_nzcv(s, (result >> 31) != 0, result == 0, sum.carry != 0, sum.overflow != 0);
    }
    if (compare) return;
    write_reg(s, in, fx, in.rd, result);
  }

  template <IrOp OP>
  static void branch(S& s, const Instr& in, Effect& fx) {
    uint32_t* r = A::r(s);
    switch (OP) {
      case IrOp::BL:
        r[14] = in.address + (in.thumb ? 2 : 4);
        [[fallthrough]];
      case IrOp::B:
        r[15] = in.target;
        fx.wrote_pc = true;
        break;
      case IrOp::BX: {
        const uint32_t v = in.rm == 15 ? pc_ahead(in, 8, 4) : r[in.rm];
        r[15] = v & ~1u;
        A::set_thumb(s, (v & 1) != 0);
        fx.wrote_pc = true;
        break;
      }
      case IrOp::BL_HI:
        r[14] = in.target;
        break;
      default: {  // BL_LO
        const uint32_t target = (r[14] + in.imm) & ~1u;
        r[14] = (in.address + 2) | 1;
        r[15] = target;
        fx.wrote_pc = true;
        break;
      }
    }
  }

  // The access of single transfer OP at `addr`: the value a load reads
  // (rotated or extended as the architecture does), or the store of `data`.
  template <IrOp OP, class B>
  [[gnu::always_inline]] static uint32_t transfer(B& bus, uint32_t addr, uint32_t data) {
    // Save memory sits on an 8-bit bus: it sees the address as it stands and
    // answers with its byte on every lane, so nothing is aligned or rotated.
    const bool save = (addr >> 25) == kSaveAddressTop;
    switch (OP) {
      case IrOp::LDR:
        return std::rotr(bus.read32(save ? addr : addr & ~3u), static_cast<int>(8 * (addr & 3)));
      case IrOp::LDRB:
        return bus.read8(addr);
      case IrOp::LDRH:
        return (addr & 1) && !save ? std::rotr(static_cast<uint32_t>(bus.read16(addr & ~1u)), 8)
                                   : bus.read16(addr);
      case IrOp::LDRSB:
        return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bus.read8(addr))));
      case IrOp::LDRSH:
        // At an odd address only the addressed byte is read.
        return (addr & 1)
                   ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bus.read8(addr))))
                   : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(bus.read16(addr))));
      case IrOp::STR:
        bus.write32(save ? addr : addr & ~3u, data);
        return 0;
      case IrOp::STRB:
        bus.write8(addr, static_cast<uint8_t>(data));
        return 0;
      default:  // STRH
        bus.write16(save ? addr : addr & ~1u, static_cast<uint16_t>(data));
        return 0;
    }
  }

  static constexpr bool is_load(IrOp op) {
    return op == IrOp::LDR || op == IrOp::LDRB || op == IrOp::LDRH || op == IrOp::LDRSB || op == IrOp::LDRSH;
  }

  template <IrOp OP, class B>
  static void single_transfer(S& s, B& bus, const Timing<B>& timing, const Instr& in, Effect& fx) {
    const uint32_t* r = A::r(s);
    uint32_t base;
    if (in.mem_base != 15)
      base = r[in.mem_base];
    else
      base = in.thumb ? (in.address + 4) & ~3u : in.address + 8;
    const uint32_t offset =
        in.mem_reg_offset
            ? shift_by_imm(r[in.mem_offset_rm], in.mem_offset_shift, in.mem_offset_amount, A::c(s)).value
            : in.mem_offset_imm;
    const uint32_t moved = in.mem_up ? base + offset : base - offset;
    const uint32_t addr = in.mem_pre_index ? moved : base;
    constexpr IrOp op = OP;
    constexpr bool load = is_load(op);

    fx.data_cycles = timing.access(addr, transfer_bytes(op), false);
    if (addr < kCartridgeStart)
      fx.stall_adjust = timing.stall(fx.data_cycles + (load ? 1 : 0), in.address, in.thumb);

    const uint32_t value = transfer<OP>(bus, addr, in.rd == 15 ? in.address + 12 : r[in.rd]);

    // A load into the base register keeps the loaded value.
    if (in.mem_writeback && !(load && in.rd == in.mem_base)) write_reg(s, in, fx, in.mem_base, moved);
    if (load) write_reg(s, in, fx, in.rd, value);
  }

  // Where a user-bank transfer finds register `i` (8..14) of the User bank
  // from the current mode, or null when it is the visible register.
  static uint32_t* user_bank_place(S& s, int i) {
    const uint32_t mode = A::mode(s);
    if (i <= 12) return mode == kModeFiq ? &s.r8_r12_usr[i - 8] : nullptr;
    if (!mode_has_spsr(mode)) return nullptr;
    return i == 13 ? &s.r13_bank[0] : &s.r14_bank[0];
  }

  // Whether bus type B can hand out runs of words for block transfers
  // (read_words/write_words and what is left after them).
  template <class B>
  static constexpr bool has_word_runs() {
    return Timing<B>::kTables && requires(B & b, uint32_t a) {
      b.read_words(a, a);
      b.write_words(a, a);
      b.words_read(a, a);
      b.words_written(a);
    };
  }

  // The common block transfer (visible registers, no r15) over the run of
  // words the bus serves from plain memory at `at`; false, having done
  // nothing, when it does not serve the whole run.
  template <bool LOAD, class B>
  [[gnu::always_inline]] static bool block_run(S& s, B& bus, const Timing<B>& timing, uint32_t list,
                                               uint32_t at, bool base_stored_final, uint32_t base,
                                               uint32_t final_base, Effect& fx) {
    const auto count = static_cast<uint32_t>(std::popcount(list));
    uint32_t* r = A::r(s);
    if constexpr (LOAD) {
      const uint8_t* p = bus.read_words(at, count);
      if (p == nullptr) return false;
      for (uint32_t bits = list; bits != 0; bits &= bits - 1, p += 4)
        std::memcpy(&r[std::countr_zero(bits)], p, 4);
      bus.words_read(at, count);
    } else {
      uint8_t* p = bus.write_words(at, count);
      if (p == nullptr) return false;
      for (uint32_t bits = list; bits != 0; bits &= bits - 1, p += 4) {
        const int i = std::countr_zero(bits);
        // A lower register went first, so the base was already written back.
        const bool final =
            base_stored_final && static_cast<uint32_t>(i) == base && (list & ((1u << i) - 1)) != 0;
        const uint32_t v = final ? final_base : r[i];
        std::memcpy(p, &v, 4);
      }
      bus.words_written(count);
    }
    fx.data_cycles += timing.access(at, 4, false) + static_cast<int>(count - 1) * timing.access(at, 4, true);
    return true;
  }

  // The lowest address a block transfer touches and the base it leaves,
  // for a base `b` and a list of `span` bytes.
  static std::pair<uint32_t, uint32_t> block_addresses(const Instr& in, uint32_t b, uint32_t span) {
    if (in.blk_up) return {in.blk_pre_index ? b + 4 : b, b + span};
    return {in.blk_pre_index ? b - span : b - span + 4, b - span};
  }

  template <IrOp OP, class B>
  static void block_transfer(S& s, B& bus, const Timing<B>& timing, const Instr& in, Effect& fx) {
    uint32_t* r = A::r(s);
    const uint32_t b = r[in.blk_base];
    // An empty list moves r15 alone but steps the base as if for sixteen.
    const uint32_t list = in.blk_list != 0 ? in.blk_list : 0x8000u;
    const uint32_t span = in.blk_list != 0 ? 4u * static_cast<uint32_t>(std::popcount(in.blk_list)) : 0x40u;
    const auto [first, final_base] = block_addresses(in, b, span);
    constexpr bool load = OP == IrOp::LDM;
    const bool has_pc = (list & 0x8000u) != 0;
    const bool base_in_list = ((list >> in.blk_base) & 1) != 0;
    // With r15 loaded the S bit means the exception return, not the User bank.
    const bool user_bank = in.blk_user_bank && !(load && has_pc);

    uint32_t addr = first;
    uint32_t pc_value = 0;
    bool sequential = false;
    if (!user_bank && !has_pc) {
      // The common form, without the User bank and without r15: every
      // register is a visible one.
      const bool base_stored_final = !load && in.blk_writeback;
      bool done = false;
      // When the bus serves the whole run of words from plain memory, the
      // accesses have no effect on each other or on the timing, and every
      // word after the first is sequential in the same page.
      if constexpr (has_word_runs<B>())
        done = block_run<load>(s, bus, timing, list, first & ~3u, base_stored_final, in.blk_base, final_base,
                               fx);
      for (uint32_t bits = done ? 0 : list; bits != 0; bits &= bits - 1) {
        const int i = std::countr_zero(bits);
        const uint32_t at = addr & ~3u;
        fx.data_cycles += timing.access(at, 4, sequential);
        sequential = true;
        addr += 4;
        if (load) {
          r[i] = bus.read32(at);
        } else {
          // A lower register went first, so the base was already written back.
          const bool final = base_stored_final && i == in.blk_base && (list & ((1u << i) - 1)) != 0;
          bus.write32(at, final ? final_base : r[i]);
        }
      }
    } else {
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
            r[i] = v;
        } else {
          uint32_t v;
          if (i == 15)
            v = in.thumb ? ((in.address + 4) & ~2u) + 4 : in.address + 12;
          else if (i == in.blk_base && in.blk_writeback && (list & ((1u << i) - 1)) != 0)
            v = final_base;  // a lower register went first, so the base was already written back
          else
            v = banked ? *banked : r[i];
          bus.write32(at, v);
        }
      }
    }
    if (first < kCartridgeStart)
      fx.stall_adjust = timing.stall(fx.data_cycles + (load ? 1 : 0), in.address, in.thumb);

    if (in.blk_writeback && (!load || !base_in_list)) write_reg(s, in, fx, in.blk_base, final_base);

    if (load && has_pc) {
      const uint32_t target = pc_value & ~1u;
      if (in.blk_user_bank && mode_has_spsr(A::mode(s))) {
        exception_return(s, target);
        fx.exception_return = true;
      } else {
        r[15] = target;
      }
      fx.wrote_pc = true;
    }
  }

  template <IrOp OP, class B>
  static void swap(S& s, B& bus, const Timing<B>& timing, const Instr& in, Effect& fx) {
    uint32_t* r = A::r(s);
    const uint32_t a = r[in.rn];
    constexpr bool byte = OP == IrOp::SWPB;
    const int one = byte ? timing.access(a, 1, false) : timing.access(a & ~3u, 4, false);
    fx.data_cycles = 2 * one;
    if (a < kCartridgeStart) {
      fx.stall_adjust = timing.stall(one + 1, in.address, in.thumb);
      fx.stall_adjust += timing.stall(one, in.address, in.thumb);
    }
    const uint32_t stored = r[in.rm];
    uint32_t old;
    if (byte) {
      old = bus.read8(a);
      bus.write8(a, static_cast<uint8_t>(stored));
    } else {
      old = std::rotr(bus.read32(a & ~3u), static_cast<int>(8 * (a & 3)));
      bus.write32(a & ~3u, stored);
    }
    r[in.rd] = old;
  }

  template <IrOp OP, class B>
  static void multiply(S& s, const Timing<B>& timing, const Instr& in, Effect& fx) {
    uint32_t* r = A::r(s);
    // Thumb MUL keeps the destination as the multiplier operand, and the
    // decoder records it in rm.
    const uint32_t m = (in.thumb && OP == IrOp::MUL) ? r[in.rm] : r[in.rs];
    bool is_signed = true;
    uint32_t base = 0;
    switch (OP) {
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

    const uint32_t rm = r[in.rm];
    const uint32_t rs = r[in.rs];
    if (OP == IrOp::MUL || OP == IrOp::MLA) {
      uint32_t result = rm * rs;
      if (OP == IrOp::MLA) result += r[in.rn];
      r[in.rd] = result;
      if (in.set_flags) A::set_nz(s, (result >> 31) != 0, result == 0);
      return;
    }
    uint64_t product;
    if (OP == IrOp::UMULL || OP == IrOp::UMLAL)
      product = static_cast<uint64_t>(rm) * rs;
    else
      product = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(rm)) *
                                      static_cast<int64_t>(static_cast<int32_t>(rs)));
    if (OP == IrOp::UMLAL || OP == IrOp::SMLAL) product += (static_cast<uint64_t>(r[in.rd]) << 32) | r[in.rn];
    r[in.rn] = static_cast<uint32_t>(product);
    r[in.rd] = static_cast<uint32_t>(product >> 32);
    if (in.set_flags) A::set_nz(s, (product >> 63) != 0, product == 0);
  }

  template <IrOp OP>
  static void status_transfer(S& s, const Instr& in) {
    uint32_t* r = A::r(s);
    const uint32_t mode = A::mode(s);
    const uint32_t slot = bank_slot(mode);
    // User and System mode have no SPSR: reading it gives the CPSR and
    // writing it does nothing, as translated code does through the runtime.
    if (OP == IrOp::MRS) {
      r[in.rd] = in.use_spsr && mode_has_spsr(mode) ? s.spsr_bank[slot] : A::psr(s);
      return;
    }
    const uint32_t value = in.op2.is_reg ? r[in.op2.rm] : in.op2.imm;
    uint32_t mask = 0;
    for (int field = 0; field < 4; ++field)
      if ((in.psr_mask >> field) & 1) mask |= 0xFFu << (8 * field);
    if (in.use_spsr) {
      // Slot 0 belongs to no mode with an SPSR of its own (User, System and
      // the invalid encodings), so nothing writes it.
      if (slot != 0) s.spsr_bank[slot] = msr_psr_value(s.spsr_bank[slot], value, mask);
      return;
    }
    // User mode may change the condition flags only.
    if (mode == kModeUser) mask &= 0xFF000000u;
    A::set_psr(s, msr_psr_value(A::psr(s), value, mask));
    switch_banks(s, mode, A::mode(s));
  }

  template <class B>
  static StepResult step(S& state, B& bus, const Instr& in, uint32_t* cycles) {
    const Timing<B> timing(bus);
    const uint32_t width = in.thumb ? 2 : 4;
    uint32_t* r = A::r(state);

    // The condition comes first, so a skipped undefined instruction is
    // simply skipped.
    if (!cond_passes_in(in.cond, state)) {
      const int total = 1 + timing.code(in.address, in.thumb, true);
      r[15] += width;
      if (cycles) *cycles = static_cast<uint32_t>(total);
      return StepResult::Sequential;
    }
    if (in.is_undefined) {
      if (cycles) *cycles = 1;
      return StepResult::Undefined;
    }

    switch (in.op) {
#define KORVANE_INTERP_OP(name) \
  case IrOp::name:              \
    return run<IrOp::name, B>(state, bus, timing, in, cycles);
      KORVANE_INTERP_OP(AND)
      KORVANE_INTERP_OP(EOR)
      KORVANE_INTERP_OP(SUB)
      KORVANE_INTERP_OP(RSB)
      KORVANE_INTERP_OP(ADD)
      KORVANE_INTERP_OP(ADC)
      KORVANE_INTERP_OP(SBC)
      KORVANE_INTERP_OP(RSC)
      KORVANE_INTERP_OP(TST)
      KORVANE_INTERP_OP(TEQ)
      KORVANE_INTERP_OP(CMP)
      KORVANE_INTERP_OP(CMN)
      KORVANE_INTERP_OP(ORR)
      KORVANE_INTERP_OP(MOV)
      KORVANE_INTERP_OP(BIC)
      KORVANE_INTERP_OP(MVN)
      KORVANE_INTERP_OP(B)
      KORVANE_INTERP_OP(BL)
      KORVANE_INTERP_OP(BX)
      KORVANE_INTERP_OP(BL_HI)
      KORVANE_INTERP_OP(BL_LO)
      KORVANE_INTERP_OP(LDR)
      KORVANE_INTERP_OP(STR)
      KORVANE_INTERP_OP(LDRB)
      KORVANE_INTERP_OP(STRB)
      KORVANE_INTERP_OP(LDRH)
      KORVANE_INTERP_OP(STRH)
      KORVANE_INTERP_OP(LDRSB)
      KORVANE_INTERP_OP(LDRSH)
      KORVANE_INTERP_OP(LDM)
      KORVANE_INTERP_OP(STM)
      KORVANE_INTERP_OP(SWP)
      KORVANE_INTERP_OP(SWPB)
      KORVANE_INTERP_OP(MUL)
      KORVANE_INTERP_OP(MLA)
      KORVANE_INTERP_OP(UMULL)
      KORVANE_INTERP_OP(UMLAL)
      KORVANE_INTERP_OP(SMULL)
      KORVANE_INTERP_OP(SMLAL)
      KORVANE_INTERP_OP(MRS)
      KORVANE_INTERP_OP(MSR)
#undef KORVANE_INTERP_OP
      case IrOp::SWI: {
        const int total = instr_cycle_base(IrOp::SWI) + timing.code(in.address, in.thumb, true);
        if (cycles) *cycles = static_cast<uint32_t>(total);
        return StepResult::Swi;
      }
      default:  // UND, BLX and anything out of range
        if (cycles) *cycles = 1;
        return StepResult::NotImplemented;
    }
  }

  // Data processing of form kFormAluFirst + ...: r15 is neither an operand
  // nor the destination and the operand is an immediate (KIND 0), a plain
  // register (1) or a register shifted by an immediate (2), so the step is
  // the operation, the fetch of the next instruction in sequence and one
  // cycle.
  template <IrOp OP, unsigned KIND, bool SF, class B>
  static StepResult alu_form(S& s, B& bus, const Instr& in, uint32_t* cycles) {
    const Timing<B> timing(bus);
    // As in `run`: the next instruction is fetched in the first cycle.
    const int fetch_wait = timing.code(in.address, in.thumb, true);
    uint32_t* r = A::r(s);
    const bool c = A::c(s);
    Shifted y;
    if constexpr (KIND == 2)
      y = shift_by_imm(r[in.op2.rm], in.op2.shift, in.op2.shift_amount, c);
    else if constexpr (KIND == 1)
      y = {r[in.op2.rm], c};
    else
      y = {in.op2.imm, in.op2.imm_carry == kCarryUnchanged ? c : in.op2.imm_carry != 0};
    const uint32_t x = (OP == IrOp::MOV || OP == IrOp::MVN) ? 0 : r[in.rn];
    const Sum sum = alu<OP>(x, y.value, c);
    if constexpr (SF) {
      if constexpr (is_logical(OP))
        A::set_nzc(s, (sum.value >> 31) != 0, sum.value == 0, y.carry);
      else
        A::set_nzcv(s, (sum.value >> 31) != 0, sum.value == 0, sum.carry != 0, sum.overflow != 0);
    }
    if constexpr (!is_compare(OP)) r[in.rd] = sum.value;
    r[15] += in.thumb ? 2 : 4;
    if (cycles) *cycles = static_cast<uint32_t>(1 + fetch_wait);
    return StepResult::Sequential;
  }

  // A single transfer of form kFormTransferFirst + ...: the offset (an
  // immediate, or with REG a plain register) is added or subtracted before
  // the access, nothing is written back, and r15 is neither the base nor
  // the register moved. As `run` steps it, without the cases that cannot
  // arise.
  template <IrOp OP, bool REG, class B>
  static StepResult transfer_form(S& s, B& bus, const Instr& in, uint32_t* cycles) {
    const Timing<B> timing(bus);
    const int fetch_wait = timing.code(in.address, in.thumb, !next_fetch_nonsequential(OP));
    uint32_t* r = A::r(s);
    const uint32_t base = r[in.mem_base];
    const uint32_t offset = REG ? r[in.mem_offset_rm] : in.mem_offset_imm;
    const uint32_t addr = in.mem_up ? base + offset : base - offset;
    constexpr bool load = is_load(OP);
    const int data_cycles = timing.access(addr, transfer_bytes(OP), false);
    int stall_adjust = 0;
    if (addr < kCartridgeStart)
      stall_adjust = timing.stall(data_cycles + (load ? 1 : 0), in.address, in.thumb);
    const uint32_t value = transfer<OP>(bus, addr, r[in.rd]);
    if constexpr (load) r[in.rd] = value;
    r[15] += in.thumb ? 2 : 4;
    if (cycles)
      *cycles = static_cast<uint32_t>(data_cycles + instr_cycle_base(OP) + fetch_wait + stall_adjust);
    return StepResult::Sequential;
  }

  // A block transfer of form kFormBlockFirst + LOAD: visible registers
  // only, a list that is not empty, a base other than r15. As `run` steps
  // it, without the User bank, the PC load and the empty list.
  template <bool LOAD, class B>
  static StepResult block_form(S& s, B& bus, const Instr& in, uint32_t* cycles) {
    constexpr IrOp op = LOAD ? IrOp::LDM : IrOp::STM;
    const Timing<B> timing(bus);
    const int fetch_wait = timing.code(in.address, in.thumb, !next_fetch_nonsequential(op));
    uint32_t* r = A::r(s);
    const uint32_t list = in.blk_list;
    const uint32_t b = r[in.blk_base];
    const uint32_t span = 4u * static_cast<uint32_t>(std::popcount(list));
    const auto [first, final_base] = block_addresses(in, b, span);
    const uint32_t at = first & ~3u;
    // A store of the base after a lower register stores the written-back
    // value, which only one register of the list can be.
    const bool base_stored_final = !LOAD && in.blk_writeback;
    Effect fx;
    bool done = false;
    if constexpr (has_word_runs<B>())
      done = block_run<LOAD>(s, bus, timing, list, at, base_stored_final, in.blk_base, final_base, fx);
    if (!done) {
      const uint32_t final_reg =
          base_stored_final && (list & ((1u << in.blk_base) - 1)) != 0 ? in.blk_base : 16u;
      uint32_t bits = list;
      uint32_t where = at;
      fx.data_cycles = timing.access(where, 4, false);
      for (;;) {
        const auto i = static_cast<uint32_t>(std::countr_zero(bits));
        if constexpr (LOAD)
          r[i] = bus.read32(where);
        else
          bus.write32(where, i == final_reg ? final_base : r[i]);
        bits &= bits - 1;
        if (bits == 0) break;
        where += 4;
        fx.data_cycles += timing.access(where, 4, true);
      }
    }
    if (first < kCartridgeStart)
      fx.stall_adjust = timing.stall(fx.data_cycles + (LOAD ? 1 : 0), in.address, in.thumb);
    if (in.blk_writeback && (!LOAD || ((list >> in.blk_base) & 1) == 0)) r[in.blk_base] = final_base;
    r[15] += in.thumb ? 2 : 4;
    if (cycles)
      *cycles = static_cast<uint32_t>(fx.data_cycles + instr_cycle_base(op) + fetch_wait + fx.stall_adjust);
    return StepResult::Sequential;
  }

  // The handler of form F.
  template <uint8_t F, class B>
  static StepResult form_step(S& s, B& bus, const Instr& in, uint32_t* cycles) {
    if constexpr (F >= kFormAluFirst && F < kFormAluFirst + kFormAluCount) {
      constexpr unsigned k = F - kFormAluFirst;
      constexpr auto op = static_cast<IrOp>(static_cast<uint16_t>(IrOp::AND) + k / (2 * kFormAluKinds));
      return alu_form<op, (k / 2) % kFormAluKinds, (k & 1) != 0, B>(s, bus, in, cycles);
    } else if constexpr (F >= kFormTransferFirst && F < kFormTransferFirst + kFormTransferCount) {
      constexpr unsigned k = F - kFormTransferFirst;
      constexpr auto op = static_cast<IrOp>(static_cast<uint16_t>(IrOp::LDR) + k / 2);
      return transfer_form<op, (k & 1) != 0, B>(s, bus, in, cycles);
    } else if constexpr (F >= kFormBlockFirst && F < kFormBlockFirst + 2) {
      return block_form<F == kFormBlockFirst + 1, B>(s, bus, in, cycles);
    } else if constexpr (F >= kFormOpFirst && F < kFormTransferFirst &&
                         interpreter_executes(static_cast<IrOp>(F - kFormOpFirst))) {
      return run<static_cast<IrOp>(F - kFormOpFirst), B>(s, bus, Timing<B>(bus), in, cycles);
    } else {
      return step(s, bus, in, cycles);
    }
  }

  template <class B>
  using FormStep = StepResult (*)(S&, B&, const Instr&, uint32_t*);

  template <class B, std::size_t... F>
  static constexpr std::array<FormStep<B>, sizeof...(F)> form_table(std::index_sequence<F...>) {
    return {{&form_step<static_cast<uint8_t>(F), B>...}};
  }

  template <class B>
  static constexpr std::array<FormStep<B>, kFormCount> kFormSteps =
      form_table<B>(std::make_index_sequence<kFormCount>{});

  // `step` for an instruction of form `form` (interpreter_form of `in`):
  // the same results and cycles, through the form's own handler when its
  // condition passes.
  template <class B>
  [[gnu::always_inline]] static StepResult step_form(S& s, B& bus, const Instr& in, uint8_t form,
                                                     uint32_t* cycles) {
    if (!cond_passes_in(in.cond, s)) {
      // As `step` skips it: the next instruction in sequence and one cycle.
      const int total = 1 + Timing<B>(bus).code(in.address, in.thumb, true);
      A::r(s)[15] += in.thumb ? 2 : 4;
      if (cycles) *cycles = static_cast<uint32_t>(total);
      return StepResult::Sequential;
    }
    // Form 0's handler is the general step, which tests the condition
    // again and passes it again.
    return kFormSteps<B>[form](s, bus, in, cycles);
  }

  // One operation, with everything that depends only on the operation
  // (its handler, base cycles, fetch order, refill rule) fixed at compile
  // time: the step's switch is its one dispatch.
  template <IrOp OP, class B>
  static StepResult run(S& state, B& bus, const Timing<B>& timing, const Instr& in, uint32_t* cycles) {
    constexpr auto v = static_cast<uint16_t>(OP);
    // The next instruction is fetched in the step's first cycle, before any
    // data access; a store that changes the wait states (WAITCNT) therefore
    // pays that fetch at the old ones, as translated code does.
    const int fetch_wait = timing.code(in.address, in.thumb, !next_fetch_nonsequential(OP));
    Effect fx;
    if constexpr (v <= static_cast<uint16_t>(IrOp::MVN))
      data_processing<OP>(state, in, fx);
    else if constexpr (v <= static_cast<uint16_t>(IrOp::BL_LO))
      branch<OP>(state, in, fx);
    else if constexpr (v <= static_cast<uint16_t>(IrOp::LDRSH))
      single_transfer<OP, B>(state, bus, timing, in, fx);
    else if constexpr (v <= static_cast<uint16_t>(IrOp::STM))
      block_transfer<OP, B>(state, bus, timing, in, fx);
    else if constexpr (v <= static_cast<uint16_t>(IrOp::SWPB))
      swap<OP, B>(state, bus, timing, in, fx);
    else if constexpr (v <= static_cast<uint16_t>(IrOp::SMLAL))
      multiply<OP, B>(state, timing, in, fx);
    else
      status_transfer<OP>(state, in);

    uint32_t* r = A::r(state);
    int total = fx.data_cycles + instr_cycle_base(OP);
    // Only data processing shifts by a register; the other records leave
    // the operand fields zero.
    if constexpr (v <= static_cast<uint16_t>(IrOp::MVN))
      if (in.op2.is_reg && in.op2.shift_by_reg) total += 1;
    if (fx.wrote_pc && !is_branch_op(OP)) total += 2;
    total += fetch_wait;
    if (fx.wrote_pc) {
      const uint32_t pc = r[15];
      const bool t = A::thumb(state);
      total += timing.code(pc, t, false) + timing.code(pc, t, true);
    } else {
      r[15] += in.thumb ? 2 : 4;
    }
    total += fx.stall_adjust;
    if (cycles) *cycles = static_cast<uint32_t>(total);
    if (fx.exception_return) return StepResult::ExceptionReturn;
    return fx.wrote_pc ? StepResult::Branch : StepResult::Sequential;
  }
};

}  // namespace armv4t::core
