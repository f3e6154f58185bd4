// One cartridge through its translated program against the forced reference
// interpreter, both headless and uncapped runs of build/korvane as children
// (the run reads its switches once), for translated_fps and raycast_fps.
//
// The translated run is strict, so a dispatch miss stops it rather than let
// the interpreter time part of it. By default each engine runs long enough
// to last about a second or more, its frame count taken from a first short
// run, so that a difference of a fifth is not lost in the noise; --frames N
// gives both a fixed count instead. With --runs R the two engines take turns
// R times and the medians are printed. Prints
//   <name> translated_frames=N interpreted_frames=M runs=R translated_fps=...
//       interpreted_fps=... speedup=...
//   <name> guest_insns_per_frame=... translated_advances_per_frame=...
//       translated_slices_per_frame=... translated_event_slices_per_frame=...
//       interpreted_advances_per_frame=... interpreted_slices_per_frame=...
//       interpreted_event_slices_per_frame=...
// where the second line (on one line) holds the figures that do not depend
// on the host: the guest instructions of a frame (counted by the
// interpreter), and the device advances, slices and slices that ended with
// an event of a frame in each engine.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "demo_run.h"

namespace korvane::bench {

inline int compare_engines(const char* tool, const char* name, const char* config, int argc, char** argv) {
  constexpr int kFirstFrames = 600;
  constexpr double kMinimumSeconds = 1.0;
  int fixed_frames = 0;
  int runs = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      fixed_frames = std::atoi(argv[++i]);
      if (fixed_frames <= 0) {
        std::fprintf(stderr, "%s: --frames wants a positive count\n", tool);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
      if (runs <= 0 || runs > 100) {
        std::fprintf(stderr, "%s: --runs wants a count from 1 to 100\n", tool);
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--frames N] [--runs R]\n", tool);
      return 2;
    }
  }
  const std::filesystem::path work = make_work_folder(tool);
  if (work.empty()) {
    std::fprintf(stderr, "%s: cannot create a work folder\n", tool);
    return 1;
  }
  struct Engine {
    const char* label;
    const char* environment;
    int frames = 0;
    std::vector<double> fps;
    std::optional<FixtureRun> last;
  };
  Engine engines[2] = {{"translated", "KORVANE_STRICT_STATIC=1", 0, {}, std::nullopt},
                       {"interpreted", "KORVANE_FORCE_INTERP=1", 0, {}, std::nullopt}};
  int code = 0;
  for (Engine& e : engines) {
    const std::optional<int> frames =
        fixed_frames > 0 ? std::optional<int>(fixed_frames)
                         : frames_for_seconds(work, config, e.environment, kFirstFrames, kMinimumSeconds);
    if (!frames) {
      std::fprintf(stderr, "%s: the %s run failed\n", tool, e.label);
      code = 1;
      break;
    }
    e.frames = *frames;
  }
  for (int r = 0; r < runs && code == 0; ++r) {
    for (Engine& e : engines) {
      e.last = fixture_run(work, config, e.environment, e.frames);
      if (!e.last) {
        std::fprintf(stderr, "%s: the %s run failed\n", tool, e.label);
        code = 1;
        break;
      }
      e.fps.push_back(e.last->fps());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  if (code != 0) return code;

  const Engine& t = engines[0];
  const Engine& i = engines[1];
  const double translated = median_of(t.fps);
  const double interpreted = median_of(i.fps);
  std::printf(
      "%s translated_frames=%d interpreted_frames=%d runs=%d translated_fps=%.3f interpreted_fps=%.3f "
      "speedup=%.2f\n",
      name, t.frames, i.frames, runs, translated, interpreted, translated / interpreted);
  std::printf(
      "%s guest_insns_per_frame=%.0f translated_advances_per_frame=%.1f translated_slices_per_frame=%.1f "
      "translated_event_slices_per_frame=%.1f interpreted_advances_per_frame=%.1f "
      "interpreted_slices_per_frame=%.1f interpreted_event_slices_per_frame=%.1f\n",
      name, i.last->per_frame("interpreted_insns"), t.last->per_frame("device_advances"),
      t.last->per_frame("device_slices"), t.last->per_frame("device_event_slices"),
      i.last->per_frame("device_advances"), i.last->per_frame("device_slices"),
      i.last->per_frame("device_event_slices"));
  return 0;
}

}  // namespace korvane::bench
