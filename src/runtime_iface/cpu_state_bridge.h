// The reference interpreter on the runtime's register file.
//
// The interpreter runs on `g_cpu` itself (`interp_step`), so nothing is
// copied around an interpreted instruction. The copies between the
// runtime's register file and the interpreter's own `CPUState` remain for
// tools and tests that keep a state of their own.
//
// The two records hold the same registers in the same bank order; only the
// status register differs in form. The copies are plain: no mode switch,
// no checks. Bits 27-8 of the current status word are not modelled by the
// interpreter, so they are dropped on load and come back as 0 on store;
// the SPSR words travel unchanged.
#pragma once

#include <cstdint>

#include "armv4t/bus.h"
#include "armv4t/cpu_state.h"
#include "armv4t/instr.h"
#include "armv4t/interpreter.h"
#include "armv4t/register_file.h"
#include "runtime_iface/arm_cpu_state.h"

// The runtime's register file has the architectural layout.
template <>
struct armv4t::RegFile<ArmCpuState> : armv4t::PackedRegFile<ArmCpuState> {};

namespace korvane {

// Executes `in` on `cpu` as `armv4t::Interpreter::step` does on a
// `CPUState`: the same preconditions (R15 holds the instruction's address,
// decoded with the decoder CPSR.T selects), results and cycles. Bits 27-8 of
// the status word are cleared first, as a copy into a `CPUState` and back
// clears them.
armv4t::StepResult interp_step(ArmCpuState& cpu, armv4t::Bus& bus, const armv4t::Instr& in,
                               std::uint32_t* cycles);

// Fills `out` from `cpu`; `thumb` follows the T bit of the status word.
void load_arm_cpu_into_interp(const ArmCpuState& cpu, armv4t::CPUState& out);

// Fills `out` from `state`; the status word is packed from the CPSR fields,
// so `thumb` is not read.
void store_interp_into_arm_cpu(const armv4t::CPUState& state, ArmCpuState& out);

}  // namespace korvane
