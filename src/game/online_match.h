// The start of a match from a room, before the netplay options are read:
// the "--online-" options become a room-server session, a running relay
// bridge and four "--netplay-" options that point the netplay layer at the
// bridge. Three cases: resuming the room session of the process that
// restarted into the match (the normal case), hosting a room from the
// command line, and joining one by its code.
//
// The resume token, the room session's only credential, is taken from
// KORVANE_ONLINE_RESUME when that is set (and removed from the environment
// at once, so nothing started later inherits it), else from
// "--online-resume"; it is never printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "game/room_client.h"

namespace vornonline {

// Takes the online-room options off `args` and prepares the match they ask
// for. True when nothing was asked or the bridge runs; false with `error`
// set otherwise.
bool prepare_online_match(std::vector<std::string>& args, const std::string& build_id, std::string* error);

// The room state a resumed client takes on without asking the server: the
// host is the peer unless this is seat 0, and a room code of 0 becomes 1 so
// that relays may be sent.
void adopt_resumed_room(RoomClient& client, std::uint32_t seat, std::uint32_t peer, std::uint32_t room);

}  // namespace vornonline
