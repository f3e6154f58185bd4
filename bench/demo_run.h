// A timed headless run of the demo cartridge by build/korvane, for the
// benchmarks that measure whole runs. Each run is a child process (the run
// reads its switches once) in a work folder of its own, with its own save
// file, so the fixture's folder is left alone.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// Adds the words `name=value` of `line` whose value is a number to `values`
// (a later one of a name replaces an earlier one).
inline void add_numbers(const std::string& line, std::map<std::string, double>& values) {
  std::size_t at = 0;
  while ((at = line.find('=', at)) != std::string::npos) {
    const std::size_t space = line.find_last_of(" \t", at);
    const std::size_t begin = space == std::string::npos ? 0 : space + 1;
    const std::string name = line.substr(begin, at - begin);
    const char* start = line.c_str() + at + 1;
    char* end = nullptr;
    const double v = std::strtod(start, &end);
    if (end != start && !name.empty() && (*end == ' ' || *end == '\n' || *end == '\0')) values[name] = v;
    ++at;
  }
}

// A headless run of a fixture's run configuration with every number it
// printed: the words `name=value` of its standard output whose value is a
// number (the last one of each name wins), such as guest_fps and seconds of
// the bounded_run line and the device and interpreter counts of the exit
// statistics.
struct FixtureRun {
  std::map<std::string, double> values;
  int frames = 0;

  double value(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? 0.0 : it->second;
  }
  double fps() const { return value("guest_fps"); }
  double seconds() const { return value("seconds"); }
  // A count of the exit statistics per frame of the run.
  double per_frame(const std::string& name) const { return frames > 0 ? value(name) / frames : 0.0; }
};

// Runs `config_name` of the fixtures folder for `frames` frames, uncapped,
// with `environment` before the command; nothing when the run failed or
// printed no timing.
inline std::optional<FixtureRun> fixture_run(const std::filesystem::path& work,
                                             const std::string& config_name, const std::string& environment,
                                             int frames) {
  namespace fs = std::filesystem;
  const fs::path korvane = (fs::path(platform::executable_dir()) / ".." / "korvane").lexically_normal();
  const fs::path config = fs::path(KORVANE_FIXTURES_DIR) / config_name;
  const fs::path save = work / "run.sav";
  std::error_code ec;
  fs::remove(save, ec);
  const std::string command = "cd " + shell_quoted(work.string()) + " && " + environment + " " +
                              shell_quoted(korvane.string()) + " " + shell_quoted(config.string()) +
                              " --no-window --uncapped --frames " + std::to_string(frames) + " --save " +
                              shell_quoted(save.string()) + " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  FixtureRun run;
  run.frames = frames;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) add_numbers(line, run.values);
  const int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || run.seconds() <= 0 || run.fps() <= 0)
    return std::nullopt;
  return run;
}

// The frame count that makes a run of `config_name` last at least
// `min_seconds`, from a first run of `first_frames` (rounded up to whole
// hundreds); nothing when that run failed.
inline std::optional<int> frames_for_seconds(const std::filesystem::path& work,
                                             const std::string& config_name, const std::string& environment,
                                             int first_frames, double min_seconds) {
  const std::optional<FixtureRun> probe = fixture_run(work, config_name, environment, first_frames);
  if (!probe) return std::nullopt;
  if (probe->seconds() >= min_seconds) return first_frames;
  // A margin over the estimate: start-up is part of neither figure.
  const double wanted = 1.2 * min_seconds * probe->fps();
  return std::max(first_frames, static_cast<int>(std::ceil(wanted / 100.0)) * 100);
}

inline double median_of(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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
