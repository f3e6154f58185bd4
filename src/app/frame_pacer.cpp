#include "app/frame_pacer.h"

#include <sched.h>

#include <algorithm>

#include "platform/platform.h"

namespace korvane {

namespace {

constexpr std::int64_t kDefaultPeriodNs = 16742706;
// The last stretch of a wait is spent yielding: sleeps overshoot by up to
// about a millisecond, yields by microseconds.
constexpr std::int64_t kSpinNs = 1500000;
constexpr std::uint64_t kMaxCatchUpPeriods = 15;

void yield_processor() { sched_yield(); }

}  // namespace

const PacerClock& default_pacer_clock() {
  static const PacerClock clock{platform::monotonic_ns, platform::sleep_until_ns, yield_processor};
  return clock;
}

FramePacer::FramePacer(double fps, const PacerClock& clock)
    : period_ns(fps > 0 ? static_cast<std::int64_t>(1e9 / fps + 0.5) : kDefaultPeriodNs),
      deadline_ns(0),
      clock_(clock) {
  deadline_ns = now() + period_ns;
}

FramePacer::~FramePacer() = default;

void FramePacer::reset() { deadline_ns = now() + period_ns; }

double FramePacer::phase() const {
  if (uncapped) return 0.0;
  const double x =
      (static_cast<double>(now() - (deadline_ns - period_ns)) / 1e9) / (static_cast<double>(period_ns) / 1e9);
  if (x < 0) return 0.0;
  return std::min(x, 1.0);
}

void FramePacer::wait_until(std::int64_t target) {
  if (target - now() > kSpinNs) clock_.sleep_until_ns(static_cast<std::uint64_t>(target - kSpinNs));
  while (now() < target) clock_.yield();
}

bool FramePacer::wait_until_phase(double t, double window) {
  if (uncapped) return false;
  const std::int64_t target =
      (deadline_ns - period_ns) + static_cast<std::int64_t>(static_cast<double>(period_ns) * t);
  if (target + static_cast<std::int64_t>(static_cast<double>(period_ns) * window) < now()) return false;
  if (now() >= target) return true;
  wait_until(target);
  return true;
}

void FramePacer::wait_for_next_frame(std::uint64_t frames) {
  if (uncapped) {
    deadline_ns = now();
    return;
  }
  if (frames > 1)
    deadline_ns += static_cast<std::int64_t>(std::min(frames - 1, kMaxCatchUpPeriods)) * period_ns;
  const std::int64_t late_check = now();
  if (late_check > deadline_ns + period_ns) {
    deadline_ns = late_check + period_ns;
    return;
  }
  if (late_check < deadline_ns) wait_until(deadline_ns);
  const std::int64_t after = now();
  deadline_ns = (after > deadline_ns + kSpinNs ? after : deadline_ns) + period_ns;
}

}  // namespace korvane
