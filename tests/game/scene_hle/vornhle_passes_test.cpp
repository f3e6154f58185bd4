// The projection stage and the two column passes: the projected rows and
// their steps with the division cache they leave, the occlusion test's
// scans, and what the passes write per column into the clip and span
// entries, the solid flags and the counters.
#include <gtest/gtest.h>

#include <cstdint>

#include "hle_fixture.h"

namespace {

using hle_test::hle;
using hle_test::kMark;
using hle_test::placed;
using hle_test::standard_level;
using hle_test::two_sided_level;
using vornsynth::kWallClipArray;
using vornsynth::kWallSolidFlags;
using vornsynth::kWallSpanArray;
using vornsynth::WallLevel;
using vornsynth::WallMemory;

constexpr std::uint32_t kSteps[] = {0x03002524, 0x03002528, 0x0300252C, 0x03002530, 0x03002534};

// A division cache whose divisor is `d` with a reciprocal no table holds,
// so that a lookup that hits it shows.
void plant_cache(WallMemory& m, std::uint32_t d, std::uint32_t n, std::uint32_t p) {
  m.put32(0x03003338, d);
  m.put32(0x0300333C, n);
  m.put32(0x03003340, 0x12345678);
  m.put32(0x03003344, p);
}

// The words the projection reads, for a wall whose opening spans rows
// `top` to `bottom` (whole rows) at depth 0x1000 under horizon 80, with a
// middle texture unless `middle` is false.
void projection_words(WallMemory& m, std::int32_t top, std::int32_t bottom, bool middle = true) {
  m.put32(0x03002574, 80);
  m.put32(0x03002580, static_cast<std::uint32_t>((top - 80) * 16));
  m.put32(0x03002584, static_cast<std::uint32_t>((bottom - 80) * 16));
  m.put32(0x03002578, static_cast<std::uint32_t>((top - 80) * 16));
  m.put32(0x0300257C, 0);
  m.put32(0x030024AC, 0);
  m.put32(0x030024B0, 0);
  m.put32(0x03002504, middle ? 0u : 0xFFFFFFFFu);
  m.put32(0x03002588, 0xFFFFFFFF);
  m.put32(0x0300258C, 120);
  // Depth 0x1000 normalises to the table word at 1024, 2^30, so every
  // quotient is v >> 4.
  m.put32(0x03003338, 0);
  m.put32(0x0300333C, 2);
  m.put32(0x03003344, 0x1000);
}

vornhle::Piece columns(std::int32_t first, std::int32_t last) {
  vornhle::Piece p;
  p.za = p.zb = 0x1000;
  p.pa = static_cast<std::uint32_t>(first * 16);
  p.pb = static_cast<std::uint32_t>(last * 16);
  return p;
}

TEST(VornHlePasses, StepWordsFollowTheWallsWidthAndAOneColumnWallKeepsThem) {
  // The opening's top projects to 512 rows above the horizon at the first
  // end (depth 0x1000) and half as far at the second (depth 0x2000): the
  // step is those 256 rows over the wall's width in columns, in 24.8.
  struct Case {
    const char* name;
    std::int32_t width;  // columns
    std::uint32_t step;  // the opening top's step, 24.8
  };
  const Case cases[] = {
      {"one column: the old steps stay", 0, kMark},
      {"two columns from the small table", 2, 128 << 8},
      {"255 columns from the small table", 255, (256 << 8) / 255},
      // 256 and more go through the division table: 2^40 / 1024 at
      // exponent -2, a shift of 6.
      {"300 columns through the division table", 300, 218},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WallMemory m = placed(standard_level());
    projection_words(m, 80 - 512, 200);
    for (std::uint32_t step : kSteps) m.put32(step, kMark);
    vornhle::Piece p = columns(10, 10 + c.width);
    p.pb += 15;  // the same column however far within it
    ASSERT_EQ(hle(m).project(p, 0x1000, 0x2000), 0u);
    EXPECT_EQ(m.get32(0x030024CC), static_cast<std::uint32_t>(80 - 512));
    EXPECT_EQ(m.get32(0x030024D4), static_cast<std::uint32_t>(80 - 256));
    EXPECT_EQ(m.get32(0x03002524), c.step);
    EXPECT_EQ(m.get32(0x03002538), p.pa);
    EXPECT_EQ(m.get32(0x0300253C), p.pb);
  }
}

TEST(VornHlePasses, ProjectionLooksUpBothDepthsTheSecondInTheCacheTheFirstLeft) {
  struct Case {
    const char* name;
    std::uint32_t za, zb;
    std::uint32_t row_b;  // the opening top at the second end
  };
  const Case cases[] = {
      // zA refreshes the cache, so zB, the planted divisor, is looked up
      // in the table again: -32 rows at depth 0x2000 give -16.
      {"zA moves the cache off the planted divisor", 0x1000, 0x2000, 80 - 16},
      // Both hit the planted reciprocal: hi32((-512 << 8) x 0x12345678)
      // >> 10 is -10.
      {"both ends hit the planted cache", 0x2000, 0x2000, 80 - 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WallMemory m = placed(standard_level());
    projection_words(m, 80 - 32, 200);
    plant_cache(m, 0x2000, 2, 0x1000);
    vornhle::Piece p = columns(10, 20);
    ASSERT_EQ(hle(m).project(p, c.za, c.zb), 0u);
    EXPECT_EQ(m.get32(0x030024D4), c.row_b);
    // The cache holds zB's lookup.
    EXPECT_EQ(m.get32(0x03003338), 0x2000u);
    EXPECT_EQ(m.get32(0x03003340), c.za == c.zb ? 0x12345678u : vornsynth::reciprocal_entry(2048));
  }
}

// The occlusion test of a wall without a middle texture from column 10 to
// 14. Its top edge runs from row 50 at depth 0x1000 to row 65 at depth
// 0x2000, 3.75 rows per column, so the ceiling scan compares rows 50, 53,
// 57 and 61 at columns 11 to 14 with the closed-above rows of the clip
// entries it reads, 11 to 13; the wall shows where its row is lower.
TEST(VornHlePasses, OcclusionScanPointerSkipsClosedColumns) {
  struct Case {
    const char* name;
    std::uint8_t closed;  // solid flag of column 12
    std::uint8_t top[3];  // closed-above rows of entries 11 to 13
    std::uint32_t result;
  };
  const Case cases[] = {
      {"all open: entry 12 hides row 53", 0, {100, 55, 100}, 1},
      {"all open: entry 12 shows row 53", 0, {100, 52, 100}, 0},
      // Column 12 is skipped without moving the pointer: column 13 meets
      // entry 12 with row 57, and column 14, past the wall's last entry,
      // meets entry 13 with row 61.
      {"column 12 closed: column 13 meets entry 12", 1, {100, 55, 100}, 0},
      {"all open: entry 13 hides row 57", 0, {100, 100, 59}, 1},
      {"column 12 closed: the scan runs on to column 14", 1, {100, 100, 59}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WallLevel level = two_sided_level();
    level.sectors[1].floor = 0;
    level.sectors[1].ceiling = 96 << 8;  // another ceiling: the ceiling scan runs
    WallMemory m = placed(level);
    projection_words(m, 50, 200, false);
    m.put32(0x03002594, m.sector(0));
    m.put32(0x03002598, m.sector(1));
    m.put8(kWallSolidFlags + 12, c.closed);
    for (std::uint32_t i = 0; i < 3; ++i)
      m.put16(kWallClipArray + 2 * (11 + i), static_cast<std::uint16_t>(c.top[i] << 8 | 0xA1));
    vornhle::Piece p = columns(10, 14);
    // With the wall hidden everywhere and equal floors, it is occluded.
    EXPECT_EQ(hle(m).project(p, 0x1000, 0x2000), c.result);
    EXPECT_EQ(m.get32(0x03002524), 960u);
  }
}

// General and solid pass over columns 11 to 20 of an open view, with flat
// edges: the upper edge (and the opening's top) at row `upper`, the lower
// edge and the opening's bottom at row `lower`, the reference row at
// `lower`.
void pass_words(WallMemory& m, std::int32_t upper, std::int32_t lower) {
  for (std::uint32_t a : {0x030024DCu, 0x030024CCu}) m.put32(a, static_cast<std::uint32_t>(upper));
  for (std::uint32_t a : {0x030024E0u, 0x030024D0u, 0x030024ECu})
    m.put32(a, static_cast<std::uint32_t>(lower));
  for (std::uint32_t step : kSteps) m.put32(step, 0);
  m.put32(0x03002538, 10 * 16);
  m.put32(0x03002504, 0);  // a middle texture
  m.put32(0x03002494, 0);  // untextured: no cache effects
  m.put32(0x030024AC, 0);
  m.put32(0x030024B0, 0);
  m.put32(0x030025A0, 0);
  m.put32(0x030025A8, 0);
  m.put32(0x0300266C, 0);
  for (std::uint32_t x = 0; x < 120; ++x) m.put16(kWallSpanArray + 2 * x, 0xEEEE);
}

TEST(VornHlePasses, GeneralPassSpanTopIsOneBelowTheEdgeAndTheSolidPassTheEdgeItself) {
  struct Case {
    std::int32_t upper, lower;
    std::uint16_t general_span, solid_span;
  };
  const Case cases[] = {
      // Bottom row: lower - 1; the top row 20 + 1 in the general pass, 20 in
      // the solid one.
      {20, 100, 21 << 8 | 99, 20 << 8 | 99},
      {0, 100, 1 << 8 | 99, 0 << 8 | 99},
      // Clamped to 0 and to 161, the bottom to 160 past edge 0xA1FF.
      {-5, 100, 0 << 8 | 99, 0 << 8 | 99},
      {170, 200, 161 << 8 | 160, 161 << 8 | 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "upper " << c.upper << " lower " << c.lower);
    WallMemory general = placed(standard_level());
    pass_words(general, c.upper, c.lower);
    WallMemory solid = general;
    hle(general).loop_general(columns(10, 20), 0xFFFFFFFF, 120);
    hle(solid).loop_solid(columns(10, 20), 0xFFFFFFFF, 120);
    for (std::uint32_t x = 11; x <= 20; ++x) {
      EXPECT_EQ(general.get16(kWallSpanArray + 2 * x), c.general_span) << "column " << x;
      EXPECT_EQ(solid.get16(kWallSpanArray + 2 * x), c.solid_span) << "column " << x;
    }
    EXPECT_EQ(general.get16(kWallSpanArray + 2 * 10), 0xEEEE);
    EXPECT_EQ(general.get16(kWallSpanArray + 2 * 21), 0xEEEE);
    // The solid pass always closes its columns.
    EXPECT_EQ(solid.get32(0x0300266C), 10u);
    EXPECT_EQ(solid.get8(kWallSolidFlags + 15), 1);
  }

  // The solid wall from row 20 to 100 leaves the column closed between
  // rows 99 and 100.
  WallMemory solid = placed(standard_level());
  pass_words(solid, 20, 100);
  hle(solid).loop_solid(columns(10, 20), 0xFFFFFFFF, 120);
  EXPECT_EQ(solid.get16(kWallClipArray + 2 * 15), 99 << 8 | 100);
  EXPECT_EQ(solid.get32(0x030025A0), 3u);  // ceiling and floor visible
}

TEST(VornHlePasses, BytesOnlyGeneralPassWritesLowBytesAndNeverClosesAColumn) {
  // The middle fills the opening from row 21 to 99: the column closes
  // unless the span array takes bytes only.
  for (std::uint32_t bytes : {0u, 1u}) {
    SCOPED_TRACE(bytes);
    WallMemory m = placed(standard_level());
    pass_words(m, 20, 100);
    m.put32(0x030025A8, bytes);
    hle(m).loop_general(columns(10, 20), 0xFFFFFFFF, 120);
    for (std::uint32_t x = 11; x <= 20; ++x) {
      SCOPED_TRACE(testing::Message() << "column " << x);
      if (bytes != 0) {
        EXPECT_EQ(m.get16(kWallClipArray + 2 * x), 0x0064);  // the low byte z = 100, the high one kept
        EXPECT_EQ(m.get16(kWallSpanArray + 2 * x), 0xEE63);  // the low byte R = 99
        EXPECT_EQ(m.get8(kWallSolidFlags + x), 0);
      } else {
        EXPECT_EQ(m.get16(kWallClipArray + 2 * x), 99 << 8 | 100);
        EXPECT_EQ(m.get16(kWallSpanArray + 2 * x), 21 << 8 | 99);
        EXPECT_EQ(m.get8(kWallSolidFlags + x), 1);
      }
    }
    EXPECT_EQ(m.get32(0x0300266C), bytes != 0 ? 0u : 10u);
    // Bit 1: floor visible below row 99; bit 0 only with whole entries.
    EXPECT_EQ(m.get32(0x030025A0), bytes != 0 ? 2u : 3u);
  }
}

TEST(VornHlePasses, MaskedPassCountsSevenPerColumnUpToTheLimitThenMinusOne) {
  struct Case {
    std::uint32_t start;
    std::uint32_t count, buffer;  // after ten columns
  };
  const Case cases[] = {
      {0x123, 10, 0x123 + 70},
      // Six columns fit while the offset is at most 0x750; the seventh
      // overflows and the count stays -1.
      {0x750 - 35, 0xFFFFFFFF, 0x750 + 7},
      {0x750, 0xFFFFFFFF, 0x757},
      {0x751, 0xFFFFFFFF, 0x751},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hle_test::hex(c.start));
    WallMemory m = placed(standard_level());
    pass_words(m, 20, 100);
    m.put8(0x03002495, 1);
    m.put32(0x030024BC, 0x1000);
    m.put32(0x030024C0, 0);
    m.put32(0x03002F00, c.start);
    hle(m).loop_general(columns(10, 20), 0xFFFFFFFF, 120);
    EXPECT_EQ(m.get32(0x030024C0), c.count);
    EXPECT_EQ(m.get32(0x03002F00), c.buffer);
    // The masked middle is drawn later: the column stays open.
    EXPECT_EQ(m.get8(kWallSolidFlags + 15), 0);
  }

  // Through the routine the buffer offset returns to where it was unless
  // columns were counted, and then grows by 13 more for the wall.
  struct Wall {
    std::uint32_t start, buffer;
  };
  const Wall walls[] = {{0x100, 0x100 + 120 * 7 + 13}, {0x700, 0x700}, {0x751, 0x751}};
  for (const Wall& w : walls) {
    SCOPED_TRACE(hle_test::hex(w.start));
    WallLevel level = standard_level();
    level.lines[0].flags = 0x0004;
    level.textures[0].flags = 0x02;
    WallMemory m = placed(level);
    m.put32(0x03002F00, w.start);
    ASSERT_EQ(hle_test::run(m), 0u);
    EXPECT_EQ(m.get32(0x03002F00), w.buffer);
    EXPECT_EQ(m.get32(0x030024C0), w.buffer == w.start ? 0xFFFFFFFFu : 120u);
  }
}

TEST(VornHlePasses, SeenFlagForAWallOccludedInEveryColumnNotForOneTheProjectionRejects) {
  struct Case {
    const char* name;
    std::int16_t middle;
    std::uint32_t result;
    std::uint16_t line_flags;
  };
  const Case cases[] = {
      {"a middle texture: drawn, though every column is closed", 0, 0, 0x0400},
      {"no middle texture: the occlusion test rejects", -1, 1, 0x0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WallLevel level = two_sided_level();
    level.sides[0].middle = c.middle;
    WallMemory m = placed(level);
    // Closed between rows 80 and 81 in every column; the solid flags stay
    // 0, so the clip stage finds the columns open.
    for (std::uint32_t x = 0; x < 120; ++x) m.put16(kWallClipArray + 2 * x, 0x5051);
    WallMemory before = m;
    EXPECT_EQ(hle_test::run(m), c.result);
    EXPECT_EQ(m.get16(m.line(0) + 8), c.line_flags);
    for (std::uint32_t x = 0; x < 120; ++x) {
      EXPECT_EQ(m.get16(kWallClipArray + 2 * x), 0x5051);
      EXPECT_EQ(m.get8(kWallSolidFlags + x), 0);
    }
    EXPECT_EQ(m.get32(0x0300266C), before.get32(0x0300266C));
  }
}

}  // namespace
