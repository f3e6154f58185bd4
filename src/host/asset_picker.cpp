#include "host/asset_picker.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "base/checksums.h"
#include "base/file_replace.h"
#include "base/quoted_text.h"
#include "host/rom_input.h"
#include "platform/dialogs.h"
#include "platform/platform.h"

namespace korvane {

namespace {

namespace fs = std::filesystem;

// No path is this long; a first line that is must come from some other kind
// of file, and reading on would only fill memory.
constexpr std::size_t kLongestLine = 65536;

constexpr const char* kMissingReason = "file is missing or is not a regular file.";

std::string text_or(const char* text, const char* fallback) { return text != nullptr ? text : fallback; }

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// The first line of a file with the trailing characters in `strip` removed;
// empty when the file is missing, not a regular file or unreadable.
std::string read_first_line(const fs::path& file, const char* strip) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec) || ec) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string line;
  char c;
  while (in.get(c) && c != '\n') {
    if (line.size() == kLongestLine) return {};
    line.push_back(c);
  }
  const std::size_t keep = line.find_last_not_of(strip);
  line.erase(keep == std::string::npos ? 0 : keep + 1);
  return line;
}

std::string hex8_upper(std::uint32_t value) {
  char buf[9];
  std::snprintf(buf, sizeof(buf), "%08X", value);
  return buf;
}

AssetResult load_and_validate(const std::string& path, const AssetSpec& spec) {
  const std::string name = text_or(spec.name, "");
  AssetResult result;
  result.path = path;

  if (spec.expected_size != 0) {
    // The size is checked before reading so that a wrong pick (say, a large
    // image picked as the BIOS) is refused without loading it.
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size != spec.expected_size) {
      result.error = name + " size mismatch or unavailable file: " + path;
      return result;
    }
  }

  std::string reader_error;
  if (spec.rom_input) {
    if (!read_rom_input(path, spec.expected_sha1, &result.bytes, &reader_error)) {
      result.error = reader_error;
      return result;
    }
  } else {
    result.bytes = read_file(path, &reader_error);
    if (result.bytes.empty() && !reader_error.empty()) {
      result.error = reader_error;
      return result;
    }
  }
  if (result.bytes.empty()) {
    result.error = "read failed: " + path;
    return result;
  }
  if (spec.expected_size != 0 && result.bytes.size() != spec.expected_size) {
    result.error = name + " size mismatch: got " + std::to_string(result.bytes.size()) + " bytes, expected " +
                   std::to_string(spec.expected_size) + " bytes.";
    return result;
  }

  result.sha1 = base::sha1(result.bytes.data(), result.bytes.size()).hex();
  result.crc32 = base::crc32(result.bytes.data(), result.bytes.size());

  const std::string expected_sha1 = text_or(spec.expected_sha1, "");
  const bool sha1_ok = expected_sha1.empty() || base::sha1_text_matches(result.sha1, expected_sha1);
  const bool crc_ok = spec.expected_crc32 == 0 || spec.expected_crc32 == result.crc32;
  if (sha1_ok && crc_ok) {
    result.ok = true;
    return result;
  }

  // Both digests are always listed: whoever compares against a dump list
  // needs both, whichever of them differed.
  std::string text = name + " hash mismatch:\n" + "  SHA-1 got " + result.sha1;
  // The expected digest comes from the command line or a TOML file.
  if (!expected_sha1.empty()) text += "\n        expected " + base::quoted_text(expected_sha1);
  text += "\n  CRC32 got " + hex8_upper(result.crc32);
  if (spec.expected_crc32 != 0) text += "\n        expected " + hex8_upper(spec.expected_crc32);
  if (spec.strict_digests) {
    result.error = std::move(text);
    return result;
  }
  text += "\n\nThis is not the recompiled-against image. Behavior is undefined; proceeding anyway.";
  result.warning = std::move(text);
  result.ok = true;
  return result;
}

void write_cache(const fs::path& cache_file, const std::string& chosen) {
  std::error_code ec;
  fs::path absolute = fs::absolute(chosen, ec);
  if (ec) absolute = chosen;
  korvane_seam::write_single_line(cache_file.string(), absolute.string());
}

// The folder the remembered-path file is taken relative to.
fs::path anchor_folder(const std::string& anchor) {
  const fs::path parent = fs::path(anchor).parent_path();
  if (anchor.empty() || parent.empty()) return ".";
  std::error_code ec;
  fs::path absolute = fs::absolute(parent, ec);
  return ec ? parent : absolute;
}

// The chooser's filter as one buffer: each string with its NUL up to the
// first empty one, then the closing NUL.
std::string filter_buffer(const char* filter) {
  if (filter == nullptr) return std::string("All Files\0*.*\0\0", 16);
  std::string buffer;
  for (const char* p = filter; *p != '\0';) {
    const std::string item(p);
    buffer += item;
    buffer.push_back('\0');
    p += item.size() + 1;
  }
  buffer.push_back('\0');
  return buffer;
}

}  // namespace

AssetResult validate_asset_path(const std::string& path, const AssetSpec& spec) {
  const std::string name = text_or(spec.name, "");
  AssetResult result;
  if (path.empty()) {
    result.error = name + ": no file selected.";
    return result;
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) {
    result.path = path;
    result.error = name + ": " + kMissingReason;
    return result;
  }
  return load_and_validate(path, spec);
}

AssetResult resolve_asset(const std::string& explicit_path, const AssetSpec& spec,
                          const std::string& anchor) {
  const std::string name = text_or(spec.name, "");
  const fs::path cache_file = anchor_folder(anchor) / text_or(spec.cache_file, "asset.cfg");

  if (!explicit_path.empty()) {
    AssetResult result;
    std::string reason;
    if (path_exists(explicit_path)) {
      result = load_and_validate(explicit_path, spec);
      if (result.ok) {
        if (spec.remember) write_cache(cache_file, explicit_path);
        return result;
      }
      reason = result.error;
    } else {
      result.path = explicit_path;
      result.error = name + ": " + kMissingReason;
      reason = kMissingReason;
    }
    if (spec.stop_on_refused_explicit) return result;
    // The user named this file on purpose; going on to another one without
    // saying why would hide the mistake.
    std::fprintf(stderr, "%s: cannot use %s: %s\n", name.c_str(), explicit_path.c_str(), reason.c_str());
    std::fflush(stderr);
  }

  if (spec.remember) {
    const std::string line = read_first_line(cache_file, "\r\n");
    if (!line.empty()) {
      // A relative line is relative to the remembered-path file's own folder,
      // the folder the writer makes it relative to.
      fs::path remembered(line);
      if (!remembered.is_absolute()) remembered = cache_file.parent_path() / remembered;
      if (path_exists(remembered)) {
        AssetResult result = load_and_validate(remembered.string(), spec);
        if (result.ok) return result;
      }
    }
  }

  platform::FilePickRequest request;
  request.filter = filter_buffer(spec.filter);
  request.title = text_or(spec.title, "");
  request.name = name;
  request.cli_option = text_or(spec.cli_option, "");
  platform::Dialogs& dialogs = platform::dialogs();
  for (;;) {
    const std::optional<std::string> chosen = dialogs.pick_file(request);
    if (!chosen || chosen->empty()) {
      AssetResult cancelled;
      cancelled.error = name + ": no file selected (dialog cancelled).";
      return cancelled;
    }
    AssetResult result = load_and_validate(*chosen, spec);
    if (result.ok) {
      if (!result.warning.empty()) dialogs.message_box(result.warning, name, platform::MessageIcon::warning);
      if (spec.remember) write_cache(cache_file, *chosen);
      return result;
    }
    dialogs.message_box(result.error + "\n\nPlease pick a different file.", name,
                        platform::MessageIcon::error);
  }
}

}  // namespace korvane

namespace korvane_seam {

namespace {

namespace fs = std::filesystem;

// The line F should hold for the path T; T itself when any file-system query
// on the way fails.
std::string line_for(const fs::path& file, const std::string& text, const std::string& current) {
  try {
    const fs::path parent = file.parent_path();
    const fs::path folder = parent.empty() ? fs::current_path() : fs::absolute(parent);
    const fs::path canonical_folder = fs::weakly_canonical(folder);
    fs::path target(text);
    if (!target.is_absolute()) target = folder / target;

    if (!current.empty()) {
      fs::path current_path(current);
      if (!current_path.is_absolute()) current_path = folder / current_path;
      std::error_code ec;
      // Another spelling of the same file is left as the user or an earlier
      // run wrote it.
      if (fs::equivalent(current_path, target, ec) && !ec) return current;
    }

    std::error_code ec;
    const fs::path canonical_target = fs::weakly_canonical(target, ec);
    if (!ec) {
      const fs::path relative = canonical_target.lexically_relative(canonical_folder);
      if (!relative.empty() && !relative.is_absolute() && *relative.begin() != "..") {
        return relative.generic_string();
      }
    }
    return target.lexically_normal().string();
  } catch (const std::exception&) {
    return text;
  }
}

}  // namespace

void write_single_line(const std::string& file, const std::string& text) {
  if (text.empty()) return;
  const std::string current = korvane::read_first_line(file, " \t\r\n");
  const std::string line = line_for(file, text, current);

  // A run that dies halfway must not leave a cut-off path behind, so the line
  // goes to a temporary file that then replaces the old one in one step.
  korvane::base::remove_stale_temporaries(file);
  (void)korvane::base::write_file_replacing(file, line + "\n");
}

}  // namespace korvane_seam
