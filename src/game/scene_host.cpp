#include "game/scene_host.h"

namespace vornscenehost {

SceneSettings g_settings;

}  // namespace vornscenehost

vornscenehost::SceneSettings* vorn_scene_settings() { return &vornscenehost::g_settings; }

void vorn_scene_frame_start() {}

void vorn_scene_set_menu_active(bool) {}
