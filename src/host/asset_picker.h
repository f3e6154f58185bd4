// Finds a file the user supplies (the console BIOS, the cartridge image),
// loads it whole, checks it against what is expected (exact size, SHA-1,
// CRC-32) and remembers where it was found, so that later runs start without
// asking. Tried in order: the path named by the configuration or command
// line, the path remembered in a one-line file, then the file chooser, which
// is asked again after each refused pick until a file is accepted or the
// user cancels. A digest mismatch refuses the file only when strict digests
// are asked for; otherwise the file is accepted with a warning text.
//
// Main thread only, during start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// What is looked for. The strings are borrowed for the duration of a call.
struct AssetSpec {
  // Prefix of messages and caption of message boxes.
  const char* name = nullptr;
  // Chooser filter: NUL-terminated description/pattern strings ended by an
  // empty string; null means "All Files" / "*.*".
  const char* filter = nullptr;
  const char* title = nullptr;
  // The remembered-path file; a relative path is taken relative to the
  // anchor's folder.
  const char* cache_file = "asset.cfg";
  // Exact size in bytes; 0 accepts any size.
  std::uint64_t expected_size = 0;
  // Hexadecimal, any letter case; null or empty is not checked.
  const char* expected_sha1 = nullptr;
  // 0 is not checked.
  std::uint32_t expected_crc32 = 0;
  bool strict_digests = false;
  // Read the remembered-path file before asking, rewrite it after a success.
  bool remember = true;
  // Read candidates as cartridge images (size limits, archives).
  bool rom_input = false;
  // The command-line option that names such a file, for telling the user how
  // to name it where no file chooser exists; may be null.
  const char* cli_option = nullptr;
  // A refused explicit path ends the lookup with its refusal instead of
  // falling through to the remembered path and the chooser: a run without a
  // user must not end up waiting on a dialog.
  bool stop_on_refused_explicit = false;
};

struct AssetResult {
  bool ok = false;
  // The candidate as it was tried; empty when nothing was picked.
  std::string path;
  std::vector<std::uint8_t> bytes;
  // 40 lower-case hexadecimal digits.
  std::string sha1;
  std::uint32_t crc32 = 0;
  // Accepted despite differing digests: why.
  std::string warning;
  // Refused: why.
  std::string error;
};

// Returns an accepted file, the refusal of the explicit path when
// `spec.stop_on_refused_explicit` asks to stop there, or the cancellation
// (`ok` false, empty `path`). The anchor is the program's path as given on
// its command line; the remembered-path file lives in its folder.
AssetResult resolve_asset(const std::string& explicit_path, const AssetSpec& spec, const std::string& anchor);

// Checks one path: no chooser, no box, no remembered-path file.
AssetResult validate_asset_path(const std::string& path, const AssetSpec& spec);

}  // namespace korvane

namespace korvane_seam {

// Rewrites `file` as one line naming the path `text`: relative with "/"
// when it lies in the file's folder or below, else absolute and lexically
// normal. When the file already names the same file in another spelling, that
// line is kept. An empty text changes nothing; failures are silent.
void write_single_line(const std::string& file, const std::string& text);

}  // namespace korvane_seam
