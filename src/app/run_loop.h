// The frame loop of a run and the per-frame host work: the guest step, the
// frame-start and V-blank hooks, the windowed frame work (in the loop or in
// place at the guest's frame boundary), the pause hold, the run limits and
// a headless replay's frame boundaries (frame_loop.cpp, frame_work.cpp,
// run_recorder.cpp). Internal to the run driver.
#pragma once

#include <cstdint>

#include "app/run_parts.h"
#include "app/run_state.h"

namespace korvane::run_internal {

class RunLoop : protected RunParts {
 protected:
  using RunParts::RunParts;

  void frame_loop();
  bool guest_step();
  // Up to `max` guest steps (see steps_per_pass); returns how many it took.
  std::uint64_t guest_steps(std::uint64_t max);
  std::uint64_t steps_per_pass(std::uint64_t loop_steps) const;
  bool frame_limit_reached() const;
  void frame_start_hook();
  void notify_frame_start();
  void vblank_input_hook();

  // Windowed frame work, from the loop or in place at the guest's frame
  // boundary, and its parts.
  void frame_work(FrameBoundary boundary);
  bool present_in_place_hook();
  void hold_while_paused();
  void host_actions();
  void watch_run_limits();
  void watch_window_frames(bool no_step);
  bool run_limited() const;

  // A headless replay's frame boundary; true asks the loop to stop.
  bool diagnostic_frame_boundary(FrameBoundary boundary);
};

}  // namespace korvane::run_internal
