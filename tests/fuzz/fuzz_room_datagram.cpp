// libFuzzer harness for the room datagrams. Each input is one datagram,
// handed to a room client's handling as coming from its server and to the
// stand-in room server's handling from an unverified and from a verified
// address. Nothing may read past the input (the sanitizers see it); the
// client's roster, room list and chat stay within their bounds, also over
// many inputs to one client; and the server never answers the unverified
// address with more bytes than it received.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/room_client.h"
#include "room_protocol/room_protocol.h"
#include "room_server/room_server_core.h"

namespace {

namespace rmq = vornonline::rmq;
using Endpoint = korvane::platform::Ipv4Endpoint;

bool same(const Endpoint& a, const Endpoint& b) {
  return a.port == b.port && std::memcmp(a.address, b.address, 4) == 0;
}

void check_client(const vornonline::RoomClient& c) {
  if (c.rooms.size() > rmq::kMaxRoomListings || c.chat.size() > vornonline::RoomClient::kMaxChatLines ||
      c.members.size() > 255)
    std::abort();
}

void feed_client(vornonline::RoomClient& c, int state, const std::uint8_t* data, std::size_t size) {
  c.state = state;
  c.handle_datagram(data, size);
  check_client(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input in a buffer of its own size, so that any read past it is seen.
  std::vector<std::uint8_t> input(data, data + size);

  // A client that lives across inputs, so continuation pages and chat lines
  // pile up as a flood would make them.
  static vornonline::RoomClient lasting;
  feed_client(lasting, 2, input.data(), input.size());
  vornonline::RoomClient connecting;
  int relays = 0;
  connecting.on_relay = [&](vornonline::RoomClient::Channel, std::uint32_t, const std::uint8_t* d, int n) {
    if (n < 0 || static_cast<std::size_t>(n) > rmq::kMaxRelayData || d < input.data() ||
        d + n > input.data() + input.size())
      std::abort();
    ++relays;
  };
  feed_client(connecting, 1, input.data(), input.size());

  const Endpoint unverified{{10, 0, 0, 9}, 9999};
  const Endpoint verified{{10, 0, 0, 1}, 1000};
  const Endpoint other{{10, 0, 0, 2}, 2000};
  std::uint32_t next_token = 0x1000;
  std::size_t to_unverified = 0;
  bool too_long = false;
  static const std::uint32_t secret[4] = {1, 2, 3, 4};
  room_server::Options options;
  options.codes_from = 1000;
  room_server::Core core(
      options, secret,
      [&](const Endpoint& to, const std::uint8_t*, std::size_t n) {
        if (n > rmq::kMaxDatagram) std::abort();
        if (same(to, unverified)) {
          ++to_unverified;
          if (n > size) too_long = true;
        }
      },
      {},
      [&](std::uint32_t* t) {
        *t = next_token++;
        return true;
      });

  core.handle(input.data(), input.size(), unverified, 1000);
  if (too_long || to_unverified > 1) std::abort();
  std::uint32_t ignored = 0;
  if (core.session_count() != 0 && !core.token_at(unverified, &ignored)) std::abort();

  // Two verified members in room 1000, then the input from the first one,
  // as it came and with the first member's token in its header.
  auto join = [&](const Endpoint& at) {
    rmq::Hello hello{0, "p", "b", core.cookie_for(at, 1000)};
    std::uint8_t d[rmq::kHeaderSize + rmq::kHelloSize];
    rmq::encode_hello(d + rmq::kHeaderSize, hello);
    rmq::write_datagram(d, sizeof d, rmq::kHello, 0, d + rmq::kHeaderSize, rmq::kHelloSize);
    core.handle(d, sizeof d, at, 1000);
    std::uint32_t token = 0;
    core.token_at(at, &token);
    return token;
  };
  const std::uint32_t first = join(verified);
  const std::uint32_t second = join(other);
  std::uint8_t create[rmq::kHeaderSize + 2] = {};
  const std::uint8_t two[2] = {2, 0};
  rmq::write_datagram(create, sizeof create, rmq::kCreate, first, two, 2);
  core.handle(create, sizeof create, verified, 1000);
  std::uint8_t join_room[rmq::kHeaderSize + 2] = {};
  const std::uint8_t code[2] = {0xE8, 0x03};
  rmq::write_datagram(join_room, sizeof join_room, rmq::kJoin, second, code, 2);
  core.handle(join_room, sizeof join_room, other, 1000);

  core.handle(input.data(), input.size(), verified, 2000);
  if (size >= rmq::kHeaderSize) {
    rmq::put_u32(input.data() + 8, first);
    core.handle(input.data(), input.size(), verified, 2000);
  }
  core.expire(2000 + 30000);
  if (core.session_count() != 0 || core.room_count() != 0) std::abort();
  return relays < 0;
}
