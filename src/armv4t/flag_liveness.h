// Which condition flags a stretch of straight-line code reads back.
//
// A run's fast copy goes from one instruction to the next with nothing in
// between that could look at the CPSR: no yield check, no trace, no device
// event. A flag that one instruction writes and a later instruction of the
// same stretch writes again, with no read of it and no way out in between,
// is never seen, and the first write need not be made. The ways out are the
// points where the CPSR may be looked at: an instruction whose access may
// call out of the inline paths (and the test after it, which may hand over
// to the per-instruction copy), and the end of the stretch. At each of them
// every flag holds what the interpreter would have left.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "armv4t/instr.h"

namespace armv4t {

// Flags as the CPSR's top four bits shifted down: N in bit 3, Z bit 2,
// C bit 1, V bit 0.
inline constexpr uint8_t kFlagBitN = 8;
inline constexpr uint8_t kFlagBitZ = 4;
inline constexpr uint8_t kFlagBitC = 2;
inline constexpr uint8_t kFlagBitV = 1;
inline constexpr uint8_t kFlagBitsAll = 15;

// What an instruction does with the flags when it runs.
struct FlagUse {
  uint8_t reads = 0;  // flags its result or condition depends on
  // Flags it may change: those its lowering computes. Anything not known
  // here counts as changing and reading every flag.
  uint8_t writes = 0;
  // Flags it always replaces when it runs at all, whatever their old values
  // and its operands: an unconditional write.
  uint8_t replaces = 0;
  // An instruction the analysis does not model: it may read and change any
  // flag, and all its own flag writes are kept.
  bool opaque = false;
};

FlagUse flag_use(const Instr& in);

// The data-processing operations whose flags come from a logical result:
// N and Z from it, C from the shifter, V left alone.
bool is_logic(IrOp op);

// The flags a condition tests.
uint8_t condition_flags(Cond cond);

// For each instruction of the stretch, the flags among those it writes that
// are read before they are replaced, or that reach a way out. `exits[k]`
// marks an instruction where the CPSR may be looked at during or after it;
// the stretch's end is always one. Same length as `instrs`.
std::vector<uint8_t> flags_needed(std::span<const Instr> instrs, const std::vector<bool>& exits);

}  // namespace armv4t
