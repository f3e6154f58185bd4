// The shared scenes: every name builds, and each shows the pixels its
// description picks out.
#include "gba/raster_scenes.h"

#include <gtest/gtest.h>

namespace {

using gba::scenes::bgr;
using gba::scenes::make_scene;
using gba::scenes::rgb_of;

TEST(RasterScenes, EveryListedNameBuildsAndOthersDoNot) {
  const auto names = gba::scenes::scene_names();
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) EXPECT_TRUE(make_scene(name).has_value()) << name;
  EXPECT_FALSE(make_scene("no_such_scene").has_value());
}

TEST(RasterScenes, PickedPixels) {
  struct Case {
    const char* scene;
    unsigned x, line;
    uint16_t expected;
  };
  const Case cases[] = {
      {"mode0_layers", 0, 17, bgr(0, 8, 0)},     // BG1 over BG2 and BG3, between object rows
      {"mode0_layers", 0, 80, bgr(7, 31, 16)},   // object 64, priority 0, in front of BG0
      {"mode0_layers", 16, 80, bgr(25, 28, 6)},  // BG0 blended 10:6 over object 65 behind it
      {"mode1_affine_windows", 10, 10, bgr(4, 4, 4)},
      {"mode1_affine_windows", 56, 40, bgr(16, 8, 12)},
      {"mode2_rotated", 230, 150, bgr(10, 20, 10)},
      {"mode3_bitmap", 239, 159, bgr(31, 31, 14)},
      {"mode3_bitmap", 110, 70, bgr(31, 31, 31)},
      {"mode4_affine_objects", 33, 0, bgr(18, 25, 15)},
      {"mode5_darken_window", 239, 5, bgr(12, 0, 6)},
      {"mode0_object_window", 8, 0, bgr(28, 3, 16)},
      {"mode2_windows_objects", 235, 5, bgr(14, 14, 3)},
  };
  for (const Case& c : cases) {
    const auto scene = make_scene(c.scene);
    ASSERT_TRUE(scene.has_value()) << c.scene;
    EXPECT_EQ(scene->pixel(c.x, c.line), rgb_of(c.expected)) << c.scene << " at " << c.x << "," << c.line;
  }
}

}  // namespace
