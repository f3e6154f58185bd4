// The socket layer of the library: the `qlnk_os_` calls over the operating
// system's datagram sockets, clocks, waits and random source. Everything
// system-specific stays in src/platform; this layer speaks only the
// library's own types. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

// A socket handle; all bits set is the invalid handle.
typedef std::uint64_t QLnkSocket;
inline constexpr QLnkSocket kQLnkInvalidSocket = ~static_cast<QLnkSocket>(0);

// The address family value of IPv4 in `QLnkSockAddr`.
inline constexpr std::uint16_t kQLnkAfInet = 2;

// An IPv4 socket address of 16 bytes: family, port in network order, the
// IPv4 address in network order, 8 zero bytes. Two addresses are equal when
// their first 8 bytes are; the zero tail is not compared.
struct QLnkSockAddr {
  std::uint16_t family;
  std::uint8_t port[2];
  std::uint8_t addr[4];
  std::uint8_t zero[8];
};
static_assert(sizeof(QLnkSockAddr) == 16, "the address record is 16 bytes");

int qlnk_sockaddr_equal(const QLnkSockAddr* a, const QLnkSockAddr* b);
// The port in host order.
std::uint16_t qlnk_sockaddr_port(const QLnkSockAddr* a);
// An IPv4 address record for a.b.c.d:port.
QLnkSockAddr qlnk_sockaddr_ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                std::uint16_t port);

int qlnk_os_startup(void);
int qlnk_os_socket_valid(QLnkSocket socket);
QLnkSocket qlnk_os_socket_create_dgram(void);
void qlnk_os_socket_destroy(QLnkSocket* socket);
int qlnk_os_setsockopt_reuseaddr(QLnkSocket socket, int on);
int qlnk_os_setsockopt_broadcast(QLnkSocket socket, int on);
int qlnk_os_setsockopt_recvbuf(QLnkSocket socket, int bytes);
int qlnk_os_bind(QLnkSocket socket, const QLnkSockAddr* address);
int qlnk_os_set_nonblocking(QLnkSocket socket);
int qlnk_os_recvfrom(QLnkSocket socket, void* buffer, std::size_t capacity, QLnkSockAddr* from,
                     int* would_block);
int qlnk_os_sendto(QLnkSocket socket, const void* data, std::size_t length, const QLnkSockAddr* to);
// The address a socket is bound to; -1 when it is not bound.
int qlnk_os_local_address(QLnkSocket socket, QLnkSockAddr* out);
std::uint64_t qlnk_os_wall_ms(void);
std::int64_t qlnk_os_monotonic_ms(void);
void qlnk_os_sleep_micros(std::uint32_t us);
int qlnk_os_poll_recv(QLnkSocket socket, int timeout_ms);
int qlnk_os_last_error(void);
int qlnk_os_random_bytes(void* buffer, std::size_t length);
int qlnk_os_parse_hostport(const char* text, char* host_out, std::size_t host_capacity,
                           std::uint16_t* port_out);
int qlnk_os_resolve_sockaddr(const char* host, std::uint16_t port, QLnkSockAddr* address_out);

// The clock seam for tests: while set, `qlnk_os_monotonic_ms` reads the
// given time instead of the system's monotonic clock.
void qlnk_os_test_set_monotonic_ms(std::int64_t now_ms);
void qlnk_os_test_clear_monotonic(void);
