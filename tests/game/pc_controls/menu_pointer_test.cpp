// The pointer over the game picture in game pixels, through a scripted SDL:
// the window under the mouse, its size and focus, and the frame info's
// drawable, game rectangle, view and margins; and the menu mouse's own
// mapping onto the native view while that view presents.
#include <gtest/gtest.h>

#include "game/pc_controls.h"
#include "game/pc_controls_menu.h"
#include "game/pc_controls_mouse.h"
#include "game/scene_host.h"
#include "scripted_pointer.h"
#include "support/child_process.h"

namespace {

using korvane::test::in_child;
using menupointer_test::ScriptedPointer;
using menupointer_test::whole_drawable;

struct Pointer {
  bool present;
  float x, y;
};

// The -99 start values and present = true show whether the call writes its outputs: an absent
// pointer has to overwrite all three, the coordinates with 0.
Pointer pointer(const korvane::TouchFrameInfo* info) {
  Pointer p{true, -99.0f, -99.0f};
  p.present = vorn_pc_controls_pointer(info, &p.x, &p.y);
  return p;
}

Pointer menu_pointer(const korvane::TouchFrameInfo* info) {
  Pointer p{true, -99.0f, -99.0f};
  p.present = vornpc::menu_pointer(info, &p.x, &p.y);
  return p;
}

// The scripted SDL is a member, so it outlives its installation: the destructor body puts nullptr
// back before the member is destroyed. Nested scopes would not restore the outer one.
struct SdlScope {
  ScriptedPointer sdl;
  SdlScope() { vornpc::set_sdl_calls(&sdl); }
  ~SdlScope() { vornpc::set_sdl_calls(nullptr); }
};

TEST(MenuPointer, TheMouseIsMappedThroughTheGameRectangleAtThePixelCentre) {
  struct Case {
    const char* what;
    vornpc::MouseWindow window;
    korvane::TouchFrameInfo info;
    float x, y;
  };
  // Mouse (300, 250) has its pixel centre at (300.5, 250.5). Less the rectangle's corner that is
  // (200.5, 200.5), so x = 200.5 x 240 / 800 = 60.15 and y = 200.5 x 160 / 400 = 80.2.
  korvane::TouchFrameInfo boxed = whole_drawable(1000, 500);
  boxed.layout_x = 100;
  boxed.layout_y = 50;
  boxed.layout_width = 800;
  boxed.layout_height = 400;
  // The rectangle now spans the wider view, and the margins come off after scaling: 200.5 x 256 /
  // 800 - 8 = 56.16 and 200.5 x 168 / 400 - 4 = 80.21.
  korvane::TouchFrameInfo margins = boxed;
  margins.view_width = 256;
  margins.view_height = 168;
  margins.left = 8;
  margins.top = 4;
  // A zero width alone drops the rectangle on both axes. The view position becomes 0, leaving just
  // the negated margins, and the pointer still counts as present.
  korvane::TouchFrameInfo no_rectangle = margins;
  no_rectangle.layout_width = 0;
  const Case cases[] = {
      {"high-density drawable", {100, 50, 960, 640, true}, whole_drawable(1920, 1280), 25.125f, 12.625f},
      {"letterboxed rectangle", {300, 250, 1000, 500, true}, boxed, 60.15f, 80.2f},
      {"view margins", {300, 250, 1000, 500, true}, margins, 56.16f, 80.21f},
      {"no game rectangle", {300, 250, 1000, 500, true}, no_rectangle, -8.0f, -4.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SdlScope s;
    s.sdl.window = c.window;
    const Pointer p = pointer(&c.info);
    EXPECT_TRUE(p.present);
    EXPECT_NEAR(p.x, c.x, 1e-3);
    EXPECT_NEAR(p.y, c.y, 1e-3);
  }
}

TEST(MenuPointer, WithoutFocusVideoOrSizesThePointerIsAbsent) {
  struct Case {
    const char* what;
    void (*change)(ScriptedPointer&, korvane::TouchFrameInfo&);
  };
  const Case cases[] = {
      {"no keyboard focus",
       [](ScriptedPointer& s, korvane::TouchFrameInfo&) { s.window.keyboard_focus = false; }},
      {"no mouse focus", [](ScriptedPointer& s, korvane::TouchFrameInfo&) { s.mouse_focus = false; }},
      {"no video", [](ScriptedPointer& s, korvane::TouchFrameInfo&) { s.video = false; }},
      {"no window size", [](ScriptedPointer& s, korvane::TouchFrameInfo&) { s.window.height = 0; }},
      {"no drawable", [](ScriptedPointer&, korvane::TouchFrameInfo& i) { i.drawable_width = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SdlScope s;
    // Built anew for each case, because the change may edit it and must not leak into the next
    // one.
    korvane::TouchFrameInfo info = whole_drawable(1920, 1280);
    c.change(s.sdl, info);
    const Pointer p = pointer(&info);
    EXPECT_FALSE(p.present);
    EXPECT_EQ(p.x, 0.0f);
    EXPECT_EQ(p.y, 0.0f);
  }
  SdlScope s;
  EXPECT_FALSE(pointer(nullptr).present) << "no frame info";
}

TEST(MenuPointer, ADebugPointerWinsOverSdlAndTheNativeView) {
  in_child([] {
    SdlScope s;
    // Without keyboard focus SDL's own pointer would be absent, so a present result can come only
    // from the debug pointer. Its 7 and -9 are already game pixels and pass through unmapped.
    s.sdl.window.keyboard_focus = false;
    vorn_pc_controls_debug_pointer(7, -9, 0, 0, 0);
    const korvane::TouchFrameInfo info = whole_drawable(2560, 1280);
    Pointer p = pointer(&info);
    EXPECT_TRUE(p.present);
    EXPECT_EQ(p.x, 7.0f);
    EXPECT_EQ(p.y, -9.0f);
    // The present has to be counted before the input frame, which is where the menu mouse notices
    // it.
    vornscenehost::g_native_presents.fetch_add(1);
    vornpc::input_frame(&info);
    p = menu_pointer(&info);
    EXPECT_TRUE(p.present);
    EXPECT_EQ(p.x, 7.0f);
    EXPECT_EQ(p.y, -9.0f);
  });
}

TEST(MenuPointer, WhileTheNativeViewPresentsTheMenuMouseMapsOntoItsGameArea) {
  // The present counter and the menu mouse's state are process-wide, hence the child process.
  in_child([] {
    SdlScope s;
    s.sdl.window = {100, 50, 1280, 640, true};
    const korvane::TouchFrameInfo info = whole_drawable(2560, 1280);
    // Through the game rectangle: (201 x 240 / 2560, 101 x 160 / 1280).
    constexpr float kRectX = 18.84375f, kRectY = 12.625f;
    // No present has happened yet, so this frame leaves the menu mouse on the game rectangle.
    vornpc::input_frame(&info);
    Pointer p = menu_pointer(&info);
    EXPECT_FLOAT_EQ(p.x, kRectX);
    EXPECT_FLOAT_EQ(p.y, kRectY);

    // A native present: the 240 x 160 area fills the drawable height
    // (s = 8) and is centred, so its left edge is at 320.
    vornscenehost::g_native_presents.fetch_add(1);
    // One present lasts for several input frames, so a short gap between presents does not flip
    // the mapping.
    for (int frame = 0; frame < 4; ++frame) {
      SCOPED_TRACE(frame);
      vornpc::input_frame(&info);
      p = menu_pointer(&info);
      EXPECT_TRUE(p.present);
      // (201 - 320) / 8 = -14.875: left of the area is negative, not clamped. Since the area fills
      // the height, y is 101 / 8 = 12.625 in both mappings and only x tells them apart.
      EXPECT_FLOAT_EQ(p.x, -14.875f);
      EXPECT_FLOAT_EQ(p.y, 12.625f);
      // The PC menu's pointer always goes through the game rectangle.
      const Pointer plain = pointer(&info);
      EXPECT_FLOAT_EQ(plain.x, kRectX);
    }
    // The fifth input frame since the present uses up the last count, and the mapping falls back
    // to the rectangle.
    EXPECT_EQ(vornpc::g_menu_mouse.native_frames_left, 1);
    vornpc::input_frame(&info);
    EXPECT_EQ(vornpc::g_menu_mouse.native_frames_left, 0);
    p = menu_pointer(&info);
    EXPECT_FLOAT_EQ(p.x, kRectX);
    EXPECT_FLOAT_EQ(p.y, kRectY);
  });
}

}  // namespace
