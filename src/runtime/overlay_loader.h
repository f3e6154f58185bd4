// What the runtime uses of the self-heal overlay loader: run an installed
// overlay function, ask for a compile, and read the loader's counters.
//
// The function key of a guest function is (pc with bit 0 clear) * 2 + thumb.
//
// The loader itself sits above the runtime (it needs the translator to
// build overlays), so the runtime reaches it through one table of function
// pointers that the loader installs when it starts and removes when it
// shuts down. With no table installed every answer is that of a loader that
// is off.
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

// True when an overlay is installed for the key, or was compiled and
// installed at once; false when the loader is off.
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

// The loader's side of the functions above. Every entry must be set.
struct OverlayLoaderTable {
  int (*try_dispatch)(uint32_t pc, int thumb);
  bool (*request_compile)(uint32_t pc, bool thumb);
  bool (*query)(uint32_t pc, bool thumb, uint64_t* calls);
  void (*counters)(uint64_t* installed, uint64_t* calls, uint64_t* in_flight, uint64_t* failed);
  bool (*was_enabled)();
};

// Installs the loader's table (it must outlive its installation); null
// removes it. Game thread only, never while guest code runs.
void overlay_loader_install_table(const OverlayLoaderTable* table);

}  // namespace korvane
