// vornscene_bench: frames per second of the native scene renderer on the
// synthetic grid level with its windows, fences and a hundred things (whole
// frames: walls, planes, sprites and masked walls), at 1920x1080 and
// 3840x2160 with 1, 4 and 16 band threads. Prints one line per case:
//   vornscene width=<w> height=<h> threads=<t> fps=<f> ms_per_frame=<ms>
// The renderer runs at every present at the window's size, so the
// 1920x1080 figure is the one to watch.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "game/scene/vornscene.h"
#include "game/support/vorn_scenes.h"
#include "game/support/vorn_synth.h"

namespace {

constexpr int kWarmUpFrames = 3;
constexpr double kMinimumSeconds = 1.0;
constexpr int kMinimumFrames = 10;

}  // namespace

int main() {
  vornsynth::Image image;
  image.place_level(vornsynth::full_scene());
  const vornscene::Memory memory = image.memory();
  if (!vornscene::in_level(memory)) {
    std::fprintf(stderr, "vornscene_bench: the benchmark level is not a level\n");
    return 1;
  }
  const int sizes[][2] = {{1920, 1080}, {3840, 2160}};
  for (const auto& size : sizes) {
    std::vector<std::uint32_t> out(static_cast<std::size_t>(size[0]) * static_cast<std::size_t>(size[1]));
    for (int threads : {1, 4, 16}) {
      vornscene::Options options;
      options.width = size[0];
      options.height = size[1];
      options.threads = threads;
      options.fov_scale = 1.0f;
      for (int i = 0; i < kWarmUpFrames; ++i) {
        if (!vornscene::render(memory, options, out.data())) {
          std::fprintf(stderr, "vornscene_bench: render failed at %dx%d\n", size[0], size[1]);
          return 1;
        }
      }
      const auto start = std::chrono::steady_clock::now();
      int frames = 0;
      double seconds = 0.0;
      while (frames < kMinimumFrames || seconds < kMinimumSeconds) {
        if (!vornscene::render(memory, options, out.data())) {
          std::fprintf(stderr, "vornscene_bench: render failed at %dx%d\n", size[0], size[1]);
          return 1;
        }
        ++frames;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
      std::printf("vornscene width=%d height=%d threads=%d fps=%.1f ms_per_frame=%.3f\n", size[0], size[1],
                  threads, frames / seconds, 1000.0 * seconds / frames);
      std::fflush(stdout);
    }
  }
  return 0;
}
