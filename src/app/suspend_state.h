// The suspend files: a save state of the whole machine written while the
// program runs, and a small marker beside it that says the state may be
// resumed at the next start. The marker holds two lines, the frame the state
// was taken at and a fingerprint of the battery-save file at that moment:
//
//   "<frame>\n<fingerprint>\n"
//
// The fingerprint ties a suspend state to the battery save it belongs to. A
// state whose game progress is older or newer than the battery file now on
// disk (the player copied in another save, or the save was written after the
// state) is not resumed, because resuming it would undo or fork the progress
// the battery file holds.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

// Files larger than this are not fingerprinted: no save memory comes near
// it, and the fingerprint reads the whole file.
inline constexpr std::uint64_t kMaxFingerprintedSave = 16777216;

// "suspend.state" and "suspend.pending" inside `state_dir` when it is not
// empty; otherwise the ROM path with its extension replaced by
// ".suspend.state" or ".suspend.pending" (appended when it has none).
std::string suspend_state_path(const std::string& state_dir, const std::string& rom_path);
std::string suspend_marker_path(const std::string& state_dir, const std::string& rom_path);

// Deletes the marker; a missing file and every other error are ignored.
void remove_suspend_marker(const std::string& marker_path);

// "disabled" for an empty save path, "missing" when no file is there, the
// 40 lower-case hexadecimal digits of the file's SHA-1 when it is a regular
// file of at most kMaxFingerprintedSave bytes that reads completely, and the
// empty text otherwise (so nothing can be based on an unreadable file).
std::string suspend_battery_fingerprint(const std::string& save_path);

// Writes the marker for a state taken at `frame`. False, with the marker
// left as it was, when the fingerprint is empty or the write fails. The
// marker is replaced whole, so a program killed while writing it leaves the
// previous marker rather than a torn one.
bool write_suspend_marker(const std::string& marker_path, const std::string& save_path, std::uint64_t frame);

// Whether the marker is well formed (a decimal frame, then a token) and its
// token equals the non-empty fingerprint the battery file has now.
bool suspend_marker_matches_battery(const std::string& marker_path, const std::string& save_path);

}  // namespace korvane
