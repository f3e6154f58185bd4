// The host's two clocks as the cartridge clock sees them: local wall-clock
// time and a steady clock, both in whole seconds.
//
// Local time is handed over as if it were UTC (the seconds since 1970-01-01
// 00:00 of the local calendar date and time), because the console's clock
// chip has no notion of time zones: the game should show what the wall clock
// in the room shows.
//
// Tests put a clock of their own in place so that dates and elapsed time are
// theirs to choose.
#pragma once

#include <cstdint>

namespace korvane::platform {

struct HostClock {
  // Local date and time read as UTC, in seconds since 1970-01-01 00:00.
  int64_t (*local_seconds)();
  // Seconds of a clock that never jumps, from an arbitrary origin.
  int64_t (*steady_seconds)();
};

int64_t host_local_seconds();
int64_t host_steady_seconds();

// Installs `clock` (not owned; both functions must be set) in place of the
// system clocks, or the system clocks again with null. Returns the clock that
// was installed before, null for the system clocks.
const HostClock* replace_host_clock(const HostClock* clock);

}  // namespace korvane::platform
