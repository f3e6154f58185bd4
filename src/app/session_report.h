// The session report, written at lifecycle events and at the end of a run.
#pragma once

#include "app/run_options.h"

namespace korvane {

// Writes the session report for `reason` ("exit", "terminating",
// "background") at `frame`. Writes nothing yet.
void write_session_diagnostics(const RunOptions& options, const char* reason, unsigned long long frame);

}  // namespace korvane
