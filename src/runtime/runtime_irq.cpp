#include "runtime/runtime_irq.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "base/memory_map.h"
#include "platform/env_switch.h"
#include "platform/platform.h"
#include "runtime/bios_hle.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_miss.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/fatal_stop.h"
#include "runtime_iface/runtime_guest_stacks.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

extern "C" {

uint32_t g_irq_nest_depth = 0;
uint32_t g_irq_iret_depth = 0;
uint64_t g_runtime_irq_entries = 0;
uint64_t g_runtime_irq_max_depth = 0;

}  // extern "C"

namespace {

using namespace korvane::runtime_arm;

constexpr uint32_t kIe = 0x04000200;
constexpr uint32_t kIf = 0x04000202;
constexpr uint32_t kIrqVector = 0x18;
// The exception entry's three cycles (2S+1N) at zero wait.
constexpr uint32_t kIrqEntryCycles = 3;
constexpr uint32_t kIrqSlot = 2;
// I set, T clear, IRQ mode: the control byte of interrupt entry apart from F.
constexpr uint32_t kIrqControl = 0x92;
constexpr uint32_t kFlagF = korvane::base::kCpsrF;
// A handler still running after this many dispatches is reported, once.
constexpr uint32_t kHandlerDispatchReport = 4'000'000;
constexpr uint32_t kFatalTraceDepth = 160;
// Each nested interrupt runs its handler on the host stack. Games nest two
// or three deep at most; a handler that takes interrupts without ever
// returning (a null handler pointer, a BIOS that is not one) would recurse
// until the host stack overflows. Past either bound the run stops cleanly.
constexpr uint32_t kMaxIrqNesting = 64;
constexpr std::size_t kHostStackMargin = 512 * 1024;

// KORVANE_ABORT_ON_IRQ_DEPTH, read on the first interrupt entry: a positive
// n stops the program when the nesting reaches n.
int64_t depth_gate() {
  static korvane::env::Cached<int64_t> gate(
      [] { return korvane::env::decimal_value("KORVANE_ABORT_ON_IRQ_DEPTH").value_or(0); });
  return gate.get();
}

[[noreturn]] void stop(uint32_t trace_depth) {
  std::fflush(stderr);
  korvane::run_fatal_stop_exit_steps();
  runtime_trace_dump_recent(trace_depth);
  std::fflush(stderr);
  std::abort();
}

// One step of a handler running nested: an interpreter step where the
// interpreter owns the code, else the translated function of R15, called
// directly rather than through dispatch's tail call so control comes back
// here after each one.
void handler_step() {
  const uint32_t pc = g_cpu.R[15];
  if (g_force_interp != 0 || (g_runtime_force_interp_hook != nullptr &&
                              g_runtime_force_interp_hook(pc & ~1u, korvane::base::cpsr_thumb(g_cpu.cpsr)))) {
    runtime_force_interp_step();
    return;
  }
  if (const DispatchEntry* row = korvane::runtime_dispatch_resolve(pc)) row->function();
}

// Puts back what the entry raised for the handler, on every way out of it:
// an exception that leaves the handler (a hook, a host failure) must not
// leave the floor above the interrupted code's entries, where it would hide
// every later return.
struct HandlerScope {
  uint32_t floor;
  uint32_t iret_depth;
  ~HandlerScope() {
    if (g_irq_nest_depth != 0) --g_irq_nest_depth;
    g_irq_iret_depth = iret_depth;
    g_call_return.floor = floor;
  }
};

void run_handler_nested(uint32_t saved_floor, uint32_t saved_iret, const uint32_t (&r0_r3)[4], uint32_t r12) {
  {
    const HandlerScope scope{saved_floor, saved_iret};
    handler_step();
    uint32_t dispatches = 1;
    while (g_irq_iret_depth != g_irq_nest_depth) {
      // The run is ending: translated code and the interpreter no longer
      // execute anything, so the handler would never reach its return.
      if (g_frame_present_quit != 0) break;
      if (dispatches == kHandlerDispatchReport) {
        // The console would finish the handler however long it takes, so it
        // runs on; a long one is worth a line to whoever watches for hangs.
        std::fprintf(stderr,
                     "[hang-watchdog] interrupt handler at depth %u still running after %u dispatches "
                     "(R15=0x%08X, cpsr=0x%08X)\n",
                     g_irq_nest_depth, kHandlerDispatchReport, g_cpu.R[15], g_cpu.cpsr);
      }
      handler_step();
      ++dispatches;
    }
  }
  g_cpu.R[12] = r12;
  for (int i = 0; i < 4; ++i) g_cpu.R[i] = r0_r3[i];
}

}  // namespace

extern "C" void runtime_irq(uint32_t ret) {
  const uint32_t depth = ++g_irq_nest_depth;
  ++g_runtime_irq_entries;
  if (depth > g_runtime_irq_max_depth) g_runtime_irq_max_depth = depth;

  const int64_t gate = depth_gate();
  if (gate > 0 && depth >= gate) {
    std::fprintf(stderr,
                 "runtime_irq: nesting depth %u reached (entries=%" PRIu64 ") ret=0x%08X cpsr=0x%08X\n",
                 depth, g_runtime_irq_entries, ret, g_cpu.cpsr);
    stop(kFatalTraceDepth);
  }
  const std::size_t stack_left = korvane::platform::stack_bytes_left();
  if (depth > kMaxIrqNesting || stack_left < kHostStackMargin) {
    fatal_abort(
        "runtime_irq: interrupt nesting depth %u (limit %u, host stack left %zu bytes) at ret=0x%08X "
        "cpsr=0x%08X: the interrupt handler keeps taking interrupts without returning.\n",
        depth, kMaxIrqNesting, stack_left, ret, g_cpu.cpsr);
  }

  const uint32_t r0_r3[4] = {g_cpu.R[0], g_cpu.R[1], g_cpu.R[2], g_cpu.R[3]};
  const uint32_t r12 = g_cpu.R[12];

  const uint32_t pending = bus_read_u16(kIe) & bus_read_u16(kIf);
  const uint32_t old = g_cpu.cpsr;
  if (g_runtime_trace_enabled) runtime_trace_event(korvane::kTraceIrq, ret, pending, old, depth);
  runtime_irq_log_record(pending, ret, old);

  if ((old & 0x1F) != kModeIrq) bank_switch(g_cpu, old, kModeIrq);
  g_cpu.spsr_bank[kIrqSlot] = old;
  g_cpu.R[14] = ret + 4;
  g_cpu.cpsr = (old & ~0xFFu) | (old & kFlagF) | kIrqControl;
  g_cpu.R[15] = kIrqVector;
  gba::bios_hle_latch_irq_entry();
  // The entry itself takes 2S+1N, as a branch does, to refill the pipeline
  // from the vector; the dispatcher's instructions charge their own.
  runtime_tick(kIrqEntryCycles + g_runtime_waits.n32[0] + 2u * g_runtime_waits.s32[0]);

  const uint32_t saved_iret = g_irq_iret_depth;
  const uint32_t saved_floor = g_call_return.floor;
  g_irq_iret_depth = 0;
  g_call_return.floor = g_call_return.depth;

  if (korvane::RuntimeArmContext* context = korvane::detail::g_resumable_context) {
    context->irq_continuations.push_back(korvane::RuntimeIrqContinuation{
        {r0_r3[0], r0_r3[1], r0_r3[2], r0_r3[3]}, r12, saved_floor, g_call_return.depth, saved_iret});
    korvane::runtime_suspend_dispatch();
    return;
  }
  run_handler_nested(saved_floor, saved_iret, r0_r3, r12);
}
