// What a single-player run needs to know about a netplay launch: which link
// devices the game supports, how far ahead of each other linked consoles may
// run, whether the command line asked for a match, and who runs the match.
// The netplay front end grows this record (player slots, addresses, rollback
// settings) and owns filling it; until that front end exists nothing sets the
// enabled flag, so every run stays single-player.
#pragma once

#include <cstdint>
#include <functional>

namespace korvane {

// The cartridge, BIOS, save and window settings that a start-up hands over
// when it turns into a match. Its layout belongs to the netplay front end.
struct GbaNetplayBoot;

struct GbaNetplayLaunch {
  // Bits of `supported_link_devices`.
  static constexpr std::uint32_t kLinkCable = 1u << 0;
  static constexpr std::uint32_t kWirelessAdapter = 1u << 1;

  std::uint32_t supported_link_devices = kLinkCable;
  // Console cycles one linked console may run ahead of the others.
  std::uint32_t link_lookahead = 0;
  // Set when the command line named a netplay option; turns the run into a
  // match.
  std::uint8_t enabled = 0;
  // Runs the whole match once the start-up has prepared the boot record and
  // returns the process exit code.
  std::function<int(GbaNetplayLaunch&, GbaNetplayBoot&)> runner;
};

}  // namespace korvane
