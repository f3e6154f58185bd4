// build/vornkessa: Vorn Kessa Advance with its own launch record.
#include "game/program_entry.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  korvane::platform::set_argv0(argc >= 1 ? argv[0] : nullptr);
  vorn::install_crash_report();
  return vorn::program_main(argc, argv, vorn::program_entry_hooks());
}
