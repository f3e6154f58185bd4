// Numbered state slots and loading a state into the running machine.
//
// Every load of a whole machine state (a slot, an observer request, the
// suspend resume, --load-state, a rewind) is followed by the same resets,
// because the loaded registers and counters describe another moment than the
// one the host and the runtime are at: the keys held now are put back into
// the key register, the run's frame counter follows the loaded one, the
// runtime's cycle counter and fingerprint ring start over, the state epoch
// moves on (so the sound hand-off and the game layer drop what they derived
// from the old state), and the sound produced before the load is dropped.
#pragma once

#include <cstdint>
#include <string>

#include "persist/snapshot.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace korvane {

// The file of a slot: "stateN" in the state directory when one is set,
// else the ROM path with its extension replaced by ".stateN".
std::string state_slot_path(const std::string& state_dir, const std::string& rom_path, int slot);

// The resets after a load, except the mod-audio notice: the host keys
// re-applied, `frame_sync` set to the loaded frame, the cycle counter 0,
// the fingerprint ring cleared, the state epoch advanced, the sound output
// ring emptied. A rewind applies only these.
void reset_after_state_load(gba::GbaBus& bus, const gba::GbaPpu& ppu, std::uint64_t* frame_sync);

// Loads a state file into the machine of `ctx` and applies every reset,
// the mod-audio notice first. A failed load changes nothing and gives the
// reason in `error`.
bool load_state_file(const std::string& path, const debug::SnapshotContext& ctx, std::uint64_t* frame_sync,
                     std::string* error);

}  // namespace korvane
