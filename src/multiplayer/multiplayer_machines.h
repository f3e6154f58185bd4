// The session of a netplay match as every peer builds it: one machine per
// seat, all of them simulated on every PC, joined by the launch's link
// medium, each with the BIOS, the cartridge and the configured save memory,
// and the run identity text that every agreement of the match compares.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "multiplayer/gba_session.h"
#include "multiplayer/multiplayer_launch.h"

struct RuntimeNativeProgram;

namespace korvane {

// Builds the session of the launch: machine i for every seat i below
// `players` with the launch's program identity and the cartridge's SHA-1,
// one link group of `device` over machines 0 to players - 1 in port order,
// input seat i playing machine `ports`[i]; slice mode on and the launch's
// link lookahead. Then, machine by machine in ID order: rasterization off
// (the presentation draws the local picture), the BIOS image, the cartridge
// through the machine's cartridge attach, the save memory of the boot's type
// and size, `program` as the translated program (the caller chooses it), and
// the launch's `configure` hook. Throws std::invalid_argument "netplay
// cartridge save type is not configured" for a save type other than SRAM,
// flash or EEPROM, and what the session's constructor throws.
std::unique_ptr<GbaMultiplayerSession> gba_netplay_prepare_session(const GbaNetplayLaunch& launch,
                                                                   const GbaNetplayBoot& boot,
                                                                   const RuntimeNativeProgram* program);

// The run identity text: medium, program, build, cartridge, BIOS, save type
// and size, seat ports, the execution mode and, when set, the link
// lookahead.
std::string gba_netplay_run_identity(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot);

// The first four bytes of the identity's SHA-1 as a little-endian word; 1
// when that is 0, since the rollback peers refuse a zero build word.
std::uint32_t gba_netplay_identity_word(const std::string& identity);

}  // namespace korvane
