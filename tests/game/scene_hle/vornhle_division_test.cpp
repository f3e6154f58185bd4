// The game's division routine as the wall routine keeps it: the exact path
// for small quotients, the reciprocal table with its cache words in IWRAM,
// the bounded normalisation and the register-shift rule of the shifts.
#include <gtest/gtest.h>

#include <cstdint>

#include "hle_fixture.h"

namespace {

using hle_test::hle;
using vornsynth::reciprocal_entry;
using vornsynth::WallMemory;

constexpr std::uint32_t kDivisor = 0x03003338;
constexpr std::uint32_t kExponent = 0x0300333C;
constexpr std::uint32_t kReciprocal = 0x03003340;
constexpr std::uint32_t kPower = 0x03003344;

void set_cache(WallMemory& m, std::uint32_t divisor, std::uint32_t exponent, std::uint32_t reciprocal,
               std::uint32_t power) {
  m.put32(kDivisor, divisor);
  m.put32(kExponent, exponent);
  m.put32(kReciprocal, reciprocal);
  m.put32(kPower, power);
}

TEST(VornHleDivision, ExactPathsGiveTheQuotientAndLeaveTheCacheAlone) {
  struct Case {
    std::int32_t u, d, q;
  };
  const Case cases[] = {
      {12345, 0, 0},  // no divisor
      {-77, 1, -77},  // d = 1 gives u whatever its sign
      {0x7FFFFFFF, 1, 0x7FFFFFFF},
      {21, 3, 7},  // 7d / d
      {7 * 4096, 4096, 7},
      {7 * 100000, 100000, 7},
      {-21, -3, 7},  // a negative divisor negates both
      {4, -1, -4},
      {99, 100, 0},  // u < d
      {55, 8, 6},    // below 8d the quotient is the truncated one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.u << " / " << c.d);
    WallMemory m;
    const WallMemory before = m;
    EXPECT_EQ(static_cast<std::int32_t>(
                  hle(m).div(static_cast<std::uint32_t>(c.u), static_cast<std::uint32_t>(c.d))),
              c.q);
    EXPECT_SAME_MEMORY(before, m);
  }
}

TEST(VornHleDivision, EightTimesTheDivisorGoesThroughTheTableAndRefreshesTheCache) {
  // From power 1024 with exponent 0: d = 0x1000 doubles the power once
  // (index 0x1000 >> 1 = 2048); d = 100 halves it four times (index
  // 100 << 4 = 1600); d = 1500 needs neither (index 1500).
  struct Case {
    std::uint32_t d, power, exponent, index;
  };
  const Case cases[] = {
      {0x1000, 0x800, 1, 2048},
      {100, 0x40, 0xFFFFFFFC, 1600},
      {1500, 0x400, 0, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    WallMemory m;
    WallMemory expected = m;
    EXPECT_EQ(hle(m).div(8 * c.d, c.d), 8u);
    set_cache(expected, c.d, c.exponent, reciprocal_entry(c.index), c.power);
    EXPECT_SAME_MEMORY(expected, m);

    // The cached divisor takes the reciprocal from the cache and writes
    // nothing; a different table word there shows it is used.
    m.put32(kReciprocal, reciprocal_entry(c.index) * 2);
    const WallMemory cached = m;
    EXPECT_EQ(hle(m).div(8 * c.d, c.d), 16u);
    EXPECT_SAME_MEMORY(cached, m);
  }
}

TEST(VornHleDivision, NormalisationStopsAfterSixtyFourSteps) {
  // A power of 0 never reaches the divisor by doubling: after 64 steps the
  // exponent has grown by 64, and the index d >> 64 is 0 by the
  // register-shift rule. A negative power is not halved, and doubles to 0.
  struct Case {
    std::uint32_t power, exponent_after, power_after;
  };
  const Case cases[] = {{0, 64, 0}, {0x80000000, 64, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.power);
    WallMemory m;
    set_cache(m, 0, 0, 0, c.power);
    WallMemory expected = m;
    hle(m).div(0x50000, 0x5000);
    set_cache(expected, 0x5000, c.exponent_after, reciprocal_entry(0), c.power_after);
    EXPECT_SAME_MEMORY(expected, m);
  }
}

TEST(VornHleDivision, TableIndexShiftsFollowTheRegisterShiftRule) {
  // The cache holds a power that needs no normalisation for the divisor, so
  // the exponent stays as stored and alone decides the index. The word
  // below the table (index -1) is a marker of its own.
  WallMemory base;
  base.put32(0x0800076C, 0x5A5A5A5A);
  struct Case {
    std::uint32_t d, power, n, word;
  };
  const Case cases[] = {
      {0x40000000, 0x20000000, 30, reciprocal_entry(1)},  // d >> 30 = 1
      {0x40000000, 0x20000000, 31, reciprocal_entry(0)},
      {0x40000000, 0x20000000, 32, reciprocal_entry(0)},  // 32 or more shifts everything out
      {0x40000000, 0x20000000, 33, reciprocal_entry(0)},
      {0x80000000, 1, 31, 0x5A5A5A5A},  // the most negative divisor stays negative: index -1
      {0x80000000, 1, 32, 0x5A5A5A5A},
      {0x80000000, 1, 33, 0x5A5A5A5A},
      {0x300, 0x300, 0x108, reciprocal_entry(3)},  // only the low 8 bits of the amount count
      {3, 3, 0xFFFFFFFF, reciprocal_entry(6)},     // a negative exponent shifts left: 3 << 1
      {3, 3, static_cast<std::uint32_t>(-31), reciprocal_entry(0)},  // 3 << 31, times 4 wraps to 0
      {3, 3, static_cast<std::uint32_t>(-32), reciprocal_entry(0)},
      {3, 3, static_cast<std::uint32_t>(-33), reciprocal_entry(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << hle_test::hex(c.d) << " n " << static_cast<std::int32_t>(c.n));
    WallMemory m = base;
    set_cache(m, 0, c.n, 0, c.power);
    const vornhle::Reciprocal r = hle(m).reciprocal(c.d);
    EXPECT_EQ(r.r, c.word);
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(m.get32(kReciprocal), c.word);
    EXPECT_EQ(m.get32(kDivisor), c.d);
  }
}

TEST(VornHleDivision, QuotientShiftsFollowTheRegisterShiftRule) {
  // hi32(u x r) shifted right arithmetically by s = n + 8, or u shifted left
  // by -s first when s is negative; amounts of 32 or more shift everything
  // out. hi32(0x40000000 x 0x40000000) = 0x10000000, and -0x10000000 for
  // u = -0x40000000.
  struct Case {
    std::uint32_t u, r, n, q;
  };
  const Case cases[] = {
      {0x40000000, 0x40000000, 20, 0x10000000 >> 28},  // s = 28
      {0x40000000, 0x40000000, 23, 0},                 // s = 31
      {0x40000000, 0x40000000, 24, 0},                 // s = 32
      {0x40000000, 0x40000000, 25, 0},                 // s = 33
      {0xC0000000, 0x40000000, 23, 0xFFFFFFFF},        // a negative product keeps its sign
      {0xC0000000, 0x40000000, 24, 0xFFFFFFFF},
      {0xC0000000, 0x40000000, 25, 0xFFFFFFFF},
      {0xC0000000, 0x40000000, 0xF8, 0xF0000000},                    // s = 0x100: the low 8 bits are 0
      {1, 0x40000000, static_cast<std::uint32_t>(-10), 1},           // s = -2: (1 << 2) x 2^30 >> 32
      {1, 0x40000000, static_cast<std::uint32_t>(-39), 0xE0000000},  // s = -31: 1 << 31 is negative
      {1, 0x40000000, static_cast<std::uint32_t>(-40), 0},           // s = -32
      {1, 0x40000000, static_cast<std::uint32_t>(-41), 0},           // s = -33
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << hle_test::hex(c.u) << " n " << static_cast<std::int32_t>(c.n));
    EXPECT_EQ(vornhle::Hle::apply(c.u, {c.r, c.n}), c.q);
  }
}

TEST(VornHleDivision, TableQuotientNeverTakesTheExactPath) {
  // T(v, z) divides v << 8 by z through the table even where the division
  // routine would be exact, and keeps the sign of v.
  struct Case {
    std::int32_t v;
    std::uint32_t z;
    std::int32_t q;
  };
  const Case cases[] = {
      {16, 0x1000, 1},  // (16 << 8) / 0x1000
      {-16, 0x1000, -1},
      {3, 1, 3 << 8},  // z = 1: the power halves to 1, index 1 << 10
      {0, 0x1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v << " / " << c.z);
    WallMemory m;
    EXPECT_EQ(static_cast<std::int32_t>(hle(m).table_quotient(static_cast<std::uint32_t>(c.v), c.z)), c.q);
    EXPECT_EQ(m.get32(kDivisor), c.z);  // the cache was refreshed
  }
  // A cached divisor is used as it stands, even 0.
  WallMemory m;
  set_cache(m, 0, 0, 0x12345678, 0x400);
  const WallMemory before = m;
  EXPECT_EQ(hle(m).table_quotient(0x100, 0), vornhle::hi32(0x10000, 0x12345678) >> 8);
  EXPECT_SAME_MEMORY(before, m);
}

}  // namespace
