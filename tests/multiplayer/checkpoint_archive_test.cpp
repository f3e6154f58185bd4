// The "GBCA" checkpoint archive and the "GBCP" proposal record: the byte
// layout other PCs and stored files rely on, the decoder's checks in their
// order, and that a refused archive leaves the caller's checkpoint alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/checksums.h"
#include "multiplayer/multiplayer_checkpoint.h"

namespace korvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kIdentity = "korvane checkpoint test run";

GbaConfirmedCheckpoint sample_checkpoint(std::size_t size = 64, std::uint32_t tick = 0x01020304) {
  GbaConfirmedCheckpoint c;
  c.tick = tick;
  for (std::size_t i = 0; i < size; ++i) c.state.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  return c;
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

Bytes sha1_bytes(const std::uint8_t* data, std::size_t size) {
  const base::Sha1Digest d = base::sha1(data, size);
  return Bytes(d.bytes.begin(), d.bytes.end());
}

// Replaces the trailer with the digest of the body as it now stands, so that
// a damaged body reaches the checks after the checksum.
Bytes resealed(Bytes archive) {
  const Bytes trailer = sha1_bytes(archive.data(), archive.size() - 20);
  std::copy(trailer.begin(), trailer.end(), archive.end() - 20);
  return archive;
}

// A body built field by field, sealed with its trailer.
Bytes sealed(Bytes body) {
  const Bytes trailer = sha1_bytes(body.data(), body.size());
  body.insert(body.end(), trailer.begin(), trailer.end());
  return body;
}

std::string decode_error(const Bytes& archive, const std::string& identity = kIdentity) {
  GbaConfirmedCheckpoint out = sample_checkpoint(5, 77);
  const GbaConfirmedCheckpoint before = out;
  std::string error = "stale";
  const bool ok = gba_decode_checkpoint_archive(archive, identity, out, &error);
  EXPECT_EQ(out, before) << "a refused archive changed the checkpoint (" << error << ")";
  return ok ? "accepted" : error;
}

TEST(CheckpointArchive, FieldsSitWhereOtherPlayersAndStoredFilesExpectThem) {
  const GbaConfirmedCheckpoint c = sample_checkpoint();
  const Bytes a = gba_encode_checkpoint_archive(kIdentity, c);
  const std::size_t L = kIdentity.size(), S = c.state.size();
  ASSERT_EQ(a.size(), 60 + L + S);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 8), (Bytes{'G', 'B', 'C', 'A', 1, 0, 0, 0}));
  EXPECT_EQ(get32(a, 8), L);
  EXPECT_EQ(std::string(a.begin() + 12, a.begin() + 12 + L), kIdentity);
  EXPECT_EQ(get32(a, 12 + L), 0x01020304u);
  EXPECT_EQ(Bytes(a.begin() + 16 + L, a.begin() + 36 + L), sha1_bytes(c.state.data(), S));
  EXPECT_EQ(get32(a, 36 + L), S);
  EXPECT_EQ(Bytes(a.begin() + 40 + L, a.begin() + 40 + L + S), c.state);
  EXPECT_EQ(Bytes(a.end() - 20, a.end()), sha1_bytes(a.data(), a.size() - 20));

  const Bytes p = checkpoint_detail::proposal(kIdentity, c);
  ASSERT_EQ(p.size(), 36 + L);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 8), (Bytes{'G', 'B', 'C', 'P', 1, 0, 0, 0}));
  // The proposal is the archive's header up to the state digest.
  EXPECT_EQ(Bytes(p.begin() + 4, p.end()), Bytes(a.begin() + 4, a.begin() + 36 + L));
}

TEST(CheckpointArchive, AnArchiveDecodesBackToItsTickAndStateAndClearsTheError) {
  for (std::size_t size : {std::size_t{1}, std::size_t{64}, std::size_t{200000}}) {
    const GbaConfirmedCheckpoint c = sample_checkpoint(size, static_cast<std::uint32_t>(size));
    GbaConfirmedCheckpoint out;
    std::string error = "stale";
    ASSERT_TRUE(
        gba_decode_checkpoint_archive(gba_encode_checkpoint_archive(kIdentity, c), kIdentity, out, &error))
        << error;
    EXPECT_EQ(out, c);
    EXPECT_EQ(error, "");
  }
  // The error text is optional.
  GbaConfirmedCheckpoint out;
  EXPECT_TRUE(gba_decode_checkpoint_archive(gba_encode_checkpoint_archive(kIdentity, sample_checkpoint()),
                                            kIdentity, out));
  EXPECT_FALSE(gba_decode_checkpoint_archive(Bytes(19), kIdentity, out));
}

TEST(CheckpointArchive, EveryFlippedBitIsCaughtByTheChecksumBeforeAnythingIsRead) {
  const Bytes a = gba_encode_checkpoint_archive(kIdentity, sample_checkpoint());
  int flipped = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (int b = 0; b < 8; ++b) {
      Bytes damaged = a;
      damaged[i] ^= static_cast<std::uint8_t>(1u << b);
      ASSERT_EQ(decode_error(damaged), "paired checkpoint archive checksum mismatch")
          << "byte " << i << " bit " << b;
      ++flipped;
    }
  }
  EXPECT_EQ(flipped, static_cast<int>(a.size() * 8));
}

TEST(CheckpointArchive, MalformedArchivesAreRefusedWithTheirReasons) {
  const GbaConfirmedCheckpoint c = sample_checkpoint();
  const Bytes good = gba_encode_checkpoint_archive(kIdentity, c);
  const std::size_t L = kIdentity.size(), S = c.state.size();
  const std::size_t length_at = 36 + L;

  struct Case {
    const char* what;
    std::function<Bytes()> make;
    std::string identity;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"19 bytes", [] { return Bytes(19); }, kIdentity, "invalid paired checkpoint archive size"},
      {"8,389,709 bytes", [] { return Bytes(8389709); }, kIdentity, "invalid paired checkpoint archive size"},
      {"another run's identity", [&] { return gba_encode_checkpoint_archive("another run", c); }, kIdentity,
       "program identity mismatch"},
      {"expected identity differs", [&] { return good; }, kIdentity + "!", "program identity mismatch"},
      {"empty body", [] { return sealed({}); }, kIdentity, "truncated simulation state"},
      {"magic only",
       [] {
         return sealed({'G', 'B', 'C', 'A'});
       },
       kIdentity, "truncated simulation state"},
      {"other magic",
       [&] {
         Bytes b = good;
         b[3] = 'P';
         return resealed(b);
       },
       kIdentity, "simulation state identity mismatch"},
      {"version 2",
       [&] {
         Bytes b = good;
         b[4] = 2;
         return resealed(b);
       },
       kIdentity, "simulation state identity mismatch"},
      {"nonzero padding",
       [&] {
         Bytes b = good;
         b[7] = 1;
         return resealed(b);
       },
       kIdentity, "simulation state identity mismatch"},
      {"identity length over 1,024",
       [&] {
         Bytes b = good;
         put32(b, 8, 1025);
         return resealed(b);
       },
       kIdentity, "state vector exceeds bound"},
      {"no state length", [&] { return sealed(Bytes(good.begin(), good.begin() + length_at)); }, kIdentity,
       "truncated simulation state"},
      {"digest cut short", [&] { return sealed(Bytes(good.begin(), good.begin() + 30 + L)); }, kIdentity,
       "truncated simulation state"},
      {"state over 8 MiB",
       [&] {
         Bytes b = good;
         put32(b, length_at, 0x800001);
         return resealed(b);
       },
       kIdentity, "state vector exceeds bound"},
      {"state longer than the body",
       [&] {
         Bytes b = good;
         put32(b, length_at, static_cast<std::uint32_t>(S + 1));
         return resealed(b);
       },
       kIdentity, "truncated state vector"},
      {"zero-length state",
       [&] {
         GbaConfirmedCheckpoint empty = c;
         empty.state.clear();
         return gba_encode_checkpoint_archive(kIdentity, empty);
       },
       kIdentity, "invalid paired checkpoint archive"},
      {"a byte after the state",
       [&] {
         Bytes b(good.begin(), good.end() - 20);
         b.push_back(0);
         return sealed(b);
       },
       kIdentity, "invalid paired checkpoint archive"},
      {"state digest differs",
       [&] {
         Bytes b = good;
         b[40 + L] ^= 1;
         return resealed(b);
       },
       kIdentity, "invalid paired checkpoint archive"},
  };
  for (const Case& k : cases) EXPECT_EQ(decode_error(k.make(), k.identity), k.error) << k.what;
}

TEST(CheckpointArchive, TheWriterRefusesWhatNoReaderWouldAccept) {
  GbaConfirmedCheckpoint big;
  big.state.assign(0x800001, 0xAB);
  EXPECT_THROW(gba_encode_checkpoint_archive(kIdentity, big), std::invalid_argument);
  EXPECT_THROW(gba_encode_checkpoint_archive(std::string(1025, 'x'), sample_checkpoint()),
               std::invalid_argument);

  // The largest state with the longest identity is the largest archive, and
  // it still decodes.
  big.state.pop_back();
  const std::string longest(1024, 'x');
  const Bytes a = gba_encode_checkpoint_archive(longest, big);
  EXPECT_LE(a.size(), kGbaCheckpointArchiveMaxBytes);
  GbaConfirmedCheckpoint out;
  std::string error;
  EXPECT_TRUE(gba_decode_checkpoint_archive(a, longest, out, &error)) << error;
  EXPECT_EQ(out.state.size(), 0x800000u);
}

TEST(CheckpointArchive, ProposalReaderRefusesMalformedRecordsWithTheirReasons) {
  const GbaConfirmedCheckpoint c = sample_checkpoint();
  const Bytes good = checkpoint_detail::proposal(kIdentity, c);
  const checkpoint_detail::ProposalFields fields = checkpoint_detail::read_proposal(good, kIdentity);
  EXPECT_EQ(fields.tick, c.tick);
  EXPECT_EQ(fields.digest, base::sha1(c.state.data(), c.state.size()));

  const auto with = [&](const std::function<void(Bytes&)>& change) {
    Bytes b = good;
    change(b);
    return b;
  };
  const std::vector<std::pair<Bytes, const char*>> cases = {
      {{}, "truncated simulation state"},
      {{'G', 'B', 'C'}, "truncated simulation state"},
      {{'G', 'B', 'C', 'A', 1, 0, 0, 0}, "simulation state identity mismatch"},
      {{'G', 'B', 'C', 'P', 1, 0, 0}, "truncated simulation state"},
      {with([](Bytes& b) { b[6] = 1; }), "simulation state identity mismatch"},
      {{'G', 'B', 'C', 'P', 1, 0, 0, 0}, "truncated simulation state"},
      {with([](Bytes& b) { b[12] ^= 0x20; }), "program identity mismatch"},
      {Bytes(good.begin(), good.end() - 1), "truncated simulation state"},
      {Bytes(good.begin(), good.end() - 21), "truncated simulation state"},
      {with([](Bytes& b) { b.push_back(0); }), "trailing checkpoint proposal data"},
  };
  for (const auto& [bytes, error] : cases) {
    std::string got = "accepted";
    try {
      checkpoint_detail::read_proposal(bytes, kIdentity);
    } catch (const std::invalid_argument& e) {
      got = e.what();
    }
    EXPECT_EQ(got, error) << bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace korvane
