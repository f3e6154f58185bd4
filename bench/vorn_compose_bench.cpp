// vorn_compose_bench: whole compositions of the game's native view (the
// renderer on the synthetic grid level, the mode-4 page over it, the
// brightness fade and 128 sprites, half of them HUD) at 1920x1080 and
// 3840x2160. Prints one line per size:
//   compose width=<w> height=<h> fps=<f> ms_per_frame=<ms>
// Composition runs at every present at the window's size, so this is the
// figure to watch.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "game/scene_host.h"
#include "game/support/vorn_scenes.h"
#include "game/support/vorn_synth.h"
#include "runtime/console.h"

namespace {

constexpr int kWarmUpFrames = 3;
constexpr double kMinimumSeconds = 1.0;
constexpr int kMinimumFrames = 10;

}  // namespace

int main() {
  namespace host = vornscenehost;
  vornsynth::Image image;
  const vornsynth::Level level = vornsynth::full_scene();
  image.place_level(level);
  korvane::Console console;
  image.load_into(console.machine());
  gba::GbaBus& bus = console.bus();

  vornsynth::ScreenIo io;
  io.bldcnt = 0x00C4;  // a brightness decrease over BG 2
  io.bldy = 4;
  vornsynth::set_screen_io(bus, io);
  // The page on screen: empty but for a status strip along the bottom.
  vornsynth::fill_page(bus, 0, 0);
  std::fill_n(bus.vram.begin() + 240 * 144, 240 * 16, std::uint8_t{0x30});
  for (int i = 0; i < 8; ++i) std::fill_n(bus.vram.begin() + 240 * (146 + i) + 20 + 24 * i, 12, 0x40 + i);
  vornsynth::fill_obj_tiles(bus, 512, 256, false, 3);
  for (int e = 0; e < 128; ++e) {
    vornsynth::ObjSprite s;
    s.size = 1;
    s.tile = 512 + 4 * (e % 64);
    s.x = (e * 37) % 224;
    s.y = e % 2 == 0 ? (e * 5) % 30 : 48 + (e * 11) % 96;  // HUD and game area by turns
    s.priority = e % 4;
    s.affine = e % 8 == 0;
    vornsynth::put_sprite(bus, e, s);
  }
  vornsynth::put_affine(bus, 0, 200, 60, -60, 200);

  host::g_state.drawn[0] = 1;
  host::g_state.camera_valid = 1;
  host::g_state.x = static_cast<float>(level.camera_x / 256.0);
  host::g_state.y = static_cast<float>(level.camera_y / 256.0);
  host::g_state.z = static_cast<float>(level.camera_z / 256.0);
  host::g_state.angle = level.camera_angle;

  const int sizes[][2] = {{1920, 1080}, {3840, 2160}};
  for (const auto& size : sizes) {
    for (int i = 0; i < kWarmUpFrames; ++i) {
      if (!host::compose(size[0], size[1], &bus, true)) {
        std::fprintf(stderr, "vorn_compose_bench: composition failed at %dx%d\n", size[0], size[1]);
        return 1;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    int frames = 0;
    double seconds = 0.0;
    while (frames < kMinimumFrames || seconds < kMinimumSeconds) {
      if (!host::compose(size[0], size[1], &bus, true)) {
        std::fprintf(stderr, "vorn_compose_bench: composition failed at %dx%d\n", size[0], size[1]);
        return 1;
      }
      ++frames;
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::printf("compose width=%d height=%d fps=%.1f ms_per_frame=%.3f\n", size[0], size[1], frames / seconds,
                1000.0 * seconds / frames);
    std::fflush(stdout);
  }
  return 0;
}
