// Widescreen probes: two diagnostic instruments for widened views of games
// whose background maps are painted by a guest routine one 2x2-tile block
// (a metatile) at a time into 32x32-entry tile maps. The console's text
// backgrounds wrap every 256 pixels, so a view wider than that shows the
// wrong tiles in its margins; these instruments show where and fill them.
//
// - The provenance probe watches the draw routine's entry and records which
//   world metatile owns each tile-map cell; at exit it reports, for a span
//   around the screen, which cells are correct, aliased, wrong or untracked.
// - The sidecar keeps its own 64x32 cache of world tiles for BG1-BG3. It
//   fills the cache from the game's own maps (passive) or by running the
//   game's draw routine for the margin metatiles into scratch video memory
//   (active), answers the wide rasterizer's tile-map provider from it, sets
//   the pillarbox outside the game's map-walking state, and writes a verify
//   report at exit.
//
// Both are configured only by environment variables that give the guest
// addresses of the game's routines and variables (KORVANE_WS_PROBE_...,
// KORVANE_WS_SC_..., KORVANE_WS_SIDECAR); unset, they do nothing. Guest
// memory is read straight from the active machine's EWRAM, IWRAM and VRAM,
// without bus side effects; anything outside those reads as 0.
//
// Guest thread only. The active fill runs guest code re-entrantly from the
// frame loop on the guest register file, which it saves and restores whole.
#pragma once

#include <cstdint>

namespace korvane {

// Provenance probe. Reads its variables, clears its owner grid and, when
// KORVANE_WS_PROBE_DRAWMETATILE names a routine, installs its entry hook as
// g_runtime_fn_entry_hook and logs "[ws-probe] armed: ...". Called once per
// run; a run without the variable leaves the probe disarmed.
void ws_provenance_init_from_env();
bool ws_provenance_armed();
// Writes the provenance report to `path` for a view `extra_px` pixels wider
// on each side. False when not armed, the path is null or empty, no machine
// is active or the file cannot be opened.
bool ws_provenance_dump(const char* path, int extra_px);

// Sidecar. Does nothing unless KORVANE_WS_SIDECAR is a non-zero number;
// then it arms itself when both the draw routine and the pointer triple are
// named, installing its entry hook and its tile-map provider.
void ws_sidecar_init_from_env();
bool ws_sidecar_enabled();
bool ws_sidecar_active_mode();
// The cache lookup behind the provider: true with *out set when the world
// tile under console position (x, y) of background `layer` (1..3) is cached.
bool ws_sidecar_tilemap_entry(int layer, int x, int y, std::uint16_t* out);
// g_ws_tilemap_provider: 1 (use *out) on a cache hit, else 2, so that the
// rasterizer draws the map entry the console itself would show.
int ws_sidecar_provider_adapter(int layer, int x, int y, std::uint16_t* out);
// Passive mode, once per new frame: copies the cells the game drew into the
// cache.
void ws_sidecar_sync_frame();
// Active mode, once per new frame in a widened view: runs the game's draw
// routine for every margin metatile not yet cached.
void ws_sidecar_active_fill();
// Writes the verify report (after an active fill in active mode); false in
// the same cases as the provenance report.
bool ws_sidecar_dump(const char* path, int extra_px);

// The run's calls, so that the run driver stays a line per call site.
// Start-up: the provenance probe, and the sidecar only when `sidecar_allowed`
// (a sidecar left from an earlier run in this process is disarmed).
void ws_probes_startup(bool sidecar_allowed);
// Frame loop, after every guest step: the sidecar's work once per new frame.
void ws_probes_frame(std::uint64_t frame, std::uint32_t view_width);
// Shutdown: the two reports to KORVANE_WS_PROBE_DUMP and KORVANE_WS_SC_DUMP.
void ws_probes_exit_reports(int extra_px);

}  // namespace korvane
