// The session digest against the published values, an independent reading
// of its stripes, and the partition digests' ranges and streamed seam.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "multiplayer/gba_session.h"

namespace korvane::test {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t digest(const Bytes& b) { return GbaMultiplayerSession::state_digest(b); }

// The digest written out the long way: the input copied into whole
// zero-padded stripes, every lane stepped word by word.
uint32_t reference(const Bytes& in) {
  const uint64_t p1 = 0x9E3779B185EBCA87ull, p2 = 0xC2B2AE3D27D4EB4Full, p3 = 0x165667B19E3779F9ull,
                 p4 = 0x85EBCA77C2B2AE63ull;
  auto rotl = [](uint64_t v, int r) { return (v << r) | (v >> (64 - r)); };
  Bytes padded = in;
  padded.resize((in.size() + 31) / 32 * 32, 0);
  uint64_t lane[4] = {p1 + p2, p2, 0, 0 - p1};
  for (size_t s = 0; s < padded.size(); s += 32)
    for (int i = 0; i < 4; ++i) {
      uint64_t w = 0;
      for (int k = 0; k < 8; ++k) w |= static_cast<uint64_t>(padded[s + 8 * i + k]) << (8 * k);
      lane[i] = rotl(lane[i] + w * p2, 31) * p1;
    }
  uint64_t h = (static_cast<uint64_t>(in.size()) * p3) ^ (lane[0] * p2);
  for (int i = 1; i < 4; ++i) h = (rotl(h, 27) * p1 + p4) ^ (lane[i] * p2);
  h = rotl(h, 27) * p1 + p4;
  h = (h ^ (h >> 33)) * p2;
  h = (h ^ (h >> 29)) * p3;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

TEST(SessionDigest, PublishedValuesAndStripeBoundaries) {
  EXPECT_EQ(digest({}), 0x768FE5E4u);
  EXPECT_EQ(digest({'a', 'b', 'c'}), 0x76549C7Du);
  EXPECT_EQ(digest({'a', 'b', 'c', 0}), 0x9C9B0970u);

  Bytes b;
  for (int i = 0; i < 33; ++i) b.push_back(static_cast<uint8_t>(0xA5 ^ (i * 7)));
  for (size_t n : {31, 32, 33}) {
    const Bytes in(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(digest(in), reference(in)) << n << " bytes";
  }
  // 32 bytes take one stripe and no padded one: 32 zero bytes differ from
  // 31 zero bytes only by the length, which the reference confirms.
  EXPECT_NE(digest(Bytes(32, 0)), digest(Bytes(31, 0)));
  EXPECT_EQ(digest(Bytes(32, 0)), reference(Bytes(32, 0)));
  // A trailing zero byte after a full stripe opens a second, padded stripe.
  Bytes with_zero = b;
  with_zero.resize(32);
  with_zero.push_back(0);
  EXPECT_NE(digest(with_zero), reference(Bytes(b.begin(), b.begin() + 32)));
  EXPECT_EQ(digest(with_zero), reference(with_zero));
}

TEST(SessionDigest, TheJoinedPartIsStreamedOverEverySplit) {
  const uint32_t seed = 0x5EED98;
  std::printf("digest input seed 0x%X\n", seed);
  std::mt19937 rng(seed);
  Bytes in(300);
  for (auto& v : in) v = static_cast<uint8_t>(rng());
  ASSERT_EQ(digest(in), reference(in));

  int mismatches = 0;
  for (uint64_t x = 1; x < 300; ++x)
    for (uint64_t z = x + 1; z <= 300; ++z) {
      const GbaSessionStateLayout layout{x, z, z};
      const GbaSessionDigestParts parts = GbaMultiplayerSession::state_hash_parts(in, layout);
      Bytes joined(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(x));
      joined.insert(joined.end(), in.begin() + static_cast<std::ptrdiff_t>(z), in.end());
      if (parts.session_and_link != digest(joined)) ++mismatches;
      if (parts.first_machine != digest(Bytes(in.begin() + static_cast<std::ptrdiff_t>(x),
                                              in.begin() + static_cast<std::ptrdiff_t>(z))))
        ++mismatches;
    }
  EXPECT_EQ(mismatches, 0);
}

TEST(SessionDigest, RangesOutsideTheInputAreRefused) {
  const Bytes in(100, 0x42);
  const GbaSessionStateLayout refused[] = {{0, 10, 20}, {10, 10, 20}, {10, 30, 20}, {10, 20, 101}};
  for (const auto& layout : refused) {
    std::string message;
    try {
      GbaMultiplayerSession::state_hash_parts(in, layout);
    } catch (const std::invalid_argument& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "invalid session digest ranges")
        << layout.first_machine_offset << " " << layout.other_machines_offset << " " << layout.link_offset;
  }
  const GbaSessionDigestParts empty_others = GbaMultiplayerSession::state_hash_parts(in, {10, 40, 40});
  EXPECT_EQ(empty_others.other_machines, 0x768FE5E4u);
  const GbaSessionDigestParts to_end = GbaMultiplayerSession::state_hash_parts(in, {10, 40, 100});
  EXPECT_EQ(to_end.session_and_link, digest(Bytes(in.begin(), in.begin() + 10)));
}

}  // namespace
}  // namespace korvane::test
