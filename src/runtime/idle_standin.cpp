// Stand-ins for the idle elision and profiler pieces declared in
// runtime_idle.h, until those are built: nothing is printed or timed and no
// thread is started.
#include "runtime/runtime_idle.h"

extern "C" {

uint64_t g_vcount_spin_progress = 0;
uint8_t g_phase_prof = 0;

}  // extern "C"

namespace korvane {

std::atomic<bool> g_sampling{false};

void cycle_probe(const char*, uint32_t) {}

void phase_prof_note_scanline(uint64_t) {}

void idle_forget_sites() {}

void start_sampler() {
  // The flag is what the rest of the runtime sees of a running sampler;
  // keeping it honest keeps the one-sampler rule testable.
  g_sampling.exchange(true);
}

}  // namespace korvane
