// What the runtime uses of the self-heal overlay loader: run an installed
// overlay function, ask for a compile, and read the loader's counters.
//
// The function key of a guest function is (pc with bit 0 clear) * 2 + thumb.
//
// The loader that compiles, caches and loads overlays is not part of this
// build yet. Until it is, these answer as a loader that is off, except for
// functions a test installs with overlay_install_for_tests: while any is
// installed the stand-in counts as active and runs them as the loader would.
#pragma once

#include <cstdint>

#include "runtime/runtime_dispatch.h"

extern "C" {

// Runs the overlay function installed for (pc, thumb), counting the call for
// it and for the loader, and returns 1; returns 0 and does nothing when the
// loader is off, nothing is installed for the key, or the entry has no
// function.
int overlay_try_dispatch(uint32_t pc, int thumb);

}  // extern "C"

namespace korvane {

// True when an overlay is installed for the key (or, in the real loader, was
// compiled at once); false when the loader is off.
bool overlay_request_compile(uint32_t pc, bool thumb);
// True when an overlay is installed for the key, storing its call count
// through calls (may be null); false otherwise, *calls untouched.
bool overlay_query(uint32_t pc, bool thumb, uint64_t* calls);
// Installed overlays, overlay calls, compiles in flight, failed compiles;
// each pointer may be null.
void overlay_counters(uint64_t* installed, uint64_t* calls, uint64_t* in_flight, uint64_t* failed);
// True when the loader was active at any time in the process.
bool overlay_was_enabled();
// Nanoseconds the game thread has spent compiling overlays; 0 while no
// loader compiles (the audio probe line shows it).
uint64_t overlay_game_thread_compile_ns();

// Tests only: installs function (which may be null, an entry without a
// native function) for (pc, thumb); false when the small table is full.
bool overlay_install_for_tests(uint32_t pc, bool thumb, RuntimeNativeFn function);
// Tests only: empties the table, zeroes the counters and forgets that the
// loader was ever active.
void overlay_reset_for_tests();

}  // namespace korvane
