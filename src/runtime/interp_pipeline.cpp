/*
 * Steps guest instructions in place on the runtime's own register file, so no registers are copied
 * to or from the interpreter's CPUState.
 */
#include "runtime/interp_pipeline.h"

#include "armv4t/interpreter_core.h"
#include "runtime_iface/cpu_state_bridge.h"

namespace korvane {

InterpPipeline g_interp_pipeline;
armv4t::DecodeCache g_interp_decode_cache;

armv4t::StepResult interp_step(ArmCpuState& cpu, ForceInterpBus& bus, const armv4t::Instr& in,
                               std::uint32_t* cycles) {
  // This clears the bits in the live status word, so they stay lost after the step.
  cpu.cpsr &= armv4t::kModelledPsrBits;
  return armv4t::core::Exec<ArmCpuState>::step(cpu, bus, in, cycles);
}

armv4t::StepResult interp_step(ArmCpuState& cpu, ForceInterpBus& bus, const armv4t::DecodeCache::Entry& entry,
                               std::uint32_t* cycles) {
  cpu.cpsr &= armv4t::kModelledPsrBits;
  return armv4t::core::Exec<ArmCpuState>::step_form(cpu, bus, entry.instr, entry.form, cycles);
}

armv4t::StepResult interp_step_modelled(ArmCpuState& cpu, ForceInterpBus& bus,
                                        const armv4t::DecodeCache::Entry& entry, std::uint32_t* cycles) {
  // Nothing is masked here: the caller must already have cleared the unmodelled bits, as
  // interp_step does.
  return armv4t::core::Exec<ArmCpuState>::step_form(cpu, bus, entry.instr, entry.form, cycles);
}

}  // namespace korvane
