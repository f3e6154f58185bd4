// The recorder's settings and identities: the config.ini switch, the engine
// revision and executable digest written in every BUILD line, segment file
// names and the directory probe.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_replace.h"
#include "base/quoted_text.h"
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

namespace {

// The largest config.ini read; a settings file is a few kilobytes.
constexpr std::uint64_t kMaxConfigBytes = 1024 * 1024;

// Calls `apply` with the stripped key and value of every "key = value" line
// of section [Diagnostics], in file order. A missing file has no lines; one
// that is not a regular file (a FIFO would block the start of every run) or
// cannot be read is reported once and has none either.
void for_each_diagnostics_setting(const std::string& config_file,
                                  const std::function<void(const std::string&, const std::string&)>& apply) {
  const base::WholeFile file = base::read_whole_file(config_file, kMaxConfigBytes);
  if (file.failure == base::WholeFile::Failure::kOpen) return;
  if (!file.ok()) {
    std::fprintf(stderr,
                 "[korvane:diagnostics] cannot read %s (%s); [Diagnostics] settings left at their defaults\n",
                 base::quoted_text(config_file).c_str(), file.error.c_str());
    std::fflush(stderr);
    return;
  }
  std::istringstream in(std::string(file.bytes.begin(), file.bytes.end()));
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
    if (eq == std::string::npos) continue;
    apply(strip(line.substr(0, eq)), strip(line.substr(eq + 1)));
  }
}

// A whole decimal number from `low` to `high`, or nothing.
std::optional<std::uint64_t> bounded_number(const std::string& text, std::uint64_t low, std::uint64_t high) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
    return {};
  const std::uint64_t value = std::stoull(text);
  if (value < low || value > high) return {};
  return value;
}

}  // namespace

bool diagnostic_replay_setting(const std::string& config_file, bool default_on) {
  bool result = default_on;
  for_each_diagnostics_setting(config_file, [&](const std::string& key, const std::string& value) {
    // Only an exact 0 turns recording off; any other value, even an empty
    // one, leaves it on, and the last such line wins.
    if (key == "replay_capture") result = value != "0";
  });
  return result;
}

DiagnosticSessionBudget diagnostic_session_budget(const std::string& config_file) {
  DiagnosticSessionBudget budget;
  for_each_diagnostics_setting(config_file, [&](const std::string& key, const std::string& value) {
    if (key == "replay_keep_sessions") {
      if (const auto n = bounded_number(value, 1, 1000)) {
        budget.sessions = static_cast<std::uint32_t>(*n);
      } else {
        std::fprintf(stderr, "[korvane:diagnostics] replay_keep_sessions must be 1 to 1000, not \"%s\"\n",
                     base::quoted_text(value).c_str());
      }
    } else if (key == "replay_keep_mib") {
      if (const auto n = bounded_number(value, 64, 1048576)) {
        budget.bytes = *n * 1048576;
      } else {
        std::fprintf(stderr, "[korvane:diagnostics] replay_keep_mib must be 64 to 1048576, not \"%s\"\n",
                     base::quoted_text(value).c_str());
      }
    }
  });
  return budget;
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

std::uint32_t prune_recorded_sessions(const std::string& directory, const std::string& current_session,
                                      std::uint32_t keep_sessions, std::uint64_t keep_bytes) {
  if (keep_sessions == 0 && keep_bytes == 0) return 0;
  // Every file of a session starts with its stem (file stem, local time or
  // "session", process id), followed by a segment number or a frame dump.
  static const std::regex kSessionFile(
      "^(.*-(?:[0-9]{8}-[0-9]{6}|session)-[0-9]+)-(?:[0-9]{6,}\\.replay.*|frame-[0-9]+\\.(?:record|replay)\\."
      "state)$",
      std::regex::ECMAScript);
  struct Session {
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;
    fs::file_time_type newest = fs::file_time_type::min();
  };
  std::map<std::string, Session> sessions;
  std::uint64_t current_bytes = 0;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Links are never followed out of the folder, and only plain files count.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string name = it->path().filename().string();
    std::smatch match;
    if (!std::regex_match(name, match, kSessionFile)) continue;
    std::error_code size_ec;
    const std::uintmax_t size = it->file_size(size_ec);
    const std::uint64_t bytes = size_ec ? 0 : static_cast<std::uint64_t>(size);
    if (match[1].str() == current_session) {
      current_bytes += bytes;
      continue;
    }
    Session& s = sessions[match[1].str()];
    s.files.push_back(it->path());
    s.bytes += bytes;
    std::error_code time_ec;
    const fs::file_time_type when = it->last_write_time(time_ec);
    if (!time_ec && when > s.newest) s.newest = when;
  }
  std::vector<std::pair<std::string, Session*>> oldest_first;
  std::uint64_t total = current_bytes;
  for (auto& [name, s] : sessions) {
    oldest_first.emplace_back(name, &s);
    total += s.bytes;
  }
  std::sort(oldest_first.begin(), oldest_first.end(), [](const auto& a, const auto& b) {
    if (a.second->newest != b.second->newest) return a.second->newest < b.second->newest;
    return a.first < b.first;
  });
  std::size_t count = oldest_first.size() + 1;
  std::uint32_t removed = 0;
  for (const auto& [name, s] : oldest_first) {
    const bool too_many = keep_sessions != 0 && count > keep_sessions;
    const bool too_large = keep_bytes != 0 && total > keep_bytes;
    if (!too_many && !too_large) break;
    // A session another run is still recording is left to that run.
    const std::size_t dash = name.rfind('-');
    const std::string pid = name.substr(dash + 1);
    if (pid.size() <= 9 && platform::process_exists(std::stoi(pid))) continue;
    for (const fs::path& file : s->files) fs::remove(file, ec);
    total -= s->bytes;
    --count;
    ++removed;
  }
  if (removed != 0) {
    std::fprintf(
        stderr,
        "[korvane:diagnostics] removed %u earlier recorded session%s beyond the budget of %u sessions "
        "within %llu MiB\n",
        removed, removed == 1 ? "" : "s", keep_sessions,
        static_cast<unsigned long long>(keep_bytes / 1048576));
    std::fflush(stderr);
  }
  return removed;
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
