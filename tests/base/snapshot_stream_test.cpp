#include "base/snapshot_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using korvane::base::SnapshotReader;
using korvane::base::SnapshotWriter;
using Bytes = std::vector<uint8_t>;

TEST(SnapshotStream, WriterAppendsLittleEndianValuesBackToBack) {
  SnapshotWriter w;
  w.u8(0x7F);
  w.boolean(true);
  w.boolean(false);
  w.u16(0xABCD);
  w.u32(0x11223344);
  w.u64(0x0102030405060708ull);
  const uint8_t block[] = {0xAA, 0xBB, 0xCC};
  w.bytes(block, sizeof block);
  w.bytes(nullptr, 0);

  const Bytes expected = {0x7F, 0x01, 0x00, 0xCD, 0xAB, 0x44, 0x33, 0x22, 0x11, 0x08,
                          0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xAA, 0xBB, 0xCC};
  EXPECT_EQ(w.data, expected);

  Bytes body = w.take();
  EXPECT_EQ(body, expected);
  EXPECT_TRUE(w.data.empty());
}

TEST(SnapshotStream, BodyReadBackWithTheSameOperationsIsConsumedExactly) {
  const int32_t negative = -123456;
  const int16_t small_negative = -2;
  Bytes memory(1000);
  for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i * 7 + 3);

  SnapshotWriter w;
  w.reserve(2048);
  w.u8(0xFE);
  w.boolean(true);
  w.u16(static_cast<uint16_t>(small_negative));
  w.u32(static_cast<uint32_t>(negative));
  w.u64(0xFFEEDDCCBBAA9988ull);
  w.bytes(memory.data(), memory.size());
  w.boolean(false);
  Bytes body = w.take();

  SnapshotReader r(body.data(), body.size());
  EXPECT_EQ(r.u8(), 0xFE);
  EXPECT_TRUE(r.boolean());
  EXPECT_EQ(static_cast<int16_t>(r.u16()), small_negative);
  EXPECT_EQ(static_cast<int32_t>(r.u32()), negative);
  EXPECT_EQ(r.u64(), 0xFFEEDDCCBBAA9988ull);
  Bytes back(memory.size());
  r.bytes(back.data(), back.size());
  EXPECT_EQ(back, memory);
  EXPECT_FALSE(r.boolean());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.at_end());
}

TEST(SnapshotStream, ReaderOverNothingGivesZerosAndClearsOk) {
  // A null start with a length claims bytes it does not have; it reads as
  // empty rather than wild.
  for (size_t claimed : {size_t{0}, size_t{16}}) {
    SCOPED_TRACE(claimed);
    SnapshotReader r(nullptr, claimed);
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(r.u8(), 0u);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.boolean());
    EXPECT_EQ(r.u16(), 0u);
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.u64(), 0u);
    uint8_t dst[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    r.bytes(dst, sizeof dst);
    EXPECT_EQ(Bytes(dst, dst + 4), Bytes(4, 0));
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(SnapshotStream, ShortScalarReadKeepsTheBytesItFoundInTheLowPositions) {
  struct Case {
    const char* name;
    Bytes left;
    int width;
    uint64_t expected;
  };
  const Case cases[] = {
      {"u16 with one byte", {0x11}, 2, 0x11},
      {"u32 with three bytes", {0x11, 0x22, 0x33}, 4, 0x00332211},
      {"u64 with five bytes", {0x01, 0x02, 0x03, 0x04, 0x05}, 8, 0x0000000504030201ull},
      {"u64 with seven bytes", {1, 2, 3, 4, 5, 6, 7}, 8, 0x0007060504030201ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes live in a heap block of exactly their size, so a read past
    // the end would trip the address sanitizer.
    Bytes left = c.left;
    SnapshotReader r(left.data(), left.size());
    uint64_t got = c.width == 2 ? r.u16() : c.width == 4 ? r.u32() : r.u64();
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(r.cur, r.end);
    EXPECT_FALSE(r.ok);
    // Further reads stay at the end.
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.cur, r.end);
  }
}

TEST(SnapshotStream, ShortBlockReadIsAllOrNothingAndOkStaysCleared) {
  Bytes body = {0x34, 0x12, 0x99};
  SnapshotReader r(body.data(), body.size());
  uint8_t dst[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  r.bytes(dst, sizeof dst);
  EXPECT_EQ(Bytes(dst, dst + 4), Bytes(4, 0));
  EXPECT_EQ(r.cur, body.data());
  EXPECT_FALSE(r.ok);

  // The tail was not consumed: later reads that fit return the right values,
  // but the body stays marked short.
  EXPECT_EQ(r.u16(), 0x1234u);
  EXPECT_EQ(r.u8(), 0x99u);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(SnapshotStream, ZeroLengthBlockReadNeverChangesTheReader) {
  Bytes body = {0x01, 0x02};
  SnapshotReader r(body.data(), body.size());
  r.u16();
  ASSERT_TRUE(r.ok);
  r.bytes(nullptr, 0);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.cur, r.end);

  r.u8();
  ASSERT_FALSE(r.ok);
  r.bytes(nullptr, 0);
  EXPECT_FALSE(r.ok);
}

TEST(SnapshotStream, LaterFieldsAreReadOnlyWhileBytesRemain) {
  // An older body lacks the field a newer writer appends; the reader lets the
  // deserializer notice that and keep its default without marking the body.
  auto read_body = [](const Bytes& body, uint32_t* extra) {
    SnapshotReader r(body.data(), body.size());
    uint32_t base = r.u32();
    *extra = 0x0D000020;
    if (r.remaining() > 0) *extra = r.u32();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.remaining(), 0u);
    return base;
  };
  SnapshotWriter old_writer;
  old_writer.u32(7);
  SnapshotWriter new_writer;
  new_writer.u32(7);
  new_writer.u32(0x0E000000);

  uint32_t extra = 0;
  EXPECT_EQ(read_body(old_writer.data, &extra), 7u);
  EXPECT_EQ(extra, 0x0D000020u);
  EXPECT_EQ(read_body(new_writer.data, &extra), 7u);
  EXPECT_EQ(extra, 0x0E000000u);
}

}  // namespace
