// The observe mode's server: the debug server on a thread of its own beside
// a windowed run's frame loop. Reads, touch commands, the game's commands,
// pause and resume are served on that thread; state saves and loads and
// guest-access jobs go through the run's request slot to the frame loop.
#pragma once

#include <thread>

#include "debug/tcp_debug_server.h"

namespace korvane {

class ObserveServer {
 public:
  ObserveServer() = default;
  ~ObserveServer() { stop(); }
  ObserveServer(const ObserveServer&) = delete;
  ObserveServer& operator=(const ObserveServer&) = delete;

  // Starts serving `port` with its own copy of `context`.
  void start(int port, debug::TcpDebugServer::Context context);
  // Makes the server return and joins its thread; repeatable. The run
  // closes its request slot first, so no callback is left waiting.
  void stop();

 private:
  debug::TcpDebugServer server_;
  std::thread thread_;
};

}  // namespace korvane
