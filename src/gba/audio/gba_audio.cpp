#include "gba/audio/gba_audio.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "base/snapshot_stream.h"
#include "platform/env_switch.h"

namespace gba {

namespace {

// Register offsets, in address order.
constexpr std::uint32_t kSound1CntL = 0x060;
constexpr std::uint32_t kSound1CntH = 0x062;  // duty and length; envelope in 0x063
constexpr std::uint32_t kSound1CntX = 0x064;  // frequency; trigger in 0x065
constexpr std::uint32_t kSound2CntL = 0x068;
constexpr std::uint32_t kSound2CntH = 0x06C;
constexpr std::uint32_t kSound3CntL = 0x070;
constexpr std::uint32_t kSound3CntH = 0x072;
constexpr std::uint32_t kSound3CntX = 0x074;
constexpr std::uint32_t kSound4CntL = 0x078;
constexpr std::uint32_t kSound4CntH = 0x07C;
constexpr std::uint32_t kSoundCntL = 0x080;
constexpr std::uint32_t kSoundCntH = 0x082;
constexpr std::uint32_t kSoundCntX = 0x084;
constexpr std::uint32_t kSoundBias = 0x088;
constexpr std::uint32_t kWaveRamFirst = 0x090;
constexpr std::uint32_t kWaveRamLast = 0x09F;
constexpr std::uint32_t kFifoA = 0x0A0;
constexpr std::uint32_t kFifoB = 0x0A4;

constexpr std::uint32_t kCyclesPerSecond = 16777216;
// The one slot rate at which the driver re-mix renders.
constexpr std::uint32_t kShadowRate = 65536;
// Longest period of each channel's frequency timer: a stored timer at or
// past it would make the first slot loop for a very long time.
constexpr std::uint32_t kSquarePeriodLimit = 2048 * 16;
constexpr std::uint32_t kWavePeriodLimit = 2048 * 8;
constexpr std::uint32_t kNoisePeriodLimit = 112u << 15 << 2;

// Bytes of the AUD0 body that follow the ring capacity: the ring, the three
// positions, the staged frames and slots_done.
constexpr std::size_t kBytesAfterCapacity = 4u * GbaAudio::kRingFrames + 8 + 8 + 8 + 64 + 4;

std::uint32_t cycles_for_bias(std::uint16_t bias) { return 512u >> (bias >> 14); }

// Slot counts of the slow PSG counters at the current output rate.
struct SlotUnits {
  std::uint32_t cycles;    // cycles per slot
  std::uint32_t envelope;  // slots per 1/64 s
  std::uint32_t length;    // slots per 1/256 s
  std::uint32_t sweep;     // slots per 1/128 s
};

// Slots per guest second. Every period SOUNDBIAS selects is a power of two
// cycles long, and this is asked for every run of slots: a shift then.
std::uint32_t slot_rate(std::uint32_t cycles_per_sample) {
  return std::has_single_bit(cycles_per_sample) ? kCyclesPerSecond >> std::countr_zero(cycles_per_sample)
                                                : kCyclesPerSecond / cycles_per_sample;
}

SlotUnits slot_units(std::uint32_t cycles_per_sample) {
  const std::uint32_t rate = slot_rate(cycles_per_sample);
  return {cycles_per_sample, rate >> 6, rate >> 8, rate >> 7};
}

// volume, or -volume when `negative`, without a branch: the duty step and
// the shift register's low bit change from slot to slot past any
// prediction.
inline int signed_level(std::uint8_t volume, bool negative) {
  const int flip = -static_cast<int>(negative);
  return (static_cast<int>(volume) ^ flip) - flip;
}

inline void step_envelope(std::uint32_t& counter, std::uint8_t& volume, std::uint8_t env_step, bool increase,
                          std::uint32_t unit) {
  if (env_step == 0) return;
  if (counter + 1 < unit * env_step) {
    ++counter;
    return;
  }
  counter = 0;
  if (increase) {
    if (volume <= 14) ++volume;
  } else if (volume > 0) {
    --volume;
  }
}

// True when the length ran out in this slot.
template <typename Length>
inline bool step_length(std::uint32_t& timer, Length& length, bool enabled, std::uint32_t unit) {
  if (!enabled) return false;
  if (timer + 1 < unit) {
    ++timer;
    return false;
  }
  timer = 0;
  if (length == 0) return false;
  --length;
  return length == 0;
}

// Square channel; `sweep` is channel 1's record, null for channel 2.
[[gnu::always_inline]] inline int step_square(SquareChannel& c, SquareSweepChannel* sweep,
                                              const SlotUnits& u) {
  if (!c.active) return 0;
  const std::uint32_t f = c.frequency;
  c.freq_timer += u.cycles;
  const std::uint32_t period = (2048u - c.frequency) * 16u;
  while (c.freq_timer >= period) {
    c.freq_timer -= period;
    c.duty_pos = static_cast<std::uint8_t>((c.duty_pos + 1) & 7);
  }
  step_envelope(c.env_counter, c.volume, c.env_step, c.env_increase != 0, u.envelope);
  if (step_length(c.length_timer, c.length, c.length_enable != 0, u.length)) c.active = 0;
  if (sweep != nullptr && sweep->sweep_time != 0) {
    if (sweep->sweep_counter + 1 < u.sweep * sweep->sweep_time) {
      ++sweep->sweep_counter;
    } else {
      sweep->sweep_counter = 0;
      const std::uint32_t d = f >> sweep->sweep_shift;
      if (sweep->sweep_decrease) {
        if (f >= d) c.frequency = static_cast<std::uint16_t>(f - d);
      } else if (f + d > 0x7FF) {
        c.active = 0;
      } else {
        c.frequency = static_cast<std::uint16_t>(f + d);
      }
    }
  }
  if (!c.active) return 0;
  return signed_level(c.volume, kDutyPatterns[c.duty][c.duty_pos] == 0);
}

// The wave channel's output at its current position.
inline int wave_level(const WaveChannel& c, const std::uint8_t* wave_ram) {
  const std::uint32_t i = c.bank_select * 32u + c.position;
  const std::uint8_t byte = wave_ram[(i >> 1) & 31];
  const int n = (i & 1) ? (byte & 0x0F) : (byte >> 4);
  const int v = 2 * n - 15;
  if (c.force_75) return v * 3 / 4;
  switch (c.volume_code & 3) {
    case 1:
      return v;
    case 2:
      return v / 2;
    case 3:
      return v / 4;
    default:
      return 0;
  }
}

[[gnu::always_inline]] inline int step_wave(WaveChannel& c, const std::uint8_t* wave_ram,
                                            const SlotUnits& u) {
  if (!c.active || !c.dac_enable) return 0;
  c.freq_timer += u.cycles;
  const std::uint32_t period = (2048u - c.frequency) * 8u;
  const std::uint32_t samples = c.two_banks ? 64 : 32;
  while (c.freq_timer >= period) {
    c.freq_timer -= period;
    c.position = static_cast<std::uint8_t>((c.position + 1u) % samples);
  }
  if (step_length(c.length_timer, c.length, c.length_enable != 0, u.length)) c.active = 0;
  if (!c.active) return 0;
  return wave_level(c, wave_ram);
}

[[gnu::always_inline]] inline int step_noise(NoiseChannel& c, const SlotUnits& u) {
  if (!c.active) return 0;
  c.freq_timer += u.cycles;
  const std::uint32_t period = kNoiseDiv[c.divisor_code] << c.shift_clock << 2;
  while (c.freq_timer >= period) {
    c.freq_timer -= period;
    const unsigned bit = (c.lfsr ^ (c.lfsr >> 1)) & 1u;
    unsigned lfsr = (c.lfsr >> 1) | (bit << 14);
    if (c.width7) lfsr = (lfsr & ~0x40u) | (bit << 6);
    c.lfsr = static_cast<std::uint16_t>(lfsr);
  }
  step_envelope(c.env_counter, c.volume, c.env_step, c.env_increase != 0, u.envelope);
  if (step_length(c.length_timer, c.length, c.length_enable != 0, u.length)) c.active = 0;
  if (!c.active) return 0;
  return signed_level(c.volume, (c.lfsr & 1) != 0);
}

std::int16_t left_of(GbaAudio::StereoFrame frame) { return static_cast<std::int16_t>(frame & 0xFFFF); }
std::int16_t right_of(GbaAudio::StereoFrame frame) { return static_cast<std::int16_t>(frame >> 16); }
std::int16_t mono_of(GbaAudio::StereoFrame frame) {
  return static_cast<std::int16_t>((left_of(frame) + right_of(frame)) / 2);
}

int clamp_sample(int value) { return std::clamp(value, -32767, 32767); }

// ---------------------------------------------------------------------------
// AUD0 records, field by field. Reserved bytes are written as zero and
// skipped on reading. The readers turn flag bytes into 0/1 and answer
// whether every other field lies in its documented range.

using korvane::base::SnapshotReader;
using korvane::base::SnapshotWriter;

void skip(SnapshotReader& r, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) r.u8();
}

std::uint8_t flag(SnapshotReader& r) { return r.u8() != 0 ? 1 : 0; }

void write_square(SnapshotWriter& w, const SquareChannel& c) {
  w.u8(c.active);
  w.u8(c.duty);
  w.u8(c.length);
  w.u8(c.length_enable);
  w.u8(c.env_initial);
  w.u8(c.env_increase);
  w.u8(c.env_step);
  w.u8(c.volume);
  w.u16(c.frequency);
  w.u16(0);
  w.u32(c.freq_timer);
  w.u8(c.duty_pos);
  w.u8(0);
  w.u16(0);
  w.u32(c.env_counter);
  w.u32(c.length_timer);
}

bool read_square(SnapshotReader& r, SquareChannel& c) {
  c = SquareChannel{};
  c.active = flag(r);
  c.duty = r.u8();
  c.length = r.u8();
  c.length_enable = flag(r);
  c.env_initial = r.u8();
  c.env_increase = flag(r);
  c.env_step = r.u8();
  c.volume = r.u8();
  c.frequency = r.u16();
  skip(r, 2);
  c.freq_timer = r.u32();
  c.duty_pos = r.u8();
  skip(r, 3);
  c.env_counter = r.u32();
  c.length_timer = r.u32();
  return c.duty <= 3 && c.env_initial <= 15 && c.env_step <= 7 && c.volume <= 15 && c.frequency <= 0x7FF &&
         c.freq_timer < kSquarePeriodLimit && c.duty_pos <= 7;
}

void write_sweep(SnapshotWriter& w, const SquareSweepChannel& c) {
  write_square(w, c.square);
  w.u8(c.sweep_shift);
  w.u8(c.sweep_decrease);
  w.u8(c.sweep_time);
  w.u8(0);
  w.u32(c.sweep_counter);
}

bool read_sweep(SnapshotReader& r, SquareSweepChannel& c) {
  c = SquareSweepChannel{};
  const bool square_ok = read_square(r, c.square);
  c.sweep_shift = r.u8();
  c.sweep_decrease = flag(r);
  c.sweep_time = r.u8();
  skip(r, 1);
  c.sweep_counter = r.u32();
  return square_ok && c.sweep_shift <= 7 && c.sweep_time <= 7;
}

void write_wave(SnapshotWriter& w, const WaveChannel& c) {
  w.u8(c.active);
  w.u8(c.dac_enable);
  w.u8(c.two_banks);
  w.u8(c.bank_select);
  w.u16(c.length);
  w.u8(c.length_enable);
  w.u8(c.volume_code);
  w.u8(c.force_75);
  w.u8(0);
  w.u16(c.frequency);
  w.u32(c.freq_timer);
  w.u8(c.position);
  w.u8(0);
  w.u16(0);
  w.u32(c.length_timer);
}

bool read_wave(SnapshotReader& r, WaveChannel& c) {
  c = WaveChannel{};
  c.active = flag(r);
  c.dac_enable = flag(r);
  c.two_banks = flag(r);
  c.bank_select = r.u8();
  c.length = r.u16();
  c.length_enable = flag(r);
  c.volume_code = r.u8();
  c.force_75 = flag(r);
  skip(r, 1);
  c.frequency = r.u16();
  c.freq_timer = r.u32();
  c.position = r.u8();
  skip(r, 3);
  c.length_timer = r.u32();
  return c.bank_select <= 1 && c.volume_code <= 3 && c.frequency <= 0x7FF &&
         c.freq_timer < kWavePeriodLimit && c.position <= 63;
}

void write_noise(SnapshotWriter& w, const NoiseChannel& c) {
  w.u8(c.active);
  w.u8(c.length);
  w.u8(c.length_enable);
  w.u8(c.env_initial);
  w.u8(c.env_increase);
  w.u8(c.env_step);
  w.u8(c.volume);
  w.u8(c.divisor_code);
  w.u8(c.width7);
  w.u8(c.shift_clock);
  w.u16(c.lfsr);
  w.u32(c.freq_timer);
  w.u32(c.env_counter);
  w.u32(c.length_timer);
}

bool read_noise(SnapshotReader& r, NoiseChannel& c) {
  c = NoiseChannel{};
  c.active = flag(r);
  c.length = r.u8();
  c.length_enable = flag(r);
  c.env_initial = r.u8();
  c.env_increase = flag(r);
  c.env_step = r.u8();
  c.volume = r.u8();
  c.divisor_code = r.u8();
  c.width7 = flag(r);
  c.shift_clock = r.u8();
  c.lfsr = r.u16();
  c.freq_timer = r.u32();
  c.env_counter = r.u32();
  c.length_timer = r.u32();
  return c.env_initial <= 15 && c.env_step <= 7 && c.volume <= 15 && c.divisor_code <= 7 &&
         c.shift_clock <= 15 && c.lfsr <= 0x7FFF && c.freq_timer < kNoisePeriodLimit;
}

void write_fifo(SnapshotWriter& w, const GbaAudio::DirectFifo& f) {
  for (std::uint32_t word : f.words) w.u32(word);
  w.u8(f.write);
  w.u8(f.read);
  w.u8(f.count);
  w.u8(0);
  w.u32(f.shift_word);
  w.u8(f.bytes_remaining);
  for (std::int8_t s : f.samples) w.u8(static_cast<std::uint8_t>(s));
  w.u8(0);
  w.u16(0);
}

bool read_fifo(SnapshotReader& r, GbaAudio::DirectFifo& f) {
  f = GbaAudio::DirectFifo{};
  for (std::uint32_t& word : f.words) word = r.u32();
  f.write = r.u8();
  f.read = r.u8();
  f.count = r.u8();
  skip(r, 1);
  f.shift_word = r.u32();
  f.bytes_remaining = r.u8();
  for (std::int8_t& s : f.samples) s = static_cast<std::int8_t>(r.u8());
  skip(r, 3);
  return f.write <= 7 && f.read <= 7 && f.count <= 8 && f.bytes_remaining <= 4;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and reset

GbaAudio::GbaAudio() : GbaAudio(true) {}

GbaAudio::GbaAudio(WithoutCapture) : GbaAudio(false) {}

GbaAudio::GbaAudio(bool with_capture)
    : GbaAudioState{},
      ring(std::make_unique<StereoFrame[]>(kRingFrames)),
      ring_rates(std::make_unique<std::uint8_t[]>(kRingFrames)) {
  if (with_capture) capture = std::make_unique<CapSample[]>(kCaptureFrames);
  reset();
}

void GbaAudio::reset() {
  // The staged rate tags and capture records are left alone: nothing reads
  // them before slots are mixed again.
  static_cast<GbaAudioState&>(*this) = GbaAudioState{};
  ch1.square.duty = 2;
  ch1.square.length = 64;
  ch2.duty = 2;
  ch2.length = 64;
  ch3.length = 256;
  ch4.length = 64;
  ch4.lfsr = 0x7FFF;
  volume_left = 7;
  volume_right = 7;
  psg_ratio = 1;
  soundbias = 0x200;
  cycles_per_sample = 512;
  cycle_accumulator = kCyclesPerEvent;
  std::fill_n(ring.get(), kRingFrames, StereoFrame{0});
  trace_write = 0;
  trace_count = 0;
  psg_filter_left = PsgLowPass{};
  psg_filter_right = PsgLowPass{};
}

// ---------------------------------------------------------------------------
// Register writes

void GbaAudio::write_io8(std::uint32_t offset, std::uint8_t value) {
  switch (offset) {
    case kSound1CntL:
    case kSound1CntH:
    case kSound1CntH + 1:
    case kSound1CntX:
    case kSound1CntX + 1:
    case kSound2CntL:
    case kSound2CntL + 1:
    case kSound2CntH:
    case kSound2CntH + 1:
    case kSound3CntL:
    case kSound3CntH:
    case kSound3CntH + 1:
    case kSound3CntX:
    case kSound3CntX + 1:
    case kSound4CntL:
    case kSound4CntL + 1:
    case kSound4CntH:
    case kSound4CntH + 1:
    case kSoundCntL:
    case kSoundCntL + 1:
    case kSoundCntX:
    case kSoundBias:
    case kSoundBias + 1:
      sample_until_current_time();
      break;
    case kSoundCntH:
    case kSoundCntH + 1:
      // Direct Sound routing and volume and the PSG ratio change without a
      // catch-up, so they reach the passed slots not yet mixed too.
      break;
    default:
      if (offset >= kWaveRamFirst && offset <= kWaveRamLast) {
        sample_until_current_time();
        break;
      }
      // Everything else, FIFO bytes and halfwords included, is ignored.
      return;
  }

  switch (offset) {
    case kSound1CntL:
      ch1.sweep_shift = value & 7;
      ch1.sweep_decrease = (value >> 3) & 1;
      ch1.sweep_time = (value >> 4) & 7;
      break;
    case kSound1CntH:
    case kSound2CntL: {
      SquareChannel& c = offset == kSound1CntH ? ch1.square : ch2;
      c.duty = value >> 6;
      c.length = static_cast<std::uint8_t>(64 - (value & 0x3F));
      break;
    }
    case kSound1CntH + 1:
    case kSound2CntL + 1: {
      SquareChannel& c = offset == kSound1CntH + 1 ? ch1.square : ch2;
      c.env_step = value & 7;
      c.env_increase = (value >> 3) & 1;
      c.env_initial = value >> 4;
      break;
    }
    case kSound1CntX:
      ch1.square.frequency = static_cast<std::uint16_t>((ch1.square.frequency & 0x700) | value);
      break;
    case kSound2CntH:
      ch2.frequency = static_cast<std::uint16_t>((ch2.frequency & 0x700) | value);
      break;
    case kSound1CntX + 1:
    case kSound2CntH + 1: {
      SquareChannel& c = offset == kSound1CntX + 1 ? ch1.square : ch2;
      c.frequency = static_cast<std::uint16_t>((c.frequency & 0xFF) | (value & 7) << 8);
      c.length_enable = (value >> 6) & 1;
      if (value & 0x80) {
        if (offset == kSound1CntX + 1) {
          ch1_trigger();
        } else {
          ch2_trigger();
        }
      }
      break;
    }
    case kSound3CntL:
      ch3.two_banks = (value >> 5) & 1;
      ch3.bank_select = (value >> 6) & 1;
      ch3.dac_enable = (value >> 7) & 1;
      if (!ch3.dac_enable) ch3.active = 0;
      break;
    case kSound3CntH:
      ch3.length = static_cast<std::uint16_t>(256 - value);
      break;
    case kSound3CntH + 1:
      ch3.volume_code = (value >> 5) & 3;
      ch3.force_75 = (value >> 7) & 1;
      break;
    case kSound3CntX:
      ch3.frequency = static_cast<std::uint16_t>((ch3.frequency & 0x700) | value);
      break;
    case kSound3CntX + 1:
      ch3.frequency = static_cast<std::uint16_t>((ch3.frequency & 0xFF) | (value & 7) << 8);
      ch3.length_enable = (value >> 6) & 1;
      if (value & 0x80) ch3_trigger();
      break;
    case kSound4CntL:
      ch4.length = static_cast<std::uint8_t>(64 - (value & 0x3F));
      break;
    case kSound4CntL + 1:
      ch4.env_step = value & 7;
      ch4.env_increase = (value >> 3) & 1;
      ch4.env_initial = value >> 4;
      break;
    case kSound4CntH:
      ch4.divisor_code = value & 7;
      ch4.width7 = (value >> 3) & 1;
      ch4.shift_clock = value >> 4;
      break;
    case kSound4CntH + 1:
      ch4.length_enable = (value >> 6) & 1;
      if (value & 0x80) ch4_trigger();
      break;
    case kSoundCntL:
      volume_right = value & 7;
      volume_left = (value >> 4) & 7;
      break;
    case kSoundCntL + 1:
      for (unsigned ch = 0; ch < 4; ++ch) {
        route[2 * ch] = (value >> (4 + ch)) & 1;
        route[2 * ch + 1] = (value >> ch) & 1;
      }
      break;
    case kSoundCntH:
      psg_ratio = value & 3;
      a_full = (value >> 2) & 1;
      b_full = (value >> 3) & 1;
      break;
    case kSoundCntH + 1:
      a_right = value & 1;
      a_left = (value >> 1) & 1;
      a_timer = (value >> 2) & 1;
      if (value & 0x08) fifo_clear_queue(0);
      b_right = (value >> 4) & 1;
      b_left = (value >> 5) & 1;
      b_timer = (value >> 6) & 1;
      if (value & 0x80) fifo_clear_queue(1);
      break;
    case kSoundCntX:
      master_enable = (value >> 7) & 1;
      if (!master_enable) {
        // Switching the master back on does not restart them.
        ch1.square.active = 0;
        ch2.active = 0;
        ch3.active = 0;
        ch4.active = 0;
      }
      break;
    case kSoundBias:
      soundbias = static_cast<std::uint16_t>((soundbias & 0xFF00) | value);
      cycles_per_sample = cycles_for_bias(soundbias);
      break;
    case kSoundBias + 1:
      soundbias = static_cast<std::uint16_t>((soundbias & 0x00FF) | value << 8);
      cycles_per_sample = cycles_for_bias(soundbias);
      break;
    default:
      // Wave RAM: the guest writes the bank that is not playing.
      wave_ram[(ch3.bank_select ? 0 : 16) + (offset - kWaveRamFirst)] = value;
      break;
  }
}

void GbaAudio::write_io16(std::uint32_t offset, std::uint16_t value) {
  write_io8(offset, static_cast<std::uint8_t>(value));
  write_io8(offset + 1, static_cast<std::uint8_t>(value >> 8));
}

void GbaAudio::write_io32(std::uint32_t offset, std::uint32_t value) {
  if (offset == kFifoA || offset == kFifoB) {
    fifo_push_word(offset == kFifoA ? 0 : 1, value);
    return;
  }
  for (unsigned i = 0; i < 4; ++i) write_io8(offset + i, static_cast<std::uint8_t>(value >> (8 * i)));
}

void GbaAudio::ch1_trigger() {
  SquareChannel& c = ch1.square;
  c.active = 1;
  if (c.length == 0) c.length = 64;
  c.freq_timer = 0;
  c.duty_pos = 0;
  c.volume = c.env_initial;
  c.env_counter = 0;
  c.length_timer = 0;
  ch1.sweep_counter = 0;
  // An envelope that starts at 0 and falls switches the output off.
  if (c.env_initial == 0 && !c.env_increase) c.active = 0;
}

void GbaAudio::ch2_trigger() {
  SquareChannel& c = ch2;
  c.active = 1;
  if (c.length == 0) c.length = 64;
  c.freq_timer = 0;
  c.duty_pos = 0;
  c.volume = c.env_initial;
  c.env_counter = 0;
  c.length_timer = 0;
  if (c.env_initial == 0 && !c.env_increase) c.active = 0;
}

void GbaAudio::ch3_trigger() {
  if (!ch3.dac_enable) {
    ch3.active = 0;
    return;
  }
  ch3.active = 1;
  if (ch3.length == 0) ch3.length = 256;
  ch3.position = 0;
  ch3.freq_timer = 0;
  ch3.length_timer = 0;
}

void GbaAudio::ch4_trigger() {
  ch4.active = 1;
  if (ch4.length == 0) ch4.length = 64;
  ch4.lfsr = 0x7FFF;
  ch4.freq_timer = 0;
  ch4.env_counter = 0;
  ch4.length_timer = 0;
  ch4.volume = ch4.env_initial;
  if (ch4.env_initial == 0 && !ch4.env_increase) ch4.active = 0;
}

void GbaAudio::update_soundbias(std::uint16_t value) {
  soundbias = value;
  cycles_per_sample = cycles_for_bias(value);
}

// ---------------------------------------------------------------------------
// Direct Sound FIFOs

namespace {

// KORVANE_AUDIO_FIFO_TRACE, ruled out in one load at each FIFO step.
korvane::env::CachedSwitch g_fifo_trace([] { return korvane::env::on("KORVANE_AUDIO_FIFO_TRACE"); });

// Bytes below x (0-16) of the event's sixteen sample bytes, as masks of
// their low and high words.
constexpr std::array<std::uint64_t, 17> bytes_below(bool high) {
  std::array<std::uint64_t, 17> masks{};
  for (std::uint32_t x = 0; x <= 16; ++x) {
    const std::uint32_t in_word = high ? (x > 8 ? x - 8 : 0) : (x < 8 ? x : 8);
    masks[x] = in_word >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * in_word)) - 1;
  }
  return masks;
}
constexpr std::array<std::uint64_t, 17> kBelowLow = bytes_below(false);
constexpr std::array<std::uint64_t, 17> kBelowHigh = bytes_below(true);

// samples[first .. end - 1] = s, end at most 16, the other bytes kept: two
// masked word stores, where a byte loop becomes a library fill call at
// every FIFO step.
inline void hold_sample(std::int8_t* samples, std::uint32_t first, std::uint32_t end, std::int8_t s) {
  const std::uint64_t fill = std::uint64_t{static_cast<std::uint8_t>(s)} * 0x0101010101010101u;
  const std::uint64_t masks[2] = {kBelowLow[end] & ~kBelowLow[first], kBelowHigh[end] & ~kBelowHigh[first]};
  for (std::uint32_t half = 0; half < 2; ++half) {
    std::uint64_t word = 0;
    std::memcpy(&word, samples + 8 * half, sizeof word);
    word = (word & ~masks[half]) | (fill & masks[half]);
    std::memcpy(samples + 8 * half, &word, sizeof word);
  }
}

}  // namespace

void GbaAudio::timer_overflow(int timer) {
  if (a_timer == timer) fifo_timer_step(0, 0);
  if (b_timer == timer) fifo_timer_step(1, 1);
}

bool GbaAudio::fifo_needs_dma(int which) const { return fifo[which == 0 ? 0 : 1].count < 4; }

void GbaAudio::fifo_push_word(int which, std::uint32_t word) {
  DirectFifo& f = fifo[which == 0 ? 0 : 1];
  f.words[f.write & 7] = word;
  f.write = static_cast<std::uint8_t>((f.write + 1) & 7);
  if (f.count < 8) {
    ++f.count;
  } else {
    // Full: the word just written replaced the oldest one.
    f.read = static_cast<std::uint8_t>((f.read + 1) & 7);
  }
}

void GbaAudio::fifo_clear_queue(int which) {
  DirectFifo& f = fifo[which == 0 ? 0 : 1];
  f.write = 0;
  f.read = 0;
  f.count = 0;
}

void GbaAudio::fifo_reset(int which) { fifo[which == 0 ? 0 : 1] = DirectFifo{}; }

void GbaAudio::fifo_timer_step(int which, int index) {
  DirectFifo& f = fifo[which == 0 ? 0 : 1];
  if (f.bytes_remaining == 0 && f.count == 0 && g_fifo_trace.known_off()) {
    // A FIFO that ran dry and already holds its byte in every slot of the
    // event (a FIFO no transfer feeds, stepped by the timer of the other)
    // has nothing to change.
    const std::uint64_t fill = std::uint64_t{static_cast<std::uint8_t>(f.shift_word)} * 0x0101010101010101u;
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, f.samples, sizeof low);
    std::memcpy(&high, f.samples + sizeof low, sizeof high);
    if (low == fill && high == fill) return;
  }
  if (f.bytes_remaining == 0 && f.count > 0) {
    f.shift_word = f.words[f.read & 7];
    f.read = static_cast<std::uint8_t>((f.read + 1) & 7);
    --f.count;
    f.bytes_remaining = 4;
  }
  // A FIFO that ran dry holds the low byte of a fully shifted word: 0.
  const std::int8_t s = static_cast<std::int8_t>(f.shift_word & 0xFF);
  // Hold the byte from the slot of this overflow to the end of the event.
  const std::uint32_t n = samples_per_event();
  const std::uint32_t slot = std::has_single_bit(cycles_per_sample)
                                 ? cycle_accumulator >> std::countr_zero(cycles_per_sample)
                                 : cycle_accumulator / cycles_per_sample;
  const std::uint32_t k = cycle_accumulator >= kCyclesPerEvent ? n - 1 : std::min(slot, n - 1);
  hold_sample(f.samples, k, n, s);
  if (!g_fifo_trace.known_off()) trace_step(index, k, n, f, s);
  if (f.bytes_remaining > 0) {
    f.shift_word >>= 8;
    --f.bytes_remaining;
  }
}

GbaAudio::FifoDebugState GbaAudio::debug_fifo_state(int which) const {
  const DirectFifo& f = fifo[which == 0 ? 0 : 1];
  FifoDebugState d{};
  d.write = f.write;
  d.read = f.read;
  d.count = f.count;
  d.shift_word = f.shift_word;
  d.bytes_remaining = f.bytes_remaining;
  std::copy(std::begin(f.samples), std::end(f.samples), d.samples);
  return d;
}

// ---------------------------------------------------------------------------
// Time base and mixing

std::uint32_t GbaAudio::cycles_until_next_shared_event() const {
  return cycle_accumulator < kCyclesPerEvent ? kCyclesPerEvent - cycle_accumulator : 1;
}

std::uint32_t GbaAudio::cycles_until_next_sample_event() const { return cycles_until_next_shared_event(); }

std::uint32_t GbaAudio::cycles_until_next_sample() const { return cycles_until_next_shared_event(); }

std::uint32_t GbaAudio::samples_per_event() const {
  // Every sample rate SOUNDBIAS selects is a power of two cycles long, and
  // this runs at every sound event: a shift instead of a division then.
  const std::uint32_t slots = std::has_single_bit(cycles_per_sample)
                                  ? kCyclesPerEvent >> std::countr_zero(cycles_per_sample)
                                  : kCyclesPerEvent / cycles_per_sample;
  return std::min(slots, kMaxSlotsPerEvent);
}

void GbaAudio::publish_events(std::uint64_t acc) {
  while (acc >= kCyclesPerEvent) {
    acc -= kCyclesPerEvent;
    publish_event();
  }
  cycle_accumulator = static_cast<std::uint32_t>(acc);
}

void GbaAudio::sample_until_current_time() {
  mix_slots_until(std::min(cycle_accumulator / cycles_per_sample, samples_per_event()));
}

namespace {

// With the master switch off and no re-mix every slot is silence, and
// mix_slot stores only that, the rate and an empty tap: stages slots
// slots_done .. end - 1 so and says true, or says false and leaves them.
// Inline in publish_event, which runs at every sound event of a silent
// machine, in front of the whole mixer.
inline bool stage_silence_until(GbaAudio& audio, std::uint32_t end) {
  if (audio.master_enable != 0 || audio.shadow_armed) return false;
  if (audio.slots_done >= end) return true;
  const auto rate = static_cast<std::uint8_t>((audio.soundbias >> 14) + 1);
  for (std::uint32_t s = audio.slots_done; s < end; ++s) {
    const std::uint32_t slot = s & (GbaAudio::kMaxSlotsPerEvent - 1);
    audio.event_frames[slot] = 0;
    audio.event_rates[slot] = rate;
    audio.event_caps[slot] = GbaAudio::CapSample{};
  }
  audio.psg_filter_left.primed = false;
  audio.psg_filter_right.primed = false;
  audio.slots_done = end;
  return true;
}

}  // namespace

namespace {

// The run mixer steps a channel exactly (through the per-slot step) only in
// the slots where something about it can change: a duty step, wave sample
// or shift, or a slow counter reaching its limit. In every other slot the
// step only adds the slot's cycles to the frequency timer and one to each
// running slow counter, and the channel's output stays what it was; those
// slots are counted in one go. The counts below may fall short (an odd
// stored state is left to the exact step), never long.

// Slots after the current one whose slow-counter step only adds one: a
// counter below `limit` first fires when it would reach it. A counter at or
// past its limit (only a stored state or a shortened step time leaves one)
// fires or wraps at once, which the exact step settles.
inline std::uint32_t counting_slots(std::uint32_t counter, std::uint32_t limit) {
  return counter < limit ? limit - 1 - counter : 0;
}

// Slots after the current one in which a frequency timer stays below its
// period once the slot's cycles are added: timer + i * cycles < period.
inline std::uint32_t timer_slots(std::uint32_t timer, std::uint32_t period, const GbaAudio::MixSetup& m) {
  if (timer >= period) return 0;
  const std::uint32_t room = period - 1 - timer;
  return m.cycles_pow2 ? room >> m.cycle_shift : room / m.cycles;
}

inline std::uint32_t square_quiet(const SquareChannel& c, const GbaAudio::MixSetup& m) {
  std::uint32_t q = timer_slots(c.freq_timer, (2048u - c.frequency) * 16u, m);
  if (c.env_step != 0) q = std::min(q, counting_slots(c.env_counter, m.envelope * c.env_step));
  if (c.length_enable != 0) q = std::min(q, counting_slots(c.length_timer, m.length));
  return q;
}

inline std::uint32_t sweep_quiet(const SquareSweepChannel& c, const GbaAudio::MixSetup& m) {
  std::uint32_t q = square_quiet(c.square, m);
  if (c.sweep_time != 0) q = std::min(q, counting_slots(c.sweep_counter, m.sweep * c.sweep_time));
  return q;
}

inline std::uint32_t wave_quiet(const WaveChannel& c, const GbaAudio::MixSetup& m) {
  std::uint32_t q = timer_slots(c.freq_timer, (2048u - c.frequency) * 8u, m);
  if (c.length_enable != 0) q = std::min(q, counting_slots(c.length_timer, m.length));
  return q;
}

inline std::uint32_t noise_quiet(const NoiseChannel& c, const GbaAudio::MixSetup& m) {
  std::uint32_t q = timer_slots(c.freq_timer, kNoiseDiv[c.divisor_code] << c.shift_clock << 2, m);
  if (c.env_step != 0) q = std::min(q, counting_slots(c.env_counter, m.envelope * c.env_step));
  if (c.length_enable != 0) q = std::min(q, counting_slots(c.length_timer, m.length));
  return q;
}

// What `n` counting slots of each channel's step do.
inline void square_count(SquareChannel& c, std::uint32_t n, const GbaAudio::MixSetup& m) {
  c.freq_timer += n * m.cycles;
  if (c.env_step != 0) c.env_counter += n;
  if (c.length_enable != 0) c.length_timer += n;
}

inline void sweep_count(SquareSweepChannel& c, std::uint32_t n, const GbaAudio::MixSetup& m) {
  square_count(c.square, n, m);
  if (c.sweep_time != 0) c.sweep_counter += n;
}

inline void wave_count(WaveChannel& c, std::uint32_t n, const GbaAudio::MixSetup& m) {
  c.freq_timer += n * m.cycles;
  if (c.length_enable != 0) c.length_timer += n;
}

inline void noise_count(NoiseChannel& c, std::uint32_t n, const GbaAudio::MixSetup& m) {
  c.freq_timer += n * m.cycles;
  if (c.env_step != 0) c.env_counter += n;
  if (c.length_enable != 0) c.length_timer += n;
}

// The PSG sum of one side after the master volume and the PSG ratio:
// (volume * sum) / 7 / divisor * 600 of the per-slot mix, the two
// truncating divisions by positive numbers taken as one by their product,
// which a constant divisor turns into a multiply.
inline int psg_level(int scaled, std::uint32_t ratio) {
  switch (ratio) {
    case 0:
      return scaled / 28 * 600;
    case 1:
      return scaled / 14 * 600;
    case 2:
      return scaled / 7 * 600;
    default:
      return 0;
  }
}

// Register bytes the run mixer's set-up is decoded from, as raw words.
static_assert(offsetof(GbaAudioState, psg_ratio) == offsetof(GbaAudioState, master_enable) + 11);
static_assert(offsetof(GbaAudioState, b_full) == offsetof(GbaAudioState, a_left) + 7);

GbaAudio::MixSetup::Key mix_key(const GbaAudioState& state) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&state);
  GbaAudio::MixSetup::Key key{};
  std::uint32_t high = 0;
  std::memcpy(&key.master_low, bytes + offsetof(GbaAudioState, master_enable), sizeof key.master_low);
  std::memcpy(&high, bytes + offsetof(GbaAudioState, master_enable) + 8, sizeof high);
  key.master_high = high | std::uint64_t{state.cycles_per_sample} << 32;
  std::memcpy(&key.direct, bytes + offsetof(GbaAudioState, a_left), sizeof key.direct);
  key.bias = state.soundbias;
  return key;
}

}  // namespace

GbaAudio::MixSetup& GbaAudio::mix_setup() {
  const MixSetup::Key key = mix_key(*this);
  // Compared field by field, so the key never has to be built in memory.
  const MixSetup::Key& held = mix_setup_.key;
  if (!mix_setup_.valid || key.master_low != held.master_low || key.master_high != held.master_high ||
      key.direct != held.direct || key.bias != held.bias) [[unlikely]] {
    build_mix_setup();
  }
  return mix_setup_;
}

void GbaAudio::build_mix_setup() {
  MixSetup& m = mix_setup_;
  m.key = mix_key(*this);
  m.valid = true;
  const SlotUnits units = slot_units(cycles_per_sample);
  m.cycles = units.cycles;
  m.cycles_pow2 = std::has_single_bit(units.cycles);
  m.cycle_shift = m.cycles_pow2 ? static_cast<std::uint32_t>(std::countr_zero(units.cycles)) : 0;
  m.envelope = units.envelope;
  m.length = units.length;
  m.sweep = units.sweep;
  // Bit 0 of each routing byte, as the run mixer has always read them.
  for (unsigned i = 0; i < 8; ++i) m.route_mask[i] = -static_cast<int>(route[i] & 1);
  m.vol_left = volume_left;
  m.vol_right = volume_right;
  m.ratio = psg_ratio;
  // 48 times the FIFO's volume step on each side it is routed to.
  const int a_weight = a_full ? 4 * 48 : 2 * 48;
  const int b_weight = b_full ? 4 * 48 : 2 * 48;
  m.a_to_left = a_left ? a_weight : 0;
  m.a_to_right = a_right ? a_weight : 0;
  m.b_to_left = b_left ? b_weight : 0;
  m.b_to_right = b_right ? b_weight : 0;
  m.rate = static_cast<std::uint8_t>((soundbias >> 14) + 1);
  m.psg_key = MixSetup::kNone;
  m.frame_key = MixSetup::kNone;
}

// The run mixer's slot-by-slot form: every sounding channel stepped in
// every slot, each slot mixed on its own.
void GbaAudio::mix_slotwise(std::uint32_t begin, std::uint32_t end, const MixSetup& m) {
  const SlotUnits units{m.cycles, m.envelope, m.length, m.sweep};
  const bool sound1 = ch1.square.active != 0;
  const bool sound2 = ch2.active != 0;
  const bool sound3 = ch3.active != 0 && ch3.dac_enable != 0;
  const bool sound4 = ch4.active != 0;
  const int* const r = m.route_mask;
  for (std::uint32_t s = begin; s < end; ++s) {
    const int c1 = sound1 ? step_square(ch1.square, &ch1, units) : 0;
    const int c2 = sound2 ? step_square(ch2, nullptr, units) : 0;
    const int c3 = sound3 ? step_wave(ch3, wave_ram, units) : 0;
    const int c4 = sound4 ? step_noise(ch4, units) : 0;
    const int sum_left = (c1 & r[0]) + (c2 & r[2]) + (c3 & r[4]) + (c4 & r[6]);
    const int sum_right = (c1 & r[1]) + (c2 & r[3]) + (c3 & r[5]) + (c4 & r[7]);
    const int raw_a = fifo[0].samples[s];
    const int raw_b = fifo[1].samples[s];
    const int left =
        clamp_sample(psg_level(m.vol_left * sum_left, m.ratio) + raw_a * m.a_to_left + raw_b * m.b_to_left);
    const int right = clamp_sample(psg_level(m.vol_right * sum_right, m.ratio) + raw_a * m.a_to_right +
                                   raw_b * m.b_to_right);
    const StereoFrame frame =
        static_cast<std::uint16_t>(left) | static_cast<StereoFrame>(static_cast<std::uint16_t>(right)) << 16;
    event_frames[s] = frame;
    event_rates[s] = m.rate;
    event_caps[s] = CapSample{mono_of(frame),
                              static_cast<std::int16_t>(c1),
                              static_cast<std::int16_t>(c2),
                              static_cast<std::int16_t>(c3),
                              static_cast<std::int16_t>(c4),
                              static_cast<std::int16_t>(raw_a),
                              static_cast<std::int16_t>(raw_b)};
  }
  psg_filter_left.primed = false;
  psg_filter_right.primed = false;
}

// What mix_slot makes of each slot without the re-mix, for a run of slots
// in one pass: nothing between two slots of a run reaches the registers, so
// the set-up decoded from them holds for the whole run. The run is cut into
// stretches in which no channel's output changes; in a stretch only the
// FIFO bytes move, and a slot is mixed only when its bytes differ from
// those of the last frame mixed (most often they do not: each FIFO byte
// holds for many slots). A channel silent at the start of the run stays so
// to its end (only a write starts one), and is not stepped at all.
void GbaAudio::mix_run(std::uint32_t begin, std::uint32_t end) {
  end = std::min(end, kMaxSlotsPerEvent);
  if (begin >= end) return;
  MixSetup& m = mix_setup();
  // Per channel: its output since its last exact step, the slot of its
  // next exact step (kIdle once it is silent) and the first slot not yet
  // counted into its state.
  constexpr std::uint32_t kIdle = 0xFFFFFFFFu;
  int level1 = 0, level2 = 0, level3 = 0, level4 = 0;
  std::uint32_t due1 = kIdle, due2 = kIdle, due3 = kIdle, due4 = kIdle;
  // A short run with a channel whose period is no longer than a slot, so
  // that it steps in every slot (a fast noise shift most often), goes slot
  // by slot: there are no stretches to find in it.
  const bool short_run = end - begin <= kSlotwiseRunSlots;
  if (ch4.active != 0) {
    if (short_run && (kNoiseDiv[ch4.divisor_code] << ch4.shift_clock << 2) <= m.cycles)
      return mix_slotwise(begin, end, m);
    due4 = begin + noise_quiet(ch4, m);
    level4 = signed_level(ch4.volume, (ch4.lfsr & 1) != 0);
  }
  if (ch3.active != 0 && ch3.dac_enable != 0) {
    if (short_run && (2048u - ch3.frequency) * 8u <= m.cycles) return mix_slotwise(begin, end, m);
    due3 = begin + wave_quiet(ch3, m);
    level3 = wave_level(ch3, wave_ram);
  }
  if (ch2.active != 0) {
    if (short_run && (2048u - ch2.frequency) * 16u <= m.cycles) return mix_slotwise(begin, end, m);
    due2 = begin + square_quiet(ch2, m);
    level2 = signed_level(ch2.volume, kDutyPatterns[ch2.duty][ch2.duty_pos] == 0);
  }
  if (ch1.square.active != 0) {
    if (short_run && (2048u - ch1.square.frequency) * 16u <= m.cycles) return mix_slotwise(begin, end, m);
    due1 = begin + sweep_quiet(ch1, m);
    level1 = signed_level(ch1.square.volume, kDutyPatterns[ch1.square.duty][ch1.square.duty_pos] == 0);
  }
  std::uint32_t next_due = std::min(std::min(due1, due2), std::min(due3, due4));

  const auto levels_key = [&] {
    return std::uint64_t{static_cast<std::uint8_t>(level1)} |
           std::uint64_t{static_cast<std::uint8_t>(level2)} << 8 |
           std::uint64_t{static_cast<std::uint8_t>(level3)} << 16 |
           std::uint64_t{static_cast<std::uint8_t>(level4)} << 24;
  };
  std::uint64_t levels = levels_key();

  // The last frame mixed, held in locals through the run and handed back
  // to the set-up at its end. Its capture record is kept as two words that
  // overlap in the record's bytes 6-7 (channel 3), so each slot stores it
  // in two writes.
  std::uint64_t frame_key = m.frame_key;
  StereoFrame frame = m.frame;
  std::uint64_t cap_front = m.cap_front;
  std::uint64_t cap_back = m.cap_back;
  const std::uint8_t rate = m.rate;
  const std::int8_t* const fifo_a = fifo[0].samples;
  const std::int8_t* const fifo_b = fifo[1].samples;
  static_assert(sizeof(CapSample) == 14 && offsetof(CapSample, ch3) == 6);

  // Slots from .. to - 1, in which the channel levels hold.
  const auto stretch = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t s = from; s < to; ++s) {
      const std::int8_t raw_a = fifo_a[s];
      const std::int8_t raw_b = fifo_b[s];
      const std::uint64_t key = levels | std::uint64_t{static_cast<std::uint8_t>(raw_a)} << 32 |
                                std::uint64_t{static_cast<std::uint8_t>(raw_b)} << 40;
      if (key != frame_key) [[unlikely]] {
        if (levels != m.psg_key) {
          const int* const r = m.route_mask;
          const int sum_left = (level1 & r[0]) + (level2 & r[2]) + (level3 & r[4]) + (level4 & r[6]);
          const int sum_right = (level1 & r[1]) + (level2 & r[3]) + (level3 & r[5]) + (level4 & r[7]);
          m.psg_left = psg_level(m.vol_left * sum_left, m.ratio);
          m.psg_right = psg_level(m.vol_right * sum_right, m.ratio);
          m.psg_key = levels;
        }
        const int left = clamp_sample(m.psg_left + raw_a * m.a_to_left + raw_b * m.b_to_left);
        const int right = clamp_sample(m.psg_right + raw_a * m.a_to_right + raw_b * m.b_to_right);
        frame = static_cast<std::uint16_t>(left) | static_cast<StereoFrame>(static_cast<std::uint16_t>(right))
                                                       << 16;
        const auto half = [](int v) { return std::uint64_t{static_cast<std::uint16_t>(v)}; };
        frame_key = key;
        cap_front = half(mono_of(frame)) | half(level1) << 16 | half(level2) << 32 | half(level3) << 48;
        cap_back = half(level3) | half(level4) << 16 | half(raw_a) << 32 | half(raw_b) << 48;
      }
      auto* const record = reinterpret_cast<unsigned char*>(&event_caps[s]);
      std::memcpy(record, &cap_front, sizeof cap_front);
      std::memcpy(record + 6, &cap_back, sizeof cap_back);
      event_frames[s] = frame;
      event_rates[s] = rate;
    }
  };

  if (next_due >= end) [[likely]] {
    // No channel changes in the run: every sounding one only counts.
    stretch(begin, end);
    const std::uint32_t n = end - begin;
    if (due1 != kIdle) sweep_count(ch1, n, m);
    if (due2 != kIdle) square_count(ch2, n, m);
    if (due3 != kIdle) wave_count(ch3, n, m);
    if (due4 != kIdle) noise_count(ch4, n, m);
  } else {
    const SlotUnits units{m.cycles, m.envelope, m.length, m.sweep};
    std::uint32_t counted1 = begin, counted2 = begin, counted3 = begin, counted4 = begin;
    std::uint32_t s = begin;
    for (;;) {
      const std::uint32_t stop = std::min(next_due, end);
      stretch(s, stop);
      s = stop;
      if (s >= end) break;
      if (due1 == s) {
        sweep_count(ch1, s - counted1, m);
        level1 = step_square(ch1.square, &ch1, units);
        counted1 = s + 1;
        due1 = ch1.square.active != 0 ? s + 1 + sweep_quiet(ch1, m) : kIdle;
      }
      if (due2 == s) {
        square_count(ch2, s - counted2, m);
        level2 = step_square(ch2, nullptr, units);
        counted2 = s + 1;
        due2 = ch2.active != 0 ? s + 1 + square_quiet(ch2, m) : kIdle;
      }
      if (due3 == s) {
        wave_count(ch3, s - counted3, m);
        level3 = step_wave(ch3, wave_ram, units);
        counted3 = s + 1;
        due3 = ch3.active != 0 ? s + 1 + wave_quiet(ch3, m) : kIdle;
      }
      if (due4 == s) {
        noise_count(ch4, s - counted4, m);
        level4 = step_noise(ch4, units);
        counted4 = s + 1;
        due4 = ch4.active != 0 ? s + 1 + noise_quiet(ch4, m) : kIdle;
      }
      // Every due slot now lies past s: slot s is mixed with the levels
      // the steps gave.
      next_due = std::min(std::min(due1, due2), std::min(due3, due4));
      levels = levels_key();
    }
    if (due1 != kIdle) sweep_count(ch1, end - counted1, m);
    if (due2 != kIdle) square_count(ch2, end - counted2, m);
    if (due3 != kIdle) wave_count(ch3, end - counted3, m);
    if (due4 != kIdle) noise_count(ch4, end - counted4, m);
  }
  m.frame_key = frame_key;
  m.frame = frame;
  m.cap_front = cap_front;
  m.cap_back = cap_back;
  psg_filter_left.primed = false;
  psg_filter_right.primed = false;
}

void GbaAudio::mix_slots_until(std::uint32_t end) {
  if (stage_silence_until(*this, end)) return;
  if (!shadow_armed && !reference_mixer) {
    if (slots_done < end) mix_run(slots_done, end);
    slots_done = std::max(slots_done, end);
    return;
  }
  for (std::uint32_t s = slots_done; s < end; ++s) {
    mix_slot(s);
    slots_done = s + 1;
  }
}

void GbaAudio::publish_staged(std::uint32_t n) {
  if (reference_mixer) {
    for (std::uint32_t i = 0; i < n; ++i) {
      cap_push(event_caps[i]);
      ring_push(event_frames[i], event_rates[i]);
    }
    return;
  }
  // ring_push and cap_push for each staged slot, with the positions held in
  // locals: the rate tags are bytes, and a byte store may alias anything, so
  // members would be loaded again after each one.
  std::uint64_t write = ring_write;
  std::uint64_t read = ring_read;
  std::uint64_t generated = samples_generated;
  StereoFrame* const frames = ring.get();
  std::uint8_t* const rates = ring_rates.get();
  CapSample* const records = capture.get();
  for (std::uint32_t i = 0; i < n; ++i) {
    if (records != nullptr) records[generated % kCaptureFrames] = event_caps[i];
    frames[write] = event_frames[i];
    rates[write] = event_rates[i];
    write = (write + 1) % kRingFrames;
    if (write == read) read = (write + 1) % kRingFrames;
    ++generated;
  }
  ring_write = write;
  ring_read = read;
  samples_generated = generated;
}

namespace {

// What staging n slots of silence and publishing them leaves, stored
// straight, with n fixed so the stores are written out: the staged slots,
// then the same frame, rate and empty record n times over.
template <std::uint32_t N>
void publish_silent_slots(GbaAudio& a) {
  const auto rate = static_cast<std::uint8_t>((a.soundbias >> 14) + 1);
  // fill_n rather than memset: with N = 4 the byte count equals the array's
  // element count, which GCC takes for a forgotten sizeof.
  std::fill_n(a.event_frames, N, 0u);
  std::memset(a.event_rates, rate, N);
  std::memset(a.event_caps, 0, N * sizeof a.event_caps[0]);
  a.psg_filter_left.primed = false;
  a.psg_filter_right.primed = false;
  std::uint64_t write = a.ring_write;
  std::uint64_t read = a.ring_read;
  std::uint64_t generated = a.samples_generated;
  GbaAudio::StereoFrame* const frames = a.ring.get();
  std::uint8_t* const rates = a.ring_rates.get();
  GbaAudio::CapSample* const records = a.capture.get();
  for (std::uint32_t i = 0; i < N; ++i) {
    if (records != nullptr) records[generated % GbaAudio::kCaptureFrames] = GbaAudio::CapSample{};
    frames[write] = 0;
    rates[write] = rate;
    write = (write + 1) % GbaAudio::kRingFrames;
    if (write == read) read = (write + 1) % GbaAudio::kRingFrames;
    ++generated;
  }
  a.ring_write = write;
  a.ring_read = read;
  a.samples_generated = generated;
}

}  // namespace

bool GbaAudio::publish_silence(std::uint32_t n) {
  switch (n) {
    case 2:
      publish_silent_slots<2>(*this);
      return true;
    case 4:
      publish_silent_slots<4>(*this);
      return true;
    case 8:
      publish_silent_slots<8>(*this);
      return true;
    case 16:
      publish_silent_slots<16>(*this);
      return true;
    default:
      return false;
  }
}

void GbaAudio::publish_event() {
  // The slot count is taken again here, so a SOUNDBIAS change in the middle
  // of the event mixes the rest at the new count; staged slots past it are
  // dropped.
  const std::uint32_t n = samples_per_event();
  if (slots_done == 0 && master_enable == 0 && !shadow_armed && !reference_mixer && publish_silence(n)) {
    // Done: a silent event of a machine whose sound is off.
  } else {
    if (!stage_silence_until(*this, n)) mix_slots_until(n);
    publish_staged(n);
  }
  slots_done = 0;
  // The next event starts out holding the last sample of this one.
  // Sixteen bytes as two words of the repeated byte: this runs at every
  // sound event, where a library fill call costs more than the stores.
  for (DirectFifo& f : fifo) {
    const std::uint64_t word =
        std::uint64_t{static_cast<std::uint8_t>(f.samples[n - 1])} * 0x0101010101010101u;
    static_assert(sizeof f.samples == 2 * sizeof word, "a FIFO's event samples are two words");
    std::memcpy(f.samples, &word, sizeof word);
    std::memcpy(f.samples + sizeof word, &word, sizeof word);
  }
}

void GbaAudio::run_sample_event() { publish_event(); }

void GbaAudio::mix_slot(std::uint32_t slot) {
  slot &= kMaxSlotsPerEvent - 1;
  ChannelTap tap{};
  StereoFrame frame = 0;
  bool mixed = false;
  if (shadow_armed && kCyclesPerSecond / cycles_per_sample == kShadowRate) {
    float out_left = 0.0f;
    float out_right = 0.0f;
    shadow.render(shadow_view, fifo[0].samples[slot], fifo[1].samples[slot], out_left, out_right,
                  shadow_message_);
    if (!shadow_message_.empty())
      std::fprintf(stderr, "[audio] MP2K shadow DEGRADED: %s\n", shadow_message_.c_str());
    ++shadow_stamp;
    ++shadow_slots;
    if (shadow.live()) {
      ++live_slots;
      // The PSG part stays the hardware model's, smoothed; the re-mix's
      // right output plays through FIFO A's volume and routing and its left
      // output through FIFO B's.
      const StereoFrame psg = mix_one_sample(slot, false, &tap);
      const int pl = psg_low_pass(static_cast<std::int16_t>(psg & 0xFFFF), psg_filter_left);
      const int pr = psg_low_pass(static_cast<std::int16_t>(psg >> 16), psg_filter_right);
      const float ra = out_right * 512.0f * (a_full ? 4.0f : 2.0f);
      const float lb = out_left * 512.0f * (b_full ? 4.0f : 2.0f);
      const float dl = (a_left ? ra : 0.0f) + (b_left ? lb : 0.0f);
      const float dr = (a_right ? ra : 0.0f) + (b_right ? lb : 0.0f);
      const int left = clamp_sample(pl + static_cast<int>(std::trunc(dl * 48.0f)));
      const int right = clamp_sample(pr + static_cast<int>(std::trunc(dr * 48.0f)));
      frame = static_cast<std::uint16_t>(left) | static_cast<StereoFrame>(static_cast<std::uint16_t>(right))
                                                     << 16;
      mixed = true;
    }
  }
  if (!mixed) {
    frame = mix_one_sample(slot, true, &tap);
    psg_filter_left.primed = false;
    psg_filter_right.primed = false;
  }
  event_frames[slot] = frame;
  event_rates[slot] = static_cast<std::uint8_t>((soundbias >> 14) + 1);
  event_caps[slot] =
      CapSample{mono_of(frame), tap.ch1, tap.ch2, tap.ch3, tap.ch4, tap.direct_a, tap.direct_b};
}

GbaAudio::StereoFrame GbaAudio::mix_one_sample(std::uint32_t slot, bool with_fifos, ChannelTap* tap) {
  if (!master_enable) return 0;
  const SlotUnits units = slot_units(cycles_per_sample);
  const int c[4] = {step_square(ch1.square, &ch1, units), step_square(ch2, nullptr, units),
                    step_wave(ch3, wave_ram, units), step_noise(ch4, units)};
  int sum_left = 0;
  int sum_right = 0;
  for (unsigned i = 0; i < 4; ++i) {
    if (route[2 * i]) sum_left += c[i];
    if (route[2 * i + 1]) sum_right += c[i];
  }
  int left = 0;
  int right = 0;
  if (psg_ratio < 3) {
    static constexpr int kDivisor[3] = {4, 2, 1};
    const int d = kDivisor[psg_ratio];
    left = (volume_left * sum_left) / 7 / d * 600;
    right = (volume_right * sum_right) / 7 / d * 600;
  }
  int raw_a = 0;
  int raw_b = 0;
  if (with_fifos) {
    slot &= kMaxSlotsPerEvent - 1;
    raw_a = fifo[0].samples[slot];
    raw_b = fifo[1].samples[slot];
    const int a = raw_a * (a_full ? 4 : 2);
    const int b = raw_b * (b_full ? 4 : 2);
    left += ((a_left ? a : 0) + (b_left ? b : 0)) * 48;
    right += ((a_right ? a : 0) + (b_right ? b : 0)) * 48;
  }
  left = clamp_sample(left);
  right = clamp_sample(right);
  if (tap != nullptr) {
    tap->ch1 = static_cast<std::int16_t>(c[0]);
    tap->ch2 = static_cast<std::int16_t>(c[1]);
    tap->ch3 = static_cast<std::int16_t>(c[2]);
    tap->ch4 = static_cast<std::int16_t>(c[3]);
    tap->direct_a = static_cast<std::int16_t>(raw_a);
    tap->direct_b = static_cast<std::int16_t>(raw_b);
  }
  return static_cast<std::uint16_t>(left) | static_cast<StereoFrame>(static_cast<std::uint16_t>(right)) << 16;
}

std::int16_t GbaAudio::psg_low_pass(std::int16_t sample, PsgLowPass& f) {
  const float x = sample;
  const std::uint32_t rate = kCyclesPerSecond / cycles_per_sample;
  const auto seed = [&f, x] {
    f.x1 = f.x2 = f.y1 = f.y2 = x;
    f.primed = true;
  };
  if (rate != f.rate) {
    // Second-order Butterworth at 8 kHz for this slot rate.
    const float w = 50265.484f / static_cast<float>(rate);
    const float sn = std::sin(w);
    const float cs = std::cos(w);
    const float alpha = sn / std::sqrt(2.0f);
    const float a0 = 1.0f + alpha;
    f.b0 = 0.5f * (1.0f - cs) / a0;
    f.b1 = (1.0f - cs) / a0;
    f.b2 = f.b0;
    f.a1 = -2.0f * cs / a0;
    f.a2 = (1.0f - alpha) / a0;
    f.rate = rate;
    seed();
  } else if (!f.primed) {
    seed();
  }
  const float y = f.b0 * x + f.b1 * f.x1 + f.b2 * f.x2 - f.a1 * f.y1 - f.a2 * f.y2;
  f.x2 = f.x1;
  f.x1 = x;
  f.y2 = f.y1;
  f.y1 = y;
  return static_cast<std::int16_t>(std::lround(std::clamp(y, -32767.0f, 32767.0f)));
}

// ---------------------------------------------------------------------------
// Output and capture rings

void GbaAudio::ring_push(StereoFrame frame, std::uint8_t code) {
  ring[ring_write] = frame;
  ring_rates[ring_write] = code;
  ring_write = (ring_write + 1) % kRingFrames;
  // A producer that outruns its consumer loses the oldest frame, never the
  // newest.
  if (ring_write == ring_read) ring_read = (ring_write + 1) % kRingFrames;
  ++samples_generated;
}

void GbaAudio::cap_push(const CapSample& record) {
  if (capture) capture[samples_generated % kCaptureFrames] = record;
}

namespace {

bool valid_rate_code(std::uint8_t code) { return code >= 1 && code <= 4; }

}  // namespace

std::uint32_t GbaAudio::drain_stereo_sample_block(std::int16_t* out, std::uint32_t max, std::uint32_t& rate) {
  if (out == nullptr || max == 0) return 0;
  while (ring_read != ring_write && !valid_rate_code(ring_rates[ring_read])) {
    ring_read = (ring_read + 1) % kRingFrames;
  }
  if (ring_read == ring_write) return 0;
  const std::uint8_t code = ring_rates[ring_read];
  rate = 32768u << (code - 1);
  std::uint32_t n = 0;
  while (n < max && ring_read != ring_write && ring_rates[ring_read] == code) {
    out[2 * n] = left_of(ring[ring_read]);
    out[2 * n + 1] = right_of(ring[ring_read]);
    ring_read = (ring_read + 1) % kRingFrames;
    ++n;
  }
  return n;
}

std::uint32_t GbaAudio::drain_sample_block(std::int16_t* out, std::uint32_t max, std::uint32_t& rate) {
  if (out == nullptr || max == 0) return 0;
  while (ring_read != ring_write && !valid_rate_code(ring_rates[ring_read])) {
    ring_read = (ring_read + 1) % kRingFrames;
  }
  if (ring_read == ring_write) return 0;
  const std::uint8_t code = ring_rates[ring_read];
  rate = 32768u << (code - 1);
  std::uint32_t n = 0;
  while (n < max && ring_read != ring_write && ring_rates[ring_read] == code) {
    out[n] = mono_of(ring[ring_read]);
    ring_read = (ring_read + 1) % kRingFrames;
    ++n;
  }
  return n;
}

std::uint32_t GbaAudio::drain_samples(std::int16_t* out, std::uint32_t max) {
  if (out == nullptr) return 0;
  std::uint32_t n = 0;
  while (n < max && ring_read != ring_write) {
    out[n] = mono_of(ring[ring_read]);
    ring_read = (ring_read + 1) % kRingFrames;
    ++n;
  }
  return n;
}

std::uint32_t GbaAudio::drain_stereo_samples(std::int16_t* out, std::uint32_t max) {
  if (out == nullptr) return 0;
  std::uint32_t n = 0;
  while (n < max && ring_read != ring_write) {
    out[2 * n] = left_of(ring[ring_read]);
    out[2 * n + 1] = right_of(ring[ring_read]);
    ring_read = (ring_read + 1) % kRingFrames;
    ++n;
  }
  return n;
}

std::uint32_t GbaAudio::drain_output(std::int16_t* out, std::uint32_t max, bool stereo, std::uint32_t* rate) {
  if (rate == nullptr) return stereo ? drain_stereo_samples(out, max) : drain_samples(out, max);
  return stereo ? drain_stereo_sample_block(out, max, *rate) : drain_sample_block(out, max, *rate);
}

std::uint64_t GbaAudio::query_capture(std::uint64_t first, std::uint64_t max, CapSample* out,
                                      std::uint64_t& actual_first) const {
  if (!capture || max == 0 || out == nullptr) {
    actual_first = first;
    return 0;
  }
  const std::uint64_t oldest = samples_generated > kCaptureFrames ? samples_generated - kCaptureFrames : 0;
  const std::uint64_t start = std::max(first, oldest);
  actual_first = start;
  if (start >= samples_generated) return 0;
  const std::uint64_t n = std::min(max, samples_generated - start);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = capture[(start + i) % kCaptureFrames];
  return n;
}

// ---------------------------------------------------------------------------
// FIFO trace

bool GbaAudio::debug_fifo_trace_enabled() { return g_fifo_trace.get(); }

void GbaAudio::trace_step(int index, std::uint32_t start, std::uint32_t slots, const DirectFifo& f,
                          std::int8_t sample) {
  if (g_fifo_trace.get()) record_trace(index, start, slots, f, sample);
}

void GbaAudio::record_trace(int index, std::uint32_t start, std::uint32_t slots, const DirectFifo& f,
                            std::int8_t sample) {
  if (!fifo_trace) {
    fifo_trace.reset(new (std::nothrow) FifoTraceEntry[kTraceEntries]());
    if (!fifo_trace) return;
  }
  FifoTraceEntry e{};
  e.base = samples_generated;
  e.fifo = static_cast<std::uint8_t>(index);
  e.until = cycle_accumulator >= kCyclesPerEvent ? 1 : kCyclesPerEvent - cycle_accumulator;
  e.start = start;
  e.slots = slots;
  e.count = f.count;
  e.remaining = f.bytes_remaining;
  e.sample = sample;
  fifo_trace[trace_write] = e;
  trace_write = (trace_write + 1) % kTraceEntries;
  trace_count = std::min(trace_count + 1, kTraceEntries);
}

GbaAudio::FifoTraceEntry GbaAudio::debug_trace_entry(std::uint32_t i) const {
  if (!fifo_trace || i >= trace_count) return FifoTraceEntry{};
  return fifo_trace[(trace_write + kTraceEntries + i - trace_count) % kTraceEntries];
}

// ---------------------------------------------------------------------------
// AUD0 section body

void GbaAudio::serialize(korvane::base::SnapshotWriter& w) const {
  write_sweep(w, ch1);
  write_square(w, ch2);
  write_wave(w, ch3);
  write_noise(w, ch4);
  w.bytes(wave_ram, sizeof wave_ram);
  w.u8(master_enable);
  w.u8(volume_left);
  w.u8(volume_right);
  for (std::uint8_t r : route) w.u8(r);
  w.u8(psg_ratio);
  write_fifo(w, fifo[0]);
  write_fifo(w, fifo[1]);
  for (std::uint8_t f : {a_left, a_right, a_timer, a_full, b_left, b_right, b_timer, b_full}) w.u8(f);
  w.u16(soundbias);
  w.u32(cycles_per_sample);
  w.u32(cycle_accumulator);
  w.u32(kRingFrames);
  for (std::uint32_t i = 0; i < kRingFrames; ++i) w.u32(ring[i]);
  w.u64(ring_write);
  w.u64(ring_read);
  w.u64(samples_generated);
  for (StereoFrame frame : event_frames) w.u32(frame);
  w.u32(slots_done);
}

void GbaAudio::deserialize(korvane::base::SnapshotReader& r) {
  // Decoded into copies first; a refused body changes nothing. Besides the
  // format's own rules, every record field that later serves as an index,
  // a shift or a loop bound must lie in its documented range, so a damaged
  // state can neither write outside the unit nor hang the mixer.
  GbaAudioState s{};
  bool in_range = read_sweep(r, s.ch1);
  in_range &= read_square(r, s.ch2);
  in_range &= read_wave(r, s.ch3);
  in_range &= read_noise(r, s.ch4);
  r.bytes(s.wave_ram, sizeof s.wave_ram);
  s.master_enable = flag(r);
  s.volume_left = r.u8();
  s.volume_right = r.u8();
  for (std::uint8_t& route_flag : s.route) route_flag = flag(r);
  s.psg_ratio = r.u8();
  in_range &= read_fifo(r, s.fifo[0]);
  in_range &= read_fifo(r, s.fifo[1]);
  for (std::uint8_t* f :
       {&s.a_left, &s.a_right, &s.a_timer, &s.a_full, &s.b_left, &s.b_right, &s.b_timer, &s.b_full}) {
    *f = flag(r);
  }
  s.soundbias = r.u16();
  s.cycles_per_sample = r.u32();
  s.cycle_accumulator = r.u32();
  in_range &= s.volume_left <= 7 && s.volume_right <= 7 && s.psg_ratio <= 3;
  in_range &= s.cycles_per_sample == cycles_for_bias(s.soundbias);
  in_range &= s.cycle_accumulator <= kCyclesPerEvent;
  if (!in_range) {
    r.fail();
    return;
  }

  const std::uint32_t capacity = r.u32();
  if (!r.ok || capacity != kRingFrames || r.remaining() < kBytesAfterCapacity) {
    r.fail();
    return;
  }
  std::vector<StereoFrame> frames(kRingFrames);
  for (StereoFrame& frame : frames) frame = r.u32();
  s.ring_write = r.u64();
  s.ring_read = r.u64();
  s.samples_generated = r.u64();
  for (StereoFrame& frame : s.event_frames) frame = r.u32();
  s.slots_done = r.u32();
  if (!r.ok || s.ring_write >= kRingFrames || s.ring_read >= kRingFrames ||
      s.slots_done > kMaxSlotsPerEvent) {
    r.fail();
    return;
  }

  static_cast<GbaAudioState&>(*this) = s;
  std::copy(frames.begin(), frames.end(), ring.get());
  // Restored frames and staged slots carry no rate: the block drains skip
  // them, and sound resumes with the first slot mixed after the load.
  std::fill_n(ring_rates.get(), kRingFrames, std::uint8_t{0});
  std::fill(std::begin(event_rates), std::end(event_rates), std::uint8_t{0});
}

// ---------------------------------------------------------------------------
// Driver re-mix members

void GbaAudio::configure_shadow(const std::vector<Mp2kSig>& signatures, const std::uint8_t* rom,
                                std::uint64_t rom_size, const std::uint8_t* ewram, std::uint64_t ewram_size,
                                const std::uint8_t* iwram, std::uint64_t iwram_size, bool enabled) {
  shadow_view = MemView{rom, rom_size, ewram, ewram_size, iwram, iwram_size};
  shadow_sigs = signatures;
  shadow.init(signatures);
  // The driver frame is measured from the re-mix clock, so the clock and
  // the last tick's stamp restart together: a stale stamp would make the
  // first frame of a cartridge given again look thousands of slots long.
  shadow_stamp = 0;
  shadow.last_tick_stamp = 0;
  shadow.samples_since_tick = 0;
  const bool found = shadow.driver_count > 0;
  if (const char* value = korvane::env::raw("KORVANE_AUDIO_SHADOW")) {
    shadow_armed = found && std::string_view(value) != "0";
  } else {
    shadow_armed = found && enabled;
  }
  if (shadow_armed) {
    std::fputs(
        "[audio] MP2K shadow mixer ARMED (verified-enhancement; reverts to hardware mix on divergence)\n",
        stderr);
  }
}

void GbaAudio::set_shadow_enabled(bool on) {
  if (shadow.driver_count == 0 || on == shadow_armed) return;
  if (!on) {
    shadow_armed = false;
    std::fprintf(stderr, "[audio] MP2K shadow mixer %s by the player\n", "off");
    return;
  }
  // A fresh re-mix: voices, history, verifier and statistics start over.
  shadow = Mp2kShadow{};
  shadow.init(shadow_sigs);
  shadow_stamp = 0;
  shadow_armed = true;
  std::fprintf(stderr, "[audio] MP2K shadow mixer %s by the player\n", "ARMED");
}

std::uint32_t GbaAudio::shadow_hook_pcs(std::uint32_t* out, std::uint32_t max) const {
  if (shadow.driver_count == 0 || max == 0 || out == nullptr) return 0;
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(max, shadow_sigs.size()));
  for (std::uint32_t k = 0; k < n; ++k) out[k] = shadow_sigs[k].routine_address & ~1u;
  return n;
}

void GbaAudio::shadow_driver_tick(std::uint32_t pc, bool thumb) {
  if (!shadow_armed || kCyclesPerSecond / cycles_per_sample != kShadowRate) return;
  shadow.frame_hook(shadow_view, shadow_stamp, pc | (thumb ? 1u : 0u));
}

void GbaAudio::log_shadow_summary(const char* tag) const {
  if (shadow.driver_count == 0 || shadow_slots == 0) return;
  const double rate = static_cast<double>(kCyclesPerSecond / cycles_per_sample);
  std::fprintf(
      stderr,
      "[audio] MP2K shadow (%s): live %.1f%% of %.1f s, driver ticks %llu (stale %llu), reverts %llu, "
      "unsupported waves %llu\n",
      tag, static_cast<double>(live_slots) * 100.0 / static_cast<double>(shadow_slots),
      static_cast<double>(shadow_slots) / rate, static_cast<unsigned long long>(shadow.driver_ticks),
      static_cast<unsigned long long>(shadow.stale_ticks),
      static_cast<unsigned long long>(shadow.verifier.reverts),
      static_cast<unsigned long long>(shadow.unsupported_waves));
}

}  // namespace gba
