// netplay_presentation: how many frames per second a netplay presentation
// draws of one fixed scene (four text layers, 128 objects, a blend), at the
// console's width and at the widest fixed view. On every live tick of a
// match the local console's video unit, its own line drawing off, hands each
// visible line to the presentation, which swaps its widescreen values in,
// rasterizes the line into its own unit and swaps them out again. Prints one
// line per width:
//   netplay_presentation width=<w> fps=<n>
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "gba/enhance/gba_ws_hooks.h"
#include "gba/raster_scenes.h"
#include "gba/video/gba_ppu.h"
#include "multiplayer/multiplayer_view.h"
#include "platform/platform.h"

namespace {

constexpr std::uint64_t kMinimumNs = 300'000'000;

}  // namespace

int main() {
  const auto scene = gba::scenes::make_scene("mode0_layers");
  if (!scene) {
    std::fprintf(stderr, "netplay_presentation: missing scene mode0_layers\n");
    return 1;
  }
  // The console's whole register file, as a machine hands it over.
  std::vector<std::uint8_t> io(1024);
  std::copy(scene->io.begin(), scene->io.end(), io.begin());

  gba::ws_reset_hooks_for_run(0);
  korvane::GbaNetplayViewPolicy policy;
  policy.wide = 1;
  policy.max_width = 1280;
  for (const std::uint32_t width : {240u, 569u}) {
    auto console = std::make_unique<gba::GbaPpu>();
    console->set_rasterization_enabled(false);
    korvane::GbaNetplayPresentation presentation(policy, false, 1);
    presentation.request_width(width);
    console->observer = &presentation;

    std::uint64_t frames = 0;
    const std::uint64_t start = korvane::platform::monotonic_ns();
    std::uint64_t elapsed = 0;
    do {
      for (std::uint32_t line = 0; line < 160; ++line) {
        console->render_scanline(line, scene->dispcnt, io.data(), scene->vram.data(), scene->oam.data(),
                                 scene->palette.data());
      }
      console->mark_framebuffer_latched();
      ++frames;
      elapsed = korvane::platform::monotonic_ns() - start;
    } while (elapsed < kMinimumNs);
    console->observer = nullptr;

    if (presentation.pixels() == nullptr || presentation.logical_width() != width) {
      std::fprintf(stderr, "netplay_presentation: no %" PRIu32 "-pixel frame was shown\n", width);
      return 1;
    }
    const double fps = static_cast<double>(frames) * 1e9 / static_cast<double>(elapsed);
    std::printf("netplay_presentation width=%" PRIu32 " fps=%.0f\n", width, fps);
  }
  return 0;
}
