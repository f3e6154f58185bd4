// The simulation archive: the byte form of every primitive, one codec serving
// both directions, and each refusal with its message and what it leaves.
#include "gba/link/simulation_archive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Writer = gba::SimulationArchive<false>;
using Reader = gba::SimulationArchive<true>;

// A record with one field of every kind, visited by one codec.
struct Record {
  bool flag = false;
  std::uint8_t u8 = 0;
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  std::int16_t i16 = 0;
  std::uint32_t u32 = 0;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  Bytes blob;
  std::uint8_t table[3] = {};
};

// The order of the calls is the byte format. Writer and reader both run this one function, so a
// field added or moved here changes both directions together.
template <typename Archive>
void visit(Archive& a, Record& r) {
  a.value(r.flag);
  a.value(r.u8);
  a.value(r.i8);
  a.value(r.u16);
  a.value(r.i16);
  a.value(r.u32);
  a.value(r.i32);
  a.value(r.u64);
  a.value(r.i64);
  // The 8 is an upper bound on the length, not the length itself, which is stored ahead of the
  // bytes. The region that follows has a fixed size and stores no length.
  a.vector(r.blob, 8);
  a.region(r.table, sizeof r.table);
  // Has no field behind it: the writer stores the text, and the reader compares the stored text
  // with this one and refuses a difference.
  a.text_identity("KV");
}

// The archive's message when `f` throws std::invalid_argument, else "".
std::string message_of(const std::function<void()>& f) {
  // Only std::invalid_argument is turned into text. Another exception type leaves this function
  // and fails the test, and a call that throws nothing gives "", which matches none of the
  // expected messages.
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(SimulationArchive, OneCodecWritesTheLittleEndianFormAndReadsItBack) {
  Record r;
  r.flag = true;
  r.u8 = 0xAB;
  // Negative values show that signed fields go out in two's complement at their own width: -2 is
  // FE in one byte, -3 is FD FF in two.
  r.i8 = -2;
  r.u16 = 0x1234;
  r.i16 = -3;
  r.u32 = 0xDEADBEEF;
  r.i32 = -4;
  r.u64 = 0x0102030405060708ull;
  r.i64 = -5;
  r.blob = {9, 8, 7};
  r.table[0] = 0x11, r.table[1] = 0x22, r.table[2] = 0x33;

  Writer w;
  visit(w, r);
  // 47 bytes with no padding or field tags, so a change in the width or order of any field shifts
  // what follows it.
  const Bytes expected = {
      0x01,                                            // bool
      0xAB, 0xFE,                                      // u8, i8
      0x34, 0x12, 0xFD, 0xFF,                          // u16, i16
      0xEF, 0xBE, 0xAD, 0xDE, 0xFC, 0xFF, 0xFF, 0xFF,  // u32, i32
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // u64
      0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // i64
      0x03, 0x00, 0x00, 0x00, 9,    8,    7,           // vector
      0x11, 0x22, 0x33,                                // region
      0x02, 0x00, 0x00, 0x00, 'K',  'V',               // identity
  };
  const Bytes bytes = std::move(w.output);
  EXPECT_EQ(bytes, expected);

  Record back;
  back.blob = {1, 2, 3, 4, 5, 6, 7, 8};  // longer than the stored one: shrinks
  Reader rd(bytes);
  visit(rd, back);
  // The reader must use up exactly what the writer produced; a field read too narrow or too wide
  // would leave the position off the end.
  EXPECT_EQ(rd.position, bytes.size());
  EXPECT_EQ(back.flag, r.flag);
  EXPECT_EQ(back.u8, r.u8);
  EXPECT_EQ(back.i8, r.i8);
  EXPECT_EQ(back.u16, r.u16);
  EXPECT_EQ(back.i16, r.i16);
  EXPECT_EQ(back.u32, r.u32);
  EXPECT_EQ(back.i32, r.i32);
  EXPECT_EQ(back.u64, r.u64);
  EXPECT_EQ(back.i64, r.i64);
  EXPECT_EQ(back.blob, r.blob);
  EXPECT_EQ(Bytes(back.table, back.table + 3), Bytes(r.table, r.table + 3));
}

TEST(SimulationArchive, VectorsAtTheirBoundsBothWays) {
  // Empty: only the length.
  {
    Writer w;
    Bytes empty;
    w.vector(empty, 4);
    EXPECT_EQ(w.output, (Bytes{0, 0, 0, 0}));
    // Starts with content, so the check sees that reading a length of 0 clears the vector.
    Bytes back = {1, 2};
    Reader r(w.output);
    r.vector(back, 4);
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(r.position, 4u);
  }
  // Exactly the bound passes both ways.
  {
    Writer w;
    const Bytes full = {1, 2, 3, 4};
    w.vector(full, 4);
    Bytes back;
    Reader r(w.output);
    r.vector(back, 4);
    EXPECT_EQ(back, full);
  }
  // One byte more fails on the writer before anything of it goes out.
  {
    Writer w;
    // A byte already in the output makes a partial write visible: after the refusal neither the
    // length prefix nor any data may follow it.
    w.value(std::uint8_t{0x5A});
    const Bytes over = {1, 2, 3, 4, 5};
    EXPECT_EQ(message_of([&] { w.vector(over, 4); }), "state vector exceeds bound");
    EXPECT_EQ(w.output, (Bytes{0x5A}));
  }
}

TEST(SimulationArchive, ReaderRefusalsNameTheFaultAndLeaveTheFieldAlone) {
  // Each case runs one read on its own input. The second argument is a four-byte destination,
  // which cases that read into a local or only compare text ignore.
  struct Case {
    const char* name;
    Bytes input;
    std::function<void(Reader&, Bytes&)> read;
    const char* message;
  };
  const Bytes four_bytes = {1, 2, 3, 4};
  // Each input is built to reach one check. The region of 5 has all 5 bytes in its input, so only
  // the four-byte destination can refuse it, and the last prefix, 01 04 00 00, is 0x0401 = 1025,
  // one past the 1024 allowed for an identity.
  const Case cases[] = {
      {"empty input",
       {},
       [](Reader& r, Bytes&) {
         std::uint8_t v;
         r.value(v);
       },
       "truncated simulation state"},
      {"u32 with three bytes",
       {1, 2, 3},
       [](Reader& r, Bytes&) {
         std::uint32_t v;
         r.value(v);
       },
       "truncated simulation state"},
      {"bool 2",
       {2},
       [](Reader& r, Bytes&) {
         bool v;
         r.value(v);
       },
       "invalid state boolean"},
      {"bool at the end",
       {},
       [](Reader& r, Bytes&) {
         bool v;
         r.value(v);
       },
       "truncated simulation state"},
      {"short length prefix",
       {4, 0, 0},
       [](Reader& r, Bytes& d) { r.vector(d, 8); },
       "truncated simulation state"},
      // The bound is tested before the bytes left: the input ends right
      // after a prefix of bound + 1.
      {"prefix past the bound",
       {9, 0, 0, 0},
       [](Reader& r, Bytes& d) { r.vector(d, 8); },
       "state vector exceeds bound"},
      {"prefix past the end",
       {3, 0, 0, 0, 7, 7},
       [](Reader& r, Bytes& d) { r.vector(d, 8); },
       "truncated state vector"},
      {"short region",
       {1, 2, 3},
       [](Reader& r, Bytes& d) { r.region(std::span<std::uint8_t>(d), 4); },
       "truncated state region"},
      {"region longer than its block",
       {1, 2, 3, 4, 5},
       [](Reader& r, Bytes& d) { r.region(std::span<std::uint8_t>(d), 5); },
       "invalid state region"},
      {"identity differs in one byte",
       {2, 0, 0, 0, 'K', 'W'},
       [](Reader& r, Bytes&) { r.text_identity("KV"); },
       "program identity mismatch"},
      {"identity differs in length",
       {1, 0, 0, 0, 'K'},
       [](Reader& r, Bytes&) { r.text_identity("KV"); },
       "program identity mismatch"},
      {"identity past its bound",
       {1, 4, 0, 0},
       [](Reader& r, Bytes&) { r.text_identity("KV"); },
       "state vector exceeds bound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one that changed its destination could not affect the next.
    Bytes destination = four_bytes;
    Reader r(c.input);
    EXPECT_EQ(message_of([&] { c.read(r, destination); }), c.message);
    // This matters most for the vectors: a refusal must come before the destination is resized or
    // filled.
    EXPECT_EQ(destination, four_bytes) << "a refused field leaves its destination as it was";
  }
}

TEST(SimulationArchive, WriterRefusesShortBlocksAndLongIdentities) {
  Writer w;
  const Bytes block = {1, 2, 3};
  // The caller states the size apart from the block, so a block of 3 bytes cannot supply a region
  // of 4, and a null pointer cannot supply even 1.
  EXPECT_EQ(message_of([&] { w.region(std::span<const std::uint8_t>(block), 4); }), "invalid state region");
  EXPECT_EQ(message_of([&] { w.region(static_cast<const void*>(nullptr), 1); }), "invalid state region");
  EXPECT_EQ(message_of([&] { w.text_identity(std::string(1025, 'x')); }), "state vector exceeds bound");
  // Covers all three refusals at once: not even the length of the long identity was written.
  EXPECT_TRUE(w.output.empty());

  const std::string longest(1024, 'x');
  w.text_identity(longest);
  Reader r(w.output);
  r.text_identity(longest);
  // The longest identity passes both ways and takes 4 length bytes plus 1024 of text.
  EXPECT_EQ(r.position, 4u + 1024u);
}

TEST(SimulationArchive, OwnerFillsInALengthItReservedAndTakesTheBytesOut) {
  Writer w;
  const std::size_t at = w.output.size();
  // Holds the place of a length that is known only once the body is written.
  w.value(std::uint32_t{0});
  const Bytes body = {5, 6, 7};
  w.region(body.data(), body.size());
  // Counts the body alone, without the 4 reserved bytes: 7 - 0 - 4 = 3.
  const auto length = static_cast<std::uint32_t>(w.output.size() - at - 4);
  // Patches the length in least significant byte first, the form the reader expects of a 32-bit
  // value, so 3 becomes 03 00 00 00.
  for (int i = 0; i < 4; ++i) w.output[at + i] = static_cast<std::uint8_t>(length >> (8 * i));
  const Bytes bytes = std::move(w.output);
  EXPECT_EQ(bytes, (Bytes{3, 0, 0, 0, 5, 6, 7}));

  // The reader leaves trailing bytes to its caller.
  std::uint32_t n = 0;
  Reader r(bytes);
  r.value(n);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(r.position, 4u);
  // Reading moves the position and does not shorten the input, so the caller can find the 3 unread
  // bytes from position 4 on.
  EXPECT_EQ(r.input.size(), bytes.size());
}

}  // namespace
