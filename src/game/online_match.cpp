/*
 * Turns the online options of a command line into a running relay bridge plus the netplay options
 * that point at it. The options are split from the rest of the arguments first, then one of two
 * paths runs: resuming a known session, or opening or joining a room and agreeing on a match id by
 * START and START_ACK. Both paths connect a client, pump it by hand until its state changes, and
 * end by handing its ownership to the global bridge. Failures return false with a text, and the
 * netplay options are appended only once the bridge has started.
 */
#include "game/online_match.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "game/relay_bridge.h"
#include "platform/env_switch.h"

namespace vornonline {

namespace {

constexpr const char* kResumeVariable = "KORVANE_ONLINE_RESUME";
constexpr std::uint64_t kOpenRoomMs = 8000;
constexpr std::uint64_t kOfferMs = 20000;

// The room-control messages of the start-up: START (kind 1) and
// START_ACK (kind 2), each with the match id.
constexpr std::uint8_t kStart = 1;
constexpr std::uint8_t kStartAck = 2;

// The defaults mean "not asked": join is -1 because 0 is what text without digits parses to, and a
// resume of 0 selects no resumed session.
struct Options {
  std::string server = kDefaultRoomServer;
  std::string name = "Player";
  bool host = false;
  long long join = -1;
  std::uint32_t resume = 0;
  std::uint32_t seat = 0;
  std::uint32_t peer = 0;
  std::uint32_t match = 0;
  std::uint32_t room = 0;
};

// Decimal from the leading digits, with an optional sign; 0 without digits.
long long signed_number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }
std::uint32_t unsigned_number(const std::string& text) {
  // The cast keeps the low 32 bits, so "4294967297" becomes 1; text without digits gives 0, which
  // the callers treat as absent.
  return static_cast<std::uint32_t>(std::strtoull(text.c_str(), nullptr, 10));
}

// Takes the online options off `args` (the program name stays) into `o`;
// the rest, in order, goes to `kept`.
void scan(const std::vector<std::string>& args, Options& o, std::vector<std::string>& kept) {
  kept.push_back(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--online-host") {
      o.host = true;
      continue;
    }
    const bool valued = a == "--online-server" || a == "--online-name" || a == "--online-join" ||
                        a == "--online-resume" || a == "--online-seat" || a == "--online-peer" ||
                        a == "--online-match" || a == "--online-room";
    // A valued option in last place has nothing to take and is kept like an unknown argument.
    // Otherwise the next argument is consumed whatever it looks like, and a repeated option
    // overwrites the earlier value.
    if (!valued || i + 1 >= args.size()) {
      kept.push_back(a);
      continue;
    }
    const std::string& v = args[++i];
    if (a == "--online-server") {
      o.server = v;
    } else if (a == "--online-name") {
      o.name = v;
    } else if (a == "--online-join") {
      o.join = signed_number(v);
    } else if (a == "--online-resume") {
      o.resume = unsigned_number(v);
    } else if (a == "--online-seat") {
      o.seat = unsigned_number(v);
    } else if (a == "--online-peer") {
      o.peer = unsigned_number(v);
    } else if (a == "--online-match") {
      o.match = unsigned_number(v);
    } else {
      o.room = unsigned_number(v);
    }
  }
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  // Lowest byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01,
  // which get_u32 reverses.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// Connects and waits for the handshake to end; false with the client's
// own text when it did not connect.
bool connect_client(RoomClient& client, const Options& o, const std::string& build_id, std::uint32_t resume,
                    std::string* error) {
  if (!client.connect(o.server, o.name, build_id, resume)) return fail(error, client.status_text);
  if (resume == 0) std::fprintf(stderr, "online: connecting to %s\n", o.server.c_str());
  while (client.state == 1) client.wait_and_pump(20);
  // State 1 is the handshake still running and 2 is connected; leaving the loop with another value
  // means the attempt ended without a session.
  if (client.state != 2) return fail(error, client.status_text);
  return true;
}

// What the start-up relay handler learns from the room.
struct Startup {
  bool hosting = false;
  std::uint32_t offered = 0;
  bool acknowledged = false;
  std::uint32_t match = 0;
  std::uint32_t peer = 0;
};

void send_control(RoomClient& client, std::uint8_t kind, std::uint32_t match) {
  // Five bytes in all, the kind and then the id, matching the minimum length the relay handler
  // accepts.
  std::uint8_t message[5] = {kind};
  put_u32(message + 1, match);
  client.send_relay(RoomClient::Channel::Control, message, sizeof message, 0);
}

bool start_bridge(std::unique_ptr<RoomClient> client, std::uint32_t peer, bool hosting, std::uint32_t session,
                  std::vector<std::string>& args, std::string* error) {
  // The handler refers to locals of host_or_join, which end when that function returns, while the
  // client lives on inside the bridge. It must be cleared before the handover.
  client->on_relay = nullptr;
  // Destroys an earlier bridge before the new one is built; plain assignment would build the new
  // one while the old still existed.
  g_bridge.reset();
  g_bridge = std::make_unique<RelayBridge>(std::move(client));
  if (!g_bridge->start(peer)) {
    // The text is copied first because the reset destroys the bridge that holds it.
    const std::string text = g_bridge->error;
    g_bridge.reset();
    return fail(error, text);
  }
  // Both ends are on the loopback address. The host takes seat 0 and the guest seat 1, and the
  // shared match id serves as the session number.
  args.insert(args.end(),
              {"--netplay-bind", "127.0.0.1:" + std::to_string(g_bridge->netplay_port), "--netplay-peer",
               "127.0.0.1:" + std::to_string(g_bridge->bridge_port), "--netplay-seat", hosting ? "0" : "1",
               "--netplay-session", std::to_string(session)});
  return true;
}

bool host_or_join(const Options& o, const std::string& build_id, std::vector<std::string>& args,
                  std::string* error) {
  // Declared before the client so that on an early return the client, whose handler refers to this
  // record, is destroyed first.
  Startup startup;
  startup.hosting = o.host;
  auto client = std::make_unique<RoomClient>();
  RoomClient& c = *client;
  c.on_relay = [&startup, &c](RoomClient::Channel channel, std::uint32_t sender, const std::uint8_t* data,
                              int length) {
    if (channel != RoomClient::Channel::Control || data == nullptr || length < 5) return;
    const std::uint32_t id = get_u32(data + 1);
    if (startup.hosting) {
      // Only an answer to the id on offer counts, and its sender becomes the peer. The guest, in
      // turn, takes a START only from the room's host.
      if (data[0] == kStartAck && startup.offered != 0 && id == startup.offered) {
        startup.acknowledged = true;
        startup.peer = sender;
      }
    } else if (data[0] == kStart && sender == c.host_id) {
      startup.match = id;
      startup.peer = sender;
    }
  };
  if (!connect_client(c, o, build_id, 0, error)) return false;

  if (o.host)
    c.create_room(2);
  else
    c.join_room(static_cast<std::uint16_t>(o.join));
  const std::uint64_t open_by = now_ms() + kOpenRoomMs;
  while (c.room_code == 0) {
    c.wait_and_pump(20);
    if (!c.room_error.empty()) return fail(error, c.room_error);
    if (c.state != 2) return fail(error, c.status_text);
    // The code is tested again because the pump just above may have delivered it right at the
    // deadline.
    if (c.room_code == 0 && now_ms() > open_by) return fail(error, "the server did not open the room");
  }
  std::fprintf(stderr, "online: in room %u (%s)\n", static_cast<unsigned>(c.room_code),
               o.host ? "host" : "guest");

  std::uint32_t match = 0;
  if (o.host) {
    while (c.members.size() <= 1) {
      c.wait_and_pump(50);
      if (c.state != 2) return fail(error, c.status_text);
    }
    match = make_match_id(now_ms(), c.room_code);
    // Set before the first START goes out, since the handler ignores acknowledgements while this
    // is 0.
    startup.offered = match;
    const std::uint64_t deadline = now_ms() + kOfferMs;
    while (!startup.acknowledged) {
      send_control(c, kStart, match);
      // Up to ten waits of 20 ms, so START is repeated about every 200 ms until it is acknowledged
      // or the offer ends.
      for (int i = 0; i < 10 && !startup.acknowledged; ++i) c.wait_and_pump(20);
      if (startup.acknowledged) break;
      if (now_ms() > deadline || c.members.size() <= 1) return fail(error, "the other player did not answer");
      if (c.state != 2) return fail(error, c.status_text);
    }
  } else {
    for (;;) {
      if (startup.match != 0) {
        // The guest answers five times because it stops handling START after this loop; the host
        // needs just one answer to arrive.
        for (int i = 0; i < 5; ++i) {
          send_control(c, kStartAck, startup.match);
          c.wait_and_pump(30);
        }
        break;
      }
      c.wait_and_pump(50);
      if (c.room_code == 0) return fail(error, "the room closed");
      if (c.state != 2) return fail(error, c.status_text);
    }
    match = startup.match;
  }
  std::fprintf(stderr, "online: match %08x starts (peer %u)\n", static_cast<unsigned>(match),
               static_cast<unsigned>(startup.peer));
  return start_bridge(std::move(client), startup.peer, o.host, match, args, error);
}

bool resume(const Options& o, const std::string& build_id, std::vector<std::string>& args,
            std::string* error) {
  std::fprintf(stderr, "online: resuming room session at %llu\n", static_cast<unsigned long long>(now_ms()));
  // Checked before connecting. Seat and room are not tested, as 0 is a valid seat and a room of 0
  // is replaced later.
  if (o.peer == 0 || o.match == 0) return fail(error, "incomplete match details");
  auto client = std::make_unique<RoomClient>();
  if (!connect_client(*client, o, build_id, o.resume, error)) return false;
  // A token other than the one presented means the old session was not taken up again.
  if (client->token != o.resume) return fail(error, "the room was gone when the game restarted");
  adopt_resumed_room(*client, o.seat, o.peer, o.room);
  std::fprintf(stderr, "online: back in the room, match %08lx (seat %lu)\n",
               static_cast<unsigned long>(o.match), static_cast<unsigned long>(o.seat));
  return start_bridge(std::move(client), o.peer, o.seat == 0, o.match, args, error);
}

}  // namespace

void adopt_resumed_room(RoomClient& client, std::uint32_t seat, std::uint32_t peer, std::uint32_t room) {
  // With seat 1 and peer 7 the host is member 7; with seat 0 it is this client's own id.
  client.host_id = seat != 0 ? peer : client.member_id;
  client.room_code = static_cast<std::uint16_t>(room == 0 ? 1 : room);
}

bool prepare_online_match(std::vector<std::string>& args, const std::string& build_id, std::string* error) {
  // The token is read once and leaves the environment before anything
  // else runs, whether or not a match is asked for.
  std::uint32_t resume_token = 0;
  // Kept apart from the number so that a variable that is set wins over the command line even when
  // it parses to 0.
  bool token_from_environment = false;
  if (const char* value = korvane::env::raw(kResumeVariable); value != nullptr) {
    resume_token = unsigned_number(value);
    token_from_environment = true;
    korvane::env::remove(kResumeVariable);
  }
  // The scan reads the program name at index 0, so an empty list must stop here.
  if (args.empty()) return true;
  Options o;
  std::vector<std::string> kept;
  scan(args, o, kept);
  if (token_from_environment) o.resume = resume_token;

  if (o.resume != 0) {
    // Replaced before the work starts, so the netplay options are appended to a list already free
    // of the online ones.
    args = std::move(kept);
    return resume(o, build_id, args, error);
  }
  if (!o.host && o.join < 0) return true;
  args = std::move(kept);
  // Hosting takes precedence over a join code. The range also ensures that the later cast to 16
  // bits loses nothing.
  if (!o.host && (o.join < 1000 || o.join > 9999)) return fail(error, "a room code has four digits");
  return host_or_join(o, build_id, args, error);
}

}  // namespace vornonline
