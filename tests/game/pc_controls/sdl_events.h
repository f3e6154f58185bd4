// SDL events as the mouse tests hand them to the event watch or push them
// through SDL's queue.
#pragma once

#include <SDL.h>

#include <cstdint>

namespace vornpc_test {

inline SDL_Event motion(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.xrel = x;
  e.motion.yrel = y;
  return e;
}

inline SDL_Event button(std::uint8_t which, bool down = true) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.button = which;
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  return e;
}

inline SDL_Event wheel(int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.y = y;
  return e;
}

}  // namespace vornpc_test
