// The datagram transport that every peer session owns exactly one of: a
// direct UDP link to one peer (configured, or learned from the first sender
// the session validates), a LAN hub that relays between the peers of a
// star, or hubs and links over caller-supplied callbacks. It knows of the
// wire format only what the hubs need to check a datagram before they relay
// it. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlnk/qlnk_netsim.h"
#include "qlnk/qlnk_platform.h"

// A callback link: send returns a negative number on failure; recv returns
// 0 when it read a datagram and stored its length.
typedef int (*QLnkLinkSendFn)(void* link, const std::uint8_t* data, std::size_t length);
typedef int (*QLnkLinkRecvFn)(void* link, std::uint8_t* buffer, std::size_t capacity, std::size_t* length);

enum QLnkTransportKind : std::uint32_t {
  QLNK_TRANSPORT_CLOSED = 0,
  QLNK_TRANSPORT_UDP = 1,       // direct link or LAN hub
  QLNK_TRANSPORT_CALLBACK = 2,  // one callback link
  QLNK_TRANSPORT_ICE_HUB = 3,   // callback links to up to seven peers
};

struct QLnkTransport {
  std::uint32_t kind;
  QLnkSocket socket;
  QLnkSockAddr peer;
  QLnkSockAddr pending_peer;
  std::uint32_t has_peer;
  std::uint32_t pending;
  std::uint32_t learn;
  std::uint32_t hub;
  std::uint32_t known[8];
  QLnkSockAddr slot_addr[8];
  QLnkLinkSendFn send_cb;
  QLnkLinkRecvFn recv_cb;
  void* user;
  void* links[8];
  std::uint32_t cursor;
  QLnkNetsim* sim;
  std::uint32_t sim_tried;

  // What a hub checks before it learns from, relays or returns a datagram:
  // the session's magic and match number.
  std::uint32_t hub_magic;
  std::uint32_t hub_match;
  // Datagrams a hub refused (bad, foreign, or speaking for a seat that is
  // not the sender's).
  std::uint64_t hub_dropped;
  // The slot the source of the datagram last returned by
  // `qlnk_transport_recv` is bound to, -1 when the transport does not know
  // (direct links).
  std::int32_t last_slot;
};

void qlnk_transport_init(QLnkTransport* t);
int qlnk_transport_start_lan(QLnkTransport* t, const char* bind_text, const char* peer_text);
int qlnk_transport_start_lan_hub(QLnkTransport* t, const char* bind_text, std::uint32_t magic,
                                 std::uint32_t match);
int qlnk_transport_start_ice_hub(QLnkTransport* t, QLnkLinkSendFn send, QLnkLinkRecvFn recv,
                                 void* const links[8], std::uint32_t magic, std::uint32_t match);
int qlnk_transport_send(QLnkTransport* t, const std::uint8_t* data, std::size_t length);
int qlnk_transport_recv(QLnkTransport* t, std::uint8_t* buffer, std::size_t capacity);
void qlnk_transport_accept_pending_peer(QLnkTransport* t);
void qlnk_transport_shutdown(QLnkTransport* t);

// The slot of the last returned datagram's source (see `last_slot`), -1
// for a null transport.
int qlnk_transport_last_slot(const QLnkTransport* t);
// Datagrams the hub dropped so far; 0 for a null transport.
std::uint64_t qlnk_transport_hub_dropped(const QLnkTransport* t);
// The port the transport's socket is bound to; 0 when it has none.
std::uint16_t qlnk_transport_local_port(const QLnkTransport* t);
