// The walk of the BSP tree: which side is visited first, how deep the walk
// goes, how many segs of a subsector are drawn, and which segs are culled.
#include <gtest/gtest.h>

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

TEST(VornSceneWalk, RoomColumnsShowCeilingWallAndFloorInLightRowZero) {
  Scene scene(vornsynth::room_scene());
  const Shot shot = shoot(scene, 64, 48);
  ASSERT_TRUE(shot.ok);
  const std::uint32_t ceiling = colour(scene.image, vornsynth::kCeilingIndex);
  const std::uint32_t wall = colour(scene.image, vornsynth::kWallIndex);
  const std::uint32_t floor = colour(scene.image, vornsynth::kFloorIndex);
  const std::vector<std::uint32_t> expected{ceiling, wall, floor};
  // Every column, the corners included, is ceiling, then wall, then floor.
  for (int x = 0; x < 64; ++x) EXPECT_EQ(shot.runs(x), expected) << "column " << x;
  // The centre column's wall spans the rows the projection gives: the far
  // wall is 512 units away, the ceiling 87 above the eye and the floor 41
  // below it.
  vornscene::Frame frame;
  ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), vornscene_test::options(64, 48), frame));
  const float focal = frame.focal;
  const int cy = static_cast<int>(std::ceil(24.0f - 87.0f * focal / 512.0f - 0.5f));
  const int fy = static_cast<int>(std::ceil(24.0f + 41.0f * focal / 512.0f - 0.5f));
  for (int y = 0; y < 48; ++y) {
    EXPECT_EQ(shot.at(32, y), y < cy ? ceiling : y < fy ? wall : floor) << "row " << y;
  }
}

TEST(VornSceneWalk, CameraOnThePartitionLineVisitsChildBFirst) {
  struct Case {
    std::int32_t camera_x;  // 24.8; the partition is x = 512
    std::uint8_t seen, hidden;
  };
  const Case cases[] = {
      {512 << 8, vornsynth::kFarIndex, vornsynth::kWallIndex},        // d = 0: child B, the far wall
      {(512 << 8) + 1, vornsynth::kWallIndex, vornsynth::kFarIndex},  // d > 0: child A, the near wall
      {(512 << 8) - 1, vornsynth::kFarIndex, vornsynth::kWallIndex},  // d < 0: child B
  };
  for (const Case& c : cases) {
    vornsynth::Level level = vornsynth::order_scene();
    level.camera_x = c.camera_x;
    Scene scene(level);
    const Shot shot = shoot(scene, 64, 48);
    ASSERT_TRUE(shot.ok);
    SCOPED_TRACE(c.camera_x);
    // The first subsector visited closes every column, so the other one
    // draws nothing, however near it is.
    EXPECT_GT(shot.count(colour(scene.image, c.seen)), 64);
    EXPECT_EQ(shot.count(colour(scene.image, c.hidden)), 0);
  }
}

TEST(VornSceneWalk, SegSeenFromBehindDrawsNothingNotEvenPlanes) {
  for (bool reversed : {false, true}) {
    vornsynth::Level level = vornsynth::order_scene();
    // Only child A's wall, across the view at y = 600.
    level.subsectors[1].first_seg = -1;
    if (reversed) std::swap(level.segs[0].v1, level.segs[0].v2);
    Scene scene(level);
    const Shot shot = shoot(scene, 64, 48);
    ASSERT_TRUE(shot.ok);
    if (reversed) {
      EXPECT_EQ(shot.count(kCleared), 64 * 48);
    } else {
      EXPECT_EQ(shot.runs(32), (std::vector<std::uint32_t>{colour(scene.image, vornsynth::kCeilingIndex),
                                                           colour(scene.image, vornsynth::kWallIndex),
                                                           colour(scene.image, vornsynth::kFloorIndex)}));
    }
  }
}

TEST(VornSceneWalk, TreeDeeperThanSixtyFiveNodesLosesItsDeepestSubsector) {
  struct Case {
    int depth;
    bool drawn;
  };
  for (const Case c : {Case{64, true}, Case{65, true}, Case{66, false}, Case{80, false}}) {
    Scene scene(vornsynth::deep_scene(c.depth));
    const Shot shot = shoot(scene, 64, 48);
    ASSERT_TRUE(shot.ok);
    EXPECT_EQ(shot.count(kCleared) == 64 * 48, !c.drawn) << c.depth;
    EXPECT_EQ(shot.count(colour(scene.image, vornsynth::kWallIndex)) > 0, c.drawn) << c.depth;
  }
}

TEST(VornSceneWalk, SubsectorDrawsItsFirstFiveHundredTwelveSegsOnly) {
  const auto render = [](bool shortened) {
    vornsynth::Level level = vornsynth::many_segs_scene();
    // Skipping 99 segs behind the camera brings both walls into the first
    // 512 segs of the list.
    if (shortened) level.segs[0].next = 100;
    Scene scene(level);
    Shot shot = shoot(scene, 64, 48);
    EXPECT_TRUE(shot.ok);
    return std::pair{shot, colour(scene.image, vornsynth::kFarIndex)};
  };
  const auto [full, far] = render(false);
  // The 512th seg is the left wall; the 513th, the right wall, is not drawn.
  EXPECT_GT(full.count_in_column(10, colour(vornsynth::Image{}, vornsynth::kWallIndex)), 0);
  EXPECT_EQ(full.count(far), 0);
  for (int x = 33; x < 64; ++x) EXPECT_EQ(full.count_in_column(x, kCleared), 48) << x;
  const auto [shortened, far2] = render(true);
  EXPECT_GT(shortened.count_in_column(50, far2), 0);
}

TEST(VornSceneWalk, RecordsLinkedIntoLoopsAreWalkedOnce) {
  Scene room(vornsynth::room_scene());
  const Shot reference = shoot(room, 64, 48);
  ASSERT_TRUE(reference.ok);
  struct Case {
    const char* name;
    void (*change)(vornsynth::Level&);
  };
  const Case cases[] = {
      // 60 nodes whose two children are both the next node: 2^60 paths to
      // the room's subsector.
      {"shared children",
       [](vornsynth::Level& l) {
         l.nodes.assign(60, vornsynth::Node{});
         for (int i = 0; i < 60; ++i) {
           vornsynth::Node& n = l.nodes[static_cast<std::size_t>(i)];
           n.nx = 1;
           for (int c = 0; c < 2; ++c) n.child_node[c] = static_cast<std::int16_t>(i + 1 < 60 ? i + 1 : -1);
         }
       }},
      // The last node names the root again as child A, beside the room.
      {"a node loop",
       [](vornsynth::Level& l) {
         l.nodes.push_back(l.nodes[0]);
         l.nodes[0].child_node[0] = 1;
         l.nodes[1].child_node[1] = 0;
       }},
      {"a seg loop", [](vornsynth::Level& l) { l.segs.back().next = 0; }},
  };
  for (const Case& c : cases) {
    vornsynth::Level level = vornsynth::room_scene();
    c.change(level);
    Scene scene(level);
    const Shot shot = shoot(scene, 64, 48);
    ASSERT_TRUE(shot.ok) << c.name;
    EXPECT_TRUE(shot.pixels == reference.pixels) << c.name;
  }
}

TEST(VornSceneWalk, ThingSharedBetweenSubsectorsIsTakenOnce) {
  // Both subsectors name the room's one thing; the camera stands on the
  // partition, so child B (the subsector without segs) comes first and
  // leaves every column open for the room.
  vornsynth::Level level = vornsynth::room_scene();
  vornsynth::Thing thing;
  thing.picture = vornsynth::kSceneSprite;
  thing.x = 512 << 8;
  thing.y = 800 << 8;
  level.things = {thing};
  level.subsectors[0].first_thing = 0;
  level.subsectors[1].first_thing = 0;
  level.nodes[0].x = 512;
  Scene scene(level);
  vornscene::Frame frame;
  ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), vornscene_test::options(64, 48), frame));
  std::vector<std::uint32_t> color(64 * 48);
  std::vector<float> depth(64 * 48);
  frame.color = color.data();
  frame.depth = depth.data();
  vornscene::Band band(frame, 0, 64);
  band.run();
  EXPECT_EQ(band.sprites.size(), 1u);
  EXPECT_EQ(band.open, 0);
}

TEST(VornSceneWalk, UnreadableRecordsEndTheirBranchWithoutFailingTheFrame) {
  struct Case {
    const char* name;
    void (*change)(vornsynth::Level&);
  };
  const Case cases[] = {
      {"root past the node array's memory", [](vornsynth::Level& l) { l.root = 30000; }},
      {"subsector index -5", [](vornsynth::Level& l) { l.nodes[0].child_subsector[0] = -5; }},
      {"first seg far outside memory", [](vornsynth::Level& l) { l.subsectors[0].first_seg = 32000; }},
      {"a seg with a negative side", [](vornsynth::Level& l) { l.segs[0].side = -3; }},
      {"a side with an invalid sector", [](vornsynth::Level& l) { l.sides[0].sector = 7; }},
  };
  for (const Case& c : cases) {
    vornsynth::Level level = vornsynth::room_scene();
    c.change(level);
    Scene scene(level);
    const Shot shot = shoot(scene, 64, 48);
    EXPECT_TRUE(shot.ok) << c.name;
    EXPECT_EQ(shot.count(vornscene_test::kSentinel), 0) << c.name;
  }
}

}  // namespace
