// The parts of idle elision and the profilers that cycle accounting and the
// bus bridge call into: the cycle probe, the scanline timer of the phase
// profiler, forgetting idle-loop sites and starting the PC sampler.
//
// This build carries only their stand-ins (idle_standin.cpp): the probe
// prints nothing, the phase profiler is off, there are no idle sites to
// forget, and starting the sampler only sets its running flag.
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {

// Skips taken at V-count spin sites; cleared by a timing restore.
extern uint64_t g_vcount_spin_progress;
// Nonzero while the phase profiler times the scanline renderer.
extern uint8_t g_phase_prof;

}  // extern "C"

namespace korvane {

// Set while the PC sampler runs; only ever set by start_sampler.
extern std::atomic<bool> g_sampling;

// One cycle-probe point: `kind` is "tick", "dma_steal", "irq_wake" or
// "resync"; `charged` cycles are about to be added to g_runtime_cycles.
void cycle_probe(const char* kind, uint32_t charged);
// One timed call of the scanline renderer, while g_phase_prof is set.
void phase_prof_note_scanline(uint64_t elapsed_ns);
// Deletes every idle-loop site record.
void idle_forget_sites();
// Starts the sampler thread unless g_sampling was already set.
void start_sampler();

}  // namespace korvane
