// build/korvane: runs any cartridge with the engine's own launch record (no
// title, no cartridge digest, no game hooks). The expected cartridge SHA-1
// comes from --rom-sha1 or the configuration file's [rom] sha1.
#include <cstdio>
#include <exception>

#include "app/run_options.h"
#include "app/runtime.h"
#include "platform/crash_report.h"
#include "platform/platform.h"
#include "runtime/runtime_miss.h"

int main(int argc, char** argv) {
  korvane::platform::set_argv0(argc >= 1 ? argv[0] : nullptr);
  korvane::platform::install_crash_reporter(
      korvane::crash_log_path_for(korvane::platform::executable_path()));
  const korvane::RunOptions options = korvane::engine_run_options();
  try {
    return korvane::run_game(argc, argv, options);
  } catch (const std::exception& e) {
    // Nothing the run throws may end the process without a word.
    std::fprintf(stderr, "[korvane:runtime] %s\n", e.what());
    return 1;
  }
}
