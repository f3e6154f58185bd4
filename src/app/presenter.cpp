#include "app/presenter.h"

#include <algorithm>
#include <cstring>

#include "app/audio_pump.h"
#include "gba/enhance/gba_high_resolution_frame.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "host/host_window.h"
#include "runtime/runtime_timing.h"

namespace korvane {

namespace {

constexpr std::uint64_t kMaxExtraPresents = 8;

void push_to_window(void* ctx, const std::int16_t* lr, std::uint32_t frames, std::uint32_t rate) {
  static_cast<HostWindow*>(ctx)->push_audio_stereo_block(lr, frames, rate);
}

}  // namespace

Presenter::Presenter(GameFrameSource game_source, const std::int32_t* internal_resolution,
                     bool (*resolution_allowed)(int, int))
    : game_source_(game_source),
      internal_resolution_(internal_resolution),
      resolution_allowed_(resolution_allowed) {}

void Presenter::attach_window(HostWindow* window, double fps, bool uncapped) {
  window_ = window;
  pacer_.emplace(fps);
  pacer_->uncapped = uncapped;
}

void Presenter::note_state_epoch() { last_audio_epoch_ = g_runtime_state_epoch; }

void Presenter::reset_capped_pacer() {
  if (pacer_ && !pacer_->uncapped) pacer_->reset();
}

void Presenter::draw(gba::GbaBus& bus, gba::GbaPpu& ppu, bool view_changed) {
  const std::size_t bytes = static_cast<std::size_t>(ppu.view_width()) * ppu.view_height() * 3;
  if (frame_buffer_.size() != bytes) frame_buffer_.assign(bytes, 0);
  if (ppu.latched && !view_changed) {
    std::memcpy(frame_buffer_.data(), ppu.latched_framebuffer(), bytes);
  } else {
    ppu.render(frame_buffer_.data(), bus.io.read16(0), bus.io.regs.data(), bus.vram.data(), bus.oam.data(),
               bus.palette.data());
  }
}

void Presenter::fill_request(RunOptions::PresentFrame& request, const gba::GbaPpu& ppu) const {
  request.pixels = frame_buffer_.data();
  request.view_width = ppu.view_width();
  request.view_height = ppu.view_height();
}

void Presenter::present(gba::GbaPpu& ppu) {
  ppu.set_internal_resolution(static_cast<std::uint32_t>(*internal_resolution_), resolution_allowed_);
  if (ppu.high_resolution != nullptr && ppu.high_resolution->pixels() != nullptr) {
    const gba::GbaHighResolutionFrame& hd = *ppu.high_resolution;
    window_->present(hd.pixels(), hd.scale * hd.width, hd.scale * hd.height);
    ++hd_presents_;
    return;
  }
  if (game_source_.present_frame != nullptr) {
    RunOptions::PresentFrame request;
    fill_request(request, ppu);
    request.phase = pacer_ ? static_cast<float>(pacer_->phase()) : 0.0f;
    if (window_->drawable_size(&request.drawable_width, &request.drawable_height) &&
        game_source_.present_frame(&request) && request.out_pixels != nullptr) {
      window_->set_external_frame(request.out_pixels, request.out_width, request.out_height);
    }
  }
  window_->present(frame_buffer_.data());
}

void Presenter::present_extra_subframes(const gba::GbaPpu& ppu, bool fast_forward) {
  if (game_source_.present_frame == nullptr || game_source_.presents_per_frame == nullptr || !pacer_ ||
      pacer_->uncapped || fast_forward) {
    return;
  }
  const int wanted = game_source_.presents_per_frame();
  if (wanted <= 1) return;
  const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), kMaxExtraPresents);
  for (std::uint64_t i = 1; i < count; ++i) {
    const double n = static_cast<double>(count);
    if (!pacer_->wait_until_phase(static_cast<double>(i) / n, 0.5 / n)) continue;
    RunOptions::PresentFrame request;
    fill_request(request, ppu);
    request.phase = static_cast<float>(pacer_->phase());
    if (!window_->drawable_size(&request.drawable_width, &request.drawable_height)) return;
    if (!game_source_.present_frame(&request)) return;
    if (request.out_pixels == nullptr) return;
    window_->set_external_frame(request.out_pixels, request.out_width, request.out_height);
    window_->present(frame_buffer_.data());
  }
}

void Presenter::pump_audio(gba::GbaAudio& audio, bool fast_forward) {
  if (g_runtime_state_epoch != last_audio_epoch_) {
    window_->reset_audio();
    last_audio_epoch_ = g_runtime_state_epoch;
  }
  pump_audio_blocks(audio, fast_forward, audio_block_.data(), push_to_window, window_);
}

void Presenter::resume_after_pause(gba::GbaAudio& audio) {
  if (pacer_) pacer_->reset();
  audio.ring_read = audio.ring_write;
  window_->reset_audio();
}

void Presenter::wait_for_next_frame(std::uint64_t delta) {
  if (pacer_) pacer_->wait_for_next_frame(delta);
}

}  // namespace korvane
