// Loopback helpers for the transport tests: a raw UDP socket that plays a
// foreign sender, and receives bounded in time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qlnk/qlnk_platform.h"
#include "qlnk/qlnk_protocol.h"
#include "qlnk/qlnk_transport.h"

namespace qlnk_test {

using Bytes = std::vector<std::uint8_t>;

inline QLnkSockAddr loopback(std::uint16_t port) { return qlnk_sockaddr_ipv4(127, 0, 0, 1, port); }

inline std::string loopback_text(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A non-blocking UDP socket on 127.0.0.1 at a port the system picks.
class RawSocket {
 public:
  RawSocket() {
    socket_ = qlnk_os_socket_create_dgram();
    const QLnkSockAddr any = loopback(0);
    if (qlnk_os_bind(socket_, &any) != 0 || qlnk_os_set_nonblocking(socket_) != 0)
      qlnk_os_socket_destroy(&socket_);
    QLnkSockAddr at{};
    if (qlnk_os_local_address(socket_, &at) == 0) port_ = qlnk_sockaddr_port(&at);
  }
  ~RawSocket() { qlnk_os_socket_destroy(&socket_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool ok() const { return qlnk_os_socket_valid(socket_) && port_ != 0; }
  std::uint16_t port() const { return port_; }
  QLnkSockAddr address() const { return loopback(port_); }
  QLnkSocket socket() const { return socket_; }

  int send_to(std::uint16_t port, const Bytes& bytes) const {
    const QLnkSockAddr to = loopback(port);
    return qlnk_os_sendto(socket_, bytes.data(), bytes.size(), &to);
  }

  // The next datagram within `ms`, or an empty vector.
  Bytes receive(int ms = 1000) const {
    if (qlnk_os_poll_recv(socket_, ms) != 1) return {};
    Bytes buffer(1500);
    int would_block = 0;
    const int n = qlnk_os_recvfrom(socket_, buffer.data(), buffer.size(), nullptr, &would_block);
    if (n < 0) return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  QLnkSocket socket_ = kQLnkInvalidSocket;
  std::uint16_t port_ = 0;
};

// The next datagram the transport returns within `ms`, or an empty vector;
// waits on its socket between tries.
inline Bytes transport_receive(QLnkTransport* t, int ms = 1000) {
  const std::int64_t deadline = qlnk_os_monotonic_ms() + ms;
  Bytes buffer(1200);
  for (int tries = 0; tries < 10000; ++tries) {
    const int n = qlnk_transport_recv(t, buffer.data(), buffer.size());
    if (n > 0) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    const std::int64_t left = deadline - qlnk_os_monotonic_ms();
    if (left <= 0) break;
    qlnk_os_poll_recv(t->socket, static_cast<int>(left < 20 ? left : 20));
  }
  return {};
}

// Every datagram of message type `type` that the raw socket receives
// within `ms` (at most `limit` datagrams are read), decoded with `magic`.
inline std::vector<QLnkMsg> messages_received(const RawSocket& raw, std::uint32_t magic, int type, int ms,
                                              int limit = 1000) {
  std::vector<QLnkMsg> out;
  const std::int64_t deadline = qlnk_os_monotonic_ms() + ms;
  for (int i = 0; i < limit; ++i) {
    const std::int64_t left = deadline - qlnk_os_monotonic_ms();
    if (left <= 0) break;
    const Bytes b = raw.receive(static_cast<int>(left));
    if (b.empty()) break;
    QLnkMsg m;
    if (qlnk_proto_decode(b.data(), b.size(), magic, &m) == 0 && m.type == type) out.push_back(m);
  }
  return out;
}

}  // namespace qlnk_test
