#include "app/audio_pump.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "gba/audio/gba_audio.h"
#include "gba/enhance/mod_audio.h"

namespace {

constexpr std::uint32_t kFrameCycles = 280896;

struct Pushed {
  std::vector<std::uint32_t> block_rates;
  std::uint64_t frames = 0;
  std::int64_t peak = 0;
};

void record(void* ctx, const std::int16_t* lr, std::uint32_t frames, std::uint32_t rate) {
  auto* p = static_cast<Pushed*>(ctx);
  p->block_rates.push_back(rate);
  p->frames += frames;
  for (std::uint32_t i = 0; i < 2 * frames; ++i)
    p->peak = std::max<std::int64_t>(p->peak, lr[i] < 0 ? -lr[i] : lr[i]);
}

// The sound unit with channel 1 playing a square wave on both sides at the
// given SOUNDBIAS resolution, the ring emptied of what the set-up made.
std::unique_ptr<gba::GbaAudio> sounding_unit(std::uint8_t resolution) {
  auto audio = std::make_unique<gba::GbaAudio>();
  audio->tick(1);
  audio->write_io8(0x84, 0x80);  // master enable
  audio->write_io8(0x80, 0x77);  // both sides at full volume
  audio->write_io8(0x81, 0x11);  // channel 1 left and right
  audio->write_io8(0x82, 0x02);  // PSG at full ratio
  audio->write_io8(0x88, 0x00);
  audio->write_io8(0x89, static_cast<std::uint8_t>(0x02 | resolution << 6));  // bias 0x200
  audio->write_io8(0x62, 0x80);                                               // 50 % duty
  audio->write_io8(0x63, 0xF0);                                               // envelope at 15, steady
  audio->write_io8(0x64, 0xD6);  // 440 Hz: 131,072 / (2,048 - 1,750)
  audio->write_io8(0x65, 0x86);  // trigger
  std::array<std::int16_t, 2 * korvane::kAudioPumpFrames> scratch{};
  korvane::pump_audio_blocks(*audio, true, scratch.data(), record, nullptr);
  return audio;
}

TEST(AudioPump, EveryPublishedFrameIsPushedAtTheHigherRatesAndTheRingEmpties) {
  struct Case {
    std::uint8_t resolution;
    std::uint32_t rate;
  };
  for (const Case c : {Case{2, 131072}, Case{3, 262144}}) {
    auto audio = sounding_unit(c.resolution);
    std::array<std::int16_t, 2 * korvane::kAudioPumpFrames> buffer{};
    for (int frame = 0; frame < 4; ++frame) {
      const std::uint64_t before = audio->samples_generated;
      audio->tick(kFrameCycles);
      const std::uint64_t made = audio->samples_generated - before;
      Pushed pushed;
      const std::uint64_t drained = korvane::pump_audio_blocks(*audio, false, buffer.data(), record, &pushed);
      EXPECT_GT(made, korvane::kAudioPumpFrames) << "more than one block per frame at " << c.rate;
      EXPECT_EQ(pushed.frames, made) << c.rate;
      EXPECT_EQ(drained, made) << c.rate;
      EXPECT_GE(pushed.block_rates.size(), 2u) << c.rate;
      for (std::uint32_t rate : pushed.block_rates) EXPECT_EQ(rate, c.rate);
      EXPECT_GT(pushed.peak, 0) << "channel 1 is heard at " << c.rate;
      EXPECT_EQ(audio->ring_read, audio->ring_write) << c.rate;
    }
  }
}

TEST(AudioPump, FastForwardDrainsEverythingAndPushesNothing) {
  auto audio = sounding_unit(3);
  audio->tick(kFrameCycles);
  std::array<std::int16_t, 2 * korvane::kAudioPumpFrames> buffer{};
  Pushed pushed;
  EXPECT_GT(korvane::pump_audio_blocks(*audio, true, buffer.data(), record, &pushed), 4000u);
  EXPECT_TRUE(pushed.block_rates.empty());
  EXPECT_EQ(audio->ring_read, audio->ring_write);
  EXPECT_EQ(korvane::pump_audio_blocks(*audio, false, buffer.data(), record, &pushed), 0u) << "nothing left";
  EXPECT_TRUE(pushed.block_rates.empty());
}

// Every frame the sink gets, in order.
void keep_frames(void* ctx, const std::int16_t* lr, std::uint32_t frames, std::uint32_t) {
  auto* out = static_cast<std::vector<std::int16_t>*>(ctx);
  out->insert(out->end(), lr, lr + 2 * frames);
}

TEST(AudioPump, TheModAudioOverlayIsMixedIntoEveryPushedBlock) {
  gba_mod_audio_reset();
  gba_mod_audio_stop_all();
  auto plain = sounding_unit(3);
  auto overlaid = sounding_unit(3);
  plain->tick(kFrameCycles);
  overlaid->tick(kFrameCycles);
  std::array<std::int16_t, 2 * korvane::kAudioPumpFrames> buffer{};
  std::vector<std::int16_t> without;
  korvane::pump_audio_blocks(*plain, false, buffer.data(), keep_frames, &without);

  const std::vector<std::int16_t> clip(16, 1000);
  const int slot = gba_mod_audio_register_pcm_s16_mono(clip.data(), 16, 65536);
  ASSERT_EQ(gba_mod_audio_set_enabled(slot, 1), 1);
  ASSERT_EQ(gba_mod_audio_play(slot, 100, 1), 1);
  std::vector<std::int16_t> with;
  korvane::pump_audio_blocks(*overlaid, false, buffer.data(), keep_frames, &with);
  gba_mod_audio_reset();

  ASSERT_EQ(with.size(), without.size());
  ASSERT_GT(with.size(), 2 * korvane::kAudioPumpFrames) << "more than one block";
  for (std::size_t i = 0; i < with.size(); ++i)
    ASSERT_EQ(with[i], std::min(without[i] + 1000, 32767)) << "sample " << i;
}

}  // namespace
