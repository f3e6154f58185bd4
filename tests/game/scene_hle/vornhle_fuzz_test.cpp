// The routine on damaged guest memory: guest memory reaches it from save
// states and recordings, so every word it reads may hold anything. Each call
// must end with 0 or 1 and stay inside the three arrays (their sizes are
// exact, so the address sanitizer of the test build sees any access past
// them).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "game/scene_hle/wall_shadow.h"
#include "hle_fixture.h"

namespace {

using hle_test::placed;
using hle_test::standard_level;
using vornsynth::WallMemory;

// Every IWRAM word the routine reads, and the ones around the per-column
// flags and arrays.
const std::vector<std::uint32_t> kReadWords = {
    0x03000D94, 0x03002474, 0x03002494, 0x030024A0, 0x030024AC, 0x030024B0, 0x030024C0,
    0x030024C4, 0x03002504, 0x03002508, 0x0300250C, 0x0300254C, 0x03002550, 0x03002568,
    0x0300256C, 0x03002574, 0x03002588, 0x0300258C, 0x030025AC, 0x0300264C, 0x03002728,
    0x03002824, 0x03002828, 0x03002834, 0x0300284C, 0x03002884, 0x030028DC, 0x03002E50,
    0x03002E7C, 0x03002E84, 0x03002EA4, 0x03002EAC, 0x03002EC4, 0x03002EC8, 0x03002ECC,
    0x03002ED0, 0x03002F00, 0x03003338, 0x0300333C, 0x03003340, 0x03003344};

// Addresses at the ends of each region and in unmapped ones.
const std::vector<std::uint32_t> kEdges = {
    0x00000000, 0x01FFFFFC, 0x02000000, 0x0203FFF0, 0x0203FFFC, 0x0203FFFE, 0x0203FFFF,
    0x02FFFFFE, 0x03000000, 0x03007FF0, 0x03007FFD, 0x03007FFF, 0x03FFFFFE, 0x04000000,
    0x05000000, 0x07FFFFFF, 0x08000000, 0x08000770, 0x08000FF0, 0x08000FFC, 0x08000FFD,
    0x08001000, 0x0A000FFE, 0x0DFFFFFF, 0x0E000000, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFF};

class Chaos {
 public:
  explicit Chaos(std::uint32_t seed) : rng_(seed) {}

  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  std::uint32_t any() { return static_cast<std::uint32_t>(rng_()); }

  // A word as damaged memory holds it: anything, a small value, an address
  // near a region's end, or one of the records.
  std::uint32_t word(const WallMemory& m) {
    switch (below(6)) {
      case 0:
        return any();
      case 1:
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(below(1200)) - 600);
      case 2:
        return kEdges[below(static_cast<std::uint32_t>(kEdges.size()))] + below(8) - 4;
      case 3:
        return m.at.vertices + below(0x100);
      case 4:
        return 1u << below(32);
      default:
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(below(0x40000)) - 0x20000);
    }
  }

  std::int32_t column() {
    switch (below(8)) {
      case 0:
        return static_cast<std::int32_t>(any());
      case 1:
        return below(2) ? INT32_MIN : INT32_MAX;
      default:
        return static_cast<std::int32_t>(below(400)) - 150;
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(VornHleFuzz, RandomMemoryAlwaysEndsWithZeroOrOne) {
  const std::uint32_t seed = 0x56484C45;
  std::printf("VornHleFuzz seed %u\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  Chaos chaos(seed);

  WallMemory m = placed(standard_level());
  // A 4 KiB ROM image: the start of the synthetic one, with a good part of
  // the reciprocal table.
  const std::vector<std::uint8_t> rom(m.rom.begin(), m.rom.begin() + 0x1000);
  int rejected = 0;
  for (int call = 0; call < 20000; ++call) {
    if (call % 500 == 0) m = placed(standard_level());
    for (std::uint32_t address : kReadWords) {
      if (chaos.below(3) == 0) m.put32(address, chaos.word(m));
    }
    // Records and flags: random bytes in the record arrays and the columns.
    for (int k = 0; k < 24; ++k) {
      m.put8(0x02010000 + chaos.below(0xE000), static_cast<std::uint8_t>(chaos.any()));
      m.put8(0x03002600 + chaos.below(0x200), static_cast<std::uint8_t>(chaos.below(2)));
    }
    std::uint32_t segment = m.segment(0);
    switch (chaos.below(4)) {
      case 0:
        segment = kEdges[chaos.below(static_cast<std::uint32_t>(kEdges.size()))] + chaos.below(16) - 8;
        break;
      case 1:
        segment = chaos.any();
        break;
      default:
        break;
    }
    const bool ok = vornhle::supported(m.iwram.data(), m.ewram.data(), segment);
    (void)ok;
    const std::uint32_t result = vornhle::run(m.iwram.data(), m.ewram.data(), rom.data(), rom.size(), segment,
                                              chaos.column(), chaos.column());
    ASSERT_LE(result, 1u) << "call " << call;
    rejected += static_cast<int>(result);
  }
  // Both outcomes occur: the random words do not reject everything.
  EXPECT_GT(rejected, 0);
  EXPECT_LT(rejected, 20000);
}

TEST(VornHleFuzz, ShadowComparisonOfRandomMemoryStaysInsideTheMemories) {
  // The comparison finds the wall's vertex and line records through the
  // same damaged words, segment records near the end of EWRAM included;
  // the memories are exact-size arrays, so a read past one is reported.
  const std::uint32_t seed = 0x53484457;
  std::printf("VornHleFuzz shadow seed %u\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  Chaos chaos(seed);
  WallMemory m = placed(standard_level());
  std::uint64_t differing = 0;
  for (int call = 0; call < 2000; ++call) {
    if (call % 200 == 0) m = placed(standard_level());
    for (std::uint32_t address : {0x03002E7Cu, 0x03002728u, 0x03002884u}) {
      if (chaos.below(2) == 0)
        m.put32(address,
                kEdges[chaos.below(static_cast<std::uint32_t>(kEdges.size()))] + chaos.below(24) - 12);
    }
    for (int k = 0; k < 8; ++k)
      m.put8(0x0203FFE0 + chaos.below(0x20), static_cast<std::uint8_t>(chaos.any()));
    const std::uint32_t segment = chaos.below(2) ? m.segment(0) : 0x0203FFF0 + chaos.below(16);
    vornscenehost::ShadowCheck check;
    // Counted, not printed.
    check.compared = 1;
    check.differing = vornscenehost::kShadowReports;
    vornscenehost::shadow_take(check, m.iwram.data(), m.ewram.data(), m.rom.data(), m.rom.size(), segment,
                               chaos.column(), chaos.column(), 0, 0);
    ASSERT_LE(static_cast<std::uint32_t>(check.native_result), 1u) << "call " << call;
    vornscenehost::shadow_compare(check, m.iwram.data(), m.ewram.data());
    differing += check.differing - vornscenehost::kShadowReports;
  }
  // The native results differ from the untouched memory often enough to
  // take the comparison's whole road.
  EXPECT_GT(differing, 0u);
}

TEST(VornHleFuzz, APieceWhoseMidpointNeverNarrowsEndsThroughTheGuard) {
  // Both vertices current with view x 0 at depth 0x1000, but cached
  // projections of -2000 and -160 that do not belong to them. Every
  // midpoint then projects to column 60, right of the narrowed window
  // (-1, 52): the piece keeps its first half, which is the same piece
  // again, and only the examination guard ends the splitting.
  WallMemory m = placed(standard_level());
  for (int v = 0; v < 2; ++v) {
    const std::uint32_t address = m.vertex(v);
    m.put32(address + 4, 0);
    m.put32(address + 8, 0x1000);
    m.put32(address + 12, v == 0 ? static_cast<std::uint32_t>(-2000) : static_cast<std::uint32_t>(-160));
    m.put16(address + 16, 1);
  }
  EXPECT_EQ(hle_test::run(m), 0u);
  EXPECT_EQ(m.get32(0x03002588), 0xFFFFFFFFu);
  EXPECT_EQ(m.get32(0x0300258C), 52u);
  EXPECT_EQ(m.get32(0x03002568), 1u);  // the piece was kept whole
}

}  // namespace
