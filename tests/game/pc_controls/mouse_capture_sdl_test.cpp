// The mouse capture's event watch under SDL itself: the default SDL calls, a
// real window under a private X server, and events pushed through SDL's own
// queue, which calls the watch on the pushing thread.
#include <SDL.h>
#include <gtest/gtest.h>

#include "game/pc_controls.h"
#include "game/pc_controls_mouse.h"
#include "sdl_events.h"

namespace {

// Claims every input frame, as the PC menu's overlay does while it is open,
// so the game-menu mouse does not take the counts the test peeks at.
bool claim(const korvane::TouchFrameInfo*, std::uint16_t*) { return true; }

void push(const SDL_Event& event) {
  SDL_Event copy = event;
  // The frame before keeps the last input frame live for the event.
  vornpc::input_frame(nullptr);
  ASSERT_EQ(SDL_PushEvent(&copy), 1) << SDL_GetError();
}

using vornpc_test::button;
using vornpc_test::wheel;

TEST(MouseCaptureSdl, PushedClicksAndWheelStepsCountOnceThroughTheWatch) {
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Window* window = SDL_CreateWindow("mouse capture", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                        320, 240, SDL_WINDOW_SHOWN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  vorn_pc_controls_set_overlay_input(claim);
  // Many input frames, one watch: a second one would count every event twice.
  for (int i = 0; i < 10; ++i) {
    vornpc::input_frame(nullptr);
    SDL_PumpEvents();
  }
  int left = -1, right = -1, steps = -1;
  vorn_pc_controls_peek_mouse(&left, &right, &steps);
  EXPECT_EQ(left + right + steps, 0);

  push(button(SDL_BUTTON_LEFT, true));
  vorn_pc_controls_peek_mouse(&left, &right, &steps);
  EXPECT_EQ(left, 1);
  push(button(SDL_BUTTON_LEFT, false));
  push(button(SDL_BUTTON_RIGHT, true));
  vorn_pc_controls_peek_mouse(&left, &right, &steps);
  EXPECT_EQ(left, 1) << "a button release is no click";
  EXPECT_EQ(right, 1);
  push(wheel(2));
  vorn_pc_controls_peek_mouse(&left, &right, &steps);
  EXPECT_EQ(steps, 1);
  push(wheel(0));
  vorn_pc_controls_peek_mouse(&left, &right, &steps);
  EXPECT_EQ(steps, 1);
  EXPECT_FALSE(vornpc::g_captured.load()) << "outside gameplay the mouse stays free";
  EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);

  vorn_pc_controls_set_overlay_input(nullptr);
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
