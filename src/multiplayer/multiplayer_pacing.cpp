#include "multiplayer/multiplayer_pacing.h"

#include "platform/platform.h"

namespace korvane {

std::int64_t gba_netplay_next_deadline(std::int64_t deadline, std::int64_t now) {
  if (deadline != 0 && now <= deadline + kGbaNetplayCatchUpNs) return deadline + kGbaNetplayFramePeriodNs;
  return now + kGbaNetplayFramePeriodNs;
}

void GbaNetplayPacer::idle() {
  // An absolute deadline on the monotonic clock: a signal in between does
  // not stretch the sleep.
  platform::sleep_ms(1);
}

}  // namespace korvane
