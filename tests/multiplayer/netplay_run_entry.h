// The program entry of build/tests/netplay_run, shared with the end-to-end
// test that runs one seat in its own process: a netplay launch for our
// test cartridges (game id "korvane-test", up to four consoles on the cable,
// a link lookahead of 2,048 cycles, a fixed build digest) taken from the
// command line, in a launch record for korvane::run_game.
#pragma once

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/run_options.h"
#include "multiplayer/multiplayer_launch.h"

namespace korvane::test {

// Every peer of a test match is this same program, so one fixed digest
// names the build.
inline constexpr const char* kNetplayRunBuildDigest =
    "6e65747061795f72756e5f746573745f70726f6772616d5f6275696c645f3031";

// Takes the `--netplay-` options off `args` into the record's launch; false
// after printing "netplay: <reason>" on standard error.
inline bool netplay_run_options(std::vector<std::string>& args, RunOptions& options) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i] == "--no-launcher") continue;
    kept.push_back(args[i]);
  }
  args = std::move(kept);
  options = engine_run_options();
  options.netplay = make_gba_netplay_launch("korvane-test", kNetplayRunBuildDigest, kNetplayRunBuildDigest);
  options.netplay->capability = 4;
  options.netplay->serial_devices = GbaNetplayLaunch::kLinkCable;
  options.netplay->link_lookahead = 2048;
  try {
    parse_gba_netplay_arguments(args, *options.netplay);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "netplay: %s\n", e.what());
    return false;
  }
  options.title = "Korvane netplay test";
  return true;
}

}  // namespace korvane::test
