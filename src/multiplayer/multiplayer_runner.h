// The netplay runner: one networked match on the main thread, from the
// checked assets to the stored paired checkpoint.
//
// The game driver calls `run` (the launch record's runner) once the
// cartridge, the BIOS and the save configuration are known. Every peer
// simulates every console of the match; only input rows travel. The runner
// builds and prepares the session, loads the local player's battery save (or
// plays the opening, or resumes a paired checkpoint), opens the window,
// creates the match with its transport and then loops: pump the window, feed
// the local buttons, poll the match at the console's frame rate, present the
// local console's picture with its sound, keep the window title as a status
// line, and end when the players save and leave, the window closes or the
// match fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "multiplayer/multiplayer_launch.h"
#include "multiplayer/multiplayer_match.h"

namespace gba {
class GbaBus;
}  // namespace gba

namespace korvane {

// What the launch's present_frame hook is handed before each present. The
// runner zeroes it before each use and fills the input fields; a hook that
// returns true with `out_pixels` set replaces the picture of the next
// present.
struct GbaNetplayPresentFrame {
  // The picture about to be presented, RGB888, width x height.
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The window's drawable; 960 x 540 when the window cannot tell.
  int drawable_width = 0;
  int drawable_height = 0;
  // The local seat's machine.
  gba::GbaBus* bus = nullptr;
  // Ticks done: during the opening its tick + 1, in the match the match's.
  std::uint32_t tick = 0;
  // During the opening its length; in the match the script's last tick.
  std::uint32_t scripted_ticks = 0;
  // Esc was pressed once less than 3 seconds ago.
  std::uint8_t leave_armed = 0;
  // While reconnecting, the seconds before the peer times out; else 0.
  std::uint32_t reconnect_seconds = 0;
  // Hook output: a 32-bit ARGB picture, or null.
  const std::uint32_t* out_pixels = nullptr;
  std::uint32_t out_width = 0;
  std::uint32_t out_height = 0;
};

// Runs the match. Returns 0 whenever the run ends normally (a stored
// checkpoint, a closed window, an Esc close, a terminating application);
// every failure throws with the text the player is shown.
int run(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot);

// Where the paired checkpoint goes: `checkpoint`, or base_dir/netplay/
// session-<session>.paired, in weakly canonical form. Throws
// std::invalid_argument "paired checkpoint must not replace a cartridge
// save, ROM or BIOS" when it names the save, the cartridge or the BIOS.
std::filesystem::path gba_netplay_checkpoint_path(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot);

// The match options of the run: the peer session's configuration, the run
// identity with its word, the clock seed (now, in seconds since 1970), the
// synchronisation mode and the planned finish (the boot's frame limit). The
// resumed flag is left 0.
GbaNetplayMatchOptions gba_netplay_match_options(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot);

// The window title's status text for the match's state and connection;
// `leaving` is whether the local player or a planned finish is taking the
// match to its checkpoint.
std::string gba_netplay_status_text(const GbaNetplayLaunch& launch, std::uint32_t match_state,
                                    const GbaNetplayConnectionStatus& status, bool leaving);

}  // namespace korvane
