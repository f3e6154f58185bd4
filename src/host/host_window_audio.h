// The window's audio output: the SDL device opened with the window and the
// two roads the emulated sound takes to it. In callback mode (the default)
// blocks go into the resampling bridge and SDL's audio thread pulls
// device-rate frames out of it; with KORVANE_AUDIO_DIRECT an SDL audio
// stream converts each block and the main thread queues the result.
//
// Every access to the bridge, from the main thread or the audio thread,
// happens under the one SDL mutex kept here.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <vector>

#include "host/audio_bridge.h"
#include "host/present_diagnostics.h"

namespace korvane {

// An SDL audio stream with the rates it converts between and the frames it
// has taken in and given out, so a stream whose rates change can be flushed
// without adding more output than its input was worth.
struct StereoAudioStream {
  SDL_AudioStream* stream = nullptr;
  int32_t in_rate = 0;
  int32_t out_rate = 0;
  uint64_t frames_in = 0;
  uint64_t frames_out = 0;
  uint8_t flushed = 0;

  // Appends everything the stream has ready to `out`; false when SDL reports
  // a count that is not whole stereo S16 frames or delivers less.
  bool drain(std::vector<int16_t>& out);
};

struct HostWindowAudio {
  SDL_AudioDeviceID device = 0;  // 0: the window has no audio
  bool direct = false;
  bool direct_started = false;
  int direct_rate = 65536;
  rab_bridge bridge{};
  bool bridge_ready = false;
  SDL_mutex* mutex = nullptr;
  StereoAudioStream stream;
  std::vector<int16_t> direct_out;
  std::vector<int16_t> stereo;
  std::vector<int16_t> scaled;

  // Queue-mode probe: totals, then the current report window.
  uint64_t direct_pushes = 0;
  uint64_t direct_frames = 0;
  double direct_seconds = 0.0;
  uint64_t direct_underruns = 0;
  size_t window_samples = 0;
  size_t window_nonzero = 0;
  long double window_sum_squares = 0.0L;
  int window_peak = 0;
  uint32_t queue_min = 0xFFFFFFFFu;
  uint32_t queue_max = 0;

  // Callback-mode probe.
  uint64_t probe_pushes = 0;
  uint64_t probe_frames = 0;
  double probe_seconds = 0.0;
  uint64_t probe_last_compile_ns = 0;
};

namespace host_window_audio {

// Opens the device for `audio_hz` at the end of the window's opening; a
// failure leaves the window without sound and is never fatal.
void open(HostWindowAudio& audio, int audio_hz);
// Closes the device, which stops the audio thread; the bridge stays
// readable until `release`.
void close_device(HostWindowAudio& audio);
// Releases the bridge, the mutex and the audio stream.
void release(HostWindowAudio& audio);
// The bridge's loss counters (output frames filled dry, input frames
// dropped), read under the mutex; false without a usable bridge.
bool read_losses(HostWindowAudio& audio, AudioLossReading* losses);
// Pauses the device while the application is in the background.
void pause_for_background(HostWindowAudio& audio);
// Resets the output and restarts the device back in the foreground.
void resume_after_background(HostWindowAudio& audio);

// The steps behind the window's push and reset operations.
void push_stereo(HostWindowAudio& audio, const int16_t* lr, uint64_t frames, uint32_t rate, int volume);
void push_mono(HostWindowAudio& audio, const int16_t* mono, uint64_t frames, uint32_t rate, int volume);
void reset(HostWindowAudio& audio);

}  // namespace host_window_audio
}  // namespace korvane

// SDL's audio callback; `userdata` is the window's HostWindowAudio.
extern "C" void gba_audio_callback(void* userdata, Uint8* stream, int bytes);
