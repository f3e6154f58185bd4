// Idle-loop elision, the hang watchdog and the profilers that sit beside the
// cycle accounting.
//
// - Idle elision: translated code calls runtime_idle_backedge at the head of
//   a backward loop once the branch is charged (the entry point is declared
//   in runtime_iface/translated_interface.h). A loop seen to change nothing
//   between visits (same registers, no disturbance but an optional V-count
//   read, the same cycles per iteration) is fast-forwarded to just before the
//   next device event, so busy-waiting costs no host time.
// - The hang watchdog: asked by the yield check; when the guest has not
//   halted for several seconds it writes one report of the machine state and
//   the recent traces.
// - The PC sampler thread, the scanline timer of the phase profiler and the
//   cycle probe, each switched on by its environment variable.
//
// Everything but the sampler thread runs on the guest thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "runtime/runtime_state.h"
#include "runtime_iface/translated_interface.h"

// runtime_idle_backedge belongs to the translated-code interface
// (runtime_iface/translated_interface.h).
extern "C" {

// The phase profiler's timing of the scanline renderer, switched at
// start-up. The idle-elision switch, g_idle_elision_on, is read by
// translated code and declared with the interface.
extern uint8_t g_phase_prof;

}  // extern "C"

// The idle-elision state lives in korvane::g_runtime_idle
// (runtime/runtime_state.h); IdleSite is defined there too.

// Skip operations, loop iterations and cycles skipped.
inline constexpr uint64_t& g_idle_confirmed_sites = korvane::g_runtime_idle.confirmed_sites;
inline constexpr uint64_t& g_idle_skipped_iters = korvane::g_runtime_idle.skipped_iters;
inline constexpr uint64_t& g_idle_skipped_cycles = korvane::g_runtime_idle.skipped_cycles;
// Skips taken at V-count spin sites; cleared by a timing restore.
inline constexpr uint64_t& g_vcount_spin_progress = korvane::g_runtime_idle.vcount_spin_progress;
// The scanline renderer's calls and time while g_phase_prof is set.
inline constexpr uint64_t& g_prof_scanline_count = korvane::g_runtime_idle.prof_scanline_count;
inline constexpr uint64_t& g_prof_scanline_ns = korvane::g_runtime_idle.prof_scanline_ns;

inline constexpr korvane::IdleSiteTable& g_idle_sites = korvane::g_runtime_idle.sites;

namespace korvane {

// Set while the PC sampler runs.
extern std::atomic<bool> g_sampling;

// One cycle-probe point: `kind` is "tick", "dma_steal", "irq_wake" or
// "resync"; `charged` cycles are about to be added to g_runtime_cycles.
void cycle_probe(const char* kind, uint32_t charged);
// One timed call of the scanline renderer, while g_phase_prof is set.
void phase_prof_note_scanline(uint64_t elapsed_ns);
// Deletes every idle-loop site record.
void idle_forget_sites();

// Starts the sampler thread once; its stop and exit histogram are registered
// as an exit handler.
void start_sampler();
void sampler_loop();
// Prints the PC histogram, hottest 30 addresses, under `label`.
void dump_sample_hist(const char* label);

// The watchdog step of the yield check; `halted` is the CPU's halted flag.
void hang_watchdog_check(bool halted);
// The threshold in seconds (KORVANE_HANG_SECONDS, 4 when unset or below 1).
int64_t hang_watchdog_threshold_seconds();
// The hang report: standard error, "hang_dump.log", "hang_fp_tail.csv" and
// "hang_trace.csv" in the working directory. Nothing without a bound bus.
void dump_hang_state(const char* reason);

// The "[idle] elided ..." line when anything was skipped.
void idle_exit_report();
// The "[phase] render_scanline: ..." line.
void phase_exit_report();

// Tests only: the idle group back to its start value (sites and counters
// cleared, the watchdog's and probe's settings read again on next use) and
// the idle-elision switch read again.
void idle_reset_for_tests();

}  // namespace korvane
