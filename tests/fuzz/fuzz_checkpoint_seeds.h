// The run and checkpoint the checkpoint-archive harness and its seeds share:
// the cable session of the session-state harness at rest, taken at tick 0,
// which is also the checkpoint a seat-1 agreement over that session holds.
#pragma once

#include <string>

#include "fuzz_session_sessions.h"
#include "multiplayer/multiplayer_netplay.h"

namespace fuzz_checkpoint {

inline const std::string kIdentity = "fuzz paired run";

inline korvane::GbaConfirmedCheckpoint checkpoint() { return {0, fuzz_session::make(false)->save_state()}; }

}  // namespace fuzz_checkpoint
