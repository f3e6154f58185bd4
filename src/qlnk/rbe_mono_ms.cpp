// The rollback layer's millisecond clock. It reads the same monotonic
// counter as the socket layer (a nanosecond count, so the frequency is fixed)
// and converts in double precision, truncating toward zero, so both clocks
// agree to the millisecond.
#include "qlnk/rbe_mono_ms.h"

#include "platform/platform.h"

extern "C" int64_t rbe_mono_ms(void) {
  constexpr double kCounterFrequency = 1e9;
  const double counter = static_cast<double>(korvane::platform::monotonic_ns());
  return static_cast<int64_t>(counter * 1000.0 / kCounterFrequency);
}
