/* Calls every entry point of the mod-audio overlay from C, declared here by
 * their plain names rather than through the project's header, so the link
 * proves that a C caller finds them unmangled. */
#include "mod_audio_c_calls.h"

#include <stddef.h>
#include <stdint.h>

typedef int (*pull_fn)(void* user, int16_t* samples, uint32_t count);

int gba_mod_audio_register_pcm_s16_mono(const int16_t* samples, uint32_t count, uint32_t rate_hz);
int gba_mod_audio_set_enabled(int slot, int on);
int gba_mod_audio_play(int slot, int gain_percent, int loop);
void gba_mod_audio_stop(int slot);
void gba_mod_audio_stop_all(void);
uint64_t gba_mod_audio_stream_register_s16_mono(pull_fn pull, void* user);
int gba_mod_audio_stream_set_enabled(uint64_t token, int on);
int gba_mod_audio_stream_play(uint64_t token, int gain_percent);
int gba_mod_audio_stream_stop(uint64_t token);
int gba_mod_audio_stream_set_native_gain_percent(uint64_t token, uint32_t percent);
void gba_mod_audio_mix_stereo_at_rate(int16_t* frames, size_t count, uint32_t rate_hz);
void gba_mod_audio_mix(int16_t* samples, size_t count);
void gba_mod_audio_mix_at_rate(int16_t* samples, size_t count, uint32_t rate_hz);
void gba_mod_audio_on_savestate_load(void);
uint32_t gba_mod_audio_reset(void);

static int pull_none(void* user, int16_t* samples, uint32_t count) {
  (void)user;
  (void)samples;
  (void)count;
  return 0;
}

int mod_audio_c_first_failed_check(void) {
  static const int16_t clip[2] = {300, -300};
  int16_t stereo[4] = {0, 0, 0, 0};
  int16_t mono[2] = {0, 0};
  int slot;
  uint32_t generation = gba_mod_audio_reset();
  gba_mod_audio_stop_all();

  slot = gba_mod_audio_register_pcm_s16_mono(clip, 2, 65536);
  if (slot < 1 || slot > 64) return 1;
  if (gba_mod_audio_set_enabled(slot, 1) != 1) return 2;
  if (gba_mod_audio_play(slot, 100, 1) != 1) return 3;
  gba_mod_audio_mix_stereo_at_rate(stereo, 2, 65536);
  if (stereo[0] != 300 || stereo[1] != 300 || stereo[2] != -300 || stereo[3] != -300) return 4;
  gba_mod_audio_mix(mono, 2);
  if (mono[0] != 300 || mono[1] != -300) return 5;
  gba_mod_audio_mix_at_rate(mono, 2, 131072);
  if (mono[0] != 600 || mono[1] != 0) return 6; /* one clip sample held for two frames */
  gba_mod_audio_stop(slot);
  gba_mod_audio_stop_all();
  gba_mod_audio_on_savestate_load();

  /* Outside an activation no stream can be registered, and no token works. */
  if (gba_mod_audio_stream_register_s16_mono(pull_none, 0) != 0) return 7;
  if (gba_mod_audio_stream_set_enabled(1, 1) != 0) return 8;
  if (gba_mod_audio_stream_play(1, 100) != 0) return 9;
  if (gba_mod_audio_stream_stop(1) != 0) return 10;
  if (gba_mod_audio_stream_set_native_gain_percent(1, 50) != 0) return 11;
  if (gba_mod_audio_reset() == generation) return 12;
  return 0;
}
