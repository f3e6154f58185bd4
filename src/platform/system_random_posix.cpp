#include <sys/random.h>

#include <cerrno>

#include "platform/system_random.h"

namespace korvane::platform {

bool system_random_u32(std::uint32_t* out) {
  if (out == nullptr) return false;
  std::uint32_t value = 0;
  for (;;) {
    // Four bytes never come back short once the pool is ready; a signal
    // before any byte arrives is the only case worth another try.
    const ssize_t got = getrandom(&value, sizeof value, 0);
    if (got == static_cast<ssize_t>(sizeof value)) break;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
  *out = value;
  return true;
}

}  // namespace korvane::platform
