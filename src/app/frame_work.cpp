// The work of each new frame in a windowed run, done either by the loop or
// in place at the guest's own frame boundary (whichever sees the new frame
// first): the recorder boundary, the picture, frame dumps, the sound, the
// host's input and window keys, and pacing. Also the pause hold and the
// V-blank input hook.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/audio_pump.h"
#include "app/run_session.h"
#include "app/vblank_input.h"
#include "base/picture_writers.h"
#include "gba/enhance/gba_high_resolution_frame.h"
#include "platform/platform.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_iface.h"

namespace korvane::run_internal {

namespace {

constexpr std::uint64_t kMaxExtraPresents = 8;

void push_to_window(void* ctx, const std::int16_t* lr, std::uint32_t frames, std::uint32_t rate) {
  static_cast<HostWindow*>(ctx)->push_audio_stereo_block(lr, frames, rate);
}

}  // namespace

void RunSession::frame_work(char variant) {
  gba::GbaBus& bus = machine_->bus;
  gba::GbaPpu& ppu = machine_->ppu;
  const std::uint64_t frame = ppu.frames;
  const bool repeated = recorder_->repeated_boundary();
  recorder_->frame_end();
  // The frame's phase timings, read only when they are kept.
  const bool timed = frame_phase_.has_value();
  const auto stamp = [timed] { return timed ? platform::monotonic_ns() : 0; };
  const std::uint64_t t1 = stamp();
  std::uint64_t t2 = 0;

  // Fast-forward shows, presents and paces one frame in every multiplier.
  const bool skipped = fast_forward_ && frame % static_cast<std::uint64_t>(fast_forward_multiplier_) != 0;
  if (!skipped) {
    // A new geometry makes the latched picture the wrong size: the frame is
    // drawn again at the new one.
    const bool changed = view_->update_resize_driven_view();
    const std::uint32_t width = 240 + ppu.left + ppu.right;
    const std::uint32_t height = 160 + ppu.top + ppu.bottom;
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 3;
    if (frame_buffer_.size() != bytes) frame_buffer_.assign(bytes, 0);
    if (ppu.latched && !changed) {
      std::memcpy(frame_buffer_.data(), ppu.latched_framebuffer(), bytes);
    } else {
      ppu.render(frame_buffer_.data(), bus.io.read16(0), bus.io.regs.data(), bus.vram.data(), bus.oam.data(),
                 bus.palette.data());
    }
    t2 = stamp();
    present_current_frame();
  } else {
    t2 = stamp();
  }

  // Dumps belong to the loop: frames worked in place are never dumped.
  if (variant == 'l' && frame_dumps_.dir && frame >= frame_dumps_.start &&
      dumps_written_ < frame_dumps_.count) {
    const gba::GbaPpu& p = ppu;
    base::write_png(frame_dump_path(*frame_dumps_.dir, frame), frame_buffer_.data(), 240 + p.left + p.right,
                    160 + p.top + p.bottom);
    if (++dumps_written_ >= frame_dumps_.count) quit_ = true;
  }
  const std::uint64_t t3 = stamp();

  pump_audio();
  if (variant == 'h') autosave_->tick(frame);
  const std::uint64_t t4 = stamp();

  // Handled before the host actions, so a state load there can set it to
  // the loaded frame - 1 and have the loop do that frame's work again.
  const std::uint64_t delta = frame - last_handled_frame_;
  last_handled_frame_ = frame;

  repeated_boundary_ = repeated;
  host_actions();
  repeated_boundary_ = false;
  if (variant == 'h') hold_while_paused();

  // A repeated boundary of a recorded frame keeps the keys the recorder
  // already took for it.
  if (!repeated || !recorder_->recording()) apply_input_replay();
  recorder_->frame_begin(variant);
  // A replay that reached its verdict ends the run.
  if (recorder_->playing() && (recorder_->finished() || recorder_->failed())) quit_ = true;
  const std::uint64_t t5 = stamp();

  if (!skipped) {
    ++frames_presented_;
    if (args_.frames >= 0 && frames_presented_ >= args_.frames) quit_ = true;
    present_extra_subframes(fast_forward_);
    if (pacer_) pacer_->wait_for_next_frame(delta);
  }
  // Every new frame is timed, skipped or not.
  if (timed) frame_phase_->record(frame, t1, t2, t3, t4, t5, stamp());
}

bool RunSession::present_in_place_hook() {
  if (machine_->ppu.frames == last_handled_frame_) return quit_;
  frame_work('h');
  return quit_;
}

void RunSession::present_current_frame() {
  gba::GbaPpu& ppu = machine_->ppu;
  ppu.set_internal_resolution(static_cast<std::uint32_t>(args_.internal_resolution),
                              options_.resolution_allowed);
  if (ppu.high_resolution != nullptr && ppu.high_resolution->pixels() != nullptr) {
    const gba::GbaHighResolutionFrame& hd = *ppu.high_resolution;
    window_->present(hd.pixels(), hd.scale * hd.width, hd.scale * hd.height);
    ++hd_presents_;
    return;
  }
  if (options_.present_frame != nullptr) {
    RunOptions::PresentFrame request;
    request.pixels = frame_buffer_.data();
    request.view_width = 240 + ppu.left + ppu.right;
    request.view_height = 160 + ppu.top + ppu.bottom;
    request.phase = pacer_ ? static_cast<float>(pacer_->phase()) : 0.0f;
    if (window_->drawable_size(&request.drawable_width, &request.drawable_height) &&
        options_.present_frame(&request) && request.out_pixels != nullptr) {
      window_->set_external_frame(request.out_pixels, request.out_width, request.out_height);
    }
  }
  window_->present(frame_buffer_.data());
}

void RunSession::present_extra_subframes(bool fast_forward) {
  if (options_.present_frame == nullptr || options_.presents_per_frame == nullptr || !pacer_ ||
      pacer_->uncapped || fast_forward) {
    return;
  }
  const int wanted = options_.presents_per_frame();
  if (wanted <= 1) return;
  const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), kMaxExtraPresents);
  const gba::GbaPpu& ppu = machine_->ppu;
  for (std::uint64_t i = 1; i < count; ++i) {
    const double n = static_cast<double>(count);
    if (!pacer_->wait_until_phase(static_cast<double>(i) / n, 0.5 / n)) continue;
    RunOptions::PresentFrame request;
    request.pixels = frame_buffer_.data();
    request.view_width = 240 + ppu.left + ppu.right;
    request.view_height = 160 + ppu.top + ppu.bottom;
    request.phase = static_cast<float>(pacer_->phase());
    if (!window_->drawable_size(&request.drawable_width, &request.drawable_height)) return;
    if (!options_.present_frame(&request)) return;
    if (request.out_pixels == nullptr) return;
    window_->set_external_frame(request.out_pixels, request.out_width, request.out_height);
    window_->present(frame_buffer_.data());
  }
}

void RunSession::pump_audio() {
  if (g_runtime_state_epoch != last_audio_epoch_) {
    window_->reset_audio();
    last_audio_epoch_ = g_runtime_state_epoch;
  }
  pump_audio_blocks(machine_->bus.audio, fast_forward_, audio_block_.data(), push_to_window, &*window_);
}

void RunSession::hold_while_paused() {
  if (quit_) {
    parked_.exchange(false);
    return;
  }
  if (!windowed_ || (!host_paused_ && !observer_paused_.load())) {
    // Not paused, the common case of every step: only this thread sets the
    // flag, so a plain load spares the locked exchange.
    if (parked_.load(std::memory_order_relaxed)) parked_.store(false);
    return;
  }
  bool held = false;
  while (windowed_ && (host_paused_ || observer_paused_.load())) {
    held = true;
    parked_.exchange(true);
    host_actions();
    present_current_frame();
    platform::sleep_ms(10);
    if (quit_) break;
  }
  parked_.exchange(false);
  if (!held) return;
  // Neither a burst of frames nor sound from before the pause follows it.
  if (pacer_) pacer_->reset();
  gba::GbaAudio& audio = machine_->bus.audio;
  audio.ring_read = audio.ring_write;
  window_->reset_audio();
}

void RunSession::host_actions() {
  if (host_actions_) host_actions_->run();
}

void RunSession::setup_host_actions() {
  HostActionsSetup setup;
  host_controls_.emplace(&*window_);
  setup.window = &*host_controls_;
  setup.bus = &machine_->bus;
  setup.ppu = &machine_->ppu;
  setup.menu = menu_ ? &menu_->context() : nullptr;
  setup.pacer = pacer_ ? &*pacer_ : nullptr;
  setup.flags.quit = &quit_;
  setup.flags.paused = &host_paused_;
  setup.flags.fast_forward = &fast_forward_;
  setup.flags.fast_forward_multiplier = &fast_forward_multiplier_;
  setup.flags.last_handled_frame = &last_handled_frame_;
  setup.flags.repeated_boundary = &repeated_boundary_;
  setup.flags.input_replay_active = &input_replay_active_;
  setup.flags.frame_sync = &frame_sync_;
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
  setup.playing = [this] { return recorder_ && recorder_->playing(); };
  setup.recording = [this] { return recorder_ && recorder_->recording(); };
  host_actions_ = std::make_unique<HostActions>(std::move(setup));
  // The assist script's due events act as the player's own requests would.
  host_actions_->assist_script = [this](std::uint64_t pump, HostStepRequests* requests,
                                        bool* script_fast_forward) {
    AssistRequests due;
    due.script_fast_forward = *script_fast_forward;
    due.save_slot = requests->save_slot;
    due.load_slot = requests->load_slot;
    due.rewind = requests->rewind;
    assist_script_.apply_due(pump, due);
    *script_fast_forward = due.script_fast_forward;
    requests->save_slot = due.save_slot;
    requests->load_slot = due.load_slot;
    requests->rewind = due.rewind;
  };
  if (input_record_) {
    host_actions_->input_record = [this](const HostFrameInput&) {
      input_record_->record(machine_->ppu.frames, machine_->bus.io);
    };
  }
}

void RunSession::vblank_input_hook() {
  const HostWindow* window = window_ && window_->is_open() ? &*window_ : nullptr;
  run_vblank_input(machine_->bus.io, machine_->ppu, window, menu_ && menu_->is_open(),
                   input_replay_owns_input(), options_.input_frame);
}

}  // namespace korvane::run_internal
