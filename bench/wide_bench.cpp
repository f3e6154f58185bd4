// wide_bench: how many widened view lines per second the wide renderer draws
// over the busiest shared scene (four text layers, 128 objects, a blend), in
// three views. Prints one line per case:
//   wide_lines_per_sec=<n> case=<name>
// The frame buffer is allocated once; the renderer itself allocates nothing.
//
// `wide_bench --frames N [case ...]` draws exactly N frames of each named
// case (all of them when none is named) instead of timing, for an
// instruction-counting profiler; `--simd avx2` (or `sse`, `sse2`, `avx512`)
// holds the vector paths at that level, and the first line says which ran:
// simd=<level>.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame_work_args.h"
#include "gba/enhance/gba_ws_hooks.h"
#include "gba/raster_scenes.h"
#include "gba/video/gba_ppu_render.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kMinimumNs = 300'000'000;

// The map a widescreen sidecar would serve: every margin cell from VRAM.
int keep_vram_entry(int, int, int, uint16_t*) { return 2; }
int every_object_repeats(int, uint16_t, uint16_t, uint16_t) { return 240; }

struct BenchCase {
  const char* name;
  uint32_t width;
  uint32_t left;
  void (*install)();
};

const BenchCase kCases[] = {
    {"screen_240_no_hooks", 240, 0, [] {}},
    {"view_560_map_provider", 560, 160, [] { g_ws_tilemap_provider = keep_vram_entry; }},
    {"view_1280_periodic_objects", 1280, 520, [] { g_ws_obj_x_period_provider = every_object_repeats; }},
};

void draw_frame(std::vector<uint8_t>& frame, const gba::scenes::RasterScene& scene, const BenchCase& c) {
  for (int line = 0; line < gba::kScreenHeight; ++line) {
    gba::render_scanline_wide_impl(frame.data(), line, scene.dispcnt, scene.io.data(), scene.vram.data(),
                                   scene.oam.data(), scene.palette.data(), c.width, c.left, 0, nullptr,
                                   nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench_args::parse_frame_work_args(argc, argv, "wide_bench");
  if (!args) return 2;
  const long fixed_frames = args->fixed_frames;
  const auto scene = gba::scenes::make_scene("mode0_layers");
  if (!scene) {
    std::fprintf(stderr, "wide_bench: missing scene mode0_layers\n");
    return 1;
  }
  std::vector<uint8_t> frame(std::size_t{gba::kMaxViewColumns} * gba::kScreenHeight * 3);
  for (const BenchCase& c : kCases) {
    if (!args->selected(c.name)) continue;
    gba::ws_reset_hooks_for_run(0);
    c.install();
    if (fixed_frames > 0) {
      for (long f = 0; f < fixed_frames; ++f) draw_frame(frame, *scene, c);
      std::printf("wide_lines=%ld case=%s\n", fixed_frames * gba::kScreenHeight, c.name);
      continue;
    }
    uint64_t lines = 0;
    const uint64_t start = korvane::platform::monotonic_ns();
    uint64_t elapsed = 0;
    do {
      draw_frame(frame, *scene, c);
      lines += gba::kScreenHeight;
      elapsed = korvane::platform::monotonic_ns() - start;
    } while (elapsed < kMinimumNs);
    const uint64_t per_sec = lines * 1'000'000'000ull / elapsed;
    std::printf("wide_lines_per_sec=%" PRIu64 " case=%s\n", per_sec, c.name);
  }
  gba::ws_reset_hooks_for_run(0);
  return 0;
}
