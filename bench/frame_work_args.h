// The command line the picture benchmarks share: `--frames N` asks for a
// fixed amount of work (for counting instructions) instead of a timed run,
// and any other word names a case or scene to run on its own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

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
    } else {
      args.names.push_back(argv[i]);
    }
  }
  return args;
}

}  // namespace bench_args
