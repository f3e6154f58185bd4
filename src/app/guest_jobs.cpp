#include "app/guest_jobs.h"

#include <utility>

namespace korvane {

namespace {

// Set and cleared only while no server thread runs (see the header), so the
// server threads read it without a lock.
GuestJobRunner& runner() {
  static GuestJobRunner current;
  return current;
}

}  // namespace

bool run_on_guest_thread(const std::function<void()>& job) {
  const GuestJobRunner& current = runner();
  if (!current) {
    job();
    return true;
  }
  return current(job);
}

void set_guest_job_runner(GuestJobRunner runner_to_use) { runner() = std::move(runner_to_use); }

}  // namespace korvane
