/*
 * Runs and counts test functions through a fixed table reached by the runtime's overlay loader
 * hooks. An install fills or reuses a slot and hands kTable to the runtime; dispatch then looks
 * the slot up by key, counts the call and runs the function. The slots and counters are global, so
 * they last until a reset.
 */
#include "overlay_test_table.h"

namespace korvane {
namespace {

constexpr uint32_t kMaxOverlays = 16;

struct OverlaySlot {
  uint64_t key;
  RuntimeNativeFn function;
  uint64_t calls;
};

OverlaySlot g_overlays[kMaxOverlays]{};
uint32_t g_overlay_count = 0;
uint64_t g_overlay_calls = 0;

// Bit 0 of pc is dropped and the mode takes its place in a doubled key: pc 0x101 in Thumb gives
// 0x201, in ARM 0x200. The 64-bit type keeps the doubling from overflowing.
uint64_t function_key(uint32_t pc, bool thumb) { return uint64_t{pc & ~1u} * 2 + (thumb ? 1 : 0); }

OverlaySlot* find(uint32_t pc, bool thumb) {
  const uint64_t key = function_key(pc, thumb);
  for (uint32_t i = 0; i < g_overlay_count; ++i)
    if (g_overlays[i].key == key) return &g_overlays[i];
  return nullptr;
}

int try_dispatch(uint32_t pc, int thumb) {
  OverlaySlot* slot = find(pc, thumb != 0);
  if (!slot || !slot->function) return 0;
  ++slot->calls;
  ++g_overlay_calls;
  slot->function();
  return 1;
}

// With no compiler behind it, only what is installed already counts.
bool request_compile(uint32_t pc, bool thumb) { return find(pc, thumb) != nullptr; }

bool query(uint32_t pc, bool thumb, uint64_t* calls) {
  const OverlaySlot* slot = find(pc, thumb);
  if (!slot) return false;
  if (calls) *calls = slot->calls;
  return true;
}

void counters(uint64_t* installed, uint64_t* calls, uint64_t* in_flight, uint64_t* failed) {
  if (installed) *installed = g_overlay_count;
  if (calls) *calls = g_overlay_calls;
  if (in_flight) *in_flight = 0;
  if (failed) *failed = 0;
}

bool was_enabled() { return true; }

const OverlayLoaderTable kTable = {try_dispatch, request_compile, query, counters, was_enabled};

}  // namespace

bool overlay_install_for_tests(uint32_t pc, bool thumb, RuntimeNativeFn function) {
  OverlaySlot* slot = find(pc, thumb);
  if (!slot) {
    if (g_overlay_count == kMaxOverlays) return false;
    slot = &g_overlays[g_overlay_count++];
    *slot = OverlaySlot{function_key(pc, thumb), nullptr, 0};
  }
  // Reinstalling a key swaps the function but keeps the slot's call count.
  slot->function = function;
  overlay_loader_install_table(&kTable);
  return true;
}

void overlay_reset_for_tests() {
  for (OverlaySlot& slot : g_overlays) slot = OverlaySlot{};
  g_overlay_count = 0;
  g_overlay_calls = 0;
  overlay_loader_install_table(nullptr);
}

}  // namespace korvane
