#include "app/session_report.h"

namespace korvane {

void write_session_diagnostics(const RunOptions& /*options*/, const char* /*reason*/,
                               unsigned long long /*frame*/) {}

}  // namespace korvane
