// The launch of a netplay match: the record that describes it, the boot
// record the start-up hands to the match, and the `--netplay-` options.
//
// The program entry makes the launch record once, gives it the game's
// identity texts, serial devices and link lookahead, and lets
// parse_gba_netplay_arguments take every `--netplay-` option off the command
// line. The record travels in the game's launch record (RunOptions::netplay).
// A record the options left enabled turns the program into a netplay peer:
// the start-up resolves the cartridge, BIOS and save configuration and hands
// a GbaNetplayBoot to the record's runner, which owns the rest of the run. A
// record left disabled is not used; the program runs single-player.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/save_config.h"
#include "multiplayer/multiplayer_view.h"

namespace gba {
struct GbaBios;
}  // namespace gba

namespace korvane {

// One machine of a match's multiplayer session.
class GbaInstance;
// The picture the game layer may draw in place of the console's for a
// netplay run; its fields belong to the runner.
struct GbaNetplayPresentFrame;
struct GbaNetplayBoot;

struct GbaNetplayLaunch {
  // Bits of `serial_devices`.
  static constexpr std::uint32_t kLinkCable = 1u << 0;
  static constexpr std::uint32_t kWirelessAdapter = 1u << 1;

  using ConfigureFn = void (*)(GbaInstance& machine);
  using RunnerFn = int (*)(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot);

  // The serial devices the game supports.
  std::uint32_t serial_devices = kLinkCable;
  // 0 link cable, 1 wireless adapter.
  std::uint8_t device = 0;
  GbaNetplayViewPolicy view_policy;
  GbaNetplayView view = GbaNetplayView::native;
  // The command line asked for a match: netplay instead of single-player.
  std::uint8_t enabled = 0;
  // 1 rollback, 0 lockstep (input delay) synchronisation.
  std::uint8_t rollback = 1;
  // Handed to the match's admission scheduler; no option sets it.
  std::uint8_t scheduler = 0;
  // The most consoles the game links, 2 to 4.
  std::uint32_t capability = 2;
  // Consoles in this match.
  std::uint32_t players = 2;
  // This peer's seat, from 0.
  std::uint32_t seat = 0;
  // Input delay in ticks, 2 to 20.
  std::uint32_t delay = 6;
  // Rollback prediction window in ticks, 6 to 16; no option sets it.
  std::uint32_t prediction = 6;
  // The match number the peers agreed on; never 0 in a valid launch.
  std::uint32_t session = 0;
  // The link-cable port (machine ID) each seat plays.
  std::array<std::uint32_t, 4> ports = {0, 1, 2, 3};
  // The peer address is a relay, and every seat needs one.
  std::uint8_t relay = 0;
  // Local and remote UDP addresses: host, a colon and the port.
  std::string bind;
  std::string peer;
  // Where the paired checkpoint is stored, and one to resume from.
  std::filesystem::path checkpoint;
  std::filesystem::path resume;
  // The program identity of every machine.
  std::string game_id;
  // 64 lowercase hexadecimal digits each: the build's digest (part of the
  // run identity) and an auxiliary one of which only the form is checked.
  std::string build_digest;
  std::string aux_digest;
  // Called once for every machine after the runner has prepared it.
  ConfigureFn configure = nullptr;
  // Called once per runner loop iteration when set.
  std::function<void()> idle;
  // The game layer's picture hook for a netplay run.
  std::function<bool(GbaNetplayPresentFrame&)> present_frame;
  // 1: Esc acts like closing the window; 0: Esc twice within 3 seconds.
  std::uint8_t escape_closes = 1;
  // Console cycles a linked console may run ahead of the others; when not 0
  // it also enters the run identity.
  std::uint32_t link_lookahead = 0;
  // Told how the match ended.
  std::function<void(bool, const std::string&)> on_end;
  // Runs the whole match; its result is the program's exit code.
  RunnerFn runner = nullptr;
};

// What the start-up hands to the runner for one netplay run.
struct GbaNetplayBoot {
  const gba::GbaBios* bios = nullptr;
  const std::vector<std::uint8_t>* rom = nullptr;
  // 40 lowercase hexadecimal digits.
  std::string rom_sha1;
  // The window title ("GBA" when the game gives none).
  std::string title;
  // The LCD colour model handed to the window.
  std::string screen_kind;
  SaveConfiguration save;
  // The local player's battery-save file.
  std::filesystem::path save_path;
  // Where the configuration files are; parent of the default checkpoint
  // folder.
  std::filesystem::path base_dir;
  std::filesystem::path rom_path;
  std::filesystem::path bios_path;
  int window_scale = 0;
  // 0 to 2.
  int fullscreen = 0;
  // 0 to 100.
  int volume = 0;
  std::uint32_t audio_hz = 65536;
  std::uint32_t internal_scale = 1;
  // 0: no limit.
  std::uint32_t max_frames = 0;
  std::uint8_t linear_filter = 0;
  std::uint8_t sharp_filter = 0;
  std::uint8_t fps_readout = 0;
  // Filtering of widened affine layers, handed to the presentation.
  std::uint8_t affine_filter = 0;
  // The BIOS digest the settings expect (40 hexadecimal digits), which the
  // runner checks the BIOS image against.
  std::string bios_sha1;
};

// Transport kinds, as gba_netplay_transport gives them.
inline constexpr std::uint32_t kGbaNetplayDirect = 0;    // no relay, at most two players
inline constexpr std::uint32_t kGbaNetplayRelay = 1;     // every seat talks through a relay
inline constexpr std::uint32_t kGbaNetplayLanHub = 2;    // three or four players, this is seat 0
inline constexpr std::uint32_t kGbaNetplayLanToHub = 3;  // three or four players, another seat

// A new record with the default values, the three texts and `configure`,
// in one allocation, its runner set to the netplay runner.
std::shared_ptr<GbaNetplayLaunch> make_gba_netplay_launch(std::string game_id, std::string build_digest,
                                                          std::string aux_digest,
                                                          GbaNetplayLaunch::ConfigureFn configure = nullptr);

// Takes every `--netplay-` option off `args` (element 0 is the program and
// never an option) into `launch`. Throws std::invalid_argument with the
// user-visible reason; then neither `args` nor `launch` has changed.
void parse_gba_netplay_arguments(std::vector<std::string>& args, GbaNetplayLaunch& launch);

// Returns for a valid, enabled launch; else throws std::invalid_argument
// with the first failing check's reason.
void validate_gba_netplay_launch(const GbaNetplayLaunch& launch);

// The cable ports of seats 0 to players - 1, in decimal, joined by ":".
std::string gba_netplay_seat_identity(const GbaNetplayLaunch& launch);

// One of the kGbaNetplay transport kinds.
std::uint32_t gba_netplay_transport(const GbaNetplayLaunch& launch);

// Rollback suits two players; more play in lockstep.
bool gba_netplay_default_rollback(std::uint32_t players);

}  // namespace korvane
