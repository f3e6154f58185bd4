/*
 * Copies the runtime's execution globals out into a per-machine context and keeps the state that
 * stops dispatch. A suspension either throws, or records R15 and raises a flag that later
 * dispatches poll while the host stack unwinds. Installing a context or choosing the unwinding
 * mode lowers that flag, so one of them must come before translated code can run on.
 */
#include "runtime/runtime_context.h"

#include <algorithm>
#include <stdexcept>

#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_call_return.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_irq.h"
#include "runtime/runtime_modes.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/runtime_guest_stacks.h"
#include "runtime_iface/runtime_iface.h"

namespace korvane {

namespace detail {

constinit RuntimeArmContext* g_resumable_context = nullptr;
constinit bool g_return_yield = false;
constinit bool g_dispatch_suspended = false;
constinit uint32_t g_suspended_pc = 0;

}  // namespace detail

namespace {

using runtime_arm::g_call_return;
using runtime_arm::g_swi_ledger;
using runtime_arm::kCallReturnCapacity;
using runtime_arm::kSwiLedgerCapacity;

void check_swi_depth(size_t depth) {
  if (depth > kSwiLedgerCapacity) throw std::invalid_argument("invalid SWI continuation depth");
}

// Does no bounds check of its own: the ledger must have passed check_swi_depth, or the copy would
// run past the fixed array.
void store_swi_ledger(const std::vector<RuntimeSwiContinuation>& ledger) {
  std::copy(ledger.begin(), ledger.end(), g_swi_ledger.entries);
  g_swi_ledger.depth = static_cast<uint32_t>(ledger.size());
}

}  // namespace

void runtime_set_resumable_context(RuntimeArmContext* context) {
  detail::g_return_yield = false;
  detail::g_dispatch_suspended = false;
  detail::g_resumable_context = context;
}

bool runtime_has_resumable_context() { return detail::g_resumable_context != nullptr; }

void runtime_set_return_yield(bool value) {
  detail::g_dispatch_suspended = false;
  detail::g_return_yield = value;
}

bool runtime_suspend_dispatch() {
  // The throw comes before any state changes, so an exception leaves the suspended flag and pc as
  // they were.
  if (!detail::g_return_yield) throw RuntimeDispatchYield{};
  detail::g_dispatch_suspended = true;
  detail::g_suspended_pc = g_cpu.R[15];
  return true;
}

bool runtime_dispatch_suspended() {
  if (!detail::g_dispatch_suspended) return false;
  // Unwinding frames may already have set R15 for a return or call of their own, so every poll
  // puts the stop point back.
  g_cpu.R[15] = detail::g_suspended_pc;
  return true;
}

void runtime_capture_arm_context(RuntimeArmContext& context) {
  context.swi_ledger.assign(g_swi_ledger.entries, g_swi_ledger.entries + g_swi_ledger.depth);
  context.cpu = g_cpu;
  context.call_return.assign(g_call_return.entries, g_call_return.entries + g_call_return.depth);
  // Returns match only entries at or above the floor; without it, a handler's return could match
  // the interrupted code's entries.
  context.call_return_floor = g_call_return.floor;
  context.irq_nest_depth = g_irq_nest_depth;
  context.irq_iret_depth = g_irq_iret_depth;
  context.resume_pc = g_runtime_resume_pc;
  context.irq_from_halt = g_runtime_irq_from_halt;
  context.irq_entries = g_runtime_irq_entries;
  context.thumb_alu_imm_override = g_runtime_thumb_alu_imm_override;
  context.bus_read_override = g_runtime_bus_read_override;
  context.ram_dispatch_hook = g_runtime_ram_dispatch_hook;
  context.force_interp_hook = g_runtime_force_interp_hook;
  context.function_entry_hook = g_runtime_fn_entry_hook;
  context.bios_hle_hook = g_bios_hle_hook;
}

void runtime_capture_swi_context(std::vector<RuntimeSwiContinuation>& ledger) {
  ledger.assign(g_swi_ledger.entries, g_swi_ledger.entries + g_swi_ledger.depth);
}

void runtime_restore_swi_context(const std::vector<RuntimeSwiContinuation>& ledger) {
  // Checked before the copy, so a refused ledger leaves the current one whole.
  check_swi_depth(ledger.size());
  store_swi_ledger(ledger);
}

}  // namespace korvane
