// The netplay front end's entry points for a program's start-up: making the
// launch record and taking the netplay options off the command line. The
// front end itself comes later; until then these stand-ins make a record that
// is never enabled and recognise no option, so every run stays single-player
// and a "--netplay-..." option is an unknown argument of the run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "multiplayer/gba_netplay_launch.h"

namespace korvane {

// Called once per linked game instance the front end starts; null for none.
using GbaNetplayInstanceFn = void (*)(GbaNetplayLaunch& launch);

// A fresh launch record for the game `game_id`, whose build is described by
// the two identity digests (64 hexadecimal digits each), which linked peers
// compare before a match.
std::shared_ptr<GbaNetplayLaunch> make_gba_netplay_launch(const char* game_id, const char* identity_a,
                                                          const char* identity_b,
                                                          GbaNetplayInstanceFn instance);

// Removes the netplay options from `args` (argv[0] first) and fills `launch`
// from them, setting its enabled flag when there was one. Throws
// std::exception with a readable text on a bad option.
void parse_gba_netplay_arguments(std::vector<std::string>& args, GbaNetplayLaunch& launch);

}  // namespace korvane
