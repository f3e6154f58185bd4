// ppu_bench: whole frames per second of the video unit, driven the way the
// device scheduler drives it (tick by the distance to the next event, draw
// each visible line at its H-blank, latch at V-blank), over the mode-0 scene
// with a full set of objects. Prints one line per case:
//   frames_per_sec=<n> case=<name>
//
// `ppu_bench --frames N [case ...]` runs exactly N frames of each named case
// (all of them when none is named) instead of timing, for an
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
#include "gba/raster_scenes.h"
#include "gba/video/gba_ppu.h"
#include "platform/platform.h"

namespace {

struct BenchCase {
  const char* name;
  std::uint32_t left, right;
};

const BenchCase kCases[] = {{"native", 0, 0}, {"side_margins_40", 40, 40}};

constexpr std::uint64_t kMinimumNs = 500'000'000;

void run_frame(gba::GbaPpu& ppu, const gba::scenes::RasterScene& s) {
  for (;;) {
    const std::uint32_t ev = ppu.tick(ppu.cycles_until_next_event(), 0);
    if ((ev & gba::GbaPpu::kEventHblank) && ppu.vcount < 160) {
      ppu.render_scanline(ppu.vcount, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(), s.palette.data());
    }
    if (ev & gba::GbaPpu::kEventVblank) {
      ppu.mark_framebuffer_latched();
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench_args::parse_frame_work_args(argc, argv, "ppu_bench");
  if (!args) return 2;
  const long fixed_frames = args->fixed_frames;
  const auto scene = gba::scenes::make_scene("mode0_layers");
  if (!scene) {
    std::fprintf(stderr, "ppu_bench: missing scene mode0_layers\n");
    return 1;
  }
  for (const BenchCase& c : kCases) {
    if (!args->selected(c.name)) continue;
    gba::GbaPpu ppu;
    ppu.set_view_margins(c.left, c.right, 0, 0);
    run_frame(ppu, *scene);  // warm the caches
    if (fixed_frames > 0) {
      for (long f = 0; f < fixed_frames; ++f) run_frame(ppu, *scene);
      std::printf("frames=%ld case=%s\n", fixed_frames, c.name);
      continue;
    }
    std::uint64_t frames = 0;
    const std::uint64_t start = korvane::platform::monotonic_ns();
    std::uint64_t elapsed = 0;
    do {
      run_frame(ppu, *scene);
      ++frames;
      elapsed = korvane::platform::monotonic_ns() - start;
    } while (elapsed < kMinimumNs);
    std::printf("frames_per_sec=%" PRIu64 " case=%s\n",
                static_cast<std::uint64_t>(frames * 1'000'000'000ull / elapsed), c.name);
  }
  return 0;
}
