// The room server's datagram protocol, "RMQ1" version 1 over UDP: the
// 12-byte header, every message of both directions, and the rules a
// receiver applies before it uses a field. Both the room client and the
// stand-in room server build and read their datagrams here, so the byte
// layout is written once.
//
// All integers are little-endian. Text fields are fixed-width and padded
// with zero bytes; they are read up to the first zero byte or the field's
// end, with every byte outside 0x20..0x7E turned into '?', so nothing a
// sender puts there reaches a log or a screen as a control character.
//
// Every reader takes the bytes and their count and checks the count before
// it reads; a reader that is handed too few bytes either reads what is
// there (where the format says missing bytes count as zero) or refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornonline {

namespace rmq {

inline constexpr char kMagic[4] = {'R', 'M', 'Q', '1'};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint16_t kDefaultPort = 27893;

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxPayload = 1188;
inline constexpr std::size_t kMaxDatagram = kHeaderSize + kMaxPayload;
// Received datagrams are read into a buffer of this size; anything longer
// is cut by the system and then fails the length rule or loses only
// ignored trailing bytes.
inline constexpr std::size_t kReceiveBuffer = 2048;

// Message types, client to server.
inline constexpr std::uint8_t kHello = 1;
inline constexpr std::uint8_t kKeepalive = 3;
inline constexpr std::uint8_t kBye = 5;
inline constexpr std::uint8_t kChatToServer = 53;
inline constexpr std::uint8_t kCreate = 96;
inline constexpr std::uint8_t kJoin = 97;
inline constexpr std::uint8_t kLeave = 98;
inline constexpr std::uint8_t kList = 99;
// Server to client.
inline constexpr std::uint8_t kWelcome = 2;
inline constexpr std::uint8_t kRefused = 6;
inline constexpr std::uint8_t kChallenge = 7;
inline constexpr std::uint8_t kChatFromServer = 54;
inline constexpr std::uint8_t kRoomMembership = 100;
inline constexpr std::uint8_t kRoomState = 101;
inline constexpr std::uint8_t kRoomError = 102;
inline constexpr std::uint8_t kRoomList = 103;
// Both directions: the target member id going out, the sender's coming in.
inline constexpr std::uint8_t kRelay = 104;

inline constexpr std::size_t kHelloSize = 72;
inline constexpr std::size_t kNameField = 24;
inline constexpr std::size_t kChatTextField = 160;
inline constexpr std::size_t kChatToServerSize = 4 + kChatTextField;
inline constexpr std::size_t kChatFromServerSize = 8 + kNameField + kChatTextField;
inline constexpr std::size_t kReasonChars = 96;
inline constexpr std::size_t kMemberRecord = 29;
inline constexpr std::size_t kRoomStateFixed = 7;
inline constexpr std::size_t kListEntry = 29;
// The relay payload: u32 member id, then the inner header of 12 bytes.
inline constexpr std::size_t kRelayPrefix = 16;
inline constexpr std::size_t kMaxRelayData = kMaxPayload - kRelayPrefix;

inline constexpr std::uint8_t kChannelNetplay = 'T';
inline constexpr std::uint8_t kChannelControl = '^';

// The most room listings a receiver keeps; continuation pages past it add
// nothing, so a sender cannot grow the list without bound.
inline constexpr std::size_t kMaxRoomListings = 1024;

struct Header {
  std::uint8_t type = 0;
  std::uint16_t length = 0;
  std::uint32_t token = 0;
};

// Writes the header and `length` payload bytes into `out`: the datagram's
// size, or 0 (nothing written) when the payload is over kMaxPayload or
// `capacity` is too small. `payload` may already sit at out + kHeaderSize.
std::size_t write_datagram(std::uint8_t* out, std::size_t capacity, std::uint8_t type, std::uint32_t token,
                           const std::uint8_t* payload, std::size_t length);

// The length rule: at least 12 bytes, the magic, version 1 and at least
// N + 12 bytes. Bytes after the payload are ignored. False leaves `out`
// alone.
bool read_header(const std::uint8_t* data, std::size_t size, Header* out);

// The types a client accepts from the server.
bool is_server_type(std::uint8_t type);

// A text field as text: up to the first zero byte or `width` bytes, every
// byte outside 0x20..0x7E as '?'.
std::string read_text(const std::uint8_t* field, std::size_t width);
// Writes at most `width - 1` bytes of `text` and zero-fills the rest, so the
// field is always terminated.
void write_text(std::uint8_t* field, std::size_t width, std::string_view text);

// A little-endian integer assembled from the bytes present at `offset`;
// bytes past `size` read as zero.
std::uint32_t read_u32_partial(const std::uint8_t* p, std::size_t size, std::size_t offset);
std::uint16_t read_u16_partial(const std::uint8_t* p, std::size_t size, std::size_t offset);
void put_u16(std::uint8_t* p, std::uint16_t v);
void put_u32(std::uint8_t* p, std::uint32_t v);

struct Hello {
  std::uint32_t resume_token = 0;
  std::string name;
  std::string build_id;
  std::uint32_t cookie = 0;
};
// The 72-byte HELLO payload.
void encode_hello(std::uint8_t out[kHelloSize], const Hello& hello);
// Needs the whole 72 bytes.
bool decode_hello(const std::uint8_t* p, std::size_t size, Hello* out);

// REFUSED {0, reason}: the payload's size. `out` holds 4 + kReasonChars.
std::size_t encode_refused(std::uint8_t* out, std::string_view reason);
// The reason text from offset 4, at most 96 characters (empty when there
// are no bytes there).
std::string decode_reason(const std::uint8_t* p, std::size_t size, std::size_t offset);

// CHAT to the server: 164 bytes, u32 0 and the text.
void encode_chat_to_server(std::uint8_t out[kChatToServerSize], std::string_view text);
// The text of a client's CHAT; false unless all 164 bytes are there and the
// text is not empty.
bool decode_chat_to_server(const std::uint8_t* p, std::size_t size, std::string* text);

struct Chat {
  std::uint32_t sender = 0;
  std::string name;
  std::string text;
};
void encode_chat_from_server(std::uint8_t out[kChatFromServerSize], const Chat& chat);
// False unless all 192 bytes are there and the text is not empty.
bool decode_chat_from_server(const std::uint8_t* p, std::size_t size, Chat* out);

}  // namespace rmq

// One member of the current room, in the server's order.
struct RoomMember {
  std::uint32_t id = 0;
  std::string name;
  bool flag = false;
};

// One entry of the room list.
struct RoomListing {
  std::uint16_t code = 0;
  std::uint32_t players = 0;
  std::uint32_t capacity = 0;
  std::string name;
};

namespace rmq {

struct RoomState {
  std::uint16_t code = 0;
  std::uint32_t host = 0;
  std::vector<RoomMember> members;
};

// Reads a room state from what is present (missing bytes read as zero). A
// code or host of 0 means no room: `code` becomes 0 and there are no
// members. A member count of 0, or a stride (bytes after offset 7 divided
// by the count) below 29, lists no members.
RoomState decode_room_state(const std::uint8_t* p, std::size_t size);
// A room state with 29-byte member records: its size, or 0 when it would
// not fit in `capacity`.
std::size_t encode_room_state(std::uint8_t* out, std::size_t capacity, const RoomState& state);

// ROOM_ERROR {0, text}: the payload's size. `out` holds 1 + kReasonChars.
std::size_t encode_room_error(std::uint8_t* out, std::string_view text);

// Applies one ROOM_LIST payload to `rooms`. The payload is 1 + 29n bytes
// (replaces the list) or 3 + 29n bytes (the byte at 1 + 29n set: appends;
// clear: replaces); any other length is refused and leaves `rooms` alone.
// The list never grows past kMaxRoomListings: entries past it are dropped.
bool apply_room_list(const std::uint8_t* p, std::size_t size, std::vector<RoomListing>* rooms);
// One page of up to 40 entries: the 1 + 29n form when `paged` is false,
// otherwise 3 + 29n with the continuation byte. Returns the payload size, 0
// when the entries do not fit.
std::size_t encode_room_list(std::uint8_t* out, std::size_t capacity, const RoomListing* entries,
                             std::size_t count, bool paged, bool continuation);
inline constexpr std::size_t kListPageEntries = 40;

struct Relay {
  std::uint32_t member = 0;  // the target going out, the sender coming in
  std::uint8_t channel = 0;
  const std::uint8_t* data = nullptr;  // points into the decoded payload
  std::uint16_t length = 0;
};
// Needs at least 16 bytes, the inner magic and version 1, at least L + 16
// bytes and the channel 'T' or '^'.
bool decode_relay(const std::uint8_t* p, std::size_t size, Relay* out);
// The relay payload {member, inner header, data}: its size, or 0 when the
// data is over kMaxRelayData or does not fit in `capacity`.
std::size_t encode_relay(std::uint8_t* out, std::size_t capacity, std::uint32_t member, std::uint8_t channel,
                         const std::uint8_t* data, std::size_t length);

}  // namespace rmq

}  // namespace vornonline
