// What every state load does after the machine's bytes are in, shared by the
// run's file loads (state slots, observer requests, suspend resume,
// --load-state) and by the loads that skip the mod-audio notice (rewind and
// diagnostic checkpoints).
#pragma once

#include <cstdint>
#include <string>

#include "app/snapshot.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace korvane::run_internal {

// The resets after the mod-audio notice: the host's keys re-applied to
// KEYINPUT, `frame_sync` set to the loaded frame counter, the cycle counter
// and execution fingerprints cleared, the state epoch advanced and the sound
// output ring emptied.
void apply_post_load_resets(gba::GbaBus& bus, const gba::GbaPpu& ppu, std::uint64_t& frame_sync);

// Loads the state file at `path` through `ctx` (whose bus and video unit are
// `bus` and `ppu`); on success tells the mod audio and applies the resets
// above. On failure returns false with the error and changes nothing else.
bool load_state_file_with_resets(const std::string& path, const debug::SnapshotContext& ctx, gba::GbaBus& bus,
                                 const gba::GbaPpu& ppu, std::uint64_t& frame_sync, std::string* error);

}  // namespace korvane::run_internal
