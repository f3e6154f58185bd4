// Pictures of the emulated screen: the numbered frame-dump settings and the
// captures taken when a run ends. The PNG and BMP writers themselves live in
// base/picture_writers.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "persist/snapshot.h"

namespace korvane {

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
  // For a widened view: fills its margins before the picture is drawn and
  // returns true, or returns false when nothing fills them. The run hands in
  // the widescreen sidecar's active fill (debug/ws_probes.h), which sits
  // above this layer; null fills nothing.
  bool (*fill_margins)() = nullptr;
};
// Saves the final state, then the final picture of the view. Returns the
// process exit code the captures call for: 1 when the state could not be
// saved (the pictures are then skipped, and *state_failed is set when given)
// or a picture could not be written, else 0. Messages go to standard error.
int run_exit_captures(const ExitCaptureRequest& request, const debug::SnapshotContext& ctx,
                      bool* state_failed = nullptr);

}  // namespace korvane
