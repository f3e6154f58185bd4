/*
 * Runs one session with a room server over UDP and has no thread of its own: nothing is received
 * and no timer fires unless the owner keeps calling pump or wait_and_pump. connect enters state 1
 * and repeats a hello until a welcome brings state 2 and the session token; a refusal or a timeout
 * gives state 3. Requests return without waiting, and their answers arrive through
 * handle_datagram, which updates the fields or calls on_relay. Outgoing messages share the buffer
 * out_, so two threads must not use one client at the same time.
 */
#include "game/room_client.h"

#include <chrono>
#include <cstring>

namespace vornonline {

namespace plat = korvane::platform;

// Steady time does not jump when the system clock is set, so the deadlines built on it hold. Its
// zero point is arbitrary; only differences mean something.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint32_t make_match_id(std::uint64_t now, std::uint16_t room_code) {
  // Binds as ((now * constant) ^ (code << 16)) | 1 in 32 bits, so the room code alters only the
  // upper half and the result is never 0. With now = 2 and code 3: 0x3C6EF362 ^ 0x00030000 =
  // 0x3C6DF362, then 0x3C6DF363.
  return (static_cast<std::uint32_t>(now) * 0x9E3779B1u ^ static_cast<std::uint32_t>(room_code) << 16) | 1u;
}

namespace {

bool same_endpoint(const plat::Ipv4Endpoint& a, const plat::Ipv4Endpoint& b) {
  return a.port == b.port && std::memcmp(a.address, b.address, 4) == 0;
}

// A port written as 1 to 5 decimal digits with a value of at most 65535.
bool parse_port(const std::string& text, std::uint16_t* out) {
  // Five digits keep the value at 99,999 or less, so the sum cannot overflow before the range
  // check.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  *out = static_cast<std::uint16_t>(value);
  return true;
}

// The socket library is started once per process; a failure then stays.
bool sockets_ready() {
  static const bool started = plat::sockets_start();
  return started;
}

}  // namespace

RoomClient::RoomClient() = default;

RoomClient::~RoomClient() { disconnect(); }

bool RoomClient::connect(const std::string& server, const std::string& name, const std::string& build_id,
                         std::uint32_t resume) {
  // Must come before the token is reset below, because the goodbye to the earlier session carries
  // that session's token.
  disconnect();
  status_text.clear();
  resume_token = resume;
  auto fail = [this](std::string text) {
    status_text = std::move(text);
    state = 3;
    return false;
  };
  if (!sockets_ready()) return fail("networking unavailable");

  std::string host = server;
  std::string port_text = "27893";
  if (const std::size_t colon = server.rfind(':'); colon != std::string::npos) {
    host = server.substr(0, colon);
    port_text = server.substr(colon + 1);
  }
  std::uint16_t port = 0;
  plat::Ipv4Endpoint address{};
  if (host.empty() || !parse_port(port_text, &port) || !plat::resolve_ipv4(host.c_str(), port, &address))
    return fail("cannot find the server " + server);
  server_ = address;

  socket_ = plat::udp_socket();
  if (socket_ == plat::kInvalidSocket) return fail("cannot open a socket");
  if (plat::socket_set_nonblocking(socket_) != 0) {
    close_socket();
    return fail("cannot open a socket");
  }

  name_ = name.empty() ? "Player" : name;
  build_id_ = build_id;
  room_code = 0;
  members.clear();
  cookie = 0;
  token = 0;
  member_id = 0;
  host_id = 0;
  rooms.clear();

  state = 1;
  next_hello_ = 0;
  connect_deadline_ = now_ms() + kConnectTimeoutMs;
  // With next_hello_ at 0 this sends the first hello at once. Returning true means only that the
  // attempt has begun; the caller has to keep pumping and watch state.
  pump();
  return true;
}

void RoomClient::pump() {
  if (!socket_open()) return;
  for (int i = 0; i < kMaxDatagramsPerPump; ++i) {
    plat::Ipv4Endpoint from{};
    bool would_block = false;
    const long n = plat::udp_receive_from(socket_, in_.data(), in_.size(), &from, &would_block);
    if (n < 0) break;
    // Only the server's own address and port speak for it.
    if (same_endpoint(from, server_)) handle_datagram(in_.data(), static_cast<std::size_t>(n));
    // A relay message runs the on_relay handler, which may have closed the socket.
    if (!socket_open()) return;
  }
  const std::uint64_t now = now_ms();
  if (state == 1) {
    if (now >= connect_deadline_) {
      status_text = "the server did not answer";
      state = 3;
    } else if (now >= next_hello_) {
      send_hello();
      next_hello_ = now + kHelloIntervalMs;
    }
  } else if (state == 2 && now >= next_keepalive_) {
    std::uint8_t clock[4];
    rmq::put_u32(clock, static_cast<std::uint32_t>(now));
    send_message(rmq::kKeepalive, clock, sizeof clock);
    next_keepalive_ = now + kKeepaliveIntervalMs;
  }
}

void RoomClient::wait_and_pump(int ms) {
  if (ms > 0 && socket_open()) plat::socket_poll_readable(socket_, ms);
  pump();
}

void RoomClient::send_message(std::uint8_t type, const std::uint8_t* data, std::size_t length) {
  if (!socket_open() || length > rmq::kMaxPayload) return;
  // Several callers build their payload inside out_, just behind the space for the header, and
  // pass that address as data. The payload then already lies where the datagram needs it, so that
  // offset has to stay kHeaderSize.
  const std::size_t n = rmq::write_datagram(out_.data(), out_.size(), type, token, data, length);
  if (n == 0) return;
  // Send errors are ignored: the timers repeat what matters.
  plat::udp_send_to(socket_, out_.data(), n, server_);
}

void RoomClient::send_hello() {
  rmq::Hello hello;
  hello.resume_token = resume_token;
  hello.name = name_;
  hello.build_id = build_id_;
  hello.cookie = cookie;
  std::uint8_t* payload = out_.data() + rmq::kHeaderSize;
  rmq::encode_hello(payload, hello);
  send_message(rmq::kHello, payload, rmq::kHelloSize);
}

void RoomClient::create_room(int capacity) {
  // Cleared so that an earlier refusal is not taken for the answer to this request.
  room_error.clear();
  const std::uint8_t payload[2] = {static_cast<std::uint8_t>(capacity < 0     ? 0
                                                             : capacity > 255 ? 255
                                                                              : capacity),
                                   0};
  send_message(rmq::kCreate, payload, sizeof payload);
}

void RoomClient::join_room(std::uint16_t code) {
  room_error.clear();
  std::uint8_t payload[2];
  rmq::put_u16(payload, code);
  send_message(rmq::kJoin, payload, sizeof payload);
}

void RoomClient::leave_room() {
  send_message(rmq::kLeave, nullptr, 0);
  room_code = 0;
  members.clear();
}

void RoomClient::request_list() {
  const std::uint8_t payload[1] = {0};
  send_message(rmq::kList, payload, sizeof payload);
}

bool RoomClient::send_relay(Channel channel, const std::uint8_t* data, int length, std::uint32_t to) {
  if (state != 2 || !in_room() || length < 0 || static_cast<std::size_t>(length) > rmq::kMaxRelayData)
    return false;
  if (length > 0 && data == nullptr) return false;
  std::uint8_t* payload = out_.data() + rmq::kHeaderSize;
  const std::size_t n = rmq::encode_relay(payload, rmq::kMaxPayload, to, static_cast<std::uint8_t>(channel),
                                          data, static_cast<std::size_t>(length));
  if (n == 0) return false;
  send_message(rmq::kRelay, payload, n);
  // True means that the message was passed on for sending, not that it arrived.
  return true;
}

void RoomClient::say(const std::string& text, bool room) {
  if (text.empty() || state != 2) return;
  // One byte less than the field, so that a room message, which puts its type byte in front, still
  // fits the array below exactly. Room chat is sent by length and has no terminator.
  const std::string line = text.substr(0, rmq::kChatTextField - 1);
  if (!room) {
    std::uint8_t* payload = out_.data() + rmq::kHeaderSize;
    rmq::encode_chat_to_server(payload, line);
    send_message(rmq::kChatToServer, payload, rmq::kChatToServerSize);
    return;
  }
  // Room chat is control message 3 on the room's relay channel.
  std::uint8_t message[rmq::kChatTextField];
  message[0] = 3;
  std::memcpy(message + 1, line.data(), line.size());
  // A room line enters the local chat here, and only if it could be sent. A line for the server is
  // not added by this method.
  if (send_relay(Channel::Control, message, static_cast<int>(1 + line.size()), 0))
    add_chat(name_, line, true);
}

void RoomClient::add_chat(const std::string& name, const std::string& text, bool room) {
  chat.push_back(ChatLine{name, text, room, now_ms()});
  if (chat.size() > kMaxChatLines) chat.erase(chat.begin());
  // Once the chat is full its size no longer changes, so the counter is what tells a reader about
  // a new line.
  ++chat_version;
}

void RoomClient::disconnect() {
  if (socket_open()) {
    if (state == 2) send_message(rmq::kBye, nullptr, 0);
    close_socket();
  }
  // A failure stays visible as state 3, together with its status_text, until connect starts again
  // or abandon is called.
  if (state != 3) state = 0;
  room_code = 0;
  members.clear();
}

// Ends the session without a goodbye, so the server is not told. Unlike disconnect it also clears
// state 3, and it leaves room_code and members as they were.
void RoomClient::abandon() {
  close_socket();
  state = 0;
}

void RoomClient::close_socket() {
  if (socket_ != plat::kInvalidSocket) plat::socket_close(socket_);
  socket_ = plat::kInvalidSocket;
}

void RoomClient::apply_room_state(const std::uint8_t* p, std::size_t size) {
  rmq::RoomState s = rmq::decode_room_state(p, size);
  room_code = s.code;
  host_id = s.host;
  members = std::move(s.members);
}

void RoomClient::handle_datagram(const std::uint8_t* data, std::size_t size) {
  rmq::Header h;
  if (!rmq::read_header(data, size, &h) || !rmq::is_server_type(h.type)) return;
  const std::uint8_t* p = data + rmq::kHeaderSize;
  const std::size_t n = h.length;
  switch (h.type) {
    case rmq::kWelcome:
      // A repeated or late welcome must not replace the token of a running session. One shorter
      // than 8 bytes leaves state at 1, so the hellos go on until the deadline.
      if (state != 1) return;
      token = rmq::read_u32_partial(p, n, 0);
      member_id = rmq::read_u32_partial(p, n, 4);
      if (n >= 8) {
        state = 2;
        // Makes the keepalive due at once; the pump that took in the welcome sends it after its
        // receive loop.
        next_keepalive_ = 0;
      }
      return;
    case rmq::kRefused: {
      std::string reason = rmq::decode_reason(p, n, 4);
      status_text = reason.empty() ? "the server refused the connection" : std::move(reason);
      state = 3;
      return;
    }
    case rmq::kChallenge:
      if (state != 1) return;
      // The cookie is kept, so hellos repeated by the timer carry it too. Moving next_hello_ stops
      // pump from sending a second one right after this reply. The connect deadline does not move,
      // so endless challenges still time out.
      cookie = rmq::read_u32_partial(p, n, 0);
      send_hello();
      next_hello_ = now_ms() + kHelloIntervalMs;
      return;
    case rmq::kChatFromServer: {
      rmq::Chat line;
      if (!rmq::decode_chat_from_server(p, n, &line)) return;
      if (line.sender == 0 && line.name.empty()) line.name = "SERVER";
      add_chat(line.name, line.text, false);
      return;
    }
    case rmq::kRoomMembership:
      member_id = rmq::read_u32_partial(p, n, 0);
      // The room state follows the 4-byte member id. With n = 3 the unsigned n - 4 would wrap to a
      // huge size, so a short message is decoded as an empty state instead.
      if (n >= 4)
        apply_room_state(p + 4, n - 4);
      else
        apply_room_state(p, 0);
      return;
    case rmq::kRoomState:
      apply_room_state(p, n);
      return;
    case rmq::kRoomError:
      room_error = rmq::decode_reason(p, n, 1);
      return;
    case rmq::kRoomList:
      if (rmq::apply_room_list(p, n, &rooms)) ++rooms_version;
      return;
    case rmq::kRelay: {
      rmq::Relay relay;
      if (!rmq::decode_relay(p, n, &relay) || !on_relay) return;
      // Runs inside pump, on the thread that called it, so a slow handler delays the timers.
      on_relay(static_cast<Channel>(relay.channel), relay.member, relay.data, relay.length);
      return;
    }
    default:
      return;
  }
}

}  // namespace vornonline
