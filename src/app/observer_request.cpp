#include "app/observer_request.h"

#include <cstdio>
#include <utility>

namespace korvane {

bool ObserverRequestSlot::post(bool is_save, const std::string& path, std::string* reply) {
  ObserverStateRequest request;
  request.is_save = is_save;
  request.path = path;
  std::string text;
  bool ok = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (observe_shutting_down_) {
      text = "shutting down";
    } else if (pending_request_ != nullptr) {
      text = "another request pending";
    } else {
      pending_request_ = &request;
      cv_.wait(lock, [&] { return request.done || observe_shutting_down_; });
      if (request.done) {
        ok = request.ok;
        text = request.text;
      } else {
        // The serving step never came: the request must not outlive this
        // call in the slot.
        pending_request_ = nullptr;
        text = "shutting down";
      }
    }
  }
  if (reply != nullptr) *reply = std::move(text);
  return ok;
}

bool ObserverRequestSlot::run_on_main(const std::function<void()>& job) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A job behind another job waits its turn rather than failing: the
  // server's guest access has no other way to reach the machine.
  cv_.wait(lock, [&] { return pending_job_ == nullptr || observe_shutting_down_; });
  if (observe_shutting_down_) return false;
  PendingJob mine;
  mine.job = &job;
  pending_job_ = &mine;
  cv_.wait(lock, [&] { return mine.done || observe_shutting_down_; });
  if (mine.done) return true;
  if (pending_job_ == &mine) pending_job_ = nullptr;
  cv_.notify_all();
  return false;
}

void ObserverRequestSlot::serve(const Server& server) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_job_ != nullptr) {
    (*pending_job_->job)();
    pending_job_->done = true;
    pending_job_ = nullptr;
    cv_.notify_all();
  }
  ObserverStateRequest* request = pending_request_;
  if (request == nullptr || request->done) return;
  std::string error;
  bool ok = false;
  if (request->is_save) {
    ok = server.save && server.save(request->path, &error);
  } else {
    ok = server.load && server.load(request->path, &error);
    if (ok && server.after_load) server.after_load();
  }
  request->ok = ok;
  request->text = ok ? std::string() : error;
  std::printf("observer_savestate_%s path=\"%s\" ok=%d\n", request->is_save ? "saved" : "loaded",
              request->path.c_str(), ok ? 1 : 0);
  std::fflush(stdout);
  request->done = true;
  pending_request_ = nullptr;
  cv_.notify_all();
}

void ObserverRequestSlot::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  observe_shutting_down_ = true;
  cv_.notify_all();
}

bool ObserverRequestSlot::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return observe_shutting_down_;
}

bool ObserverRequestSlot::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_request_ != nullptr || pending_job_ != nullptr;
}

void ObserveShutdownGuard::release() {
  if (slot_ != nullptr) slot_->close();
  slot_ = nullptr;
  std::function<void()> stop = std::move(stop_and_join_);
  stop_and_join_ = nullptr;
  if (stop) stop();
}

}  // namespace korvane
