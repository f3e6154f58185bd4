// Recording stand-ins of the game layer's calls that the game's debug
// commands make (the PC controls' debug mouse and pointer, the player's
// entity, the scene settings, the debug shot and its camera), linked in the
// place of the game layer by the command tests and the fuzz harness. Each
// call is recorded with the thread it came from; the shot writes no file.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "game/scene_host.h"

namespace vorn_standin {

struct Call {
  // "mouse", "pointer", "player", "settings", "shot" or "view".
  std::string name;
  std::vector<int> args;
  std::string path;
  std::thread::id thread;
};

struct GameLayer {
  std::vector<Call> calls;
  // What the stand-ins answer.
  bool shot_result = false;
  // The shot throws std::runtime_error instead.
  bool shot_throws = false;
  vornscenehost::View view;
  std::uint32_t player = 0;
  vornscenehost::SceneSettings settings;
};

// The one recorder; `reset` puts it back to its start.
GameLayer& game_layer();
void reset();

}  // namespace vorn_standin
