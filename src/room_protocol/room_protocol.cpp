#include "room_protocol/room_protocol.h"

#include <algorithm>
#include <cstring>

namespace vornonline::rmq {

std::size_t write_datagram(std::uint8_t* out, std::size_t capacity, std::uint8_t type, std::uint32_t token,
                           const std::uint8_t* payload, std::size_t length) {
  if (out == nullptr || length > kMaxPayload || capacity < kHeaderSize + length) return 0;
  if (length > 0 && payload != out + kHeaderSize) std::memmove(out + kHeaderSize, payload, length);
  std::memcpy(out, kMagic, 4);
  out[4] = kVersion;
  out[5] = type;
  put_u16(out + 6, static_cast<std::uint16_t>(length));
  put_u32(out + 8, token);
  return kHeaderSize + length;
}

bool read_header(const std::uint8_t* data, std::size_t size, Header* out) {
  if (data == nullptr || size < kHeaderSize) return false;
  if (std::memcmp(data, kMagic, 4) != 0 || data[4] != kVersion) return false;
  const std::uint16_t length = read_u16_partial(data, size, 6);
  if (size - kHeaderSize < length) return false;
  if (out) {
    out->type = data[5];
    out->length = length;
    out->token = read_u32_partial(data, size, 8);
  }
  return true;
}

bool is_server_type(std::uint8_t type) {
  switch (type) {
    case kWelcome:
    case kRefused:
    case kChallenge:
    case kChatFromServer:
    case kRoomMembership:
    case kRoomState:
    case kRoomError:
    case kRoomList:
    case kRelay:
      return true;
    default:
      return false;
  }
}

std::string read_text(const std::uint8_t* field, std::size_t width) {
  std::string text;
  for (std::size_t i = 0; i < width && field[i] != 0; ++i)
    text.push_back(field[i] >= 0x20 && field[i] <= 0x7E ? static_cast<char>(field[i]) : '?');
  return text;
}

void write_text(std::uint8_t* field, std::size_t width, std::string_view text) {
  if (width == 0) return;
  const std::size_t n = std::min(text.size(), width - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, width - n);
}

std::uint32_t read_u32_partial(const std::uint8_t* p, std::size_t size, std::size_t offset) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    if (offset + i < size) v |= static_cast<std::uint32_t>(p[offset + i]) << (8 * i);
  return v;
}

std::uint16_t read_u16_partial(const std::uint8_t* p, std::size_t size, std::size_t offset) {
  return static_cast<std::uint16_t>(read_u32_partial(p, std::min(size, offset + 2), offset));
}

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void encode_hello(std::uint8_t out[kHelloSize], const Hello& hello) {
  std::memset(out, 0, kHelloSize);
  put_u32(out, 1);
  put_u32(out + 4, hello.resume_token);
  write_text(out + 8, kNameField, hello.name);
  write_text(out + 32, kNameField, hello.build_id);
  put_u32(out + 60, hello.cookie);
}

bool decode_hello(const std::uint8_t* p, std::size_t size, Hello* out) {
  if (p == nullptr || size < kHelloSize) return false;
  out->resume_token = read_u32_partial(p, size, 4);
  out->name = read_text(p + 8, kNameField);
  out->build_id = read_text(p + 32, kNameField);
  out->cookie = read_u32_partial(p, size, 60);
  return true;
}

std::size_t encode_refused(std::uint8_t* out, std::string_view reason) {
  const std::size_t n = std::min(reason.size(), kReasonChars);
  put_u32(out, 0);
  std::memcpy(out + 4, reason.data(), n);
  return 4 + n;
}

std::string decode_reason(const std::uint8_t* p, std::size_t size, std::size_t offset) {
  if (size <= offset) return {};
  return read_text(p + offset, std::min(size - offset, kReasonChars));
}

void encode_chat_to_server(std::uint8_t out[kChatToServerSize], std::string_view text) {
  put_u32(out, 0);
  write_text(out + 4, kChatTextField, text);
}

bool decode_chat_to_server(const std::uint8_t* p, std::size_t size, std::string* text) {
  if (p == nullptr || size < kChatToServerSize) return false;
  std::string t = read_text(p + 4, kChatTextField);
  if (t.empty()) return false;
  *text = std::move(t);
  return true;
}

void encode_chat_from_server(std::uint8_t out[kChatFromServerSize], const Chat& chat) {
  put_u32(out, 0);
  put_u32(out + 4, chat.sender);
  write_text(out + 8, kNameField, chat.name);
  write_text(out + 8 + kNameField, kChatTextField, chat.text);
}

bool decode_chat_from_server(const std::uint8_t* p, std::size_t size, Chat* out) {
  if (p == nullptr || size < kChatFromServerSize) return false;
  std::string text = read_text(p + 8 + kNameField, kChatTextField);
  if (text.empty()) return false;
  out->sender = read_u32_partial(p, size, 4);
  out->name = read_text(p + 8, kNameField);
  out->text = std::move(text);
  return true;
}

RoomState decode_room_state(const std::uint8_t* p, std::size_t size) {
  RoomState state;
  state.code = read_u16_partial(p, size, 0);
  state.host = read_u32_partial(p, size, 2);
  const std::uint8_t count = size > 6 ? p[6] : 0;
  if (state.code == 0 || state.host == 0) {
    state.code = 0;
    return state;
  }
  if (count == 0 || size <= kRoomStateFixed) return state;
  const std::size_t stride = (size - kRoomStateFixed) / count;
  if (stride < kMemberRecord) return state;
  state.members.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* record = p + kRoomStateFixed + i * stride;
    RoomMember member;
    member.id = read_u32_partial(record, kMemberRecord, 0);
    member.name = read_text(record + 4, kNameField);
    member.flag = record[28] != 0;
    state.members.push_back(std::move(member));
  }
  return state;
}

std::size_t encode_room_state(std::uint8_t* out, std::size_t capacity, const RoomState& state) {
  const std::size_t count = std::min<std::size_t>(state.members.size(), 255);
  const std::size_t size = kRoomStateFixed + count * kMemberRecord;
  if (size > capacity) return 0;
  put_u16(out, state.code);
  put_u32(out + 2, state.host);
  out[6] = static_cast<std::uint8_t>(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* record = out + kRoomStateFixed + i * kMemberRecord;
    put_u32(record, state.members[i].id);
    write_text(record + 4, kNameField, state.members[i].name);
    record[28] = state.members[i].flag ? 1 : 0;
  }
  return size;
}

std::size_t encode_room_error(std::uint8_t* out, std::string_view text) {
  const std::size_t n = std::min(text.size(), kReasonChars);
  out[0] = 0;
  std::memcpy(out + 1, text.data(), n);
  return 1 + n;
}

bool apply_room_list(const std::uint8_t* p, std::size_t size, std::vector<RoomListing>* rooms) {
  if (p == nullptr || size < 1) return false;
  const std::size_t n = p[0];
  const std::size_t entries = 1 + kListEntry * n;
  bool append;
  if (size == entries) {
    append = false;
  } else if (size == entries + 2) {
    append = p[entries] != 0;
  } else {
    return false;
  }
  if (!append) rooms->clear();
  for (std::size_t i = 0; i < n && rooms->size() < kMaxRoomListings; ++i) {
    const std::uint8_t* e = p + 1 + kListEntry * i;
    RoomListing listing;
    listing.code = read_u16_partial(e, kListEntry, 0);
    listing.players = e[2];
    listing.capacity = e[3];
    listing.name = read_text(e + 4, kNameField);
    rooms->push_back(std::move(listing));
  }
  return true;
}

std::size_t encode_room_list(std::uint8_t* out, std::size_t capacity, const RoomListing* entries,
                             std::size_t count, bool paged, bool continuation) {
  if (count > kListPageEntries) return 0;
  const std::size_t size = 1 + kListEntry * count + (paged ? 2 : 0);
  if (size > capacity) return 0;
  out[0] = static_cast<std::uint8_t>(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* e = out + 1 + kListEntry * i;
    put_u16(e, entries[i].code);
    e[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(entries[i].players, 255));
    e[3] = static_cast<std::uint8_t>(std::min<std::uint32_t>(entries[i].capacity, 255));
    write_text(e + 4, kNameField, entries[i].name);
    e[28] = 0;
  }
  if (paged) {
    out[1 + kListEntry * count] = continuation ? 1 : 0;
    out[2 + kListEntry * count] = 0;
  }
  return size;
}

bool decode_relay(const std::uint8_t* p, std::size_t size, Relay* out) {
  if (p == nullptr || size < kRelayPrefix) return false;
  const std::uint8_t* inner = p + 4;
  if (std::memcmp(inner, kMagic, 4) != 0 || inner[4] != kVersion) return false;
  const std::uint16_t length = read_u16_partial(inner, 8, 6);
  if (size - kRelayPrefix < length) return false;
  const std::uint8_t channel = inner[5];
  if (channel != kChannelNetplay && channel != kChannelControl) return false;
  out->member = read_u32_partial(p, size, 0);
  out->channel = channel;
  out->data = p + kRelayPrefix;
  out->length = length;
  return true;
}

std::size_t encode_relay(std::uint8_t* out, std::size_t capacity, std::uint32_t member, std::uint8_t channel,
                         const std::uint8_t* data, std::size_t length) {
  if (length > kMaxRelayData || capacity < kRelayPrefix + length) return 0;
  if (length > 0 && data != out + kRelayPrefix) std::memmove(out + kRelayPrefix, data, length);
  put_u32(out, member);
  std::memcpy(out + 4, kMagic, 4);
  out[8] = kVersion;
  out[9] = channel;
  put_u16(out + 10, static_cast<std::uint16_t>(length));
  put_u32(out + 12, 0);
  return kRelayPrefix + length;
}

}  // namespace vornonline::rmq
