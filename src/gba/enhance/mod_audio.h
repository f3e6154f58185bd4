// The mod-audio overlay: sound that mod code adds on top of the game's.
//
// Up to 64 registered mono 16-bit clips (65,536 Hz) play on 8 voices, and one
// pulled stream, whose owner holds a capability token, may add its own
// samples and turn the game's sound down. The overlay is rendered as mono
// samples at 65,536 Hz and added, the same value on left and right, to every
// block of game audio on its way from the sound unit to the host.
//
// The program itself only calls gba_mod_audio_mix_stereo_at_rate (the audio
// pump) and gba_mod_audio_on_savestate_load (after file state loads); with
// nothing registered every game sample passes unchanged. The engine is one
// per process and takes no lock: every call belongs on the main loop thread.
// A pull function is called from within the mix call.
//
// Every refusal returns 0 and changes nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Asked for up to `count` mono samples at 65,536 Hz; returns how many it
// wrote. A result above `count`, or below 0, is a failed pull: none of it is
// mixed and the stream stops playing.
typedef int (*gba_mod_audio_pull_fn)(void* user, int16_t* samples, uint32_t count);

// Copies a clip into the first free slot and returns its id (1-64), or 0.
// Only 65,536 Hz is accepted. A new clip starts disabled.
int gba_mod_audio_register_pcm_s16_mono(const int16_t* samples, uint32_t count, uint32_t rate_hz);
// Enables or disables a registered clip; disabling stops its voices.
int gba_mod_audio_set_enabled(int slot, int on);
// Plays an enabled clip on the first free voice, or on the next voice to
// steal when all eight are busy. gain_percent is clamped to 0-200.
int gba_mod_audio_play(int slot, int gain_percent, int loop);
// Frees every voice playing `slot`.
void gba_mod_audio_stop(int slot);
// Frees every voice, drops the rendered overlay and stops the stream.
void gba_mod_audio_stop_all(void);

// Registers the pull function of the stream; only inside a stream
// activation. Returns the capability token, or 0.
uint64_t gba_mod_audio_stream_register_s16_mono(gba_mod_audio_pull_fn pull, void* user);
int gba_mod_audio_stream_set_enabled(uint64_t token, int on);
// Starts pulling an enabled stream at gain_percent (clamped to 0-200).
int gba_mod_audio_stream_play(uint64_t token, int gain_percent);
int gba_mod_audio_stream_stop(uint64_t token);
// The gain applied to the game's own samples, 0-100 percent.
int gba_mod_audio_stream_set_native_gain_percent(uint64_t token, uint32_t percent);

// Adds the overlay in place to `count` interleaved left/right frames that
// play at rate_hz.
void gba_mod_audio_mix_stereo_at_rate(int16_t* frames, size_t count, uint32_t rate_hz);
// The same for mono samples: at 65,536 Hz, and at rate_hz.
void gba_mod_audio_mix(int16_t* samples, size_t count);
void gba_mod_audio_mix_at_rate(int16_t* samples, size_t count, uint32_t rate_hz);

// A state was loaded: every overlay sound stops and the game's volume is
// full again; clips, their enabled flags and the stream registration stay.
void gba_mod_audio_on_savestate_load(void);
// Stops everything, disables every clip (their samples stay), retires the
// stream token and returns the new activation generation.
uint32_t gba_mod_audio_reset(void);

#ifdef __cplusplus
}

namespace korvane::mod_audio_engine_private {

// A stream may be registered only while an activation is open. The first
// open activation starts a new generation; a token made in an older
// generation cannot be registered again.
void begin_stream_activation();
void end_stream_activation();

// Where capability tokens draw their 32-bit values; null restores the
// system's random source. For tests that must see rejected draws.
using RandomSource = bool (*)(uint32_t* out);
void set_random_source(RandomSource source);

}  // namespace korvane::mod_audio_engine_private
#endif
