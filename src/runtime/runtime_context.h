// Execution contexts and dispatch suspension.
//
// The multiplayer session runs several machines on one thread by swapping
// the runtime's execution state in and out of a RuntimeArmContext per
// machine. While a context is resumable, translated code can be stopped at a
// precise point: either every dispatch from then on only rewrites R15 and
// returns, so the host stack unwinds frame by frame to whoever dispatched
// first (return-yield set), or a RuntimeDispatchYield exception carries the
// unwinding there at once.
//
// Everything here belongs to the guest thread and takes no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime_iface/arm_cpu_state.h"

namespace korvane {

// One pending software interrupt: (SWI instruction address << 32) | return
// address.
using RuntimeSwiContinuation = uint64_t;

// What an interrupt entry saves while a context is resumable, so the IRQ
// return can put it back without a host frame behind it.
struct RuntimeIrqContinuation {
  uint32_t r0_r3[4];
  uint32_t r12;
  uint32_t call_return_floor;  // before entry
  uint32_t call_return_depth;  // at entry
  uint32_t irq_iret_depth;     // before entry
};

// One machine's restorable execution state. All-zero is a valid empty one.
struct RuntimeArmContext {
  ArmCpuState cpu{};
  std::vector<uint32_t> call_return;                      // entries 0..depth-1
  std::vector<RuntimeIrqContinuation> irq_continuations;  // oldest first; never copied to the globals
  std::vector<RuntimeSwiContinuation> swi_ledger;
  uint32_t call_return_floor = 0;
  uint32_t irq_nest_depth = 0;
  uint32_t irq_iret_depth = 0;
  uint32_t resume_pc = 0;
  uint32_t irq_from_halt = 0;
  uint64_t irq_entries = 0;
  // The global hooks that travel with a machine.
  bool (*thumb_alu_imm_override)(uint32_t pc, uint32_t imm, uint32_t* out) = nullptr;
  bool (*bus_read_override)(uint32_t pc, uint32_t address, uint32_t width, uint32_t value,
                            uint32_t* out) = nullptr;
  bool (*ram_dispatch_hook)(uint32_t pc, bool thumb) = nullptr;
  // Read by dispatch from the resumable context only: false skips the RAM
  // dispatch hook for this target.
  bool (*ram_dispatch_gate)(uint32_t pc, bool thumb) = nullptr;
  // Read by dispatch from the resumable context only: told before the RAM
  // dispatch hook runs.
  void (*ram_dispatch_notice)(uint32_t pc) = nullptr;
  bool (*force_interp_hook)(uint32_t pc, bool thumb) = nullptr;
  void (*function_entry_hook)(uint32_t pc) = nullptr;
  int (*bios_hle_hook)(uint32_t function, uint32_t region) = nullptr;
  // Read by dispatch from the resumable context only: true means the session
  // took the dispatch.
  bool (*session_dispatch_hook)(uint32_t pc, bool thumb) = nullptr;
};

// Thrown to unwind translated code off the host stack; translated frames
// have nothing to clean up.
struct RuntimeDispatchYield {};

// Copies the runtime's execution globals into `context`: the register file,
// the call-return entries with their floor, the SWI ledger, the interrupt
// depths and counters, the resume pc and the six global hooks that travel
// with a machine. The IRQ continuations and the three context-only hooks are
// left as they are.
void runtime_capture_arm_context(RuntimeArmContext& context);
// The reverse is part of binding a console (runtime/runtime_bind.h).
// The SWI ledger alone, for save states.
void runtime_capture_swi_context(std::vector<RuntimeSwiContinuation>& ledger);
// More than 64 entries throw std::invalid_argument and change nothing.
void runtime_restore_swi_context(const std::vector<RuntimeSwiContinuation>& ledger);

// Installs the context into which dispatch and interrupt entry suspend (null:
// none) and clears the return-yield and suspended flags.
void runtime_set_resumable_context(RuntimeArmContext* context);
bool runtime_has_resumable_context();
// Clears the suspended flag and chooses how a suspension unwinds: true, by
// returning up the host stack; false, by throwing RuntimeDispatchYield.
void runtime_set_return_yield(bool value);
// With return-yield set: marks dispatch suspended at the current R15 and
// returns true. Without it: throws RuntimeDispatchYield.
bool runtime_suspend_dispatch();
// The suspended flag; while it is set, also writes the suspended pc into
// R15. It stays set until the next runtime_set_return_yield or
// runtime_set_resumable_context.
bool runtime_dispatch_suspended();

namespace detail {

// The suspension state itself, for the runtime's own hot paths (dispatch
// consults the resumable context's hooks and saves the return-yield flag
// around the RAM dispatch hook). Everyone else uses the functions above.
extern RuntimeArmContext* g_resumable_context;
extern bool g_return_yield;
extern bool g_dispatch_suspended;
extern uint32_t g_suspended_pc;

}  // namespace detail

}  // namespace korvane
