#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qlnk/qlnk.h"
#include "qlnk/qlnk_protocol.h"
#include "qlnk/qlnk_session_internal.h"
#include "qlnk_test_session.h"
#include "support/stderr_capture.h"

namespace {

using korvane::test::stderr_of;
using qlnk_test::config;
using qlnk_test::SessionPtr;
using qlnk_test::ToyHost;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kMagic = kQLnkMatchMagic;
constexpr std::uint32_t kMatch = 7;

// Encodes with `encode` into a fresh buffer and tags it with `epoch`.
Bytes tagged(const std::function<int(std::uint8_t*, std::size_t)>& encode, std::uint16_t epoch = 0) {
  Bytes b(1200);
  const int n = encode(b.data(), b.size());
  b.resize(static_cast<std::size_t>(n) + 2);
  b.resize(static_cast<std::size_t>(
      qlnk_proto_tag_rb_epoch(b.data(), static_cast<std::size_t>(n), b.size(), epoch)));
  return b;
}

Bytes rb_sync(std::uint8_t from, std::uint32_t word, std::uint16_t epoch = 0) {
  Bytes b(64);
  return tagged(
      [&](std::uint8_t* o, std::size_t c) {
        return qlnk_proto_encode_rb_sync(o, c, kMagic, kMatch, from, 9, word, 2, 3, 1, 0, 0);
      },
      epoch);
}

Bytes seal(std::uint8_t from, std::uint32_t epoch, std::uint32_t first_row) {
  Bytes b(400);
  std::uint8_t rows[18] = {1, 2, 3, 4, 5, 0, 1, 6, 7, 8, 9, 10, 11, 12, 1, 1, 13, 14};
  return tagged([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_rb_seal_rows(o, c, kMagic, kMatch, from, epoch, 10, 20, 2, first_row, rows, 2);
  });
}

Bytes resolved(std::uint8_t from, std::uint32_t tick) {
  Bytes b(64);
  return tagged([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_rb_resolved(o, c, kMagic, kMatch, from, tick);
  });
}

// A four-slot session of seat 3 on a direct link: seats 0 to 2 may all
// speak to it.
class QlnkRbQueues : public ::testing::Test {
 protected:
  void SetUp() override {
    const QLnkSessionConfig c = config(4, 3);
    const QLnkSessionHost table = host_.table();
    s_.reset(qlnk_session_create(&c, &table));
    ASSERT_NE(s_, nullptr);
  }
  void feed(const Bytes& b) { qlnk_session_dispatch_datagram(s_.get(), b.data(), b.size(), -1); }

  ToyHost host_{3};
  SessionPtr s_;
};

TEST_F(QlnkRbQueues, RbSyncDuplicatesAreQueuedOnceUntilTaken) {
  for (int i = 0; i < 3; ++i) feed(rb_sync(1, 100));
  std::uint32_t first = 0;
  ASSERT_EQ(qlnk_session_take_rb_sync(s_.get(), nullptr, &first, nullptr, nullptr, nullptr, nullptr, nullptr),
            1);
  EXPECT_EQ(first, 100u);
  EXPECT_EQ(qlnk_session_rb_last_take_from(s_.get()), 1);
  EXPECT_EQ(
      qlnk_session_take_rb_sync(s_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  feed(rb_sync(1, 100));
  EXPECT_EQ(
      qlnk_session_take_rb_sync(s_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  // Another epoch tag is another attempt: dropped.
  feed(rb_sync(1, 100, 9));
  EXPECT_EQ(
      qlnk_session_take_rb_sync(s_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(QlnkRbQueues, AFullRbSyncQueueDropsAndSaysSoOnTheFirstAndEvery64thDrop) {
  for (std::uint32_t i = 0; i < 32; ++i) feed(rb_sync(1, i));
  std::string err = stderr_of([&] { feed(rb_sync(1, 32)); });
  EXPECT_EQ(qlnk_session_rb_ctrl_dropped(s_.get()), 1u);
  EXPECT_EQ(err,
            "quenlink: RB_SYNC dropped -- episode-control queue full (32 entries, 1 dropped this session); "
            "the host "
            "is not draining rb_* messages between pumps\n");
  err = stderr_of([&] {
    for (std::uint32_t i = 33; i < 33 + 63; ++i) feed(rb_sync(1, i));
  });
  EXPECT_EQ(qlnk_session_rb_ctrl_dropped(s_.get()), 64u);
  EXPECT_EQ(err,
            "quenlink: RB_SYNC dropped -- episode-control queue full (32 entries, 64 dropped this session); "
            "the host "
            "is not draining rb_* messages between pumps\n");
}

TEST_F(QlnkRbQueues, SealRowsOfANewerEpochEvictTheOldestOfAnOlderOne) {
  for (std::uint32_t i = 0; i < 32; ++i) feed(seal(1, 4, 24 * i));
  feed(seal(1, 4, 0));  // a duplicate
  EXPECT_EQ(s_->rb_seals.count, 32);
  feed(seal(1, 5, 0));
  EXPECT_EQ(s_->rb_seals.count, 32);
  EXPECT_EQ(qlnk_session_rb_ctrl_dropped(s_.get()), 0u);
  stderr_of([&] { feed(seal(1, 3, 0)); });
  EXPECT_EQ(qlnk_session_rb_ctrl_dropped(s_.get()), 1u);
  std::uint32_t epoch = 0, first_row = 0;
  QLnkRbFrame rows[24];
  std::memset(rows, 0xCC, sizeof rows);
  std::uint16_t n = 0;
  ASSERT_EQ(qlnk_session_take_rb_seal_rows(s_.get(), &epoch, nullptr, nullptr, nullptr, &first_row, rows, &n),
            1);
  EXPECT_EQ(epoch, 4u);
  EXPECT_EQ(first_row, 24u);  // the first one gave way
  ASSERT_EQ(n, 2);
  EXPECT_EQ(rows[1].tick, 25u);
  EXPECT_EQ(rows[1].pad, 0x0908);
  EXPECT_EQ(rows[1].aux, 0x0B0A);
  EXPECT_EQ(rows[1].ext0, 12);
  EXPECT_EQ(rows[1].predicted, 1);
  EXPECT_EQ(rows[1].present, 1);
  EXPECT_EQ(rows[1].ext1, 13);
  EXPECT_EQ(rows[1].ext2, 14);
  EXPECT_EQ(rows[0].predicted, 0);
  EXPECT_EQ(rows[0].ext2, 7);
  EXPECT_EQ(rows[0].spare[0], 0xCC);  // left as it was
}

TEST_F(QlnkRbQueues, ResolvedKeepsOneEntryPerSenderWithTheLaterTick) {
  feed(resolved(1, 40));
  feed(resolved(1, 30));
  feed(resolved(2, 5));
  std::uint32_t tick = 0;
  ASSERT_EQ(qlnk_session_take_rb_resolved(s_.get(), &tick), 1);
  EXPECT_EQ(tick, 40u);
  ASSERT_EQ(qlnk_session_take_rb_resolved(s_.get(), &tick), 1);
  EXPECT_EQ(tick, 5u);
  EXPECT_EQ(qlnk_session_rb_last_take_from(s_.get()), 2);
  EXPECT_EQ(qlnk_session_take_rb_resolved(s_.get(), &tick), 0);
}

TEST_F(QlnkRbQueues, AHardResyncEmptiesTheEpisodeQueuesButNotTheAuxiliaryOnes) {
  Bytes b(1200);
  feed(rb_sync(1, 1));
  feed(seal(1, 1, 0));
  feed(resolved(2, 3));
  feed(tagged([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_rb_frame_commit(o, c, kMagic, kMatch, 1, 7, 8);
  }));
  feed(tagged([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_rb_baseline(o, c, kMagic, kMatch, 1, 1, 2, 3, 4, 5, 6);
  }));
  feed(tagged([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_rb_post(o, c, kMagic, kMatch, 1, 1, 2, 3, 0, 1);
  }));
  Bytes sio(64);
  sio.resize(static_cast<std::size_t>(
      qlnk_proto_encode_sio_multi_xfer(sio.data(), sio.size(), kMagic, kMatch, 2, 1, 2, 3, 4)));
  feed(sio);
  Bytes modset(64);
  modset.resize(static_cast<std::size_t>(
      qlnk_proto_encode_modset(modset.data(), modset.size(), kMagic, kMatch, 0, "mods")));
  feed(modset);
  EXPECT_EQ(qlnk_session_take_rb_frame_commit(s_.get(), nullptr, nullptr), 1);
  EXPECT_EQ(qlnk_session_rb_last_take_from(s_.get()), 1);

  qlnk_session_hard_resync(s_.get());
  EXPECT_EQ(qlnk_session_rb_last_take_from(s_.get()), -1);
  EXPECT_EQ(
      qlnk_session_take_rb_sync(s_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(
      qlnk_session_take_rb_seal_rows(s_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      0);
  EXPECT_EQ(qlnk_session_take_rb_baseline(s_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(qlnk_session_take_rb_post(s_.get(), nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(qlnk_session_take_rb_frame_commit(s_.get(), nullptr, nullptr), 0);
  EXPECT_EQ(qlnk_session_take_rb_resolved(s_.get(), nullptr), 0);
  std::uint8_t first = 0;
  std::uint16_t fourth = 0;
  ASSERT_EQ(qlnk_session_poll_sio_multi_xfer(s_.get(), &first, nullptr, nullptr, &fourth), 1);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(fourth, 4);
  char text[16];
  ASSERT_EQ(qlnk_session_take_modset(s_.get(), text, sizeof text), 1);
  EXPECT_STREQ(text, "mods");
}

TEST_F(QlnkRbQueues, ModsetComesFromTheHostAndAShortBufferLosesIt) {
  Bytes b(64);
  b.resize(static_cast<std::size_t>(
      qlnk_proto_encode_modset(b.data(), b.size(), kMagic, kMatch, 0, "0123456789")));
  feed(b);
  char out[10];
  EXPECT_EQ(qlnk_session_take_modset(s_.get(), out, sizeof out), 0);
  EXPECT_EQ(qlnk_session_take_modset(s_.get(), out, 64), 0);  // gone

  Bytes forged(64);
  forged.resize(static_cast<std::size_t>(
      qlnk_proto_encode_modset(forged.data(), forged.size(), kMagic, kMatch, 2, "evil")));
  feed(forged);
  EXPECT_EQ(qlnk_session_take_modset(s_.get(), out, sizeof out), 0);

  Bytes ack(64);
  ack.resize(static_cast<std::size_t>(
      qlnk_proto_encode_modset_ack(ack.data(), ack.size(), kMagic, kMatch, 2, 5, "accepted")));
  feed(ack);
  std::uint8_t status = 0;
  char small[4];
  ASSERT_EQ(qlnk_session_take_modset_ack(s_.get(), &status, small, sizeof small), 1);
  EXPECT_EQ(status, 5);
  EXPECT_STREQ(small, "acc");
  EXPECT_EQ(qlnk_session_rb_last_take_from(s_.get()), 2);
  EXPECT_EQ(qlnk_session_take_modset_ack(s_.get(), &status, small, sizeof small), 0);
}

TEST_F(QlnkRbQueues, ThePeerFilterHearsOnlyItsSlotForEpisodeMessages) {
  qlnk_session_set_rb_peer_slot(s_.get(), 1);
  Bytes b(64);
  feed(tagged([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_rb_baseline(o, c, kMagic, kMatch, 2, 1, 2, 3, 4, 5, 6);
  }));
  feed(tagged([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_rb_post(o, c, kMagic, kMatch, 2, 1, 2, 3, 0, 1);
  }));
  feed(rb_sync(2, 1));
  feed(tagged([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_rb_frame_commit(o, c, kMagic, kMatch, 2, 7, 8);
  }));
  EXPECT_EQ(qlnk_session_take_rb_baseline(s_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(qlnk_session_take_rb_post(s_.get(), nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(
      qlnk_session_take_rb_sync(s_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(qlnk_session_take_rb_frame_commit(s_.get(), nullptr, nullptr), 1);
  feed(tagged([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_rb_baseline(o, c, kMagic, kMatch, 1, 1, 2, 3, 4, 5, 6);
  }));
  feed(tagged([&](std::uint8_t* o, std::size_t c) {
    return qlnk_proto_encode_rb_baseline(o, c, kMagic, kMatch, 1, 1, 2, 9, 9, 9, 9);
  }));
  std::uint32_t master = 0;
  ASSERT_EQ(qlnk_session_take_rb_baseline(s_.get(), nullptr, nullptr, &master, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(master, 9u);  // the same sender, epoch and load tick: the newer digests
  EXPECT_EQ(qlnk_session_take_rb_baseline(s_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

// Real sessions: what one sends, tagged with its epoch, the other takes.
TEST(QlnkRbQueuesPeers, MessagesCrossTheLinkWithTheirEpoch) {
  ToyHost h0(0), h1(1);
  const QLnkSessionConfig c0 = config(2, 0), c1 = config(2, 1);
  const QLnkSessionHost t0 = h0.table(), t1 = h1.table();
  SessionPtr a(qlnk_session_create(&c0, &t0));
  SessionPtr b(qlnk_session_create(&c1, &t1));
  EXPECT_EQ(qlnk_session_send_rb_frame_commit(a.get(), 1, 2), -1);  // not running
  ASSERT_EQ(qlnk_session_start_lan(a.get(), "127.0.0.1:0", ""), 0);
  ASSERT_EQ(qlnk_session_start_lan(b.get(), "127.0.0.1:0", qlnk_test::port_text(a.get()).c_str()), 0);
  ASSERT_TRUE(qlnk_test::pump_until({b.get(), a.get()}, [&] {
    return qlnk_session_is_running(a.get()) && qlnk_session_is_running(b.get());
  }));
  QLnkRbFrame rows[2] = {};
  rows[0] = QLnkRbFrame{0, 0x0123, 0x4567, 0, 1, 8, 9, 10, {}};
  rows[1] = QLnkRbFrame{0, 0x0321, 0, 1, 1, 0, 0, 0, {}};
  ASSERT_EQ(qlnk_session_send_rb_seal_rows(a.get(), 3, 100, 124, 1, 48, rows, 2), 0);
  ASSERT_EQ(qlnk_session_send_rb_post(a.get(), 3, 124, 0xABCD, 0, 1), 0);
  ASSERT_EQ(qlnk_session_send_sio_multi_xfer(a.get(), 1, 2, 3, 4), 0);
  QLnkRbFrame got[24] = {};
  std::uint16_t n = 0;
  ASSERT_TRUE(qlnk_test::pump_until({b.get(), a.get()}, [&] {
    return qlnk_session_take_rb_seal_rows(b.get(), nullptr, nullptr, nullptr, nullptr, nullptr, got, &n) == 1;
  }));
  ASSERT_EQ(n, 2);
  EXPECT_EQ(got[0].tick, 48u);
  EXPECT_EQ(got[0].pad, 0x0123);
  EXPECT_EQ(got[0].aux, 0x4567);
  EXPECT_EQ(got[0].ext0, 8);
  EXPECT_EQ(got[0].ext2, 10);
  EXPECT_EQ(got[1].predicted, 1);
  std::uint32_t digest = 0;
  ASSERT_TRUE(qlnk_test::pump_until({b.get()}, [&] {
    return qlnk_session_take_rb_post(b.get(), nullptr, nullptr, &digest, nullptr, nullptr) == 1;
  }));
  EXPECT_EQ(digest, 0xABCDu);
  EXPECT_EQ(qlnk_session_rb_last_take_from(b.get()), 0);
  int sio = 0;
  while (qlnk_session_poll_sio_multi_xfer(b.get(), nullptr, nullptr, nullptr, nullptr)) ++sio;
  EXPECT_EQ(sio, 2);  // sent twice
}

}  // namespace
