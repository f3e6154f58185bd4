// The stand-in room server's core: sessions, rooms, lobby chat and the
// relay between room members, speaking "RMQ1" version 1. It owns no socket
// and reads no clock: the program (or a test) hands it each datagram with
// its source and the time, and it answers through the send callback, so a
// test can drive it in one process with a clock of its own.
//
// Nothing is kept for a sender until it has proved that it receives at its
// address: a HELLO must carry a cookie that is a keyed hash of its source
// address and port, and anything else from an address without a session
// gets no answer. The only answer an unverified address ever gets is one
// 16-byte CHALLENGE per 84-byte HELLO, so the server cannot be used to send
// a forged address more than was sent in its name. After that, a datagram
// counts for a session only when it carries the session's token and comes
// from the session's bound address. Tokens never appear in the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/udp_socket.h"
#include "room_protocol/room_protocol.h"

namespace room_server {

struct Options {
  std::uint64_t keep_ms = 30000;
  // Room codes from this number up; 0: random free codes 1,000..9,999.
  std::uint32_t codes_from = 0;
  // The share of relayed datagrams dropped at random, in percent.
  unsigned relay_loss = 0;
  std::uint64_t seed = 0;
  bool refuse = false;
  std::string refuse_text;
  bool silent = false;
};

// The most sessions kept at once; a verified newcomer past it is refused.
inline constexpr std::size_t kMaxSessions = 4096;
// A cookie stays good for its 30-second window and the one after it.
inline constexpr std::uint64_t kCookieWindowMs = 30000;

class Core {
 public:
  using Endpoint = korvane::platform::Ipv4Endpoint;
  using Send = std::function<void(const Endpoint& to, const std::uint8_t* data, std::size_t size)>;
  using Log = std::function<void(const std::string& line)>;
  // Fills a new non-zero token; false when no random value is available.
  using Random = std::function<bool(std::uint32_t*)>;

  // `secret` keys the cookies; `random` gives the session tokens (the
  // system's random source when empty).
  Core(const Options& options, const std::uint32_t secret[4], Send send, Log log, Random random = {});

  // One received datagram from `from` at `now` (milliseconds).
  void handle(const std::uint8_t* data, std::size_t size, const Endpoint& from, std::uint64_t now);
  // Ends the sessions that have been silent for the keep time.
  void expire(std::uint64_t now);

  // The cookie a HELLO from `from` must carry at `now`.
  std::uint32_t cookie_for(const Endpoint& from, std::uint64_t now) const;
  std::size_t session_count() const { return sessions_.size(); }
  std::size_t room_count() const { return rooms_.size(); }
  // The token of the session bound at `at`, if there is one.
  bool token_at(const Endpoint& at, std::uint32_t* token) const;

 private:
  struct Session {
    std::uint32_t member_id = 0;
    Endpoint bound{};
    std::string name;
    std::uint64_t last_seen = 0;
    std::uint16_t room = 0;
  };
  struct Room {
    std::uint16_t code = 0;
    std::uint32_t host = 0;  // the host's token
    std::size_t capacity = 2;
    std::string name;
    std::vector<std::uint32_t> members;  // tokens, in joining order
  };

  void on_hello(const vornonline::rmq::Hello& hello, const Endpoint& from, std::uint64_t now);
  void on_session(std::uint32_t token, Session& s, std::uint8_t type, const std::uint8_t* p, std::size_t n);
  void create_room(std::uint32_t token, Session& s, const std::uint8_t* p, std::size_t n);
  void join_room(std::uint32_t token, Session& s, const std::uint8_t* p, std::size_t n);
  void leave_room(std::uint32_t token, Session& s, bool tell_leaver);
  void send_list(const Session& s);
  void chat(const Session& s, const std::uint8_t* p, std::size_t n);
  void relay(const Session& s, const std::uint8_t* p, std::size_t n);
  void remove_session(std::uint32_t token, const char* why);

  std::uint16_t free_code();
  bool cookie_matches(std::uint32_t cookie, const Endpoint& from, std::uint64_t now) const;
  std::uint32_t cookie_in_window(const Endpoint& from, std::uint64_t window) const;
  vornonline::rmq::RoomState state_of(const Room& room) const;
  void send(const Endpoint& to, std::uint8_t type, std::uint32_t token, const std::uint8_t* payload,
            std::size_t length);
  void send_room_state(const Session& s, std::uint8_t type, const Room* room);
  void send_welcome(std::uint32_t token, const Session& s);
  void send_room_error(const Session& s, const char* text);
  void log(const std::string& line);

  Options options_;
  std::uint32_t secret_[4];
  Send send_;
  Log log_;
  Random random_;
  std::mt19937_64 rng_;
  std::uint32_t next_member_ = 1;
  std::uint32_t next_code_ = 0;
  std::map<std::uint32_t, Session> sessions_;
  std::map<std::uint64_t, std::uint32_t> by_address_;
  std::map<std::uint16_t, Room> rooms_;
  std::uint8_t out_[vornonline::rmq::kMaxDatagram];
};

// "a.b.c.d:port".
std::string endpoint_text(const korvane::platform::Ipv4Endpoint& at);

}  // namespace room_server
