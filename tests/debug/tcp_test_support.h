// Shared pieces of the debug server tests: a loopback client, a server
// running on its own thread, a machine with patterned memories, and a test
// "guest thread" that keeps changing machine state and serves the server's
// jobs between its changes, as the run loop does.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "debug/tcp_debug_server.h"
#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "platform/tcp_socket.h"
#include "runtime_iface/runtime_iface.h"

namespace korvane::test {

using debug::TcpDebugServer;
namespace platform = korvane::platform;

// A blocking loopback client whose reads give up after a timeout.
class TcpClient {
 public:
  explicit TcpClient(int port, int timeout_ms = 5000) {
    socket_ = platform::tcp_connect_loopback(static_cast<std::uint16_t>(port));
    if (socket_ != platform::kInvalidSocket) {
      timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
      setsockopt(static_cast<int>(socket_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  ~TcpClient() { close(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return socket_ != platform::kInvalidSocket; }
  int native() const { return static_cast<int>(socket_); }

  void close() {
    if (socket_ != platform::kInvalidSocket) platform::socket_close(socket_);
    socket_ = platform::kInvalidSocket;
  }

  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const long n = platform::socket_send(socket_, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next reply line without its line feed; nullopt when the connection
  // ends or nothing arrives in time.
  std::optional<std::string> read_line() {
    for (;;) {
      const std::size_t feed = pending_.find('\n');
      if (feed != std::string::npos) {
        std::string line = pending_.substr(0, feed);
        pending_.erase(0, feed + 1);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Sends one request line and returns its reply ("<no reply>" when none).
  std::string ask(const std::string& line) {
    if (!send(line + "\n")) return "<send failed>";
    return read_line().value_or("<no reply>");
  }

  // Everything the server sends until it closes the connection; nullopt
  // when it stays open past the timeout.
  std::optional<std::string> read_until_closed() {
    for (;;) {
      char chunk[4096];
      const long n = ::recv(static_cast<int>(socket_), chunk, sizeof chunk, 0);
      if (n == 0) {
        std::string all = std::move(pending_);
        pending_.clear();
        return all;
      }
      if (n < 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  bool fill() {
    char chunk[4096];
    const long n = ::recv(static_cast<int>(socket_), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  platform::SocketHandle socket_ = platform::kInvalidSocket;
  std::string pending_;
};

// A server on port 0, run on its own thread; the destructor stops and joins.
class ServerThread {
 public:
  explicit ServerThread(const TcpDebugServer::Context& context) : context_(context) {
    thread_ = std::thread([this] { result_ = server_.run(0, context_) ? 1 : 0; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_.bound_port() == 0 && result_.load() < 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    port_ = server_.bound_port();
  }
  ~ServerThread() { stop(); }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  int port() const { return port_; }
  TcpDebugServer& server() { return server_; }

  // Stops the server and waits for `run`; the time it took to return.
  std::chrono::milliseconds stop() {
    const auto begin = std::chrono::steady_clock::now();
    server_.stop();
    return join(begin);
  }
  // Waits for `run` to return by itself (after `quit`).
  std::chrono::milliseconds join(
      std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now()) {
    if (thread_.joinable()) thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  }
  // -1 while `run` has not returned, else its result.
  int result() const { return result_.load(); }

 private:
  TcpDebugServer server_;
  TcpDebugServer::Context context_;
  std::atomic<int> result_{-1};
  int port_ = 0;
  std::thread thread_;
};

// One machine with recognisable bytes everywhere the commands look.
struct PatternedMachine {
  std::unique_ptr<gba::Machine> machine = std::make_unique<gba::Machine>();
  gba::GbaBus* bus = &machine->bus;
  gba::GbaPpu* ppu = &machine->ppu;

  PatternedMachine() {
    for (std::size_t i = 0; i < bus->ewram.size(); ++i) bus->ewram[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::size_t i = 0; i < bus->iwram.size(); ++i) bus->iwram[i] = static_cast<std::uint8_t>(i * 5 + 3);
    for (std::size_t i = 0; i < bus->palette.size(); ++i)
      bus->palette[i] = static_cast<std::uint8_t>(i ^ 0x5A);
    for (std::size_t i = 0; i < bus->vram.size(); ++i)
      bus->vram[i] = static_cast<std::uint8_t>(i * 3 + (i >> 8));
    for (std::size_t i = 0; i < bus->oam.size(); ++i) bus->oam.set(i, static_cast<std::uint8_t>(0xFF - i));
    for (std::size_t i = 0; i < bus->io.regs.size(); ++i) bus->io.regs[i] = static_cast<std::uint8_t>(i * 11);
    // A latched frame of a pattern the video unit would never draw.
    const std::size_t bytes = 240 * 160 * 3;
    for (std::size_t i = 0; i < bytes; ++i) ppu->latched_frame[i] = static_cast<std::uint8_t>(i % 251);
    ppu->latched = true;
    ppu->frames = 1234;
  }
};

// The test guest thread. Each turn calls `change` (which may change any
// machine state) and then runs the job posted by `run_on_guest`, if any, so
// jobs never overlap a change.
class TestGuest {
 public:
  explicit TestGuest(std::function<void(std::uint64_t turn)> change) : change_(std::move(change)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~TestGuest() { shut_down(); }
  TestGuest(const TestGuest&) = delete;
  TestGuest& operator=(const TestGuest&) = delete;

  // The context member: false once the guest is shutting down.
  bool run_on_guest(const std::function<void()>& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return false;
    job_ = &job;
    done_ = false;
    cv_.wait(lock, [&] { return done_ || stopping_; });
    job_ = nullptr;
    if (!done_) return false;
    if (error_) {
      std::exception_ptr error = std::move(error_);
      error_ = nullptr;
      std::rethrow_exception(error);
    }
    return true;
  }

  std::function<bool(const std::function<void()>&)> as_callable() {
    return [this](const std::function<void()>& job) { return run_on_guest(job); };
  }

  // Refuses every later job and ends the thread.
  void shut_down() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t turns() const { return turns_.load(); }

 private:
  void loop() {
    for (std::uint64_t turn = 1;; ++turn) {
      change_(turn);
      turns_.store(turn);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        if (job_ != nullptr && !done_) {
          try {
            (*job_)();
          } catch (...) {
            error_ = std::current_exception();
          }
          done_ = true;
          cv_.notify_all();
        }
      }
      std::this_thread::yield();
    }
  }

  std::function<void(std::uint64_t)> change_;
  std::mutex mutex_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
  bool stopping_ = false;
  std::exception_ptr error_;
  std::atomic<std::uint64_t> turns_{0};
  std::thread thread_;
};

// A "guest" that is only a lock: jobs run on the server's thread under it,
// and the test takes it too before it touches the machine, so each side
// sees the other's writes.
class LockedMachine {
 public:
  std::function<bool(const std::function<void()>&)> as_callable() {
    return [this](const std::function<void()>& job) {
      std::lock_guard<std::mutex> lock(mutex_);
      job();
      return true;
    };
  }
  template <typename F>
  auto with(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f();
  }

 private:
  std::mutex mutex_;
};

// A test fixture with a patterned machine behind a context whose jobs run
// under a lock, and a server plus client started on demand.
class ServedMachineTest : public testing::Test {
 protected:
  ServedMachineTest() {
    context.arm_cpu = &g_cpu;
    context.bus = machine.bus;
    context.ppu = machine.ppu;
    // The run hands a client's keys to its input composer; here they go to
    // the machine's I/O unit directly.
    context.set_keys = [this](std::uint16_t keys) { machine.bus->io.set_keyinput(keys); };
    context.run_on_guest = lock.as_callable();
  }

  // Starts a server with the context as it now stands and connects to it.
  TcpClient& connect() {
    disconnect();
    server = std::make_unique<ServerThread>(context);
    client = std::make_unique<TcpClient>(server->port());
    EXPECT_TRUE(client->connected());
    return *client;
  }

  // Stops the server; the test may then touch the machine directly.
  void disconnect() {
    client.reset();
    server.reset();
  }

  template <typename F>
  auto with_machine(F&& f) {
    return lock.with(std::forward<F>(f));
  }

  PatternedMachine machine;
  LockedMachine lock;
  TcpDebugServer::Context context;
  std::unique_ptr<ServerThread> server;
  std::unique_ptr<TcpClient> client;
};

}  // namespace korvane::test
