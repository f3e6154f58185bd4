#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/udp_socket.h"

namespace korvane::platform {

namespace {

int fd_of(SocketHandle socket) { return static_cast<int>(socket); }

sockaddr_in to_sockaddr(const Ipv4Endpoint& at) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(at.port);
  std::memcpy(&address.sin_addr.s_addr, at.address, 4);
  return address;
}

Ipv4Endpoint from_sockaddr(const sockaddr_in& address) {
  Ipv4Endpoint at{};
  std::memcpy(at.address, &address.sin_addr.s_addr, 4);
  at.port = ntohs(address.sin_port);
  return at;
}

int set_int_option(SocketHandle socket, int name, int value) {
  return ::setsockopt(fd_of(socket), SOL_SOCKET, name, &value, sizeof value) == 0 ? 0 : -1;
}

}  // namespace

SocketHandle udp_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  return fd < 0 ? kInvalidSocket : fd;
}

int socket_set_reuse_address(SocketHandle socket, bool on) {
  return set_int_option(socket, SO_REUSEADDR, on ? 1 : 0);
}

int socket_set_broadcast(SocketHandle socket, bool on) {
  return set_int_option(socket, SO_BROADCAST, on ? 1 : 0);
}

int socket_set_receive_buffer(SocketHandle socket, int bytes) {
  return set_int_option(socket, SO_RCVBUF, bytes);
}

int socket_set_nonblocking(SocketHandle socket) {
  const int flags = ::fcntl(fd_of(socket), F_GETFL, 0);
  if (flags < 0) return -1;
  return ::fcntl(fd_of(socket), F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

int socket_bind_ipv4(SocketHandle socket, const Ipv4Endpoint& at) {
  const sockaddr_in address = to_sockaddr(at);
  return ::bind(fd_of(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : -1;
}

bool socket_local_endpoint(SocketHandle socket, Ipv4Endpoint* out) {
  if (socket == kInvalidSocket || out == nullptr) return false;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  if (address.sin_family != AF_INET) return false;
  *out = from_sockaddr(address);
  return true;
}

long udp_receive_from(SocketHandle socket, void* buffer, std::size_t capacity, Ipv4Endpoint* from,
                      bool* would_block) {
  if (would_block) *would_block = false;
  for (;;) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const ssize_t n =
        ::recvfrom(fd_of(socket), buffer, capacity, 0, reinterpret_cast<sockaddr*>(&address), &length);
    if (n >= 0) {
      if (from) *from = address.sin_family == AF_INET ? from_sockaddr(address) : Ipv4Endpoint{};
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    if (would_block && (errno == EAGAIN || errno == EWOULDBLOCK)) *would_block = true;
    return -1;
  }
}

long udp_send_to(SocketHandle socket, const void* data, std::size_t length, const Ipv4Endpoint& to) {
  const sockaddr_in address = to_sockaddr(to);
  for (;;) {
    const ssize_t n = ::sendto(fd_of(socket), data, length, MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

int socket_poll_readable(SocketHandle socket, int timeout_ms) {
  if (socket == kInvalidSocket) return -1;
  pollfd entry{};
  entry.fd = fd_of(socket);
  entry.events = POLLRDNORM | POLLRDBAND;
  const int wait = timeout_ms < 0 ? 0 : timeout_ms;
  int ready;
  do {
    ready = ::poll(&entry, 1, wait);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  if (ready == 0) return 0;
  if (entry.revents & POLLNVAL) return -1;
  return (entry.revents & (POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR)) ? 1 : 0;
}

int socket_last_error() { return errno; }

bool parse_ipv4_literal(const char* text, std::uint8_t out[4]) {
  if (text == nullptr || out == nullptr) return false;
  in_addr address{};
  if (::inet_pton(AF_INET, text, &address) != 1) return false;
  std::memcpy(out, &address.s_addr, 4);
  return true;
}

bool resolve_ipv4(const char* host, std::uint16_t port, Ipv4Endpoint* out) {
  if (host == nullptr || out == nullptr) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  addrinfo* list = nullptr;
  if (::getaddrinfo(host, service, &hints, &list) != 0) return false;
  bool found = false;
  for (const addrinfo* it = list; it != nullptr; it = it->ai_next) {
    if (it->ai_family != AF_INET || it->ai_addr == nullptr || it->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in address{};
    std::memcpy(&address, it->ai_addr, sizeof address);
    *out = from_sockaddr(address);
    found = true;
    break;
  }
  ::freeaddrinfo(list);
  return found;
}

std::uint64_t wall_clock_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000ull +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000ull;
}

}  // namespace korvane::platform
