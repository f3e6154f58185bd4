// The relay bridge: how datagrams are cut into pieces and put together
// again, and whole bridges through build/tools/room_server on loopback,
// with a socket standing in for the netplay layer's on port A and room
// clients standing in for the other player and for a stranger.
#include "game/relay_bridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "room_test_support.h"

namespace {

using room_test::Bytes;
using room_test::pump_until;
using room_test::RawSocket;
using room_test::ServerProcess;
using vornonline::RelayReassembly;
using vornonline::RoomClient;
namespace plat = korvane::platform;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

Bytes piece(std::uint16_t sequence, std::uint8_t index, std::uint8_t count, const Bytes& bytes) {
  Bytes p = {static_cast<std::uint8_t>(sequence & 0xFF), static_cast<std::uint8_t>(sequence >> 8), index,
             count};
  p.insert(p.end(), bytes.begin(), bytes.end());
  return p;
}

// A socket bound to one given loopback port.
class PortSocket {
 public:
  explicit PortSocket(std::uint16_t port) {
    socket_ = plat::udp_socket();
    if (socket_ == plat::kInvalidSocket) return;
    if (plat::socket_bind_ipv4(socket_, room_test::loopback(port)) != 0 ||
        plat::socket_set_nonblocking(socket_) != 0) {
      plat::socket_close(socket_);
      socket_ = plat::kInvalidSocket;
    }
  }
  ~PortSocket() {
    if (socket_ != plat::kInvalidSocket) plat::socket_close(socket_);
  }
  bool ok() const { return socket_ != plat::kInvalidSocket; }
  void send_to(std::uint16_t port, const Bytes& b) const {
    plat::udp_send_to(socket_, b.data(), b.size(), room_test::loopback(port));
  }
  Bytes receive(int ms) const {
    const std::uint64_t until = vornonline::now_ms() + static_cast<std::uint64_t>(ms);
    for (;;) {
      Bytes buffer(70000);
      bool would_block = false;
      const long n = plat::udp_receive_from(socket_, buffer.data(), buffer.size(), nullptr, &would_block);
      if (n >= 0) {
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
      }
      const std::uint64_t now = vornonline::now_ms();
      if (now >= until) return {};
      plat::socket_poll_readable(socket_, static_cast<int>(until - now));
    }
  }

 private:
  plat::SocketHandle socket_ = plat::kInvalidSocket;
};

std::unique_ptr<RoomClient> connected(const ServerProcess& server, const std::string& name) {
  auto c = std::make_unique<RoomClient>();
  if (!c->connect(server.address(), name, "vornadv-test", 0)) return nullptr;
  if (!pump_until({c.get()}, [&] { return c->state != 1; }) || c->state != 2) return nullptr;
  return c;
}

// Pieces that reach a scripted client, by relay channel.
struct Received {
  std::vector<Bytes> netplay;
  int control = 0;
};

// Tests that need it start a bridge in a room of three: the other player
// `peer` and a stranger, both plain clients the test drives, and the
// netplay socket on port A.
class RelayBridge : public ::testing::Test {
 protected:
  void start_room() {
    server_ =
        std::make_unique<ServerProcess>(std::vector<std::string>{"--port", "0", "--codes-from", "1000"});
    ASSERT_NE(server_->port(), 0) << server_->first_line();
    std::unique_ptr<RoomClient> host = connected(*server_, "host");
    peer_ = connected(*server_, "peer");
    stranger_ = connected(*server_, "stranger");
    ASSERT_TRUE(host && peer_ && stranger_);
    host->create_room(3);
    ASSERT_TRUE(pump_until({host.get()}, [&] { return host->room_code != 0; }));
    peer_->join_room(host->room_code);
    stranger_->join_room(host->room_code);
    ASSERT_TRUE(pump_until({host.get(), peer_.get(), stranger_.get()},
                           [&] { return host->members.size() == 3 && stranger_->members.size() == 3; }));
    peer_->on_relay = [this](RoomClient::Channel ch, std::uint32_t, const std::uint8_t* d, int n) {
      if (ch == RoomClient::Channel::Netplay)
        got_.netplay.emplace_back(d, d + n);
      else
        ++got_.control;
    };
    host_id_ = host->member_id;
    bridge_ = std::make_unique<vornonline::RelayBridge>(std::move(host));
    ASSERT_TRUE(bridge_->start(peer_->member_id)) << bridge_->error;
    EXPECT_NE(bridge_->netplay_port, 0);
    EXPECT_NE(bridge_->bridge_port, bridge_->netplay_port);
    netplay_ = std::make_unique<PortSocket>(bridge_->netplay_port);
    ASSERT_TRUE(netplay_->ok());
  }

  // Pumps the scripted clients until `n` netplay pieces have come, or 3 s.
  bool pieces_arrive(std::size_t n) {
    return pump_until(
        {peer_.get(), stranger_.get()}, [&] { return got_.netplay.size() >= n; }, 3000);
  }
  void settle(int ms) {
    pump_until(
        {peer_.get(), stranger_.get()}, [] { return false; }, ms);
  }
  void from_peer(const Bytes& p) {
    ASSERT_TRUE(
        peer_->send_relay(RoomClient::Channel::Netplay, p.data(), static_cast<int>(p.size()), host_id_));
  }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<RoomClient> peer_, stranger_;
  std::uint32_t host_id_ = 0;
  std::unique_ptr<vornonline::RelayBridge> bridge_;
  std::unique_ptr<PortSocket> netplay_;
  Received got_;
};

TEST_F(RelayBridge, DatagramsAreCutIntoPiecesOfAtMost1168Bytes) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> pieces;
  };
  for (const Case& c : std::vector<Case>{{1, {1}},
                                         {1168, {1168}},
                                         {1169, {1168, 1}},
                                         {4000, {1168, 1168, 1168, 496}},
                                         {65536, std::vector<std::size_t>(56, 1168)}}) {
    SCOPED_TRACE(c.length);
    std::vector<std::size_t> expected = c.pieces;
    if (c.length == 65536) expected.push_back(65536 - 56 * 1168);
    const Bytes data = pattern(c.length, 3);
    const auto pieces = vornonline::relay_pieces(0xABCD, data.data(), data.size());
    ASSERT_EQ(pieces.size(), expected.size());
    Bytes joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      ASSERT_EQ(pieces[i].size(), 4 + expected[i]);
      EXPECT_EQ(pieces[i][0], 0xCD);
      EXPECT_EQ(pieces[i][1], 0xAB);
      EXPECT_EQ(pieces[i][2], i);
      EXPECT_EQ(pieces[i][3], pieces.size());
      joined.insert(joined.end(), pieces[i].begin() + 4, pieces[i].end());
    }
    EXPECT_EQ(joined, data);
  }
  EXPECT_TRUE(vornonline::relay_pieces(0, nullptr, 0).empty());
}

TEST_F(RelayBridge, PiecesAreJoinedInIndexOrderOnceEach) {
  RelayReassembly r;
  Bytes out;
  const Bytes a = pattern(1168, 1), b = pattern(1168, 2), c = pattern(10, 3);
  // Out of order, with a repeat and two malformed pieces in between.
  EXPECT_FALSE(r.add(piece(5, 2, 3, c).data(), 4 + c.size(), out));
  EXPECT_FALSE(r.add(piece(5, 0, 3, a).data(), 4 + a.size(), out));
  EXPECT_FALSE(r.add(piece(5, 0, 3, b).data(), 4 + b.size(), out));  // index 0 again: ignored
  EXPECT_FALSE(r.add(piece(5, 1, 0, b).data(), 4 + b.size(), out));  // count 0
  EXPECT_FALSE(r.add(piece(5, 3, 3, b).data(), 4 + b.size(), out));  // index = count
  EXPECT_FALSE(r.add(piece(5, 0, 0, {}).data(), 3, out));            // too short
  EXPECT_EQ(r.pending(), 1u);
  ASSERT_TRUE(r.add(piece(5, 1, 3, b).data(), 4 + b.size(), out));
  Bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(out, expected);
  EXPECT_EQ(r.pending(), 0u);
  // The completed datagram is gone: its last piece again starts a new one.
  EXPECT_FALSE(r.add(piece(5, 1, 3, b).data(), 4 + b.size(), out));

  // A piece of the same number with another count starts the record afresh.
  RelayReassembly s;
  EXPECT_FALSE(s.add(piece(9, 0, 3, a).data(), 4 + a.size(), out));
  EXPECT_FALSE(s.add(piece(9, 1, 2, b).data(), 4 + b.size(), out));
  ASSERT_TRUE(s.add(piece(9, 0, 2, c).data(), 4 + c.size(), out));
  expected = c;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(out, expected);

  // A single piece passes straight through and is not held.
  ASSERT_TRUE(s.add(piece(10, 0, 1, c).data(), 4 + c.size(), out));
  EXPECT_EQ(out, c);
  EXPECT_EQ(s.pending(), 0u);
}

TEST_F(RelayBridge, AtMostSeventeenRecordsAndTheLowestNumberGoesFirst) {
  const Bytes x = pattern(8, 9);
  Bytes out;
  // Seventeen incomplete datagrams whose numbers wrap: 65,530 ... 65,535,
  // then 0 ... 10. The lowest number, 0, is the newest but one.
  RelayReassembly r;
  std::vector<std::uint16_t> numbers;
  for (std::uint32_t n = 65530; n < 65536 + 11; ++n) numbers.push_back(static_cast<std::uint16_t>(n));
  for (std::uint16_t n : numbers) EXPECT_FALSE(r.add(piece(n, 0, 2, x).data(), 4 + x.size(), out));
  EXPECT_EQ(r.pending(), 17u);
  EXPECT_FALSE(r.add(piece(11, 0, 2, x).data(), 4 + x.size(), out));
  EXPECT_EQ(r.pending(), 17u);
  // 0 was dropped: its second piece starts over; 65,530 is still whole.
  EXPECT_TRUE(r.add(piece(65530, 1, 2, x).data(), 4 + x.size(), out));
  EXPECT_FALSE(r.add(piece(0, 1, 2, x).data(), 4 + x.size(), out));
}

TEST_F(RelayBridge, LocalDatagramsLeaveAsNumberedPiecesForThePeer) {
  ASSERT_NO_FATAL_FAILURE(start_room());
  for (std::size_t length : {1168u, 1169u, 4000u})
    netplay_->send_to(bridge_->bridge_port, pattern(length, 5));
  ASSERT_TRUE(pieces_arrive(7));
  settle(50);
  ASSERT_EQ(got_.netplay.size(), 7u);
  const std::vector<std::vector<int>> expected = {{0, 0, 1, 1168}, {1, 0, 2, 1168}, {1, 1, 2, 1},
                                                  {2, 0, 4, 1168}, {2, 1, 4, 1168}, {2, 2, 4, 1168},
                                                  {2, 3, 4, 496}};
  for (std::size_t i = 0; i < 7; ++i) {
    const Bytes& p = got_.netplay[i];
    ASSERT_GE(p.size(), 4u);
    EXPECT_EQ(p[0] | (p[1] << 8), expected[i][0]) << i;
    EXPECT_EQ(p[2], expected[i][1]) << i;
    EXPECT_EQ(p[3], expected[i][2]) << i;
    EXPECT_EQ(p.size() - 4, static_cast<std::size_t>(expected[i][3])) << i;
  }
  // An empty datagram is never relayed.
  netplay_->send_to(bridge_->bridge_port, {});
  settle(100);
  EXPECT_EQ(got_.netplay.size(), 7u);
}

TEST_F(RelayBridge, PeerPiecesReachPortAWholeAndOthersAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(start_room());
  const Bytes data = pattern(3000, 11);
  auto pieces = vornonline::relay_pieces(40, data.data(), data.size());
  ASSERT_EQ(pieces.size(), 3u);
  for (int i : {2, 0, 0, 1}) from_peer(pieces[static_cast<std::size_t>(i)]);
  EXPECT_EQ(netplay_->receive(3000), data);
  EXPECT_TRUE(netplay_->receive(200).empty());  // delivered once

  // The control channel, a stranger's piece and a too short piece carry
  // nothing to port A; the peer's single piece does.
  const Bytes single = piece(41, 0, 1, pattern(20, 1));
  ASSERT_TRUE(peer_->send_relay(RoomClient::Channel::Control, single.data(), static_cast<int>(single.size()),
                                host_id_));
  ASSERT_TRUE(stranger_->send_relay(RoomClient::Channel::Netplay, single.data(),
                                    static_cast<int>(single.size()), host_id_));
  from_peer({41, 0, 1});
  EXPECT_TRUE(netplay_->receive(300).empty());
  from_peer(single);
  EXPECT_EQ(netplay_->receive(3000), pattern(20, 1));
}

TEST_F(RelayBridge, OnlyPortAMaySpeakToTheBridgeAndRepliesKeepGoingThere) {
  ASSERT_NO_FATAL_FAILURE(start_room());
  RawSocket foreign;
  ASSERT_TRUE(foreign.ok());
  foreign.send_to(bridge_->bridge_port, pattern(100, 1));
  settle(200);
  EXPECT_TRUE(got_.netplay.empty());
  from_peer(piece(1, 0, 1, pattern(30, 2)));
  EXPECT_EQ(netplay_->receive(3000), pattern(30, 2));
  EXPECT_TRUE(foreign.receive(200).empty());
  // Port A itself is still heard.
  netplay_->send_to(bridge_->bridge_port, pattern(10, 3));
  ASSERT_TRUE(pieces_arrive(1));
}

TEST_F(RelayBridge, DestroyingTheBridgeLeavesTheRoomAndEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(start_room());
  bridge_.reset();
  // The host left, so the room is closed for the others.
  EXPECT_TRUE(
      pump_until({peer_.get(), stranger_.get()}, [&] { return !peer_->in_room() && !stranger_->in_room(); }));
}

// Two bridges through the server: everything a netplay socket sends
// arrives at the other at most once and whole, all of it when nothing is
// lost.
TEST_F(RelayBridge, TwoBridgesCarryDatagramsWholeThroughALossyServer) {
  for (const char* loss : {"0", "20"}) {
    SCOPED_TRACE(std::string("loss ") + loss);
    ServerProcess server({"--port", "0", "--codes-from", "1000", "--relay-loss", loss});
    ASSERT_NE(server.port(), 0) << server.first_line();
    std::unique_ptr<RoomClient> a = connected(server, "a");
    std::unique_ptr<RoomClient> b = connected(server, "b");
    ASSERT_TRUE(a && b);
    a->create_room(2);
    ASSERT_TRUE(pump_until({a.get()}, [&] { return a->room_code != 0; }));
    b->join_room(a->room_code);
    ASSERT_TRUE(
        pump_until({a.get(), b.get()}, [&] { return a->members.size() == 2 && b->members.size() == 2; }));
    const std::uint32_t a_id = a->member_id, b_id = b->member_id;
    vornonline::RelayBridge bridge_a(std::move(a));
    vornonline::RelayBridge bridge_b(std::move(b));
    ASSERT_TRUE(bridge_a.start(b_id));
    ASSERT_TRUE(bridge_b.start(a_id));
    PortSocket na(bridge_a.netplay_port), nb(bridge_b.netplay_port);
    ASSERT_TRUE(na.ok() && nb.ok());

    // Each datagram names itself in its first two bytes. What arrives is
    // read as it comes, so that the receiving socket's buffer never fills.
    constexpr int kCount = 60;
    std::map<int, Bytes> sent;
    std::set<int> seen;
    const auto take = [&](int ms) {
      for (;;) {
        const Bytes got = nb.receive(ms);
        if (got.empty()) return;
        ASSERT_GE(got.size(), 2u);
        ASSERT_EQ(got[1], 0x5A);
        const int i = got[0];
        ASSERT_TRUE(sent.count(i));
        EXPECT_EQ(got, sent[i]) << "datagram " << i << " torn";
        EXPECT_TRUE(seen.insert(i).second) << "datagram " << i << " twice";
      }
    };
    for (int i = 0; i < kCount; ++i) {
      Bytes d = pattern(static_cast<std::size_t>(50 + (i * 997) % 4500), static_cast<std::uint8_t>(i));
      d[0] = static_cast<std::uint8_t>(i);
      d[1] = 0x5A;
      sent[i] = d;
      na.send_to(bridge_a.bridge_port, d);
      ASSERT_NO_FATAL_FAILURE(take(2));
    }
    ASSERT_NO_FATAL_FAILURE(take(1500));
    if (std::string(loss) == "0") {
      EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
      for (int i = 0; i < kCount; ++i)
        if (!seen.count(i)) ADD_FAILURE() << "missing " << i << " size " << sent[i].size();
    } else
      EXPECT_FALSE(seen.empty());
    // And the other way.
    nb.send_to(bridge_b.bridge_port, sent[3]);
    const std::uint64_t until = vornonline::now_ms() + 5000;
    Bytes back;
    while (back.empty() && vornonline::now_ms() < until) {
      back = na.receive(300);
      if (back.empty()) nb.send_to(bridge_b.bridge_port, sent[3]);
    }
    EXPECT_EQ(back, sent[3]);
  }
}

}  // namespace
