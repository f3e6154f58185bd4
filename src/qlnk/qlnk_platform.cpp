#include "qlnk/qlnk_platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/system_random.h"
#include "platform/udp_socket.h"

namespace plat = korvane::platform;

namespace {

// The test clock; the library runs on one thread, so plain statics do.
bool s_test_clock_set = false;
std::int64_t s_test_clock_ms = 0;

plat::SocketHandle handle_of(QLnkSocket socket) { return static_cast<plat::SocketHandle>(socket); }

plat::Ipv4Endpoint endpoint_of(const QLnkSockAddr& a) {
  plat::Ipv4Endpoint at{};
  std::memcpy(at.address, a.addr, 4);
  at.port = qlnk_sockaddr_port(&a);
  return at;
}

QLnkSockAddr address_of(const plat::Ipv4Endpoint& at) {
  return qlnk_sockaddr_ipv4(at.address[0], at.address[1], at.address[2], at.address[3], at.port);
}

}  // namespace

int qlnk_sockaddr_equal(const QLnkSockAddr* a, const QLnkSockAddr* b) {
  if (a == nullptr || b == nullptr) return 0;
  return a->family == b->family && std::memcmp(a->port, b->port, 2) == 0 &&
                 std::memcmp(a->addr, b->addr, 4) == 0
             ? 1
             : 0;
}

std::uint16_t qlnk_sockaddr_port(const QLnkSockAddr* a) {
  if (a == nullptr) return 0;
  return static_cast<std::uint16_t>((a->port[0] << 8) | a->port[1]);
}

QLnkSockAddr qlnk_sockaddr_ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                std::uint16_t port) {
  QLnkSockAddr out{};
  out.family = kQLnkAfInet;
  out.port[0] = static_cast<std::uint8_t>(port >> 8);
  out.port[1] = static_cast<std::uint8_t>(port);
  out.addr[0] = a;
  out.addr[1] = b;
  out.addr[2] = c;
  out.addr[3] = d;
  return out;
}

int qlnk_os_startup(void) { return plat::sockets_start() ? 0 : -1; }

int qlnk_os_socket_valid(QLnkSocket socket) { return socket != kQLnkInvalidSocket ? 1 : 0; }

QLnkSocket qlnk_os_socket_create_dgram(void) {
  if (qlnk_os_startup() != 0) return kQLnkInvalidSocket;
  const plat::SocketHandle s = plat::udp_socket();
  return s == plat::kInvalidSocket ? kQLnkInvalidSocket : static_cast<QLnkSocket>(s);
}

void qlnk_os_socket_destroy(QLnkSocket* socket) {
  if (socket == nullptr || *socket == kQLnkInvalidSocket) return;
  plat::socket_close(handle_of(*socket));
  *socket = kQLnkInvalidSocket;
}

int qlnk_os_setsockopt_reuseaddr(QLnkSocket socket, int on) {
  return plat::socket_set_reuse_address(handle_of(socket), on != 0);
}

int qlnk_os_setsockopt_broadcast(QLnkSocket socket, int on) {
  return plat::socket_set_broadcast(handle_of(socket), on != 0);
}

int qlnk_os_setsockopt_recvbuf(QLnkSocket socket, int bytes) {
  return plat::socket_set_receive_buffer(handle_of(socket), bytes);
}

int qlnk_os_bind(QLnkSocket socket, const QLnkSockAddr* address) {
  if (address == nullptr || socket == kQLnkInvalidSocket) return -1;
  return plat::socket_bind_ipv4(handle_of(socket), endpoint_of(*address));
}

int qlnk_os_set_nonblocking(QLnkSocket socket) {
  if (socket == kQLnkInvalidSocket) return -1;
  return plat::socket_set_nonblocking(handle_of(socket));
}

int qlnk_os_recvfrom(QLnkSocket socket, void* buffer, std::size_t capacity, QLnkSockAddr* from,
                     int* would_block) {
  if (would_block) *would_block = 0;
  if (socket == kQLnkInvalidSocket || buffer == nullptr) return -1;
  plat::Ipv4Endpoint at{};
  bool blocked = false;
  const long n = plat::udp_receive_from(handle_of(socket), buffer, capacity, &at, &blocked);
  if (n < 0) {
    if (would_block && blocked) *would_block = 1;
    return -1;
  }
  if (from) *from = address_of(at);
  return static_cast<int>(n);
}

int qlnk_os_sendto(QLnkSocket socket, const void* data, std::size_t length, const QLnkSockAddr* to) {
  if (socket == kQLnkInvalidSocket || data == nullptr || to == nullptr) return -1;
  const long n = plat::udp_send_to(handle_of(socket), data, length, endpoint_of(*to));
  return n < 0 ? -1 : static_cast<int>(n);
}

int qlnk_os_local_address(QLnkSocket socket, QLnkSockAddr* out) {
  if (out == nullptr) return -1;
  plat::Ipv4Endpoint at{};
  if (!plat::socket_local_endpoint(handle_of(socket), &at)) return -1;
  *out = address_of(at);
  return 0;
}

std::uint64_t qlnk_os_wall_ms(void) { return plat::wall_clock_ms(); }

std::int64_t qlnk_os_monotonic_ms(void) {
  if (s_test_clock_set) return s_test_clock_ms;
  return static_cast<std::int64_t>(plat::monotonic_ns() / 1000000ull);
}

void qlnk_os_test_set_monotonic_ms(std::int64_t now_ms) {
  s_test_clock_set = true;
  s_test_clock_ms = now_ms;
}

void qlnk_os_test_clear_monotonic(void) { s_test_clock_set = false; }

void qlnk_os_sleep_micros(std::uint32_t us) {
  if (us == 0) return;
  plat::sleep_until_ns(plat::monotonic_ns() + static_cast<std::uint64_t>(us) * 1000ull);
}

int qlnk_os_poll_recv(QLnkSocket socket, int timeout_ms) {
  if (socket == kQLnkInvalidSocket) return -1;
  return plat::socket_poll_readable(handle_of(socket), timeout_ms < 0 ? 0 : timeout_ms);
}

int qlnk_os_last_error(void) { return plat::socket_last_error(); }

int qlnk_os_random_bytes(void* buffer, std::size_t length) {
  if (length == 0) return 0;
  if (buffer == nullptr) return -1;
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (length > 0) {
    std::uint32_t word = 0;
    if (!plat::system_random_u32(&word)) return -1;
    const std::size_t n = length < sizeof word ? length : sizeof word;
    std::memcpy(out, &word, n);
    out += n;
    length -= n;
  }
  return 0;
}

int qlnk_os_parse_hostport(const char* text, char* host_out, std::size_t host_capacity,
                           std::uint16_t* port_out) {
  if (text == nullptr || port_out == nullptr) return -1;
  const char* colon = std::strrchr(text, ':');
  if (colon == nullptr) return -1;
  const std::size_t host_length = static_cast<std::size_t>(colon - text);
  if (host_out != nullptr && host_capacity > 0) {
    if (host_length >= host_capacity) return -1;
    if (host_length == 0) {
      if (host_capacity < sizeof "0.0.0.0") return -1;
      std::memcpy(host_out, "0.0.0.0", sizeof "0.0.0.0");
    } else {
      std::memcpy(host_out, text, host_length);
      host_out[host_length] = '\0';
    }
  }
  const char* port_text = colon + 1;
  // Only digits: strtoul alone would also take a sign or leading spaces.
  if (*port_text < '0' || *port_text > '9') return -1;
  errno = 0;
  char* end = nullptr;
  const unsigned long port = std::strtoul(port_text, &end, 10);
  if (errno == ERANGE || end == port_text || *end != '\0' || port > 65535) return -1;
  *port_out = static_cast<std::uint16_t>(port);
  return 0;
}

int qlnk_os_resolve_sockaddr(const char* host, std::uint16_t port, QLnkSockAddr* address_out) {
  if (address_out == nullptr) return -1;
  *address_out = qlnk_sockaddr_ipv4(0, 0, 0, 0, port);
  if (host == nullptr || host[0] == '\0' || std::strcmp(host, "0.0.0.0") == 0) return 0;
  std::uint8_t literal[4];
  if (plat::parse_ipv4_literal(host, literal)) {
    std::memcpy(address_out->addr, literal, 4);
    return 0;
  }
  if (qlnk_os_startup() != 0) return -1;
  plat::Ipv4Endpoint at{};
  if (!plat::resolve_ipv4(host, port, &at)) return -1;
  *address_out = address_of(at);
  return 0;
}
