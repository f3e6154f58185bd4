// The command line the picture benchmarks share: `--frames N` asks for a
// fixed amount of work (for counting instructions) instead of a timed run,
// `--simd LEVEL` holds the rasterizer and the frame output at or below a
// vector level (avx512, avx2, sse for the SSE paths, or sse2), so the speed
// of each path shows on one processor, and any other word names a case or
// scene to run on its own. The benchmark prints the level that ran first:
//   simd=<level>
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "gba/video/gba_simd.h"

namespace bench_args {

struct FrameWorkArgs {
  // 0 for a timed run.
  long fixed_frames = 0;
  // The cases named on the command line; empty runs every case.
  std::vector<const char*> names;

  bool selected(const char* name) const {
    if (names.empty()) return true;
    for (const char* n : names) {
      if (std::strcmp(n, name) == 0) return true;
    }
    return false;
  }
};

// Nothing (after saying why on stderr) when --frames is not a positive count.
inline std::optional<FrameWorkArgs> parse_frame_work_args(int argc, char** argv, const char* tool) {
  FrameWorkArgs args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      args.fixed_frames = std::strtol(argv[++i], nullptr, 10);
      if (args.fixed_frames <= 0) {
        std::fprintf(stderr, "%s: --frames wants a positive count\n", tool);
        return std::nullopt;
      }
    } else if (std::strcmp(argv[i], "--simd") == 0 && i + 1 < argc) {
      const char* level = argv[++i];
      if (std::strcmp(level, "avx512") == 0) {
        gba::set_simd_ceiling(gba::SimdLevel::Avx512);
      } else if (std::strcmp(level, "avx2") == 0) {
        gba::set_simd_ceiling(gba::SimdLevel::Avx2);
      } else if (std::strcmp(level, "sse") == 0 || std::strcmp(level, "ssse3") == 0) {
        gba::set_simd_ceiling(gba::SimdLevel::Ssse3);
      } else if (std::strcmp(level, "sse2") == 0) {
        gba::set_simd_ceiling(gba::SimdLevel::Sse2);
      } else {
        std::fprintf(stderr, "%s: --simd wants avx512, avx2, sse or sse2, not \"%s\"\n", tool, level);
        return std::nullopt;
      }
    } else {
      args.names.push_back(argv[i]);
    }
  }
  // Said before any figure, so a result is never read without its path.
  std::printf("simd=%s\n", gba::simd_level_name(gba::simd_level()));
  return args;
}

}  // namespace bench_args
