// The recorder's settings and identities: the config.ini switch, the engine
// revision and executable digest written in every BUILD line, segment file
// names and the directory probe.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "debug/diagnostic_replay.h"
#include "debug/replay_writer.h"
#include "platform/platform.h"

#ifndef KORVANE_ENGINE_REVISION
#define KORVANE_ENGINE_REVISION "000000000000"
#endif

namespace korvane {

namespace {

namespace fs = std::filesystem;

std::string strip(const std::string& s) {
  const char* blanks = " \t\r";
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  const std::size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

std::string hash_file(const std::string& path) {
  if (path.empty()) return "unknown";
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "unknown";
  std::vector<unsigned char> chunk(1048576);
  debug::ReplayHash hash;
  for (;;) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
    hash.update(chunk.data(), n);
    if (n < chunk.size()) break;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return "unknown";
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash.finish()));
  return text;
}

}  // namespace

bool diagnostic_replay_setting(const std::string& config_file, bool default_on) {
  std::ifstream in(config_file, std::ios::binary);
  if (!in) return default_on;
  bool result = default_on;
  // Lines before the first section header belong to no section.
  bool in_section = false;
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = strip(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const std::size_t close = line.find(']');
      const std::string name =
          strip(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      in_section = name == "Diagnostics";
      continue;
    }
    if (!in_section) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || strip(line.substr(0, eq)) != "replay_capture") continue;
    // Only an exact 0 turns recording off; any other value, even an empty
    // one, leaves it on, and the last such line wins.
    result = strip(line.substr(eq + 1)) != "0";
  }
  return result;
}

const char* diagnostic_engine_revision() { return KORVANE_ENGINE_REVISION; }

std::string diagnostic_executable_hash() {
  static const std::string cached = hash_file(platform::executable_path());
  return cached;
}

std::string segment_path(const std::string& stem_path, std::uint32_t n) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "-%06u.replay", n);
  return stem_path + suffix;
}

bool probe_directory(const std::string& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  const fs::path probe = fs::path(directory) / (".probe-" + std::to_string(platform::process_id()));
  std::FILE* f = std::fopen(probe.c_str(), "wb");
  if (f == nullptr) return false;
  std::fclose(f);
  fs::remove(probe, ec);
  return true;
}

}  // namespace korvane
