// tcp_send PORT LINE...: sends each LINE to the debug server on
// 127.0.0.1:PORT as one request and prints each reply line. Exits 1 when it
// cannot connect or the server closes the connection before a reply.
#include <cstdio>
#include <string>

#include "number_arg.h"
#include "platform/tcp_socket.h"

namespace platform = korvane::platform;

namespace {

// Reads one reply line (without its line feed) into `line`, keeping what
// follows it in `pending`. False when the connection ends first.
bool read_line(platform::SocketHandle socket, std::string& pending, std::string& line) {
  for (;;) {
    const std::size_t feed = pending.find('\n');
    if (feed != std::string::npos) {
      line = pending.substr(0, feed);
      pending.erase(0, feed + 1);
      return true;
    }
    char chunk[4096];
    const long n = platform::socket_receive(socket, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

bool send_whole(platform::SocketHandle socket, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const long n = platform::socket_send(socket, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT LINE...\n", argv[0]);
    return 2;
  }
  const auto port = parse_number_arg(argv[1], 65535);
  if (!port || *port == 0) {
    std::fprintf(stderr, "tcp_send: bad port: %s\n", argv[1]);
    return 2;
  }
  if (!platform::sockets_start()) {
    std::fprintf(stderr, "tcp_send: socket start-up failed\n");
    return 1;
  }
  const platform::SocketHandle socket = platform::tcp_connect_loopback(static_cast<std::uint16_t>(*port));
  if (socket == platform::kInvalidSocket) {
    std::fprintf(stderr, "tcp_send: cannot connect to 127.0.0.1:%u\n", *port);
    platform::sockets_release();
    return 1;
  }
  int status = 0;
  std::string pending;
  for (int i = 2; i < argc; ++i) {
    std::string line;
    if (!send_whole(socket, std::string(argv[i]) + "\n") || !read_line(socket, pending, line)) {
      std::fprintf(stderr, "tcp_send: connection closed before the reply to argument %d\n", i - 1);
      status = 1;
      break;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  platform::socket_close(socket);
  platform::sockets_release();
  return status;
}
