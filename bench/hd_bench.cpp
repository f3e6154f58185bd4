// hd_bench: how many console lines per second the video unit composes into
// a high-resolution frame over the rotated and magnified scene, BG2 redrawn
// on every line, at three scales with bilinear filtering off and on. Prints
// one line per case:
//   hd_lines_per_sec=<n> scale=<s> filter=<0|1>
// The frame is built and sized once per case; composing a line allocates
// nothing.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "gba/enhance/gba_ws_hooks.h"
#include "gba/raster_scenes.h"
#include "gba/video/gba_ppu.h"
#include "gba/video/gba_ppu_render.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kMinimumNs = 300'000'000;

bool every_affine_line(int, int) { return true; }

}  // namespace

int main() {
  const auto scene = gba::scenes::make_scene("hd_rotzoom");
  if (!scene) {
    std::fprintf(stderr, "hd_bench: missing scene hd_rotzoom\n");
    return 1;
  }
  for (uint32_t scale : {2u, 4u, 8u}) {
    for (int filter : {0, 1}) {
      gba::ws_reset_hooks_for_run(filter);
      gba::GbaPpu ppu;
      ppu.set_internal_resolution(scale, every_affine_line);
      uint64_t lines = 0;
      const uint64_t start = korvane::platform::monotonic_ns();
      uint64_t elapsed = 0;
      do {
        for (uint32_t line = 0; line < static_cast<uint32_t>(gba::kScreenHeight); ++line) {
          ppu.render_scanline(line, scene->dispcnt, scene->io.data(), scene->vram.data(), scene->oam.data(),
                              scene->palette.data());
        }
        ppu.mark_framebuffer_latched();
        lines += gba::kScreenHeight;
        elapsed = korvane::platform::monotonic_ns() - start;
      } while (elapsed < kMinimumNs);
      std::printf("hd_lines_per_sec=%.0f scale=%u filter=%d\n", static_cast<double>(lines) * 1e9 / elapsed,
                  scale, filter);
    }
  }
  gba::ws_reset_hooks_for_run(0);
  return 0;
}
