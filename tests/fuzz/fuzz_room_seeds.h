// Seed datagrams of the room harness: one well-formed datagram of every
// type a client or the room server reads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "room_protocol/room_protocol.h"

namespace room_seeds {

using Bytes = std::vector<std::uint8_t>;

inline Bytes datagram(std::uint8_t type, const Bytes& payload, std::uint32_t token = 0x1000) {
  Bytes out(vornonline::rmq::kHeaderSize + payload.size());
  out.resize(
      vornonline::rmq::write_datagram(out.data(), out.size(), type, token, payload.data(), payload.size()));
  return out;
}

inline std::vector<std::pair<std::string, Bytes>> every_type() {
  namespace rmq = vornonline::rmq;
  std::vector<std::pair<std::string, Bytes>> seeds;
  Bytes hello(rmq::kHelloSize);
  rmq::encode_hello(hello.data(), {0, "ann", "vornadv-0123456789abcde", 0});
  seeds.push_back({"hello", datagram(rmq::kHello, hello)});
  seeds.push_back({"welcome", datagram(rmq::kWelcome, {0, 0x10, 0, 0, 1, 0, 0, 0})});
  Bytes refused(4 + rmq::kReasonChars);
  refused.resize(rmq::encode_refused(refused.data(), "full up"));
  seeds.push_back({"refused", datagram(rmq::kRefused, refused)});
  seeds.push_back({"challenge", datagram(rmq::kChallenge, {1, 2, 3, 4})});
  Bytes chat(rmq::kChatFromServerSize);
  rmq::encode_chat_from_server(chat.data(), {2, "bob", "hello"});
  seeds.push_back({"chat", datagram(rmq::kChatFromServer, chat)});
  Bytes say(rmq::kChatToServerSize);
  rmq::encode_chat_to_server(say.data(), "hello");
  seeds.push_back({"say", datagram(rmq::kChatToServer, say)});
  Bytes state(7 + 2 * 29);
  state.resize(
      rmq::encode_room_state(state.data(), state.size(), {1000, 1, {{1, "ann", false}, {2, "bob", true}}}));
  seeds.push_back({"room_state", datagram(rmq::kRoomState, state)});
  Bytes membership = {2, 0, 0, 0};
  membership.insert(membership.end(), state.begin(), state.end());
  seeds.push_back({"room_membership", datagram(rmq::kRoomMembership, membership)});
  Bytes error(1 + rmq::kReasonChars);
  error.resize(rmq::encode_room_error(error.data(), "no such room"));
  seeds.push_back({"room_error", datagram(rmq::kRoomError, error)});
  const vornonline::RoomListing rooms[2] = {{1000, 1, 2, "ann"}, {1001, 2, 2, "bob"}};
  Bytes list(3 + 2 * 29);
  list.resize(rmq::encode_room_list(list.data(), list.size(), rooms, 2, true, true));
  seeds.push_back({"room_list", datagram(rmq::kRoomList, list)});
  const std::uint8_t data[4] = {3, 'h', 'i', '!'};
  Bytes relay(rmq::kRelayPrefix + sizeof data);
  relay.resize(rmq::encode_relay(relay.data(), relay.size(), 0, '^', data, sizeof data));
  seeds.push_back({"relay", datagram(rmq::kRelay, relay)});
  seeds.push_back({"create", datagram(rmq::kCreate, {2, 0})});
  seeds.push_back({"join", datagram(rmq::kJoin, {0xE8, 0x03})});
  seeds.push_back({"list", datagram(rmq::kList, {0})});
  seeds.push_back({"leave", datagram(rmq::kLeave, {})});
  seeds.push_back({"bye", datagram(rmq::kBye, {})});
  return seeds;
}

}  // namespace room_seeds
