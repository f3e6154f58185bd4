#include "gba/enhance/mp2k_shadow.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace gba {

namespace {

constexpr std::uint32_t kSoundInfoPointer = 0x7FF0;  // IWRAM offset of the SoundInfo address
constexpr std::uint32_t kSoundInfoBytes = 80;
constexpr std::uint32_t kChannelBytes = 64;
constexpr std::uint32_t kChannelMapped = 40;

// SoundInfo fields.
constexpr std::uint32_t kInfoReverb = 5;
constexpr std::uint32_t kInfoMaxChannels = 6;
constexpr std::uint32_t kInfoMasterVolume = 7;
constexpr std::uint32_t kInfoDmaPeriod = 11;
constexpr std::uint32_t kInfoSamplesPerFrame = 16;
constexpr std::uint32_t kInfoPcmFrequency = 20;

// Channel record fields.
constexpr std::uint32_t kChStatus = 0;
constexpr std::uint32_t kChType = 1;
constexpr std::uint32_t kChRightVolume = 2;
constexpr std::uint32_t kChLeftVolume = 3;
constexpr std::uint32_t kChAttack = 4;
constexpr std::uint32_t kChDecay = 5;
constexpr std::uint32_t kChSustain = 6;
constexpr std::uint32_t kChRelease = 7;
constexpr std::uint32_t kChEnvelope = 9;
constexpr std::uint32_t kChEchoVolume = 12;
constexpr std::uint32_t kChEchoLength = 13;
constexpr std::uint32_t kChCount = 24;
constexpr std::uint32_t kChFrequency = 32;
constexpr std::uint32_t kChWave = 36;

// Status bits of a channel record.
constexpr std::uint8_t kStatusInUse = 0xC7;
constexpr std::uint8_t kStatusStart = 0x80;
constexpr std::uint8_t kStatusStop = 0x40;
constexpr std::uint8_t kStatusEcho = 0x04;

// Type bits of a channel record.
constexpr std::uint8_t kTypePsg = 0x07;
constexpr std::uint8_t kTypeFixedRate = 0x08;
constexpr std::uint8_t kTypeReversed = 0x10;
constexpr std::uint8_t kTypeCompressed = 0x20;

constexpr float kSilentGain = 1.0f / 65536.0f;
constexpr float kReferenceMax = 127.0f / 128.0f;

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool in_work_ram(std::uint32_t address) {
  const std::uint32_t top = address >> 24;
  return top == 0x02 || top == 0x03;
}

}  // namespace

// ---------------------------------------------------------------------------
// Guest memory view

const std::uint8_t* MemView::slice(std::uint32_t address, std::uint64_t length) const {
  const std::uint8_t* base = nullptr;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  const std::uint32_t top = address >> 24;
  if (top == 0x03) {
    base = iwram;
    size = iwram_size;
    offset = address & 0x7FFF;
  } else if (top == 0x02) {
    base = ewram;
    size = ewram_size;
    offset = address & 0x3FFFF;
  } else if (top >= 0x08 && top <= 0x0D) {
    base = rom;
    size = rom_size;
    offset = address & 0x1FFFFFF;
  }
  if (base == nullptr || offset >= size || length > size - offset) return nullptr;
  return base + offset;
}

bool MemView::u32(std::uint32_t address, std::uint32_t& out) const {
  const std::uint8_t* p = slice(address, 4);
  if (p == nullptr) return false;
  out = le32(p);
  return true;
}

bool MemView::u8(std::uint32_t address, std::uint8_t& out) const {
  const std::uint8_t* p = slice(address, 1);
  if (p == nullptr) return false;
  out = *p;
  return true;
}

// ---------------------------------------------------------------------------
// Driver state

Mp2kShadow::Mp2kShadow() : history(2 * static_cast<std::size_t>(kHistoryEntries), 0.0f) {}

void Mp2kShadow::init(const std::vector<Mp2kSig>& sigs) {
  driver_count = static_cast<std::uint8_t>(std::min<std::size_t>(sigs.size(), 4));
  for (std::uint32_t k = 0; k < driver_count; ++k) {
    const std::uint32_t address = sigs[k].routine_address;
    // ARM routines are word-aligned; Thumb addresses keep their bit 0.
    driver_pcs[k] = (address & 1) != 0 ? address : address & ~3u;
  }
}

void Mp2kShadow::frame_hook(const MemView& view, std::uint64_t stamp, std::uint32_t pc) {
  if (driver_count == 0) return;
  ++driver_ticks;
  if (driver_count != 1) {
    driver_pcs[0] = pc;
    driver_count = 1;
  }

  // A second call within 64 slots of the last counted one belongs to the
  // same driver frame and must not restart the envelope ramp.
  const std::uint64_t elapsed = stamp - last_tick_stamp;
  if (elapsed > 63) {
    last_tick_stamp = stamp;
    samples_since_tick = 0;
    samples_per_tick = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(elapsed, 256, 8192));
  }

  const std::uint8_t* info = nullptr;
  if (view.iwram != nullptr && view.iwram_size >= kSoundInfoPointer + 4) {
    const std::uint32_t p = le32(view.iwram + kSoundInfoPointer);
    std::uint32_t ident = 0;
    if (in_work_ram(p) && view.u32(p, ident) && ident == kSoundInfoIdentRunning) {
      info = view.slice(p, kSoundInfoBytes);
    }
    if (info != nullptr) reverb = info[kInfoReverb] & 0x7F;
    if (info != nullptr && (le32(info + kInfoSamplesPerFrame) == 0 || le32(info + kInfoPcmFrequency) == 0))
      info = nullptr;
    if (info == nullptr) {
      ++stale_ticks;
      return;
    }
    const std::uint32_t frequency = le32(info + kInfoPcmFrequency);
    sound_info_seen = true;
    driver_ratio = 65536.0 / frequency;
    dma_period = static_cast<std::uint8_t>(std::clamp<int>(info[kInfoDmaPeriod], 1, 16));
    const std::uint32_t channels = std::clamp<std::uint32_t>(info[kInfoMaxChannels], 1, kVoices);
    const std::uint32_t master = info[kInfoMasterVolume] & 15;

    for (std::uint32_t i = 0; i < kVoices; ++i) {
      Voice& v = voices[i];
      const std::uint32_t r = p + kSoundInfoBytes + kChannelBytes * i;
      const std::uint8_t* ch = in_work_ram(r) ? view.slice(r, kChannelMapped) : nullptr;
      if (i >= channels || ch == nullptr) {
        v.active = false;
        continue;
      }
      // A fading voice keeps sounding until the render has silenced it.
      const auto fade = [&v] {
        if (!v.active) return;
        v.stopping = true;
        std::fill(std::begin(v.gain_start), std::end(v.gain_start), 0.0f);
        std::fill(std::begin(v.gain_end), std::end(v.gain_end), 0.0f);
      };
      const std::uint8_t status = ch[kChStatus];
      const std::uint8_t type = ch[kChType];
      if ((status & kStatusInUse) == 0) {
        fade();
        continue;
      }
      if ((type & kTypePsg) != 0) {
        v.active = false;
        continue;
      }
      if ((type & kTypeReversed) != 0) {
        v.active = false;
        ++unsupported_waves;
        continue;
      }

      const int env = ch[kChEnvelope];
      const int atk = ch[kChAttack];
      const int dec = ch[kChDecay];
      const int sus = ch[kChSustain];
      const int rel = ch[kChRelease];
      const int ev = ch[kChEchoVolume];
      // The envelope the driver applies in this frame, and the one it will
      // apply in the next.
      int now = 0;
      int next = 0;
      if ((status & kStatusStart) != 0) {
        if ((status & kStatusStop) != 0) {
          fade();
          continue;
        }
        if (!note_on(v, view, type, le32(ch + kChCount), le32(ch + kChWave))) {
          ++unsupported_waves;
          fade();
          continue;
        }
        if (atk == 255) {
          now = 255;
          next = std::max((dec * 255) >> 8, sus);
        } else {
          now = atk;
          next = std::min(2 * atk, 255);
        }
      } else if ((status & kStatusEcho) != 0) {
        if (ch[kChEchoLength] <= 1) {
          fade();
          continue;
        }
        now = next = env;
      } else if ((status & kStatusStop) != 0) {
        const int e1 = (env * rel) >> 8;
        if (ev < e1) {
          now = e1;
          next = std::max((e1 * rel) >> 8, ev);
        } else if (ev == 0) {
          fade();
          continue;
        } else {
          now = next = ev;
        }
      } else if ((status & 3) == 3) {
        if (env + atk > 254) {
          now = 255;
          next = std::max((dec * 255) >> 8, sus);
        } else {
          now = env + atk;
          next = std::min(now + atk, 255);
        }
      } else if ((status & 3) == 2) {
        const int e1 = (env * dec) >> 8;
        if (sus < e1) {
          now = e1;
          next = std::max((e1 * dec) >> 8, sus);
        } else if (sus != 0) {
          now = next = sus;
        } else if (ev != 0) {
          now = next = ev;
        } else {
          fade();
          continue;
        }
      } else {
        now = next = env;
      }

      // The driver's integer gains, then as fractions of 256.
      const int volumes[2] = {ch[kChRightVolume], ch[kChLeftVolume]};
      for (int side = 0; side < 2; ++side) {
        const int base_now = (now * static_cast<int>(master + 1)) >> 4;
        const int base_next = (next * static_cast<int>(master + 1)) >> 4;
        v.gain_start[side] = static_cast<float>((base_now * volumes[side]) >> 8) / 256.0f;
        v.gain_end[side] = static_cast<float>((base_next * volumes[side]) >> 8) / 256.0f;
      }
      v.stopping = false;
      v.active = true;
      const std::uint32_t rate = (type & kTypeFixedRate) != 0 ? frequency : le32(ch + kChFrequency);
      v.step = rate / 65536.0;
    }
    return;
  }
  ++stale_ticks;
}

bool Mp2kShadow::note_on(Voice& voice, const MemView& view, std::uint8_t type, std::uint32_t count,
                         std::uint32_t wave) {
  const std::uint8_t* header = view.slice(wave, 16);
  if (header == nullptr) return false;
  const std::uint32_t size = le32(header + 12);
  const std::uint32_t loop_start = le32(header + 8);
  if (size < 1 || size > 0x1000000 || size < loop_start) return false;
  const bool dpcm = (type & kTypeCompressed) != 0;
  const std::uint64_t bytes = dpcm ? (static_cast<std::uint64_t>(size) * 33 + 63) / 64 : size;
  if (view.slice(wave + 16, bytes) == nullptr) return false;
  voice.data = wave + 16;
  voice.size = size;
  voice.loop_start = loop_start;
  voice.loop = (header[2] | header[3] << 8) > 0x3FFF;
  voice.dpcm = dpcm;
  voice.pos = start_at_count ? std::min(count, size) : 0.0;
  voice.block_index = -1;
  return true;
}

// ---------------------------------------------------------------------------
// Rendering

float Mp2kShadow::fetch(Voice& voice, const MemView& view, std::uint32_t index) {
  if (!voice.dpcm) {
    const std::uint8_t* p = view.slice(voice.data + index, 1);
    return p == nullptr ? 0.0f : static_cast<float>(static_cast<std::int8_t>(*p));
  }
  const std::int32_t k = static_cast<std::int32_t>(index / 64);
  if (k != voice.block_index) {
    const std::uint8_t* p = view.slice(voice.data + 33u * static_cast<std::uint32_t>(k), 33);
    if (p == nullptr) return 0.0f;
    std::int8_t v = static_cast<std::int8_t>(p[0]);
    voice.block[0] = v;
    for (std::uint32_t j = 1; j < 64; ++j) {
      const std::uint8_t b = p[1 + j / 2];
      const std::uint8_t code = (j & 1) != 0 ? (b & 15) : (b >> 4);
      v = static_cast<std::int8_t>(static_cast<std::uint8_t>(v + kDpcmLut[code]));
      voice.block[j] = v;
    }
    voice.block_index = k;
  }
  return voice.block[index % 64];
}

float Mp2kShadow::sample_voice(Voice& voice, const MemView& view) {
  if (voice.pos >= voice.size) {
    if (!voice.loop || voice.loop_start >= voice.size) return 0.0f;
    voice.pos = voice.loop_start + std::fmod(voice.pos - voice.loop_start, voice.size - voice.loop_start);
  }
  const auto i = static_cast<std::uint32_t>(voice.pos);
  const double f = voice.pos - i;
  const float s0 = fetch(voice, view, i);
  std::uint32_t j = i + 1;
  if (j >= voice.size) j = voice.loop ? voice.loop_start : i;
  const float s1 = fetch(voice, view, j);
  voice.pos += voice.step;
  return (s0 + (s1 - s0) * static_cast<float>(f)) / 128.0f;
}

void Mp2kShadow::render(const MemView& view, std::int8_t a, std::int8_t b, float& out_left, float& out_right,
                        std::string& message) {
  message.clear();
  // In floating point: both counts are integers and their integer quotient
  // would be 0 or 1.
  const float ramp = static_cast<float>(
      std::min(static_cast<double>(samples_since_tick) / static_cast<double>(samples_per_tick), 1.0));
  if (samples_since_tick != 0xFFFFFFFFu) ++samples_since_tick;
  const float g = verifier.level_gain;

  constexpr std::uint64_t L = kHistoryEntries;
  float rv = 0.0f;
  if (reverb != 0) {
    const std::uint64_t d = static_cast<std::uint64_t>(dma_period) * kFrameSlots;
    const std::uint64_t e = (history_pos + L - d % L) % L;
    const std::uint64_t e2 = (e + 1) % L;
    rv = (history[2 * e] + history[2 * e + 1] + history[2 * e2] + history[2 * e2 + 1]) * reverb / 512.0f;
  }

  float enc_r = rv;
  float enc_l = rv;
  float ref_r = rv;
  float ref_l = rv;
  for (Voice& v : voices) {
    if (!v.active) continue;
    const float s = sample_voice(v, view);
    v.hold_left -= 1.0;
    if (v.hold_left <= 0.0) {
      v.hold_left += driver_ratio;
      v.held = s;
    }
    for (int side = 0; side < 2; ++side) {
      const float target = v.gain_start[side] + (v.gain_end[side] - v.gain_start[side]) * ramp;
      v.gain_now[side] += (target - v.gain_now[side]) * 0.05f;
    }
    enc_r += s * v.gain_now[0] * g;
    enc_l += s * v.gain_now[1] * g;
    if (!v.stopping) {
      ref_r += v.held * v.gain_start[0] * g;
      ref_l += v.held * v.gain_start[1] * g;
    } else if (v.gain_now[0] < kSilentGain && v.gain_now[1] < kSilentGain) {
      v.active = false;
      v.stopping = false;
      v.gain_now[0] = v.gain_now[1] = 0.0f;
    }
  }

  ref_r = std::clamp(ref_r, -1.0f, kReferenceMax);
  ref_l = std::clamp(ref_l, -1.0f, kReferenceMax);
  history[2 * history_pos] = ref_r;
  history[2 * history_pos + 1] = ref_l;
  history_pos = (history_pos + 1) % L;

  // The driver feeds its right channel to FIFO A and its left to FIFO B.
  const ShadowVerdict verdict = verifier.judge(a / 128.0f, b / 128.0f, ref_r, ref_l);
  if (verdict == kShadowDisagree && verifier.low_corr && !verifier.live) {
    // Levels match but the shapes do not: the notes may start where the
    // driver's sample count says rather than at 0, or the other way round.
    if (++toggle_strikes == 2) {
      start_at_count = !start_at_count;
      toggle_strikes = 0;
    }
  } else if (verdict == kShadowAgree) {
    toggle_strikes = 0;
  }
  message.swap(verifier.message);
  verifier.message.clear();

  out_left = enc_l * 0.25f;
  out_right = enc_r * 0.25f;
}

}  // namespace gba
