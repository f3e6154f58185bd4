// Stand-in for the yield check until the full decision (frame boundary,
// present-in-place, multiplayer slices, break address) is built: with none of
// those rules in play the single-machine check answers with the halted flag,
// so a halted CPU leaves translated code and the frame loop advances the
// devices until an interrupt wakes it.
#include "gba/gba_bus.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_yield.h"

extern "C" {

uint8_t g_runtime_force_interp_step_active = 0;

bool runtime_should_yield(void) { return g_active_bus != nullptr && g_active_bus->io.halted; }

}  // extern "C"
