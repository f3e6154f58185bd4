#include "app/suspend_state.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/checksums.h"
#include "base/file_replace.h"

namespace korvane {

namespace {

namespace fs = std::filesystem;

// A marker is two short lines; anything much larger is no marker of ours.
constexpr std::uint64_t kMaxMarkerBytes = 4096;

std::string suspend_file(const std::string& state_dir, const std::string& rom_path, const char* name,
                         const char* extension) {
  if (!state_dir.empty()) return (fs::path(state_dir) / name).string();
  fs::path path(rom_path);
  path.replace_extension(extension);
  return path.string();
}

}  // namespace

std::string suspend_state_path(const std::string& state_dir, const std::string& rom_path) {
  return suspend_file(state_dir, rom_path, "suspend.state", ".suspend.state");
}

std::string suspend_marker_path(const std::string& state_dir, const std::string& rom_path) {
  return suspend_file(state_dir, rom_path, "suspend.pending", ".suspend.pending");
}

void remove_suspend_marker(const std::string& marker_path) {
  std::error_code ec;
  fs::remove(fs::path(marker_path), ec);
}

std::string suspend_battery_fingerprint(const std::string& save_path) {
  if (save_path.empty()) return "disabled";
  std::error_code ec;
  const fs::file_status status = fs::status(fs::path(save_path), ec);
  if (status.type() == fs::file_type::not_found) return "missing";
  if (ec) return "";
  // A folder, FIFO or device is no battery file; a FIFO would also block.
  if (!fs::is_regular_file(status)) return "";
  const std::uintmax_t size = fs::file_size(fs::path(save_path), ec);
  if (ec || size > kMaxFingerprintedSave) return "";

  std::FILE* in = std::fopen(save_path.c_str(), "rb");
  if (in == nullptr) return "";
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  const std::size_t read = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), in);
  // One byte more than the size said means the file grew while it was read:
  // the digest would not be of the whole file.
  const bool grew = std::fgetc(in) != EOF;
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (read != bytes.size() || grew || failed) return "";
  return korvane::base::sha1(bytes.data(), bytes.size()).hex();
}

bool write_suspend_marker(const std::string& marker_path, const std::string& save_path, std::uint64_t frame) {
  const std::string fingerprint = suspend_battery_fingerprint(save_path);
  if (fingerprint.empty()) return false;
  const std::string temporary = marker_path + ".tmp";
  {
    std::FILE* out = std::fopen(temporary.c_str(), "w");
    if (out == nullptr) return false;
    const bool written =
        std::fprintf(out, "%llu\n%s\n", static_cast<unsigned long long>(frame), fingerprint.c_str()) > 0;
    const bool flushed = std::fflush(out) == 0;
    const bool closed = std::fclose(out) == 0;
    if (!written || !flushed || !closed) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (!base::replace_file_preserving(temporary, marker_path, nullptr)) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

bool suspend_marker_matches_battery(const std::string& marker_path, const std::string& save_path) {
  std::error_code ec;
  if (!fs::exists(fs::path(marker_path), ec) || ec) return false;
  if (!base::check_input_file(marker_path, kMaxMarkerBytes, nullptr)) return false;
  std::ifstream in(marker_path);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  std::istringstream fields(text.str());
  // The frame is read only to check the marker's form; the state file itself
  // says which frame it holds.
  std::string frame;
  std::string token;
  if (!(fields >> frame >> token)) return false;
  for (char c : frame) {
    if (c < '0' || c > '9') return false;
  }
  const std::string fingerprint = suspend_battery_fingerprint(save_path);
  return !fingerprint.empty() && fingerprint == token;
}

}  // namespace korvane
