#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/tcp_socket.h"

namespace korvane::platform {

namespace {

int fd_of(SocketHandle socket) { return static_cast<int>(socket); }

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

bool sockets_start() { return true; }

void sockets_release() {}

SocketHandle tcp_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? kInvalidSocket : fd;
}

bool socket_reuse_address(SocketHandle socket) {
  const int one = 1;
  return ::setsockopt(fd_of(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

bool socket_bind_loopback(SocketHandle socket, std::uint16_t port) {
  const sockaddr_in address = loopback_address(port);
  return ::bind(fd_of(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool socket_listen(SocketHandle socket, int backlog) { return ::listen(fd_of(socket), backlog) == 0; }

std::uint16_t socket_local_port(SocketHandle socket) {
  if (socket == kInvalidSocket) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.sin_family != AF_INET) return 0;
  return ntohs(address.sin_port);
}

SocketHandle socket_accept(SocketHandle listener) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  return fd < 0 ? kInvalidSocket : fd;
}

long socket_receive(SocketHandle socket, void* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(socket), buffer, capacity, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

long socket_send(SocketHandle socket, const void* bytes, std::size_t length) {
  for (;;) {
    const ssize_t n = ::send(fd_of(socket), bytes, length, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

int socket_wait_readable(SocketHandle socket, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd_of(socket), POLLIN, 0};
    const int n = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

bool socket_limit_send_buffer(SocketHandle socket, int buffer_bytes) {
  return ::setsockopt(fd_of(socket), SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes) == 0;
}

long socket_send_within(SocketHandle socket, const void* bytes, std::size_t length, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const auto* p = static_cast<const char*>(bytes);
  std::size_t sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(fd_of(socket), p + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return sent > 0 ? static_cast<long>(sent) : -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fd_of(socket), POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return sent > 0 ? static_cast<long>(sent) : -1;
  }
  return static_cast<long>(sent);
}

void socket_shutdown(SocketHandle socket) { ::shutdown(fd_of(socket), SHUT_RDWR); }

void socket_close(SocketHandle socket) { ::close(fd_of(socket)); }

SocketHandle tcp_connect_loopback(std::uint16_t port) {
  const SocketHandle socket = tcp_socket();
  if (socket == kInvalidSocket) return kInvalidSocket;
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd_of(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    socket_close(socket);
    return kInvalidSocket;
  }
  return socket;
}

}  // namespace korvane::platform
