// Loopback helpers for the room tests: build/tools/room_server as a child
// process (its port read from its first stdout line), a raw UDP socket that
// plays a foreign sender or a hand-made server, and bounded pumping.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "game/room_client.h"
#include "platform/udp_socket.h"
#include "room_protocol/room_protocol.h"

namespace room_test {

namespace plat = korvane::platform;
using Bytes = std::vector<std::uint8_t>;

inline plat::Ipv4Endpoint loopback(std::uint16_t port) { return plat::Ipv4Endpoint{{127, 0, 0, 1}, port}; }

inline Bytes datagram(std::uint8_t type, const Bytes& payload, std::uint32_t token = 0) {
  Bytes out(vornonline::rmq::kHeaderSize + payload.size());
  out.resize(
      vornonline::rmq::write_datagram(out.data(), out.size(), type, token, payload.data(), payload.size()));
  return out;
}

// Waits up to `ms` for child `pid` to end: its exit code, or -1 when it
// ended by a signal or had to be killed.
inline int wait_or_kill(pid_t pid, int ms) {
  int status = 0;
  pid_t got = 0;
  for (int waited = 0; (got = ::waitpid(pid, &status, WNOHANG)) == 0 && waited < ms; waited += 10)
    ::usleep(10000);
  if (got == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// build/tools/room_server with the given options; stopped with SIGTERM.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& options) {
    err_path_ = std::string(::testing::TempDir()) + "room_server_" + std::to_string(::getpid()) + "_" +
                std::to_string(counter()++) + ".err";
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      if (std::freopen(err_path_.c_str(), "w", stderr) == nullptr) ::_exit(127);
      std::vector<std::string> args = {ROOM_SERVER_PATH};
      args.insert(args.end(), options.begin(), options.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(ROOM_SERVER_PATH, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    // The first line within 10 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (first_line_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c[256];
      const ssize_t n = ::read(out_, c, sizeof c);
      if (n <= 0) break;
      first_line_.append(c, static_cast<std::size_t>(n));
    }
    const std::string prefix = "room_server: listening on 127.0.0.1:";
    if (first_line_.rfind(prefix, 0) == 0)
      port_ = static_cast<std::uint16_t>(std::atoi(first_line_.c_str() + prefix.size()));
  }
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& first_line() const { return first_line_; }

  // SIGTERM, then the exit code (-1 when it had to be killed after 5 s).
  int stop() {
    if (pid_ <= 0) return code_;
    ::kill(pid_, SIGTERM);
    code_ = wait_or_kill(pid_, 5000);
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    return code_;
  }

  std::string stderr_text() const {
    std::ifstream in(err_path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  int code_ = -1;
  std::uint16_t port_ = 0;
  std::string first_line_;
  std::string err_path_;
};

// A non-blocking UDP socket on 127.0.0.1 at a port the system picks.
class RawSocket {
 public:
  RawSocket() {
    socket_ = plat::udp_socket();
    if (socket_ == plat::kInvalidSocket) return;
    plat::Ipv4Endpoint at = loopback(0);
    if (plat::socket_bind_ipv4(socket_, at) != 0 || plat::socket_set_nonblocking(socket_) != 0 ||
        !plat::socket_local_endpoint(socket_, &at))
      return;
    port_ = at.port;
  }
  ~RawSocket() {
    if (socket_ != plat::kInvalidSocket) plat::socket_close(socket_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void send_to(const plat::Ipv4Endpoint& to, const Bytes& bytes) const {
    plat::udp_send_to(socket_, bytes.data(), bytes.size(), to);
  }
  void send_to(std::uint16_t port, const Bytes& bytes) const { send_to(loopback(port), bytes); }

  // The next datagram within `ms`, or an empty vector; the sender in `from`.
  Bytes receive(int ms = 1000, plat::Ipv4Endpoint* from = nullptr) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      Bytes buffer(vornonline::rmq::kReceiveBuffer);
      bool would_block = false;
      const long n = plat::udp_receive_from(socket_, buffer.data(), buffer.size(), from, &would_block);
      if (n >= 0) {
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      plat::socket_poll_readable(socket_, static_cast<int>(left.count()));
    }
  }

 private:
  plat::SocketHandle socket_ = plat::kInvalidSocket;
  std::uint16_t port_ = 0;
};

// Pumps every client until `done` holds or `ms` have passed; true when it held.
inline bool pump_until(std::initializer_list<vornonline::RoomClient*> clients,
                       const std::function<bool()>& done, int ms = 5000) {
  const std::uint64_t until = vornonline::now_ms() + static_cast<std::uint64_t>(ms);
  while (!done()) {
    if (vornonline::now_ms() >= until) return false;
    for (vornonline::RoomClient* c : clients) c->wait_and_pump(5);
  }
  return true;
}

}  // namespace room_test
