// Copies between the runtime's register file and the reference
// interpreter's, before and after each interpreted instruction.
//
// The two records hold the same registers in the same bank order; only the
// status register differs in form. These are plain copies: no mode switch,
// no checks. Bits 27-8 of the current status word are not modelled by the
// interpreter, so they are dropped on load and come back as 0 on store;
// the SPSR words travel unchanged.
#pragma once

#include "armv4t/cpu_state.h"
#include "runtime/arm_cpu_state.h"

namespace korvane {

// Fills `out` from `cpu`; `thumb` follows the T bit of the status word.
void load_arm_cpu_into_interp(const ArmCpuState& cpu, armv4t::CPUState& out);

// Fills `out` from `state`; the status word is packed from the CPSR fields,
// so `thumb` is not read.
void store_interp_into_arm_cpu(const armv4t::CPUState& state, ArmCpuState& out);

}  // namespace korvane
