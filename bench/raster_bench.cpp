// raster_bench: how many native scanlines per second the rasterizer draws
// for each of the shared test scenes. Prints one line per scene:
//   lines_per_sec=<n> scene=<name>
//
// `raster_bench --frames N [scene ...]` draws exactly N frames of each named
// scene (all of them when none is named) instead of timing: a fixed amount
// of work for an instruction-counting profiler, whose figure does not
// depend on the load of the machine. `--simd avx2` (or `sse`, `sse2`,
// `avx512`) holds the rasterizer's vector paths at that level; the first
// line says which ran: simd=<level>.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame_work_args.h"
#include "gba/memory/oam_memory.h"
#include "gba/raster_scenes.h"
#include "gba/video/gba_ppu_render.h"
#include "platform/platform.h"

namespace {

// The scenes that cover the main paths: text layers with a full OAM, an
// affine layer under both windows and alpha, two rotated layers, a bitmap,
// and the text layers again with a screen overlay and an object focus
// transform installed.
const char* const kBenchScenes[] = {"mode0_layers", "mode1_affine_windows", "mode2_rotated", "mode3_bitmap",
                                    "screen_overlay"};

constexpr uint64_t kMinimumNs = 300'000'000;

// The scene's OAM is held as a machine's bus holds it, and each frame is
// drawn as a machine draws its lines: with the memory's stamp naming the
// bytes, so that the object index is not compared with OAM on every line.
void draw_frame(std::vector<uint8_t>& frame, const gba::scenes::RasterScene& scene, gba::OamMemory& oam) {
  const gba::OamStampScope stamped(oam.data(), oam.stamp());
  for (unsigned line = 0; line < static_cast<unsigned>(gba::kScreenHeight); ++line) {
    gba::render_scanline_impl(frame.data(), line, scene.dispcnt, scene.io.data(), scene.vram.data(),
                              oam.data(), scene.palette.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench_args::parse_frame_work_args(argc, argv, "raster_bench");
  if (!args) return 2;
  const long fixed_frames = args->fixed_frames;
  std::vector<const char*> names = args->names;
  if (names.empty()) names.assign(std::begin(kBenchScenes), std::end(kBenchScenes));

  std::vector<uint8_t> frame(gba::kScreenHeight * gba::kFrameRowBytes);
  for (const char* name : names) {
    const auto scene = gba::scenes::make_scene(name);
    if (!scene) {
      std::fprintf(stderr, "raster_bench: missing scene %s\n", name);
      return 1;
    }
    const gba::scenes::PresentationScope presentation(*scene);
    gba::OamMemory oam;
    oam.assign(0, scene->oam.data(), scene->oam.size());
    if (fixed_frames > 0) {
      for (long f = 0; f < fixed_frames; ++f) draw_frame(frame, *scene, oam);
      std::printf("lines=%ld scene=%s\n", fixed_frames * gba::kScreenHeight, name);
      continue;
    }
    uint64_t lines = 0;
    const uint64_t start = korvane::platform::monotonic_ns();
    uint64_t elapsed = 0;
    do {
      draw_frame(frame, *scene, oam);
      lines += gba::kScreenHeight;
      elapsed = korvane::platform::monotonic_ns() - start;
    } while (elapsed < kMinimumNs);
    const uint64_t per_sec = lines * 1'000'000'000ull / elapsed;
    std::printf("lines_per_sec=%" PRIu64 " scene=%s\n", per_sec, name);
  }
  return 0;
}
