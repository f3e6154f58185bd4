// A small overlay loader for the runtime's own tests, installed through the
// runtime's loader seam: up to 16 functions by key, run and counted as the
// real loader would. Installed by the first overlay_install_for_tests and
// removed by overlay_reset_for_tests.
#pragma once

#include <cstdint>

#include "runtime/overlay_loader.h"

namespace korvane {

// Installs function (which may be null, an entry without a native function)
// for (pc, thumb); false when the small table is full.
bool overlay_install_for_tests(uint32_t pc, bool thumb, RuntimeNativeFn function);
// Empties the table, zeroes the counters and removes it from the runtime.
void overlay_reset_for_tests();

}  // namespace korvane
