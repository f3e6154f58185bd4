// The sound unit of one machine: I/O offsets [0x060, 0x0B0).
//
// Four PSG channels (two square channels, the first with a frequency sweep;
// a wave channel playing 4-bit samples from 32 bytes of wave RAM; a noise
// channel driven by a 15- or 7-bit shift register), two Direct Sound FIFOs of
// eight 32-bit words that DMA fills and timer 0 or 1 drains one signed byte
// per overflow, and the master controls.
//
// Time: guest time is cut into sample events of 1,024 cycles, each holding 2,
// 4, 8 or 16 output slots as the SOUNDBIAS resolution (bits 14-15) selects,
// so the unit produces 32,768 to 262,144 stereo frames per guest second.
// Slots are mixed lazily: a register write first mixes the slots whose time
// has passed (the catch-up), and the end of each event mixes the rest and
// publishes the whole event to the output ring. The machine must therefore
// tick this unit before the timers, and bring it up to the time of every
// register write before the write reaches it.
//
// Output: a ring of 16,384 stereo frames, each tagged with a rate code
// (1 to 4 for 32,768 << (code - 1) frames per second, 0 for none), drained in
// runs of one rate; a full ring drops its oldest frame. A capture ring keeps
// what produced each of the last 262,144 frames for the debug server.
//
// Quirks modelled: the bias level of SOUNDBIAS is not mixed (frames are
// centred on zero); frames clamp to -32,767..32,767; the PSG envelope,
// length and sweep count output slots, not cycles; a FIFO that runs dry
// plays silence; Direct Sound routing, volume and the PSG ratio (0x82, 0x83)
// change without a catch-up, so they also apply to passed slots of the
// current event that are not yet mixed.
//
// The register state uses fixed-layout records because the AUD0 snapshot
// body stores them byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gba/enhance/gba_m4a.h"
#include "gba/enhance/mp2k_shadow.h"

namespace korvane::base {
class SnapshotReader;
class SnapshotWriter;
}  // namespace korvane::base

namespace gba {

// Square channel (SOUND1/SOUND2). Reserved bytes stay zero.
struct SquareChannel {
  std::uint8_t active;
  std::uint8_t duty;    // 0-3
  std::uint8_t length;  // remaining units 1-64, 0 = expired
  std::uint8_t length_enable;
  std::uint8_t env_initial;  // 0-15
  std::uint8_t env_increase;
  std::uint8_t env_step;    // 0-7, 0 = envelope stopped
  std::uint8_t volume;      // 0-15
  std::uint16_t frequency;  // 11 bits
  std::uint8_t reserved0[2];
  std::uint32_t freq_timer;  // cycles toward the next duty step
  std::uint8_t duty_pos;     // 0-7
  std::uint8_t reserved1[3];
  std::uint32_t env_counter;   // slots toward the next envelope step
  std::uint32_t length_timer;  // slots toward the next length step
};

// Channel 1: the square record followed by its sweep.
struct SquareSweepChannel {
  SquareChannel square;
  std::uint8_t sweep_shift;  // 0-7
  std::uint8_t sweep_decrease;
  std::uint8_t sweep_time;  // 0-7, 0 = sweep stopped
  std::uint8_t reserved2;
  std::uint32_t sweep_counter;  // slots toward the next sweep step
};

// Wave channel (SOUND3).
struct WaveChannel {
  std::uint8_t active;
  std::uint8_t dac_enable;
  std::uint8_t two_banks;    // one 64-sample wave over both banks
  std::uint8_t bank_select;  // bank played, 0 or 1
  std::uint16_t length;      // remaining units 1-256
  std::uint8_t length_enable;
  std::uint8_t volume_code;  // 0 mute, 1 full, 2 half, 3 quarter
  std::uint8_t force_75;     // three quarters, overrides volume_code
  std::uint8_t reserved0;
  std::uint16_t frequency;   // 11 bits
  std::uint32_t freq_timer;  // cycles toward the next sample
  std::uint8_t position;     // 0-31, 0-63 with two_banks
  std::uint8_t reserved1[3];
  std::uint32_t length_timer;
};

// Noise channel (SOUND4).
struct NoiseChannel {
  std::uint8_t active;
  std::uint8_t length;  // 1-64
  std::uint8_t length_enable;
  std::uint8_t env_initial;  // 0-15
  std::uint8_t env_increase;
  std::uint8_t env_step;      // 0-7
  std::uint8_t volume;        // 0-15
  std::uint8_t divisor_code;  // 0-7
  std::uint8_t width7;        // 7-bit shift register
  std::uint8_t shift_clock;   // 0-15
  std::uint16_t lfsr;         // 15 bits
  std::uint32_t freq_timer;   // cycles toward the next shift
  std::uint32_t env_counter;
  std::uint32_t length_timer;
};

static_assert(sizeof(SquareChannel) == 28);
static_assert(offsetof(SquareChannel, active) == 0 && offsetof(SquareChannel, duty) == 1);
static_assert(offsetof(SquareChannel, length) == 2 && offsetof(SquareChannel, length_enable) == 3);
static_assert(offsetof(SquareChannel, env_initial) == 4 && offsetof(SquareChannel, env_increase) == 5);
static_assert(offsetof(SquareChannel, env_step) == 6 && offsetof(SquareChannel, volume) == 7);
static_assert(offsetof(SquareChannel, frequency) == 8 && offsetof(SquareChannel, reserved0) == 10);
static_assert(offsetof(SquareChannel, freq_timer) == 12 && offsetof(SquareChannel, duty_pos) == 16);
static_assert(offsetof(SquareChannel, reserved1) == 17 && offsetof(SquareChannel, env_counter) == 20);
static_assert(offsetof(SquareChannel, length_timer) == 24);
static_assert(sizeof(SquareSweepChannel) == 36);
static_assert(offsetof(SquareSweepChannel, square) == 0 && offsetof(SquareSweepChannel, sweep_shift) == 28);
static_assert(offsetof(SquareSweepChannel, sweep_decrease) == 29);
static_assert(offsetof(SquareSweepChannel, sweep_time) == 30);
static_assert(offsetof(SquareSweepChannel, reserved2) == 31);
static_assert(offsetof(SquareSweepChannel, sweep_counter) == 32);
static_assert(sizeof(WaveChannel) == 24);
static_assert(offsetof(WaveChannel, active) == 0 && offsetof(WaveChannel, dac_enable) == 1);
static_assert(offsetof(WaveChannel, two_banks) == 2 && offsetof(WaveChannel, bank_select) == 3);
static_assert(offsetof(WaveChannel, length) == 4 && offsetof(WaveChannel, length_enable) == 6);
static_assert(offsetof(WaveChannel, volume_code) == 7 && offsetof(WaveChannel, force_75) == 8);
static_assert(offsetof(WaveChannel, reserved0) == 9 && offsetof(WaveChannel, frequency) == 10);
static_assert(offsetof(WaveChannel, freq_timer) == 12 && offsetof(WaveChannel, position) == 16);
static_assert(offsetof(WaveChannel, reserved1) == 17 && offsetof(WaveChannel, length_timer) == 20);
static_assert(sizeof(NoiseChannel) == 24);
static_assert(offsetof(NoiseChannel, active) == 0 && offsetof(NoiseChannel, length) == 1);
static_assert(offsetof(NoiseChannel, length_enable) == 2 && offsetof(NoiseChannel, env_initial) == 3);
static_assert(offsetof(NoiseChannel, env_increase) == 4 && offsetof(NoiseChannel, env_step) == 5);
static_assert(offsetof(NoiseChannel, volume) == 6 && offsetof(NoiseChannel, divisor_code) == 7);
static_assert(offsetof(NoiseChannel, width7) == 8 && offsetof(NoiseChannel, shift_clock) == 9);
static_assert(offsetof(NoiseChannel, lfsr) == 10 && offsetof(NoiseChannel, freq_timer) == 12);
static_assert(offsetof(NoiseChannel, env_counter) == 16 && offsetof(NoiseChannel, length_timer) == 20);

// Duty patterns of the square channels, eight steps each, 1 = high.
inline constexpr std::uint8_t kDutyPatterns[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 1, 1, 1},
    {0, 1, 1, 1, 1, 1, 1, 0},
};

// Noise channel dividing ratios, indexed by divisor_code.
inline constexpr std::uint32_t kNoiseDiv[8] = {8, 16, 32, 48, 64, 80, 96, 112};

// Everything the AUD0 snapshot body holds except the ring frames: the
// register records, the time base and the ring positions. Kept apart so a
// body can be decoded into a copy and committed only once it has been
// checked whole.
struct GbaAudioState {
  // One Direct Sound FIFO.
  struct DirectFifo {
    std::uint32_t words[8];
    std::uint8_t write;  // next word slot to fill, 0-7
    std::uint8_t read;   // oldest queued word, 0-7
    std::uint8_t count;  // words queued, 0-8
    std::uint8_t reserved0;
    std::uint32_t shift_word;      // word being played; low byte = current sample
    std::uint8_t bytes_remaining;  // bytes of shift_word not yet consumed, 0-4
    std::int8_t samples[16];       // sample byte of each slot of the current event
    std::uint8_t reserved1[3];
  };

  SquareSweepChannel ch1;
  SquareChannel ch2;
  WaveChannel ch3;
  NoiseChannel ch4;
  // Bank 0 in bytes 0-15, bank 1 in 16-31; two samples a byte, high nibble first.
  std::uint8_t wave_ram[32];

  // The twelve master-control bytes.
  std::uint8_t master_enable;
  std::uint8_t volume_left;   // 0-7
  std::uint8_t volume_right;  // 0-7
  // Channel 1 left, channel 1 right, channel 2 left, ... channel 4 right.
  std::uint8_t route[8];
  std::uint8_t psg_ratio;  // 0 quarter, 1 half, 2 full, 3 off

  // FIFO A, FIFO B.
  DirectFifo fifo[2];

  // The eight Direct Sound flags.
  std::uint8_t a_left;
  std::uint8_t a_right;
  std::uint8_t a_timer;  // 0 or 1
  std::uint8_t a_full;   // 1 = 100 %, 0 = 50 %
  std::uint8_t b_left;
  std::uint8_t b_right;
  std::uint8_t b_timer;
  std::uint8_t b_full;

  // Only the resolution bits 14-15 matter.
  std::uint16_t soundbias;
  // 512 >> resolution: cycles per output slot.
  std::uint32_t cycles_per_sample;

  // Cycles into the current sample event: 0-1023 between calls, 1024 only
  // right after reset.
  std::uint32_t cycle_accumulator;
  // Next ring index to write and to drain, 0-16,383. Plain data: a session
  // that discards a machine's queued output sets ring_read to ring_write.
  std::uint64_t ring_write;
  std::uint64_t ring_read;
  // Frames published since construction or reset.
  std::uint64_t samples_generated;
  // Frames of the current event's mixed slots, and how many are mixed.
  std::uint32_t event_frames[16];
  std::uint32_t slots_done;
};

static_assert(sizeof(GbaAudioState::DirectFifo) == 60);
static_assert(offsetof(GbaAudioState::DirectFifo, words) == 0);
static_assert(offsetof(GbaAudioState::DirectFifo, write) == 32);
static_assert(offsetof(GbaAudioState::DirectFifo, read) == 33);
static_assert(offsetof(GbaAudioState::DirectFifo, count) == 34);
static_assert(offsetof(GbaAudioState::DirectFifo, reserved0) == 35);
static_assert(offsetof(GbaAudioState::DirectFifo, shift_word) == 36);
static_assert(offsetof(GbaAudioState::DirectFifo, bytes_remaining) == 40);
static_assert(offsetof(GbaAudioState::DirectFifo, samples) == 41);
static_assert(offsetof(GbaAudioState::DirectFifo, reserved1) == 57);

class GbaAudio : public GbaAudioState {
 public:
  // Left sample (i16) in bits 0-15, right sample in bits 16-31.
  using StereoFrame = std::uint32_t;

  static constexpr std::uint32_t kCyclesPerEvent = 1024;
  static constexpr std::uint32_t kMaxSlotsPerEvent = 16;
  static constexpr std::uint32_t kRingFrames = 16384;
  static constexpr std::uint32_t kCaptureFrames = 262144;
  static constexpr std::uint32_t kTraceEntries = 1024;
  // Bytes of an AUD0 body.
  static constexpr std::uint32_t kSnapshotBytes = 65926;

  // A copy of one FIFO for diagnostics.
  struct FifoDebugState {
    std::uint8_t write;
    std::uint8_t read;
    std::uint8_t count;
    std::uint32_t shift_word;
    std::uint8_t bytes_remaining;
    std::int8_t samples[16];
  };

  // What produced one slot: the PSG channel outputs (-15..+15) and the raw
  // FIFO bytes (0 when the slot was mixed without the FIFOs).
  struct ChannelTap {
    std::int16_t ch1;
    std::int16_t ch2;
    std::int16_t ch3;
    std::int16_t ch4;
    std::int16_t direct_a;
    std::int16_t direct_b;
  };

  // One capture-ring record: (left + right) / 2 of the frame, then the tap.
  struct CapSample {
    std::int16_t mixed;
    std::int16_t ch1;
    std::int16_t ch2;
    std::int16_t ch3;
    std::int16_t ch4;
    std::int16_t direct_a;
    std::int16_t direct_b;
  };

  // State of the 8 kHz second-order low-pass of one side.
  struct PsgLowPass {
    std::uint32_t rate = 0;  // slot rate the coefficients were made for, 0 = none
    float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    bool primed = false;
  };

  // One FIFO step, recorded while KORVANE_AUDIO_FIFO_TRACE is on.
  struct FifoTraceEntry {
    std::uint64_t base;  // samples_generated at the step
    std::uint8_t fifo;   // 0 = A, 1 = B
    std::uint8_t reserved0[3];
    std::uint32_t until;     // cycles to the end of the event
    std::uint32_t start;     // first slot written
    std::uint32_t slots;     // slots per event
    std::uint8_t count;      // words queued after the load
    std::uint8_t remaining;  // bytes_remaining after the load, before the shift
    std::int8_t sample;      // the byte held
    std::uint8_t reserved1[5];
  };

  // Selects the constructor that leaves the capture ring unallocated: a
  // scratch unit that only decodes a snapshot body needs no 3.5 MiB of it.
  struct WithoutCapture {};

  // What the run mixer reads of the master controls, decoded once: the
  // slot units of the output rate, the routing as masks, the master
  // volumes, the PSG ratio, the Direct Sound weights and the rate code.
  // It is derived from the registers and never stored: `key` holds the raw
  // register bytes it was decoded from and is compared at every run, so a
  // register write, a state load or a field set by hand is seen before the
  // next slot is mixed.
  struct MixSetup {
    struct Key {
      std::uint64_t master_low;   // master_enable .. route[4]
      std::uint64_t master_high;  // route[5] .. psg_ratio, then cycles_per_sample
      std::uint64_t direct;       // the eight Direct Sound flags
      std::uint64_t bias;         // soundbias
    };
    Key key{};
    bool valid = false;
    std::uint32_t cycles = 0;       // cycles per slot
    std::uint32_t cycle_shift = 0;  // log2 of cycles, when it is a power of two
    bool cycles_pow2 = false;
    std::uint32_t envelope = 0;  // slots per 1/64 s
    std::uint32_t length = 0;    // slots per 1/256 s
    std::uint32_t sweep = 0;     // slots per 1/128 s
    int route_mask[8] = {};      // -1 where routed, 0 elsewhere
    int vol_left = 0;
    int vol_right = 0;
    std::uint32_t ratio = 0;
    int a_to_left = 0;  // 48 times FIFO A's step on the left, 0 when not routed
    int a_to_right = 0;
    int b_to_left = 0;
    int b_to_right = 0;
    std::uint8_t rate = 0;  // rate code of the slots
    // The last PSG mix and the last frame the run mixer made with this
    // set-up, kept because the same levels and FIFO bytes come back from
    // slot to slot and event to event: the four channel levels as bytes
    // (kNone when nothing is held), and with them the two FIFO bytes.
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};
    std::uint64_t psg_key = kNone;
    int psg_left = 0;
    int psg_right = 0;
    std::uint64_t frame_key = kNone;
    std::uint32_t frame = 0;
    // The frame's capture record as its first eight and its last eight
    // bytes.
    std::uint64_t cap_front = 0;
    std::uint64_t cap_back = 0;
  };

  GbaAudio();
  explicit GbaAudio(WithoutCapture);
  GbaAudio(const GbaAudio&) = delete;
  GbaAudio& operator=(const GbaAudio&) = delete;

  // Power-on state: every register record as at power-on, the ring empty,
  // cycle_accumulator 1024. Leaves the rate tags and the capture ring.
  void reset();

  // Register writes at I/O offsets [0x060, 0x0B0).
  void write_io8(std::uint32_t offset, std::uint8_t value);
  void write_io16(std::uint32_t offset, std::uint16_t value);
  // At 0xA0 and 0xA4 pushes a FIFO word (no catch-up); elsewhere four bytes.
  void write_io32(std::uint32_t offset, std::uint32_t value);

  void ch1_trigger();
  void ch2_trigger();
  void ch3_trigger();
  void ch4_trigger();

  // Steps FIFO A, then FIFO B, each if its timer select names `timer`.
  void timer_overflow(int timer);
  // FIFO A (0) or B (any other value) holds fewer than four words.
  bool fifo_needs_dma(int fifo) const;
  void fifo_push_word(int fifo, std::uint32_t word);
  void fifo_clear_queue(int fifo);
  void fifo_reset(int fifo);
  // One timer overflow of `fifo`; `index` only goes into the trace.
  void fifo_timer_step(int fifo, int index);
  // Sets SOUNDBIAS without a catch-up.
  void update_soundbias(std::uint16_t value);
  FifoDebugState debug_fifo_state(int fifo) const;

  // Advances the sample clock, publishing every event it completes. Inline:
  // the machine calls it in every slice, and most slices complete none.
  void tick(std::uint32_t cycles) {
    const std::uint64_t acc = static_cast<std::uint64_t>(cycle_accumulator) + cycles;
    if (acc < kCyclesPerEvent) [[likely]] {
      cycle_accumulator = static_cast<std::uint32_t>(acc);
      return;
    }
    publish_events(acc);
  }
  // 1024 - cycle_accumulator, or 1 at or past the event end.
  std::uint32_t cycles_until_next_shared_event() const;
  std::uint32_t cycles_until_next_sample_event() const;
  std::uint32_t cycles_until_next_sample() const;
  // 2, 4, 8 or 16.
  std::uint32_t samples_per_event() const;
  // Mixes the slots of the current event whose time has fully passed.
  void sample_until_current_time();
  // Mixes one slot; `tap` (may be null) receives what produced it.
  StereoFrame mix_one_sample(std::uint32_t slot, bool with_fifos, ChannelTap* tap);
  // One step of the 8 kHz low-pass used on the PSG part by the driver re-mix.
  std::int16_t psg_low_pass(std::int16_t sample, PsgLowPass& filter);
  // The per-slot mix and the end-of-event step on their own.
  void mix_slot(std::uint32_t slot);
  void run_sample_event();

  void ring_push(StereoFrame frame, std::uint8_t code);
  void cap_push(const CapSample& record);

  // Drains. `max` and the results count frames; stereo output is left,
  // right pairs. The block drains take one run of one rate, skipping frames
  // without a valid rate, and set `rate` in frames per second.
  std::uint32_t drain_stereo_sample_block(std::int16_t* out, std::uint32_t max, std::uint32_t& rate);
  std::uint32_t drain_sample_block(std::int16_t* out, std::uint32_t max, std::uint32_t& rate);
  std::uint32_t drain_samples(std::int16_t* out, std::uint32_t max);
  std::uint32_t drain_stereo_samples(std::int16_t* out, std::uint32_t max);
  std::uint32_t drain_output(std::int16_t* out, std::uint32_t max, bool stereo, std::uint32_t* rate);

  // Copies capture records of frame numbers from `first` (raised to the
  // oldest held) on; `actual_first` receives the first frame number.
  std::uint64_t query_capture(std::uint64_t first, std::uint64_t max, CapSample* out,
                              std::uint64_t& actual_first) const;

  static bool debug_fifo_trace_enabled();
  // The i-th oldest trace entry held, or all zero.
  FifoTraceEntry debug_trace_entry(std::uint32_t i) const;

  // The AUD0 section body. A refused body leaves the unit unchanged.
  void serialize(korvane::base::SnapshotWriter& w) const;
  void deserialize(korvane::base::SnapshotReader& r);

  // The MP2K driver re-mix. `configure_shadow` takes the detected driver
  // routines and views of the cartridge image, EWRAM and IWRAM, and arms the
  // re-mix when a driver was found and it is enabled (KORVANE_AUDIO_SHADOW,
  // read at every call, overrides `enabled`: "0" disarms, any other value
  // arms).
  void configure_shadow(const std::vector<Mp2kSig>& signatures, const std::uint8_t* rom,
                        std::uint64_t rom_size, const std::uint8_t* ewram, std::uint64_t ewram_size,
                        const std::uint8_t* iwram, std::uint64_t iwram_size, bool enabled);
  // The player's switch: on starts a fresh re-mix.
  void set_shadow_enabled(bool on);
  // Guest addresses (bit 0 clear) whose dispatch the runtime must report
  // through `shadow_driver_tick`; returns how many were written.
  std::uint32_t shadow_hook_pcs(std::uint32_t* out, std::uint32_t max) const;
  // One execution of the driver's main routine.
  void shadow_driver_tick(std::uint32_t pc, bool thumb);
  // One statistics line on standard error; nothing without a driver or
  // without rendered slots.
  void log_shadow_summary(const char* tag) const;

  // Rate tags and capture records of the staged slots.
  std::uint8_t event_rates[16] = {};
  CapSample event_caps[16] = {};
  // Output ring and its rate codes (kRingFrames each).
  std::unique_ptr<StereoFrame[]> ring;
  std::unique_ptr<std::uint8_t[]> ring_rates;
  // kCaptureFrames records; frame k lives in entry k % kCaptureFrames. Null
  // in a unit built WithoutCapture.
  std::unique_ptr<CapSample[]> capture;
  PsgLowPass psg_filter_left;
  PsgLowPass psg_filter_right;
  // kTraceEntries entries, allocated on first use.
  std::unique_ptr<FifoTraceEntry[]> fifo_trace;
  std::uint32_t trace_write = 0;
  std::uint32_t trace_count = 0;
  // The driver re-mix: the model, the driver addresses of the last
  // configure_shadow and its view of guest memory; whether it runs; slots
  // since the last arming (its clock), slots rendered and slots heard.
  Mp2kShadow shadow;
  std::vector<Mp2kSig> shadow_sigs;
  MemView shadow_view;
  bool shadow_armed = false;
  std::uint64_t shadow_stamp = 0;
  std::uint64_t shadow_slots = 0;
  std::uint64_t live_slots = 0;
  // Tests only: mix each slot through mix_slot and publish it through
  // ring_push and cap_push, as the fast paths must match.
  bool reference_mixer = false;

 private:
  explicit GbaAudio(bool with_capture);
  // The run mixer's set-up for the current registers, decoded again when
  // they changed.
  MixSetup& mix_setup();
  [[gnu::noinline]] void build_mix_setup();
  // Mixes slots slots_done .. end - 1 into the staging arrays.
  void mix_slots_until(std::uint32_t end);
  // mix_slot's work for slots begin .. end - 1 without the re-mix, with the
  // master switch on.
  void mix_run(std::uint32_t begin, std::uint32_t end);
  // Runs of at most this many slots with a channel that steps in every slot
  // are mixed slot by slot.
  static constexpr std::uint32_t kSlotwiseRunSlots = 4;
  [[gnu::noinline]] void mix_slotwise(std::uint32_t begin, std::uint32_t end, const MixSetup& m);
  // Pushes staged slots 0 .. n - 1 to the capture and output rings.
  void publish_staged(std::uint32_t n);
  // For an event with the master switch off, no re-mix and no slot mixed
  // yet: stages slots 0 .. n - 1 as silence and publishes them, as
  // stage_silence_until and publish_staged would, and says true; false,
  // with nothing done, for a slot count it has no fixed form for.
  bool publish_silence(std::uint32_t n);
  // Publishes the staged event and starts the next one.
  void publish_event();
  // The rest of tick once `acc`, the accumulator with the tick's cycles,
  // completes at least one event.
  [[gnu::noinline]] void publish_events(std::uint64_t acc);
  // record_trace while KORVANE_AUDIO_FIFO_TRACE is on; apart, so the
  // switch's first reading stays out of the FIFO step.
  [[gnu::noinline, gnu::cold]] void trace_step(int index, std::uint32_t start, std::uint32_t slots,
                                               const DirectFifo& f, std::int8_t sample);
  void record_trace(int index, std::uint32_t start, std::uint32_t slots, const DirectFifo& f,
                    std::int8_t sample);

  // Scratch for the re-mix's per-slot message, kept to avoid allocating.
  std::string shadow_message_;
  MixSetup mix_setup_;
};

static_assert(sizeof(GbaAudio::ChannelTap) == 12);
static_assert(sizeof(GbaAudio::CapSample) == 14);
static_assert(sizeof(GbaAudio::FifoTraceEntry) == 32);
static_assert(offsetof(GbaAudio::FifoTraceEntry, until) == 12);
static_assert(offsetof(GbaAudio::FifoTraceEntry, count) == 24);

}  // namespace gba
