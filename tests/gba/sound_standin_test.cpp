// The sound unit as the rest of the machine uses it: its sample clock, which
// bounds how far the devices advance at once, and the Direct Sound FIFOs.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus_test_support.h"
#include "gba/gba_audio.h"
#include "gba/gba_bus.h"

namespace {

constexpr std::uint32_t kFifoA = 0x0A0;
constexpr std::uint32_t kFifoB = 0x0A4;
constexpr std::uint32_t kSoundCntH = 0x082;

// Plays `count` samples of one FIFO by overflowing its timer.
std::vector<std::int8_t> play(gba::GbaAudio& audio, int fifo, int timer, int count) {
  std::vector<std::int8_t> samples;
  for (int i = 0; i < count; ++i) {
    audio.timer_overflow(timer);
    samples.push_back(audio.fifo(fifo).sample);
  }
  return samples;
}

TEST(SoundStandIn, SampleClockCompletesOneEventEvery1024Cycles) {
  gba::GbaAudio audio;
  EXPECT_EQ(audio.cycles_until_next_shared_event(), 1024u);
  audio.tick(1000);
  EXPECT_EQ(audio.cycles_until_next_shared_event(), 24u);
  EXPECT_EQ(audio.events_completed(), 0u);
  audio.tick(24);
  EXPECT_EQ(audio.events_completed(), 1u);
  EXPECT_EQ(audio.cycles_until_next_shared_event(), 1024u);
  audio.tick(1030);  // the excess starts the next event
  EXPECT_EQ(audio.events_completed(), 2u);
  EXPECT_EQ(audio.cycles_until_next_shared_event(), 1018u);
}

TEST(SoundStandIn, OneTickNeverCompletesMoreThanOneEvent) {
  gba::GbaAudio audio;
  audio.tick(5000);
  EXPECT_EQ(audio.events_completed(), 1u);
  EXPECT_EQ(audio.cycles_until_next_shared_event(), 1u) << "never 0, or the caller would stall";
  audio.tick(1);
  EXPECT_EQ(audio.events_completed(), 2u);
}

TEST(SoundStandIn, FifoPlaysItsWordsLowByteFirst) {
  gba::GbaAudio audio;
  audio.write_io16(kSoundCntH, 0);  // both FIFOs on timer 0
  audio.write_io32(kFifoA, 0x04030201);
  audio.write_io32(kFifoA, 0xFCFDFEFF);
  EXPECT_EQ(play(audio, 0, 0, 8), (std::vector<std::int8_t>{1, 2, 3, 4, -1, -2, -3, -4}));
  // Run dry: the last sample holds.
  EXPECT_EQ(play(audio, 0, 0, 2), (std::vector<std::int8_t>{-4, -4}));
}

TEST(SoundStandIn, FullFifoDropsItsOldestWord) {
  gba::GbaAudio audio;
  for (std::uint32_t i = 1; i <= 9; ++i) audio.write_io32(kFifoB, i * 0x01010101u);
  EXPECT_EQ(audio.fifo(1).count, 8u);
  audio.write_io16(kSoundCntH, 1u << 14);  // FIFO B on timer 1
  EXPECT_EQ(play(audio, 1, 1, 1), std::vector<std::int8_t>{2});
  EXPECT_EQ(audio.fifo(0).count, 0u);
}

TEST(SoundStandIn, TimerOverflowStepsOnlyTheFifosThatSelectIt) {
  gba::GbaAudio audio;
  audio.write_io8(kSoundCntH + 1, 0x40);  // A on timer 0, B on timer 1
  EXPECT_EQ(audio.soundcnt_h(), 0x4000u);
  audio.write_io32(kFifoA, 0x000000AA);
  audio.write_io32(kFifoB, 0x000000BB);
  audio.timer_overflow(0);
  EXPECT_EQ(audio.fifo(0).sample, static_cast<std::int8_t>(0xAA));
  EXPECT_EQ(audio.fifo(1).sample, 0);
  audio.timer_overflow(1);
  EXPECT_EQ(audio.fifo(1).sample, static_cast<std::int8_t>(0xBB));
  audio.timer_overflow(2);  // timers 2 and 3 drive no FIFO
  EXPECT_EQ(audio.fifo(0).current_bytes, 3u);
  EXPECT_EQ(audio.fifo(1).current_bytes, 3u);
}

TEST(SoundStandIn, FifoAsksForDmaBelowFourWords) {
  gba::GbaAudio audio;
  const bool expected[] = {true, true, true, true, false, false, false, false, false};
  for (std::uint32_t words = 0; words <= 8; ++words) {
    EXPECT_EQ(audio.fifo_needs_dma(0), expected[words]) << words << " words";
    EXPECT_TRUE(audio.fifo_needs_dma(1));
    audio.write_io32(kFifoA, words);
  }
}

TEST(SoundStandIn, WiderRegisterWritesSplitIntoBytes) {
  gba::GbaAudio audio;
  audio.write_io32(0x080, 0x1234ABCD);  // SOUNDCNT_L, then SOUNDCNT_H
  EXPECT_EQ(audio.soundcnt_h(), 0x1234u);
  audio.write_io16(0x088, 0x0150);
  EXPECT_EQ(audio.soundbias(), 0x0150u);
  EXPECT_EQ(audio.fifo(0).count, 0u);
}

TEST(SoundStandIn, ShadowMixerStaysOffWithoutADetectedDriver) {
  const std::vector<std::uint8_t> rom = korvane::test::synthetic_rom();
  EXPECT_TRUE(gba::mp2k_detect(rom.data(), rom.size()).empty());

  auto bus = korvane::test::make_bus();
  bus->shadow_mixer_requested = true;
  bus->set_rom(rom.data(), rom.size());
  EXPECT_TRUE(bus->audio.shadow_requested());
  EXPECT_FALSE(bus->audio.shadow_active());
  EXPECT_TRUE(bus->audio.shadow_signatures().empty());

  std::string text = "{";
  gba::mp2k_dump_live(*bus, text);
  EXPECT_EQ(text, "{");
}

TEST(SoundStandIn, ResetRestoresThePowerOnState) {
  gba::GbaAudio audio;
  audio.tick(100);
  audio.write_io32(kFifoA, 1);
  audio.write_io16(0x088, 0);
  audio.reset();
  EXPECT_EQ(audio.cycles_until_next_shared_event(), 1024u);
  EXPECT_EQ(audio.fifo(0).count, 0u);
  EXPECT_EQ(audio.soundbias(), 0x200u);
}

}  // namespace
