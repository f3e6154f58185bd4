// Paces a windowed run to the console's frame rate on the monotonic clock.
// Each frame period ends at a deadline; the pacer sleeps for the bulk of the
// wait and yields the processor for the last 1.5 ms, which wakes far closer
// to the deadline than a sleep alone. A frame that ends late starts a fresh
// period from the present moment instead of racing to catch up.
#pragma once

#include <cstdint>

namespace korvane {

// The clock and the waits the pacer uses; tests install a fake clock.
struct PacerClock {
  std::uint64_t (*now_ns)();
  // Returns at the given monotonic time, or at once when it has passed.
  void (*sleep_until_ns)(std::uint64_t deadline_ns);
  // Gives up the processor for a moment.
  void (*yield)();
};

// The monotonic clock with clock_nanosleep and sched_yield.
const PacerClock& default_pacer_clock();

class FramePacer {
 public:
  explicit FramePacer(double fps, const PacerClock& clock = default_pacer_clock());
  ~FramePacer();
  FramePacer(const FramePacer&) = delete;
  FramePacer& operator=(const FramePacer&) = delete;

  // Starts a new period now.
  void reset();
  // The elapsed fraction of the current period, 0 to 1; 0 when uncapped.
  double phase() const;
  // Waits until fraction t of the current period; false when that moment is
  // more than `window` periods past (or the pacer is uncapped).
  bool wait_until_phase(double t, double window);
  // Waits for the end of the current period after `frames` emulated frames
  // and starts the next one.
  void wait_for_next_frame(std::uint64_t frames);

  std::int64_t period_ns;
  std::int64_t deadline_ns;
  bool uncapped = false;
  // This system sleeps precisely without raising the timer resolution or a
  // waitable timer: both stay unused.
  bool timer_period_raised = false;
  void* timer = nullptr;

 private:
  std::int64_t now() const { return static_cast<std::int64_t>(clock_.now_ns()); }
  // Sleeps until 1.5 ms before `target`, then yields until it is reached.
  void wait_until(std::int64_t target);

  PacerClock clock_;
};

}  // namespace korvane
