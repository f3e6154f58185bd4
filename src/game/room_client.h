// One connection to the room server: the session handshake and keep-alive,
// the current room with its roster, the last room list, the chat lines and
// the relayed messages. It does no work on its own: the owner calls `pump`
// (or `wait_and_pump`) regularly, and everything, `on_relay` included, runs
// inside those calls on the owner's thread. No lock is taken.
//
// Only datagrams from the server's address and port are looked at, and each
// is checked by the protocol's rules before a field is used; the room list
// is bounded, so a flood of continuation pages cannot grow it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/udp_socket.h"
#include "room_protocol/room_protocol.h"

namespace vornonline {

// The room server used unless "server=" in "vorn_online.ini" names another.
// There is no public room server: players on one network run
// tools/room_server and name its address.
inline constexpr const char* kDefaultRoomServer = "127.0.0.1:27893";

// The steady clock in whole milliseconds.
std::uint64_t now_ms();

// The id of a match the host of room `room_code` starts at `now`: never 0.
std::uint32_t make_match_id(std::uint64_t now, std::uint16_t room_code);

// One chat line: lobby lines come from the server, room lines travel on the
// control relay channel.
struct ChatLine {
  std::string name;
  std::string text;
  bool room = false;
  std::uint64_t time = 0;
};

class RoomClient {
 public:
  enum class Channel : std::uint8_t { Netplay = 'T', Control = '^' };

  static constexpr std::size_t kMaxChatLines = 50;
  static constexpr std::uint64_t kHelloIntervalMs = 500;
  static constexpr std::uint64_t kKeepaliveIntervalMs = 2000;
  static constexpr std::uint64_t kConnectTimeoutMs = 8000;
  static constexpr int kMaxDatagramsPerPump = 256;

  RoomClient();
  ~RoomClient();
  RoomClient(const RoomClient&) = delete;
  RoomClient& operator=(const RoomClient&) = delete;

  // Starts a session with `server` ("host" or "host:port"): true when the
  // handshake has begun, false with `state` 3 and `status_text` set.
  bool connect(const std::string& server, const std::string& name, const std::string& build_id,
               std::uint32_t resume_token);
  // Receives and handles at most 256 datagrams, then runs the timers.
  void pump();
  // Waits up to `ms` for the socket to become readable, then pumps.
  void wait_and_pump(int ms);
  // One datagram with the current token; nothing when the socket is closed
  // or the payload is over the limit.
  void send_message(std::uint8_t type, const std::uint8_t* data, std::size_t length);
  void send_hello();
  void create_room(int capacity);
  void join_room(std::uint16_t code);
  void leave_room();
  void request_list();
  // Only when connected, in a room and with at most 1,172 bytes.
  bool send_relay(Channel channel, const std::uint8_t* data, int length, std::uint32_t to);
  void say(const std::string& text, bool room);
  void add_chat(const std::string& name, const std::string& text, bool room);
  void disconnect();
  // Closes the socket without BYE, so that the server keeps the session for
  // a later resumption; the room state stays.
  void abandon();

  // The handling of one datagram that `pump` took from the server's
  // address, after none of the checks on its source.
  void handle_datagram(const std::uint8_t* data, std::size_t size);

  bool in_room() const { return room_code != 0; }
  bool hosting() const { return in_room() && member_id == host_id; }
  bool socket_open() const { return socket_ != korvane::platform::kInvalidSocket; }
  // The server's address, as resolved by `connect`.
  const korvane::platform::Ipv4Endpoint& server_address() const { return server_; }

  std::function<void(Channel, std::uint32_t, const std::uint8_t*, int)> on_relay;
  int state = 0;  // 0 idle, 1 connecting, 2 connected, 3 failed
  std::string status_text;
  std::string room_error;
  std::uint32_t cookie = 0;
  std::uint32_t token = 0;
  std::uint32_t member_id = 0;
  std::uint32_t host_id = 0;
  std::uint16_t room_code = 0;
  std::vector<RoomMember> members;
  std::vector<RoomListing> rooms;
  std::uint32_t rooms_version = 0;
  std::vector<ChatLine> chat;
  std::uint32_t chat_version = 0;
  std::uint32_t resume_token = 0;

 private:
  void close_socket();
  void apply_room_state(const std::uint8_t* p, std::size_t size);

  korvane::platform::SocketHandle socket_ = korvane::platform::kInvalidSocket;
  korvane::platform::Ipv4Endpoint server_{};
  std::string name_;
  std::string build_id_;
  std::uint64_t next_hello_ = 0;
  std::uint64_t next_keepalive_ = 0;
  std::uint64_t connect_deadline_ = 0;
  // Every outgoing datagram is built here: header plus the largest payload.
  std::array<std::uint8_t, rmq::kMaxDatagram> out_{};
  std::array<std::uint8_t, rmq::kReceiveBuffer> in_{};
};

}  // namespace vornonline
