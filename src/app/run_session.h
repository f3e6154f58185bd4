// One call of run_game: the start-up (run_startup.h), then the frame loop
// (run_loop.h) or the TCP stepping mode, then the shutdown, over the parts
// the phases share (run_parts.h). The console and what belongs to it alone
// live in the seat (seat.h), every key it sees passes its input composer
// (input_composer.h), and the window's picture, sound and pacing are the
// presenter's (presenter.h). Internal to the run driver.
#pragma once

#include "app/run_options.h"
#include "app/run_startup.h"

namespace korvane::run_internal {

class RunSession : private RunStartup {
 public:
  RunSession(int argc, char** argv, const RunOptions& options);
  int run();

 private:
  // The TCP stepping mode in place of the frame loop, with its own
  // shutdown; returns the exit code (stepping_mode.cpp).
  int stepping_mode();

  // Shutdown E1 to E16; returns the exit code.
  int shutdown();
  void write_mmio_dump() const;
  void print_statistics() const;
  // A replay's exit code.
  void finish_diagnostics();
};

}  // namespace korvane::run_internal
