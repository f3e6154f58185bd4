// The guest step and the frame loop.
#include <algorithm>
#include <cstdio>
#include <exception>

#include "app/run_loop.h"
#include "debug/ws_probes.h"
#include "platform/platform.h"
#include "runtime/runtime_miss.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "translator/overlay_loader.h"

namespace korvane::run_internal {

namespace {

// One frame of guest time: a halted step never advances further than this.
constexpr std::uint32_t kCyclesPerFrame = gba::GbaPpu::kCyclesPerFrame;
constexpr std::uint64_t kStepsWithoutFrameWork = 511;

}  // namespace

bool RunLoop::guest_step() { return guest_steps(1) != 0; }

std::uint64_t RunLoop::guest_steps(std::uint64_t max) {
  // Overlays the compile worker finished are installed before any guest
  // code of this step runs.
  overlay_drain_ready();
  last_step_cycles_ = 0;
  gba::GbaBus& bus = seat_->machine().bus;
  gba::GbaPpu& ppu = seat_->machine().ppu;
  if (!bus.io.halted && max > 1) {
    // Interpreter-only mode runs the steps in one call until the loop has
    // something to do between them; otherwise this is one step.
    const std::uint64_t before = guest_steps_;
    miss_path_guest_steps(max, &ppu.frames, &guest_steps_);
    state_.frame_sync = ppu.frames;
    return guest_steps_ - before;
  }
  if (bus.io.halted) {
    // Waiting for an interrupt: advance from device event to device event
    // instead of instruction by instruction, and past the events after which
    // the CPU cannot wake. The machine's scheduler knows them; a wake-up can
    // only follow one.
    ++halted_steps_;
    std::uint32_t budget = kCyclesPerFrame;
    do {
      const std::uint32_t n = runtime_halted_charge(seat_->machine(), budget);
      halted_cycles_ += n;
      last_step_cycles_ += n;
      budget -= n;
    } while (bus.io.halted && !runtime_halt_wake_due(bus.io) && budget > 0);
  } else {
    miss_path_guest_step();
  }
  ++guest_steps_;
  state_.frame_sync = ppu.frames;
  return 1;
}

// How many guest steps the loop may take in one call: more than one only
// where everything the loop does between two steps depends on nothing but
// the frame counter, so that running them back to back until the frame
// moves changes nothing. A window, a diagnostic recording or replay, a
// demo program together with an input replay (they take turns at the
// keys) and a suspend autosave that writes at every pass need the loop at
// each step.
std::uint64_t RunLoop::steps_per_pass(std::uint64_t loop_steps) const {
  if (windowed_ || seat_->recorder->playing() || seat_->recorder->recording() ||
      (seat_->demo && seat_->input_replay)) {
    return 1;
  }
  const AutosaveSettings& autosave = seat_->autosave->settings();
  if (autosave.enabled && autosave.interval == 0) return 1;
  constexpr std::uint64_t kMaxSteps = std::uint64_t{1} << 20;
  // A step limit is met exactly.
  return std::min(kMaxSteps, step_limit_ - loop_steps);
}

bool RunLoop::frame_limit_reached() const {
  return args_.frames >= 0 &&
         seat_->machine().ppu.frames - start_frame_ >= static_cast<std::uint64_t>(args_.frames);
}

void RunLoop::notify_frame_start() {
  if (options_.frame_start == nullptr) return;
  const gba::GbaPpu& ppu = seat_->machine().ppu;
  ExtendedViewFrameInfo info;
  info.frame = ppu.frames;
  info.view_width = ppu.view_width();
  info.left = ppu.left;
  info.right = ppu.right;
  info.view_height = ppu.view_height();
  info.top = ppu.top;
  info.bottom = ppu.bottom;
  info.io = seat_->machine().bus.io.regs.data();
  info.io_size = 1024;
  info.state_epoch = g_runtime_state_epoch;
  options_.frame_start(&info);
}

void RunLoop::frame_start_hook() {
  seat_->apply_cheats();
  notify_frame_start();
  watch_run_limits();
}

// Called at every frame start, whatever the guest is doing: a run with a
// frame or step limit must end there even when the guest never comes back
// to the frame loop (a BIOS wait in Supervisor mode, a handler that never
// returns, code that never yields).
void RunLoop::watch_run_limits() {
  if (!windowed_ && args_.frames >= 0) {
    const std::uint64_t done = seat_->machine().ppu.frames - start_frame_;
    const auto limit = static_cast<std::uint64_t>(args_.frames);
    if (done > limit) {
      runtime_request_run_end(true);
    } else if (done == limit) {
      runtime_request_run_end(false);
    }
    // Bridged code stops where an interpreted run stops: at the first
    // instruction after the frame start that reaches the limit.
    if (done >= limit) runtime_request_bridge_leave();
  }
  // The loop sets the frame's replayed and demo keys between guest steps
  // as soon as the frame starts; bridged code comes back to it there, as an
  // interpreted run does, so the keys land on the same instruction.
  if (seat_->demo || seat_->input_replay) runtime_request_bridge_leave();
  // A whole frame inside one guest step: have the guest leave once so the
  // step is counted.
  const bool no_step = guest_steps_ == steps_at_frame_start_;
  if (step_limit_ != ~std::uint64_t{0} && no_step) runtime_request_leave();
  steps_at_frame_start_ = guest_steps_;
  if (windowed_) watch_window_frames(no_step);
}

// A windowed run does each frame's work (the picture, the window's events,
// the frame limit) in the loop between guest steps or in place at the
// guest's own frame boundary. A guest that reaches neither for a whole frame
// (a wait in the BIOS in Supervisor mode, where nothing presents in place,
// or an interrupt handler that never returns) would freeze the window and
// run past every limit, so it is made to leave at its next yield check; the
// loop then does the frame's work. Where it cannot leave (inside an
// interrupt handler), frames keep passing without a picture, and the run
// ends once those and the presented ones reach the frame limit.
void RunLoop::watch_window_frames(bool no_step) {
  const bool no_work = state_.last_handled_frame == handled_at_frame_start_;
  handled_at_frame_start_ = state_.last_handled_frame;
  if (!no_step || !no_work) {
    frames_without_work_ = 0;
    return;
  }
  ++frames_without_work_;
  runtime_request_leave();
  if (args_.frames >= 0 && frames_presented_ + frames_without_work_ > args_.frames) {
    state_.quit = true;
    runtime_request_run_end(true);
  }
}

bool RunLoop::run_limited() const { return (!windowed_ && args_.frames >= 0) || args_.steps_given != 0; }

void RunLoop::frame_loop() {
  gba::GbaPpu& ppu = seat_->machine().ppu;
  runtime_mark_present_stack_base();
  std::uint64_t loop_steps = 0;
  // Whatever escapes the guest or a hook it runs (a present that fails
  // inside the in-place frame work included) ends the loop here rather than
  // unwinding through the run: the shutdown still closes the window, writes
  // the battery save and the exit captures.
  try {
    seat_->apply_input_replay();
    if (windowed_) host_actions();
    loop_start_ns_ = platform::monotonic_ns();
    if (step_limit_ == 0) return;
    for (;;) {
      if (state_.quit) break;
      // Only a windowed run can be paused; elsewhere the hold is a no-op
      // and costs nothing per step.
      if (windowed_) {
        hold_while_paused();
        if (state_.quit) break;
      }
      const std::uint64_t steps = guest_steps(steps_per_pass(loop_steps));
      if (!windowed_ && seat_->recorder->playing() && diagnostic_frame_boundary(FrameBoundary::kLoop)) break;
      // While a diagnostic recording runs in a window, the replay's keys
      // change only at frame boundaries (in the frame work), where the
      // recorder takes each frame's input.
      if (!windowed_ || !seat_->recorder->recording()) seat_->apply_input_replay();
      seat_->step_demo();
      ws_probes_frame(ppu.frames, ppu.view_width());
      if (windowed_) {
        // A guest that runs long without reaching a frame boundary still
        // answers the window.
        if (++steps_since_frame_work_ > kStepsWithoutFrameWork) {
          state_.repeated_boundary = true;
          host_actions();
          state_.repeated_boundary = false;
          steps_since_frame_work_ = 0;
        }
        if (ppu.frames != state_.last_handled_frame) {
          frame_work(FrameBoundary::kLoop);
          steps_since_frame_work_ = 0;
        }
      }
      seat_->trace_memory();
      seat_->autosave->tick(ppu.frames);
      if (!windowed_ && args_.frames >= 0 &&
          ppu.frames - start_frame_ >= static_cast<std::uint64_t>(args_.frames)) {
        break;
      }
      loop_steps += steps;
      if (loop_steps >= step_limit_) break;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[korvane:runtime] run stopped by an error: %s\n", e.what());
    exit_code_ = 1;
  } catch (...) {
    std::fprintf(stderr, "[korvane:runtime] run stopped by an error: %s\n", "unknown exception");
    exit_code_ = 1;
  }
  std::fflush(stderr);
}

}  // namespace korvane::run_internal
