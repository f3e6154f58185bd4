// libFuzzer harness for the reader of the player's "vorn_pc.ini": each input
// is read from memory by the settings scan, with no settings path, so no
// "config.ini" is looked at and nothing can be written. Afterwards every
// field of both settings records lies in its range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "game/pc_controls.h"
#include "game/scene_host.h"

namespace {

void check(std::int32_t value, std::int32_t min, std::int32_t max) {
  if (value < min || value > max) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vornpc::read_settings_text(std::string_view(reinterpret_cast<const char*>(data), size));
  const vornpc::PcSettings& pc = vornpc::g_settings;
  check(pc.mouse_aim, 0, 1);
  check(pc.mouse_sensitivity, 1, 40);
  check(pc.mouse_invert_y, 0, 1);
  check(pc.wasd, 0, 1);
  check(pc.fullscreen, 0, 2);
  check(pc.filter, 0, 2);
  const vornscenehost::SceneSettings& scene = *vorn_scene_settings();
  check(scene.native_renderer, 0, 1);
  check(scene.resolution, 0, 4);
  check(scene.fov, 70, 140);
  if (!vornpc::g_settings_path.empty()) std::abort();
  return 0;
}
