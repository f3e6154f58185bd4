// The way from any thread to the thread that runs guest code.
//
// Code outside the run (the game layer's debug commands, answered on the
// debug server's thread) must not touch the machine while guest code runs
// on another thread: the bus's observer slot, guest memory and the game
// layer's per-frame state are used there without a lock. It hands its work
// to run_on_guest_thread instead, which runs the job on the guest's thread
// while no guest code runs.
//
// A TCP mode points the way at its own runner from before its server starts
// until after the server has been stopped and joined, so the runner never
// changes while a server thread may use it; at other times no runner is
// set and jobs run at once on the caller's thread (tests, tools, a run
// without a debug server, where nothing else runs guest code meanwhile).
#pragma once

#include <functional>

namespace korvane {

// Runs `job` on the guest's thread and returns once it ran; false, without
// running it, once the mode is stopping.
using GuestJobRunner = std::function<bool(const std::function<void()>& job)>;

// Runs `job` through the runner set now, or at once on the caller's thread
// when none is set. False when the runner refused it (the mode is stopping):
// the job did not run. A job that can throw must catch what it throws: the
// observe mode serves jobs inside its host-action step, which does not
// catch.
bool run_on_guest_thread(const std::function<void()>& job);

// Sets the runner (an empty one: none). Only while no other thread can be
// inside run_on_guest_thread.
void set_guest_job_runner(GuestJobRunner runner);

// Sets a runner for its lifetime; `release` (or the destructor) takes it
// away again, once.
class GuestJobRunnerScope {
 public:
  explicit GuestJobRunnerScope(GuestJobRunner runner) { set_guest_job_runner(std::move(runner)); }
  ~GuestJobRunnerScope() { release(); }
  GuestJobRunnerScope(const GuestJobRunnerScope&) = delete;
  GuestJobRunnerScope& operator=(const GuestJobRunnerScope&) = delete;

  void release() {
    if (!released_) set_guest_job_runner({});
    released_ = true;
  }

 private:
  bool released_ = false;
};

}  // namespace korvane
