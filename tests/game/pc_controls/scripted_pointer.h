// A scripted SDL for the pointer over the game picture: the window under
// the mouse with its size, the mouse in it and whether it also has the
// keyboard, a clock the test moves, and the event watch the controls add,
// which the test feeds with clicks.
#pragma once

#include <SDL.h>

#include <cstdint>

#include "app/run_options.h"
#include "game/pc_controls.h"
#include "sdl_events.h"

namespace menupointer_test {

class ScriptedPointer final : public vornpc::SdlCalls {
 public:
  bool video = true;
  bool mouse_focus = true;
  vornpc::MouseWindow window{100, 50, 960, 640, true};
  std::uint32_t clock = 5000;
  vornpc::SdlEventWatch watch = nullptr;
  void* watch_data = nullptr;

  bool video_initialised() override { return video; }
  bool focused_window_flags(std::uint32_t* flags) override {
    *flags = 0;
    return window.keyboard_focus;
  }
  const std::uint8_t* keyboard_state(int* count) override {
    *count = 0;
    return nullptr;
  }
  std::uint32_t mouse_buttons() override { return 0; }
  bool relative_mode() override { return false; }
  bool set_relative_mode(bool) override { return false; }
  void add_event_watch(vornpc::SdlEventWatch w, void* data) override {
    watch = w;
    watch_data = data;
  }
  bool mouse_window(vornpc::MouseWindow* out) override {
    if (!mouse_focus) return false;
    *out = window;
    return true;
  }
  std::uint32_t now_ms() override { return clock; }

  // Hands an event to the watch, as SDL does when it is pushed.
  void send(SDL_Event e) {
    if (watch != nullptr) watch(watch_data, &e);
  }
};

// The frame info of a game rectangle that fills the whole drawable, with a
// 240 x 160 view and no margins.
inline korvane::TouchFrameInfo whole_drawable(int width, int height) {
  korvane::TouchFrameInfo info{};
  info.view_width = 240;
  info.view_height = 160;
  info.drawable_width = width;
  info.drawable_height = height;
  info.layout_width = width;
  info.layout_height = height;
  return info;
}

}  // namespace menupointer_test
