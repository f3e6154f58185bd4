// A view exactly the size of the screen: the wide renderer must give the
// native renderer's row, byte for byte, for every shared scene and line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gba/raster_scenes.h"
#include "wide_test_support.h"

namespace {

using namespace korvane::test;

class WideEquivalence : public WideHooksFixture {};

void expect_every_line_native(const std::string& name) {
  const auto scene = gba::scenes::make_scene(name);
  ASSERT_TRUE(scene.has_value()) << name;
  // A scene shown through the foreign-presentation hooks is not the
  // console's own picture; those scenes have their own tests.
  if (scene->has_presentation()) return;
  for (int line = 0; line < gba::kScreenHeight; ++line) {
    const WideRow row = render_wide(*scene, line, 240, 0);
    ASSERT_EQ(row.bytes, scene->render_line(static_cast<unsigned>(line))) << name << " line " << line;
    ASSERT_TRUE(row.native_ok) << name << " line " << line;
  }
}

TEST_F(WideEquivalence, EveryLineOfEverySceneMatchesTheNativeRenderer) {
  const std::vector<std::string> names = gba::scenes::scene_names();
  ASSERT_GE(names.size(), 8u);
  for (const std::string& name : names) expect_every_line_native(name);
}

// Hooks that only act where a 240-wide view has nothing (margin columns,
// margin lines, views wider than the screen) leave every line native.
TEST_F(WideEquivalence, HooksThatOnlyReachTheMarginsLeaveScreenSizedLinesNative) {
  install_tilemap([](int, int, int, std::uint16_t*) { return 1; });
  install_window_x([](int x, int, int* wx) {
    *wx = x + 100;
    return 1;
  });
  install_obj_window_x([](int, int, int* wx) {
    *wx = 0;
    return 1;
  });
  static const gba::WsMarginObjPixel run[8] = {};
  install_margin([](int, int* first_x, int* count) {
    *first_x = -8;
    *count = 8;
    return run;
  });
  install_period([](int) { return 240; });
  g_ws_pillarbox_left = 1;
  g_ws_pillarbox_right = 1;
  g_ws_obj_native_clip = 1;
  for (const std::string& name : gba::scenes::scene_names()) expect_every_line_native(name);
  EXPECT_TRUE(providers().window_x_calls.empty()) << "the window-x provider is for wider views only";
  EXPECT_TRUE(providers().obj_window_x_calls.empty());
  EXPECT_TRUE(providers().tilemap_calls.empty()) << "no position outside the screen was sampled";
}

}  // namespace
