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

// The game's own debug commands (vorn_debug_tcp_command): 1 when they
// answered the line through the sink, 0 when they declined it.
using GameDebugCommand = int (*)(const char* line, korvane::RunOptions::TextSink sink, void* ctx);

// What the entry calls outside itself where a test needs to look in: the run,
// the source of the saved display options and the game's debug commands.
// The commands sit in a library above this one, so the program's own main
// fills them in.
struct ProgramEntryHooks {
  int (*run_game)(int argc, char** argv, const korvane::RunOptions& options) = nullptr;
  void (*startup_args)(std::vector<std::string>* extra) = nullptr;
  GameDebugCommand debug_command = nullptr;
};

// The real run and saved options: korvane::run_game and the game layer's;
// no debug commands.
ProgramEntryHooks program_entry_hooks();

// The whole entry after the crash reporter; returns the exit code.
int program_main(int argc, char** argv, const ProgramEntryHooks& hooks);

// The record's TCP hook: the online menu's commands, then the game's own
// (those program_main was given, or set_game_debug_command set).
bool tcp_command(const char* line, korvane::RunOptions::TextSink sink, void* ctx);

// The game's debug commands tcp_command offers a line after the menu's; null
// for none. program_main sets them from its hooks before the run starts;
// only while no debug server runs.
void set_game_debug_command(GameDebugCommand command);

// "vornadv-" and the first 16 characters of the build's first identity
// digest.
std::string build_id();

// Installs the crash reporter with "crash.log" beside the executable (none
// when the executable's path is unknown or too long).
void install_crash_report();

}  // namespace vorn
