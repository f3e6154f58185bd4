#include "room_server/room_server_core.h"

#include <algorithm>
#include <cstring>

#include "platform/system_random.h"

namespace room_server {

namespace rmq = vornonline::rmq;

namespace {

std::uint64_t address_key(const Core::Endpoint& at) {
  std::uint64_t key = 0;
  for (int i = 0; i < 4; ++i) key = (key << 8) | at.address[i];
  return (key << 16) | at.port;
}

bool same_endpoint(const Core::Endpoint& a, const Core::Endpoint& b) {
  return address_key(a) == address_key(b);
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4 of two 64-bit words under a 128-bit key: a keyed hash whose
// output cannot be forged for another address without the key.
std::uint64_t siphash(const std::uint32_t key[4], std::uint64_t m0, std::uint64_t m1) {
  const std::uint64_t k0 = key[0] | (static_cast<std::uint64_t>(key[1]) << 32);
  const std::uint64_t k1 = key[2] | (static_cast<std::uint64_t>(key[3]) << 32);
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const std::uint64_t words[3] = {m0, m1, static_cast<std::uint64_t>(16) << 56};
  for (std::uint64_t m : words) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  v2 ^= 0xff;
  round();
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

std::string endpoint_text(const korvane::platform::Ipv4Endpoint& at) {
  return std::to_string(at.address[0]) + "." + std::to_string(at.address[1]) + "." +
         std::to_string(at.address[2]) + "." + std::to_string(at.address[3]) + ":" + std::to_string(at.port);
}

Core::Core(const Options& options, const std::uint32_t secret[4], Send send, Log log, Random random)
    : options_(options),
      send_(std::move(send)),
      log_(std::move(log)),
      random_(std::move(random)),
      rng_(options.seed) {
  std::memcpy(secret_, secret, sizeof secret_);
  if (!random_) random_ = [](std::uint32_t* out) { return korvane::platform::system_random_u32(out); };
  next_code_ = options_.codes_from;
}

void Core::log(const std::string& line) {
  if (log_) log_("room_server: " + line);
}

std::uint32_t Core::cookie_in_window(const Endpoint& from, std::uint64_t window) const {
  const std::uint32_t cookie = static_cast<std::uint32_t>(siphash(secret_, address_key(from), window));
  return cookie == 0 ? 1 : cookie;
}

std::uint32_t Core::cookie_for(const Endpoint& from, std::uint64_t now) const {
  return cookie_in_window(from, now / kCookieWindowMs);
}

bool Core::cookie_matches(std::uint32_t cookie, const Endpoint& from, std::uint64_t now) const {
  if (cookie == 0) return false;
  const std::uint64_t window = now / kCookieWindowMs;
  if (cookie == cookie_in_window(from, window)) return true;
  return window > 0 && cookie == cookie_in_window(from, window - 1);
}

bool Core::token_at(const Endpoint& at, std::uint32_t* token) const {
  const auto it = by_address_.find(address_key(at));
  if (it == by_address_.end()) return false;
  if (token) *token = it->second;
  return true;
}

void Core::send(const Endpoint& to, std::uint8_t type, std::uint32_t token, const std::uint8_t* payload,
                std::size_t length) {
  const std::size_t n = rmq::write_datagram(out_, sizeof out_, type, token, payload, length);
  if (n != 0 && send_) send_(to, out_, n);
}

void Core::handle(const std::uint8_t* data, std::size_t size, const Endpoint& from, std::uint64_t now) {
  if (options_.silent) return;
  rmq::Header h;
  if (!rmq::read_header(data, size, &h)) return;
  const std::uint8_t* p = data + rmq::kHeaderSize;
  if (h.type == rmq::kHello) {
    rmq::Hello hello;
    if (!rmq::decode_hello(p, h.length, &hello)) return;
    if (!cookie_matches(hello.cookie, from, now)) {
      // The answer is 16 bytes against the HELLO's 84, and nothing is kept.
      std::uint8_t cookie[4];
      rmq::put_u32(cookie, cookie_for(from, now));
      send(from, rmq::kChallenge, 0, cookie, sizeof cookie);
      return;
    }
    on_hello(hello, from, now);
    return;
  }
  const auto it = sessions_.find(h.token);
  if (h.token == 0 || it == sessions_.end() || !same_endpoint(it->second.bound, from)) return;
  it->second.last_seen = now;
  on_session(h.token, it->second, h.type, p, h.length);
}

void Core::on_hello(const rmq::Hello& hello, const Endpoint& from, std::uint64_t now) {
  if (options_.refuse) {
    std::uint8_t payload[4 + rmq::kReasonChars];
    const std::size_t n = rmq::encode_refused(payload, options_.refuse_text);
    send(from, rmq::kRefused, 0, payload, n);
    return;
  }
  if (hello.resume_token != 0) {
    const auto it = sessions_.find(hello.resume_token);
    if (it != sessions_.end()) {
      Session& s = it->second;
      const auto old = by_address_.find(address_key(s.bound));
      if (old != by_address_.end() && old->second == it->first) by_address_.erase(old);
      const bool moved = !same_endpoint(s.bound, from);
      s.bound = from;
      s.last_seen = now;
      by_address_[address_key(from)] = it->first;
      if (moved) log("member " + std::to_string(s.member_id) + " resumed from " + endpoint_text(from));
      send_welcome(it->first, s);
      return;
    }
  }
  if (const auto at = by_address_.find(address_key(from)); at != by_address_.end()) {
    // A lost WELCOME: the same session again, never a second one.
    Session& s = sessions_.at(at->second);
    s.last_seen = now;
    send_welcome(at->second, s);
    return;
  }
  if (sessions_.size() >= kMaxSessions) {
    std::uint8_t payload[4 + rmq::kReasonChars];
    const std::size_t n = rmq::encode_refused(payload, "the server is full");
    send(from, rmq::kRefused, 0, payload, n);
    return;
  }
  std::uint32_t token = 0;
  for (int attempt = 0; attempt < 16 && (token == 0 || sessions_.count(token) != 0); ++attempt) {
    if (!random_(&token)) return;
  }
  if (token == 0 || sessions_.count(token) != 0) return;
  Session s;
  s.member_id = next_member_++;
  s.bound = from;
  s.name = hello.name.empty() ? "Player" : hello.name;
  s.last_seen = now;
  const auto [it, inserted] = sessions_.emplace(token, std::move(s));
  by_address_[address_key(from)] = token;
  log("member " + std::to_string(it->second.member_id) + " connected from " + endpoint_text(from) + " as \"" +
      it->second.name + "\"");
  send_welcome(token, it->second);
}

void Core::send_welcome(std::uint32_t token, const Session& s) {
  std::uint8_t payload[8];
  rmq::put_u32(payload, token);
  rmq::put_u32(payload + 4, s.member_id);
  send(s.bound, rmq::kWelcome, token, payload, sizeof payload);
}

void Core::on_session(std::uint32_t token, Session& s, std::uint8_t type, const std::uint8_t* p,
                      std::size_t n) {
  switch (type) {
    case rmq::kKeepalive:
      return;
    case rmq::kBye:
      remove_session(token, "left");
      return;
    case rmq::kCreate:
      create_room(token, s, p, n);
      return;
    case rmq::kJoin:
      join_room(token, s, p, n);
      return;
    case rmq::kLeave:
      leave_room(token, s, true);
      return;
    case rmq::kList:
      send_list(s);
      return;
    case rmq::kChatToServer:
      chat(s, p, n);
      return;
    case rmq::kRelay:
      relay(s, p, n);
      return;
    default:
      return;
  }
}

rmq::RoomState Core::state_of(const Room& room) const {
  rmq::RoomState state;
  state.code = room.code;
  state.host = sessions_.at(room.host).member_id;
  for (std::uint32_t t : room.members) {
    const Session& m = sessions_.at(t);
    state.members.push_back({m.member_id, m.name, false});
  }
  return state;
}

void Core::send_room_state(const Session& s, std::uint8_t type, const Room* room) {
  std::uint8_t payload[rmq::kMaxPayload];
  std::size_t offset = 0;
  if (type == rmq::kRoomMembership) {
    rmq::put_u32(payload, s.member_id);
    offset = 4;
  }
  const rmq::RoomState state = room ? state_of(*room) : rmq::RoomState{};
  const std::size_t n = rmq::encode_room_state(payload + offset, sizeof payload - offset, state);
  if (n == 0) return;
  send(s.bound, type, 0, payload, offset + n);
}

void Core::send_room_error(const Session& s, const char* text) {
  std::uint8_t payload[1 + rmq::kReasonChars];
  const std::size_t n = rmq::encode_room_error(payload, text);
  send(s.bound, rmq::kRoomError, 0, payload, n);
}

std::uint16_t Core::free_code() {
  if (options_.codes_from != 0) {
    for (std::uint32_t tries = 0; tries < 65536; ++tries) {
      if (next_code_ == 0 || next_code_ > 65535) next_code_ = options_.codes_from;
      const std::uint16_t code = static_cast<std::uint16_t>(next_code_++);
      if (code != 0 && rooms_.count(code) == 0) return code;
    }
    return 0;
  }
  for (int tries = 0; tries < 64; ++tries) {
    const std::uint16_t code = static_cast<std::uint16_t>(1000 + rng_() % 9000);
    if (rooms_.count(code) == 0) return code;
  }
  for (std::uint16_t code = 1000; code <= 9999; ++code)
    if (rooms_.count(code) == 0) return code;
  return 0;
}

void Core::create_room(std::uint32_t token, Session& s, const std::uint8_t* p, std::size_t n) {
  const std::size_t capacity = std::clamp<std::size_t>(n >= 1 ? p[0] : 0, 2, 4);
  if (s.room != 0) leave_room(token, s, false);
  const std::uint16_t code = free_code();
  if (code == 0) {
    send_room_error(s, "no free room code");
    return;
  }
  Room room;
  room.code = code;
  room.host = token;
  room.capacity = capacity;
  room.name = s.name;
  room.members.push_back(token);
  const Room& r = rooms_.emplace(code, std::move(room)).first->second;
  s.room = code;
  log("member " + std::to_string(s.member_id) + " created room " + std::to_string(code) + " for " +
      std::to_string(capacity));
  send_room_state(s, rmq::kRoomMembership, &r);
}

void Core::join_room(std::uint32_t token, Session& s, const std::uint8_t* p, std::size_t n) {
  const std::uint16_t code = n >= 2 ? rmq::read_u16_partial(p, n, 0) : 0;
  const auto it = rooms_.find(code);
  if (code == 0 || it == rooms_.end()) {
    send_room_error(s, "no such room");
    return;
  }
  if (s.room == code) {
    send_room_state(s, rmq::kRoomMembership, &it->second);
    return;
  }
  if (it->second.members.size() >= it->second.capacity) {
    send_room_error(s, "the room is full");
    return;
  }
  if (s.room != 0) leave_room(token, s, false);
  Room& room = it->second;
  room.members.push_back(token);
  s.room = code;
  log("member " + std::to_string(s.member_id) + " joined room " + std::to_string(code));
  send_room_state(s, rmq::kRoomMembership, &room);
  for (std::uint32_t t : room.members)
    if (t != token) send_room_state(sessions_.at(t), rmq::kRoomState, &room);
}

void Core::leave_room(std::uint32_t token, Session& s, bool tell_leaver) {
  const auto it = rooms_.find(s.room);
  const std::uint16_t code = s.room;
  s.room = 0;
  if (tell_leaver) send_room_state(s, rmq::kRoomState, nullptr);
  if (it == rooms_.end()) return;
  Room& room = it->second;
  room.members.erase(std::remove(room.members.begin(), room.members.end(), token), room.members.end());
  log("member " + std::to_string(s.member_id) + " left room " + std::to_string(code));
  if (room.host == token || room.members.empty()) {
    // A room without its host is closed for everyone in it.
    for (std::uint32_t t : room.members) {
      Session& other = sessions_.at(t);
      other.room = 0;
      send_room_state(other, rmq::kRoomState, nullptr);
    }
    rooms_.erase(it);
    log("room " + std::to_string(code) + " closed");
    return;
  }
  for (std::uint32_t t : room.members) send_room_state(sessions_.at(t), rmq::kRoomState, &room);
}

void Core::send_list(const Session& s) {
  std::vector<vornonline::RoomListing> all;
  all.reserve(rooms_.size());
  for (const auto& [code, room] : rooms_)
    all.push_back({code, static_cast<std::uint32_t>(room.members.size()),
                   static_cast<std::uint32_t>(room.capacity), room.name});
  std::uint8_t payload[rmq::kMaxPayload];
  const bool paged = all.size() > rmq::kListPageEntries;
  std::size_t at = 0;
  do {
    const std::size_t count = std::min(all.size() - at, rmq::kListPageEntries);
    const std::size_t n =
        rmq::encode_room_list(payload, sizeof payload, all.data() + at, count, paged, at != 0);
    if (n == 0) return;
    send(s.bound, rmq::kRoomList, 0, payload, n);
    at += count;
  } while (at < all.size());
}

void Core::chat(const Session& s, const std::uint8_t* p, std::size_t n) {
  rmq::Chat line;
  if (!rmq::decode_chat_to_server(p, n, &line.text)) return;
  line.sender = s.member_id;
  line.name = s.name;
  std::uint8_t payload[rmq::kChatFromServerSize];
  rmq::encode_chat_from_server(payload, line);
  log("member " + std::to_string(s.member_id) + " said a lobby line");
  for (const auto& [token, other] : sessions_)
    send(other.bound, rmq::kChatFromServer, 0, payload, sizeof payload);
}

void Core::relay(const Session& s, const std::uint8_t* p, std::size_t n) {
  rmq::Relay in;
  if (s.room == 0 || !rmq::decode_relay(p, n, &in)) return;
  const auto it = rooms_.find(s.room);
  if (it == rooms_.end()) return;
  std::uint8_t payload[rmq::kMaxPayload];
  const std::size_t size =
      rmq::encode_relay(payload, sizeof payload, s.member_id, in.channel, in.data, in.length);
  if (size == 0) return;
  for (std::uint32_t t : it->second.members) {
    const Session& target = sessions_.at(t);
    if (in.member == 0 ? target.member_id == s.member_id : target.member_id != in.member) continue;
    if (options_.relay_loss > 0 && rng_() % 100 < options_.relay_loss) continue;
    send(target.bound, rmq::kRelay, 0, payload, size);
  }
}

void Core::remove_session(std::uint32_t token, const char* why) {
  const auto it = sessions_.find(token);
  if (it == sessions_.end()) return;
  Session& s = it->second;
  if (s.room != 0) leave_room(token, s, false);
  const auto at = by_address_.find(address_key(s.bound));
  if (at != by_address_.end() && at->second == token) by_address_.erase(at);
  log("member " + std::to_string(s.member_id) + " " + why);
  sessions_.erase(it);
}

void Core::expire(std::uint64_t now) {
  std::vector<std::uint32_t> silent;
  for (const auto& [token, s] : sessions_)
    if (now >= s.last_seen && now - s.last_seen >= options_.keep_ms) silent.push_back(token);
  for (std::uint32_t token : silent) remove_session(token, "timed out");
}

}  // namespace room_server
