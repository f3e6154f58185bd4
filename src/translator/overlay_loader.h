// The self-heal overlay loader: the run-time side of self-heal.
//
// When the runtime meets guest code without a translated function, its
// miss path asks here for an overlay. The loader picks the code image that
// holds the function (cartridge ROM, its copy of the BIOS, or a snapshot of
// work RAM), has it compiled into a library on its one worker thread or at
// once on the game thread, and installs the result so that dispatch runs it
// natively from then on. At start-up it reads the self-heal switches,
// chooses the cache directory and the compiler backend, fills the callback
// table and loads every valid library already in the cache.
//
// The runtime reaches the loader only through the table of its loader seam
// (runtime/overlay_loader.h), which init installs and shutdown removes.
// Everything but the worker runs on the game thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gba/memory/gba_bios.h"
#include "runtime/overlay_loader.h"
#include "translator/overlay_compile.h"

namespace korvane {

// What happens to overlays the worker finishes: installed at once, parked
// until adopted, or (for a replay) no new compiles are queued at all.
enum class OverlayAdoptionMode : int { Install = 0, Park = 1, NoNewCompiles = 2 };

// One installed overlay.
struct HealedEntry {
  uint32_t pc = 0;
  uint8_t thumb = 0;
  OverlayFn fn = nullptr;
  platform::Library* module = nullptr;
  uint32_t crc = 0;
  uint32_t end = 0;
  uint64_t native_calls = 0;
  // For code in work RAM: each range of guest code it was built from, with
  // its bytes then. Checked against live RAM before every call.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> ram_code;
};

// One result of the worker.
struct ReadyEntry {
  uint64_t key = 0;
  bool ok = false;
  OverlayCompiled compiled;
};

// The overlay key: ((pc & ~1) << 1) | thumb.
constexpr uint64_t overlay_key(uint32_t pc, bool thumb) {
  return (static_cast<uint64_t>(pc & ~1u) << 1) | (thumb ? 1u : 0u);
}

// Start-up: switches, cache directory (the cache name, or KORVANE_HEAL_CACHE,
// joined with `cache_subdir`), backend, BIOS copy (may be null), callback
// table, warm load, worker. Prints one status line on standard output.
void overlay_loader_init(const std::string& cache_name, const std::string& cache_subdir,
                         const gba::GbaBios* bios);
// Before each guest step: adopts what the worker finished. One atomic load
// when nothing did.
void overlay_drain_ready();
// Stops and joins the worker (queued requests are abandoned), drains once
// more and deactivates the loader. Libraries stay loaded.
void overlay_loader_shutdown();

void overlay_set_adoption_mode(OverlayAdoptionMode mode);
// Installs every parked overlay; their keys, sorted.
std::vector<uint64_t> overlay_adopt_parked();
// The keys of the installed overlays, sorted.
std::vector<uint64_t> overlay_active_keys();
// Makes exactly `keys` the installed set: others move to a pool, pooled ones
// come back, missing ones are compiled now. False with the keys that could
// not be made native in `error` (when not null).
bool overlay_replay_set_active(const std::vector<uint64_t>& keys, std::string* error);

bool overlay_enabled();
// Tests only: shuts down and forgets every overlay, key and count, as at
// process start.
void overlay_loader_reset_for_tests();

}  // namespace korvane
