// The coordination of the TCP stepping mode: the debug server's thread asks
// for frames, pauses and single steps, and one worker thread runs guest code
// only when asked. The frame itself (guest steps up to the next V-blank) is
// the caller's function, so this class knows nothing of the machine.
//
// Guest code never runs on two threads at once: the worker runs frames, and
// everything the server thread does to the machine (single steps, jobs) runs
// either on the worker between guest steps or while the worker is parked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace korvane {

class SteppingControl {
 public:
  // Values of the request.
  static constexpr std::uint32_t kPaused = 0;
  static constexpr std::uint32_t kRunning = 1;
  static constexpr std::uint32_t kFrameStep = 2;
  static constexpr std::uint32_t kQuit = 3;

  // Runs guest code up to the next V-blank start, calling `serve_jobs()`
  // between guest steps; true when it reached one within its budget.
  using RunFrame = std::function<bool()>;

  explicit SteppingControl(RunFrame run_frame);
  ~SteppingControl();
  SteppingControl(const SteppingControl&) = delete;
  SteppingControl& operator=(const SteppingControl&) = delete;

  // Starts the worker; `on_worker_start` runs first on the worker's thread
  // (the run arms its stack guard there).
  void start(std::function<void()> on_worker_start = {});
  // Posts the quit and joins the worker; repeatable.
  void stop();

  // Runs one frame up to the next V-blank (after the current one when frames
  // are running) and answers whether it reached it. False also when the
  // frames that were running stop because one could not reach a V-blank, and
  // when the mode is stopping.
  bool request_frame_step();
  void resume();
  // Asks the worker to stop after its current frame and waits until it is
  // parked, at most `timeout_ms`.
  void pause(int timeout_ms = 2000);
  // Waits until the worker is parked with nothing requested, at most
  // `timeout_ms`; false when it did not come to rest. While the caller then
  // works on the machine the worker stays parked, because only the caller's
  // thread raises requests.
  bool wait_parked(int timeout_ms = 2000);
  // One single step on the caller's thread, refused (false) unless the
  // worker is parked with nothing requested.
  bool step_instruction(const std::function<void()>& step);
  // Runs `job` on the worker, between guest steps or while it waits, and
  // returns once it ran; false once the mode is stopping.
  bool run_on_guest(const std::function<void()>& job);
  // Called by the frame function between guest steps: runs a posted job.
  // Costs one relaxed load when none is posted.
  void serve_jobs() {
    if (job_posted_.load(std::memory_order_acquire)) serve_job_now();
  }

  std::uint32_t request() const;
  bool worker_idle() const;

 private:
  void worker(std::function<void()> on_start);
  void serve_job_now();

  RunFrame run_frame_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint32_t step_request_ = kPaused;
  bool worker_idle_ = true;
  bool step_done_ = false;
  bool step_reached_ = true;
  bool worker_ended_ = false;
  // The one job waiting for the worker; guarded by the mutex.
  const std::function<void()>* job_ = nullptr;
  bool job_done_ = false;
  std::atomic<bool> job_posted_{false};
  std::thread thread_;
};

}  // namespace korvane
