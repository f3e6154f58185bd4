// The demo cartridge in a window, uncapped, for 1,200 presented frames:
// prints the presented frames per second of its bounded_window line, which
// counts rendering, presenting and the audio hand-off on top of emulation.
// Needs a display: xvfb-run -a build/bench/window_fps.
#include <cstdio>
#include <filesystem>

#include "demo_run.h"

int main() {
  const std::filesystem::path work = korvane::bench::make_work_folder("window_fps");
  if (work.empty()) {
    std::fprintf(stderr, "window_fps: cannot create a work folder\n");
    return 1;
  }
  // The dummy audio driver unless the caller chose one: a benchmark should
  // not play sound, nor fail where no sound device exists.
  const auto fps =
      korvane::bench::demo_window_fps(work, "SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}", 1200, "");
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  if (!fps) {
    std::fprintf(stderr, "window_fps: the run failed\n");
    return 1;
  }
  std::printf("demo_window_fps=%s\n", fps->c_str());
  return 0;
}
