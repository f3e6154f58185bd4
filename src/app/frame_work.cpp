// The work of each new frame in a windowed run, done either by the loop or
// in place at the guest's own frame boundary (whichever sees the new frame
// first): the recorder boundary, the picture, frame dumps and the sound
// through the presenter, the host's input and window keys, and pacing. Also
// the pause hold, the V-blank input hook and the host-action step's set-up.
#include <cmath>
#include <cstdio>

#include "app/run_startup.h"
#include "app/vblank_input.h"
#include "base/picture_writers.h"
#include "platform/platform.h"

namespace korvane::run_internal {

void RunLoop::frame_work(FrameBoundary boundary) {
  gba::GbaBus& bus = seat_->machine().bus;
  gba::GbaPpu& ppu = seat_->machine().ppu;
  const std::uint64_t frame = ppu.frames;
  const bool repeated = seat_->recorder->repeated_boundary();
  seat_->recorder->frame_end();
  // The frame's phase timings, read only when they are kept.
  const bool timed = frame_phase_.has_value();
  const auto stamp = [timed] { return timed ? platform::monotonic_ns() : 0; };
  const std::uint64_t t1 = stamp();
  std::uint64_t t2 = 0;

  // Fast-forward shows, presents and paces one frame in every multiplier.
  const bool skipped =
      state_.fast_forward && frame % static_cast<std::uint64_t>(state_.fast_forward_multiplier) != 0;
  if (!skipped) {
    // A new geometry makes the latched picture the wrong size: the frame is
    // drawn again at the new one.
    const bool changed = view_->update_resize_driven_view();
    presenter_->draw(bus, ppu, changed);
    t2 = stamp();
    presenter_->present(ppu);
  } else {
    t2 = stamp();
  }

  // Dumps belong to the loop: frames worked in place are never dumped.
  if (boundary == FrameBoundary::kLoop && frame_dumps_.dir && frame >= frame_dumps_.start &&
      dumps_written_ < frame_dumps_.count) {
    const gba::GbaPpu& p = ppu;
    base::write_png(frame_dump_path(*frame_dumps_.dir, frame), presenter_->frame_buffer().data(),
                    p.view_width(), p.view_height());
    if (++dumps_written_ >= frame_dumps_.count) state_.quit = true;
  }
  const std::uint64_t t3 = stamp();

  presenter_->pump_audio(seat_->machine().bus.audio, state_.fast_forward);
  if (boundary == FrameBoundary::kInPlace) seat_->autosave->tick(frame);
  const std::uint64_t t4 = stamp();

  // Handled before the host actions, so a state load there can set it to
  // the loaded frame - 1 and have the loop do that frame's work again.
  const std::uint64_t delta = frame - state_.last_handled_frame;
  state_.last_handled_frame = frame;

  state_.repeated_boundary = repeated;
  host_actions();
  state_.repeated_boundary = false;
  if (boundary == FrameBoundary::kInPlace) hold_while_paused();

  // A repeated boundary of a recorded frame keeps the keys the recorder
  // already took for it.
  if (!repeated || !seat_->recorder->recording()) seat_->apply_input_replay();
  seat_->recorder->frame_begin(boundary_letter(boundary));
  // A replay that reached its verdict ends the run.
  if (seat_->recorder->playing() && (seat_->recorder->finished() || seat_->recorder->failed()))
    state_.quit = true;
  const std::uint64_t t5 = stamp();

  if (!skipped) {
    ++frames_presented_;
    if (args_.frames >= 0 && frames_presented_ >= args_.frames) state_.quit = true;
    presenter_->present_extra_subframes(ppu, state_.fast_forward);
    presenter_->wait_for_next_frame(delta);
  }
  // Every new frame is timed, skipped or not.
  if (timed) frame_phase_->record(frame, t1, t2, t3, t4, t5, stamp());
}

bool RunLoop::present_in_place_hook() {
  if (seat_->machine().ppu.frames == state_.last_handled_frame) return state_.quit;
  frame_work(FrameBoundary::kInPlace);
  return state_.quit;
}

void RunLoop::hold_while_paused() {
  if (state_.quit) {
    parked_.exchange(false);
    return;
  }
  if (!windowed_ || (!state_.paused && !observer_paused_.load())) {
    // Not paused, the common case of every step: only this thread sets the
    // flag, so a plain load spares the locked exchange.
    if (parked_.load(std::memory_order_relaxed)) parked_.store(false);
    return;
  }
  bool held = false;
  while (windowed_ && (state_.paused || observer_paused_.load())) {
    held = true;
    parked_.exchange(true);
    host_actions();
    presenter_->present(seat_->machine().ppu);
    platform::sleep_ms(10);
    if (state_.quit) break;
  }
  parked_.exchange(false);
  if (!held) return;
  // Neither a burst of frames nor sound from before the pause follows it.
  presenter_->resume_after_pause(seat_->machine().bus.audio);
}

void RunLoop::host_actions() {
  if (host_actions_) host_actions_->run();
}

void RunStartup::setup_host_actions() {
  HostActionsSetup setup;
  host_controls_.emplace(&*window_);
  setup.window = &*host_controls_;
  setup.bus = &seat_->machine().bus;
  setup.ppu = &seat_->machine().ppu;
  setup.input = &seat_->input();
  setup.menu = menu_ ? &menu_->context() : nullptr;
  setup.pacer = presenter_->pacer();
  setup.state_dir = args_.state_dir;
  setup.rom_path = args_.rom_path;
  setup.fullscreen_mode = args_.fullscreen;
  setup.gyro_sensitivity = &args_.gyro_sensitivity;
  setup.gyro_calibration = std::isfinite(options_.gyro_calibration) && options_.gyro_calibration > 0.0f
                               ? options_.gyro_calibration
                               : 1.0f;
  setup.assist_opt_in = options_.assist_group != 0;
  setup.rewind_seconds = options_.rewind_seconds;
  setup.rewind_interval = options_.rewind_interval;
  setup.snapshot_context = [this] { return make_snapshot_context(); };
  setup.lifecycle = [this](bool background, bool terminating) {
    application_lifecycle(background, terminating);
  };
  setup.playing = [this] { return seat_->recorder && seat_->recorder->playing(); };
  setup.recording = [this] { return seat_->recorder && seat_->recorder->recording(); };
  host_actions_ = std::make_unique<HostActions>(std::move(setup), state_);
  // The assist script's due events act as the player's own requests would.
  host_actions_->assist_script = [this](std::uint64_t pump, HostStepRequests* requests,
                                        bool* script_fast_forward) {
    AssistRequests due;
    due.script_fast_forward = *script_fast_forward;
    due.save_slot = requests->save_slot;
    due.load_slot = requests->load_slot;
    due.rewind = requests->rewind;
    seat_->assist_script.apply_due(pump, due);
    *script_fast_forward = due.script_fast_forward;
    requests->save_slot = due.save_slot;
    requests->load_slot = due.load_slot;
    requests->rewind = due.rewind;
  };
  if (seat_->input_record) {
    host_actions_->input_record = [this](const HostFrameInput&) { seat_->record_input(); };
  }
}

void RunLoop::vblank_input_hook() {
  const HostWindow* window = window_ && window_->is_open() ? &*window_ : nullptr;
  run_vblank_input(seat_->input(), seat_->machine().ppu, window, menu_ && menu_->is_open(),
                   options_.input_frame);
}

}  // namespace korvane::run_internal
