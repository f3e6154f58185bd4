/*
 * Decides, each time running guest code asks through runtime_should_yield, whether dispatch must
 * unwind to its caller or may carry on. Requests made elsewhere (end the run, leave once, present
 * hook asking to unwind) are only recorded as flags; the next full check acts on them. In normal
 * mode yield_decision tests the reasons in a fixed order, and a new V-blank runs the present hook
 * on top of the guest's call stack. In session execution session_should_yield replaces all of that
 * and ends slices by deadline and instruction safety. A raised g_runtime_yield_work is what makes
 * the inline check come here.
 */
#include "runtime/runtime_yield.h"

#include <cstdio>
#include <utility>

#include "base/memory_map.h"
#include "gba/memory/gba_bus.h"
#include "platform/env_switch.h"
#include "runtime/bios_hle.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_call_return.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_idle.h"
#include "runtime/runtime_irq.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

extern "C" {

// While non-zero, yield_decision does not ask the force-interpretation hook, so an address the
// hook claims causes no yield.
uint8_t g_runtime_force_interp_step_active = 0;
// 0 means no break address. It is compared with R15 as it stands, bit 0 included.
uint32_t g_runtime_break_pc = 0;

}  // extern "C"

namespace {

using korvane::base::kCpsrI;
using korvane::base::kCpsrT;
constexpr uint32_t kModeMask = korvane::base::kCpsrModeMask;
constexpr uint32_t kModeUser = 0x10;
constexpr uint32_t kModeSystem = 0x1F;

constexpr uint32_t kDefaultCallDepth = 512;
constexpr uint64_t kDefaultStackBudget = 1024 * 1024;

// Thinning counters of the two unwind messages.
constexpr uint64_t& g_call_depth_unwinds = korvane::g_runtime_yield.call_depth_unwinds;
constexpr uint64_t& g_host_stack_unwinds = korvane::g_runtime_yield.host_stack_unwinds;

korvane::env::Cached<bool> g_yield_on_vblank{
    [] { return korvane::env::off_only_exact_zero("KORVANE_YIELD_ON_VBLANK"); }};
// A value outside 1 to 1023 is not clamped but replaced by the default: 2000 gives 512.
korvane::env::Cached<uint32_t> g_call_depth_limit{[] {
  const auto v = korvane::env::unsigned_value("KORVANE_PRESENT_IN_PLACE_CALL_DEPTH");
  return (v && *v >= 1 && *v <= 1023) ? static_cast<uint32_t>(*v) : kDefaultCallDepth;
}};
// Given in KB and kept in bytes: 2048 gives 2,097,152, while 63 is out of range and gives the
// default.
korvane::env::Cached<uint64_t> g_stack_budget{[] {
  const auto v = korvane::env::unsigned_value("KORVANE_PRESENT_IN_PLACE_STACK_KB");
  return (v && *v >= 64 && *v <= 65536) ? *v * 1024 : kDefaultStackBudget;
}};

// Run-limit requests (runtime_request_run_end, runtime_request_leave): the
// yield check tests the one byte and leaves the rest to run_limit_due.
constexpr uint8_t& g_run_limit_pending = korvane::g_runtime_yield.run_limit_pending;
constexpr bool& g_run_end_armed = korvane::g_runtime_yield.run_end_armed;
constexpr bool& g_leave_requested = korvane::g_runtime_yield.leave_requested;
// The V-blank count when the run end was first requested; the end falls due once the live count
// differs from it.
constexpr uint64_t& g_run_end_vblank = korvane::g_runtime_yield.run_end_vblank;

thread_local const void* g_stack_guard_lo = nullptr;
thread_local const void* g_stack_guard_crit_lo = nullptr;

// Thins repeated messages: counts 1, 2, 4 and 8 print, 6 does not (6 & 5 is 4). Zero is excluded
// because the bit test alone would accept it.
bool is_power_of_two(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The word the BIOS fetched last is what a later read of the unreadable BIOS
// returns; it follows every instruction executed there, unless the BIOS
// emulation sets it from the events of the console's own BIOS.
inline void apply_bios_latch(gba::GbaBus* bus) {
  const uint32_t pc = g_cpu.R[15];
  if (bus != nullptr && korvane::base::in_bios(pc) && !gba::bios_hle_owns_latch())
    bus->set_bios_latch(bus->prefetch_word(pc, (g_cpu.cpsr & kCpsrT) != 0));
}

// The address of a local stands in for the stack pointer, and being kept out of line gives it a
// frame below the caller's. The stack grows downwards, so the use is base minus that address; a
// null base, or one not above it, counts as 0.
[[gnu::noinline]] uint64_t stack_used_below(const void* base) {
  volatile char local = 0;
  const auto here = reinterpret_cast<uintptr_t>(&local);
  const auto top = reinterpret_cast<uintptr_t>(base);
  return (base != nullptr && here < top) ? top - here : 0;
}

// The frame boundary: run the present hook in place, or decide to unwind.
[[gnu::noinline]] bool vblank_branch() {
  // Recorded before anything can return, so each path out has consumed this V-blank; otherwise the
  // next check would take the branch again. Several V-blanks missed in between count as one.
  g_runtime_yielded_vblank_start = g_runtime_vblank_starts;
  if (!g_frame_present_hook) return true;
  // runtime_request_present_unwind is honoured only while this flag is set, so it must bracket
  // exactly the hook call.
  g_in_frame_present_hook = 1;
  const bool quit = g_frame_present_hook();
  g_in_frame_present_hook = 0;
  if (quit) {
    g_frame_present_quit = 1;
    return true;
  }
  // Consumed here, so one request unwinds one frame and the run can go on afterwards, unlike the
  // quit flag above.
  if (g_frame_present_unwind != 0) {
    g_frame_present_unwind = 0;
    return true;
  }
  const uint32_t depth = runtime_call_stack_depth();
  const uint32_t limit = present_in_place_call_depth_limit();
  if (depth >= limit) {
    const uint64_t count = ++g_call_depth_unwinds;
    if (is_power_of_two(count)) {
      std::fprintf(stderr,
                   "runtime: present-in-place call-depth unwind depth=%u limit=%u count=%llu pc=0x%08X\n",
                   depth, limit, static_cast<unsigned long long>(count), g_cpu.R[15]);
    }
    return true;
  }
  const uint64_t used = present_in_place_stack_used();
  const uint64_t budget = present_in_place_stack_budget();
  // Returning false keeps the guest's calls on the host stack and continues in place. Reaching the
  // budget exactly already unwinds.
  if (used < budget) return false;
  const uint64_t count = ++g_host_stack_unwinds;
  if (is_power_of_two(count)) {
    std::fprintf(stderr,
                 "runtime: present-in-place host-stack unwind used=%zu budget=%zu guest_depth=%u count=%llu "
                 "pc=0x%08X\n",
                 static_cast<size_t>(used), static_cast<size_t>(budget), depth,
                 static_cast<unsigned long long>(count), g_cpu.R[15]);
  }
  return true;
}

[[gnu::noinline]] bool run_limit_due() {
  // Inside an interrupt nothing is due, but the requests stay pending and are looked at again once
  // nesting is back to 0.
  if (g_irq_nest_depth != 0) return false;
  // Armed at V-blank count 100, this does nothing while the count is 100 and ends the run at 101.
  if (g_run_end_armed && g_runtime_vblank_starts != g_run_end_vblank) {
    g_frame_present_quit = 1;
    return true;
  }
  if (g_leave_requested) {
    g_leave_requested = false;
    // A leave works once, but an armed run end must survive it, so the pending byte is rebuilt
    // rather than cleared.
    g_run_limit_pending = g_run_end_armed ? 1 : 0;
    return true;
  }
  return false;
}

[[gnu::noinline]] void break_hit() {
  const std::string path = korvane::env::text("KORVANE_BREAK_FP");
  if (path.empty()) return;
  const uint32_t records = runtime_fp_save_file(path.c_str());
  std::fprintf(stderr, "runtime_break: pc=0x%08X — instruction ring dumped to %s (%u records)\n", g_cpu.R[15],
               path.c_str(), records);
}

// Enters a pending unmasked interrupt; true when that suspended dispatch.
bool take_pending_irq(gba::GbaBus* bus) {
  // A true result means the caller must unwind without starting an instruction.
  if (bus == nullptr || !bus->io.irq_pending() || (g_cpu.cpsr & kCpsrI) != 0) return false;
  runtime_irq(g_cpu.R[15]);
  return korvane::runtime_dispatch_suspended();
}

// Lets the next instruction run and notes that it did, which the following check relies on. It
// comes after the interrupt check so that the BIOS latch follows the registers as that left them.
// The result is always false, for callers to return as their answer.
bool start_instruction(gba::GbaBus* bus, bool stop_slice) {
  g_session_instruction_started = 1;
  if (stop_slice) g_session_slice_stopped = 1;
  apply_bios_latch(bus);
  return false;
}

bool session_should_yield() {
  if (korvane::runtime_dispatch_suspended()) return true;
  gba::GbaBus* bus = g_active_bus;
  if (g_session_slice == 0) {
    // A single-instruction step: the second check of a dispatch ends it.
    if (g_session_instruction_started != 0) return korvane::runtime_suspend_dispatch();
    if (take_pending_irq(bus)) return true;
    return start_instruction(bus, true);
  }
  if (bus == nullptr) {
    if (g_session_instruction_started != 0) return korvane::runtime_suspend_dispatch();
    return start_instruction(bus, true);
  }
  // The cheap decoding test goes first; the installed test is asked only when that one cannot
  // vouch for the instruction.
  const bool safe =
      korvane::runtime_slice_quick_safe(*bus, g_cpu) || korvane::runtime_slice_safe_full(*bus, g_cpu);
  if (safe) {
    // Requiring a started instruction guarantees progress: a slice begun at or past its deadline
    // still runs one. With a deadline of 1000, a later check at cycle 1000 suspends.
    if (g_session_instruction_started != 0 &&
        (g_session_slice_stopped != 0 || g_runtime_cycles >= g_session_slice_deadline || bus->io.halted)) {
      return korvane::runtime_suspend_dispatch();
    }
    if (take_pending_irq(bus)) return true;
    return start_instruction(bus, false);
  }
  // An instruction that may reach the I/O registers runs only as the first
  // of a slice, and the slice ends after it.
  if (g_session_instruction_started != 0) return korvane::runtime_suspend_dispatch();
  if (take_pending_irq(bus)) return true;
  return start_instruction(bus, true);
}

// The decision itself; runtime_should_yield settles the inline check's word
// after it.
bool yield_decision() {
  if (g_session_execution != 0) return session_should_yield();
  gba::GbaBus* bus = g_active_bus;
  apply_bios_latch(bus);
  const uint32_t pc = g_cpu.R[15];
  if (g_runtime_force_interp_step_active == 0 && g_runtime_force_interp_hook != nullptr &&
      g_runtime_force_interp_hook(pc & ~1u, (g_cpu.cpsr & kCpsrT) != 0)) {
    return true;
  }
  if (g_frame_present_quit != 0) return true;
  if (g_run_limit_pending != 0 && run_limit_due()) return true;
  // Kept rather than returned, so that a halted CPU still reaches the V-blank branch and the
  // watchdog below.
  const bool result = bus != nullptr && bus->io.halted;
  // In an interrupt or a privileged mode the V-blank is only postponed: the two counts stay
  // different, and the first check back in user or system mode takes it.
  if (g_runtime_vblank_starts != g_runtime_yielded_vblank_start && g_irq_nest_depth == 0) {
    const uint32_t mode = g_cpu.cpsr & kModeMask;
    if ((mode == kModeUser || mode == kModeSystem) && g_yield_on_vblank.get()) return vblank_branch();
  }
  // The watchdog switch is read on the first call, while it is still
  // unknown (-1); when it is off the check costs this one test.
  if (korvane::g_runtime_idle.watchdog_on != 0) korvane::hang_watchdog_check(result);
  if (g_runtime_break_pc != 0 && g_runtime_break_pc == pc) {
    break_hit();
    return true;
  }
  return result;
}

// Whether the yield check may have anything to do besides saying no outside
// the BIOS: the inline check (translated_interface.h) calls the full one
// only while this holds.
bool yield_has_work() {
  // These tests mirror the reasons in yield_decision. A new reason to yield must be added in both
  // places, or the inline check will skip it.
  if (g_session_execution != 0 || g_runtime_force_interp_hook != nullptr) return true;
  if (g_frame_present_quit != 0 || g_run_limit_pending != 0) return true;
  const gba::GbaBus* bus = g_active_bus;
  if (bus != nullptr && bus->io.halted) return true;
  // Mode and interrupt nesting are left out on purpose of the postponed case: the word stays
  // raised until the V-blank is really taken.
  if (g_runtime_vblank_starts != g_runtime_yielded_vblank_start && g_yield_on_vblank.get()) return true;
  return korvane::g_runtime_idle.watchdog_on != 0 || g_runtime_break_pc != 0;
}

}  // namespace

// The decision runs first because it can use up requests and V-blanks; the word is then settled
// from what remains.
extern "C" bool runtime_should_yield(void) {
  const bool yield = yield_decision();
  // A clear word stays clear: nothing the decision does without work to do
  // can make work, so only a raised word is looked at again. The full check
  // that BIOS code and the interpreter make then costs nothing more.
  if (g_runtime_yield_work != 0) g_runtime_yield_work = yield_has_work() ? 1 : 0;
  return yield;
}

// Also drops every outstanding quit, unwind, run-end and leave request, so a request meant for the
// new hook has to be made after this call.
void runtime_set_frame_present_hook(std::function<bool()> hook) {
  g_frame_present_hook = std::move(hook);
  g_frame_present_quit = 0;
  g_frame_present_unwind = 0;
  g_run_limit_pending = 0;
  g_run_end_armed = false;
  g_leave_requested = false;
  korvane::g_runtime_yield.bridge_leave_requested = false;
}

// At once means the next full check in normal mode; otherwise the run ends after the next V-blank
// start, outside interrupts.
void runtime_request_run_end(bool at_once) {
  g_runtime_yield_work = 1;
  if (at_once) {
    g_frame_present_quit = 1;
    return;
  }
  // Repeated requests keep the first V-blank count; taking a new one each time could push the end
  // back indefinitely.
  if (!g_run_end_armed) {
    g_run_end_armed = true;
    g_run_end_vblank = g_runtime_vblank_starts;
  }
  g_run_limit_pending = 1;
}

// Dropped when no bridge run is active, so that it cannot linger and stop a later one.
void runtime_request_bridge_leave() {
  if (korvane::g_runtime_yield.bridge_runs != 0) korvane::g_runtime_yield.bridge_leave_requested = true;
}

// Hands out a request once; inside an interrupt it stays pending for a later call.
bool runtime_take_bridge_leave() {
  korvane::RuntimeYieldState& y = korvane::g_runtime_yield;
  if (!y.bridge_leave_requested || g_irq_nest_depth != 0) return false;
  y.bridge_leave_requested = false;
  return true;
}

// Makes one check yield without setting the quit flag, so the run can be resumed.
void runtime_request_leave() {
  g_runtime_yield_work = 1;
  g_leave_requested = true;
  g_run_limit_pending = 1;
}

void runtime_request_present_unwind() {
  if (g_in_frame_present_hook != 0) g_frame_present_unwind = 1;
}

// Stack use is measured from here, so frames above the caller are not counted. The address
// outlives its local and serves only as a number; it must not be dereferenced.
[[gnu::noinline]] void runtime_mark_present_stack_base() {
  volatile char local = 0;
  g_present_stack_base = const_cast<const char*>(&local);
}

uint32_t present_in_place_call_depth_limit() { return g_call_depth_limit.get(); }

uint64_t present_in_place_stack_budget() { return g_stack_budget.get(); }

// 0 until a base has been marked, in which case the host-stack limit cannot cause an unwind.
uint64_t present_in_place_stack_used() { return stack_used_below(g_present_stack_base); }

namespace korvane {

bool native_service_window_allowed() { return g_session_execution == 0 && g_runtime_shadow_tick == 0; }

void host_stack_guard_arm_current(uint64_t) {
  g_stack_guard_lo = nullptr;
  g_stack_guard_crit_lo = nullptr;
}

// A null guard means no limit; otherwise a position below it is over budget, the stack growing
// downwards.
bool mobile_stack_over_budget(const void* position) {
  return g_stack_guard_lo != nullptr && position < g_stack_guard_lo;
}

bool host_stack_critically_low(const void* position) {
  return g_stack_guard_crit_lo != nullptr && position < g_stack_guard_crit_lo;
}

int mobile_run_with_stack(int (*main_fn)(int, char**), int argc, char** argv, uint64_t) {
  return main_fn(argc, argv);
}

bool mobile_prepare_process(const std::vector<std::string>&) { return false; }

namespace {

// The default vouches for nothing, so an instruction the quick test rejects runs alone in its
// slice.
bool slice_unsafe(const gba::GbaBus&, const ArmCpuState&) { return false; }

RuntimeSliceSafeTest g_slice_safe_test = &slice_unsafe;

}  // namespace

bool runtime_slice_safe_full(const gba::GbaBus& bus, const ArmCpuState& cpu) {
  return g_slice_safe_test(bus, cpu);
}

// Null restores the default, which keeps the pointer callable without a test.
void runtime_set_slice_safe_test(RuntimeSliceSafeTest test) {
  g_slice_safe_test = test != nullptr ? test : &slice_unsafe;
}

// Judges the next instruction from its encoding alone: Thumb code in the cartridge or ARM code in
// IWRAM. False does not mean unsafe, only that the full test must decide.
bool runtime_slice_quick_safe(const gba::GbaBus& bus, const ArmCpuState& cpu) {
  const uint32_t pc = cpu.R[15];
  if ((cpu.cpsr & kCpsrT) != 0) {
    if (!korvane::base::in_cartridge(pc) || (pc & 1) != 0 || bus.rom == nullptr) return false;
    const uint32_t offset = pc & korvane::base::kCartridgeMask;
    // Both bytes must lie inside the ROM: with a size of 0x100, offset 0xFE passes and 0x100
    // fails. The sum is 64-bit so it cannot wrap.
    if (bus.rom_size < uint64_t{offset} + 2) return false;
    const uint16_t h = static_cast<uint16_t>(bus.rom[offset] | (bus.rom[offset + 1] << 8));
    // Accepts register and immediate arithmetic, branches and the BL halves, and leaves out loads,
    // stores and SWI. So 0x2005 (MOV) and 0xD1FE (BNE) pass, while 0x6808 (LDR) and 0xDF05 (SWI)
    // do not.
    return h < 0x4800 || h >= 0xF000 || (h >= 0xE000 && h <= 0xE7FF) || (h >= 0xD000 && h <= 0xDDFF);
  }
  if (!korvane::base::kIwramPage.contains(pc) || (pc & 3) != 0) return false;
  const uint32_t off = pc & korvane::base::kIwramMask;
  const uint32_t w =
      static_cast<uint32_t>(bus.iwram[off]) | (static_cast<uint32_t>(bus.iwram[off + 1]) << 8) |
      (static_cast<uint32_t>(bus.iwram[off + 2]) << 16) | (static_cast<uint32_t>(bus.iwram[off + 3]) << 24);
  if ((w >> 28) == 0xF) return false;
  // Bits 27 to 25 give the instruction class. 0xE3A00001 (MOV) gives 1 and 0xEAFFFFFE (B) gives 5,
  // and both have 1 in their low two bits.
  const uint32_t op = (w >> 25) & 7;
  if ((op & 3) == 1) return true;  // bits 26,25 = 0,1: data processing immediate, branch
  // Register data processing never has bits 7 and 4 both set; that pattern marks multiplies, swaps
  // and halfword transfers. 0xE0810002 (ADD) passes, 0xE1D100B0 (LDRH) does not.
  if (op == 0 && !((w & 0x80) != 0 && (w & 0x10) != 0)) return true;
  return false;
}

// The work word starts raised so that the first inline check looks for itself. The installed slice
// test and the cached environment switches are left as they are.
void runtime_yield_reset_for_tests() {
  g_runtime_yield = {};
  g_runtime_hooks.frame_present_hook = nullptr;
  g_runtime_break_pc = 0;
  g_runtime_yield_work = 1;
}

}  // namespace korvane
