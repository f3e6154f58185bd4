// Stand-in for the self-heal overlay loader until the overlay compiler and
// its cache exist. Nothing in the program installs overlays; tests install a
// few to drive the overlay stage of dispatch.
#include "runtime/overlay_loader.h"

namespace {

constexpr uint32_t kMaxOverlays = 16;

struct OverlaySlot {
  uint64_t key;
  RuntimeNativeFn function;
  uint64_t calls;
};

constinit OverlaySlot g_overlays[kMaxOverlays]{};
constinit uint32_t g_overlay_count = 0;
constinit uint64_t g_overlay_calls = 0;
constinit bool g_was_enabled = false;

uint64_t function_key(uint32_t pc, bool thumb) { return uint64_t{pc & ~1u} * 2 + (thumb ? 1 : 0); }

// Active exactly while a test has something installed.
bool loader_active() { return g_overlay_count != 0; }

OverlaySlot* find(uint32_t pc, bool thumb) {
  const uint64_t key = function_key(pc, thumb);
  for (uint32_t i = 0; i < g_overlay_count; ++i)
    if (g_overlays[i].key == key) return &g_overlays[i];
  return nullptr;
}

}  // namespace

extern "C" int overlay_try_dispatch(uint32_t pc, int thumb) {
  if (!loader_active()) return 0;
  OverlaySlot* slot = find(pc, thumb != 0);
  if (!slot || !slot->function) return 0;
  ++slot->calls;
  ++g_overlay_calls;
  slot->function();
  return 1;
}

namespace korvane {

bool overlay_request_compile(uint32_t pc, bool thumb) {
  if (!loader_active()) return false;
  // With no compiler behind it, only what is installed already counts.
  return find(pc, thumb) != nullptr;
}

bool overlay_query(uint32_t pc, bool thumb, uint64_t* calls) {
  const OverlaySlot* slot = loader_active() ? find(pc, thumb) : nullptr;
  if (!slot) return false;
  if (calls) *calls = slot->calls;
  return true;
}

void overlay_counters(uint64_t* installed, uint64_t* calls, uint64_t* in_flight, uint64_t* failed) {
  if (installed) *installed = g_overlay_count;
  if (calls) *calls = g_overlay_calls;
  if (in_flight) *in_flight = 0;
  if (failed) *failed = 0;
}

bool overlay_was_enabled() { return g_was_enabled; }

uint64_t overlay_game_thread_compile_ns() { return 0; }

bool overlay_install_for_tests(uint32_t pc, bool thumb, RuntimeNativeFn function) {
  OverlaySlot* slot = find(pc, thumb);
  if (!slot) {
    if (g_overlay_count == kMaxOverlays) return false;
    slot = &g_overlays[g_overlay_count++];
    *slot = OverlaySlot{function_key(pc, thumb), nullptr, 0};
  }
  slot->function = function;
  g_was_enabled = true;
  return true;
}

void overlay_reset_for_tests() {
  for (OverlaySlot& slot : g_overlays) slot = OverlaySlot{};
  g_overlay_count = 0;
  g_overlay_calls = 0;
  g_was_enabled = false;
}

}  // namespace korvane
