// The main job's headless run of the demo cartridge for 3,000 frames, timed
// by the run itself: prints the guest frames per second of its bounded_run
// line. A headless run has no pacer, so this is as fast as the machine goes.
// The demo runs as the build's translated program, as in the main job.
#include <cstdio>
#include <filesystem>

#include "demo_run.h"

int main() {
  const std::filesystem::path work = korvane::bench::make_work_folder("demo_fps");
  if (work.empty()) {
    std::fprintf(stderr, "demo_fps: cannot create a work folder\n");
    return 1;
  }
  const auto fps = korvane::bench::demo_guest_fps(work, "", 3000, "");
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  if (!fps) {
    std::fprintf(stderr, "demo_fps: the run failed\n");
    return 1;
  }
  std::printf("demo_headless_fps=%s\n", fps->c_str());
  return 0;
}
