#include "gba/enhance/mod_audio.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/system_random.h"

namespace {

constexpr int kSlots = 64;
constexpr int kVoices = 8;
constexpr int kRetired = 64;
constexpr std::uint32_t kOverlayRate = 65536;
// The overlay is rendered in chunks of at most this many samples, into
// fixed buffers, so mixing never allocates.
constexpr std::uint32_t kChunk = 1024;

struct Slot {
  std::vector<std::int16_t> pcm_samples;  // empty while the slot is free
  bool slot_enabled = false;
};

struct Voice {
  std::int32_t slot_id = 0;  // 1-64; 0 while the voice is free
  std::uint32_t play_pos = 0;
  std::int32_t gain_percent = 100;
  bool looping = false;
};

struct State {
  std::array<Slot, kSlots> pcm_slots;
  std::array<Voice, kVoices> mix_voices;
  std::uint32_t steal_next = 0;
  std::uint64_t stream_token = 0;
  gba_mod_audio_pull_fn stream_callback = nullptr;
  void* stream_user = nullptr;
  std::uint32_t stream_generation = 0;
  std::int32_t stream_gain = 100;
  bool stream_enabled = false;
  bool stream_playing = false;
  std::uint32_t activation_depth = 0;
  std::uint32_t activation_generation = 0;
  std::array<std::uint64_t, kRetired> retired_tokens{};
  std::uint64_t retired_next = 0;
  std::int32_t native_gain = 100;
};

// Rendered overlay samples not yet used, and the sample being repeated when
// the output runs faster than the overlay. Both carry over from one mix call
// to the next, so a block boundary never skips or repeats a sample.
struct Converter {
  std::array<std::int32_t, kChunk> chunk{};
  std::uint64_t chunk_len = 0;
  std::uint64_t chunk_pos = 0;
  std::int32_t hold_value = 0;
  std::uint32_t hold_count = 0;

  bool empty() const { return chunk_pos == chunk_len && hold_count == 0; }
};

State& state() {
  static State engine;
  return engine;
}

Converter& converter() {
  static Converter conv;
  return conv;
}

korvane::mod_audio_engine_private::RandomSource g_random_source = nullptr;

bool draw_u32(std::uint32_t* out) {
  if (g_random_source != nullptr) return g_random_source(out);
  return korvane::platform::system_random_u32(out);
}

std::int16_t clamp16(std::int32_t v) { return static_cast<std::int16_t>(std::clamp(v, -32768, 32767)); }

std::int32_t clamp_gain(int gain_percent) { return std::clamp(gain_percent, 0, 200); }

bool valid_slot(int slot) { return slot >= 1 && slot <= kSlots; }

void free_voice(Voice& v) { v = Voice{}; }

void free_all_voices(State& s) {
  for (Voice& v : s.mix_voices) free_voice(v);
}

void advance_generation(State& s) {
  s.activation_generation = s.activation_generation == 0xFFFFFFFFu ? 1 : s.activation_generation + 1;
}

// Stops every sound of the overlay; shared by stop_all and the load notice.
void stop_everything(State& s) {
  free_all_voices(s);
  converter() = Converter{};
  s.stream_playing = false;
  s.steal_next = 0;
}

// A fresh capability: 64 random bits above 0xFFFF, never the current token
// and never one of the last 64 given up, so stale holders cannot come back.
std::uint64_t make_capability(const State& s) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    if (!draw_u32(&high) || !draw_u32(&low)) return 0;
    const std::uint64_t value = static_cast<std::uint64_t>(high) << 32 | low;
    if (value <= 0xFFFF || value == s.stream_token) continue;
    if (std::find(s.retired_tokens.begin(), s.retired_tokens.end(), value) != s.retired_tokens.end())
      continue;
    return value;
  }
  return 0;
}

bool token_ok(const State& s, std::uint64_t token) {
  return token != 0 && token == s.stream_token && s.stream_callback != nullptr;
}

// Fills out[0..n) with n overlay samples at 65,536 Hz: the voices, then
// what the stream's pull delivered. Voices that ended or lost their clip
// are freed here.
void render_overlay(std::int32_t* out, std::uint32_t n) {
  State& s = state();
  std::int16_t pulled[kChunk] = {};
  std::uint32_t m = 0;
  if (s.stream_enabled && s.stream_playing && s.stream_callback != nullptr) {
    const int got = s.stream_callback(s.stream_user, pulled, n);
    // A count outside 0..n is a broken pull: trusting it would read past
    // the buffer, so none of it is used and the stream stops.
    if (got < 0 || static_cast<std::uint32_t>(got) > n) {
      s.stream_playing = false;
    } else {
      m = static_cast<std::uint32_t>(got);
      if (m < n) s.stream_playing = false;
    }
  }
  std::fill(out, out + n, 0);

  for (Voice& v : s.mix_voices) {
    if (v.slot_id == 0) continue;
    bool filled = false;
    if (valid_slot(v.slot_id)) {
      const Slot& slot = s.pcm_slots[v.slot_id - 1];
      const auto len = static_cast<std::uint32_t>(slot.pcm_samples.size());
      if (len != 0 && slot.slot_enabled && v.play_pos < len) {
        const std::int16_t* pcm = slot.pcm_samples.data();
        const std::int32_t gain = v.gain_percent;
        std::uint32_t j = 0;
        bool ended = false;
        while (j < n && !ended) {
          const std::uint32_t run = std::min(n - j, len - v.play_pos);
          for (std::uint32_t k = 0; k < run; ++k) out[j + k] += pcm[v.play_pos + k] * gain / 100;
          j += run;
          v.play_pos += run;
          if (v.play_pos == len) {
            if (v.looping) {
              v.play_pos = 0;
            } else {
              ended = true;
            }
          }
        }
        filled = !ended;
      }
    }
    if (!filled) free_voice(v);
  }

  for (std::uint32_t j = 0; j < m; ++j) out[j] += pulled[j] * s.stream_gain / 100;
}

template <int Channels>
inline void add_overlay(std::int16_t* frame, std::int32_t v, std::int32_t native_gain) {
  for (int c = 0; c < Channels; ++c) frame[c] = clamp16(v + frame[c] * native_gain / 100);
}

// At 65,536 Hz each frame takes its own overlay sample; the converter is
// left alone.
template <int Channels>
void mix_legacy(std::int16_t* frames, std::size_t count) {
  std::int32_t values[kChunk];
  const std::int32_t gain = state().native_gain;
  while (count > 0) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(count, kChunk));
    render_overlay(values, n);
    for (std::uint32_t j = 0; j < n; ++j) add_overlay<Channels>(frames + j * Channels, values[j], gain);
    frames += static_cast<std::size_t>(n) * Channels;
    count -= n;
  }
}

// The next rendered overlay sample; an empty chunk is refilled with `want`
// samples (1 to 1,024).
std::int32_t next_overlay_sample(Converter& conv, std::uint64_t want) {
  if (conv.chunk_pos == conv.chunk_len) {
    const auto n = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(want, 1, kChunk));
    render_overlay(conv.chunk.data(), n);
    conv.chunk_len = n;
    conv.chunk_pos = 0;
  }
  return conv.chunk[conv.chunk_pos++];
}

// k overlay samples per output frame: 1 at 65,536 Hz, 2 (averaged) at
// 32,768 Hz. Refills render no more than the block still needs, so the
// overlay does not run ahead of the game.
template <int Channels>
void mix_converted(std::int16_t* frames, std::size_t count, int k) {
  Converter& conv = converter();
  std::uint64_t e = static_cast<std::uint64_t>(count) * k;
  for (std::size_t i = 0; i < count; ++i, e -= k) {
    std::int32_t v = next_overlay_sample(conv, e);
    if (k == 2) v = (v + next_overlay_sample(conv, e - 1)) / 2;
    add_overlay<Channels>(frames + i * Channels, v, state().native_gain);
  }
}

// Each overlay sample covers d output frames at 65,536 × d Hz.
template <int Channels>
void mix_held(std::int16_t* frames, std::size_t count, std::uint32_t d) {
  Converter& conv = converter();
  for (std::size_t i = 0; i < count; ++i) {
    std::int32_t v;
    if (conv.hold_count > 0) {
      v = conv.hold_value;
      --conv.hold_count;
    } else {
      const std::uint64_t r = count - i;
      v = next_overlay_sample(conv, (r + d - 1) / d);
      conv.hold_value = v;
      conv.hold_count = d - 1;
    }
    add_overlay<Channels>(frames + i * Channels, v, state().native_gain);
  }
}

template <int Channels>
void mix_at_rate(std::int16_t* frames, std::size_t count, std::uint32_t rate_hz) {
  if (frames == nullptr || count == 0) return;
  Converter& conv = converter();
  switch (rate_hz) {
    case kOverlayRate / 2:
    case kOverlayRate:
      // Only a converter with nothing left over lets 65,536 Hz skip it;
      // otherwise the rest of its chunk is used first.
      if (rate_hz == kOverlayRate && conv.empty()) {
        mix_legacy<Channels>(frames, count);
      } else {
        conv.hold_count = 0;
        mix_converted<Channels>(frames, count, rate_hz == kOverlayRate ? 1 : 2);
      }
      return;
    case kOverlayRate * 2:
    case kOverlayRate * 4:
      mix_held<Channels>(frames, count, rate_hz / kOverlayRate);
      return;
    default:
      // Rates the sound unit never produces are mixed as if at 65,536 Hz.
      mix_legacy<Channels>(frames, count);
      return;
  }
}

}  // namespace

namespace korvane::mod_audio_engine_private {

void begin_stream_activation() {
  State& s = state();
  if (s.activation_depth++ == 0) advance_generation(s);
}

void end_stream_activation() {
  State& s = state();
  if (s.activation_depth != 0) --s.activation_depth;
}

void set_random_source(RandomSource source) { g_random_source = source; }

}  // namespace korvane::mod_audio_engine_private

extern "C" {

int gba_mod_audio_register_pcm_s16_mono(const int16_t* samples, uint32_t count, uint32_t rate_hz) {
  if (rate_hz != kOverlayRate || count == 0 || samples == nullptr) return 0;
  State& s = state();
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = s.pcm_slots[i];
    if (!slot.pcm_samples.empty()) continue;
    try {
      slot.pcm_samples.assign(samples, samples + count);
    } catch (const std::bad_alloc&) {
      slot.pcm_samples = {};
      return 0;
    }
    return i + 1;
  }
  return 0;
}

int gba_mod_audio_set_enabled(int slot, int on) {
  State& s = state();
  if (!valid_slot(slot) || s.pcm_slots[slot - 1].pcm_samples.empty()) return 0;
  s.pcm_slots[slot - 1].slot_enabled = on != 0;
  if (on == 0) gba_mod_audio_stop(slot);
  return 1;
}

int gba_mod_audio_play(int slot, int gain_percent, int loop) {
  State& s = state();
  if (!valid_slot(slot)) return 0;
  const Slot& clip = s.pcm_slots[slot - 1];
  if (clip.pcm_samples.empty() || !clip.slot_enabled) return 0;
  Voice* voice = nullptr;
  for (Voice& v : s.mix_voices) {
    if (v.slot_id == 0) {
      voice = &v;
      break;
    }
  }
  if (voice == nullptr) {
    voice = &s.mix_voices[s.steal_next];
    s.steal_next = (s.steal_next + 1) & 7;
  }
  voice->slot_id = slot;
  voice->play_pos = 0;
  voice->gain_percent = clamp_gain(gain_percent);
  voice->looping = loop != 0;
  return 1;
}

void gba_mod_audio_stop(int slot) {
  for (Voice& v : state().mix_voices) {
    if (v.slot_id == slot) free_voice(v);
  }
}

void gba_mod_audio_stop_all(void) { stop_everything(state()); }

uint64_t gba_mod_audio_stream_register_s16_mono(gba_mod_audio_pull_fn pull, void* user) {
  State& s = state();
  if (pull == nullptr || s.activation_depth == 0) return 0;
  if (s.stream_token != 0) {
    if (s.stream_generation != s.activation_generation) return 0;
  } else {
    // The token is drawn before anything is cleared, so a failed draw
    // leaves the engine as it was.
    const std::uint64_t token = make_capability(s);
    if (token == 0) return 0;
    // A new stream starts with the game at full volume; the other stream
    // fields are set below.
    s.native_gain = 100;
    s.stream_token = token;
    s.stream_generation = s.activation_generation;
  }
  s.stream_callback = pull;
  s.stream_user = user;
  s.stream_enabled = false;
  s.stream_playing = false;
  s.stream_gain = 100;
  return s.stream_token;
}

int gba_mod_audio_stream_set_enabled(uint64_t token, int on) {
  State& s = state();
  if (!token_ok(s, token)) return 0;
  s.stream_enabled = on != 0;
  if (on == 0) s.stream_playing = false;
  return 1;
}

int gba_mod_audio_stream_play(uint64_t token, int gain_percent) {
  State& s = state();
  if (!token_ok(s, token) || !s.stream_enabled) return 0;
  s.stream_gain = clamp_gain(gain_percent);
  s.stream_playing = true;
  return 1;
}

int gba_mod_audio_stream_stop(uint64_t token) {
  State& s = state();
  if (!token_ok(s, token)) return 0;
  s.stream_playing = false;
  return 1;
}

int gba_mod_audio_stream_set_native_gain_percent(uint64_t token, uint32_t percent) {
  State& s = state();
  if (!token_ok(s, token) || percent > 100) return 0;
  s.native_gain = static_cast<std::int32_t>(percent);
  return 1;
}

void gba_mod_audio_mix_stereo_at_rate(int16_t* frames, size_t count, uint32_t rate_hz) {
  mix_at_rate<2>(frames, count, rate_hz);
}

void gba_mod_audio_mix(int16_t* samples, size_t count) {
  if (samples == nullptr || count == 0) return;
  if (converter().empty()) {
    mix_legacy<1>(samples, count);
  } else {
    converter().hold_count = 0;
    mix_converted<1>(samples, count, 1);
  }
}

void gba_mod_audio_mix_at_rate(int16_t* samples, size_t count, uint32_t rate_hz) {
  mix_at_rate<1>(samples, count, rate_hz);
}

void gba_mod_audio_on_savestate_load(void) {
  State& s = state();
  stop_everything(s);
  s.native_gain = 100;
}

uint32_t gba_mod_audio_reset(void) {
  State& s = state();
  stop_everything(s);
  for (Slot& slot : s.pcm_slots) slot.slot_enabled = false;
  if (s.stream_token != 0) {
    s.retired_tokens[s.retired_next] = s.stream_token;
    s.retired_next = (s.retired_next + 1) & (kRetired - 1);
  }
  s.stream_token = 0;
  s.stream_generation = 0;
  s.stream_gain = 100;
  s.stream_enabled = false;
  s.stream_playing = false;
  s.stream_callback = nullptr;
  s.stream_user = nullptr;
  s.native_gain = 100;
  s.activation_depth = 0;
  advance_generation(s);
  return s.activation_generation;
}

}  // extern "C"
