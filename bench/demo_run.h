// A timed headless run of the demo cartridge by build/korvane, for the
// benchmarks that measure whole runs. Each run is a child process (the run
// reads its switches once) in a work folder of its own, with its own save
// file, so the fixture's folder is left alone.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace korvane::bench {

inline std::string shell_quoted(const std::string& text) {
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

// A fresh work folder in the temporary directory, named for the benchmark
// and this process; empty when it cannot be made.
inline std::filesystem::path make_work_folder(const char* bench_name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path work = fs::temp_directory_path(ec) /
                        (std::string("korvane_") + bench_name + "_" + std::to_string(platform::process_id()));
  fs::create_directories(work, ec);
  return ec ? fs::path() : work;
}

// Runs the demo for `frames` frames with `environment` (assignments put
// before the command, may be empty) and `options` appended, starting from
// no save. Returns the guest_fps text of the bounded_run line, or nothing
// when the run failed.
inline std::optional<std::string> demo_guest_fps(const std::filesystem::path& work,
                                                 const std::string& environment, int frames,
                                                 const std::string& options);

// The same for the run configuration `config_name` of the fixtures folder.
inline std::optional<std::string> fixture_guest_fps(const std::filesystem::path& work,
                                                    const std::string& config_name,
                                                    const std::string& environment, int frames,
                                                    const std::string& options) {
  namespace fs = std::filesystem;
  const fs::path korvane = (fs::path(platform::executable_dir()) / ".." / "korvane").lexically_normal();
  const fs::path config = fs::path(KORVANE_FIXTURES_DIR) / config_name;
  const fs::path save = work / "demo.sav";
  std::error_code ec;
  fs::remove(save, ec);
  const std::string command = "cd " + shell_quoted(work.string()) + " && " + environment + " " +
                              shell_quoted(korvane.string()) + " " + shell_quoted(config.string()) +
                              " --no-window --frames " + std::to_string(frames) + " " + options + " --save " +
                              shell_quoted(save.string()) + " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string fps;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string text(line);
    if (text.rfind("bounded_run ", 0) != 0) continue;
    const std::size_t at = text.find("guest_fps=");
    if (at == std::string::npos) continue;
    const std::size_t begin = at + 10;
    const std::size_t end = text.find_first_of(" \n", begin);
    fps = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  const int status = pclose(pipe);
  if (fps.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return fps;
}

inline std::optional<std::string> demo_guest_fps(const std::filesystem::path& work,
                                                 const std::string& environment, int frames,
                                                 const std::string& options) {
  return fixture_guest_fps(work, "demo.toml", environment, frames, options);
}

// The demo in a window, uncapped, for `frames` presented frames with
// `environment` and `options`: returns the present_fps text of its
// bounded_window line, or nothing when the run failed. Needs a display.
inline std::optional<std::string> demo_window_fps(const std::filesystem::path& work,
                                                  const std::string& environment, int frames,
                                                  const std::string& options) {
  namespace fs = std::filesystem;
  const fs::path korvane = (fs::path(platform::executable_dir()) / ".." / "korvane").lexically_normal();
  const fs::path config = fs::path(KORVANE_FIXTURES_DIR) / "demo.toml";
  const fs::path save = work / "demo.sav";
  std::error_code ec;
  fs::remove(save, ec);
  const std::string command = "cd " + shell_quoted(work.string()) + " && " + environment + " " +
                              shell_quoted(korvane.string()) + " " + shell_quoted(config.string()) +
                              " --window --uncapped --frames " + std::to_string(frames) + " " + options +
                              " --save " + shell_quoted(save.string()) + " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string fps;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string text(line);
    if (text.rfind("bounded_window ", 0) != 0) continue;
    const std::size_t at = text.find("present_fps=");
    if (at == std::string::npos) continue;
    const std::size_t begin = at + 12;
    const std::size_t end = text.find_first_of(" \n", begin);
    fps = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  const int status = pclose(pipe);
  if (fps.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return fps;
}

}  // namespace korvane::bench
