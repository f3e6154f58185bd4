// The pointer over the game picture through SDL itself: a real window under
// a private X server, the mouse warped into it, and the default SDL calls of
// the controls.
#include <SDL.h>
#include <gtest/gtest.h>

#include "game/pc_controls.h"
#include "scripted_pointer.h"

namespace {

TEST(MenuPointerSdl, AWarpedMouseIsReportedForTheWindowsRealDrawable) {
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Window* window =
      SDL_CreateWindow("menu pointer", 0, 0, 960, 640, SDL_WINDOW_SHOWN | SDL_WINDOW_ALLOW_HIGHDPI);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
  ASSERT_NE(renderer, nullptr) << SDL_GetError();
  SDL_RaiseWindow(window);
  SDL_SetWindowInputFocus(window);
  SDL_WarpMouseInWindow(window, 100, 50);
  // The X server answers the focus and the warp with events; the frames
  // wait for them, within a fixed limit.
  for (int i = 0; i < 200; ++i) {
    SDL_PumpEvents();
    int mx = -1, my = -1;
    SDL_GetMouseState(&mx, &my);
    if (SDL_GetKeyboardFocus() == window && SDL_GetMouseFocus() == window && mx == 100 && my == 50) break;
    SDL_Delay(10);
    if (i % 20 == 19) {
      SDL_SetWindowInputFocus(window);
      SDL_WarpMouseInWindow(window, 100, 50);
    }
  }
  ASSERT_EQ(SDL_GetKeyboardFocus(), window);
  ASSERT_EQ(SDL_GetMouseFocus(), window);

  int width = 0, height = 0, drawable_width = 0, drawable_height = 0;
  SDL_GetWindowSize(window, &width, &height);
  SDL_GetRendererOutputSize(renderer, &drawable_width, &drawable_height);
  ASSERT_EQ(width, 960);
  ASSERT_EQ(height, 640);
  ASSERT_GT(drawable_width, 0);
  korvane::TouchFrameInfo info = menupointer_test::whole_drawable(drawable_width, drawable_height);
  float x = -1.0f, y = -1.0f;
  EXPECT_TRUE(vorn_pc_controls_pointer(&info, &x, &y));
  // The pixel centre under the mouse, through the drawable, onto the view.
  const double dx = 100.5 * drawable_width / 960.0;
  const double dy = 50.5 * drawable_height / 640.0;
  EXPECT_NEAR(x, dx * 240.0 / drawable_width, 1e-4);
  EXPECT_NEAR(y, dy * 160.0 / drawable_height, 1e-4);
  EXPECT_NEAR(x, 25.125, 1e-4) << "100.5 x 240 / 960";
  EXPECT_NEAR(y, 12.625, 1e-4) << "50.5 x 160 / 640";

  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
