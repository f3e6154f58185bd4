// The state a run's parts share while the frame loop runs: the loop owns
// it, the host-action step, the frame work and the start-up read and change
// it in place. Internal to the run driver.
#pragma once

#include <cstdint>

namespace korvane {

struct RunState {
  bool quit = false;
  // The player's pause key.
  bool paused = false;
  bool fast_forward = false;
  int fast_forward_multiplier = 2;
  // The last frame the loop handled; a load sets it to the loaded frame - 1
  // so the loop does the loaded frame's work again.
  std::uint64_t last_handled_frame = 0;
  // Set by the loop around a host-action step that no new frame preceded.
  bool repeated_boundary = false;
  // An input replay owns the guest keys while this is set.
  bool input_replay_active = false;
  // The frame counter the run keeps in step with the machine (loads set it).
  std::uint64_t frame_sync = 0;
};

// Where a frame's work is done: by the loop between guest steps, or in
// place at the guest's own frame boundary. The letters are the ones the
// diagnostic recorder writes for its boundaries.
enum class FrameBoundary : char {
  kLoop = 'l',
  kInPlace = 'h',
};

inline char boundary_letter(FrameBoundary boundary) { return static_cast<char>(boundary); }

}  // namespace korvane
