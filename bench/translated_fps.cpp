// The demo cartridge headless and uncapped for 600 frames, once through its
// translated program and once with the reference interpreter forced, each
// timed by the run itself (the guest_fps of its bounded_run line):
//   demo frames=600 translated_fps=... interpreted_fps=... speedup=...
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "demo_run.h"

namespace {

constexpr int kFrames = 600;

std::optional<double> fps_of(const std::filesystem::path& work, const char* environment) {
  const auto text = korvane::bench::demo_guest_fps(work, environment, kFrames, "--uncapped");
  if (!text) return std::nullopt;
  const double fps = std::strtod(text->c_str(), nullptr);
  if (fps <= 0) return std::nullopt;
  return fps;
}

}  // namespace

int main() {
  const std::filesystem::path work = korvane::bench::make_work_folder("translated_fps");
  if (work.empty()) {
    std::fprintf(stderr, "translated_fps: cannot create a work folder\n");
    return 1;
  }
  // Strict: a dispatch miss would stop the translated run rather than let the
  // interpreter time part of it.
  const std::optional<double> translated = fps_of(work, "KORVANE_STRICT_STATIC=1");
  const std::optional<double> interpreted = fps_of(work, "KORVANE_FORCE_INTERP=1");
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  if (!translated || !interpreted) {
    std::fprintf(stderr, "translated_fps: the %s run failed\n", !translated ? "translated" : "interpreted");
    return 1;
  }
  std::printf("demo frames=%d translated_fps=%.3f interpreted_fps=%.3f speedup=%.2f\n", kFrames, *translated,
              *interpreted, *translated / *interpreted);
  return 0;
}
