// The scene host of the game layer: the hooks that take the game's 3D view
// over and hand it to the native renderer. For now it holds the three
// settings of the native view, which the PC settings load, save and change,
// and the two calls the frame-start hook of the mouse aim makes, which do
// nothing until the hooks arrive.
#pragma once

#include <cstdint>

namespace vornscenehost {

// The native view's settings, kept in "vorn_pc.ini" with the PC settings.
struct SceneSettings {
  // The native 3D view replaces the game's own picture: 0 or 1.
  std::int32_t native_renderer = 1;
  // Index into the render sizes 100 %, 75 %, 50 %, 33 % and 25 % of the
  // window: 0..4.
  std::int32_t resolution = 0;
  // Field of view in percent of the game's own: 70..140.
  std::int32_t fov = 100;
};

// The one record; it holds its defaults from static initialisation on.
extern SceneSettings g_settings;

}  // namespace vornscenehost

// The address of the scene settings: every reader and writer of the three
// fields goes through it.
vornscenehost::SceneSettings* vorn_scene_settings();

// Called by the frame-start hook every frame.
void vorn_scene_frame_start();
// Whether the game's own menu is up, told by the frame-start hook every
// frame.
void vorn_scene_set_menu_active(bool active);
