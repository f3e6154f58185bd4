// The runtime's side of the fixed interface every translated guest function
// links against: its start and stop, the globals beside the register file
// that the runtime alone uses, and the bank helpers.
//
// The names translated code uses (the register file, the other globals it
// touches, the condition, flag and shift helpers) are declared with the rest
// of the translated-code interface in runtime_iface/translated_interface.h, which
// this header includes. Everything here except the bus handle and the bank
// helpers has C linkage too. Runtime code that wants the helpers inlined
// uses runtime_iface/arm_ops.h.
#pragma once

#include <cstdint>

#include "armv4t/cpu_state.h"
#include "runtime_iface/arm_cpu_state.h"
#include "runtime_iface/translated_interface.h"

extern "C" {

// V-blank starts of the active machine; the mem-write abort waits for it.
extern uint64_t g_runtime_vblank_starts;
// 1 when the interrupt being entered woke a halted CPU; only logged.
extern uint32_t g_runtime_irq_from_halt;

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
