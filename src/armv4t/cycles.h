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
int instr_cycle_base(IrOp op);

// True when the fetch after this operation is non-sequential: single and
// block transfers and the six multiplies (swaps are not among them).
bool next_fetch_nonsequential(IrOp op);

// `base` plus the multiplier's early-termination cycles (1..4) for the
// multiplier operand `value`. The signed rule (MUL, MLA, SMULL, SMLAL) stops
// early on leading ones as well as zeros; the unsigned one only on zeros.
uint32_t mul_wait_cycles(uint32_t value, bool is_signed, uint32_t base);

}  // namespace armv4t
