// The demo cartridge headless and uncapped for 600 frames, once through its
// translated program and once with the reference interpreter forced, each
// timed by the run itself (the guest_fps of its bounded_run line):
//   demo frames=600 translated_fps=... interpreted_fps=... speedup=...
// Each run is a child process, since the run reads its switches once.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 600;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The guest frames per second of one run, or nothing when it failed.
std::optional<double> timed_run(const fs::path& korvane, const fs::path& config, const fs::path& work,
                                const char* environment) {
  // Its own save file, so the fixture's folder is left alone.
  const std::string command = "cd " + quoted(work.string()) + " && " + environment + " " +
                              quoted(korvane.string()) + " " + quoted(config.string()) +
                              " --no-window --uncapped --frames " + std::to_string(kFrames) + " --save " +
                              quoted((work / "demo.sav").string()) + " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::optional<double> fps;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string text(line);
    if (text.rfind("bounded_run ", 0) != 0) continue;
    const std::size_t at = text.find("guest_fps=");
    if (at != std::string::npos) fps = std::strtod(text.c_str() + at + 10, nullptr);
  }
  const int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return fps;
}

}  // namespace

int main() {
  const fs::path korvane =
      (fs::path(korvane::platform::executable_dir()) / ".." / "korvane").lexically_normal();
  const fs::path config = fs::path(KORVANE_FIXTURES_DIR) / "demo.toml";
  std::error_code ec;
  const fs::path work = fs::temp_directory_path(ec) /
                        ("korvane_translated_fps_" + std::to_string(korvane::platform::process_id()));
  fs::create_directories(work, ec);
  if (ec) {
    std::fprintf(stderr, "translated_fps: cannot create %s\n", work.string().c_str());
    return 1;
  }
  // Strict: a dispatch miss would stop the translated run rather than let the
  // interpreter time part of it.
  const std::optional<double> translated = timed_run(korvane, config, work, "KORVANE_STRICT_STATIC=1");
  fs::remove(work / "demo.sav", ec);
  const std::optional<double> interpreted = timed_run(korvane, config, work, "KORVANE_FORCE_INTERP=1");
  fs::remove_all(work, ec);
  if (!translated || !interpreted || *translated <= 0 || *interpreted <= 0) {
    std::fprintf(stderr, "translated_fps: the %s run failed\n",
                 !translated || *translated <= 0 ? "translated" : "interpreted");
    return 1;
  }
  std::printf("demo frames=%d translated_fps=%.3f interpreted_fps=%.3f speedup=%.2f\n", kFrames, *translated,
              *interpreted, *translated / *interpreted);
  return 0;
}
