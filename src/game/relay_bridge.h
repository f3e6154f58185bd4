// The relay bridge of a match started from a room. The two programs do not
// link directly: each netplay layer binds 127.0.0.1 port A and sends to
// 127.0.0.1 port B, which the bridge owns. The bridge's thread reads what
// the netplay layer sends there, cuts each datagram into pieces that fit a
// RELAY message and sends them on the netplay channel through the room
// server to the other player's bridge; pieces from that player are put
// together again and handed to port A. The datagrams are opaque here.
//
// Only the netplay socket may use the bridge: a datagram reaching port B
// from anywhere but 127.0.0.1 port A is dropped, and replies always go to
// port A, so no other local program can read or feed the match's traffic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "game/room_client.h"
#include "platform/udp_socket.h"

namespace vornonline {

// A relay piece: u16 sequence number of the datagram, u8 piece index, u8
// piece count, then at most 1,168 bytes of the datagram.
inline constexpr std::size_t kRelayPieceHeader = 4;
inline constexpr std::size_t kRelayPieceBytes = 1168;

// Cuts one datagram into its pieces, each ready to send; none for an empty
// datagram or one of more than 255 pieces.
std::vector<std::vector<std::uint8_t>> relay_pieces(std::uint16_t sequence, const std::uint8_t* data,
                                                    std::size_t length);

// Puts pieces together again. Single-piece datagrams pass straight
// through; the others wait in records by sequence number, of which at most
// 17 exist: before a new piece is filed while more than 16 are held, the
// record with the lowest sequence number goes.
class RelayReassembly {
 public:
  static constexpr std::size_t kMaxPending = 16;

  // Files one piece (header included). True when it completes a datagram,
  // which is then in `datagram`; a malformed or repeated piece changes
  // nothing.
  bool add(const std::uint8_t* piece, std::size_t length, std::vector<std::uint8_t>& datagram);
  std::size_t pending() const { return pending_.size(); }
  void clear() { pending_.clear(); }

 private:
  struct Pending {
    std::uint32_t count = 0;
    std::uint32_t received = 0;
    std::vector<std::vector<std::uint8_t>> pieces;
  };
  std::map<std::uint16_t, Pending> pending_;
};

class RelayBridge {
 public:
  static constexpr int kDatagramsPerTurn = 256;
  static constexpr std::size_t kReceiveBytes = 65536;

  // Takes the connected room client; after `start` only the bridge thread
  // uses it.
  explicit RelayBridge(std::unique_ptr<RoomClient> client);
  // Stops and joins the thread, closes the bridge socket, then leaves the
  // room and says goodbye through the client.
  ~RelayBridge();
  RelayBridge(const RelayBridge&) = delete;
  RelayBridge& operator=(const RelayBridge&) = delete;

  // Reserves port A (bound and released at once, for the netplay layer to
  // bind), binds port B and starts the thread. False with `error` "no free
  // local port" when either port could not be had.
  bool start(std::uint32_t peer_member);
  // The thread body.
  void run();
  // One piece as the room client hands it over: only the netplay channel
  // from `peer` counts; a completed datagram goes to port A.
  void handle_piece(RoomClient::Channel channel, std::uint32_t sender, const std::uint8_t* data, int length);

  // A non-blocking-capable UDP socket bound to 127.0.0.1 on a port the
  // system chooses, that port in `*port`; the invalid handle on failure.
  static korvane::platform::SocketHandle bind_loopback(std::uint16_t* port);

  std::uint16_t netplay_port = 0;
  std::uint16_t bridge_port = 0;
  std::uint32_t peer = 0;
  std::string error;

 private:
  void deliver(const std::uint8_t* data, std::size_t length);

  std::unique_ptr<RoomClient> client_;
  korvane::platform::SocketHandle socket_ = korvane::platform::kInvalidSocket;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  RelayReassembly reassembly_;
  std::vector<std::uint8_t> joined_;
};

// The one bridge of this process (none until a room match starts). It is
// destroyed when the process exits, which ends the room session.
extern std::unique_ptr<RelayBridge> g_bridge;

}  // namespace vornonline
