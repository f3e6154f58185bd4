// TCP sockets on the loopback interface, behind the handful of calls the
// debug server and its command-line client need. This is the POSIX
// implementation; a Windows one would start and release Winsock in
// `sockets_start` and `sockets_release` and map the rest one to one.
//
// Handles are plain integers so that they can live in atomics; the invalid
// handle has all bits set, as Winsock's is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::platform {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

// The process-wide socket start-up and its release; on POSIX there is
// nothing to do and start-up always succeeds.
bool sockets_start();
void sockets_release();

// A new IPv4 stream socket that child processes do not inherit, or the
// invalid handle.
SocketHandle tcp_socket();
bool socket_reuse_address(SocketHandle socket);
// Binds to 127.0.0.1 and `port` (0: a free port the system picks).
bool socket_bind_loopback(SocketHandle socket, std::uint16_t port);
bool socket_listen(SocketHandle socket, int backlog);
// The port the socket is bound to; 0 when it is not bound or not valid.
std::uint16_t socket_local_port(SocketHandle socket);
// The next connection, or the invalid handle on any failure (including an
// interrupted wait and a listening socket shut down by another thread).
SocketHandle socket_accept(SocketHandle listener);
// Bytes received (> 0), 0 when the peer closed, -1 on an error. An
// interrupted wait is retried.
long socket_receive(SocketHandle socket, void* buffer, std::size_t capacity);
// One send call: the bytes taken, or -1 on an error. A peer that has gone
// never raises a signal. An interrupted call is retried.
long socket_send(SocketHandle socket, const void* bytes, std::size_t length);
// Waits at most `timeout_ms` for bytes (or the end of the stream, or an
// error) to be ready for socket_receive: 1 when they are, 0 when the time
// ran out, -1 on an error. An interrupted wait goes on for the time left.
int socket_wait_readable(SocketHandle socket, int timeout_ms);
// Keeps at most about `buffer_bytes` of sent bytes waiting in the system
// for a peer that does not read them.
bool socket_limit_send_buffer(SocketHandle socket, int buffer_bytes);
// Sends all `length` bytes unless the peer takes none for `timeout_ms` in
// all: the bytes taken (`length` when all were), or -1 on an error. Never
// raises a signal.
long socket_send_within(SocketHandle socket, const void* bytes, std::size_t length, int timeout_ms);
// Shuts both directions down, which wakes a receive or an accept blocked on
// the socket in another thread; the handle stays open.
void socket_shutdown(SocketHandle socket);
void socket_close(SocketHandle socket);

// A stream connected to 127.0.0.1:`port`, or the invalid handle.
SocketHandle tcp_connect_loopback(std::uint16_t port);

}  // namespace korvane::platform
