#include <atomic>
#include <ctime>

#include "platform/host_clock.h"
#include "platform/platform.h"

namespace korvane::platform {

namespace {

std::atomic<const HostClock*> g_replacement{nullptr};

int64_t system_local_seconds() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return static_cast<int64_t>(now);
  // timegm reads the broken-down local time back as UTC, which is exactly the
  // zone-free count the caller wants.
  return static_cast<int64_t>(::timegm(&local));
}

int64_t system_steady_seconds() { return static_cast<int64_t>(monotonic_ns() / 1000000000ull); }

}  // namespace

int64_t host_local_seconds() {
  const HostClock* clock = g_replacement.load(std::memory_order_acquire);
  return clock != nullptr ? clock->local_seconds() : system_local_seconds();
}

int64_t host_steady_seconds() {
  const HostClock* clock = g_replacement.load(std::memory_order_acquire);
  return clock != nullptr ? clock->steady_seconds() : system_steady_seconds();
}

const HostClock* replace_host_clock(const HostClock* clock) {
  return g_replacement.exchange(clock, std::memory_order_acq_rel);
}

}  // namespace korvane::platform
