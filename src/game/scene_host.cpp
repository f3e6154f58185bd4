#include "game/scene_host.h"

namespace vornscenehost {

SceneSettings g_settings;

}  // namespace vornscenehost

vornscenehost::SceneSettings* vorn_scene_settings() { return &vornscenehost::g_settings; }
