// The entry of build/vornkessa: the one place where the game is told apart
// from the engine. It cleans the command line, prepares the netplay launch,
// lets the online layer and the netplay front end take their options, fills
// the game's launch record, lets the game layer install its hooks, puts the
// player's saved display options in front of the user's own and hands the
// run to the engine.
#pragma once

#include <string>
#include <vector>

#include "app/run_options.h"

namespace vorn {

// What the entry calls outside itself where a test needs to look in: the run
// and the source of the saved display options.
struct ProgramEntryHooks {
  int (*run_game)(int argc, char** argv, const korvane::RunOptions& options) = nullptr;
  void (*startup_args)(std::vector<std::string>* extra) = nullptr;
};

// The real ones: korvane::run_game and the game layer's saved options.
ProgramEntryHooks program_entry_hooks();

// The whole entry after the crash reporter; returns the exit code.
int program_main(int argc, char** argv, const ProgramEntryHooks& hooks);

// The record's TCP hook: the online menu's commands, then the game's.
bool tcp_command(const char* line, korvane::RunOptions::TextSink sink, void* ctx);

// "vornadv-" and the first 16 characters of the build's first identity
// digest.
std::string build_id();

// Installs the crash reporter with "crash.log" beside the executable (none
// when the executable's path is unknown or too long).
void install_crash_report();

}  // namespace vorn
