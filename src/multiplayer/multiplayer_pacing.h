// The pace of a netplay match: one live tick per console frame on average,
// a short stall caught up, a long one forgotten.
//
// The runner polls its match with "advance" set once the pacer's deadline
// has passed. After a live tick the deadline moves one console frame on;
// when the loop fell more than four frames behind (a window drag, a swapped
// out process) the backlog is dropped and the deadline restarts from now, so
// the player never sees dozens of frames run back to back. A poll that made
// no progress idles the thread for about a millisecond.
#pragma once

#include <cstdint>

namespace korvane {

// One console frame: 280,896 cycles at 16,777,216 Hz.
inline constexpr std::int64_t kGbaNetplayFramePeriodNs = 16742706;
// How far behind the deadline a live tick may still catch up.
inline constexpr std::int64_t kGbaNetplayCatchUpNs = 4 * kGbaNetplayFramePeriodNs;

// The deadline after a live tick at `now` (steady-clock nanoseconds), given
// the deadline before it (0: none yet).
std::int64_t gba_netplay_next_deadline(std::int64_t deadline, std::int64_t now);

struct GbaNetplayPacer {
  // Steady-clock nanoseconds of the next frame; 0 before the first frame.
  std::int64_t deadline = 0;

  // A live tick ran at `now`.
  void advanced(std::int64_t now) { deadline = gba_netplay_next_deadline(deadline, now); }
  // About one millisecond of sleep, resumed after interruptions.
  static void idle();
};

}  // namespace korvane
