// The fixed interface every translated guest function links against: the
// register file, the other globals translated code touches, the condition,
// flag and shift helpers, and the runtime's start and stop.
//
// Translated code and the generated tables refer to these by their plain
// names, so everything here except the bus handle and the bank helpers has C
// linkage. Runtime code that wants the helpers inlined uses runtime/arm_ops.h.
#pragma once

#include <cstdint>

#include "armv4t/cpu_state.h"
#include "runtime/arm_cpu_state.h"
#include "runtime/runtime_wait_table.h"

extern "C" {

// The one guest register file; zero at process start.
extern ArmCpuState g_cpu;

// 0: the next translated function entered runs from its start; otherwise the
// guest address inside it at which it resumes. Read and cleared on entry.
extern uint32_t g_runtime_resume_pc;
// Called once on every fresh (not resumed) entry of a translated function.
extern void (*g_runtime_fn_entry_hook)(uint32_t pc);
// Consulted at the configured Thumb ALU-immediate sites; true replaces the
// immediate with *out.
extern bool (*g_runtime_thumb_alu_imm_override)(uint32_t pc, uint32_t imm, uint32_t* out);
// Nonzero: every translated instruction records a fingerprint first.
extern uint32_t g_runtime_insn_trace;
// Nonzero: translated stores and branches record trace events.
extern uint32_t g_runtime_trace_enabled;
// Fetch waits of the active machine, read by translated code without a call.
extern RuntimeWaitTable g_runtime_waits;
// Guest cycles since start; trace and fingerprint records carry it.
extern uint64_t g_runtime_cycles;
// V-blank starts of the active machine; the mem-write abort waits for it.
extern uint64_t g_runtime_vblank_starts;
// 1 when the interrupt being entered woke a halted CPU; only logged.
extern uint32_t g_runtime_irq_from_halt;

// Per thread, so the guest worker and the main thread never share a template
// base or a tail-dispatch target.
extern thread_local constinit uint32_t g_runtime_native_ram_base;
extern thread_local constinit uint32_t g_runtime_tail_arg;

// Condition test on g_cpu.cpsr; only the low four bits of cond count.
bool arm_cond_passes(uint32_t cond);

// Each rewrites only its flags in g_cpu.cpsr and returns the new CPSR.
uint32_t arm_set_nz(uint32_t result);
uint32_t arm_set_nzc_logic(uint32_t result, uint32_t carry);
uint32_t arm_set_nzcv_add(uint32_t a, uint32_t b, uint32_t result);
uint32_t arm_set_nzcv_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);
uint32_t arm_set_nzcv_sub(uint32_t a, uint32_t b, uint32_t result);
uint32_t arm_set_nzcv_sbc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);

// Barrel shifter by a full 32-bit amount. C is written only when set_carry is
// nonzero and the amount is not 0.
uint32_t arm_shift_lsl(uint32_t value, uint32_t amount, int set_carry);
uint32_t arm_shift_lsr(uint32_t value, uint32_t amount, int set_carry);
uint32_t arm_shift_asr(uint32_t value, uint32_t amount, int set_carry);
uint32_t arm_shift_ror(uint32_t value, uint32_t amount, int set_carry);

// Called once after the machine is activated, then runtime_trace_reset. Both
// empty the call-return mirror (its interrupt floor included) and the SWI
// ledger.
void runtime_init(void* bus);
void runtime_shutdown(void);
// R15 as translated code keeps it.
uint32_t runtime_current_pc(void);

}  // extern "C"

namespace korvane::runtime_arm {

// The bus handle given to runtime_init; kept for the shape of the interface.
extern void* g_bus_handle;

// Mode numbers and bank slots are the architecture's, shared with the
// reference interpreter: slot 0 User, System and every invalid encoding, 1 FIQ,
// 2 IRQ, 3 Supervisor, 4 Abort, 5 Undefined; every mode but User and System
// has an SPSR.
using armv4t::bank_slot;
using armv4t::kModeAbort;
using armv4t::kModeFiq;
using armv4t::kModeIrq;
using armv4t::kModeSupervisor;
using armv4t::kModeSystem;
using armv4t::kModeUndefined;
using armv4t::kModeUser;
using armv4t::mode_has_spsr;

// Moves R8..R14 between `cpu.R` and the banks when leaving mode `from` for
// mode `to`. Every mode change goes through here; callers that know the slot
// stays the same may skip it. CPSR is not touched.
void bank_switch(ArmCpuState& cpu, uint32_t from, uint32_t to);

}  // namespace korvane::runtime_arm
