// Walls and planes: the pieces of two-sided segs and what they leave open,
// the planes and their pictures, texture rows with their pegging and wrap,
// and values far outside the integers' range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "game/scene/scene_internal.h"
#include "game/support/vorn_scenes.h"
#include "game/support/vorn_synth.h"
#include "scene_fixture.h"

namespace {

using vornscene_test::colour;
using vornscene_test::Scene;
using vornscene_test::shoot;
using vornscene_test::Shot;

constexpr std::uint32_t kCleared = 0xFF000000u;

// Colour index of each frame colour (the synthetic palette's 256 entries are
// all different).
std::map<std::uint32_t, int> index_of_colours(const vornsynth::Image& image) {
  std::map<std::uint32_t, int> m;
  for (int i = 0; i < 256; ++i) m[colour(image, static_cast<std::uint8_t>(i))] = i;
  return m;
}

TEST(VornSceneWalls, WindowColumnShowsThePiecesAndWhatTheyLeaveOpen) {
  using namespace vornsynth;
  enum Name { C1, U, C2, Far, F2, L, F1, Black };
  struct Case {
    const char* name;
    void (*change)(Level&, int seg, int side);
    std::vector<Name> runs;
  };
  const Case cases[] = {
      {"upper and lower pictures", [](Level&, int, int) {}, {C1, U, C2, Far, F2, L, F1}},
      {"no flag bit 0: planes only, the far wall stays visible",
       [](Level& l, int seg, int) { l.segs[static_cast<std::size_t>(seg)].flags = 0x2000; },
       {C1, C2, Far, F2, F1}},
      {"missing upper picture: the rows between the ceilings stay open",
       [](Level& l, int, int side) { l.sides[static_cast<std::size_t>(side)].upper = -1; },
       {C1, C2, Far, F2, L, F1}},
      {"upper picture of width 0 counts as none",
       [](Level& l, int, int side) { l.sides[static_cast<std::size_t>(side)].upper = kTextureNoTable; },
       {C1, C2, Far, F2, L, F1}},
      {"closed back sector closes the columns without pictures",
       [](Level& l, int seg, int) {
         l.sectors[1].floor = l.sectors[1].ceiling = 64 << 8;
         l.segs[static_cast<std::size_t>(seg)].flags = 0x2000;
       },
       {C1, Black, F1}},
      {"without flag bit 13 the window is a one-sided wall without a middle picture",
       [](Level& l, int seg, int) { l.segs[static_cast<std::size_t>(seg)].flags = 0x0001; },
       {C1, Black, F1}},
  };
  for (const Case& c : cases) {
    int seg = 0, side = 0;
    Level level = window_scene(&seg, &side);
    c.change(level, seg, side);
    Scene scene(level);
    const Shot shot = shoot(scene, 160, 120);
    ASSERT_TRUE(shot.ok) << c.name;
    const std::uint32_t colours[] = {colour(scene.image, kCeilingIndex),  colour(scene.image, kUpperIndex),
                                     colour(scene.image, kCeiling2Index), colour(scene.image, kFarIndex),
                                     colour(scene.image, kFloor2Index),   colour(scene.image, kLowerIndex),
                                     colour(scene.image, kFloorIndex),    kCleared};
    std::vector<std::uint32_t> expected;
    for (Name n : c.runs) expected.push_back(colours[n]);
    EXPECT_EQ(shot.runs(80), expected) << c.name;
  }
}

TEST(VornSceneWalls, PlanesTakeTheirFlatOrItsFillOrNothing) {
  using namespace vornsynth;
  struct Case {
    const char* name;
    std::uint16_t floor_picture, ceiling_picture;
    int floor_index, ceiling_index;  // -1: the cleared colour
  };
  const Case cases[] = {
      {"the room", kSceneFloor, kSceneCeiling, kFloorIndex, kCeilingIndex},
      {"no ceiling", kSceneFloor, 0xFFFE, kFloorIndex, -1},
      {"a 64 x 32 flat paints its fill", kFlatShort, kSceneCeiling, 0x2A, kCeilingIndex},
      {"a flat without data paints its fill", kSceneFloor, kFlatNoData, kFloorIndex, 0x33},
      {"a flat index past the last picture has no plane", 5000, kSceneCeiling, -1, kCeilingIndex},
  };
  for (const Case& c : cases) {
    Level level = room_scene();
    level.sectors[0].floor_picture = c.floor_picture;
    level.sectors[0].ceiling_picture = c.ceiling_picture;
    Scene scene(level);
    const Shot shot = shoot(scene, 64, 48);
    ASSERT_TRUE(shot.ok) << c.name;
    const auto expect = [&](int index) {
      return index < 0 ? kCleared : colour(scene.image, static_cast<std::uint8_t>(index));
    };
    EXPECT_EQ(shot.runs(32),
              (std::vector<std::uint32_t>{expect(c.ceiling_index), colour(scene.image, kWallIndex),
                                          expect(c.floor_index)}))
        << c.name;
  }
}

TEST(VornSceneWalls, FlatTexelsStepWithTheMapAndRunAgainstItsYAxis) {
  vornsynth::Level level = vornsynth::room_scene();
  level.sectors[0].floor_picture = vornsynth::kFlatPlain;  // texel i = i & 0xFF
  const auto texel = [&](int dx, int dy) {
    vornsynth::Level l = level;
    l.camera_x += dx << 8;
    l.camera_y += dy << 8;
    Scene scene(l);
    const Shot shot = shoot(scene, 64, 48);
    EXPECT_TRUE(shot.ok);
    return index_of_colours(scene.image).at(shot.at(20, 40));
  };
  const int t = texel(0, 0);
  // Two map units are one texel: a step along x moves one texel column on,
  // a step along y one texel row back.
  EXPECT_EQ(texel(2, 0) & 31, ((t & 31) + 1) & 31);
  EXPECT_EQ(texel(2, 0) >> 5, t >> 5);
  EXPECT_EQ(texel(0, 2) >> 5, ((t >> 5) + 7) & 7);
  EXPECT_EQ(texel(0, 2) & 31, t & 31);
  // A flat repeats every 64 map units.
  EXPECT_EQ(texel(64, 0), t);
  EXPECT_EQ(texel(0, 64), t);
}

// Texture rows of the centre column's wall in a frame where one row is
// about one texel (64 x 640: focal 514, the far wall 512 units away).
std::vector<int> wall_rows(vornsynth::Level level, int picture) {
  level.sides[0].middle = static_cast<std::int16_t>(picture);
  Scene scene(level);
  const Shot shot = shoot(scene, 64, 640);
  EXPECT_TRUE(shot.ok);
  const auto index = index_of_colours(scene.image);
  // The wall lies between the ceiling's rows at the top and the floor's at
  // the bottom (its own colours may equal theirs).
  const std::uint32_t ceiling = colour(scene.image, vornsynth::kCeilingIndex);
  const std::uint32_t floor = colour(scene.image, vornsynth::kFloorIndex);
  int top = 0;
  while (top < 640 && shot.at(32, top) == ceiling) ++top;
  int bottom = 640;
  while (bottom > top && shot.at(32, bottom - 1) == floor) --bottom;
  std::vector<int> rows;
  for (int y = top; y < bottom; ++y) rows.push_back(index.at(shot.at(32, y)));
  return rows;
}

TEST(VornSceneWalls, TallTexturesWrapBySubtractionAndPowersOfTwoByMasking) {
  struct Case {
    int picture;
    int height;
  };
  // kTextureTall is two columns of 96 rows; kSceneRows64 two of 64.
  for (const Case c : {Case{vornsynth::kTextureTall, 96}, Case{vornsynth::kSceneRows64, 64}}) {
    SCOPED_TRACE(c.height);
    const std::vector<int> indices = wall_rows(vornsynth::room_scene(), c.picture);
    ASSERT_GE(indices.size(), 120u);
    // The wall is 128 units high: its rows climb through the picture, wrap
    // once to its first row and climb again.
    int drops = 0;
    int first = indices[0];
    for (std::size_t i = 1; i < indices.size(); ++i) {
      const int step = indices[i] - indices[i - 1];
      if (step < 0) {
        ++drops;
        EXPECT_LE(indices[i], first + 1) << "row " << i;
        EXPECT_GE(indices[i - 1], first + c.height - 3) << "row " << i;
        EXPECT_NEAR(static_cast<double>(i), c.height, 2.0);
      } else {
        EXPECT_LE(step, 1) << "row " << i;
      }
    }
    EXPECT_EQ(drops, 1);
  }
}

TEST(VornSceneWalls, PeggingMovesWhereAPiecesTextureStarts) {
  using namespace vornsynth;
  struct Case {
    const char* name;
    bool upper;  // else the lower piece
    std::uint16_t line_flags, seg_flags;
    int first_row;  // texture row at the piece's first screen row
  };
  // Upper: v offset back ceiling - front ceiling = -32 (64 rows: row 32)
  // unless line flag bit 3 pegs it to the front ceiling. Lower: 0, or
  // front ceiling - back floor = 96 (row 32) with seg flag bit 12.
  const Case cases[] = {
      {"upper, unpegged", true, 0x0000, 0x2001, 32},
      {"upper, pegged to the front ceiling", true, 0x0008, 0x2001, 0},
      {"lower", false, 0x0000, 0x2001, 0},
      {"lower, pegged to the front ceiling", false, 0x0000, 0x3001, 32},
  };
  for (const Case& c : cases) {
    int seg = 0, side = 0;
    Level level = window_scene(&seg, &side);
    Side& s = level.sides[static_cast<std::size_t>(side)];
    s.upper = c.upper ? kSceneRows64 : kSceneLower;
    s.lower = c.upper ? kSceneUpper : kSceneRows64;
    level.segs[static_cast<std::size_t>(seg)].flags = c.seg_flags;
    level.lines[static_cast<std::size_t>(s.line)].flags = c.line_flags;
    Scene scene(level);
    const Shot shot = shoot(scene, 64, 640);
    ASSERT_TRUE(shot.ok) << c.name;
    const auto index = index_of_colours(scene.image);
    int found = -1;
    for (int y = 0; y < 640 && found < 0; ++y) {
      const int i = index.at(shot.at(32, y));
      if (i >= 1 && i <= 64) found = i - 1;
    }
    EXPECT_NEAR(found, c.first_row, 1) << c.name;
  }
}

TEST(VornSceneWalls, OneSidedMiddlePeggedToTheFloorStartsItsRowsThere) {
  vornsynth::Level level = vornsynth::room_scene();
  const int unpegged = wall_rows(level, vornsynth::kTextureTall).front();
  level.lines[0].flags = 0x10;
  // floor - ceiling = -128 rows of a 96-row picture: row 64 at the top.
  const int pegged = wall_rows(level, vornsynth::kTextureTall).front();
  EXPECT_NEAR(pegged - unpegged, 64, 1);
}

TEST(VornSceneWalls, SegCutByTheNearPlaneKeepsItsTextureAlongTheSeg) {
  // A wall along x = -50 from 100 units behind the camera to 1,000 ahead:
  // cut at depth 2, its texture starts 102 texels in, so the texel column
  // of each screen column is the map y it shows plus 100.
  vornsynth::Level level = vornsynth::order_scene();
  level.subsectors[1].first_seg = -1;
  level.nodes[0].x = -1000;
  level.vertices[0] = {-50, -100};
  level.vertices[1] = {-50, 1000};
  level.sides[0].middle = vornsynth::kSceneColumns;
  level.camera_x = 0;
  level.camera_y = 0;
  Scene scene(level);
  const Shot shot = shoot(scene, 160, 120);
  ASSERT_TRUE(shot.ok);
  vornscene::Frame frame;
  ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), vornscene_test::options(160, 120), frame));
  const auto index = index_of_colours(scene.image);
  for (int x : {2, 10, 25, 40, 60}) {
    const float z = -50.0f * frame.focal / (static_cast<float>(x) + 0.5f - frame.center_x);
    const int expected = static_cast<int>(std::floor(z + 100.0f)) % 64;
    const int j = index.at(shot.at(x, 60)) - 1;
    // Within one texel, across the wrap from 63 to 0 too.
    EXPECT_LE(std::min((j - expected + 64) % 64, (expected - j + 64) % 64), 1)
        << "column " << x << " depth " << z;
  }
}

TEST(VornSceneWalls, FarAwayValuesRenderWithoutUndefinedConversions) {
  // A camera 4,000,000 units above the floor, and a wall 4,000,000 units
  // away: the rows, the plane depths next to the horizon and the wall's
  // texture step all lie far outside 32-bit integers.
  {
    Scene scene(vornsynth::room_scene());
    vornscene::Options o = vornscene_test::options(64, 48);
    o.fov_scale = 0.25f;
    o.use_camera = 1;
    o.camera_x = 512.0f;
    o.camera_y = 512.0f;
    o.camera_z = 4000000.0f;
    const Shot shot = shoot(scene.memory(), o);
    EXPECT_TRUE(shot.ok);
    EXPECT_EQ(shot.count(vornscene_test::kSentinel), 0);
  }
  {
    vornsynth::Level level = vornsynth::order_scene();
    level.subsectors[1].first_seg = -1;
    level.vertices[0] = {-32000, 600};
    level.vertices[1] = {32767, 600};
    // As high as the record holds, so that the wall has rows at that depth.
    level.sectors[0].ceiling = 0x7FFFFF00;
    Scene scene(level);
    vornscene::Options o = vornscene_test::options(64, 48);
    o.use_camera = 1;
    o.camera_x = -20000.0f;
    o.camera_y = -4000000.0f;
    o.camera_z = 41.0f;
    const Shot shot = shoot(scene.memory(), o);
    EXPECT_TRUE(shot.ok);
    // The wall is drawn: the conversions ran.
    EXPECT_GT(shot.count(colour(scene.image, vornsynth::kWallIndex)), 0);
  }
}

TEST(VornSceneWalls, SaturatingConversionKeepsValuesInRangeAndClampsTheRest) {
  struct Case {
    double value;
    std::int64_t saturated;
    std::int32_t low;
  };
  const Case cases[] = {
      {0.0, 0, 0},
      {-1.75, -1, -1},
      {2147483647.0, 2147483647, 2147483647},
      {2147483648.0, 2147483648LL, INT32_MIN},
      {6.8e9, 6800000000LL, static_cast<std::int32_t>(static_cast<std::uint32_t>(6800000000ULL))},
      {1e30, INT64_MAX, -1},
      {-1e30, INT64_MIN, 0},
      {std::numeric_limits<double>::infinity(), INT64_MAX, -1},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vornscene::saturate_i64(c.value), c.saturated) << c.value;
    EXPECT_EQ(vornscene::low32(vornscene::saturate_i64(c.value)), c.low) << c.value;
  }
}

}  // namespace
