// The stand-in room server: its handshake and sender rules in process with a
// test clock, and its rooms, relay and session keeping as a real process
// with room clients on loopback.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "game/room_client.h"
#include "room_server/room_server_core.h"
#include "room_test_support.h"

namespace {

using namespace room_test;
using vornonline::RoomClient;
namespace rmq = vornonline::rmq;

// The core with a fixed key and tokens 0x1000, 0x1001, ..., and every
// datagram it sends kept.
struct Harness {
  // Sent datagrams in order, each with its destination. It grows until a test clears it, so clear
  // it before a step whose answers are to be counted. It and next_token stand before `core`
  // because members are built in order and the core's callbacks use both.
  std::vector<std::pair<plat::Ipv4Endpoint, Bytes>> sent;
  std::uint32_t next_token = 0x1000;
  // Its callbacks hold `this`, so a Harness has to stay where it was built; a copy's core would
  // still write into the first one.
  room_server::Core core;

  explicit Harness(room_server::Options options = {})
      : core(
            options, kSecret,
            [this](const plat::Ipv4Endpoint& to, const std::uint8_t* d, std::size_t n) {
              sent.push_back({to, Bytes(d, d + n)});
            },
            {},
            [this](std::uint32_t* t) {
              *t = next_token++;
              return true;
            }) {}

  static constexpr std::uint32_t kSecret[4] = {1, 2, 3, 4};

  // Cookie 0 plays a sender that has not been challenged yet, and `resume` 0 asks for a new
  // session. The header's token stays 0, since the HELLO carries the resume token in its payload.
  Bytes hello(std::uint32_t cookie, std::uint32_t resume = 0, const char* name = "p") {
    rmq::Hello h{resume, name, "b", cookie};
    Bytes payload(rmq::kHelloSize);
    rmq::encode_hello(payload.data(), h);
    return datagram(rmq::kHello, payload);
  }
  // Time in the core is whatever the test passes as `now`, in milliseconds, so hours could pass
  // without a wait.
  void feed(const Bytes& d, const plat::Ipv4Endpoint& from, std::uint64_t now) {
    core.handle(d.data(), d.size(), from, now);
  }
  // A full handshake from `from`: the WELCOME's token and member id.
  std::pair<std::uint32_t, std::uint32_t> join(const plat::Ipv4Endpoint& from, std::uint64_t now,
                                               std::uint32_t resume = 0) {
    // The cookie is taken from the core directly, which skips the CHALLENGE round trip. Whatever
    // `sent` held is lost, and the WELCOME stays in it afterwards.
    sent.clear();
    feed(hello(core.cookie_for(from, now), resume), from, now);
    // A WELCOME is 12 header bytes plus the token at 12 and the member id at 16. Any other
    // outcome, including a second datagram, gives {0, 0}, so callers check for a token of 0.
    if (sent.size() != 1 || sent[0].second.size() != 20 || sent[0].second[5] != rmq::kWelcome) return {0, 0};
    const Bytes& w = sent[0].second;
    return {rmq::read_u32_partial(w.data(), w.size(), 12), rmq::read_u32_partial(w.data(), w.size(), 16)};
  }
};

TEST(RoomServer, UnverifiedSendersGetOneShortChallengeOrNothing) {
  // Port 0 lets the system pick a free port, which ServerProcess reads from the server's first
  // line.
  ServerProcess server({"--port", "0", "--codes-from", "1000"});
  ASSERT_NE(server.port(), 0);
  RawSocket raw;
  ASSERT_TRUE(raw.ok());
  Harness h;  // only for its HELLO bytes
  const Bytes first = h.hello(0);
  ASSERT_EQ(first.size(), 84u);
  raw.send_to(server.port(), first);
  const Bytes challenge = raw.receive();
  // 12 header bytes and a 4-byte cookie: an unproven sender gets 16 bytes for the 84 it sent, so a
  // false source address cannot multiply traffic.
  ASSERT_EQ(challenge.size(), 16u);
  EXPECT_EQ(challenge[5], rmq::kChallenge);
  EXPECT_TRUE(raw.receive(300).empty()) << "exactly one answer";

  Bytes thirteen = datagram(rmq::kKeepalive, {0});
  ASSERT_EQ(thirteen.size(), 13u);
  Bytes short_hello = h.hello(0);
  // Byte 6 is the low byte of the payload length, 72 in a whole HELLO. The header itself stays
  // valid, as trailing bytes are allowed, so it is the HELLO's own size rule that drops it.
  short_hello[6] = 71;  // a HELLO without its full payload
  const std::vector<Bytes> ignored = {
      thirteen,
      datagram(rmq::kList, {0}),
      datagram(rmq::kList, {0}, 0x12345678),
      datagram(rmq::kCreate, {2, 0}, 1),
      short_hello,
      Bytes(first.begin(), first.begin() + 11),
  };
  // All are sent before the one wait, so a reply to any of them would show up within the same 300
  // ms.
  for (const Bytes& d : ignored) raw.send_to(server.port(), d);
  EXPECT_TRUE(raw.receive(300).empty());

  // A wrong cookie is challenged again; the cookie of the first challenge
  // is still accepted (cookies live for two of the server's windows, so the
  // second challenge may already carry the next window's cookie).
  raw.send_to(server.port(), h.hello(0xDEADBEEF));
  const Bytes again = raw.receive();
  ASSERT_EQ(again.size(), 16u);
  EXPECT_EQ(again[5], rmq::kChallenge);
  // The cookie sits right behind the header, at offset 12.
  raw.send_to(server.port(), h.hello(rmq::read_u32_partial(challenge.data(), challenge.size(), 12)));
  const Bytes welcome = raw.receive();
  ASSERT_EQ(welcome.size(), 20u);
  EXPECT_EQ(welcome[5], rmq::kWelcome);
  // A 0 means the server handled SIGTERM and exited by itself; ending by a signal or being killed
  // gives -1.
  EXPECT_EQ(server.stop(), 0);
}

TEST(RoomServer, DatagramsCountOnlyWithTheTokenFromTheBoundAddress) {
  Harness h;
  // Plain values here, with no sockets behind them: the core sees only the endpoint handed to
  // feed.
  const plat::Ipv4Endpoint a = loopback(4000), b = loopback(4001), c = loopback(4002);
  const auto [token, member] = h.join(a, 1000);
  ASSERT_NE(token, 0u);
  EXPECT_EQ(member, 1u);

  // A lost WELCOME: the same HELLO again gives the same session.
  EXPECT_EQ(h.join(a, 1500), std::make_pair(token, member));
  EXPECT_EQ(h.core.session_count(), 1u);

  // The WELCOME from the last join is still recorded and would spoil the emptiness checks.
  h.sent.clear();
  h.feed(datagram(rmq::kList, {0}, token), b, 2000);
  EXPECT_TRUE(h.sent.empty()) << "the token from another address";
  h.feed(datagram(rmq::kList, {0}, token + 1), a, 2000);
  EXPECT_TRUE(h.sent.empty()) << "another token from the bound address";
  h.feed(datagram(rmq::kList, {0}, token), a, 2000);
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0].second[5], rmq::kRoomList);

  // Resumed from a new address: the same token and member id, and the old
  // address no longer speaks for it.
  EXPECT_EQ(h.join(c, 3000, token), std::make_pair(token, member));
  h.sent.clear();
  h.feed(datagram(rmq::kList, {0}, token), a, 3100);
  EXPECT_TRUE(h.sent.empty());
  // An unknown resume token makes a new session.
  const auto fresh = h.join(b, 3200, 0x77777777);
  // The refused datagram from this address earlier left no session behind, so the new one takes
  // the next member id, 2.
  EXPECT_NE(fresh.first, token);
  EXPECT_EQ(fresh.second, 2u);

  // Cookies: the current and the previous 30-second window only.
  const plat::Ipv4Endpoint d = loopback(4003);
  // Made at time 0, in window 0. At 30010 the server is in window 1 and still takes the previous
  // window's cookie; at 60010 it is in window 2, and a cookie from window 0 gets a 16-byte
  // CHALLENGE instead of a WELCOME.
  const std::uint32_t old_cookie = h.core.cookie_for(d, 0);
  h.sent.clear();
  h.feed(h.hello(old_cookie), d, 30000 + 10);
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0].second[5], rmq::kWelcome);
  const plat::Ipv4Endpoint e = loopback(4004);
  h.sent.clear();
  h.feed(h.hello(h.core.cookie_for(e, 0)), e, 60000 + 10);
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0].second.size(), 16u) << "a cookie two windows old is challenged";
}

TEST(RoomServer, RoomsPageTheirListAndCloseWithTheirHost) {
  room_server::Options options;
  options.codes_from = 1000;
  Harness h(options);
  std::vector<std::pair<std::uint32_t, plat::Ipv4Endpoint>> players;
  // 45 hosts and one player without a room. 45 rooms do not fit one page of 40, so the list must
  // go out as 40 + 5.
  for (int i = 0; i < 46; ++i) {
    const plat::Ipv4Endpoint at = loopback(static_cast<std::uint16_t>(5000 + i));
    players.push_back({h.join(at, 100).first, at});
    ASSERT_NE(players.back().first, 0u);
  }
  // Each asks for a capacity of 9, so that the clamp to 4 shows in the list below.
  for (int i = 0; i < 45; ++i)
    h.feed(datagram(rmq::kCreate, {9, 0}, players[i].first), players[i].second, 200);
  EXPECT_EQ(h.core.room_count(), 45u);
  h.sent.clear();
  h.feed(datagram(rmq::kList, {0}, players[45].first), players[45].second, 300);
  ASSERT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.sent[0].second.size(), 12u + 3 + 29 * 40);
  EXPECT_EQ(h.sent[1].second.size(), 12u + 3 + 29 * 5);
  std::vector<vornonline::RoomListing> rooms;
  // The 12 header bytes are skipped. Reaching 45 rooms needs the first page to replace and the
  // second to append, so this checks the continuation flags too.
  for (const auto& [to, d] : h.sent) ASSERT_TRUE(rmq::apply_room_list(d.data() + 12, d.size() - 12, &rooms));
  ASSERT_EQ(rooms.size(), 45u);
  EXPECT_EQ(rooms[44].code, 1044);
  EXPECT_EQ(rooms[0].capacity, 4u) << "capacity clamped to 4";

  // The last player joins room 1000; the host leaves and the room closes.
  h.feed(datagram(rmq::kJoin, {0xE8, 0x03}, players[45].first), players[45].second, 400);
  // Drops what the join itself sent, so that only the closing is counted: two datagrams for a room
  // of two, each with code 0 for no room.
  h.sent.clear();
  h.feed(datagram(rmq::kLeave, {}, players[0].first), players[0].second, 500);
  ASSERT_EQ(h.sent.size(), 2u);
  for (const auto& [to, d] : h.sent) {
    EXPECT_EQ(d[5], rmq::kRoomState);
    EXPECT_EQ(rmq::decode_room_state(d.data() + 12, d.size() - 12).code, 0);
  }
  EXPECT_EQ(h.core.room_count(), 44u);

  // Silence for the keep time ends every session.
  h.core.expire(200 + 29999);
  EXPECT_EQ(h.core.session_count(), 46u) << "every player was last heard at 200 or later";
  h.core.expire(500 + 30000);
  EXPECT_EQ(h.core.session_count(), 0u);
  EXPECT_EQ(h.core.room_count(), 0u);
}

TEST(RoomServer, RelayLossDropsItsShareOfRelays) {
  struct Case {
    unsigned loss;
    std::size_t low, high;
  };
  // With 50 percent loss about 200 of 400 relays get through. The standard deviation is 10, so 140
  // to 260 is a wide margin, and the fixed seed makes the run repeatable. 0 and 100 percent must
  // be exact.
  for (const Case& k : {Case{0, 400, 400}, Case{50, 140, 260}, Case{100, 0, 0}}) {
    room_server::Options options;
    options.codes_from = 1000;
    options.relay_loss = k.loss;
    options.seed = 7;
    std::printf("relay loss %u%%, seed 7\n", k.loss);
    Harness h(options);
    const plat::Ipv4Endpoint a = loopback(4000), b = loopback(4001);
    const std::uint32_t ta = h.join(a, 100).first, tb = h.join(b, 100).first;
    h.feed(datagram(rmq::kCreate, {2, 0}, ta), a, 200);
    h.feed(datagram(rmq::kJoin, {0xE8, 0x03}, tb), b, 200);
    Bytes relay(rmq::kRelayPrefix + 1);
    const std::uint8_t one = 1;
    // Member 0 as the destination means everyone else in the sender's room. The buffer is cut to
    // the length the encoder returns.
    relay.resize(rmq::encode_relay(relay.data(), relay.size(), 0, 'T', &one, 1));
    // Creating and joining the room sent datagrams of their own, which must not count as relays.
    h.sent.clear();
    for (int i = 0; i < 400; ++i) h.feed(datagram(rmq::kRelay, relay, ta), a, 300);
    EXPECT_GE(h.sent.size(), k.low) << k.loss;
    EXPECT_LE(h.sent.size(), k.high) << k.loss;
    // Only b may be addressed, never the sender. The member field went in as 0 and comes out as 1,
    // the id a got by joining first: on the way out it names the source.
    for (const auto& [to, d] : h.sent) {
      EXPECT_EQ(to.port, 4001);
      EXPECT_EQ(rmq::read_u32_partial(d.data(), d.size(), 12), 1u) << "the sender's member id";
    }
  }
}

TEST(RoomServer, RelayStaysInsideTheSendersRoom) {
  ServerProcess server({"--port", "0", "--codes-from", "1000"});
  ASSERT_NE(server.port(), 0);
  RoomClient a, b, c, d;
  // Each client is pumped until its state is 2 before the next one connects, since requests need a
  // finished handshake.
  for (RoomClient* x : {&a, &b, &c, &d}) {
    ASSERT_TRUE(x->connect(server.address(), "p", "b", 0));
    ASSERT_TRUE(pump_until({x}, [&] { return x->state == 2; }));
  }
  a.create_room(2);
  // Waiting for the code before c creates its room fixes the order, so a gets 1000 and c gets
  // 1001.
  ASSERT_TRUE(pump_until({&a}, [&] { return a.room_code == 1000; }));
  c.create_room(2);
  ASSERT_TRUE(pump_until({&c}, [&] { return c.room_code == 1001; }));
  b.join_room(1000);
  d.join_room(1001);
  // Relays sent before both rosters are full could reach the server ahead of the join and be lost.
  ASSERT_TRUE(pump_until({&a, &b, &c, &d}, [&] { return a.members.size() == 2 && c.members.size() == 2; }));

  std::vector<std::uint32_t> at_b, at_other;
  b.on_relay = [&](RoomClient::Channel, std::uint32_t s, const std::uint8_t*, int) { at_b.push_back(s); };
  auto other = [&](RoomClient::Channel, std::uint32_t s, const std::uint8_t*, int) { at_other.push_back(s); };
  c.on_relay = other;
  d.on_relay = other;
  const std::uint8_t data[3] = {1, 2, 3};
  // Three sends: to the whole room, to a member of the other room, and to b by id. Each returns
  // true, because the client does not know of the foreign room; the server drops the second, so b
  // receives two.
  ASSERT_TRUE(a.send_relay(RoomClient::Channel::Netplay, data, 3, 0));
  ASSERT_TRUE(a.send_relay(RoomClient::Channel::Netplay, data, 3, c.member_id));
  ASSERT_TRUE(a.send_relay(RoomClient::Channel::Netplay, data, 3, b.member_id));
  pump_until(
      {&a, &b, &c, &d}, [&] { return at_b.size() >= 2; }, 3000);
  // The condition never holds, so this always runs its 300 ms and gives a stray relay time to
  // arrive. Without it the emptiness check could pass too early.
  pump_until(
      {&a, &b, &c, &d}, [] { return false; }, 300);
  EXPECT_EQ(at_b, (std::vector<std::uint32_t>{a.member_id, a.member_id}));
  EXPECT_TRUE(at_other.empty());
  EXPECT_EQ(server.stop(), 0);
}

TEST(RoomServer, SessionsResumeFromANewSocketAndEndAfterSilence) {
  // A keep time of 2 seconds keeps the wait for the silent player short.
  ServerProcess server({"--port", "0", "--codes-from", "1000", "--keep-seconds", "2"});
  ASSERT_EQ(server.first_line().rfind("room_server: listening on 127.0.0.1:", 0), 0u);
  ASSERT_NE(server.port(), 0);
  RoomClient a, b;
  for (RoomClient* x : {&a, &b}) {
    ASSERT_TRUE(x->connect(server.address(), "p", "b", 0));
    ASSERT_TRUE(pump_until({x}, [&] { return x->state == 2; }));
  }
  a.create_room(2);
  ASSERT_TRUE(pump_until({&a}, [&] { return a.room_code == 1000; }));
  b.join_room(1000);
  ASSERT_TRUE(pump_until({&a, &b}, [&] { return a.members.size() == 2 && b.members.size() == 2; }));
  // Taken now for the resume below and for the search of the log at the end.
  const std::uint32_t a_token = a.token, a_id = a.member_id, b_token = b.token;

  // The program restarts into a match: the old socket goes without BYE and
  // a new one asks for the session back.
  a.abandon();
  RoomClient again;
  ASSERT_TRUE(again.connect(server.address(), "p", "b", a_token));
  // b is pumped along, so that its own session does not run out during the handshake.
  ASSERT_TRUE(pump_until({&again, &b}, [&] { return again.state == 2; }));
  EXPECT_EQ(again.token, a_token);
  EXPECT_EQ(again.member_id, a_id);
  // The match start-up sets the room itself; the server kept the membership.
  again.room_code = 1000;
  again.host_id = a_id;
  std::vector<std::uint32_t> at_b;
  b.on_relay = [&](RoomClient::Channel, std::uint32_t s, const std::uint8_t*, int) { at_b.push_back(s); };
  const std::uint8_t data[1] = {42};
  ASSERT_TRUE(again.send_relay(RoomClient::Channel::Control, data, 1, 0));
  ASSERT_TRUE(pump_until({&again, &b}, [&] { return !at_b.empty(); }));
  EXPECT_EQ(at_b[0], a_id);
  // The resume neither removed the first player from the roster nor added it twice.
  EXPECT_EQ(b.members.size(), 2u);

  // The other player falls silent; after the keep time the host sees a
  // roster of one.
  b.abandon();
  // Only `again` is pumped, which keeps its session alive while b passes the 2 seconds of silence.
  // The 6 seconds leave room for the server to notice and send the new roster.
  ASSERT_TRUE(pump_until(
      {&again}, [&] { return again.members.size() == 1; }, 6000));
  EXPECT_EQ(again.members[0].id, a_id);
  EXPECT_EQ(again.room_code, 1000);

  again.disconnect();
  // The server has to end before its log is read, or late lines might still be missing.
  EXPECT_EQ(server.stop(), 0);
  const std::string err = server.stderr_text();
  EXPECT_NE(err.find("room_server: member 1 connected"), std::string::npos) << err;
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;
  // Session tokens must not be logged, as decimal or as eight lower-case hex digits. %08x pads
  // with zeros, so the search text always has full width and fits the 16-byte buffer.
  for (std::uint32_t t : {a_token, b_token}) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", t);
    EXPECT_EQ(err.find(std::to_string(t)), std::string::npos) << err;
    EXPECT_EQ(err.find(hex), std::string::npos) << err;
  }
}

}  // namespace
