// The main job's headless run of the demo cartridge for 3,000 frames, timed
// by the run itself: prints the guest frames per second of its bounded_run
// line. A headless run has no pacer, so this is as fast as the machine goes.
// The demo runs as the build's translated program, as in the main job.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace {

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

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path korvane = fs::path(korvane::platform::executable_dir()) / ".." / "korvane";
  const fs::path config = fs::path(KORVANE_FIXTURES_DIR) / "demo.toml";
  std::error_code ec;
  const fs::path work = fs::temp_directory_path(ec) / ("korvane_demo_fps_" + std::to_string(korvane::platform::process_id()));
  fs::create_directories(work, ec);
  if (ec) {
    std::fprintf(stderr, "demo_fps: cannot create %s\n", work.string().c_str());
    return 1;
  }
  // Its own save file, so the fixture's folder is left alone.
  const std::string command = "cd " + quoted(work.string()) + " && " +
                              quoted(korvane.lexically_normal().string()) + " " + quoted(config.string()) +
                              " --no-window --frames 3000 --save " + quoted((work / "demo.sav").string()) +
                              " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    std::fprintf(stderr, "demo_fps: cannot start %s\n", korvane.string().c_str());
    return 1;
  }
  std::string fps;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string text(line);
    if (text.rfind("bounded_run ", 0) != 0) continue;
    const std::size_t at = text.find("guest_fps=");
    if (at == std::string::npos) continue;
    const std::size_t begin = at + 10;
    fps = text.substr(begin, text.find(' ', begin) - begin);
  }
  const int status = pclose(pipe);
  fs::remove_all(work, ec);
  if (fps.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "demo_fps: the run failed (status %d)\n", status);
    return 1;
  }
  std::printf("demo_headless_fps=%s\n", fps.c_str());
  return 0;
}
