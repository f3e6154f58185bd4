// The work of each new frame in a windowed run, done either by the loop or
// in place at the guest's own frame boundary (whichever sees the new frame
// first): the recorder boundary, the picture, frame dumps, the sound, the
// host's input and window keys, and pacing. Also the pause hold and the
// V-blank input hook.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/audio_pump.h"
#include "app/run_session.h"
#include "app/vblank_input.h"
#include "base/picture_writers.h"
#include "gba/gba_high_resolution_frame.h"
#include "platform/platform.h"
#include "runtime/runtime_iface.h"
#include "runtime/runtime_timing.h"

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

  repeated_boundary_ = repeated;
  host_actions();
  repeated_boundary_ = false;
  if (variant == 'h') hold_while_paused();

  // A repeated boundary of a recorded frame keeps the keys the recorder
  // already took for it.
  if (!repeated || !recorder_->recording()) apply_input_replay();
  recorder_->frame_begin(variant);
  const std::uint64_t t5 = stamp();

  const std::uint64_t delta = frame - last_handled_frame_;
  last_handled_frame_ = frame;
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
  if (!window_ || !window_->is_open()) return;
  gba::GbaBus& bus = machine_->bus;
  const HostFrameInput in = window_->pump();

  // The assist script's events due at this call act as the player's own
  // requests of it would.
  ++pump_counter_;
  AssistRequests requests;
  requests.script_fast_forward = script_fast_forward_;
  assist_script_.apply_due(pump_counter_, requests);
  script_fast_forward_ = requests.script_fast_forward;

  const bool fast_forward_source = in.fast_forward || script_fast_forward_;

  // The keys belong to a replay while one plays, and a repeated boundary of
  // a recorded frame must not change them after the frame was recorded.
  const bool keys_owned =
      input_replay_owns_input() || recorder_->playing() || (repeated_boundary_ && recorder_->recording());
  if (!keys_owned) bus.io.set_keyinput(in.keyinput);
  if (input_record_) input_record_->record(machine_->ppu.frames, bus.io);

  if (in.quit) quit_ = true;

  // The menu's fast-forward switch runs the game fast while no key does,
  // at the menu's speed.
  fast_forward_ = fast_forward_source;
  if (menu_) {
    const RuntimeUiContext& menu = menu_->context();
    fast_forward_multiplier_ = std::clamp(menu.fast_forward_speed, 2, 10);
    fast_forward_ = fast_forward_source || menu.fast_forward != 0;
  }

  if (in.toggle_fullscreen) {
    const int mode = args_.fullscreen == 0 ? 1 : args_.fullscreen;
    window_->set_fullscreen(window_->fullscreen() != 0 ? 0 : mode);
  }
  if (in.window_bigger) window_->adjust_scale(1);
  if (in.window_smaller) window_->adjust_scale(-1);
  if (in.volume_up) window_->set_volume(window_->volume() + 10);
  if (in.volume_down) window_->set_volume(window_->volume() - 10);
  if (in.toggle_fps) window_->set_fps_readout(!window_->fps_readout());
  if (in.toggle_pause) {
    host_paused_ = !host_paused_;
    if (!host_paused_ && pacer_ && !pacer_->uncapped) pacer_->reset();
  }
  // The menu's Quit, confirmed there by a second press.
  if (menu_ && menu_->context().quit_request != 0) {
    menu_->context().quit_request = 0;
    quit_ = true;
  }
}

void RunSession::vblank_input_hook() {
  const HostWindow* window = window_ && window_->is_open() ? &*window_ : nullptr;
  run_vblank_input(machine_->bus.io, machine_->ppu, window, menu_ && menu_->is_open(),
                   input_replay_owns_input(), options_.input_frame);
}

}  // namespace korvane::run_internal
