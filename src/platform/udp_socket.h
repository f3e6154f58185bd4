// Non-blocking IPv4 datagram sockets for the netplay library, beside the
// loopback stream sockets of tcp_socket.h and sharing their handle, their
// invalid value and their start-up. This is the POSIX implementation; a
// Windows one would map each call to its Winsock counterpart.
//
// Addresses cross this interface as `Ipv4Endpoint`, which names no system
// type: callers keep their own address records and convert.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/tcp_socket.h"

namespace korvane::platform {

// An IPv4 address as its four bytes in written order (127.0.0.1 is
// {127, 0, 0, 1}) and a port as a plain number.
struct Ipv4Endpoint {
  std::uint8_t address[4];
  std::uint16_t port;
};

// A new IPv4 UDP socket that child processes do not inherit, or the invalid
// handle.
SocketHandle udp_socket();

// Socket options; each returns the option call's result (0, or -1 with the
// error in `socket_last_error`).
int socket_set_reuse_address(SocketHandle socket, bool on);
int socket_set_broadcast(SocketHandle socket, bool on);
int socket_set_receive_buffer(SocketHandle socket, int bytes);
int socket_set_nonblocking(SocketHandle socket);

// 0 on success, -1 on failure.
int socket_bind_ipv4(SocketHandle socket, const Ipv4Endpoint& at);
// The address the socket is bound to; false when it is not bound or not an
// IPv4 socket.
bool socket_local_endpoint(SocketHandle socket, Ipv4Endpoint* out);

// One datagram: its length, or -1 with `*would_block` telling whether the
// failure only means that nothing is waiting. The sender goes to `from` when
// it is given. An interrupted call is retried.
long udp_receive_from(SocketHandle socket, void* buffer, std::size_t capacity, Ipv4Endpoint* from,
                      bool* would_block);
// One datagram to `to`: the bytes sent, or -1. An interrupted call is retried.
long udp_send_to(SocketHandle socket, const void* data, std::size_t length, const Ipv4Endpoint& to);

// Waits up to `timeout_ms` (negative counts as 0) for the socket to become
// readable: 1 for data, a hang-up or an error, 0 on time-out, -1 for an
// invalid socket or a failed wait.
int socket_poll_readable(SocketHandle socket, int timeout_ms);

// The error of the last failed socket call.
int socket_last_error();

// A dotted IPv4 literal; false for anything else.
bool parse_ipv4_literal(const char* text, std::uint8_t out[4]);
// Looks a host name up for UDP and takes its first IPv4 address; false when
// the lookup fails or yields none.
bool resolve_ipv4(const char* host, std::uint16_t port, Ipv4Endpoint* out);

// Milliseconds since 1970-01-01 00:00 UTC.
std::uint64_t wall_clock_ms();

}  // namespace korvane::platform
