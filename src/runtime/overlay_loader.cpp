// The runtime's seam to the overlay loader: each call goes to the installed
// table, or answers as a loader that is off.
#include "runtime/overlay_loader.h"

namespace {

// Read on every dispatch that reaches the overlay stage; written only by
// the game thread between runs of guest code.
constinit const korvane::OverlayLoaderTable* g_table = nullptr;

}  // namespace

extern "C" int overlay_try_dispatch(uint32_t pc, int thumb) {
  const korvane::OverlayLoaderTable* table = g_table;
  return table ? table->try_dispatch(pc, thumb) : 0;
}

namespace korvane {

bool overlay_request_compile(uint32_t pc, bool thumb) {
  return g_table ? g_table->request_compile(pc, thumb) : false;
}

bool overlay_query(uint32_t pc, bool thumb, uint64_t* calls) {
  return g_table ? g_table->query(pc, thumb, calls) : false;
}

void overlay_counters(uint64_t* installed, uint64_t* calls, uint64_t* in_flight, uint64_t* failed) {
  if (g_table) {
    g_table->counters(installed, calls, in_flight, failed);
    return;
  }
  if (installed) *installed = 0;
  if (calls) *calls = 0;
  if (in_flight) *in_flight = 0;
  if (failed) *failed = 0;
}

bool overlay_was_enabled() { return g_table ? g_table->was_enabled() : false; }

// The loader compiles on its worker thread only and does not measure the
// game thread, so this stays 0 with or without a loader.
uint64_t overlay_game_thread_compile_ns() { return 0; }

void overlay_loader_install_table(const OverlayLoaderTable* table) { g_table = table; }

}  // namespace korvane
