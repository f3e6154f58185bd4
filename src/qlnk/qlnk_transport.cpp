#include "qlnk/qlnk_transport.h"

#include <cstring>

#include "qlnk/qlnk_protocol.h"

namespace {

// Datagrams one receive call reads and sets aside at most before it gives
// up for now: a flood of refused or simulated-lost datagrams must not keep
// the caller's thread inside one call.
constexpr int kReadsPerCall = 1024;
constexpr int kReceiveBufferBytes = 262144;
constexpr std::size_t kHostTextCapacity = 128;

bool sockaddr_is_zero(const QLnkSockAddr& a) {
  static const QLnkSockAddr zero{};
  return std::memcmp(&a, &zero, sizeof a) == 0;
}

// Closes whatever the transport had open and leaves it as after init.
void clear(QLnkTransport* t) {
  if (t->kind == QLNK_TRANSPORT_UDP) qlnk_os_socket_destroy(&t->socket);
  qlnk_netsim_destroy(t->sim);
  qlnk_transport_init(t);
}

// The slot 1 to 7 whose datagram this is, when a hub may learn from,
// relay and return it: it decodes with the session's magic, carries the
// session's match number, is not one of the host's own messages (START and
// DELAY_SYNC come only from the hub's own session) and names a seat a peer
// can hold. -1 otherwise.
int hub_claimed_slot(const QLnkTransport* t, const std::uint8_t* data, std::size_t length) {
  static QLnkMsg msg;  // large; the library runs on one thread
  if (qlnk_proto_decode(data, length, t->hub_magic, &msg) != 0) return -1;
  if (msg.match != t->hub_match) return -1;
  if (msg.type == QLNK_MSG_START || msg.type == QLNK_MSG_DELAY_SYNC) return -1;
  if (msg.sender_slot < 1 || msg.sender_slot > 7) return -1;
  return msg.sender_slot;
}

// The slot whose address `from` is, -1 for none.
int slot_of_address(const QLnkTransport* t, const QLnkSockAddr& from) {
  for (int s = 1; s < 8; ++s) {
    if (t->known[s] && qlnk_sockaddr_equal(&t->slot_addr[s], &from)) return s;
  }
  return -1;
}

// The LAN hub's half of a raw receive: a datagram is taken only when it is
// valid and its source speaks for its own seat. A seat is bound to the
// address of its first valid datagram and stays bound, so nobody else can
// take its traffic or speak for it; everything else is dropped and counted.
int hub_udp_recv(QLnkTransport* t, std::uint8_t* buffer, std::size_t capacity, QLnkSockAddr* from) {
  for (int reads = 0; reads < kReadsPerCall; ++reads) {
    int would_block = 0;
    const int n = qlnk_os_recvfrom(t->socket, buffer, capacity, from, &would_block);
    if (n < 0) return would_block ? 0 : -1;
    const int slot = hub_claimed_slot(t, buffer, static_cast<std::size_t>(n));
    if (slot < 0) {
      ++t->hub_dropped;
      continue;
    }
    if (t->known[slot]) {
      if (!qlnk_sockaddr_equal(&t->slot_addr[slot], from)) {
        ++t->hub_dropped;
        continue;
      }
    } else {
      if (slot_of_address(t, *from) >= 0) {
        ++t->hub_dropped;
        continue;
      }
      t->known[slot] = 1;
      t->slot_addr[slot] = *from;
    }
    t->has_peer = 1;
    for (int s = 1; s < 8; ++s) {
      if (s == slot || !t->known[s]) continue;
      qlnk_os_sendto(t->socket, buffer, static_cast<std::size_t>(n), &t->slot_addr[s]);
    }
    t->last_slot = slot;
    return n;
  }
  return 0;
}

// The ICE hub's receive: one datagram from the next link that has one, in
// turn from the cursor, relayed to every other link. A link speaks only for
// the seat it was given for.
int ice_hub_recv(QLnkTransport* t, std::uint8_t* buffer, std::size_t capacity) {
  for (std::uint32_t i = 0; i < 8; ++i) {
    const int slot = static_cast<int>((t->cursor + i) % 8);
    if (slot == 0 || t->links[slot] == nullptr) continue;
    for (int reads = 0; reads < kReadsPerCall; ++reads) {
      std::size_t length = 0;
      if (t->recv_cb(t->links[slot], buffer, capacity, &length) != 0) break;
      if (length > capacity || hub_claimed_slot(t, buffer, length) != slot) {
        ++t->hub_dropped;
        continue;
      }
      t->known[slot] = 1;
      t->has_peer = 1;
      for (int s = 1; s < 8; ++s) {
        if (s != slot && t->links[s] != nullptr) t->send_cb(t->links[s], buffer, length);
      }
      t->cursor = static_cast<std::uint32_t>(slot + 1) % 8;
      t->last_slot = slot;
      return static_cast<int>(length);
    }
  }
  return 0;
}

// One receive below the simulator.
int transport_recv_raw(QLnkTransport* t, std::uint8_t* buffer, std::size_t capacity, QLnkSockAddr* from_out,
                       int* has_from_out) {
  *has_from_out = 0;
  switch (t->kind) {
    case QLNK_TRANSPORT_CLOSED:
      return 0;
    case QLNK_TRANSPORT_CALLBACK: {
      if (t->recv_cb == nullptr) return -1;
      std::size_t length = 0;
      if (t->recv_cb(t->user, buffer, capacity, &length) != 0) return 0;
      return length <= capacity ? static_cast<int>(length) : 0;
    }
    case QLNK_TRANSPORT_ICE_HUB:
      if (t->recv_cb == nullptr || t->send_cb == nullptr) return -1;
      return ice_hub_recv(t, buffer, capacity);
    case QLNK_TRANSPORT_UDP:
      break;
    default:
      return -1;
  }
  if (!qlnk_os_socket_valid(t->socket)) return -1;
  if (t->hub) {
    const int n = hub_udp_recv(t, buffer, capacity, from_out);
    if (n > 0) *has_from_out = 1;
    return n;
  }
  for (int reads = 0; reads < kReadsPerCall; ++reads) {
    int would_block = 0;
    const int n = qlnk_os_recvfrom(t->socket, buffer, capacity, from_out, &would_block);
    if (n < 0) return would_block ? 0 : -1;
    if (t->has_peer && !qlnk_sockaddr_equal(from_out, &t->peer)) continue;
    *has_from_out = 1;
    return n;
  }
  return 0;
}

// A learning direct link notes each sender until its session accepts one.
void note_sender(QLnkTransport* t, const QLnkSockAddr& from) {
  if (t->hub || !t->learn || t->has_peer) return;
  t->pending_peer = from;
  t->pending = 1;
}

// The common opening of the kinds with a socket.
int lan_bind_socket(QLnkTransport* t, const char* bind_text) {
  if (t == nullptr || bind_text == nullptr) return -1;
  clear(t);
  if (qlnk_os_startup() != 0) return -1;
  char host[kHostTextCapacity];
  std::uint16_t port = 0;
  QLnkSockAddr at{};
  if (qlnk_os_parse_hostport(bind_text, host, sizeof host, &port) != 0) return -1;
  if (qlnk_os_resolve_sockaddr(host, port, &at) != 0) return -1;
  QLnkSocket socket = qlnk_os_socket_create_dgram();
  if (!qlnk_os_socket_valid(socket)) return -1;
  qlnk_os_setsockopt_reuseaddr(socket, 1);
  qlnk_os_setsockopt_recvbuf(socket, kReceiveBufferBytes);
  if (qlnk_os_bind(socket, &at) != 0 || qlnk_os_set_nonblocking(socket) != 0) {
    qlnk_os_socket_destroy(&socket);
    return -1;
  }
  t->socket = socket;
  t->kind = QLNK_TRANSPORT_UDP;
  return 0;
}

}  // namespace

void qlnk_transport_init(QLnkTransport* t) {
  if (t == nullptr) return;
  std::memset(t, 0, sizeof *t);
  t->kind = QLNK_TRANSPORT_CLOSED;
  t->socket = kQLnkInvalidSocket;
  t->sim = nullptr;
  t->last_slot = -1;
}

int qlnk_transport_start_lan(QLnkTransport* t, const char* bind_text, const char* peer_text) {
  if (lan_bind_socket(t, bind_text) != 0) return -1;
  if (peer_text == nullptr || peer_text[0] == '\0') {
    // Learning: the first sender whose datagram the session validates
    // becomes the peer. That trusts whoever reaches the port first, which
    // is what a LAN between players who know each other gives.
    t->learn = 1;
    return 0;
  }
  char host[kHostTextCapacity];
  std::uint16_t port = 0;
  if (qlnk_os_parse_hostport(peer_text, host, sizeof host, &port) != 0 || port == 0 ||
      qlnk_os_resolve_sockaddr(host, port, &t->peer) != 0) {
    clear(t);
    return -1;
  }
  t->has_peer = 1;
  return 0;
}

int qlnk_transport_start_lan_hub(QLnkTransport* t, const char* bind_text, std::uint32_t magic,
                                 std::uint32_t match) {
  if (lan_bind_socket(t, bind_text) != 0) return -1;
  t->hub = 1;
  t->hub_magic = magic;
  t->hub_match = match;
  return 0;
}

int qlnk_transport_start_ice_hub(QLnkTransport* t, QLnkLinkSendFn send, QLnkLinkRecvFn recv,
                                 void* const links[8], std::uint32_t magic, std::uint32_t match) {
  if (t == nullptr || send == nullptr || recv == nullptr || links == nullptr) return -1;
  clear(t);
  bool any = false;
  for (int s = 1; s < 8; ++s) {
    t->links[s] = links[s];
    any = any || links[s] != nullptr;
  }
  if (!any) {
    qlnk_transport_init(t);
    return -1;
  }
  t->kind = QLNK_TRANSPORT_ICE_HUB;
  t->send_cb = send;
  t->recv_cb = recv;
  t->hub = 1;
  t->hub_magic = magic;
  t->hub_match = match;
  return 0;
}

int qlnk_transport_send(QLnkTransport* t, const std::uint8_t* data, std::size_t length) {
  if (t == nullptr || data == nullptr || length == 0) return -1;
  switch (t->kind) {
    case QLNK_TRANSPORT_UDP: {
      if (!qlnk_os_socket_valid(t->socket)) return -1;
      if (!t->hub) return t->has_peer ? qlnk_os_sendto(t->socket, data, length, &t->peer) : -1;
      int result = 0;
      for (int s = 1; s < 8; ++s) {
        if (!t->known[s]) continue;
        const int n = qlnk_os_sendto(t->socket, data, length, &t->slot_addr[s]);
        if (n >= 0) result = n;
      }
      return result;
    }
    case QLNK_TRANSPORT_CALLBACK:
      return t->send_cb != nullptr ? t->send_cb(t->user, data, length) : -1;
    case QLNK_TRANSPORT_ICE_HUB: {
      if (t->send_cb == nullptr) return -1;
      int result = 0;
      for (int s = 1; s < 8; ++s) {
        if (t->links[s] == nullptr) continue;
        const int n = t->send_cb(t->links[s], data, length);
        if (n >= 0) result = n;
      }
      return result;
    }
    default:
      return -1;
  }
}

int qlnk_transport_recv(QLnkTransport* t, std::uint8_t* buffer, std::size_t capacity) {
  if (t == nullptr || buffer == nullptr || capacity == 0) return -1;
  t->last_slot = -1;
  QLnkSockAddr from{};
  int has_from = 0;
  if (t->kind == QLNK_TRANSPORT_ICE_HUB) return transport_recv_raw(t, buffer, capacity, &from, &has_from);
  if (!t->sim_tried) {
    t->sim = qlnk_netsim_create();
    t->sim_tried = 1;
  }
  if (t->sim == nullptr) {
    const int n = transport_recv_raw(t, buffer, capacity, &from, &has_from);
    if (n > 0 && has_from) note_sender(t, from);
    return n;
  }

  qlnk_netsim_heartbeat(t->sim);
  bool raw_failed = false;
  std::uint8_t work[kQLnkMaxDatagram];
  for (int reads = 0; reads < kReadsPerCall; ++reads) {
    const int n = transport_recv_raw(t, work, sizeof work, &from, &has_from);
    if (n < 0) raw_failed = true;
    if (n <= 0) break;
    const auto length = static_cast<std::size_t>(n);
    if (qlnk_netsim_hold(t->sim, work, length, has_from ? &from : nullptr)) continue;
    if (length > capacity) break;
    std::memcpy(buffer, work, length);
    if (has_from) note_sender(t, from);
    return n;
  }
  // What comes out of the simulator is matched to its seat again by its
  // address, which a hub never rebinds.
  t->last_slot = -1;
  const int n = qlnk_netsim_due(t->sim, buffer, capacity, &from);
  if (n > 0) {
    if (!sockaddr_is_zero(from)) {
      note_sender(t, from);
      if (t->hub) t->last_slot = slot_of_address(t, from);
    }
    return n;
  }
  return raw_failed ? -1 : 0;
}

void qlnk_transport_accept_pending_peer(QLnkTransport* t) {
  if (t == nullptr || t->hub || !t->learn || t->has_peer || !t->pending) return;
  t->peer = t->pending_peer;
  t->has_peer = 1;
  t->pending = 0;
}

void qlnk_transport_shutdown(QLnkTransport* t) {
  if (t == nullptr) return;
  clear(t);
}

int qlnk_transport_last_slot(const QLnkTransport* t) { return t == nullptr ? -1 : t->last_slot; }

std::uint64_t qlnk_transport_hub_dropped(const QLnkTransport* t) { return t == nullptr ? 0 : t->hub_dropped; }

std::uint16_t qlnk_transport_local_port(const QLnkTransport* t) {
  if (t == nullptr || t->kind != QLNK_TRANSPORT_UDP) return 0;
  QLnkSockAddr at{};
  if (qlnk_os_local_address(t->socket, &at) != 0) return 0;
  return qlnk_sockaddr_port(&at);
}
