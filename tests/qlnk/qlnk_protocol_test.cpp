#include "qlnk/qlnk_protocol.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qlnk/qlnk.h"
#include "qlnk_datagrams.h"

extern "C" uint32_t qlnk_c_checksum_of_version(void);

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kMagic = kQLnkMatchMagic;

void put_u16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Writes a fresh checksum over everything before the last four bytes, so a
// hand-edited datagram fails only on the check the edit is about.
void reseal(Bytes& b) {
  const std::uint32_t sum = qlnk_proto_checksum(b.data(), b.size() - 4);
  for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

int decode(const Bytes& b, QLnkMsg* m) { return qlnk_proto_decode(b.data(), b.size(), kMagic, m); }

Bytes encoded(const std::function<int(std::uint8_t*, std::size_t)>& encode, std::size_t capacity = 1200) {
  Bytes b(capacity);
  const int n = encode(b.data(), b.size());
  if (n < 0) return {};
  b.resize(static_cast<std::size_t>(n));
  return b;
}

QLnkMsg msg{};

TEST(QlnkProtocol, ChecksumIsFnv1a32) {
  EXPECT_EQ(qlnk_proto_checksum("", 0), 0x811C9DC5u);
  EXPECT_EQ(qlnk_proto_checksum("a", 1), 0xE40C292Cu);
  EXPECT_EQ(qlnk_proto_checksum("foobar", 6), 0xBF9CF968u);
  EXPECT_EQ(qlnk_checksum("foobar", 6), 0xBF9CF968u);
  EXPECT_EQ(qlnk_checksum(nullptr, 5), 0x811C9DC5u);
  EXPECT_STREQ(qlnk_version_string(), "0.1.0");
  EXPECT_EQ(qlnk_c_checksum_of_version(), qlnk_checksum("0.1.0", 5));
}

TEST(QlnkProtocol, HelloMatchesTheGoldenBytes) {
  const Bytes hello = encoded(
      [](std::uint8_t* o, std::size_t c) { return qlnk_proto_encode_hello(o, c, 0x514C4E4B, 7, 1, 2, 2); });
  ASSERT_EQ(hello.size(), 18u);
  const Bytes head = {0x4B, 0x4E, 0x4C, 0x51, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x02, 0x02, 0x02};
  EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 14), head);
  const std::uint32_t sum = qlnk_proto_checksum(head.data(), head.size());
  EXPECT_EQ(hello[14], sum & 0xFF);
  EXPECT_EQ(hello[15], (sum >> 8) & 0xFF);
  EXPECT_EQ(hello[16], (sum >> 16) & 0xFF);
  EXPECT_EQ(hello[17], sum >> 24);
  ASSERT_EQ(decode(hello, &msg), 0);
  EXPECT_EQ(msg.type, QLNK_MSG_HELLO);
  EXPECT_EQ(msg.match, 7u);
  EXPECT_EQ(msg.sender_slot, 1);
  EXPECT_EQ(msg.hello_slot_count, 2);
  EXPECT_EQ(msg.hello_delay, 2);
  EXPECT_EQ(msg.hello_wire_version, 2);
  // Another magic is another protocol.
  EXPECT_EQ(qlnk_proto_decode(hello.data(), hello.size(), 0x514C4E4C, &msg), -1);
}

TEST(QlnkProtocol, HelloWithExtraBytesBeforeItsChecksumStillDecodes) {
  Bytes hello = encoded(
      [](std::uint8_t* o, std::size_t c) { return qlnk_proto_encode_hello(o, c, kMagic, 7, 1, 2, 2); });
  hello.insert(hello.begin() + 14, {9, 9, 9, 9, 9, 9});
  reseal(hello);
  ASSERT_EQ(hello.size(), 24u);
  ASSERT_EQ(decode(hello, &msg), 0);
  EXPECT_EQ(msg.hello_delay, 2);
}

TEST(QlnkProtocol, EveryTypeDecodesAndEncodesBackToTheSameBytes) {
  for (const auto& d : qlnk_test::every_type(kMagic, 0x01020304)) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(decode(d.bytes, &msg), 0);
    EXPECT_EQ(msg.match, 0x01020304u);
    Bytes again(1200);
    const int n = qlnk_test::reencode(msg, kMagic, again.data(), again.size());
    ASSERT_GT(n, 0);
    again.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(again, d.bytes);
  }
}

TEST(QlnkProtocol, DecodedFieldsLandWhereTheFormatPutsThem) {
  const auto all = qlnk_test::every_type(kMagic, 5);
  auto find = [&](const char* name) {
    for (const auto& d : all)
      if (d.name == name) return d.bytes;
    return Bytes{};
  };
  ASSERT_EQ(decode(find("input_acks"), &msg), 0);
  EXPECT_EQ(msg.sender_slot, 2);
  EXPECT_EQ(msg.input_epoch, 7);
  EXPECT_EQ(msg.input_receive_tip, 39u);
  ASSERT_EQ(msg.input_count, 3);
  EXPECT_EQ(msg.inputs[2].tick, 42u);
  EXPECT_EQ(msg.inputs[2].length, 32);
  EXPECT_EQ(msg.inputs[2].data[31], 0x40 + 31);
  EXPECT_EQ(msg.inputs[1].length, 0);
  ASSERT_EQ(msg.ack_count, 3);
  EXPECT_EQ(msg.acks[1], kQLnkNoTick);
  EXPECT_EQ(msg.acks[2], 12u);

  ASSERT_EQ(decode(find("rb_seal_rows"), &msg), 0);
  EXPECT_EQ(msg.seal_subject_slot, 2);
  EXPECT_EQ(msg.seal_row_count, 3);
  EXPECT_EQ(msg.seal_first_row, 24u);
  EXPECT_EQ(msg.seal_target_tick, 124u);
  EXPECT_EQ(msg.seal_rows[2][8], 0x30 + 26);
  EXPECT_EQ(msg.seal_rows[2][9], 0);
  EXPECT_EQ(msg.input_epoch, 0x0203);

  ASSERT_EQ(decode(find("delay_sync"), &msg), 0);
  EXPECT_EQ(msg.sender_slot, 0);  // DELAY_SYNC carries no slot
  EXPECT_EQ(msg.delay_sync_delay, 4);
  EXPECT_EQ(msg.delay_sync_tick, 120u);

  ASSERT_EQ(decode(find("sio_multi_xfer"), &msg), 0);
  EXPECT_EQ(msg.sio_value0, 5);
  EXPECT_EQ(msg.sio_value1, 0x01020304u);
  EXPECT_EQ(msg.sio_value2, 0x0506);
  EXPECT_EQ(msg.sio_value3, 0x0708);
}

TEST(QlnkProtocol, AnySingleBitFlipOrCutIsRefused) {
  // FNV-1a changes with any one byte changed, so every flip must fail.
  for (const auto& d : qlnk_test::every_type(kMagic, 9)) {
    SCOPED_TRACE(d.name);
    Bytes b = d.bytes;
    int accepted = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        b[i] ^= static_cast<std::uint8_t>(1u << bit);
        accepted += decode(b, &msg) == 0;
        b[i] ^= static_cast<std::uint8_t>(1u << bit);
      }
    }
    EXPECT_EQ(accepted, 0);
    for (std::size_t n = 0; n < b.size(); ++n)
      EXPECT_EQ(qlnk_proto_decode(b.data(), n, kMagic, &msg), -1) << n;
  }
}

TEST(QlnkProtocol, TypesThatDoNotExistAreRefused) {
  for (std::uint16_t type : {0, 15, 16, 19, 28, 0xFFFF}) {
    Bytes b = qlnk_test::every_type(kMagic, 1)[0].bytes;
    put_u16(b, 4, type);
    reseal(b);
    EXPECT_EQ(decode(b, &msg), -1) << type;
  }
  for (std::uint16_t type = 0; type < 30; ++type)
    EXPECT_EQ(qlnk_proto_is_rb_control(type), type >= 20 && type <= 25 ? 1 : 0) << type;
}

TEST(QlnkProtocol, ADatagramShorterThanItsTypeIsRefused) {
  // A valid READY relabelled as each type: 18 bytes is below the minimum of
  // every type but the 18-byte ones.
  for (std::uint16_t type : {4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 20, 21, 22, 23, 24, 25}) {
    Bytes b =
        encoded([](std::uint8_t* o, std::size_t c) { return qlnk_proto_encode_ready(o, c, kMagic, 1, 1); });
    put_u16(b, 4, type);
    reseal(b);
    EXPECT_EQ(decode(b, &msg), -1) << type;
  }
}

TEST(QlnkProtocol, InputHoldsAtMost21EntriesOf32Bytes) {
  std::vector<QLnkInputSample> entries;
  for (std::uint32_t t = 0; t < 22; ++t)
    entries.push_back(qlnk_test::sample(100 + t, 32, static_cast<std::uint8_t>(t)));
  const std::uint32_t acks[3] = {1, 2, 3};
  const Bytes full = encoded([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_input_acks(o, c, kMagic, 1, 0, 3, 99, entries.data(), 21, acks, 3);
  });
  ASSERT_EQ(full.size(), 833u);
  ASSERT_EQ(decode(full, &msg), 0);
  EXPECT_EQ(msg.input_count, 21);
  EXPECT_EQ(msg.inputs[20].tick, 120u);

  Bytes out(1200);
  EXPECT_EQ(qlnk_proto_encode_input(out.data(), out.size(), kMagic, 1, 0, 3, 99, entries.data(), 22), -1);
  EXPECT_EQ(qlnk_proto_encode_input(out.data(), out.size(), kMagic, 1, 0, 3, 99, entries.data(), 0), -1);

  // By hand: 22 entries (and 0) under a valid checksum.
  Bytes plain = encoded([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_input(o, c, kMagic, 1, 0, 3, 99, entries.data(), 21);
  });
  Bytes extra(plain.begin(), plain.end() - 4);
  extra[11] = 22;
  const Bytes entry(plain.begin() + 18, plain.begin() + 18 + 38);
  extra.insert(extra.end(), entry.begin(), entry.end());
  extra.resize(extra.size() + 4);
  reseal(extra);
  EXPECT_EQ(decode(extra, &msg), -1);
  plain[11] = 0;
  reseal(plain);
  EXPECT_EQ(decode(plain, &msg), -1);

  QLnkInputSample too_long = qlnk_test::sample(1, 32, 0);
  too_long.length = 33;
  EXPECT_EQ(qlnk_proto_encode_input(out.data(), out.size(), kMagic, 1, 0, 0, 0, &too_long, 1), -1);
}

TEST(QlnkProtocol, InputEntryThatRunsPastTheChecksumIsRefused) {
  const QLnkInputSample s = qlnk_test::sample(5, 2, 1);
  Bytes b = encoded([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_input(o, c, kMagic, 1, 0, 0, 0, &s, 1);
  });
  ASSERT_EQ(b.size(), 30u);
  for (std::uint16_t length : {3, 33, 0xFFFF}) {
    Bytes bad = b;
    put_u16(bad, 22, length);
    reseal(bad);
    EXPECT_EQ(decode(bad, &msg), -1) << length;
  }
}

TEST(QlnkProtocol, AckBlockMustCountThreeToEightSlotsAndEndAtTheChecksum) {
  const QLnkInputSample s = qlnk_test::sample(5, 2, 1);
  const std::uint32_t acks[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  Bytes out(1200);
  EXPECT_EQ(qlnk_proto_encode_input_acks(out.data(), out.size(), kMagic, 1, 0, 0, 0, &s, 1, acks, 2), -1);
  EXPECT_EQ(qlnk_proto_encode_input_acks(out.data(), out.size(), kMagic, 1, 0, 0, 0, &s, 1, acks, 9), -1);
  const Bytes good = encoded([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_input_acks(o, c, kMagic, 1, 0, 0, 0, &s, 1, acks, 3);
  });
  ASSERT_EQ(good.size(), 30u + 1 + 12);
  ASSERT_EQ(decode(good, &msg), 0);
  const std::size_t k_at = 26;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
  };
  const Case cases[] = {
      {"k = 2", [&](Bytes& b) { b[k_at] = 2; }},
      {"k = 9", [&](Bytes& b) { b[k_at] = 9; }},
      {"k = 4 with three values", [&](Bytes& b) { b[k_at] = 4; }},
      {"one byte more", [&](Bytes& b) { b.insert(b.end() - 4, 0); }},
      {"one byte less", [&](Bytes& b) { b.erase(b.end() - 5); }},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.edit(b);
    reseal(b);
    EXPECT_EQ(decode(b, &msg), -1) << c.name;
  }
}

TEST(QlnkProtocol, StateChunkCarriesOneTo1120Bytes) {
  std::vector<std::uint8_t> data(1121, 0xA5);
  const Bytes chunk = encoded([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_state_chunk(o, c, kMagic, 1, 2, 77, 4480, data.data(), 1120);
  });
  ASSERT_EQ(chunk.size(), 1150u);
  ASSERT_EQ(decode(chunk, &msg), 0);
  EXPECT_EQ(msg.chunk_length, 1120);
  EXPECT_EQ(msg.chunk_offset, 4480u);
  EXPECT_EQ(msg.chunk_data[1119], 0xA5);

  Bytes out(1300);
  EXPECT_EQ(qlnk_proto_encode_state_chunk(out.data(), out.size(), kMagic, 1, 2, 77, 0, data.data(), 0), -1);
  EXPECT_EQ(qlnk_proto_encode_state_chunk(out.data(), out.size(), kMagic, 1, 2, 77, 0, data.data(), 1121),
            -1);

  Bytes zero = chunk;
  put_u16(zero, 22, 0);
  reseal(zero);
  EXPECT_EQ(decode(zero, &msg), -1);
  Bytes longer = chunk;
  longer.insert(longer.end() - 4, 0xA5);
  put_u16(longer, 22, 1121);
  reseal(longer);
  EXPECT_EQ(decode(longer, &msg), -1);
  Bytes past = chunk;
  put_u16(past, 22, 1119);
  past.resize(past.size() - 10);
  reseal(past);
  EXPECT_EQ(decode(past, &msg), -1);
}

TEST(QlnkProtocol, RollbackControlCarriesTheEpochTagOrNone) {
  Bytes commit = encoded([](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_rb_frame_commit(o, c, kMagic, 3, 1, 1000, 0xDEADBEEF);
  });
  ASSERT_EQ(commit.size(), 24u);
  ASSERT_EQ(decode(commit, &msg), 0);
  EXPECT_EQ(msg.input_epoch, 0);
  EXPECT_EQ(msg.commit_tick, 1000u);
  EXPECT_EQ(msg.commit_digest, 0xDEADBEEFu);

  Bytes tagged = commit;
  tagged.resize(26);
  ASSERT_EQ(qlnk_proto_tag_rb_epoch(tagged.data(), 24, 26, 5), 26);
  EXPECT_EQ(tagged[20], 0x05);
  EXPECT_EQ(tagged[21], 0x00);
  ASSERT_EQ(decode(tagged, &msg), 0);
  EXPECT_EQ(msg.input_epoch, 5);
  EXPECT_EQ(msg.commit_digest, 0xDEADBEEFu);

  Bytes odd = commit;
  odd.insert(odd.end() - 4, 0x05);
  reseal(odd);
  ASSERT_EQ(odd.size(), 25u);
  EXPECT_EQ(decode(odd, &msg), -1);
  Bytes three = tagged;
  three.insert(three.end() - 4, 0x00);
  reseal(three);
  EXPECT_EQ(decode(three, &msg), -1);

  Bytes small(64);
  EXPECT_EQ(qlnk_proto_tag_rb_epoch(small.data(), 13, 64, 1), -1);
  EXPECT_EQ(qlnk_proto_tag_rb_epoch(small.data(), 24, 25, 1), -1);
}

TEST(QlnkProtocol, SealRowsHoldAtMost24Rows) {
  std::vector<std::uint8_t> rows(9 * 25, 0x5A);
  const Bytes full = encoded([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_rb_seal_rows(o, c, kMagic, 1, 1, 2, 3, 4, 1, 0, rows.data(), 25);
  });
  ASSERT_EQ(full.size(), 34u + 9 * 24);  // clamped to 24
  ASSERT_EQ(decode(full, &msg), 0);
  EXPECT_EQ(msg.seal_row_count, 24);
  Bytes out(1200);
  EXPECT_EQ(qlnk_proto_encode_rb_seal_rows(out.data(), out.size(), kMagic, 1, 1, 2, 3, 4, 1, 0, nullptr, 1),
            -1);
  EXPECT_EQ(qlnk_proto_encode_rb_seal_rows(out.data(), out.size(), kMagic, 1, 1, 2, 3, 4, 1, 0, nullptr, 0),
            34);

  Bytes more = full;
  more.insert(more.end() - 4, rows.begin(), rows.begin() + 9);
  put_u16(more, 12, 25);
  reseal(more);
  EXPECT_EQ(decode(more, &msg), -1);
  Bytes claims = full;
  put_u16(claims, 12, 23);
  reseal(claims);
  EXPECT_EQ(decode(claims, &msg), -1);  // 9 bytes left over are no epoch tag
}

TEST(QlnkProtocol, ModsetTextsBelow1024CharactersDecode) {
  const std::string ok(1023, 'm');
  const std::string too_long(1024, 'm');
  const Bytes a =
      encoded([&](std::uint8_t* o,
                  std::size_t c) { return qlnk_proto_encode_modset(o, c, kMagic, 1, 1, ok.c_str()); },
              2100);
  ASSERT_EQ(a.size(), 18u + 1023);
  ASSERT_EQ(decode(a, &msg), 0);
  EXPECT_EQ(msg.modset_length, 1023);
  EXPECT_EQ(std::string(msg.modset_text), ok);
  const Bytes b =
      encoded([&](std::uint8_t* o,
                  std::size_t c) { return qlnk_proto_encode_modset(o, c, kMagic, 1, 1, too_long.c_str()); },
              2100);
  ASSERT_EQ(b.size(), 18u + 1024);
  EXPECT_EQ(decode(b, &msg), -1);

  const std::string ack_long(200, 'a');
  const Bytes ack = encoded([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_modset_ack(o, c, kMagic, 1, 1, 3, ack_long.c_str());
  });
  ASSERT_EQ(ack.size(), 18u + 96);  // counted up to 96
  EXPECT_EQ(decode(ack, &msg), -1);
  const Bytes ack95 = encoded([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_modset_ack(o, c, kMagic, 1, 1, 3, ack_long.substr(0, 95).c_str());
  });
  ASSERT_EQ(decode(ack95, &msg), 0);
  EXPECT_EQ(msg.modset_ack_status, 3);
  EXPECT_EQ(msg.modset_ack_length, 95);

  const Bytes empty = encoded(
      [](std::uint8_t* o, std::size_t c) { return qlnk_proto_encode_modset(o, c, kMagic, 1, 1, nullptr); });
  ASSERT_EQ(empty.size(), 18u);
  ASSERT_EQ(decode(empty, &msg), 0);
  EXPECT_EQ(msg.modset_text[0], '\0');

  // A zero byte inside the text would make it differ from what it claims.
  Bytes nul = encoded(
      [](std::uint8_t* o, std::size_t c) { return qlnk_proto_encode_modset(o, c, kMagic, 1, 1, "abc"); });
  nul[15] = 0;
  reseal(nul);
  EXPECT_EQ(decode(nul, &msg), -1);
}

// Every encoder against its smallest capacity: one byte less is refused
// and nothing past the capacity is written.
TEST(QlnkProtocol, EncodersRefuseASmallBufferAndNeverWritePastIt) {
  const QLnkInputSample s = qlnk_test::sample(5, 2, 1);
  const std::uint32_t acks[3] = {1, 2, 3};
  const std::uint8_t data[16] = {1};
  const std::uint8_t rows[18] = {2};
  using Enc = std::function<int(std::uint8_t*, std::size_t)>;
  struct Case {
    const char* name;
    std::size_t min;
    int length;
    Enc encode;
  };
  const Case cases[] = {
      {"hello", 20, 18, [](auto o, auto c) { return qlnk_proto_encode_hello(o, c, kMagic, 1, 1, 2, 2); }},
      {"ready", 18, 18, [](auto o, auto c) { return qlnk_proto_encode_ready(o, c, kMagic, 1, 1); }},
      {"start", 20, 18, [](auto o, auto c) { return qlnk_proto_encode_start(o, c, kMagic, 1, 0); }},
      {"input", 32, 30,
       [&](auto o, auto c) { return qlnk_proto_encode_input(o, c, kMagic, 1, 1, 0, 0, &s, 1); }},
      {"input_acks", 43, 43,
       [&](auto o, auto c) {
         return qlnk_proto_encode_input_acks(o, c, kMagic, 1, 1, 0, 0, &s, 1, acks, 3);
       }},
      {"delay_sync", 24, 22,
       [](auto o, auto c) { return qlnk_proto_encode_delay_sync(o, c, kMagic, 1, 2, 3); }},
      {"input_confirm", 28, 26,
       [](auto o, auto c) { return qlnk_proto_encode_input_confirm(o, c, kMagic, 1, 1, 0, 3, 4); }},
      {"bye", 18, 18, [](auto o, auto c) { return qlnk_proto_encode_bye(o, c, kMagic, 1, 1); }},
      {"state_begin", 32, 30,
       [](auto o, auto c) { return qlnk_proto_encode_state_begin(o, c, kMagic, 1, 1, 0, 0, 1, 2, 3); }},
      {"state_chunk", 46, 46,
       [&](auto o, auto c) { return qlnk_proto_encode_state_chunk(o, c, kMagic, 1, 1, 1, 0, data, 16); }},
      {"state_ack", 26, 26,
       [](auto o, auto c) { return qlnk_proto_encode_state_ack(o, c, kMagic, 1, 1, 1, 2); }},
      {"state_probe", 28, 26,
       [](auto o, auto c) { return qlnk_proto_encode_state_probe(o, c, kMagic, 1, 1, 0, 0, 1, 2); }},
      {"state_probe_ex", 28, 26,
       [](auto o, auto c) { return qlnk_proto_encode_state_probe_ex(o, c, kMagic, 1, 1, 0, 0, 1, 2, 3); }},
      {"state_probe_reply", 28, 26,
       [](auto o, auto c) { return qlnk_proto_encode_state_probe_reply(o, c, kMagic, 1, 1, 0, 0, 7, 1, 2); }},
      {"state_probe_done", 28, 26,
       [](auto o, auto c) { return qlnk_proto_encode_state_probe_done(o, c, kMagic, 1, 1, 0, 0, 1, 2); }},
      {"sio_multi_xfer", 24, 24,
       [](auto o, auto c) { return qlnk_proto_encode_sio_multi_xfer(o, c, kMagic, 1, 1, 1, 2, 3, 4); }},
      {"rb_sync", 36, 34,
       [](auto o, auto c) { return qlnk_proto_encode_rb_sync(o, c, kMagic, 1, 1, 1, 2, 3, 4, 0, 1, 0); }},
      {"rb_seal_rows", 52, 52,
       [&](auto o, auto c) {
         return qlnk_proto_encode_rb_seal_rows(o, c, kMagic, 1, 1, 1, 2, 3, 0, 0, rows, 2);
       }},
      {"rb_baseline", 40, 40,
       [](auto o, auto c) { return qlnk_proto_encode_rb_baseline(o, c, kMagic, 1, 1, 1, 2, 3, 4, 5, 6); }},
      {"rb_post", 32, 32,
       [](auto o, auto c) { return qlnk_proto_encode_rb_post(o, c, kMagic, 1, 1, 1, 2, 3, 0, 1); }},
      {"rb_frame_commit", 24, 24,
       [](auto o, auto c) { return qlnk_proto_encode_rb_frame_commit(o, c, kMagic, 1, 1, 1, 2); }},
      {"rb_resolved", 20, 20,
       [](auto o, auto c) { return qlnk_proto_encode_rb_resolved(o, c, kMagic, 1, 1, 1); }},
      {"modset", 21, 21, [](auto o, auto c) { return qlnk_proto_encode_modset(o, c, kMagic, 1, 1, "abc"); }},
      {"modset_ack", 20, 20,
       [](auto o, auto c) { return qlnk_proto_encode_modset_ack(o, c, kMagic, 1, 1, 0, "ab"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buf(c.min + 8, 0xEE);
    EXPECT_EQ(c.encode(buf.data(), c.min - 1), -1);
    for (std::size_t i = c.min - 1; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << i;
    EXPECT_EQ(c.encode(buf.data(), c.min), c.length);
    for (std::size_t i = c.min; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << i;
    EXPECT_EQ(c.encode(nullptr, c.min), -1);
    ASSERT_EQ(qlnk_proto_decode(buf.data(), static_cast<std::size_t>(c.length), kMagic, &msg), 0);
  }
  EXPECT_EQ(qlnk_proto_decode(nullptr, 18, kMagic, &msg), -1);
  EXPECT_EQ(qlnk_proto_decode(data, 16, kMagic, nullptr), -1);
}

}  // namespace
