#include "app/stepping_control.h"

#include <chrono>

namespace korvane {

namespace {
// An idle worker wakes this often to announce again that it is idle.
constexpr auto kIdleWait = std::chrono::milliseconds(4);
}  // namespace

SteppingControl::SteppingControl(RunFrame run_frame) : run_frame_(std::move(run_frame)) {}

SteppingControl::~SteppingControl() { stop(); }

void SteppingControl::start(std::function<void()> on_worker_start) {
  thread_ = std::thread(&SteppingControl::worker, this, std::move(on_worker_start));
}

void SteppingControl::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    step_request_ = kQuit;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SteppingControl::serve_job_now() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (job_ == nullptr) return;
  const std::function<void()>* job = job_;
  job_ = nullptr;
  job_posted_.store(false, std::memory_order_release);
  lock.unlock();
  (*job)();
  lock.lock();
  job_done_ = true;
  cv_.notify_all();
}

void SteppingControl::worker(std::function<void()> on_start) {
  if (on_start) on_start();
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    worker_idle_ = step_request_ == kPaused;
    if (worker_idle_) cv_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + kIdleWait;
    while (step_request_ == kPaused && job_ == nullptr) {
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    const std::uint32_t a = step_request_;
    if (a == kQuit) {
      worker_ended_ = true;
      cv_.notify_all();
      return;
    }
    // Leaving the wait with a request means guest code is about to run: the
    // worker is no longer parked, whatever it announced when the wait began.
    if (a != kPaused) worker_idle_ = false;
    lock.unlock();
    serve_jobs();
    if (a == kPaused) continue;

    const bool reached = run_frame_();

    lock.lock();
    // The request is changed only while it is still the one this frame ran
    // for: a quit posted meanwhile stays for the wait above to end the
    // thread, and a frame step posted during frames that could not reach a
    // V-blank is answered instead of waiting for ever.
    if (a == kFrameStep) {
      step_reached_ = reached;
      step_done_ = true;
      if (step_request_ == kFrameStep) step_request_ = kPaused;
      cv_.notify_all();
    } else if (a == kRunning && !reached) {
      if (step_request_ == kRunning) {
        step_request_ = kPaused;
      } else if (step_request_ == kFrameStep) {
        step_reached_ = false;
        step_done_ = true;
        step_request_ = kPaused;
      }
      cv_.notify_all();
    }
  }
}

bool SteppingControl::request_frame_step() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (step_request_ == kQuit) return false;
  step_done_ = false;
  step_request_ = kFrameStep;
  cv_.notify_all();
  cv_.wait(lock, [&] { return step_done_ || step_request_ == kQuit; });
  return step_done_ && step_reached_;
}

void SteppingControl::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (step_request_ == kQuit) return;
  step_request_ = kRunning;
  cv_.notify_all();
}

void SteppingControl::pause(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (step_request_ == kRunning) step_request_ = kPaused;
  cv_.notify_all();
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return worker_idle_; });
}

bool SteppingControl::wait_parked(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (step_request_ == kRunning) step_request_ = kPaused;
  cv_.notify_all();
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return worker_idle_ && step_request_ == kPaused; });
}

bool SteppingControl::step_instruction(const std::function<void()>& step) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (step_request_ != kPaused) return false;
  if (!cv_.wait_for(lock, std::chrono::seconds(2),
                    [&] { return worker_idle_ || step_request_ != kPaused; })) {
    return false;
  }
  if (step_request_ != kPaused) return false;
  // The worker stays in its wait: only this thread raises the request, and
  // the lock is released only so that the worker can go on announcing that
  // it is idle.
  lock.unlock();
  step();
  return true;
}

bool SteppingControl::run_on_guest(const std::function<void()>& job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (step_request_ == kQuit || worker_ended_ || !thread_.joinable()) return false;
  job_ = &job;
  job_done_ = false;
  job_posted_.store(true, std::memory_order_release);
  cv_.notify_all();
  cv_.wait(lock, [&] { return job_done_ || worker_ended_; });
  if (!job_done_) {
    job_ = nullptr;
    job_posted_.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

std::uint32_t SteppingControl::request() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return step_request_;
}

bool SteppingControl::worker_idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return worker_idle_;
}

}  // namespace korvane
