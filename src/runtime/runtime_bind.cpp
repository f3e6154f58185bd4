#include "runtime/runtime_bind.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "gba/memory/gba_bus.h"
#include "gba/memory/wait_states.h"
#include "platform/env_switch.h"
#include "runtime/bios_hle.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_call_return.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_idle.h"
#include "runtime/runtime_irq.h"
#include "runtime/runtime_modes.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/runtime_guest_stacks.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

namespace korvane {

namespace {

using runtime_arm::g_call_return;
using runtime_arm::g_swi_ledger;
using runtime_arm::kCallReturnCapacity;
using runtime_arm::kSwiLedgerCapacity;

Console* g_bound_console = nullptr;

// KORVANE_SAMPLE is looked at once, at the first binding of the process; any
// value, even empty or "0", asks for the sampler.
env::Cached<bool> g_sample_requested([] { return env::present("KORVANE_SAMPLE"); });
// KORVANE_SLOW_SEGMENTS on keeps translated code in its per-instruction
// form, the reference its fast form is compared with.
env::Cached<bool> g_slow_segments([] { return env::on("KORVANE_SLOW_SEGMENTS"); });

// The inline view of the bound bus that translated code reads: its page
// tables, the wait table it costs accesses with (the one it was just lent),
// its access context and the hook slots. The tables are the bus's own and
// are rebuilt in place, so only a rebinding changes the view.
void bind_guest_memory(gba::GbaBus* bus) {
  if (bus == nullptr) {
    g_runtime_mem = {};
    return;
  }
  RuntimeGuestMemory view{};
  view.read_pages = reinterpret_cast<const RuntimeBusPage*>(bus->read_page_table());
  view.write8_pages = reinterpret_cast<const RuntimeBusPage*>(bus->write8_page_table());
  view.write_pages = reinterpret_cast<const RuntimeBusPage*>(bus->write_page_table());
  view.waits = bus->waits;
  view.open_bus_pc = &bus->open_bus_pc;
  view.bios_readable = &bus->bios_readable;
  view.open_bus_thumb = &bus->open_bus_thumb;
  view.bios_fetch = gba::bios_hle_owns_latch() ? nullptr : &bus->bios_fetch;
  view.write_observer = reinterpret_cast<void* const*>(&bus->write_observer);
  view.read_override = &g_runtime_bus_read_override;
  view.rom_read16_override = &bus->rom_read16_override;
  view.rom_read32_override = &bus->rom_read32_override;
  view.disturb_epoch = &g_idle_disturb_epoch;
  view.memory_written = &g_idle_memory_written;
  g_runtime_mem = view;
}

// The machine's memories for the bus bridge and dispatch: code views and
// work-RAM pointers, and the bus lends its wait states to g_runtime_waits.
// Without a machine the global table goes back to its power-on values.
void bind_machine(gba::Machine* machine) {
  gba::GbaBus* bus = machine != nullptr ? &machine->bus : nullptr;
  g_runtime_ram_code_view = bus_code_view;
  g_active_bus = bus;
  g_active_ppu = machine != nullptr ? &machine->ppu : nullptr;
  g_active_machine = machine;
  g_runtime_ram_code_ram_view = bus_code_view;
  if (bus != nullptr) {
    g_runtime_ram_code_ram[0] = bus->ewram.data();
    g_runtime_ram_code_ram[1] = bus->iwram.data();
    bus->bind_wait_table(&g_runtime_waits);
  } else {
    g_runtime_ram_code_ram[0] = nullptr;
    g_runtime_ram_code_ram[1] = nullptr;
    if (gba::GbaBus* owner = gba::GbaBus::wait_table_owner()) owner->bind_wait_table(nullptr);
    // Reset even when no bus owns the table any more (its owner may have
    // been destroyed while bound): unbound means power-on waits.
    gba::waits_reset(g_runtime_waits);
  }
  bind_guest_memory(bus);
  g_runtime_segment_off = g_slow_segments.get() ? 1u : 0u;
  if (g_sample_requested.get()) start_sampler();
}

void check_arm_context(const RuntimeArmContext& context) {
  if (context.swi_ledger.size() > kSwiLedgerCapacity)
    throw std::invalid_argument("invalid SWI continuation depth");
  const size_t entries = context.call_return.size();
  if (entries > kCallReturnCapacity || entries < context.call_return_floor ||
      context.irq_nest_depth != context.irq_continuations.size())
    throw std::invalid_argument("invalid runtime execution context");
  for (const RuntimeIrqContinuation& c : context.irq_continuations) {
    if (c.call_return_depth < c.call_return_floor || c.call_return_depth > entries)
      throw std::invalid_argument("invalid IRQ continuation");
  }
}

void store_swi_ledger(const std::vector<RuntimeSwiContinuation>& ledger) {
  std::copy(ledger.begin(), ledger.end(), g_swi_ledger.entries);
  g_swi_ledger.depth = static_cast<uint32_t>(ledger.size());
}

// The register file, the call-return entries (all host-less: no host frame
// waits for any of them), the SWI ledger, the interrupt depths and counters,
// the resume pc and the six hooks that travel with a machine.
void load_arm_context(const RuntimeArmContext& context) {
  store_swi_ledger(context.swi_ledger);
  g_cpu = context.cpu;
  runtime_call_stack_restore(context.call_return.data(), static_cast<uint32_t>(context.call_return.size()));
  g_runtime_force_interp_step_active = 0;
  g_call_return.floor = context.call_return_floor;
  g_irq_nest_depth = context.irq_nest_depth;
  g_irq_iret_depth = context.irq_iret_depth;
  g_runtime_resume_pc = context.resume_pc;
  g_runtime_irq_from_halt = context.irq_from_halt;
  g_runtime_irq_entries = context.irq_entries;
  g_runtime_thumb_alu_imm_override = context.thumb_alu_imm_override;
  g_runtime_bus_read_override = context.bus_read_override;
  g_runtime_ram_dispatch_hook = context.ram_dispatch_hook;
  g_runtime_force_interp_hook = context.force_interp_hook;
  g_runtime_fn_entry_hook = context.function_entry_hook;
  g_bios_hle_hook = context.bios_hle_hook;
}

void load_diagnostics(const ConsoleDiagnostics& d) {
  g_runtime_trace_enabled = d.trace_enabled;
  g_runtime_insn_trace = d.insn_trace;
  g_runtime_break_pc = d.break_pc;
}

void store_diagnostics(ConsoleDiagnostics& d) {
  d.trace_enabled = g_runtime_trace_enabled;
  d.insn_trace = g_runtime_insn_trace;
  d.break_pc = g_runtime_break_pc;
}

// The translated program's dispatch tables are rebuilt only when it changes:
// consoles of one cartridge take turns without the cost.
void load_program(const RuntimeNativeProgram* program) {
  if (runtime_selected_native_program() != program) runtime_select_native_program(program);
}

// Forgets what the runtime learned from the timeline it leaves: idle-loop
// records, the V-count spin detector and the host's audio stream.
void forget_timeline() {
  idle_forget_sites();
  ++g_idle_disturb_epoch;
  ++g_runtime_state_epoch;
  g_last_mmio_read_pc = 0;
  g_last_mmio_read_width = 0;
  g_last_mmio_read_addr = 0;
  g_vcount_spin_progress = 0;
}

}  // namespace

void runtime_bind(Console& console) {
  if (g_bound_console == &console) return;
  ConsoleExecution& record = console.execution();
  check_arm_context(record.arm);
  runtime_unbind();

  bind_machine(&console.machine());
  g_bound_console = &console;
  load_arm_context(record.arm);
  runtime_restore_timing_values(record.timing);
  g_runtime_cycle_discount_shift = record.timing.cycle_discount_shift;
  g_cycle_discount_carry = record.timing.cycle_discount_carry;
  g_interp_pipeline = record.pipeline;
  std::swap(g_runtime_idle, record.idle);
  load_program(record.program);
  load_diagnostics(record.diagnostics);
  // The hooks, the interrupt depth, the clock and the machine decide what
  // the yield check and the inline charge do.
  runtime_recheck_attention();
}

void runtime_capture_execution(ConsoleExecution& out) {
  runtime_capture_arm_context(out.arm);
  runtime_capture_timing_context(out.timing);
  out.pipeline = g_interp_pipeline;
  out.program = runtime_selected_native_program();
  store_diagnostics(out.diagnostics);
}

void runtime_store_bound() {
  if (Console* console = g_bound_console) runtime_capture_execution(console->execution());
}

void runtime_unbind() {
  Console* console = g_bound_console;
  if (console == nullptr) return;
  runtime_store_bound();
  std::swap(g_runtime_idle, console->execution().idle);
  g_runtime_idle = RuntimeIdleState{};
  g_bound_console = nullptr;
  bind_machine(nullptr);
  runtime_recheck_attention();
}

Console* runtime_bound_console() { return g_bound_console; }

ConsoleExecution& runtime_stage_execution(const gba::GbaBus& bus, ConsoleExecution& scratch) {
  Console* console = g_bound_console;
  if (console != nullptr && &console->bus() == &bus) {
    runtime_store_bound();
    return console->execution();
  }
  // Whatever the globals hold stands for the machine (a test's bare bus).
  runtime_capture_execution(scratch);
  return scratch;
}

void runtime_reload_staged(const ConsoleExecution& execution) {
  g_cpu = execution.arm.cpu;
  runtime_call_stack_restore(execution.arm.call_return.data(),
                             static_cast<uint32_t>(execution.arm.call_return.size()));
  store_swi_ledger(execution.arm.swi_ledger);
  g_interp_pipeline = execution.pipeline;
  runtime_reload_timing(execution.timing);
}

void runtime_reload_timing(const RuntimeTimingContext& timing) {
  runtime_restore_timing_values(timing);
  g_runtime_cycle_discount_shift = timing.cycle_discount_shift;
  g_cycle_discount_carry = timing.cycle_discount_carry;
  forget_timeline();
  runtime_recheck_attention();
  // A restored machine's devices hold another time than the one its
  // schedule was made for.
  if (g_active_machine != nullptr) g_active_machine->reschedule_all();
}

}  // namespace korvane
