// The room protocol's readers against hand-made payloads: each validity rule
// broken once, the edge lengths, and the bound on the room list.
#include "room_protocol/room_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace vornonline;
using Bytes = std::vector<std::uint8_t>;

// The token is fixed at 0x1234, which the header test reads back. The buffer starts at header plus
// payload size and is cut to the length write_datagram returns, so a refused write, which returns
// 0, gives an empty vector.
Bytes datagram(std::uint8_t type, const Bytes& payload) {
  Bytes out(rmq::kHeaderSize + payload.size());
  const std::size_t n =
      rmq::write_datagram(out.data(), out.size(), type, 0x1234, payload.data(), payload.size());
  out.resize(n);
  return out;
}

// `trailer` picks the form: -1 gives the short one of 1 + 29n bytes, 0 and 1 give the long one of
// 3 + 29n bytes with that value as the continuation flag. The buffer has room for the long form,
// and the resize cuts it to what was written. Codes and names count up from `first_code` and
// "room0".
Bytes list_payload(std::size_t count, std::uint16_t first_code, int trailer) {
  std::vector<RoomListing> entries;
  for (std::size_t i = 0; i < count; ++i)
    entries.push_back({static_cast<std::uint16_t>(first_code + i), 1, 2, "room" + std::to_string(i)});
  Bytes out(1 + rmq::kListEntry * count + 2);
  const std::size_t n =
      rmq::encode_room_list(out.data(), out.size(), entries.data(), count, trailer >= 0, trailer > 0);
  out.resize(n);
  return out;
}

// Bytes that no field covers stay 0xEE, so a reader that strays into the padding gets a visible
// wrong value. The id is at 0, the name at 4 and the flag at 28, so `stride` must be at least 29.
Bytes member_record(std::uint32_t id, const std::string& name, std::size_t stride) {
  Bytes r(stride, 0xEE);
  rmq::put_u32(r.data(), id);
  rmq::write_text(r.data() + 4, rmq::kNameField, name);
  r[28] = 1;
  return r;
}

// `count` goes in as given and is not checked against `records`, which lets a case claim more
// members than it has bytes for. The 7 bytes ahead of the records are the code at 0, the host at 2
// and the count at 6.
Bytes room_state(std::uint16_t code, std::uint32_t host, std::uint8_t count, const Bytes& records) {
  Bytes p(7);
  rmq::put_u16(p.data(), code);
  rmq::put_u32(p.data() + 2, host);
  p[6] = count;
  p.insert(p.end(), records.begin(), records.end());
  return p;
}

TEST(RoomProtocol, HeaderRulesDropShortForeignAndTruncatedDatagrams) {
  const Bytes good = datagram(rmq::kWelcome, Bytes(8, 7));
  struct Case {
    const char* what;
    Bytes bytes;
    bool accepted;
  };
  Bytes wrong_magic = good;
  // Each bad copy changes one thing in a good datagram: byte 3 is the end of the magic, byte 4 the
  // version, and byte 6 the low byte of the payload length, which is 8 here.
  wrong_magic[3] = '2';
  Bytes version2 = good;
  version2[4] = 2;
  Bytes n_beyond = good;
  n_beyond[6] = 9;  // one more than is there
  Bytes trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3});
  const std::vector<Case> cases = {
      {"11 bytes", Bytes(good.begin(), good.begin() + 11), false},
      {"wrong magic", wrong_magic, false},
      {"version 2", version2, false},
      {"N beyond the data", n_beyond, false},
      {"extra trailing bytes", trailing, true},
      {"exact", good, true},
  };
  for (const Case& c : cases) {
    // Left unset on purpose of the loop's shape: its fields are read only after read_header has
    // returned true.
    rmq::Header h;
    EXPECT_EQ(rmq::read_header(c.bytes.data(), c.bytes.size(), &h), c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(h.type, rmq::kWelcome) << c.what;
      EXPECT_EQ(h.length, 8) << c.what;
      EXPECT_EQ(h.token, 0x1234u) << c.what;
    }
  }
  EXPECT_FALSE(rmq::is_server_type(rmq::kHello));
  EXPECT_FALSE(rmq::is_server_type(55));
  EXPECT_TRUE(rmq::is_server_type(rmq::kRelay));
  // The sender never builds a payload over the limit.
  Bytes big(rmq::kMaxDatagram + 1);
  // The source starts 12 bytes into the destination, where the payload belongs anyway. One byte
  // over the limit would still just fit in `big`, so the 0 comes from the payload limit and not
  // from a full buffer.
  EXPECT_EQ(
      rmq::write_datagram(big.data(), big.size(), rmq::kRelay, 0, big.data() + 12, rmq::kMaxPayload + 1), 0u);
  EXPECT_EQ(rmq::write_datagram(big.data(), big.size(), rmq::kRelay, 0, big.data() + 12, rmq::kMaxPayload),
            rmq::kMaxDatagram);
}

TEST(RoomProtocol, RoomListReplacesAppendsAndDropsByLength) {
  std::vector<RoomListing> rooms;
  // The length is written out as 1 + 29 * 3 = 88 to pin the short form's size. The temporary
  // vector lives until the end of the full expression, so its pointer is good for the whole call.
  ASSERT_TRUE(rmq::apply_room_list(list_payload(3, 1000, -1).data(), 1 + 29 * 3, &rooms));
  ASSERT_EQ(rooms.size(), 3u);
  EXPECT_EQ(rooms[1].code, 1001);
  EXPECT_EQ(rooms[1].players, 1u);
  EXPECT_EQ(rooms[1].capacity, 2u);
  EXPECT_EQ(rooms[1].name, "room1");

  const Bytes more = list_payload(2, 2000, 1);
  // 3 + 58 = 61 bytes, and the flag of 1 adds these two rooms behind the three already there.
  // Passing one byte less below gives 60 = 2 + 29 * 2.
  ASSERT_EQ(more.size(), 3u + 29 * 2);
  ASSERT_TRUE(rmq::apply_room_list(more.data(), more.size(), &rooms));
  ASSERT_EQ(rooms.size(), 5u);
  EXPECT_EQ(rooms[4].code, 2001);

  // 2 + 29n is neither form and changes nothing.
  EXPECT_FALSE(rmq::apply_room_list(more.data(), more.size() - 1, &rooms));
  // With length 0 there is not even a count byte, which is an error; the one-byte payload {0}
  // further down is a valid empty list.
  EXPECT_FALSE(rmq::apply_room_list(more.data(), 0, &rooms));
  EXPECT_EQ(rooms.size(), 5u);

  // Continuation 0 in the long form replaces.
  const Bytes fresh = list_payload(1, 3000, 0);
  ASSERT_TRUE(rmq::apply_room_list(fresh.data(), fresh.size(), &rooms));
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0].code, 3000);

  // n = 0 in one byte empties the list.
  const Bytes empty = {0};
  ASSERT_TRUE(rmq::apply_room_list(empty.data(), empty.size(), &rooms));
  EXPECT_TRUE(rooms.empty());
}

TEST(RoomProtocol, ContinuationPagesStopAtTheListBound) {
  std::vector<RoomListing> rooms;
  for (int page = 0; page < 30; ++page) {
    // Codes run on from page to page, so the last code kept tells how many entries went in. The 30
    // pages offer 1200 rooms; 25 fill 1000 places and the next one only its first 24, up to code
    // 2023. The later pages add nothing but are still accepted.
    const Bytes p = list_payload(40, static_cast<std::uint16_t>(1000 + 40 * page), page == 0 ? 0 : 1);
    ASSERT_TRUE(rmq::apply_room_list(p.data(), p.size(), &rooms));
  }
  ASSERT_EQ(rooms.size(), rmq::kMaxRoomListings);
  EXPECT_EQ(rooms.back().code, 1000 + 1023);
  // A replacing list starts again from empty.
  const Bytes p = list_payload(2, 5000, -1);
  ASSERT_TRUE(rmq::apply_room_list(p.data(), p.size(), &rooms));
  EXPECT_EQ(rooms.size(), 2u);
}

TEST(RoomProtocol, RoomStateStrideCountAndNoRoomRules) {
  // Two members in 60 bytes after offset 7: stride 30, the 30th byte ignored.
  Bytes records = member_record(5, "alpha", 30);
  const Bytes second = member_record(9, "beta", 30);
  records.insert(records.end(), second.begin(), second.end());
  // 67 is the 7 leading bytes plus 60 of records. The stride is not sent but comes from the
  // division 60 / 2 = 30.
  rmq::RoomState s = rmq::decode_room_state(room_state(1000, 5, 2, records).data(), 67);
  EXPECT_EQ(s.code, 1000);
  EXPECT_EQ(s.host, 5u);
  ASSERT_EQ(s.members.size(), 2u);
  EXPECT_EQ(s.members[1].id, 9u);
  EXPECT_EQ(s.members[1].name, "beta");
  EXPECT_TRUE(s.members[1].flag);

  struct Case {
    const char* what;
    Bytes payload;
    std::uint16_t code;
  };
  // A bad roster keeps the code but loses its members: 56 / 2 gives a stride of 28, one short of a
  // record, and 60 / 255 gives 0. A zero code or host means no room, so the code reads 0 as well.
  // The two-byte case holds 1000 in little-endian order, yet a payload that short yields no code.
  const std::vector<Case> empty_cases = {
      {"count 0", room_state(1000, 5, 0, records), 1000},
      {"stride 28", room_state(1000, 5, 2, Bytes(56, 0x41)), 1000},
      {"code 0", room_state(0, 5, 2, records), 0},
      {"host 0", room_state(1000, 0, 2, records), 0},
      {"count beyond the bytes", room_state(1000, 5, 255, records), 1000},
      {"only the code", Bytes{0xE8, 0x03}, 0},
      {"nothing", Bytes{}, 0},
  };
  for (const Case& c : empty_cases) {
    const rmq::RoomState e = rmq::decode_room_state(c.payload.data(), c.payload.size());
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_TRUE(e.members.empty()) << c.what;
  }

  // What the stand-in server writes reads back the same.
  rmq::RoomState out{1234, 7, {{7, "host", false}, {8, "guest", true}}};
  Bytes buffer(200);
  const std::size_t n = rmq::encode_room_state(buffer.data(), buffer.size(), out);
  // A written record takes 29 bytes: 4 for the id, 24 for the name and 1 for the flag. The buffer
  // is larger than the 65 bytes needed, so the returned length is what bounds the decode.
  ASSERT_EQ(n, 7u + 2 * 29);
  const rmq::RoomState back = rmq::decode_room_state(buffer.data(), n);
  ASSERT_EQ(back.members.size(), 2u);
  EXPECT_EQ(back.members[0].name, "host");
  EXPECT_TRUE(back.members[1].flag);
}

TEST(RoomProtocol, TextFieldsAreBoundedAndPrintable) {
  std::uint8_t field[24];
  // All 24 bytes are letters with no terminator, so the read has to stop at the field's size.
  for (int i = 0; i < 24; ++i) field[i] = static_cast<std::uint8_t>('a' + i % 26);
  EXPECT_EQ(rmq::read_text(field, 24), std::string("abcdefghijklmnopqrstuvwx"));
  // 0x7F, 0x80 and the newline each turn into one '?', and the zero at index 6 ends the text
  // although letters follow it.
  field[2] = 0x7F;
  field[3] = 0x80;
  field[4] = '\n';
  field[6] = 0;
  EXPECT_EQ(rmq::read_text(field, 24), "ab???f");

  // HELLO writes the first 23 characters and always terminates.
  rmq::Hello hello{0xABCD, std::string(30, 'n'), "vornadv-0123456789abcdef", 77};
  std::uint8_t p[rmq::kHelloSize];
  rmq::encode_hello(p, hello);
  rmq::Hello back;
  ASSERT_TRUE(rmq::decode_hello(p, sizeof p, &back));
  // The build id has 24 characters and loses its last, the "f"; the name is cut from 30 to 23.
  EXPECT_EQ(back.name, std::string(23, 'n'));
  EXPECT_EQ(back.build_id, "vornadv-0123456789abcde");
  EXPECT_EQ(back.resume_token, 0xABCDu);
  EXPECT_EQ(back.cookie, 77u);
  EXPECT_FALSE(rmq::decode_hello(p, sizeof p - 1, &back));
}

TEST(RoomProtocol, ChatNeedsTheWholePayloadAndText) {
  std::uint8_t p[rmq::kChatFromServerSize];
  rmq::encode_chat_from_server(p, {3, "ann", std::string(200, 'x')});
  rmq::Chat chat;
  ASSERT_TRUE(rmq::decode_chat_from_server(p, sizeof p, &chat));
  EXPECT_EQ(chat.sender, 3u);
  EXPECT_EQ(chat.name, "ann");
  EXPECT_EQ(chat.text, std::string(159, 'x'));
  EXPECT_FALSE(rmq::decode_chat_from_server(p, sizeof p - 1, &chat));
  // The same array still held the long text, so the encoder has to end the new text at its first
  // byte for the decode to find it empty. An empty text is refused even at full length.
  rmq::encode_chat_from_server(p, {3, "ann", ""});
  EXPECT_FALSE(rmq::decode_chat_from_server(p, sizeof p, &chat));

  std::uint8_t q[rmq::kChatToServerSize];
  rmq::encode_chat_to_server(q, "hi");
  std::string text;
  ASSERT_TRUE(rmq::decode_chat_to_server(q, sizeof q, &text));
  EXPECT_EQ(text, "hi");
  EXPECT_FALSE(rmq::decode_chat_to_server(q, sizeof q - 1, &text));
}

TEST(RoomProtocol, RelayInnerHeaderRules) {
  const Bytes data = {1, 2, 3, 4, 5};
  Bytes p(rmq::kRelayPrefix + data.size());
  ASSERT_EQ(rmq::encode_relay(p.data(), p.size(), 6, 'T', data.data(), data.size()), p.size());
  rmq::Relay r;
  ASSERT_TRUE(rmq::decode_relay(p.data(), p.size(), &r));
  EXPECT_EQ(r.member, 6u);
  EXPECT_EQ(r.channel, 'T');
  EXPECT_EQ(Bytes(r.data, r.data + r.length), data);

  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
  };
  // In a relay payload the member id takes bytes 0 to 3 and the inner header follows: magic at 4,
  // version at 8, channel at 9, data length at 10. A length of 6 is one more than the five bytes
  // of data.
  const std::vector<Case> broken = {
      {"inner magic", 4, 'X'}, {"inner version", 8, 2}, {"channel", 9, 'Q'}, {"L beyond the data", 10, 6}};
  for (const Case& c : broken) {
    // A fresh copy for each case, so one rule is broken at a time and `p` stays valid for the
    // checks after the loop.
    Bytes b = p;
    b[c.offset] = c.value;
    EXPECT_FALSE(rmq::decode_relay(b.data(), b.size(), &r)) << c.what;
  }
  EXPECT_FALSE(rmq::decode_relay(p.data(), 15, &r));
  // '^' is accepted as a channel like 'T', while 'Q' above is not.
  p[9] = '^';
  EXPECT_TRUE(rmq::decode_relay(p.data(), p.size(), &r));

  // The 16 extra bytes leave space for one data byte too many, so the refusal at the end comes
  // from the size limit and not from the buffer.
  Bytes big(rmq::kMaxPayload + 16);
  EXPECT_EQ(rmq::encode_relay(big.data(), big.size(), 0, 'T', big.data() + 16, rmq::kMaxRelayData),
            rmq::kMaxPayload);
  EXPECT_EQ(rmq::encode_relay(big.data(), big.size(), 0, 'T', big.data() + 16, rmq::kMaxRelayData + 1), 0u);
}

TEST(RoomProtocol, ReasonAndWelcomeAreReadTolerantly) {
  std::uint8_t p[4 + rmq::kReasonChars];
  const std::size_t n = rmq::encode_refused(p, "full up");
  EXPECT_EQ(rmq::decode_reason(p, n, 4), "full up");
  // The text would start at offset 4, beyond the 3 bytes given, and reads as empty.
  EXPECT_EQ(rmq::decode_reason(p, 3, 4), "");
  const std::uint8_t welcome[] = {0x11, 0x22, 0x33};
  // Bytes that are not there count as zero: three little-endian bytes give 0x00332211, and an
  // offset past the end gives 0.
  EXPECT_EQ(rmq::read_u32_partial(welcome, 3, 0), 0x332211u);
  EXPECT_EQ(rmq::read_u32_partial(welcome, 3, 4), 0u);
}

}  // namespace
