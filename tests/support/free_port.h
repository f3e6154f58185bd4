// A TCP port for a program a test starts and points at it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace korvane::test {

// A port no one listens on now, below the range the system hands out to
// outgoing connections, so that no client's own end can take it before the
// program binds it (which it could, and a client could even connect to
// itself there). 0 when none was found.
inline int free_port() {
  static int next = 0;
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const int port = 20000 + static_cast<int>((getpid() * 37 + next++) % 12000);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (free) return port;
  }
  return 0;
}

}  // namespace korvane::test
