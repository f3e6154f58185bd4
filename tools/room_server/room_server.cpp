// build/tools/room_server: a small room server for tests and for players on
// one network, standing in for the public one the game would talk to. It
// binds one UDP socket (127.0.0.1 unless told otherwise), prints
// "room_server: listening on ADDR:PORT" on standard output, logs one line
// per event on standard error and ends with exit code 0 on SIGINT or
// SIGTERM.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/system_random.h"
#include "platform/udp_socket.h"
#include "room_server/room_server_core.h"

namespace {

namespace plat = korvane::platform;

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

void usage() {
  std::fputs(
      "usage: room_server [--port N] [--bind ADDR] [--codes-from N] [--keep-seconds S]\n"
      "                   [--relay-loss PCT] [--seed X] [--refuse TEXT] [--silent]\n",
      stderr);
}

bool parse_number(const char* text, std::uint64_t max, std::uint64_t* out) {
  if (text == nullptr || *text == 0) return false;
  std::uint64_t value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    if (value > max) return false;
  }
  *out = value;
  return true;
}

std::uint64_t monotonic_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

int main(int argc, char** argv) {
  room_server::Options options;
  std::uint64_t port = 0;
  std::string bind_text = "127.0.0.1";
  bool seeded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    std::uint64_t n = 0;
    auto bad = [&](const char* what) {
      std::fprintf(stderr, "room_server: %s needs %s\n", arg.c_str(), what);
      return 2;
    };
    if (arg == "--silent") {
      options.silent = true;
      continue;
    }
    if (value == nullptr) {
      if (arg == "--help") {
        usage();
        return 0;
      }
      std::fprintf(stderr, "room_server: unknown option %s\n", arg.c_str());
      usage();
      return 2;
    }
    ++i;
    if (arg == "--port") {
      if (!parse_number(value, 65535, &port)) return bad("a port 0..65535");
    } else if (arg == "--bind") {
      bind_text = value;
    } else if (arg == "--codes-from") {
      if (!parse_number(value, 65535, &n) || n == 0) return bad("a room code 1..65535");
      options.codes_from = static_cast<std::uint32_t>(n);
    } else if (arg == "--keep-seconds") {
      if (!parse_number(value, 86400, &n) || n == 0) return bad("seconds 1..86400");
      options.keep_ms = n * 1000;
    } else if (arg == "--relay-loss") {
      if (!parse_number(value, 100, &n)) return bad("a percentage 0..100");
      options.relay_loss = static_cast<unsigned>(n);
    } else if (arg == "--seed") {
      if (!parse_number(value, UINT64_MAX / 10, &n)) return bad("a number");
      options.seed = n;
      seeded = true;
    } else if (arg == "--refuse") {
      options.refuse = true;
      options.refuse_text = value;
    } else {
      std::fprintf(stderr, "room_server: unknown option %s\n", arg.c_str());
      usage();
      return 2;
    }
  }

  plat::Ipv4Endpoint at{};
  if (!plat::parse_ipv4_literal(bind_text.c_str(), at.address)) {
    std::fprintf(stderr, "room_server: --bind needs an IPv4 address, not %s\n", bind_text.c_str());
    return 2;
  }
  at.port = static_cast<std::uint16_t>(port);

  std::uint32_t secret[4];
  for (std::uint32_t& word : secret) {
    if (!plat::system_random_u32(&word)) {
      std::fputs("room_server: no random source for the cookie key\n", stderr);
      return 1;
    }
  }
  if (!seeded) {
    std::uint32_t a = 0, b = 0;
    if (plat::system_random_u32(&a) && plat::system_random_u32(&b))
      options.seed = (static_cast<std::uint64_t>(a) << 32) | b;
  }

  if (!plat::sockets_start()) {
    std::fputs("room_server: networking unavailable\n", stderr);
    return 1;
  }
  const plat::SocketHandle socket = plat::udp_socket();
  if (socket == plat::kInvalidSocket || plat::socket_set_nonblocking(socket) != 0 ||
      plat::socket_bind_ipv4(socket, at) != 0 || !plat::socket_local_endpoint(socket, &at)) {
    std::fprintf(stderr, "room_server: cannot bind %s:%u\n", bind_text.c_str(), static_cast<unsigned>(port));
    if (socket != plat::kInvalidSocket) plat::socket_close(socket);
    return 1;
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  room_server::Core core(
      options, secret,
      [socket](const plat::Ipv4Endpoint& to, const std::uint8_t* data, std::size_t size) {
        plat::udp_send_to(socket, data, size, to);
      },
      [](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
      });

  std::printf("room_server: listening on %s:%u\n", bind_text.c_str(), static_cast<unsigned>(at.port));
  std::fflush(stdout);

  static std::uint8_t buffer[vornonline::rmq::kReceiveBuffer];
  while (!g_stop) {
    // Short waits keep the signal flag and the keep time looked at often.
    plat::socket_poll_readable(socket, 50);
    for (int i = 0; i < 256 && !g_stop; ++i) {
      plat::Ipv4Endpoint from{};
      bool would_block = false;
      const long n = plat::udp_receive_from(socket, buffer, sizeof buffer, &from, &would_block);
      if (n < 0) break;
      core.handle(buffer, static_cast<std::size_t>(n), from, monotonic_ms());
    }
    core.expire(monotonic_ms());
  }
  plat::socket_close(socket);
  return 0;
}
