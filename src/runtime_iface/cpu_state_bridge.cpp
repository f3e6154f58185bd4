#include "runtime_iface/cpu_state_bridge.h"

#include <algorithm>
#include <iterator>

#include "armv4t/interpreter_core.h"

namespace korvane {

armv4t::StepResult interp_step(ArmCpuState& cpu, armv4t::Bus& bus, const armv4t::Instr& in,
                               std::uint32_t* cycles) {
  cpu.cpsr &= armv4t::kModelledPsrBits;
  return armv4t::core::Exec<ArmCpuState>::step(cpu, bus, in, cycles);
}

void load_arm_cpu_into_interp(const ArmCpuState& cpu, armv4t::CPUState& out) {
  std::copy(std::begin(cpu.R), std::end(cpu.R), out.r);
  out.cpsr = armv4t::unpack_cpsr(cpu.cpsr);
  out.thumb = ((cpu.cpsr >> 5) & 1) != 0;
  std::copy(std::begin(cpu.r13_bank), std::end(cpu.r13_bank), out.r13_bank);
  std::copy(std::begin(cpu.r14_bank), std::end(cpu.r14_bank), out.r14_bank);
  std::copy(std::begin(cpu.spsr_bank), std::end(cpu.spsr_bank), out.spsr_bank);
  std::copy(std::begin(cpu.r8_r12_usr), std::end(cpu.r8_r12_usr), out.r8_r12_usr);
  std::copy(std::begin(cpu.r8_r12_fiq), std::end(cpu.r8_r12_fiq), out.r8_r12_fiq);
}

void store_interp_into_arm_cpu(const armv4t::CPUState& state, ArmCpuState& out) {
  std::copy(std::begin(state.r), std::end(state.r), out.R);
  out.cpsr = armv4t::pack_cpsr(state.cpsr);
  std::copy(std::begin(state.r13_bank), std::end(state.r13_bank), out.r13_bank);
  std::copy(std::begin(state.r14_bank), std::end(state.r14_bank), out.r14_bank);
  std::copy(std::begin(state.spsr_bank), std::end(state.spsr_bank), out.spsr_bank);
  std::copy(std::begin(state.r8_r12_usr), std::end(state.r8_r12_usr), out.r8_r12_usr);
  std::copy(std::begin(state.r8_r12_fiq), std::end(state.r8_r12_fiq), out.r8_r12_fiq);
}

}  // namespace korvane
