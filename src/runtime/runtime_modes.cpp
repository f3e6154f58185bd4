// Status registers, user-bank transfers, SWI entry and exception return.
//
// Compiled with sibling calls in every configuration (see the build files):
// runtime_swi ends by dispatching the SWI vector, and that call must become a
// jump like every other dispatch of translated code.
#include "runtime/runtime_modes.h"

#include <cstdio>
#include <stdexcept>

#include "base/memory_map.h"
#include "gba/memory/gba_bus.h"
#include "runtime/bios_hle.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_irq.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_guest_stacks.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

extern "C" {

int (*g_bios_hle_hook)(uint32_t function, uint32_t region) = nullptr;

}  // extern "C"

namespace {

using namespace korvane::runtime_arm;

constexpr uint32_t kModeMask = korvane::base::kCpsrModeMask;
constexpr uint32_t kFlagT = korvane::base::kCpsrT;
constexpr uint32_t kFlagF = korvane::base::kCpsrF;
constexpr uint32_t kCpsrI = korvane::base::kCpsrI;
constexpr uint32_t kFlagsByte = 0xFF000000u;
constexpr uint32_t kFieldFlags = 1u << 3;
constexpr uint32_t kSupervisorSlot = 3;
// I set, T clear, Supervisor mode: the control byte of SWI entry apart from F.
constexpr uint32_t kSwiControl = 0x93;
constexpr uint32_t kSwiVector = 0x08;
constexpr uint32_t kUndefinedSlot = 5;
// I set, T clear, Undefined mode: the control byte of the exception apart from F.
constexpr uint32_t kUndefinedControl = 0x9B;
constexpr uint32_t kUndefinedVector = 0x04;
// The BIOS interrupt-check flags, logged with every SWI.
constexpr uint32_t kBiosIrqFlags = 0x03007FF8;
// Fetch waits come from the table below this; above it nothing answers.
constexpr uint32_t kWaitTableLimit = korvane::base::kDecoded.end;

inline uint32_t mode_of(uint32_t cpsr) { return cpsr & kModeMask; }

uint32_t field_mask(uint32_t fields) {
  uint32_t mask = 0;
  for (uint32_t byte = 0; byte < 4; ++byte)
    if (fields & (1u << byte)) mask |= 0xFFu << (8 * byte);
  return mask;
}

// Where a Supervisor return really goes: the newest SWI's continuation. A
// translated BIOS that wants somewhere else is overruled, because the
// game's code after the SWI is what must run.
uint32_t swi_return_target(uint32_t target) {
  SwiLedger& ledger = g_swi_ledger;
  if (ledger.depth == 0) return target;
  const uint64_t continuation = ledger.entries[--ledger.depth];
  const auto recorded = static_cast<uint32_t>(continuation);
  if (((target ^ recorded) & ~1u) == 0) return target;
  std::fprintf(stderr,
               "runtime_arm: SWI-return ledger override: SVC return wants pc=0x%08X but the SWI at 0x%08X "
               "recorded continuation 0x%08X — keeping the recorded continuation\n",
               target, static_cast<uint32_t>(continuation >> 32), recorded);
  return recorded & ~1u;
}

void swi_ledger_push(uint64_t continuation) {
  SwiLedger& ledger = g_swi_ledger;
  if (ledger.depth >= kSwiLedgerCapacity) {
    for (uint32_t i = 1; i < kSwiLedgerCapacity; ++i) ledger.entries[i - 1] = ledger.entries[i];
    ledger.depth = kSwiLedgerCapacity - 1;
  }
  ledger.entries[ledger.depth++] = continuation;
}

// CPSR from SPSR with the bank switch; the mode must have an SPSR.
void copy_spsr_to_cpsr(uint32_t old_mode) {
  const uint32_t next = g_cpu.spsr_bank[bank_slot(old_mode)];
  bank_switch(g_cpu, old_mode, next);
  g_cpu.cpsr = next;
}

// The IRQ return while a context is resumable: what interrupt entry saved in
// the context comes back, and the session's loop takes over at target.
void leave_irq_continuation(korvane::RuntimeArmContext& context) {
  if (context.irq_continuations.empty()) throw std::logic_error("IRQ return without continuation");
  const korvane::RuntimeIrqContinuation saved = context.irq_continuations.back();
  context.irq_continuations.pop_back();
  for (int i = 0; i < 4; ++i) g_cpu.R[i] = saved.r0_r3[i];
  g_cpu.R[12] = saved.r12;
  CallReturnStack& stack = g_call_return;
  stack.depth = saved.call_return_depth;
  if (stack.hostless > stack.depth) stack.hostless = stack.depth;
  stack.floor = saved.call_return_floor;
  if (g_irq_nest_depth != 0) --g_irq_nest_depth;
  g_irq_iret_depth = saved.irq_iret_depth;
  korvane::runtime_suspend_dispatch();
}

// The six steps of SWI entry; true when Supervisor mode was entered and the
// vector must run.
bool swi_enter(uint32_t comment) {
  const uint32_t ret = g_cpu.R[15];
  const uint32_t cpsr = g_cpu.cpsr;
  if (g_runtime_trace_enabled) runtime_trace_event(korvane::kTraceSwi, ret, comment, cpsr, 0);
  const uint32_t irq_flags = bus_read_u32(kBiosIrqFlags);
  runtime_swi_log_record(comment, ret, g_cpu.R[0], g_cpu.R[1], g_cpu.R[2], g_cpu.R[14], irq_flags);

  const bool thumb = (cpsr & kFlagT) != 0;
  const uint32_t at = ret - (thumb ? 2 : 4);
  const uint32_t function = thumb ? comment & 0xFF : (comment >> 16) & 0xFF;
  const uint32_t wait =
      at < kWaitTableLimit ? (thumb ? g_runtime_waits.s16 : g_runtime_waits.s32)[at >> 24] : 0;

  if (g_bios_hle_hook != nullptr && g_bios_hle_hook(function, at >> 24) != 0) {
    // Served: nothing of the exception happened, so nothing goes on the
    // ledger either; an entry here would never be popped and would later
    // "correct" an unrelated Supervisor return to a stale address.
    runtime_tick(wait + 1);
    return false;
  }

  if (bank_slot(cpsr) != kSupervisorSlot) bank_switch(g_cpu, cpsr, kModeSupervisor);
  g_cpu.spsr_bank[kSupervisorSlot] = cpsr;
  g_cpu.cpsr = (cpsr & ~0xFFu) | (cpsr & kFlagF) | kSwiControl;
  g_cpu.R[14] = ret;
  g_cpu.R[15] = kSwiVector;
  runtime_tick(wait + 3);
  swi_ledger_push((uint64_t{at} << 32) | ret);
  return true;
}

// An interrupt that waited while the exception mode masked it is taken as
// soon as the return unmasks it, before the instruction at the return
// address: the translated return charges its cycles before it restores the
// CPSR, so the cycle accounting alone would notice the interrupt only one
// instruction later than the processor (and the reference interpreter) do.
// Multiplayer slices take it at their next instruction start instead.
void take_irq_unmasked_by_return() {
  if (g_session_execution != 0 || korvane::detail::g_resumable_context != nullptr) return;
  gba::GbaBus* bus = korvane::active_bus();
  if (bus == nullptr || (g_cpu.cpsr & kCpsrI) != 0 || !bus->io.irq_pending()) return;
  g_runtime_irq_from_halt = 0;
  runtime_irq(g_cpu.R[15]);
}

}  // namespace

extern "C" {

uint32_t runtime_mrs_cpsr(void) { return g_cpu.cpsr; }

// User and System mode have no SPSR: reading it there gives the CPSR, as the
// reference interpreter does (writes are ignored in runtime_msr_spsr).
uint32_t runtime_mrs_spsr(void) {
  const uint32_t slot = bank_slot(g_cpu.cpsr);
  return slot == 0 ? g_cpu.cpsr : g_cpu.spsr_bank[slot];
}

void runtime_msr_cpsr(uint32_t value, uint32_t fields) {
  const uint32_t old = g_cpu.cpsr;
  if (mode_of(old) == kModeUser) {
    if (fields & kFieldFlags) g_cpu.cpsr = armv4t::msr_psr_value(old, value, kFlagsByte);
    return;
  }
  const uint32_t next = armv4t::msr_psr_value(old, value, field_mask(fields));
  g_cpu.cpsr = next;
  if (bank_slot(old) != bank_slot(next)) bank_switch(g_cpu, old, next);
}

void runtime_msr_spsr(uint32_t value, uint32_t fields) {
  const uint32_t mode = mode_of(g_cpu.cpsr);
  const uint32_t slot = bank_slot(mode);
  if (mode < kModeFiq || mode > kModeUndefined || slot == 0) return;
  g_cpu.spsr_bank[slot] = armv4t::msr_psr_value(g_cpu.spsr_bank[slot], value, field_mask(fields));
}

// R13 and R14 of the user bank are the current ones whenever the current
// mode uses the user's slot (User, System); that covers the invalid mode
// numbers too, which share it.
uint32_t runtime_read_user_reg(uint32_t reg) {
  const uint32_t r = reg & 0xF;
  const uint32_t mode = mode_of(g_cpu.cpsr);
  if (r >= 8 && r <= 12) return mode == kModeFiq ? g_cpu.r8_r12_usr[r - 8] : g_cpu.R[r];
  if (r == 13 || r == 14) {
    if (bank_slot(mode) == 0) return g_cpu.R[r];
    return r == 13 ? g_cpu.r13_bank[0] : g_cpu.r14_bank[0];
  }
  return g_cpu.R[r];
}

void runtime_write_user_reg(uint32_t reg, uint32_t value) {
  const uint32_t r = reg & 0xF;
  const uint32_t mode = mode_of(g_cpu.cpsr);
  if (r >= 8 && r <= 12) {
    (mode == kModeFiq ? g_cpu.r8_r12_usr[r - 8] : g_cpu.R[r]) = value;
  } else if ((r == 13 || r == 14) && bank_slot(mode) != 0) {
    (r == 13 ? g_cpu.r13_bank[0] : g_cpu.r14_bank[0]) = value;
  } else {
    g_cpu.R[r] = value;
  }
}

void runtime_swi(uint32_t comment) {
  if (swi_enter(comment)) runtime_dispatch(kSwiVector);
}

void runtime_undefined_instruction(void) {
  runtime_enter_undefined();
  runtime_dispatch(kUndefinedVector);
}

void runtime_enter_undefined(void) {
  const uint32_t ret = g_cpu.R[15];
  const uint32_t cpsr = g_cpu.cpsr;
  const bool thumb = (cpsr & kFlagT) != 0;
  const uint32_t at = ret - (thumb ? 2 : 4);
  const uint32_t wait =
      at < kWaitTableLimit ? (thumb ? g_runtime_waits.s16 : g_runtime_waits.s32)[at >> 24] : 0;
  if (bank_slot(cpsr) != kUndefinedSlot) bank_switch(g_cpu, cpsr, kModeUndefined);
  g_cpu.spsr_bank[kUndefinedSlot] = cpsr;
  g_cpu.cpsr = (cpsr & ~0xFFu) | (cpsr & kFlagF) | kUndefinedControl;
  g_cpu.R[14] = ret;
  g_cpu.R[15] = kUndefinedVector;
  // The instruction's fetch, an internal cycle and the refill at the vector
  // (2S + 1I + 1N), one cycle more than a software interrupt.
  runtime_tick(wait + 4);
}

void runtime_swi_tail(void) {
  if (swi_enter(g_runtime_tail_arg)) runtime_dispatch(kSwiVector);
}

void runtime_exception_return(uint32_t target) {
  const uint32_t old_mode = mode_of(g_cpu.cpsr);
  if (!mode_has_spsr(old_mode)) {
    g_cpu.R[15] = target;
    return;
  }
  copy_spsr_to_cpsr(old_mode);
  gba::bios_hle_latch_exception_return(old_mode);
  if (old_mode == kModeSupervisor) {
    g_cpu.R[15] = swi_return_target(target);
    take_irq_unmasked_by_return();
    return;
  }
  g_cpu.R[15] = target;
  if (old_mode == kModeIrq) {
    g_irq_iret_depth = g_irq_nest_depth;
    if (korvane::RuntimeArmContext* context = korvane::detail::g_resumable_context) {
      leave_irq_continuation(*context);
      return;
    }
  }
  take_irq_unmasked_by_return();
}

uint32_t runtime_exception_return_refill(uint32_t target) {
  if (target >= kWaitTableLimit) return 0;
  const uint32_t mode = mode_of(g_cpu.cpsr);
  const uint32_t state = mode_has_spsr(mode) ? g_cpu.spsr_bank[bank_slot(mode)] : g_cpu.cpsr;
  const uint32_t page = target >> 24;
  const RuntimeWaitTable& w = g_runtime_waits;
  return (state & kFlagT) ? uint32_t{w.n16[page]} + w.s16[page] : uint32_t{w.n32[page]} + w.s32[page];
}

void runtime_note_interpreted_exception_return(uint32_t old_mode) {
  gba::bios_hle_latch_exception_return(old_mode);
  switch (mode_of(old_mode)) {
    case kModeIrq:
      g_irq_iret_depth = g_irq_nest_depth;
      break;
    case kModeSupervisor:
      g_cpu.R[15] = swi_return_target(g_cpu.R[15]);
      break;
    default:
      break;
  }
}

void runtime_restore_cpsr_from_spsr(void) {
  const uint32_t mode = mode_of(g_cpu.cpsr);
  if (mode_has_spsr(mode)) copy_spsr_to_cpsr(mode);
}

}  // extern "C"
