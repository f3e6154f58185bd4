#include "debug/vorn_debug_standins.h"

#include <stdexcept>

#include "game/pc_controls.h"
#include "game/scene_host.h"

namespace vorn_standin {

GameLayer& game_layer() {
  static GameLayer layer;
  return layer;
}

// Assigns in place, so references from game_layer() stay valid while calls and preset answers are
// dropped.
void reset() { game_layer() = GameLayer{}; }

namespace {

// Takes no lock, so calls from different threads must not overlap.
void record(const char* name, std::vector<int> args, std::string path = {}) {
  game_layer().calls.push_back(Call{name, std::move(args), std::move(path), std::this_thread::get_id()});
}

}  // namespace

}  // namespace vorn_standin

using vorn_standin::game_layer;
using vorn_standin::record;

void vorn_pc_controls_debug_mouse(int dx, int dy) { record("mouse", {dx, dy}); }

void vorn_pc_controls_debug_pointer(int x, int y, int left, int right, int wheel) {
  record("pointer", {x, y, left, right, wheel});
}

std::uint32_t vorn_pc_controls_player_entity() {
  record("player", {});
  return game_layer().player;
}

// Points into the recorder itself, so a caller's change lasts until reset.
vornscenehost::SceneSettings* vorn_scene_settings() {
  record("settings", {});
  return &game_layer().settings;
}

bool vorn_scene_debug_shot(const char* path, int width, int height) {
  // Recorded before the throw, so a failing shot still shows in the calls.
  record("shot", {width, height}, path != nullptr ? path : "");
  if (game_layer().shot_throws) throw std::runtime_error("shot failed");
  return game_layer().shot_result;
}

vornscenehost::View vorn_scene_debug_view() {
  record("view", {});
  return game_layer().view;
}
