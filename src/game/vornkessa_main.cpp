// build/vornkessa: Vorn Kessa Advance with its own launch record and the
// game's debug commands.
#include "debug/debug_watch.h"
#include "game/program_entry.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  korvane::platform::set_argv0(argc >= 1 ? argv[0] : nullptr);
  vorn::install_crash_report();
  vorn::ProgramEntryHooks hooks = vorn::program_entry_hooks();
  hooks.debug_command = vorn_debug_tcp_command;
  return vorn::program_main(argc, argv, hooks);
}
