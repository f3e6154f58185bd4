// Pictures of the emulated screen: self-contained PNG and BMP writers for
// RGB888 images (rows top to bottom, 3 bytes per pixel, no row padding), the
// numbered frame-dump settings, and the captures taken when a run ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/snapshot.h"

namespace korvane {

// Uncompressed PNG (one IDAT of stored deflate blocks), built in memory and
// written with one write. False when the picture is too large for the format,
// the file cannot be opened or the write fails. Creates no folders.
bool write_png(const std::string& path, const uint8_t* rgb, uint32_t width, uint32_t height);
// 24-bit bottom-up BMP. False when the picture is too large for the format,
// the file cannot be opened or a write fails. Creates no folders.
bool write_bmp(const std::string& path, const uint8_t* rgb, uint32_t width, uint32_t height);

// The numbered frame dumps, read once per process.
struct FrameDumpSettings {
  std::optional<std::string> dir;  // unset: no frame dumps; an empty value counts as set
  uint64_t start = 0;
  int64_t count = 200;
};
FrameDumpSettings frame_dump_settings();
// Reads the variables now, bypassing the once-per-process cache.
FrameDumpSettings read_frame_dump_settings();
// "<dir>/f_<frame, at least six digits>.png", whatever the directory's length.
std::string frame_dump_path(const std::string& dir, uint64_t frame);

// What the shell asks to be captured at the end of a run; empty paths are
// not requested.
struct ExitCaptureRequest {
  std::string dump_state;
  std::string dump_bmp;
  std::string dump_png;
};
// Saves the final state, then the final picture of the view. Returns the
// process exit code the captures call for: 1 when the state could not be
// saved (the pictures are then skipped), else 0. Messages go to standard
// error.
int run_exit_captures(const ExitCaptureRequest& request, const debug::SnapshotContext& ctx);

}  // namespace korvane
