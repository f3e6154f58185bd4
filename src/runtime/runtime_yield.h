// The yield check translated code makes before every guest instruction, after
// storing the instruction's address in R15: true makes the translated
// function return at once, so control falls back through the host calls to
// whoever dispatched it, which dispatches R15 again later.
//
// It is also where the frame boundary is handled. With a frame-present hook
// installed, the first User- or System-mode instruction after a V-blank start
// runs the hook (presentation, audio, pacing) right here on the guest's host
// stack and then lets the guest carry on in place; guest code is unwound only
// when the hook asks for it or the guest call depth or the host stack used
// since the frame loop's base grow too large.
//
// Everything here belongs to the guest thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/runtime_state.h"
#include "runtime_iface/arm_cpu_state.h"
#include "runtime_iface/translated_interface.h"

namespace gba {
class GbaBus;
}

// runtime_should_yield and the break address g_runtime_break_pc are part of
// the translated-code interface (runtime_iface/translated_interface.h).
extern "C" {

// Set while a forced interpreter step asks the yield check, so that an
// address the force-interpretation hook claims does not make the step yield
// to itself. Cleared by a context restore.
extern uint8_t g_runtime_force_interp_step_active;

}  // extern "C"

// The rest of the yield state lives in korvane::g_runtime_yield and the hook
// in korvane::g_runtime_hooks (runtime/runtime_state.h).

// Set while the frame-present hook runs; the one-shot unwind request made
// from inside it; the sticky quit flag its true result sets.
inline constexpr uint8_t& g_in_frame_present_hook = korvane::g_runtime_yield.in_frame_present_hook;
inline constexpr uint8_t& g_frame_present_unwind = korvane::g_runtime_yield.frame_present_unwind;
inline constexpr uint8_t& g_frame_present_quit = korvane::g_runtime_yield.frame_present_quit;

// The host stack address the frame loop recorded; null until then.
inline constexpr const void*& g_present_stack_base = korvane::g_runtime_yield.present_stack_base;

// Empty by default. Returning true ends the run.
inline constexpr std::function<bool()>& g_frame_present_hook = korvane::g_runtime_hooks.frame_present_hook;

// Installs the hook (the old one is destroyed) and clears the quit and
// unwind flags.
void runtime_set_frame_present_hook(std::function<bool()> hook);
// Only inside the hook: unwind guest code once the hook returns.
void runtime_request_present_unwind();
// The frame loop calls this before it dispatches guest code.
void runtime_mark_present_stack_base();

// Run limits that hold whatever the guest is doing. The V-blank branch ends
// a frame-limited run only in User or System mode outside interrupts; a
// guest that stays in a BIOS call, a handler or another mode would never
// give control back. The run calls these from its frame-start hook:
//  - runtime_request_run_end(false) once the limit is reached: the next
//    yield check outside interrupts after the following V-blank quits, in
//    any mode, where the V-blank branch would have quit;
//  - runtime_request_run_end(true) a frame later: every yield check quits,
//    and interrupt handlers stop taking steps;
//  - runtime_request_leave(): the next yield check outside interrupts
//    returns true once, so a step limit can count a step that never ends.
// Quitting sets the same sticky flag as the present hook's quit;
// runtime_set_frame_present_hook clears all of them.
void runtime_request_run_end(bool at_once);
void runtime_request_leave();
// At a frame start, for the loop's work there (the frame limit, the
// frame's replayed or demo keys): an interpreter-bridge run in progress
// ends before its next instruction outside interrupts, where an
// interpreted run comes back to the loop after the step that crossed the
// frame start. Translated code does not look at it: it keeps running to its
// own frame boundary. Without a bridge run in progress this does nothing.
void runtime_request_bridge_leave();
// For the bridge: whether the leave is due now; a due leave is taken.
bool runtime_take_bridge_leave();
// Guest call depth at which a present unwinds (KORVANE_PRESENT_IN_PLACE_CALL_DEPTH).
uint32_t present_in_place_call_depth_limit();
// Host-stack budget in bytes (KORVANE_PRESENT_IN_PLACE_STACK_KB).
uint64_t present_in_place_stack_budget();
// Host stack used below the recorded base; 0 without a base.
uint64_t present_in_place_stack_used();

namespace korvane {

// True when neither session execution nor shadow ticking is on.
bool native_service_window_allowed();

// Host-stack guard of the mobile platform layer; never armed here.
void host_stack_guard_arm_current(uint64_t size);
bool mobile_stack_over_budget(const void* position);
bool host_stack_critically_low(const void* position);
int mobile_run_with_stack(int (*main_fn)(int, char**), int argc, char** argv, uint64_t stack_size);
bool mobile_prepare_process(const std::vector<std::string>& args);

// Whether the instruction at R15 may run inside a multiplayer scheduling
// slice without the other machines being brought up to date. The test itself
// belongs to the multiplayer session, a layer above this one, which installs
// it (korvane::multiplayer_install_slice_safety, multiplayer/slice_safety.h)
// before it builds its first session; until then the answer is false, so
// every instruction the yield check's quick test does not accept ends the
// slice.
using RuntimeSliceSafeTest = bool (*)(const gba::GbaBus& bus, const ArmCpuState& cpu);
bool runtime_slice_safe_full(const gba::GbaBus& bus, const ArmCpuState& cpu);
// Installs the test runtime_slice_safe_full asks; null puts back the
// conservative answer.
void runtime_set_slice_safe_test(RuntimeSliceSafeTest test);

// The yield check's quick slice-safe test of the instruction at R15.
bool runtime_slice_quick_safe(const gba::GbaBus& bus, const ArmCpuState& cpu);

// Tests only: the yield group back to its start value, the frame-present
// hook and the break address cleared.
void runtime_yield_reset_for_tests();

}  // namespace korvane
