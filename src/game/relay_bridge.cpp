/*
 * Moves a match's datagrams between a local UDP socket and the room server, both ways on a single
 * thread. Each turn of run() first cuts and sends what the local socket holds, then pumps the room
 * client, which calls handle_piece back on the same thread to rebuild and deliver what came in.
 * From start until the destructor's join, the client, the reassembly records and the joined buffer
 * belong to that thread and have no lock; stop_ is the signal that ends it from outside. Nothing
 * here asks for a lost piece again.
 */
#include "game/relay_bridge.h"

#include <algorithm>
#include <utility>

namespace vornonline {

namespace plat = korvane::platform;

namespace {

plat::Ipv4Endpoint loopback(std::uint16_t port) { return plat::Ipv4Endpoint{{127, 0, 0, 1}, port}; }

bool is_loopback(const plat::Ipv4Endpoint& e, std::uint16_t port) {
  return e.address[0] == 127 && e.address[1] == 0 && e.address[2] == 0 && e.address[3] == 1 && e.port == port;
}

}  // namespace

std::unique_ptr<RelayBridge> g_bridge;

std::vector<std::vector<std::uint8_t>> relay_pieces(std::uint16_t sequence, const std::uint8_t* data,
                                                    std::size_t length) {
  std::vector<std::vector<std::uint8_t>> pieces;
  if (data == nullptr || length == 0) return pieces;
  // Rounds up: 3,000 bytes give (3000 + 1167) / 1168 = 3 pieces, of 1,168, 1,168 and 664 bytes.
  // Index and count have one byte each in the header, hence the limit of 255; a full 65,536-byte
  // receive buffer needs only 57.
  const std::size_t count = (length + kRelayPieceBytes - 1) / kRelayPieceBytes;
  if (count > 255) return pieces;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i * kRelayPieceBytes;
    const std::size_t n = std::min(kRelayPieceBytes, length - at);
    std::vector<std::uint8_t> piece(kRelayPieceHeader + n);
    piece[0] = static_cast<std::uint8_t>(sequence & 0xFF);
    piece[1] = static_cast<std::uint8_t>(sequence >> 8);
    piece[2] = static_cast<std::uint8_t>(i);
    piece[3] = static_cast<std::uint8_t>(count);
    std::copy(data + at, data + at + n, piece.begin() + kRelayPieceHeader);
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

bool RelayReassembly::add(const std::uint8_t* piece, std::size_t length,
                          std::vector<std::uint8_t>& datagram) {
  if (piece == nullptr || length < kRelayPieceHeader) return false;
  const auto sequence = static_cast<std::uint16_t>(piece[0] | (piece[1] << 8));
  const std::uint32_t index = piece[2];
  const std::uint32_t count = piece[3];
  if (count == 0 || index >= count) return false;
  const std::uint8_t* bytes = piece + kRelayPieceHeader;
  const std::size_t n = length - kRelayPieceHeader;
  if (count == 1) {
    datagram.assign(bytes, bytes + n);
    return true;
  }
  // The lowest sequence number goes first; after the numbers wrap that is
  // the newest datagram, which is what the rule asks.
  if (pending_.size() > kMaxPending) pending_.erase(pending_.begin());
  Pending& record = pending_[sequence];
  // A new record has count 0, so this branch also sets it up. A different count under a known
  // sequence number is taken for another datagram, since the numbers repeat after 65,536, and the
  // pieces held so far are dropped.
  if (record.count != count) {
    record.count = count;
    record.received = 0;
    record.pieces.assign(count, {});
  }
  std::vector<std::uint8_t>& slot = record.pieces[index];
  // An empty piece fills nothing, so it cannot be told from a missing one;
  // the sender never makes one.
  if (!slot.empty() || n == 0) return false;
  slot.assign(bytes, bytes + n);
  // Only a slot that was empty gets here, so this counts distinct pieces. They may arrive in any
  // order, because the slots decide how the bytes are joined.
  if (++record.received != record.count) return false;
  datagram.clear();
  for (const std::vector<std::uint8_t>& p : record.pieces)
    datagram.insert(datagram.end(), p.begin(), p.end());
  pending_.erase(sequence);
  return true;
}

RelayBridge::RelayBridge(std::unique_ptr<RoomClient> client) : client_(std::move(client)) {}

RelayBridge::~RelayBridge() {
  // The thread uses both the socket and the client, so it must have ended before either is touched
  // here. The room is left before disconnect, which closes the client's socket.
  stop_.exchange(true);
  if (thread_.joinable()) thread_.join();
  if (socket_ != plat::kInvalidSocket) plat::socket_close(socket_);
  socket_ = plat::kInvalidSocket;
  if (client_) {
    client_->leave_room();
    client_->disconnect();
    client_.reset();
  }
}

plat::SocketHandle RelayBridge::bind_loopback(std::uint16_t* port) {
  const plat::SocketHandle s = plat::udp_socket();
  if (s == plat::kInvalidSocket) return s;
  plat::Ipv4Endpoint at = loopback(0);
  if (plat::socket_bind_ipv4(s, at) != 0 || !plat::socket_local_endpoint(s, &at) || at.port == 0) {
    plat::socket_close(s);
    return plat::kInvalidSocket;
  }
  if (port != nullptr) *port = at.port;
  return s;
}

bool RelayBridge::start(std::uint32_t peer_member) {
  peer = peer_member;
  const plat::SocketHandle reserved = bind_loopback(&netplay_port);
  if (reserved == plat::kInvalidSocket) {
    error = "no free local port";
    return false;
  }
  // The port was free a moment ago; the netplay layer binds it next.
  plat::socket_close(reserved);
  socket_ = bind_loopback(&bridge_port);
  if (socket_ == plat::kInvalidSocket || plat::socket_set_nonblocking(socket_) != 0) {
    if (socket_ != plat::kInvalidSocket) plat::socket_close(socket_);
    socket_ = plat::kInvalidSocket;
    error = "no free local port";
    return false;
  }
  // Comes last, so that peer, both ports and socket_ are set before the thread reads them. Call
  // start once: assigning over a running std::thread ends the process.
  thread_ = std::thread([this] { run(); });
  return true;
}

void RelayBridge::deliver(const std::uint8_t* data, std::size_t length) {
  if (socket_ == plat::kInvalidSocket || length == 0) return;
  plat::udp_send_to(socket_, data, length, loopback(netplay_port));
}

void RelayBridge::handle_piece(RoomClient::Channel channel, std::uint32_t sender, const std::uint8_t* data,
                               int length) {
  if (channel != RoomClient::Channel::Netplay || sender != peer || data == nullptr || length < 4) return;
  if (reassembly_.add(data, static_cast<std::size_t>(length), joined_))
    deliver(joined_.data(), joined_.size());
}

void RelayBridge::run() {
  if (!client_) return;
  client_->on_relay = [this](RoomClient::Channel channel, std::uint32_t sender, const std::uint8_t* data,
                             int length) { handle_piece(channel, sender, data, length); };
  std::uint16_t sequence = 0;
  std::vector<std::uint8_t> buffer(kReceiveBytes);
  while (!stop_.load()) {
    // The cap keeps a steady local stream from holding up the pump below, which takes in the other
    // player's pieces and sends the keepalives.
    for (int i = 0; i < kDatagramsPerTurn; ++i) {
      plat::Ipv4Endpoint from{};
      bool would_block = false;
      const long n = plat::udp_receive_from(socket_, buffer.data(), buffer.size(), &from, &would_block);
      if (n <= 0) break;
      // Only the netplay socket speaks to the bridge.
      if (!is_loopback(from, netplay_port)) continue;
      for (const std::vector<std::uint8_t>& piece :
           relay_pieces(sequence, buffer.data(), static_cast<std::size_t>(n)))
        client_->send_relay(RoomClient::Channel::Netplay, piece.data(), static_cast<int>(piece.size()), peer);
      ++sequence;
    }
    // The loop rests here for about 1 ms at most, so local datagrams and stop_ are soon looked at
    // again.
    client_->wait_and_pump(1);
  }
  client_->on_relay = nullptr;
  reassembly_.clear();
}

}  // namespace vornonline
