// The sound unit's registers, PSG channels and Direct Sound FIFOs.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "audio_test_support.h"
#include "base/snapshot_stream.h"
#include "gba/audio/gba_audio.h"

namespace {

using gba::GbaAudio;
using korvane::test::drain_all;
using korvane::test::play_constant_wave;
using korvane::test::started_unit;

// Whole-unit comparisons go through the serialised bytes, so a test can show that nothing changed
// without naming fields. It notices just what serialize writes.
std::vector<std::uint8_t> body_of(const GbaAudio& audio) {
  korvane::base::SnapshotWriter w;
  audio.serialize(w);
  return w.take();
}

// Mixes `slots` slots outside the event clock and returns one channel's
// output of each (0-3 for channels 1-4).
std::vector<int> channel_outputs(GbaAudio& audio, int channel, int slots) {
  std::vector<int> out;
  for (int i = 0; i < slots; ++i) {
    // A fresh zeroed tap for each slot is needed because a switched-off unit returns without
    // touching the tap; a reused one would repeat the previous slot's values.
    GbaAudio::ChannelTap tap{};
    audio.mix_one_sample(0, false, &tap);
    const std::int16_t values[4] = {tap.ch1, tap.ch2, tap.ch3, tap.ch4};
    out.push_back(values[channel]);
  }
  return out;
}

// A timer step writes its byte from the current slot to the end of the event, so the event's last
// slot shows the newest byte wherever in the event the step fell. With the reset rate of two slots
// that is samples[1].
std::int8_t held_sample(const GbaAudio& audio, int fifo) {
  return audio.fifo[fifo].samples[audio.samples_per_event() - 1];
}

// Register writes and 5,000 cycles come first so that reset() has something to undo; on a new unit
// the checks would pass even if it did nothing. The event is 1,024 cycles long, so 512 cycles per
// sample give 2 slots, and an accumulator standing at 1,024 puts the next event one cycle away.
TEST(GbaAudio, PowerOnStateIsTheHardwareReset) {
  GbaAudio audio;
  audio.write_io8(0x84, 0x80);
  audio.write_io8(0x62, 0x3F);
  audio.tick(5000);
  audio.reset();

  EXPECT_EQ(audio.ch1.square.duty, 2u);
  EXPECT_EQ(audio.ch1.square.length, 64u);
  EXPECT_EQ(audio.ch2.duty, 2u);
  EXPECT_EQ(audio.ch2.length, 64u);
  EXPECT_EQ(audio.ch3.length, 256u);
  EXPECT_EQ(audio.ch4.length, 64u);
  EXPECT_EQ(audio.ch4.lfsr, 0x7FFFu);
  EXPECT_EQ(audio.master_enable, 0u);
  EXPECT_EQ(audio.volume_left, 7u);
  EXPECT_EQ(audio.volume_right, 7u);
  EXPECT_EQ(audio.psg_ratio, 1u);
  EXPECT_EQ(audio.soundbias, 0x200u);
  EXPECT_EQ(audio.cycles_per_sample, 512u);
  EXPECT_EQ(audio.cycle_accumulator, 1024u);
  EXPECT_EQ(audio.samples_per_event(), 2u);
  EXPECT_EQ(audio.ring_write, 0u);
  EXPECT_EQ(audio.ring_read, 0u);
  EXPECT_EQ(audio.samples_generated, 0u);
  EXPECT_EQ(audio.slots_done, 0u);
  EXPECT_EQ(audio.cycles_until_next_shared_event(), 1u);

  // Everything else is zero: the whole body equals a new unit's.
  const GbaAudio fresh;
  EXPECT_EQ(body_of(audio), body_of(fresh));
}

// One row is one byte write to a new unit and one field read back. A byte that fills several
// fields has a row for each, and read returns int so that flags, lengths and frequencies share the
// table.
struct FieldCase {
  std::uint32_t offset;
  std::uint8_t value;
  const char* field;
  std::function<int(const GbaAudio&)> read;
  int expected;
};

TEST(GbaAudio, RegisterBytesLandInTheirFields) {
  // Length bytes are stored as what is left: 0xC5 has 5 in its low six bits, so channel 1 gets 64
  // - 5 = 59, and channel 3 gets 256 - 0x10 = 240. High frequency bytes replace bits 8-10, so 0x45
  // gives 5 << 8 = 0x500. The top two bits of 0x89 halve the sample period once per step: 512,
  // 256, 128, 64 cycles.
  const FieldCase cases[] = {
      {0x60, 0x7B, "sweep_shift", [](const GbaAudio& a) { return a.ch1.sweep_shift; }, 3},
      {0x60, 0x7B, "sweep_decrease", [](const GbaAudio& a) { return a.ch1.sweep_decrease; }, 1},
      {0x60, 0x7B, "sweep_time", [](const GbaAudio& a) { return a.ch1.sweep_time; }, 7},
      {0x62, 0xC5, "ch1 duty", [](const GbaAudio& a) { return a.ch1.square.duty; }, 3},
      {0x62, 0xC5, "ch1 length", [](const GbaAudio& a) { return a.ch1.square.length; }, 59},
      {0x63, 0xA5, "ch1 env_step", [](const GbaAudio& a) { return a.ch1.square.env_step; }, 5},
      {0x63, 0xA5, "ch1 env_increase", [](const GbaAudio& a) { return a.ch1.square.env_increase; }, 0},
      {0x63, 0xA5, "ch1 env_initial", [](const GbaAudio& a) { return a.ch1.square.env_initial; }, 10},
      {0x63, 0x08, "ch1 env_increase", [](const GbaAudio& a) { return a.ch1.square.env_increase; }, 1},
      {0x64, 0xCD, "ch1 frequency low", [](const GbaAudio& a) { return a.ch1.square.frequency; }, 0xCD},
      {0x65, 0x45, "ch1 frequency high", [](const GbaAudio& a) { return a.ch1.square.frequency; }, 0x500},
      {0x65, 0x45, "ch1 length_enable", [](const GbaAudio& a) { return a.ch1.square.length_enable; }, 1},
      {0x65, 0x45, "ch1 not triggered", [](const GbaAudio& a) { return a.ch1.square.active; }, 0},
      {0x68, 0x40, "ch2 duty", [](const GbaAudio& a) { return a.ch2.duty; }, 1},
      {0x68, 0x40, "ch2 length", [](const GbaAudio& a) { return a.ch2.length; }, 64},
      {0x69, 0x3B, "ch2 env_initial", [](const GbaAudio& a) { return a.ch2.env_initial; }, 3},
      {0x69, 0x3B, "ch2 env_increase", [](const GbaAudio& a) { return a.ch2.env_increase; }, 1},
      {0x69, 0x3B, "ch2 env_step", [](const GbaAudio& a) { return a.ch2.env_step; }, 3},
      {0x6C, 0x12, "ch2 frequency low", [](const GbaAudio& a) { return a.ch2.frequency; }, 0x12},
      {0x6D, 0x43, "ch2 frequency high", [](const GbaAudio& a) { return a.ch2.frequency; }, 0x300},
      {0x6D, 0x43, "ch2 length_enable", [](const GbaAudio& a) { return a.ch2.length_enable; }, 1},
      {0x70, 0xE0, "two_banks", [](const GbaAudio& a) { return a.ch3.two_banks; }, 1},
      {0x70, 0xE0, "bank_select", [](const GbaAudio& a) { return a.ch3.bank_select; }, 1},
      {0x70, 0xE0, "dac_enable", [](const GbaAudio& a) { return a.ch3.dac_enable; }, 1},
      {0x72, 0x10, "ch3 length", [](const GbaAudio& a) { return a.ch3.length; }, 240},
      {0x72, 0x00, "ch3 length", [](const GbaAudio& a) { return a.ch3.length; }, 256},
      {0x73, 0xE0, "volume_code", [](const GbaAudio& a) { return a.ch3.volume_code; }, 3},
      {0x73, 0xE0, "force_75", [](const GbaAudio& a) { return a.ch3.force_75; }, 1},
      {0x74, 0x77, "ch3 frequency low", [](const GbaAudio& a) { return a.ch3.frequency; }, 0x77},
      {0x75, 0x46, "ch3 frequency high", [](const GbaAudio& a) { return a.ch3.frequency; }, 0x600},
      {0x75, 0x46, "ch3 length_enable", [](const GbaAudio& a) { return a.ch3.length_enable; }, 1},
      {0x78, 0x3F, "ch4 length", [](const GbaAudio& a) { return a.ch4.length; }, 1},
      {0x79, 0x5A, "ch4 env_step", [](const GbaAudio& a) { return a.ch4.env_step; }, 2},
      {0x79, 0x5A, "ch4 env_increase", [](const GbaAudio& a) { return a.ch4.env_increase; }, 1},
      {0x79, 0x5A, "ch4 env_initial", [](const GbaAudio& a) { return a.ch4.env_initial; }, 5},
      {0x7C, 0xB6, "divisor_code", [](const GbaAudio& a) { return a.ch4.divisor_code; }, 6},
      {0x7C, 0xB6, "width7", [](const GbaAudio& a) { return a.ch4.width7; }, 0},
      {0x7C, 0xB6, "shift_clock", [](const GbaAudio& a) { return a.ch4.shift_clock; }, 11},
      {0x7C, 0x08, "width7", [](const GbaAudio& a) { return a.ch4.width7; }, 1},
      {0x7D, 0x40, "ch4 length_enable", [](const GbaAudio& a) { return a.ch4.length_enable; }, 1},
      {0x80, 0x35, "volume_right", [](const GbaAudio& a) { return a.volume_right; }, 5},
      {0x80, 0x35, "volume_left", [](const GbaAudio& a) { return a.volume_left; }, 3},
      {0x80, 0x88, "volume_left", [](const GbaAudio& a) { return a.volume_left; }, 0},
      // Bits 0-3 route channels 1-4 right, bits 4-7 left; the flags are kept
      // as 1L, 1R, 2L, 2R, ... packed here into one number.
      {0x81, 0x9A, "route",
       [](const GbaAudio& a) {
         int mask = 0;
         // 0x9A is 1001 1010: the low half sends channels 2 and 4 right, the high half sends 1 and
         // 4 left. In the order 1L, 1R, 2L, 2R and so on that sets flags 0, 3, 6 and 7, hence
         // 0b11001001.
         for (int i = 0; i < 8; ++i) mask |= a.route[i] << i;
         return mask;
       },
       0b11001001},
      {0x82, 0x0E, "psg_ratio", [](const GbaAudio& a) { return a.psg_ratio; }, 2},
      {0x82, 0x0E, "a_full", [](const GbaAudio& a) { return a.a_full; }, 1},
      {0x82, 0x0E, "b_full", [](const GbaAudio& a) { return a.b_full; }, 1},
      {0x83, 0x65, "a_right", [](const GbaAudio& a) { return a.a_right; }, 1},
      {0x83, 0x65, "a_left", [](const GbaAudio& a) { return a.a_left; }, 0},
      {0x83, 0x65, "a_timer", [](const GbaAudio& a) { return a.a_timer; }, 1},
      {0x83, 0x65, "b_right", [](const GbaAudio& a) { return a.b_right; }, 0},
      {0x83, 0x65, "b_left", [](const GbaAudio& a) { return a.b_left; }, 1},
      {0x83, 0x65, "b_timer", [](const GbaAudio& a) { return a.b_timer; }, 1},
      {0x84, 0x80, "master_enable", [](const GbaAudio& a) { return a.master_enable; }, 1},
      {0x88, 0x34, "soundbias low", [](const GbaAudio& a) { return a.soundbias; }, 0x234},
      {0x88, 0x34, "cycles_per_sample", [](const GbaAudio& a) { return a.cycles_per_sample; }, 512},
      {0x89, 0xC0, "soundbias high", [](const GbaAudio& a) { return a.soundbias; }, 0xC000},
      {0x89, 0xC0, "cycles_per_sample", [](const GbaAudio& a) { return a.cycles_per_sample; }, 64},
      {0x89, 0x80, "cycles_per_sample", [](const GbaAudio& a) { return a.cycles_per_sample; }, 128},
      {0x89, 0x7F, "cycles_per_sample", [](const GbaAudio& a) { return a.cycles_per_sample; }, 256},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.field << " after 0x" << std::hex << c.offset << " = 0x"
                                    << int{c.value});
    // Each row needs its own unit, because some results include reset values: writing 0x34 to 0x88
    // reads back as 0x234 only while the high byte still holds its initial 2.
    GbaAudio audio;
    audio.write_io8(c.offset, c.value);
    EXPECT_EQ(c.read(audio), c.expected);
  }
}

TEST(GbaAudio, UnlistedOffsetsAndFifoBytesChangeNothingAndMixNothing) {
  auto audio = started_unit();
  audio->write_io8(0x84, 0x80);
  // 600 cycles is past the 512-cycle slot 0 but short of the end of slot 1, so exactly one slot is
  // waiting to be mixed.
  audio->tick(600);  // slot 0 has passed: a catch-up would mix it
  const std::vector<std::uint8_t> before = body_of(*audio);
  for (std::uint32_t offset : {0x61u, 0x66u, 0x67u, 0x6Au, 0x6Bu, 0x6Eu, 0x71u, 0x76u, 0x7Au, 0x7Eu,
                               0x85u, 0x86u, 0x8Au, 0x8Fu, 0xA0u, 0xA3u, 0xA4u, 0xA7u, 0xA8u, 0xAFu}) {
    audio->write_io8(offset, 0xFF);
  }
  // The queues accept whole words at 0xA0 and 0xA4. Halfwords inside that range, like the bytes
  // above, are dropped, and so is a word at 0xA8 just past it.
  audio->write_io16(0xA0, 0x1234);
  audio->write_io16(0xA6, 0x1234);
  audio->write_io32(0xA8, 0xFFFFFFFF);
  EXPECT_EQ(body_of(*audio), before);
  EXPECT_EQ(audio->slots_done, 0u);

  // A listed byte catches up first.
  audio->write_io8(0x80, 0x77);
  // The waiting slot is mixed before the new volume takes effect, so time that has already passed
  // keeps the old setting. This also shows that the zero above came from the offsets, not from a
  // lack of pending slots.
  EXPECT_EQ(audio->slots_done, 1u);
}

// The word 0x0000FF35 puts 0x35 at 0x80, 0xFF at 0x81 and zero at the next two, so it also clears
// the mixing controls. The halfword 0x4200 puts 0x42 at 0x89, whose top bits are 01, giving 256
// cycles per sample.
TEST(GbaAudio, WiderWritesSplitIntoBytesLowFirst) {
  GbaAudio audio;
  audio.write_io32(0x80, 0x0000FF35);  // SOUNDCNT_L, then SOUNDCNT_H
  EXPECT_EQ(audio.volume_left, 3u);
  EXPECT_EQ(audio.route[7], 1u);
  audio.write_io16(0x88, 0x4200);
  EXPECT_EQ(audio.soundbias, 0x4200u);
  EXPECT_EQ(audio.cycles_per_sample, 256u);
  // FIFO data is the exception to the splitting: the word enters the queue whole and counts as one
  // entry.
  audio.write_io32(0xA0, 0x11223344);
  EXPECT_EQ(audio.fifo[0].count, 1u);
  EXPECT_EQ(audio.fifo[0].words[0], 0x11223344u);
}

TEST(GbaAudio, TriggersRestartTheirChannel) {
  GbaAudio audio;
  gba::SquareChannel& c1 = audio.ch1.square;
  // Every field a trigger should restart gets a value it could not have afterwards, so a field the
  // trigger skips shows up in the checks.
  c1.length = 0;
  c1.freq_timer = 999;
  c1.duty_pos = 5;
  c1.env_counter = 7;
  c1.length_timer = 9;
  audio.ch1.sweep_counter = 3;
  audio.write_io8(0x63, 0x90);  // envelope 9, falling
  audio.write_io8(0x65, 0x80);
  EXPECT_EQ(c1.active, 1u);
  EXPECT_EQ(c1.length, 64u);
  EXPECT_EQ(c1.freq_timer, 0u);
  EXPECT_EQ(c1.duty_pos, 0u);
  EXPECT_EQ(c1.volume, 9u);
  EXPECT_EQ(c1.env_counter, 0u);
  EXPECT_EQ(c1.length_timer, 0u);
  EXPECT_EQ(audio.ch1.sweep_counter, 0u);

  // A running length is kept; only an expired one starts over.
  audio.write_io8(0x6C, 0);
  // 0x36 is 54, leaving 64 - 54 = 10 units. The trigger must keep that count, since a refill
  // happens only at zero.
  audio.write_io8(0x68, 0x36);  // length 10
  // A channel stays on after a trigger if its initial volume is above zero or its envelope rises;
  // a rising one at volume 0 becomes audible later.
  audio.write_io8(0x69, 0x08);  // envelope 0, rising: still sounds
  audio.write_io8(0x6D, 0x80);
  EXPECT_EQ(audio.ch2.active, 1u);
  EXPECT_EQ(audio.ch2.length, 10u);
  EXPECT_EQ(audio.ch2.volume, 0u);

  // The position is set to 17 and the length to 0 so that the refused trigger can be told from the
  // accepted one further down, which rewinds the position and refills the length to 256.
  audio.ch3.position = 17;
  audio.ch3.length = 0;
  audio.write_io8(0x75, 0x80);  // DAC off: stays silent, nothing else changes
  EXPECT_EQ(audio.ch3.active, 0u);
  EXPECT_EQ(audio.ch3.position, 17u);
  audio.write_io8(0x70, 0x80);
  audio.ch3.freq_timer = 55;
  audio.write_io8(0x75, 0x80);
  EXPECT_EQ(audio.ch3.active, 1u);
  EXPECT_EQ(audio.ch3.position, 0u);
  EXPECT_EQ(audio.ch3.length, 256u);
  EXPECT_EQ(audio.ch3.freq_timer, 0u);

  audio.ch4.lfsr = 0x1234;
  audio.ch4.freq_timer = 77;
  // The envelope byte has to be written before the trigger, because the trigger copies the initial
  // volume (0xC0 gives 12) and decides from it whether the channel sounds.
  audio.write_io8(0x79, 0xC0);
  audio.write_io8(0x7D, 0x80);
  EXPECT_EQ(audio.ch4.active, 1u);
  EXPECT_EQ(audio.ch4.lfsr, 0x7FFFu);
  EXPECT_EQ(audio.ch4.freq_timer, 0u);
  EXPECT_EQ(audio.ch4.volume, 12u);
  audio.write_io8(0x79, 0x00);  // envelope 0, falling: switched off at once
  audio.write_io8(0x7D, 0x80);
  EXPECT_EQ(audio.ch4.active, 0u);
}

// The halfword 0x8000 becomes a zero frequency byte followed by 0x80, whose top bit is the
// trigger. With a silent envelope the trigger still refills the length from 0 to 64 but leaves the
// channel off; an initial volume of 1 is enough to turn it on.
TEST(GbaAudio, HalfwordTriggerRestartsChannelOneButASilentEnvelopeLeavesItOff) {
  GbaAudio audio;
  audio.ch1.square.length = 0;
  audio.write_io16(0x64, 0x8000);
  EXPECT_EQ(audio.ch1.square.length, 64u);
  EXPECT_EQ(audio.ch1.square.frequency, 0u);
  EXPECT_EQ(audio.ch1.square.active, 0u) << "env_initial 0 and env_increase 0";

  audio.write_io8(0x63, 0x10);
  audio.write_io16(0x64, 0x8000);
  EXPECT_EQ(audio.ch1.square.active, 1u);
}

TEST(GbaAudio, MasterOffSilencesEveryChannelUntilEachIsTriggeredAgain) {
  GbaAudio audio;
  audio.write_io8(0x84, 0x80);
  audio.write_io8(0x63, 0xF0);
  audio.write_io8(0x65, 0x80);
  audio.write_io8(0x69, 0xF0);
  audio.write_io8(0x6D, 0x80);
  play_constant_wave(audio, 0xFF);
  audio.write_io8(0x79, 0xF0);
  audio.write_io8(0x7D, 0x80);
  // All four must be sounding first, otherwise the silence checked below would prove nothing.
  ASSERT_TRUE(audio.ch1.square.active && audio.ch2.active && audio.ch3.active && audio.ch4.active);

  audio.write_io8(0x84, 0x00);
  // Off: nothing advances and the tap is left as it was.
  GbaAudio::ChannelTap tap{7, 7, 7, 7, 7, 7};
  EXPECT_EQ(audio.mix_one_sample(0, true, &tap), 0u);
  EXPECT_EQ(tap.ch1, 7);

  audio.write_io8(0x84, 0x80);
  EXPECT_FALSE(audio.ch1.square.active || audio.ch2.active || audio.ch3.active || audio.ch4.active);
  // Both volumes go to 7, all eight routes open and the PSG ratio is raised to 2, so a channel
  // that had survived the switch-off would be heard in the mix.
  audio.write_io16(0x80, 0xFF77);
  audio.write_io8(0x82, 0x02);
  for (int i = 0; i < 4; ++i) {
    tap = GbaAudio::ChannelTap{};
    EXPECT_EQ(audio.mix_one_sample(0, true, &tap), 0u);
    EXPECT_EQ(tap.ch1 | tap.ch2 | tap.ch3 | tap.ch4, 0);
  }
  // The trigger byte alone brings channel 1 back, although a trigger with a zero envelope would
  // leave it off: the envelope setting written before the switch-off has been kept.
  audio.write_io8(0x65, 0x80);
  EXPECT_EQ(audio.ch1.square.active, 1u);
}

TEST(GbaAudio, SquareDutyPatternsPlayInOrder) {
  // Frequency 2,016 makes one duty step per 512-cycle slot; the first slot
  // already stands on step 1.
  const std::vector<int> expected_high[4] = {
      {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0},
      {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1},
      {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1},
      {1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0},
  };
  // A duty step lasts (2048 - 2016) x 16 = 512 cycles and a pattern has 8 steps, so 16 slots cover
  // it twice. As the first slot is step 1, step 0 appears at indices 7 and 15.
  for (std::uint8_t duty = 0; duty < 4; ++duty) {
    SCOPED_TRACE(testing::Message() << "duty " << int{duty});
    GbaAudio audio;
    audio.write_io8(0x84, 0x80);
    audio.write_io8(0x62, static_cast<std::uint8_t>(duty << 6));
    audio.write_io8(0x63, 0xB0);
    audio.write_io16(0x64, 0x8000 | 2016);
    std::vector<int> high;
    // Envelope 0xB0 is volume 11 with no stepping, so a square slot is either +11 or -11; any
    // other value, zero included, means the channel is off or its volume moved.
    for (int out : channel_outputs(audio, 0, 16)) {
      ASSERT_EQ(out == 11 || out == -11, true) << out;
      high.push_back(out > 0 ? 1 : 0);
    }
    EXPECT_EQ(high, expected_high[duty]);
  }
}

TEST(GbaAudio, WaveVolumesTruncateTowardZero) {
  struct Case {
    std::uint8_t nibbles;  // every wave byte
    std::uint8_t reg73;    // volume_code in bits 5-6, force_75 in bit 7
    int expected;
  };
  // A nibble n plays as 2n - 15, so 0 is -15, 8 is 1 and 15 is 15. Codes 0 to 3 give silence,
  // full, half and quarter volume, and force_75 overrides the code with three quarters. Negative
  // samples show the rounding: -15 gives -7, -3 and -11, where an arithmetic right shift would
  // give -8, -4 and -12.
  const Case cases[] = {
      {0x00, 0x00, 0}, {0x00, 0x20, -15}, {0x00, 0x40, -7}, {0x00, 0x60, -3}, {0x00, 0x80, -11},
      {0xFF, 0x40, 7}, {0xFF, 0x60, 3},   {0xFF, 0xE0, 11}, {0x88, 0x20, 1},  {0x88, 0x40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "wave 0x" << std::hex << int{c.nibbles} << " 0x73 = 0x"
                                    << int{c.reg73});
    GbaAudio audio;
    audio.write_io8(0x84, 0x80);
    play_constant_wave(audio, c.nibbles);
    // Written after the helper has started the wave, so that the volume under test is the one in
    // force when the slot is mixed.
    audio.write_io8(0x73, c.reg73);
    EXPECT_EQ(channel_outputs(audio, 2, 1)[0], c.expected);
  }
}

// Offsets 0x90-0x9F reach 16 bytes at a time. With bank 0 selected they land in wave_ram[16]
// onwards; after 0x40 selects bank 1 they land in bytes 0-15, so 0x9F is byte 15. New wave data
// must therefore be written before its bank is selected.
TEST(GbaAudio, WaveRamWritesGoToTheBankNotPlaying) {
  GbaAudio audio;
  audio.write_io8(0x90, 0xAB);
  EXPECT_EQ(audio.wave_ram[16], 0xABu);
  EXPECT_EQ(audio.wave_ram[0], 0u);
  audio.write_io8(0x70, 0x40);
  audio.write_io8(0x9F, 0xCD);
  EXPECT_EQ(audio.wave_ram[15], 0xCDu);
}

TEST(GbaAudio, TwoBanksFromBankOnePlayBankOneThenBankZero) {
  GbaAudio audio;
  audio.write_io8(0x84, 0x80);
  for (std::uint32_t i = 0; i < 16; ++i) audio.write_io8(0x90 + i, 0xFF);  // bank 1: +15
  audio.write_io8(0x70, 0xE0);  // two banks, bank 1 first, DAC on; bank 0 stays -15
  audio.write_io8(0x73, 0x20);
  // A wave sample lasts (2048 - 1984) x 8 = 512 cycles, which is one slot at the reset rate.
  audio.write_io16(0x74, 0x8000 | 1984);  // one sample per slot
  const std::vector<int> out = channel_outputs(audio, 2, 130);
  for (int s = 0; s < 130; ++s) {
    // The channel advances before it outputs, so slot 0 plays position 1. Positions count from the
    // start of the selected bank: slots 0-30 are bank 1, slots 31-62 bank 0, and slot 63 is back
    // at position 0. 130 slots take in two wraps.
    const int position = (s + 1) % 64;
    EXPECT_EQ(out[s], position < 32 ? 15 : -15) << "slot " << s;
  }
}

TEST(GbaAudio, NoiseRegisterRepeatsAfterItsFullPeriod) {
  // Divisor 8 << 4 << 2 = 512 cycles: one shift per slot. A maximal shift
  // register of n bits repeats every 2^n - 1 shifts, with one more 1 than 0s.
  struct Case {
    std::uint8_t reg7c;
    int period;
  };
  for (const Case c : {Case{0x48, 127}, Case{0x40, 32767}}) {
    SCOPED_TRACE(testing::Message() << "period " << c.period);
    GbaAudio audio;
    audio.write_io8(0x84, 0x80);
    // Volume 15 with envelope step 0 stays put for the whole run, so the sign of a slot reflects
    // the noise bit alone.
    audio.write_io8(0x79, 0xF0);
    audio.write_io8(0x7C, c.reg7c);
    audio.write_io8(0x7D, 0x80);
    // Two periods plus 10 slots, because the comparison below reads up to index 2 x period + 9.
    const std::vector<int> out = channel_outputs(audio, 3, 2 * c.period + 10);
    int negative = 0;
    for (int i = 0; i < c.period; ++i) negative += out[i] < 0;
    // For the short register this is 64 negative slots out of 127, for the long one 16,384 out of
    // 32,767.
    EXPECT_EQ(negative, (c.period + 1) / 2);
    bool repeats = true;
    for (int i = 0; i < c.period + 10; ++i) repeats &= out[i] == out[i + c.period];
    EXPECT_TRUE(repeats);
    bool shorter = true;
    // A period of 127 must be absent from the long register; without this check a 7-bit pattern
    // could pass unnoticed for part of the test.
    for (int i = 0; i < c.period; ++i) shorter &= out[i] == out[i + 127];
    EXPECT_EQ(shorter, c.period == 127);
  }
}

TEST(GbaAudio, SlowCountersCountOutputSlots) {
  struct Case {
    std::uint8_t resolution;
    int envelope_slots;  // one envelope step of step time 1: 1/64 s
    int length_slots;    // one length unit: 1/256 s
    int sweep_slots;     // one sweep step of sweep time 1: 1/128 s
  };
  // The clock runs at 2^24 cycles a second, so 512-cycle slots come 32,768 a second: 1/64 s is 512
  // slots, 1/256 s is 128 and 1/128 s is 256. Resolution 3 has 64-cycle slots, and all three
  // counts grow eightfold.
  for (const Case c : {Case{0, 512, 128, 256}, Case{3, 4096, 1024, 2048}}) {
    SCOPED_TRACE(testing::Message() << "resolution " << int{c.resolution});
    GbaAudio audio;
    audio.write_io8(0x89, static_cast<std::uint8_t>(c.resolution << 6));
    audio.write_io8(0x84, 0x80);
    audio.write_io8(0x63, 0x09);  // envelope from 0, rising every 1/64 s
    audio.write_io16(0x64, 0x8000);
    // Each counter is run to one slot short of its step and then one slot further, which pins down
    // the exact slot and not just the rate.
    channel_outputs(audio, 0, c.envelope_slots - 1);
    EXPECT_EQ(audio.ch1.square.volume, 0u);
    channel_outputs(audio, 0, 1);
    EXPECT_EQ(audio.ch1.square.volume, 1u);

    audio.write_io8(0x68, 0x3F);  // one length unit left
    audio.write_io8(0x69, 0xF0);
    // 0xC0 triggers the channel and enables its length counter together; without the enable bit
    // the single remaining unit would not run out.
    audio.write_io8(0x6D, 0xC0);
    channel_outputs(audio, 1, c.length_slots - 1);
    EXPECT_EQ(audio.ch2.active, 1u);
    EXPECT_EQ(channel_outputs(audio, 1, 1)[0], 0) << "silent from the slot the length runs out in";
    EXPECT_EQ(audio.ch2.active, 0u);

    audio.write_io8(0x60, 0x11);  // sweep time 1, shift 1, rising
    // Channel 1 has been advancing through the slots above, and the trigger puts its sweep counter
    // back to 0, so the count starts here. The step then adds 0x100 >> 1, giving 0x180.
    audio.write_io16(0x64, 0x8000 | 0x100);
    channel_outputs(audio, 0, c.sweep_slots - 1);
    EXPECT_EQ(audio.ch1.square.frequency, 0x100u);
    channel_outputs(audio, 0, 1);
    EXPECT_EQ(audio.ch1.square.frequency, 0x180u);
  }
}

// With shift 0 the change equals the frequency itself. Rising, 0x300 becomes 0x600 after 256
// slots; the next step would pass 0x7FF, so the channel goes off and keeps 0x600. Falling, 0x300 -
// 0x300 leaves 0, which is in range, so the channel stays on.
TEST(GbaAudio, SweepWithShiftZeroDoublesUntilItOverflowsOrFallsToZero) {
  GbaAudio audio;
  audio.write_io8(0x84, 0x80);
  audio.write_io8(0x63, 0xF0);
  audio.write_io8(0x60, 0x10);  // time 1, shift 0, rising
  audio.write_io16(0x64, 0x8000 | 0x300);
  channel_outputs(audio, 0, 256);
  EXPECT_EQ(audio.ch1.square.frequency, 0x600u);
  EXPECT_EQ(audio.ch1.square.active, 1u);
  channel_outputs(audio, 0, 256);
  EXPECT_EQ(audio.ch1.square.active, 0u) << "0x600 + 0x600 > 0x7FF";
  EXPECT_EQ(audio.ch1.square.frequency, 0x600u);

  audio.write_io8(0x60, 0x18);  // falling
  // The overflow switched the channel off, so it takes a new trigger to run the falling case.
  audio.write_io16(0x64, 0x8000 | 0x300);
  channel_outputs(audio, 0, 256);
  EXPECT_EQ(audio.ch1.square.frequency, 0u);
  EXPECT_EQ(audio.ch1.square.active, 1u);
}

TEST(GbaAudio, FullFifoLosesItsOldestWord) {
  GbaAudio audio;
  // Nine words into eight places: the ninth replaces 0x11111111 and the count stays at 8, so
  // reading must move on to the second word.
  for (std::uint32_t i = 1; i <= 9; ++i) audio.write_io32(0xA0, i * 0x11111111u);
  EXPECT_EQ(audio.fifo[0].count, 8u);
  EXPECT_FALSE(audio.fifo_needs_dma(0));
  audio.timer_overflow(0);
  EXPECT_EQ(held_sample(audio, 0), 0x22) << "the first word was overwritten";
  EXPECT_EQ(audio.fifo[0].count, 7u);
}

// Bytes are signed and leave each word from the low end, so 0xFCFDFEFF plays as -1, -2, -3, -4.
// Eight steps use up both words, and the last two find an empty queue and hold 0 instead of
// repeating -4.
TEST(GbaAudio, FifoPlaysWordsLowByteFirstThenSilence) {
  GbaAudio audio;
  audio.write_io32(0xA4, 0x04030201);
  audio.write_io32(0xA4, 0xFCFDFEFF);
  audio.write_io8(0x83, 0x40);  // FIFO B on timer 1
  std::vector<int> played;
  for (int i = 0; i < 10; ++i) {
    audio.timer_overflow(1);
    played.push_back(held_sample(audio, 1));
  }
  EXPECT_EQ(played, (std::vector<int>{1, 2, 3, 4, -1, -2, -3, -4, 0, 0}));
  EXPECT_EQ(held_sample(audio, 0), 0) << "FIFO A is on timer 0";
  audio.timer_overflow(2);  // drives no FIFO
  EXPECT_EQ(audio.fifo[1].bytes_remaining, 0u);
}

TEST(GbaAudio, FifoAsksForDmaBelowFourWords) {
  GbaAudio audio;
  for (std::uint32_t words = 0; words <= 8; ++words) {
    // The check comes before the push, so the queue holds exactly `words` entries here. FIFO A is
    // left empty throughout and keeps asking, which shows that the two queues are counted
    // separately.
    EXPECT_EQ(audio.fifo_needs_dma(1), words < 4) << words << " words";
    EXPECT_TRUE(audio.fifo_needs_dma(0));
    audio.write_io32(0xA4, words);
  }
}

TEST(GbaAudio, ClearingAQueueKeepsTheWordBeingPlayed) {
  GbaAudio audio;
  audio.write_io32(0xA0, 0x44332211);
  audio.write_io32(0xA0, 0x88776655);
  // This step takes the first word out of the queue and plays 0x11, leaving three bytes in the
  // shift word and one word queued.
  audio.timer_overflow(0);
  // Bit 3 of 0x83 empties the queue of FIFO A. The word already taken out is separate state, so
  // the next step goes on with 0x22.
  audio.write_io8(0x83, 0x08);
  EXPECT_EQ(audio.fifo[0].count, 0u);
  EXPECT_EQ(audio.fifo[0].write, 0u);
  EXPECT_EQ(audio.fifo[0].read, 0u);
  audio.timer_overflow(0);
  EXPECT_EQ(held_sample(audio, 0), 0x22);

  // fifo_reset goes further than the register bit: it drops the shift word and its remaining
  // bytes, and clears the held samples too.
  audio.fifo_reset(0);
  const GbaAudio::FifoDebugState d = audio.debug_fifo_state(0);
  EXPECT_EQ(d.shift_word, 0u);
  EXPECT_EQ(d.bytes_remaining, 0u);
  EXPECT_EQ(d.samples[1], 0);
}

TEST(GbaAudio, TimerStepHoldsTheByteFromItsSlotToTheEventEnd) {
  auto audio = started_unit();
  audio->write_io8(0x89, 0x40);  // 256 cycles per slot, 4 slots
  // 700 / 256 is 2 with a remainder, so the timer step falls in slot 2 of 0-3. Slots 0 and 1 are
  // over and must keep the old value.
  audio->tick(699);              // cycle_accumulator 700
  ASSERT_EQ(audio->cycle_accumulator, 700u);
  audio->write_io32(0xA0, 0x00000033);
  audio->timer_overflow(0);
  const GbaAudio::FifoDebugState d = audio->debug_fifo_state(0);
  EXPECT_EQ(d.samples[0], 0);
  EXPECT_EQ(d.samples[1], 0);
  EXPECT_EQ(d.samples[2], 0x33);
  EXPECT_EQ(d.samples[3], 0x33);
  EXPECT_EQ(d.samples[4], 0) << "past the event's slots";
  EXPECT_EQ(d.count, 0u);
  // The word has left the queue for the shift word, and one of its four bytes has been played.
  EXPECT_EQ(d.bytes_remaining, 3u);

  // The next event starts out holding the last byte in all 16 slots.
  audio->tick(324);
  for (std::int8_t s : audio->debug_fifo_state(0).samples) EXPECT_EQ(s, 0x33);
}

TEST(GbaAudio, AFoundDriverArmsTheRemixAndNoDriverLeavesTheHardwarePath) {
  GbaAudio found;
  // The signature address is odd, as Thumb code addresses are; the hook must be the even address
  // at which the instruction executes, so bit 0 is cleared.
  const std::vector<gba::Mp2kSig> sigs = {{0x1234, 0x03001001}};
  found.configure_shadow(sigs, nullptr, 0, nullptr, 0, nullptr, 0, true);
  EXPECT_TRUE(found.shadow_armed);
  std::uint32_t pcs[4] = {};
  ASSERT_EQ(found.shadow_hook_pcs(pcs, 4), 1u);
  EXPECT_EQ(pcs[0], 0x03001000u);

  GbaAudio none;
  none.configure_shadow({}, nullptr, 0, nullptr, 0, nullptr, 0, true);
  // Enabling the shadow mixer is not enough to arm it: with no signature there is nothing to hook,
  // and the list of hook addresses stays empty.
  none.set_shadow_enabled(true);
  EXPECT_FALSE(none.shadow_armed);
  EXPECT_EQ(none.shadow_hook_pcs(pcs, 4), 0u);
}

}  // namespace
