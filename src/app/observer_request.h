// The one request slot between the observe server's thread and the run.
//
// In observe mode the debug server runs on its own thread while the game
// runs on the main thread. Whatever must touch the whole machine (a state
// save or load, or a guest-access job) is posted here and carried out by the
// host-action step on the main thread; the poster waits until it is done.
// One request at a time: a second one is refused while one is pending.
//
// A poster must never wait for a step that will not come: when the run
// ends, or never serves the slot (no window), `close` releases a waiting
// poster with "shutting down" and refuses every later request at once. The
// run closes the slot before it stops and joins the server, on every way
// out of the run (ObserveShutdownGuard).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace korvane {

struct ObserverStateRequest {
  bool is_save = false;
  std::string path;
  bool done = false;
  bool ok = false;
  // The reply: the reason of a failure, empty on success.
  std::string text;
};

class ObserverRequestSlot {
 public:
  // What serving a request does on the main thread. `load` loads with the
  // resets that follow every load; `after_load` runs after a successful one.
  struct Server {
    std::function<bool(const std::string& path, std::string* error)> save;
    std::function<bool(const std::string& path, std::string* error)> load;
    std::function<void()> after_load;
  };

  // Server thread: posts a state save or load and waits until the run has
  // carried it out (the result is ok, `reply` the request's text) or the
  // slot closed ("shutting down"). Refused at once with "another request
  // pending" while one is pending, and with "shutting down" once closed.
  bool post(bool is_save, const std::string& path, std::string* reply);

  // Server thread: runs `job` on the main thread at the next step and waits
  // for it; false, without running it, once the slot is closed.
  bool run_on_main(const std::function<void()>& job);

  // Main thread (host-action step): carries out the pending request and
  // job, if any, and releases their posters. The state line goes to
  // standard output.
  void serve(const Server& server);

  // Releases every waiting poster and refuses later posts. Idempotent.
  void close();

  bool closed() const;
  // A request or job waits to be served.
  bool pending() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool observe_shutting_down_ = false;
  ObserverStateRequest* pending_request_ = nullptr;
  struct PendingJob {
    const std::function<void()>* job = nullptr;
    bool done = false;
  };
  PendingJob* pending_job_ = nullptr;
};

// Closes the slot, then stops and joins the server, when it goes out of
// scope: the order matters, since a server thread waiting inside a post
// could never be joined.
class ObserveShutdownGuard {
 public:
  ObserveShutdownGuard(ObserverRequestSlot* slot, std::function<void()> stop_and_join = {})
      : slot_(slot), stop_and_join_(std::move(stop_and_join)) {}
  ~ObserveShutdownGuard() { release(); }
  ObserveShutdownGuard(const ObserveShutdownGuard&) = delete;
  ObserveShutdownGuard& operator=(const ObserveShutdownGuard&) = delete;

  // The server to stop and join, once it runs.
  void set_stop(std::function<void()> stop_and_join) { stop_and_join_ = std::move(stop_and_join); }
  // Closes and stops now; later calls do nothing.
  void release();

 private:
  ObserverRequestSlot* slot_;
  std::function<void()> stop_and_join_;
};

}  // namespace korvane
