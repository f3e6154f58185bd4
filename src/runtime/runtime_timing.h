// Cycle accounting and device scheduling.
//
// Guest time is one 64-bit counter, 16,777,216 cycles per second. Translated
// code charges each instruction with the inline runtime_charge
// (translated_interface.h): while the charge leaves budget above the charge
// floor it only counts, and otherwise it calls runtime_charge_service, which
// is runtime_tick but for the host-service count. The devices of the bound
// machine (sound, timers, serial port, video) are not advanced on every
// charge: charged cycles pile up as pending cycles until the nearest device
// event (the event horizon, read from the machine's scheduler and kept as a
// budget that each charge spends), and then advance in one batch that the
// machine (gba::Machine::advance) cuts into slices at every device event, so
// each device sees its events exactly when they fall. After
// each charge the DMA stall is taken, a halted CPU wakes when an enabled
// interrupt is requested, and a pending unmasked interrupt is entered.
//
// The charge floor is 0 only while a charge has nothing to do but count:
// every inline charge that goes out of line (runtime_charge_service) sets it
// again from what it finds, and anything that may give a charge more to do
// raises it first (the machine's interrupt, halt and DMA changes through the
// listener installed in the machine, everything else through
// runtime_recheck_attention). runtime_tick leaves it alone.
//
// Two special modes: session execution, in which the multiplayer session
// schedules devices itself and charges only count; and shadow ticking, in
// which charges go to a separate counter and nothing else happens.
//
// Everything here belongs to the guest thread and takes no lock. Names that
// translated code uses have C linkage.
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/runtime_state.h"
#include "runtime_iface/arm_cpu_state.h"
#include "runtime_iface/runtime_wait_table.h"
#include "runtime_iface/translated_interface.h"

namespace gba {
class GbaBus;
class GbaIo;
class GbaPpu;
class Machine;
}  // namespace gba

// The timing state lives in korvane::g_runtime_timing and the session state
// in korvane::g_runtime_session (runtime/runtime_state.h); the names below are
// the program's names for their fields. g_runtime_cycles and runtime_tick
// belong to the translated-code interface (runtime_iface/translated_interface.h);
// g_runtime_vblank_starts lives beside it
// (runtime_iface.h).

// Cycles charged but not yet given to the devices.
inline constexpr uint64_t& g_pending_cycles = g_runtime_pending_cycles;
// Cycles left before the nearest device event as of the last
// resynchronisation; every charge subtracts from it.
inline constexpr int64_t& g_event_budget = g_runtime_event_budget;
// The V-blank count at which the yield check last took its V-blank branch.
inline constexpr uint64_t& g_runtime_yielded_vblank_start = korvane::g_runtime_timing.yielded_vblank_start;
// Every charge is divided by 2 to this power (at most 8), the remainder kept
// in the carry so that no cycle is lost.
inline constexpr uint32_t& g_runtime_cycle_discount_shift = korvane::g_runtime_timing.cycle_discount_shift;
inline constexpr uint32_t& g_cycle_discount_carry = korvane::g_runtime_timing.cycle_discount_carry;
// Set while tick_devices runs.
inline constexpr uint8_t& g_in_device_tick = korvane::g_runtime_timing.in_device_tick;
// Bumped by every full timing restore.
inline constexpr uint64_t& g_runtime_state_epoch = korvane::g_runtime_timing.state_epoch;
// What shadow ticking charged (g_runtime_shadow_tick below).
inline constexpr uint64_t& g_runtime_shadow_cycles = korvane::g_runtime_timing.shadow_cycles;
// Multiplayer session execution and its slice state.
inline constexpr uint8_t& g_session_execution = korvane::g_runtime_session.execution;
inline constexpr uint8_t& g_session_slice = korvane::g_runtime_session.slice;
inline constexpr uint64_t& g_session_slice_deadline = korvane::g_runtime_session.slice_deadline;
inline constexpr uint8_t& g_session_slice_stopped = korvane::g_runtime_session.slice_stopped;
inline constexpr uint8_t& g_session_instruction_started = korvane::g_runtime_session.instruction_started;
// Charges counted for the host-service hook.
inline constexpr uint32_t& g_service_tick_divider = korvane::g_runtime_timing.service_tick_divider;
// Who is charging, for the cycle probe: "gen", "finterp" or "bridge".
inline constexpr const char*& g_tick_ctx = korvane::g_runtime_timing.tick_ctx;

extern "C" {

// Translated code tests these two itself, so they keep C linkage.
// Shadow ticking: while set, charges go, raw, to g_runtime_shadow_cycles.
extern uint32_t g_runtime_shadow_tick;
// 1 while session execution is off.
extern uint32_t g_runtime_native_region_context;

// Advances the devices by the pending cycles (normal mode, machine bound).
void runtime_mmio_catch_up(void);
// Takes the DMA stall and sets the event budget (normal mode, machine bound).
void runtime_resync_horizon(void);

}  // extern "C"

// Hooks, empty by default. The frame-start hook runs when the video unit
// wraps to a new frame, the V-blank input hook at each V-blank start, the
// host-service hook at most every 16,384 charges and 8 ms.
inline constexpr std::function<void()>& g_frame_start_hook = korvane::g_runtime_hooks.frame_start_hook;
inline constexpr std::function<void()>& g_vblank_input_hook = korvane::g_runtime_hooks.vblank_input_hook;
inline constexpr std::function<void()>& g_host_service_hook = korvane::g_runtime_hooks.host_service_hook;
// Install (or clear, with an empty function) a hook.
void runtime_set_frame_start_hook(std::function<void()> hook);
void runtime_set_vblank_input_hook(std::function<void()> hook);
void runtime_set_host_service_hook(std::function<void()> hook);

// Private-memory admission of the multiplayer session.
inline constexpr const void*& g_session_private_memory_owner =
    korvane::g_runtime_session.private_memory_owner;
inline constexpr uint64_t& g_session_private_memory_deadline =
    korvane::g_runtime_session.private_memory_deadline;
inline constexpr bool (*&g_session_private_memory_owner_check)(const void* owner, const gba::GbaBus& bus) =
    korvane::g_runtime_session.private_memory_owner_check;

// A run of translated code on a private copy of the register file and wait
// table, settled in one go at its end.
struct RuntimeNativeRegion {
  ArmCpuState cpu{};
  RuntimeWaitTable waits{};
  // The bus the run was admitted on; null once settled.
  gba::GbaBus* bus = nullptr;
  uint64_t start_cycles = 0;
  // Cycles admitted, and cycles the run charged.
  uint32_t budget = 0;
  uint32_t cycles = 0;
  uint32_t instructions = 0;
  // When set, the settlement hands this access context to the bus.
  bool sets_access_context = false;
  uint32_t access_pc = 0;
  bool access_thumb = false;
  bool access_bios_readable = false;

  // Settles the run through runtime_native_region_end.
  void commit();
};

extern "C" {

// Nothing in the program runs native regions: begin admits none and the
// count is 0.
RuntimeNativeRegion* runtime_native_region_begin(RuntimeNativeRegion* region, uint32_t instructions,
                                                 uint32_t pc, uint32_t thumb);
void runtime_native_region_end(RuntimeNativeRegion* region);
uint32_t runtime_native_region_instruction_count(void);

}  // extern "C"

namespace korvane {

class Console;

// The restorable timing state, fields in this order.
struct RuntimeTimingContext {
  uint64_t cycles = 0;                // g_runtime_cycles
  uint64_t vblank_starts = 0;         // g_runtime_vblank_starts
  uint64_t yielded_vblank_start = 0;  // g_runtime_yielded_vblank_start
  uint64_t pending_cycles = 0;        // g_pending_cycles
  int64_t event_budget = 0;           // g_event_budget
  uint32_t cycle_discount_shift = 0;  // g_runtime_cycle_discount_shift
  uint32_t cycle_discount_carry = 0;  // g_cycle_discount_carry
};

void runtime_capture_timing_context(RuntimeTimingContext& out);
// The first five fields only.
void runtime_restore_timing_values(const RuntimeTimingContext& ctx);
// All seven, forgetting what was derived from the old timeline, is part of
// reloading a console's state (runtime/runtime_bind.h).

// Advances the machine's devices by n cycles (gba::Machine::advance) with the
// runtime's part at each frame boundary: the V-blank count, the V-blank input
// and frame-start hooks, the phase profiler's line timing.
void tick_devices(gba::Machine& machine, uint64_t n);
// The same for the machine that bus and ppu make up; nothing when they are
// not one machine's.
void tick_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, uint64_t n);

// A halted CPU wakes once any enabled interrupt is requested (IE & IF not
// zero), whatever IME and CPSR.I say; both the cycle accounting and the
// frame loop's halted path go by this.
bool runtime_halt_wake_due(const gba::GbaIo& io);

// One charge of a halted CPU's wait on the bound machine, at most `limit`
// (at least 1) cycles; returns the cycles charged. Waiting is charging the
// distance to the nearest device event again and again until the CPU
// wakes; this charge may cover several of those at once, ending where the
// machine says the CPU may wake (gba::Machine::halted_wait), and it leaves
// everything as those charges would: the clock, the pending cycles, the
// budget, the devices and the idle detector's count of device advances. It
// does so only in the common case of runtime_tick with nothing pending and
// the budget where the machine's schedule puts it, and otherwise charges
// the distance to the nearest event.
uint32_t runtime_halted_charge(gba::Machine& machine, uint32_t limit);

// Session execution and its slices.
void runtime_session_execution(bool on);
void runtime_session_begin_instruction();
void runtime_session_begin_slice(uint64_t deadline);
// Notice of a RAM dispatch in a session machine: unwinds with
// RuntimeDispatchYield when the slice has already started an instruction.
void runtime_session_ram_dispatch_boundary(uint32_t pc);
void runtime_session_private_memory_owner(const void* owner, uint64_t deadline,
                                          bool (*check)(const void* owner, const gba::GbaBus& bus));
void runtime_session_tick_devices(uint32_t cycles);
// Advances another console's devices under its own timing; false (and
// nothing done) unless it is safe and the cycles stop short of its next video
// event. Leaves that console bound.
bool runtime_session_tick_owned_devices(Console& console, uint32_t pc, uint32_t cycles);
bool runtime_session_private_memory_begin(RuntimeNativeRegion& region, uint32_t budget);
void runtime_session_private_memory_end(RuntimeNativeRegion& region);

// Sends the inline charge and the inline yield check out of line once, so
// that they look again at what they may skip. Whoever changes one of their
// inputs outside the runtime's own paths calls it: the shadow-tick flag, a
// halted CPU, the V-blank the yield check last took, the quit flag, the break
// address, the force-interpretation hook, the machine binding. The machine's
// interrupt, halt and DMA-stall changes reach it through the listener every
// console installs in its machine (gba::GbaIo::attention_listener).
void runtime_recheck_attention();

// Tests only: the timing and session groups back to their start values,
// with the clock, the pending cycles, the event budget, the V-blank count,
// the halt-wake flag, the shadow-tick flag and the native-region flag; the
// frame-start, V-blank input and host-service hooks cleared.
void runtime_timing_reset_for_tests();

}  // namespace korvane
