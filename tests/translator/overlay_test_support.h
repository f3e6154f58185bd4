// Shared pieces of the overlay tests: a temporary folder, the translator
// fixture image, small libraries built by each compiler, and reading and
// sealing cache files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/checksums.h"
#include "translator/overlay_compile.h"

namespace korvane::test {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const char* tag) {
  std::string pattern = std::string("/tmp/korvane_") + tag + "_XXXXXX";
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

inline std::vector<uint8_t> read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::string read_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::vector<uint8_t> xlate_image() {
  return read_file_bytes(fs::path(KORVANE_FIXTURES_DIR) / "xlate.gba");
}

// Builds `source` (plain C) into a shared library with the backend's
// compiler; empty text in the result means success, else the log.
inline std::string build_c_library(HealBackend backend, const fs::path& source, const fs::path& output) {
  std::vector<std::string> argv;
  if (backend == HealBackend::Tcc)
    argv = {"tcc", "-shared", "-o", output.string(), source.string()};
  else
    argv = {"g++", "-x", "c", "-fPIC", "-shared", "-o", output.string(), source.string()};
  const fs::path log = output.string() + ".build.log";
  std::string error;
  bool timed_out = false;
  const int code = run_process(argv, log.string(), 60, &error, &timed_out);
  if (code != 0) return error + read_file_text(log);
  fs::remove(log);
  return {};
}

// Rewrites the seal of `dll` so that it records the library's current
// bytes, the way the program seals what it publishes: with this user's key
// over the source the compile left beside it.
inline void reseal(const fs::path& dll) {
  const fs::path seal_path = dll.parent_path() / (dll.stem().string() + ".sum");
  OverlaySeal seal;
  ASSERT_TRUE(parse_overlay_seal(read_file_text(seal_path), &seal));
  const std::vector<uint8_t> bytes = read_file_bytes(dll);
  seal.dll_sha1 = korvane::base::sha1(bytes.data(), bytes.size()).hex();
  std::vector<uint8_t> key;
  std::string problem;
  ASSERT_TRUE(overlay_seal_key(&key, &problem)) << problem;
  const std::string source = read_file_text(dll.parent_path() / (dll.stem().string() + ".c"));
  seal.mac = overlay_seal_mac(key, seal, source, bytes);
  write_file_text(seal_path, format_overlay_seal(seal));
}

// Every file below `dir` with its size and modification time, one a line.
inline std::string listing(const fs::path& dir) {
  std::string out;
  std::vector<fs::path> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    paths.push_back(it->path());
  std::sort(paths.begin(), paths.end());
  for (const fs::path& p : paths) {
    out += p.string();
    if (fs::is_regular_file(p))
      out += " " + std::to_string(fs::file_size(p)) + " " +
             std::to_string(fs::last_write_time(p).time_since_epoch().count());
    out += "\n";
  }
  return out;
}

inline std::vector<std::string> files_ending_with(const fs::path& dir, const std::string& suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(it->path().string());
  }
  return out;
}

}  // namespace korvane::test
