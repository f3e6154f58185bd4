// The room client against build/tools/room_server on loopback, and against
// a raw socket playing a hand-made server where the case needs exact bytes.
#include "game/room_client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "room_test_support.h"

namespace {

using namespace room_test;
using vornonline::RoomClient;
namespace rmq = vornonline::rmq;

struct Received {
  RoomClient::Channel channel;
  std::uint32_t sender;
  Bytes data;
};

void record_relays(RoomClient& c, std::vector<Received>* into) {
  c.on_relay = [into](RoomClient::Channel ch, std::uint32_t sender, const std::uint8_t* data, int n) {
    into->push_back({ch, sender, Bytes(data, data + n)});
  };
}

bool connected(RoomClient& c, const std::string& server, const std::string& name) {
  if (!c.connect(server, name, "vornadv-test", 0)) return false;
  return pump_until({&c}, [&] { return c.state != 1; }) && c.state == 2;
}

TEST(RoomClient, PlayersMeetChatAndRelayThroughARoom) {
  ServerProcess server({"--port", "0", "--codes-from", "1000"});
  ASSERT_NE(server.port(), 0) << server.first_line();
  RoomClient a, b, c;
  ASSERT_TRUE(connected(a, server.address(), "alice"));
  ASSERT_TRUE(connected(b, server.address(), "bob"));
  ASSERT_TRUE(connected(c, server.address(), "carol"));
  EXPECT_TRUE(a.status_text.empty());
  EXPECT_NE(a.token, 0u);
  EXPECT_NE(a.member_id, b.member_id);

  a.create_room(2);
  ASSERT_TRUE(pump_until({&a}, [&] { return a.room_code != 0; }));
  EXPECT_EQ(a.room_code, 1000);
  EXPECT_TRUE(a.hosting());
  b.join_room(1000);
  ASSERT_TRUE(pump_until({&a, &b}, [&] { return a.members.size() == 2 && b.members.size() == 2; }));
  EXPECT_EQ(b.room_code, 1000);
  EXPECT_FALSE(b.hosting());
  EXPECT_EQ(b.host_id, a.member_id);
  EXPECT_EQ(b.members[0].name, "alice");
  EXPECT_EQ(b.members[1].name, "bob");

  // A third player sees the full room in the list, and cannot join it.
  c.request_list();
  ASSERT_TRUE(pump_until({&c}, [&] { return c.rooms_version != 0; }));
  ASSERT_EQ(c.rooms.size(), 1u);
  EXPECT_EQ(c.rooms[0].code, 1000);
  EXPECT_EQ(c.rooms[0].players, 2u);
  EXPECT_EQ(c.rooms[0].capacity, 2u);
  EXPECT_EQ(c.rooms[0].name, "alice");
  c.join_room(1000);
  ASSERT_TRUE(pump_until({&c}, [&] { return !c.room_error.empty(); }));
  EXPECT_EQ(c.room_error, "the room is full");
  c.join_room(4321);
  ASSERT_TRUE(pump_until({&c}, [&] { return c.room_error == "no such room"; }));

  // Lobby chat comes back from the server to all three.
  a.say("hello lobby", false);
  ASSERT_TRUE(
      pump_until({&a, &b, &c}, [&] { return !a.chat.empty() && !b.chat.empty() && !c.chat.empty(); }));
  for (RoomClient* x : {&a, &b, &c}) {
    ASSERT_EQ(x->chat.size(), 1u);
    EXPECT_EQ(x->chat[0].name, "alice");
    EXPECT_EQ(x->chat[0].text, "hello lobby");
    EXPECT_FALSE(x->chat[0].room);
  }

  // Relays: the largest one arrives whole with the sender's member id.
  std::vector<Received> at_b, at_c;
  record_relays(b, &at_b);
  record_relays(c, &at_c);
  Bytes big(rmq::kMaxRelayData);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_TRUE(a.send_relay(RoomClient::Channel::Netplay, big.data(), 1172, 0));
  Bytes over(1173);
  EXPECT_FALSE(a.send_relay(RoomClient::Channel::Netplay, over.data(), 1173, 0));
  EXPECT_FALSE(c.send_relay(RoomClient::Channel::Netplay, big.data(), 4, 0)) << "outside a room";
  ASSERT_TRUE(pump_until({&a, &b, &c}, [&] { return !at_b.empty(); }));
  EXPECT_EQ(at_b[0].channel, RoomClient::Channel::Netplay);
  EXPECT_EQ(at_b[0].sender, a.member_id);
  EXPECT_EQ(at_b[0].data, big);

  // Room chat: the sender's own line at once, one control message to the other.
  a.say("room line", true);
  ASSERT_TRUE(pump_until({&a, &b, &c}, [&] { return at_b.size() == 2; }));
  pump_until(
      {&a, &b, &c}, [] { return false; }, 200);
  ASSERT_EQ(a.chat.size(), 2u);
  EXPECT_TRUE(a.chat[1].room);
  EXPECT_EQ(a.chat[1].text, "room line");
  ASSERT_EQ(at_b.size(), 2u);
  EXPECT_EQ(at_b[1].channel, RoomClient::Channel::Control);
  const Bytes room_line = {3, 'r', 'o', 'o', 'm', ' ', 'l', 'i', 'n', 'e'};
  EXPECT_EQ(at_b[1].data, room_line);
  EXPECT_EQ(b.chat.size(), 1u) << "room lines reach the others only as control messages";
  EXPECT_TRUE(at_c.empty()) << "nothing of the room reaches a player outside it";
  c.say("outside", true);
  EXPECT_EQ(c.chat.size(), 1u);

  // Leaving keeps the ids until the next room state.
  const std::uint32_t b_id = b.member_id, b_host = b.host_id;
  b.leave_room();
  EXPECT_EQ(b.room_code, 0);
  EXPECT_TRUE(b.members.empty());
  EXPECT_EQ(b.member_id, b_id);
  EXPECT_EQ(b.host_id, b_host);
  ASSERT_TRUE(pump_until({&a, &b}, [&] { return a.members.size() == 1; }));
  EXPECT_EQ(a.members[0].id, a.member_id);

  a.disconnect();
  EXPECT_EQ(a.state, 0);
  EXPECT_EQ(a.room_code, 0);
  EXPECT_EQ(a.chat.size(), 2u) << "chat stays after disconnect";
  b.disconnect();
  c.disconnect();
  EXPECT_EQ(server.stop(), 0);
}

TEST(RoomClient, HelloCarriesTheNameBoundedAndDefaulted) {
  RawSocket fake;
  ASSERT_TRUE(fake.ok());
  struct Case {
    std::string given, sent;
  };
  const std::vector<Case> cases = {
      {"", "Player"}, {std::string(30, 'x'), std::string(23, 'x')}, {"ann", "ann"}};
  for (const Case& k : cases) {
    RoomClient c;
    ASSERT_TRUE(c.connect(fake.address(), k.given, "vornadv-0123456789abcdef", 0x55));
    const Bytes hello = fake.receive();
    rmq::Header h;
    ASSERT_TRUE(rmq::read_header(hello.data(), hello.size(), &h));
    EXPECT_EQ(h.type, rmq::kHello);
    EXPECT_EQ(h.token, 0u);
    rmq::Hello got;
    ASSERT_TRUE(rmq::decode_hello(hello.data() + 12, h.length, &got));
    EXPECT_EQ(got.name, k.sent);
    EXPECT_EQ(got.build_id, "vornadv-0123456789abcde");
    EXPECT_EQ(got.resume_token, 0x55u);
    EXPECT_EQ(got.cookie, 0u);
  }
}

TEST(RoomClient, ConnectFailuresNameTheirCause) {
  struct Case {
    std::string server, text;
  };
  const std::vector<Case> cases = {
      {"no-such-host.invalid", "cannot find the server no-such-host.invalid"},
      {"no-such-host.invalid:1234", "cannot find the server no-such-host.invalid:1234"},
      {"127.0.0.1:notaport", "cannot find the server 127.0.0.1:notaport"},
      {"127.0.0.1:70000", "cannot find the server 127.0.0.1:70000"},
      {":27893", "cannot find the server :27893"},
  };
  for (const Case& k : cases) {
    RoomClient c;
    EXPECT_FALSE(c.connect(k.server, "p", "b", 0)) << k.server;
    EXPECT_EQ(c.state, 3) << k.server;
    EXPECT_EQ(c.status_text, k.text);
    c.disconnect();
    EXPECT_EQ(c.state, 3) << "a failure stays visible";
    EXPECT_EQ(c.status_text, k.text);
  }
  // Without a colon the default port is used.
  RoomClient d;
  ASSERT_TRUE(d.connect("127.0.0.1", "p", "b", 0));
  EXPECT_EQ(d.server_address().port, 27893);
}

TEST(RoomClient, ServerThatNeverAnswersFailsAfterEightSeconds) {
  ServerProcess silent({"--port", "0", "--silent"});
  ASSERT_NE(silent.port(), 0);
  RawSocket counter;
  ASSERT_TRUE(counter.ok());
  RoomClient a, b;
  const std::uint64_t start = vornonline::now_ms();
  ASSERT_TRUE(a.connect(silent.address(), "p", "b", 0));
  ASSERT_TRUE(b.connect(counter.address(), "p", "b", 0));
  int hellos = 0;
  std::uint64_t a_failed = 0;
  while (vornonline::now_ms() - start < 10000 && (a.state == 1 || b.state == 1)) {
    a.wait_and_pump(5);
    b.wait_and_pump(5);
    if (a.state == 3 && a_failed == 0) a_failed = vornonline::now_ms();
    while (!counter.receive(0).empty()) ++hellos;
  }
  EXPECT_EQ(a.state, 3);
  EXPECT_EQ(a.status_text, "the server did not answer");
  EXPECT_EQ(b.state, 3);
  EXPECT_GE(a_failed - start, 7900u);
  EXPECT_LE(a_failed - start, 9000u);
  EXPECT_GE(hellos, 15);
  EXPECT_LE(hellos, 17);
}

TEST(RoomClient, RefusalFailsTheClientEvenAfterWelcome) {
  ServerProcess refusing({"--port", "0", "--refuse", "full up"});
  ASSERT_NE(refusing.port(), 0);
  RoomClient r;
  ASSERT_TRUE(r.connect(refusing.address(), "p", "b", 0));
  ASSERT_TRUE(pump_until({&r}, [&] { return r.state != 1; }));
  EXPECT_EQ(r.state, 3);
  EXPECT_EQ(r.status_text, "full up");

  // A hand-made server: WELCOME, then what the client must ignore, then REFUSED.
  RawSocket fake, stranger;
  ASSERT_TRUE(fake.ok() && stranger.ok());
  RoomClient c;
  ASSERT_TRUE(c.connect(fake.address(), "p", "b", 0));
  plat::Ipv4Endpoint client{};
  ASSERT_FALSE(fake.receive(1000, &client).empty());
  fake.send_to(client, datagram(rmq::kWelcome, {0x44, 0x33, 0x22, 0x11, 9, 0, 0, 0}));
  ASSERT_TRUE(pump_until({&c}, [&] { return c.state == 2; }));
  EXPECT_EQ(c.token, 0x11223344u);
  EXPECT_EQ(c.member_id, 9u);
  fake.send_to(client, datagram(rmq::kWelcome, {1, 0, 0, 0, 2, 0, 0, 0}));
  fake.send_to(client, datagram(rmq::kChallenge, {7, 7, 7, 7}));
  // The same REFUSED from another port is not the server's.
  stranger.send_to(client, datagram(rmq::kRefused, {}));
  // A flood of continuation pages keeps at most 1,024 rooms.
  for (int page = 0; page < 30; ++page) {
    Bytes list(3 + 29 * 40, 0);
    list[0] = 40;
    list[1 + 29 * 40] = page == 0 ? 0 : 1;
    fake.send_to(client, datagram(rmq::kRoomList, list));
  }
  ASSERT_TRUE(pump_until({&c}, [&] { return c.rooms_version == 30; }));
  EXPECT_EQ(c.rooms.size(), rmq::kMaxRoomListings);
  EXPECT_EQ(c.state, 2);
  EXPECT_EQ(c.token, 0x11223344u);
  EXPECT_EQ(c.cookie, 0u);
  // The server's own lines, and a CHAT without text that is no line at all.
  Bytes chat(rmq::kChatFromServerSize);
  rmq::encode_chat_from_server(chat.data(), {0, "", "restart soon"});
  fake.send_to(client, datagram(rmq::kChatFromServer, chat));
  rmq::encode_chat_from_server(chat.data(), {4, "dan", ""});
  fake.send_to(client, datagram(rmq::kChatFromServer, chat));
  ASSERT_TRUE(pump_until({&c}, [&] { return c.chat_version == 1; }));
  pump_until(
      {&c}, [] { return false; }, 100);
  ASSERT_EQ(c.chat.size(), 1u);
  EXPECT_EQ(c.chat[0].name, "SERVER");
  EXPECT_EQ(c.chat[0].text, "restart soon");
  fake.send_to(client, datagram(rmq::kRefused, {}));
  ASSERT_TRUE(pump_until({&c}, [&] { return c.state == 3; }));
  EXPECT_EQ(c.status_text, "the server refused the connection");
  EXPECT_TRUE(c.socket_open()) << "a failed client keeps its socket until disconnect";
}

TEST(RoomClient, ChatKeepsTheFiftyNewestLines) {
  RoomClient c;
  for (int i = 0; i < 51; ++i) c.add_chat("n", "line " + std::to_string(i), false);
  ASSERT_EQ(c.chat.size(), 50u);
  EXPECT_EQ(c.chat.front().text, "line 1");
  EXPECT_EQ(c.chat.back().text, "line 50");
  EXPECT_EQ(c.chat_version, 51u);
  // Not connected: nothing is said.
  c.say("x", false);
  EXPECT_EQ(c.chat_version, 51u);
}

}  // namespace
