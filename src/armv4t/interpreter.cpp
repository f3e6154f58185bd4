#include "armv4t/interpreter.h"

#include "armv4t/interpreter_core.h"

namespace armv4t {

bool Interpreter::cond_passes(Cond cond, const CPSR& p) {
  return core::cond_passes_nzcv(cond, static_cast<uint32_t>(p.n) << 3 | static_cast<uint32_t>(p.z) << 2 |
                                          static_cast<uint32_t>(p.c) << 1 | static_cast<uint32_t>(p.v));
}

uint32_t Interpreter::read_reg(const CPUState& state, uint8_t reg, const Instr& in) {
  return reg == 15 ? core::pc_ahead(in, 8, 4) : state.r[reg];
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
  return core::Exec<CPUState>::step(state, bus, in, cycles);
}

}  // namespace armv4t
