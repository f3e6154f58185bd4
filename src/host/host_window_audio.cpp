// The window's audio device and the two roads to it. See host_window_audio.h.
#include "host/host_window_audio.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_window.h"
#include "host/host_window_backend.h"
#include "platform/env_switch.h"

namespace korvane {
namespace {

constexpr int kDefaultRate = 65536;
constexpr uint16_t kDeviceFrames = 1024;
constexpr uint64_t kMaxBlockFrames = 536870911;  // 2^29 - 1
constexpr uint64_t kProbeEvery = 120;

// Set once by the run before the window opens; read on the main thread.
uint64_t (*g_probe_compile_source)() = nullptr;

bool valid_block_rate(uint32_t rate) {
  return rate == 32768 || rate == 65536 || rate == 131072 || rate == 262144;
}

// Read on the first push of either road and kept for the process.
bool probe_on() {
  static const bool on = env::on("KORVANE_AUDIO_PROBE");
  return on;
}

// The bridge the window runs with: 60 ms target, 250 ms priming, so the
// first sound waits until a comfortable cushion has arrived.
rab_config window_bridge_config(double in_rate, double out_rate) {
  rab_config c;
  rab_config_defaults(&c);
  c.channels = 2;
  c.in_rate = in_rate;
  c.out_rate = out_rate;
  c.taps = 32;
  c.phases = 512;
  c.target_ms = 60.0;
  c.capacity_ms = 150.0;
  c.prime_ms = 250.0;
  return c;
}

// Replaces the bridge with a fresh one built from `config`; false (and the
// bridge not ready) when that fails. Called with the mutex held.
bool rebuild_bridge(HostWindowAudio& a, const rab_config& config) {
  rab_free(&a.bridge);
  a.bridge_ready = rab_init(&a.bridge, &config) == RAB_OK;
  return a.bridge_ready;
}

void free_stream(StereoAudioStream& s) {
  if (s.stream != nullptr) SDL_FreeAudioStream(s.stream);
  s = StereoAudioStream{};
}

void probe_callback_push(HostWindowAudio& a, uint64_t frames, uint32_t rate) {
  ++a.probe_pushes;
  a.probe_frames += frames;
  a.probe_seconds += static_cast<double>(frames) / rate;
  if (a.probe_pushes % kProbeEvery != 0) return;
  rab_stats s{};
  double fill_ms = 0.0;
  double out_rate = 0.0;
  SDL_LockMutex(a.mutex);
  rab_get_stats(&a.bridge, &s);
  fill_ms = rab_fill_ms(&a.bridge);
  out_rate = a.bridge.config.out_rate;
  SDL_UnlockMutex(a.mutex);
  const uint64_t compile_ns = g_probe_compile_source != nullptr ? g_probe_compile_source() : 0;
  const double compile_ms = static_cast<double>(compile_ns) / 1e6;
  const double grown_ms = static_cast<double>(compile_ns - a.probe_last_compile_ns) / 1e6;
  a.probe_last_compile_ns = compile_ns;
  const double per_second = a.probe_seconds > 0.0 ? static_cast<double>(s.underruns) / a.probe_seconds : 0.0;
  std::fprintf(
      stderr,
      "[gba-audio-probe] pushes=%llu audio=%.1fs bridge_underrun=%llu(%.2f/s) stretch=%.0fms(ev=%llu) "
      "overflow_drops=%llu fill_ms=%.1f corr=%+.3f%% gt_compile=%.1fms(+%.1fms)\n",
      static_cast<unsigned long long>(a.probe_pushes), a.probe_seconds,
      static_cast<unsigned long long>(s.underruns), per_second,
      out_rate > 0.0 ? static_cast<double>(s.stretch_frames) * 1000.0 / out_rate : 0.0,
      static_cast<unsigned long long>(s.stretch_events), static_cast<unsigned long long>(s.overflow_drops),
      fill_ms, s.correction * 100.0, compile_ms, grown_ms);
  std::fflush(stderr);
}

void probe_direct_push(HostWindowAudio& a, const int16_t* lr, uint64_t frames, uint32_t queued) {
  const size_t samples = static_cast<size_t>(frames) * 2;
  for (size_t i = 0; i < samples; ++i) {
    const int v = lr[i];
    if (v != 0) ++a.window_nonzero;
    a.window_sum_squares += static_cast<long double>(v) * v;
    a.window_peak = std::max(a.window_peak, std::abs(v));
  }
  a.window_samples += samples;
  if (a.direct_pushes % kProbeEvery != 0) return;
  const double bytes_per_ms = a.direct_rate * 4.0 / 1000.0;
  const double rms =
      a.window_samples > 0 ? std::sqrt(static_cast<double>(a.window_sum_squares / a.window_samples)) : 0.0;
  std::fprintf(
      stderr,
      "[gba-audio-probe] direct pushes=%llu audio=%.1fs queue=%.1fms min=%.1fms max=%.1fms underrun=%llu "
      "block_nonzero=%zu/%zu rms=%.1f peak=%d\n",
      static_cast<unsigned long long>(a.direct_pushes), a.direct_seconds, queued / bytes_per_ms,
      a.queue_min / bytes_per_ms, a.queue_max / bytes_per_ms,
      static_cast<unsigned long long>(a.direct_underruns), a.window_nonzero, a.window_samples, rms,
      a.window_peak);
  std::fflush(stderr);
  a.window_samples = 0;
  a.window_nonzero = 0;
  a.window_sum_squares = 0.0L;
  a.window_peak = 0;
  a.queue_min = queued;
  a.queue_max = queued;
}

// Queue mode: the block goes through an SDL audio stream to the device
// rate and is queued from this thread. The device plays only while at least
// 125 ms are queued ahead, and pauses again when a push finds it ran dry.
void push_direct(HostWindowAudio& a, const int16_t* lr, uint64_t frames, uint32_t rate) {
  uint32_t queued = SDL_GetQueuedAudioSize(a.device);
  if (a.direct_started && queued == 0) {
    ++a.direct_underruns;
    a.direct_started = false;
    SDL_PauseAudioDevice(a.device, 1);
  }
  a.queue_min = std::min(a.queue_min, queued);
  a.direct_out.clear();
  if (a.direct_rate <= 0) return;

  StereoAudioStream& s = a.stream;
  const int irate = static_cast<int>(rate);
  if (s.stream != nullptr && (s.in_rate != irate || s.out_rate != a.direct_rate)) {
    if (!s.flushed) {
      // Flush what the old conversion still holds, but no more output than
      // its input was worth: the flush pads with a silent tail.
      const uint8_t silence[4] = {0, 0, 0, 0};
      if (SDL_AudioStreamPut(s.stream, silence, sizeof silence) < 0 || SDL_AudioStreamFlush(s.stream) < 0)
        return;
      const uint64_t out_before = s.frames_out;
      const size_t start = a.direct_out.size();
      if (!s.drain(a.direct_out)) return;
      const uint64_t drained = (a.direct_out.size() - start) / 2;
      const double expected_d =
          std::ceil(static_cast<double>(s.frames_in) * static_cast<double>(s.out_rate) / s.in_rate);
      const uint64_t expected = static_cast<uint64_t>(expected_d);
      const uint64_t keep = std::min(drained, expected > out_before ? expected - out_before : 0);
      a.direct_out.resize(start + keep * 2);
      s.frames_out = out_before + keep;
      s.flushed = 1;
    }
    free_stream(s);
  }
  if (s.stream == nullptr) {
    SDL_AudioStream* created = SDL_NewAudioStream(AUDIO_S16, 2, irate, AUDIO_S16, 2, a.direct_rate);
    if (created == nullptr) return;
    s = StereoAudioStream{};
    s.stream = created;
    s.in_rate = irate;
    s.out_rate = a.direct_rate;
  }
  s.frames_in += frames;
  if (SDL_AudioStreamPut(s.stream, lr, static_cast<int>(frames * 4)) < 0) return;
  if (!s.drain(a.direct_out)) return;

  if (!a.direct_out.empty()) {
    const auto bytes = static_cast<Uint32>(a.direct_out.size() * sizeof(int16_t));
    if (SDL_QueueAudio(a.device, a.direct_out.data(), bytes) < 0) {
      static std::atomic<bool> reported{false};
      if (!reported.exchange(true))
        std::fprintf(stderr, "host_window: SDL_QueueAudio failed: %s\n", SDL_GetError());
      return;
    }
  }
  queued = SDL_GetQueuedAudioSize(a.device);
  a.queue_max = std::max(a.queue_max, queued);
  ++a.direct_pushes;
  a.direct_frames += frames;
  a.direct_seconds += static_cast<double>(frames) / rate;
  if (queued >= static_cast<uint32_t>(a.direct_rate / 2) && !a.direct_started) {
    a.direct_started = true;
    SDL_PauseAudioDevice(a.device, 0);
  }
  if (probe_on()) probe_direct_push(a, lr, frames, queued);
}

}  // namespace

bool StereoAudioStream::drain(std::vector<int16_t>& out) {
  const int available = SDL_AudioStreamAvailable(stream);
  if (available < 0 || available % 4 != 0) return false;
  if (available == 0) return true;
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(available) / 2);
  if (SDL_AudioStreamGet(stream, out.data() + start, available) != available) {
    out.resize(start);
    return false;
  }
  frames_out += static_cast<uint64_t>(available) / 4;
  return true;
}

void HostWindow::set_audio_probe_compile_source(uint64_t (*source)()) { g_probe_compile_source = source; }

namespace host_window_audio {

void open(HostWindowAudio& a, int audio_hz) {
  a = HostWindowAudio{};
  SDL_AudioSpec want{};
  want.freq = audio_hz >= 8000 && audio_hz <= 96000 ? audio_hz : kDefaultRate;
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = kDeviceFrames;
  a.direct = env::on("KORVANE_AUDIO_DIRECT");
  if (!a.direct) {
    want.callback = gba_audio_callback;
    want.userdata = &a;
  }
  const char* name = env::raw("KORVANE_AUDIO_DEVICE");
  if (name != nullptr && name[0] == '\0') name = nullptr;
  SDL_AudioSpec have{};
  a.device = SDL_OpenAudioDevice(name, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (a.device == 0) return;
  if (have.format != AUDIO_S16LSB || have.channels != 2 || have.freq <= 0) {
    SDL_CloseAudioDevice(a.device);
    a.device = 0;
    return;
  }
  std::fprintf(stderr, "host_window: audio requested=%dHz output=%dHz stereo S16\n", want.freq, have.freq);

  if (a.direct) {
    a.direct_rate = have.freq;
    const char* driver = SDL_GetCurrentAudioDriver();
    std::fprintf(stderr,
                 "host_window: audio=direct-queue driver=%s device=%s format=%dHz stereo S16 quantum=%u\n",
                 driver != nullptr ? driver : "(unknown)", name != nullptr ? name : "(default)", have.freq,
                 static_cast<unsigned>(have.samples));
    if (env::on("KORVANE_AUDIO_PROBE")) {
      const int count = SDL_GetNumAudioDevices(0);
      for (int i = 0; i < count; ++i) {
        const char* device_name = SDL_GetAudioDeviceName(i, 0);
        std::fprintf(stderr, "host_window: audio_device[%d]=%s\n", i,
                     device_name != nullptr ? device_name : "");
      }
    }
    // Stays paused until 125 ms are queued.
    return;
  }

  a.mutex = SDL_CreateMutex();
  if (a.mutex != nullptr) {
    const rab_config config = window_bridge_config(kDefaultRate, have.freq);
    a.bridge_ready = rab_init(&a.bridge, &config) == RAB_OK;
  }
  SDL_PauseAudioDevice(a.device, 0);
}

void close_device(HostWindowAudio& a) {
  // Closing the device first stops the audio thread, so nothing pulls from
  // the bridge while it is read for the last time and released.
  if (a.device != 0) SDL_CloseAudioDevice(a.device);
  a.device = 0;
}

void release(HostWindowAudio& a) {
  rab_free(&a.bridge);
  a.bridge_ready = false;
  if (a.mutex != nullptr) SDL_DestroyMutex(a.mutex);
  a.mutex = nullptr;
  free_stream(a.stream);
}

bool read_losses(HostWindowAudio& a, AudioLossReading* losses) {
  if (!a.bridge_ready || a.mutex == nullptr) return false;
  rab_stats s{};
  SDL_LockMutex(a.mutex);
  rab_get_stats(&a.bridge, &s);
  SDL_UnlockMutex(a.mutex);
  losses->dry = s.underruns;
  losses->dropped = s.overflow_drops;
  return true;
}

void pause_for_background(HostWindowAudio& a) {
  if (a.device != 0) SDL_PauseAudioDevice(a.device, 1);
}

void resume_after_background(HostWindowAudio& a) {
  if (a.device == 0) return;
  reset(a);
  if (a.direct) {
    SDL_ClearQueuedAudio(a.device);
    a.direct_started = false;
  } else {
    SDL_PauseAudioDevice(a.device, 0);
  }
}

void push_stereo(HostWindowAudio& a, const int16_t* lr, uint64_t frames, uint32_t rate, int volume) {
  if (frames == 0 || frames > kMaxBlockFrames || lr == nullptr || !valid_block_rate(rate) || a.device == 0)
    return;
  if (volume != 100) {
    const size_t samples = static_cast<size_t>(frames) * 2;
    a.scaled.resize(samples);
    for (size_t i = 0; i < samples; ++i) a.scaled[i] = static_cast<int16_t>(lr[i] * volume / 100);
    lr = a.scaled.data();
  }
  if (a.direct) {
    push_direct(a, lr, frames, rate);
    return;
  }
  if (!a.bridge_ready) return;
  // Only this thread changes the configuration, so reading it unlocked is
  // safe; the audio thread reads it under the mutex.
  const double old_rate = a.bridge.config.in_rate;
  if (static_cast<uint32_t>(old_rate) != rate) {
    SDL_LockMutex(a.mutex);
    const double out_rate = a.bridge.config.out_rate;
    if (old_rate > out_rate || rate > out_rate) {
      // The anti-aliasing cutoff depends on the input rate, so the table is
      // built anew; the old ring's frames are at the old rate and go too.
      rab_config config = a.bridge.config;
      config.in_rate = rate;
      if (!rebuild_bridge(a, config)) {
        SDL_UnlockMutex(a.mutex);
        return;
      }
    } else {
      // Both rates at or below the device's: same table, the next pull
      // derives its step from the new rate.
      a.bridge.config.in_rate = rate;
    }
    SDL_UnlockMutex(a.mutex);
  }
  SDL_LockMutex(a.mutex);
  rab_push(&a.bridge, lr, static_cast<int>(frames));
  SDL_UnlockMutex(a.mutex);
  if (probe_on()) probe_callback_push(a, frames, rate);
}

void push_mono(HostWindowAudio& a, const int16_t* mono, uint64_t frames, uint32_t rate, int volume) {
  if (frames == 0 || frames > kMaxBlockFrames || mono == nullptr) return;
  a.stereo.resize(static_cast<size_t>(frames) * 2);
  for (uint64_t i = 0; i < frames; ++i) {
    a.stereo[2 * i] = mono[i];
    a.stereo[2 * i + 1] = mono[i];
  }
  push_stereo(a, a.stereo.data(), frames, rate, volume);
}

void reset(HostWindowAudio& a) {
  if (a.direct) {
    if (a.device != 0) {
      SDL_PauseAudioDevice(a.device, 1);
      SDL_ClearQueuedAudio(a.device);
    }
    free_stream(a.stream);
    a.direct_started = false;
    return;
  }
  if (!a.bridge_ready) return;
  SDL_LockMutex(a.mutex);
  // Keeps the rate the last block set, so the next block does not rebuild
  // the bridge a second time, and fades out from the last sample heard
  // instead of jumping to silence (a state load would click otherwise).
  rab_restart(&a.bridge);
  SDL_UnlockMutex(a.mutex);
}

}  // namespace host_window_audio

void HostWindow::set_audio_enabled(bool on) {
  if (!is_open() || backend_->audio.device == 0) return;
  SDL_PauseAudioDevice(backend_->audio.device, on ? 0 : 1);
}

bool HostWindow::audio_enabled() const {
  return is_open() && backend_->audio.device != 0 &&
         SDL_GetAudioDeviceStatus(backend_->audio.device) == SDL_AUDIO_PLAYING;
}

void HostWindow::push_audio_stereo_block(const int16_t* lr, uint64_t frames, uint32_t rate) {
  if (!is_open()) return;
  host_window_audio::push_stereo(backend_->audio, lr, frames, rate, backend_->volume);
}

void HostWindow::push_audio_block(const int16_t* mono, uint64_t frames, uint32_t rate) {
  if (!is_open()) return;
  host_window_audio::push_mono(backend_->audio, mono, frames, rate, backend_->volume);
}

void HostWindow::push_audio_samples(const int16_t* mono, uint64_t frames) {
  push_audio_block(mono, frames, kDefaultRate);
}

void HostWindow::reset_audio() {
  if (!is_open()) return;
  host_window_audio::reset(backend_->audio);
}

HostWindowAudio* HostWindow::audio_for_tests() { return is_open() ? &backend_->audio : nullptr; }

}  // namespace korvane

extern "C" void gba_audio_callback(void* userdata, Uint8* stream, int bytes) {
  if (stream == nullptr || bytes <= 0) return;
  std::memset(stream, 0, static_cast<size_t>(bytes));
  auto* a = static_cast<korvane::HostWindowAudio*>(userdata);
  if (a == nullptr || a->mutex == nullptr) return;
  SDL_LockMutex(a->mutex);
  if (a->bridge_ready) rab_pull(&a->bridge, reinterpret_cast<int16_t*>(stream), bytes / 4);
  SDL_UnlockMutex(a->mutex);
}
