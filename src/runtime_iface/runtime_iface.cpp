#include "runtime_iface/runtime_iface.h"

#include "runtime_iface/arm_ops.h"
#include "runtime_iface/runtime_guest_stacks.h"
#include "runtime_iface/runtime_wait_power_on.h"

namespace {

// A start or stop leaves no pending call, no SWI under way and no interrupt
// floor. The floor goes too: one left above an emptied stack would hide every
// later entry, so no return would ever match and the mirror would run into
// its fatal overflow.
void empty_guest_stacks() {
  korvane::runtime_arm::g_call_return.depth = 0;
  korvane::runtime_arm::g_call_return.hostless = 0;
  korvane::runtime_arm::g_call_return.floor = 0;
  korvane::runtime_arm::g_swi_ledger.depth = 0;
}

}  // namespace

extern "C" {

ArmCpuState g_cpu{};
uint32_t g_runtime_resume_pc = 0;
void (*g_runtime_fn_entry_hook)(uint32_t pc) = nullptr;
bool (*g_runtime_thumb_alu_imm_override)(uint32_t pc, uint32_t imm, uint32_t* out) = nullptr;
uint32_t g_runtime_insn_trace = 0;
// Power-on values from program start, fixed at compile time, so translated
// code and any device that runs before a machine is bound see real waits.
constinit RuntimeWaitTable g_runtime_waits = korvane::kWaitsPowerOn;
uint64_t g_runtime_cycles = 0;
uint64_t g_runtime_vblank_starts = 0;
uint32_t g_runtime_irq_from_halt = 0;
thread_local constinit uint32_t g_runtime_native_ram_base = 0;
thread_local constinit uint32_t g_runtime_tail_arg = 0;

bool arm_cond_passes(uint32_t cond) { return korvane::arm::cond_passes(cond); }

uint32_t arm_set_nz(uint32_t result) { return korvane::arm::set_nz(result); }
uint32_t arm_set_nzc_logic(uint32_t result, uint32_t carry) {
  return korvane::arm::set_nzc_logic(result, carry);
}
uint32_t arm_set_nzcv_add(uint32_t a, uint32_t b, uint32_t result) {
  return korvane::arm::set_nzcv_add(a, b, result);
}
uint32_t arm_set_nzcv_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result) {
  return korvane::arm::set_nzcv_adc(a, b, carry_in, result);
}
uint32_t arm_set_nzcv_sub(uint32_t a, uint32_t b, uint32_t result) {
  return korvane::arm::set_nzcv_sub(a, b, result);
}
uint32_t arm_set_nzcv_sbc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result) {
  return korvane::arm::set_nzcv_sbc(a, b, carry_in, result);
}

uint32_t arm_shift_lsl(uint32_t value, uint32_t amount, int set_carry) {
  return korvane::arm::shift_lsl(value, amount, set_carry);
}
uint32_t arm_shift_lsr(uint32_t value, uint32_t amount, int set_carry) {
  return korvane::arm::shift_lsr(value, amount, set_carry);
}
uint32_t arm_shift_asr(uint32_t value, uint32_t amount, int set_carry) {
  return korvane::arm::shift_asr(value, amount, set_carry);
}
uint32_t arm_shift_ror(uint32_t value, uint32_t amount, int set_carry) {
  return korvane::arm::shift_ror(value, amount, set_carry);
}

void runtime_init(void* bus) {
  empty_guest_stacks();
  korvane::runtime_arm::g_bus_handle = bus;
}

void runtime_shutdown(void) {
  empty_guest_stacks();
  korvane::runtime_arm::g_bus_handle = nullptr;
}

uint32_t runtime_current_pc(void) { return g_cpu.R[15]; }

}  // extern "C"

namespace korvane::runtime_arm {

void* g_bus_handle = nullptr;
constinit CallReturnStack g_call_return{};
constinit SwiLedger g_swi_ledger{};

void bank_switch(ArmCpuState& cpu, uint32_t from, uint32_t to) {
  const uint32_t from_slot = bank_slot(from);
  const uint32_t to_slot = bank_slot(to);
  const bool from_fiq = (from & 0x1F) == kModeFiq;
  const bool to_fiq = (to & 0x1F) == kModeFiq;

  cpu.r13_bank[from_slot] = cpu.R[13];
  cpu.r14_bank[from_slot] = cpu.R[14];
  uint32_t* out = from_fiq ? cpu.r8_r12_fiq : cpu.r8_r12_usr;
  for (int i = 0; i < 5; ++i) out[i] = cpu.R[8 + i];

  cpu.R[13] = cpu.r13_bank[to_slot];
  cpu.R[14] = cpu.r14_bank[to_slot];
  const uint32_t* in = to_fiq ? cpu.r8_r12_fiq : cpu.r8_r12_usr;
  for (int i = 0; i < 5; ++i) cpu.R[8 + i] = in[i];
}

}  // namespace korvane::runtime_arm
