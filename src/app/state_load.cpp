#include "app/state_load.h"

#include "gba/gba_bus.h"
#include "gba/gba_ppu.h"
#include "gba/mod_audio.h"
#include "runtime/runtime_iface.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_trace.h"

namespace korvane::run_internal {

void apply_post_load_resets(gba::GbaBus& bus, const gba::GbaPpu& ppu, std::uint64_t& frame_sync) {
  // The loaded KEYINPUT register must show the keys held now.
  bus.io.set_keyinput(bus.io.host_keys);
  frame_sync = ppu.frames;
  g_runtime_cycles = 0;
  runtime_fp_reset();
  ++g_runtime_state_epoch;
  // Nothing produced before the load may be heard after it.
  bus.audio.ring_read = bus.audio.ring_write;
}

bool load_state_file_with_resets(const std::string& path, const debug::SnapshotContext& ctx, gba::GbaBus& bus,
                                 const gba::GbaPpu& ppu, std::uint64_t& frame_sync, std::string* error) {
  if (!debug::load_state(path, ctx, error)) return false;
  // Overlay sound started before the load belongs to a moment that no
  // longer exists.
  gba_mod_audio_on_savestate_load();
  apply_post_load_resets(bus, ppu, frame_sync);
  return true;
}

}  // namespace korvane::run_internal
