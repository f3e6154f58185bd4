// The sound unit's sample events, mixer, output ring, capture ring and FIFO
// trace.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_test_support.h"
#include "base/snapshot_stream.h"
#include "gba/audio/gba_audio.h"
#include "gba/audio/gba_audio_script.h"
#include "platform/env_switch.h"

namespace {

using gba::GbaAudio;
using korvane::test::drain_all;
using korvane::test::DrainedFrame;
using korvane::test::left_of;
using korvane::test::play_constant_wave;
using korvane::test::right_of;
using korvane::test::started_unit;

// One video frame is 274 sample events of 1,024 cycles plus 320 cycles over, so the number of
// events that end in a frame varies between 274 and 275.
constexpr std::uint32_t kFrameCycles = 280896;

// Adding the ring size before subtracting keeps the unsigned difference from wrapping when the
// write index has come round behind the read index. Equal indices mean an empty ring, so the
// result is at most kRingFrames - 1.
std::uint32_t unread(const GbaAudio& audio) {
  return static_cast<std::uint32_t>((audio.ring_write + GbaAudio::kRingFrames - audio.ring_read) %
                                    GbaAudio::kRingFrames);
}

// The wave channel at +15 (or -15 with byte 0x00), routed left.
void wave_left(GbaAudio& audio, std::uint8_t byte) {
  // The master switch goes first, because the hardware ignores writes to the PSG registers while
  // it is off. The next writes set volume 7 on both sides, route channel 3 to the left only and
  // choose the full PSG ratio.
  audio.write_io8(0x84, 0x80);
  audio.write_io8(0x80, 0x77);
  audio.write_io8(0x81, 0x40);
  audio.write_io8(0x82, 0x02);
  play_constant_wave(audio, byte);
}

// A reset unit is one cycle short of its first event, so a single cycle publishes the two slots of
// the default 32,768 Hz rate. The accumulator then stands at 1, which leaves 1,023 cycles to the
// next event; the tests that use started_unit count from there.
TEST(GbaAudio, FirstTickAfterResetPublishesOneEventOfSilence) {
  GbaAudio audio;
  EXPECT_EQ(audio.cycles_until_next_sample_event(), 1u);
  audio.tick(1);
  EXPECT_EQ(audio.samples_generated, 2u);
  EXPECT_EQ(audio.cycle_accumulator, 1u);
  EXPECT_EQ(audio.cycles_until_next_shared_event(), 1023u);
  EXPECT_EQ(audio.cycles_until_next_sample(), 1023u);
  const std::vector<DrainedFrame> frames = drain_all(audio);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].rate, 32768u);
  EXPECT_EQ(frames[0].left, 0);
}

TEST(GbaAudio, LongTickPublishesEveryEventItSpans) {
  auto audio = started_unit();
  // From an accumulator of 1 this lands exactly on an event boundary, so the 3,000 cycles below
  // split into 2 * 1,024 and a rest of 952.
  audio->tick(1023);
  ASSERT_EQ(audio->cycle_accumulator, 0u);
  const std::uint64_t before = audio->samples_generated;
  audio->tick(3000);
  EXPECT_EQ(audio->samples_generated - before, 4u) << "two events of two slots";
  EXPECT_EQ(audio->cycle_accumulator, 952u);
  // 952 cycles have passed slot 0, which is 512 cycles long, yet nothing is staged: ticking alone
  // leaves the slots of an unfinished event unmixed.
  EXPECT_EQ(audio->slots_done, 0u);
}

TEST(GbaAudio, EmulatedFramePublishesWholeEvents) {
  auto audio = started_unit();
  audio->write_io8(0x89, 0x40);  // 65,536 frames per second
  std::uint64_t total = 0;
  for (int frame = 0; frame < 16; ++frame) {
    audio->tick(kFrameCycles);
    const std::size_t n = drain_all(*audio).size();
    // Four slots times 274 or 275 events. Draining on every pass keeps the count free of frames
    // left from the pass before.
    EXPECT_TRUE(n == 1096 || n == 1100) << "frame " << frame << ": " << n;
    total += n;
  }
  // The division is exact: 16 * 280,896 / 1,024 is 4,389 events, or 17,556 frames, so no frame may
  // be lost or doubled as remainders carry over between ticks.
  EXPECT_EQ(total, 16u * kFrameCycles / 1024 * 4) << "1,097.25 frames a frame on average";
}

TEST(GbaAudio, ConsumerTakingOneBlockAFrameAtTheTopRateLosesTheOldestFrames) {
  auto audio = started_unit();
  audio->write_io8(0x89, 0xC0);  // 262,144 frames per second
  std::int16_t block[2 * 2048];
  for (int frame = 0; frame < 12; ++frame) {
    const std::uint64_t before = audio->samples_generated;
    audio->tick(kFrameCycles);
    const std::uint64_t made = audio->samples_generated - before;
    // Sixteen slots times 274 or 275 events. Taking 2,048 leaves at least 2,336 frames behind on
    // each pass until the ring is full.
    EXPECT_TRUE(made == 4384 || made == 4400) << made;
    std::uint32_t rate = 0;
    EXPECT_EQ(audio->drain_stereo_sample_block(block, 2048, rate), 2048u);
    EXPECT_EQ(rate, 262144u);
  }
  // This last tick has no drain after it, so the ring is seen at its fullest. One place stays
  // empty to tell full from empty, which puts the read index just after the write index.
  audio->tick(kFrameCycles);
  EXPECT_EQ(unread(*audio), GbaAudio::kRingFrames - 1);
  EXPECT_EQ(audio->ring_read, (audio->ring_write + 1) % GbaAudio::kRingFrames);
}

TEST(GbaAudio, FullRingDropsTheOldestFrameNeverTheNewest) {
  GbaAudio audio;
  const std::uint32_t pushed = GbaAudio::kRingFrames + 5;
  // A frame holds left in its low half and right in its high half, so pushing the bare index gives
  // left = i and right = 0 while i fits 16 bits.
  for (std::uint32_t i = 0; i < pushed; ++i) audio.ring_push(i, 1);
  EXPECT_EQ(audio.samples_generated, pushed);
  std::vector<std::int16_t> mono(GbaAudio::kRingFrames);
  // The ring keeps kRingFrames - 1 of the kRingFrames + 5 frames, so the six numbered 0 to 5 are
  // gone. Mono output is the mean of both sides: (6 + 0) / 2 = 3.
  ASSERT_EQ(audio.drain_samples(mono.data(), GbaAudio::kRingFrames), GbaAudio::kRingFrames - 1);
  EXPECT_EQ(mono[0], 3) << "frame 6 (left 6, right 0) is the oldest kept";
  EXPECT_EQ(mono[GbaAudio::kRingFrames - 2], static_cast<std::int16_t>((pushed - 1) / 2));
}

TEST(GbaAudio, DrainsConvertAndSkipAsTheirKindSays) {
  GbaAudio audio;
  // Going through uint16_t stops a negative left value from spreading its sign bits into the right
  // half.
  const auto frame = [](int left, int right) {
    return static_cast<std::uint16_t>(left) |
           static_cast<GbaAudio::StereoFrame>(static_cast<std::uint16_t>(right)) << 16;
  };
  audio.ring_push(frame(-3, 0), 0);  // no rate
  audio.ring_push(frame(5, 7), 9);   // invalid code
  audio.ring_push(frame(-3, 0), 2);
  audio.ring_push(frame(100, -201), 2);
  audio.ring_push(frame(1, 1), 3);

  std::int16_t out[8] = {};
  // The 7 is a marker: a drain with no buffer or no room must return 0 without touching the
  // caller's rate.
  std::uint32_t rate = 7;
  EXPECT_EQ(audio.drain_sample_block(nullptr, 4, rate), 0u);
  EXPECT_EQ(audio.drain_sample_block(out, 0, rate), 0u);
  EXPECT_EQ(rate, 7u);
  // The two frames without a usable rate are thrown away on the way to the first valid one. Its
  // mean is -3 / 2 = -1, where an arithmetic shift would give -2.
  EXPECT_EQ(audio.drain_sample_block(out, 1, rate), 1u);
  EXPECT_EQ(rate, 65536u);
  EXPECT_EQ(out[0], -1) << "(left + right) / 2 truncates toward zero";
  // Room for four, but only one comes back: the next frame has code 3, and a block holds frames of
  // a single rate.
  EXPECT_EQ(audio.drain_output(out, 4, true, &rate), 1u);
  EXPECT_EQ(out[0], 100);
  EXPECT_EQ(out[1], -201);
  // The false flag asks for mono. With a null rate pointer the rate is not reported, so the
  // variable keeps the value of the call before.
  EXPECT_EQ(audio.drain_output(out, 4, false, nullptr), 1u);
  EXPECT_EQ(rate, 65536u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(audio.drain_stereo_sample_block(out, 4, rate), 0u) << "empty";

  // The rate-blind drains take frames of any code.
  audio.ring_push(frame(8, -8), 0);
  audio.ring_push(frame(-9, 9), 4);
  EXPECT_EQ(audio.drain_stereo_samples(out, 4), 2u);
  EXPECT_EQ(out[0], 8);
  EXPECT_EQ(out[3], 9);
}

// Frames without a rate are consumed although none is returned, so a consumer that asks for rates
// cannot get stuck behind them. Its rate variable keeps the old value.
TEST(GbaAudio, RingOfFramesWithoutRateDrainsToEmpty) {
  GbaAudio audio;
  for (int i = 0; i < 100; ++i) audio.ring_push(0x00010001, 0);
  std::int16_t out[2 * 16];
  std::uint32_t rate = 12345;
  EXPECT_EQ(audio.drain_stereo_sample_block(out, 16, rate), 0u);
  EXPECT_EQ(rate, 12345u);
  EXPECT_EQ(audio.ring_read, audio.ring_write);
}

TEST(GbaAudio, SoundbiasChangeMidEventGivesTwoRunsOfTwoRates) {
  auto audio = started_unit();
  wave_left(*audio, 0xFF);
  // The accumulator is now 601, past the 512 cycles of slot 0 at 32,768 Hz. The 423 cycles further
  // down complete the event: 1 + 600 + 423 = 1,024.
  audio->tick(600);
  audio->write_io8(0x89, 0x42);  // slot 0 is mixed at the old rate first
  audio->tick(423);
  ASSERT_EQ(audio->cycle_accumulator, 0u);

  std::int16_t out[2 * 16];
  std::uint32_t rate = 0;
  EXPECT_EQ(audio->drain_stereo_sample_block(out, 16, rate), 1u);
  EXPECT_EQ(rate, 32768u);
  EXPECT_EQ(out[0], 9000);
  // The event now has four slots of 256 cycles. Slot 0 is already staged with the old rate, so
  // slots 1 to 3 form the second run. Two drains are needed because a block stops where the rate
  // changes.
  EXPECT_EQ(audio->drain_stereo_sample_block(out, 16, rate), 3u);
  EXPECT_EQ(rate, 65536u);
  EXPECT_EQ(out[4], 9000);
  EXPECT_EQ(audio->drain_stereo_sample_block(out, 16, rate), 0u);
}

TEST(GbaAudio, SoundbiasDropMidEventPublishesOnlyTheNewSlotCount) {
  auto audio = started_unit();
  audio->write_io8(0x89, 0xC0);  // 16 slots
  // 701 cycles into the event at 64 cycles a slot: ten slots have passed, and the write below
  // mixes them before the rate drops.
  audio->tick(700);
  audio->write_io8(0x89, 0x02);  // 10 slots mixed; the event now has 2
  EXPECT_EQ(audio->slots_done, 10u);
  audio->tick(324);
  const std::vector<DrainedFrame> frames = drain_all(*audio);
  // Publishing goes by the slot count in force at the end of the event, so slots 2 to 9 are
  // dropped. The two that remain keep the rate they were mixed at, not the new one.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].rate, 262144u);
}

TEST(GbaAudio, RatioChangeWithoutCatchUpReachesPassedUnmixedSlots) {
  // Full PSG volume gives 15 * 600 = 9,000; ratio 0 gives 15 / 4 * 600.
  for (const bool catch_up_first : {false, true}) {
    SCOPED_TRACE(catch_up_first ? "caught up before the change" : "changed first");
    auto audio = started_unit();
    wave_left(*audio, 0xFF);
    audio->tick(600);  // slot 0 has passed
    // The value is the one already in the register; what matters is that a write to 0x80 first
    // mixes the slots that have passed. A write to 0x82 does not, so without this line slot 0 is
    // mixed late and takes the new ratio.
    if (catch_up_first) audio->write_io8(0x80, 0x77);
    audio->write_io8(0x82, 0x00);
    audio->tick(423);
    const std::vector<DrainedFrame> frames = drain_all(*audio);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].left, catch_up_first ? 9000 : 1800);
    EXPECT_EQ(frames[1].left, 1800);
  }
}

// The level is scaled by volume / 7, then by the ratio, then by 600, with integer division at each
// step. Volume 3 at ratio 1: 15 * 3 / 7 = 6, 6 / 2 = 3, giving 1,800. Volume 1 at ratio 2 with
// -15: -15 / 7 = -2, giving -1,200, where rounding down would give -1,800.
TEST(GbaAudio, PsgVolumeAndRatioDivideTowardZero) {
  struct Case {
    std::uint8_t wave;  // 0xFF: +15, 0x00: -15
    std::uint8_t volume;
    std::uint8_t ratio;
    int expected;
  };
  const Case cases[] = {
      {0xFF, 7, 2, 9000},  {0xFF, 3, 1, 1800}, {0xFF, 7, 0, 1800}, {0x00, 3, 1, -1800},
      {0x00, 1, 2, -1200}, {0xFF, 0, 2, 0},    {0xFF, 7, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "volume " << int{c.volume} << " ratio " << int{c.ratio} << " wave "
                                    << int{c.wave});
    GbaAudio audio;
    wave_left(audio, c.wave);
    // The left volume is in the high digit. The right one stays at 7, so the zero expected on the
    // right comes from the routing and not from the volume.
    audio.write_io8(0x80, static_cast<std::uint8_t>(c.volume << 4 | 7));
    audio.write_io8(0x82, c.ratio);
    const GbaAudio::StereoFrame f = audio.mix_one_sample(0, true, nullptr);
    EXPECT_EQ(left_of(f), c.expected);
    EXPECT_EQ(right_of(f), 0);
  }
}

// Four channels at 15 add up to 60 * 600 = 36,000, beyond 16 bits. The negative limit is -32,767,
// not -32,768, so both signs clip at the same level.
TEST(GbaAudio, FourLoudChannelsClampToTheSymmetricRange) {
  for (const int sign : {+1, -1}) {
    SCOPED_TRACE(sign > 0 ? "positive" : "negative");
    GbaAudio audio;
    audio.write_io8(0x84, 0x80);
    audio.write_io8(0x80, 0x77);
    audio.write_io8(0x81, 0xF0);
    audio.write_io8(0x82, 0x02);
    // Square channels sit on their first duty step: high in duty 2, low in 0.
    const std::uint8_t duty = sign > 0 ? 0x80 : 0x00;
    audio.write_io8(0x62, duty);
    // Volume 15 with an envelope period of 0, so the level holds. The envelope has to be written
    // before the trigger, which loads the volume from it.
    audio.write_io8(0x63, 0xF0);
    audio.write_io8(0x65, 0x80);
    audio.write_io8(0x68, duty);
    audio.write_io8(0x69, 0xF0);
    audio.write_io8(0x6D, 0x80);
    play_constant_wave(audio, sign > 0 ? 0xFF : 0x00);
    // The noise register starts all ones (-15); sixteen shifts in the first
    // slot bring a 0 to bit 0 (+15).
    audio.write_io8(0x79, 0xF0);
    // The value 0x00 shifts every 32 cycles, which makes the sixteen shifts in a 512-cycle slot.
    // The slow setting 0xF7 leaves the register at all ones for the slot.
    audio.write_io8(0x7C, sign > 0 ? 0x00 : 0xF7);
    audio.write_io8(0x7D, 0x80);
    // The tap receives the channel levels before volume, ratio and clamping, so it shows that all
    // four play even though the sum is clipped.
    GbaAudio::ChannelTap tap{};
    const GbaAudio::StereoFrame f = audio.mix_one_sample(0, true, &tap);
    EXPECT_EQ(tap.ch1, 15 * sign);
    EXPECT_EQ(tap.ch2, 15 * sign);
    EXPECT_EQ(tap.ch3, 15 * sign);
    EXPECT_EQ(tap.ch4, 15 * sign);
    EXPECT_EQ(left_of(f), 32767 * sign) << "36,000 clamped";
    EXPECT_EQ(right_of(f), 0);
  }
}

TEST(GbaAudio, RatioThreeWithoutFifoRoutingIsSilent) {
  GbaAudio audio;
  wave_left(audio, 0xFF);
  // Replaces the left-only routing of wave_left with all channels on both sides. The packed frame
  // must be 0, so silence is checked left and right at once.
  audio.write_io8(0x81, 0xFF);
  audio.write_io8(0x82, 0x03);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(audio.mix_one_sample(0, true, nullptr), 0u);
}

TEST(GbaAudio, FifoByteIsMixedAtItsVolumeUntilTheFifoRunsDry) {
  auto audio = started_unit();
  audio->write_io8(0x84, 0x80);
  audio->write_io8(0x82, 0x04);  // FIFO A full volume, FIFO B half
  audio->write_io8(0x83, 0x22);  // A left, B left, both on timer 0
  // FIFO A gets four equal bytes. FIFO B gets 0x10 as its first byte, since the lowest byte plays
  // first, and then three zeros.
  audio->write_io32(0xA0, 0x40404040);
  audio->write_io32(0xA4, 0x00000010);
  std::vector<int> left;
  std::vector<int> right;
  for (int event = 0; event < 6; ++event) {
    audio->timer_overflow(0);  // at the start of the event: holds every slot
    audio->tick(1024);
    for (const DrainedFrame& f : drain_all(*audio)) {
      left.push_back(f.left);
      right.push_back(f.right);
    }
  }
  const int a = 0x40 * 4 * 48;  // 12,288
  const int b = 0x10 * 2 * 48;
  // Two frames per event: both FIFOs sound in event 0 (12,288 + 1,536 = 13,824), only A in events
  // 1 to 3. From event 4 on the FIFOs are dry and give 0; the last byte is not held.
  EXPECT_EQ(left, (std::vector<int>{a + b, a + b, a, a, a, a, a, a, 0, 0, 0, 0}));
  EXPECT_EQ(right, std::vector<int>(12, 0));

  // The capture ring holds what produced each frame.
  GbaAudio::CapSample cap[2];
  std::uint64_t first = 0;
  // Capture records are addressed by absolute frame number. The six events made twelve frames, so
  // this start is the first frame of event 0.
  ASSERT_EQ(audio->query_capture(audio->samples_generated - 12, 2, cap, first), 2u);
  EXPECT_EQ(first, audio->samples_generated - 12);
  EXPECT_EQ(cap[0].direct_a, 0x40);
  EXPECT_EQ(cap[0].direct_b, 0x10);
  // The record holds the mean of both sides, (13,824 + 0) / 2, not the left level.
  EXPECT_EQ(cap[0].mixed, (a + b) / 2);
}

TEST(GbaAudio, CaptureQueriesClampToTheFramesStillHeld) {
  GbaAudio audio;
  const std::uint64_t made = GbaAudio::kCaptureFrames + 100;
  for (std::uint64_t i = 0; i < made; ++i) {
    // The test plays the part of the mixer here: cap_push stores the record, while ring_push
    // advances the frame count that queries are measured against. Each frame needs both calls.
    audio.cap_push(GbaAudio::CapSample{static_cast<std::int16_t>(i & 0x7FFF), 0, 0, 0, 0, 0, 0});
    audio.ring_push(0, 1);
  }
  GbaAudio::CapSample out[4];
  std::uint64_t first = 0;
  // Frame 3 has been overwritten, so the query moves up to frame 100 and still returns four
  // records. The caller must read the start from the last argument, not assume the one it asked
  // for.
  EXPECT_EQ(audio.query_capture(3, 4, out, first), 4u);
  EXPECT_EQ(first, 100u) << "the oldest frame still held";
  EXPECT_EQ(out[0].mixed, 100);
  EXPECT_EQ(out[3].mixed, 103);
  EXPECT_EQ(audio.query_capture(made - 2, 4, out, first), 2u);
  EXPECT_EQ(first, made - 2);
  EXPECT_EQ(audio.query_capture(made, 4, out, first), 0u);
  EXPECT_EQ(audio.query_capture(5, 0, out, first), 0u);
  // A request for no records reports the start as given, without moving it up to the oldest frame.
  EXPECT_EQ(first, 5u);

  GbaAudio bare(GbaAudio::WithoutCapture{});
  bare.tick(5000);
  EXPECT_EQ(bare.query_capture(0, 4, out, first), 0u);
  EXPECT_EQ(first, 0u);
}

TEST(GbaAudio, MixSlotAndRunSampleEventDoTheClockWorkOnTheirOwn) {
  auto audio = started_unit();
  wave_left(*audio, 0xFF);
  // Mixing one slot by hand stages its frame, rate code and capture record but does not advance
  // slots_done. That count belongs to the clock-driven path.
  audio->mix_slot(1);
  EXPECT_EQ(left_of(audio->event_frames[1]), 9000);
  EXPECT_EQ(audio->event_rates[1], 1u);
  EXPECT_EQ(audio->event_caps[1].ch3, 15);
  EXPECT_EQ(audio->slots_done, 0u);
  audio->run_sample_event();
  EXPECT_EQ(audio->slots_done, 0u);
  const std::vector<DrainedFrame> frames = drain_all(*audio);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].left, 9000);
  EXPECT_EQ(frames[1].left, 9000);
}

TEST(GbaAudio, LowPassPassesSteadyLevelsAndDampsHighFrequencies) {
  GbaAudio audio;
  audio.write_io8(0x89, 0x40);
  GbaAudio::PsgLowPass filter;
  // The first call already returns its input, because an unprimed filter fills its history with
  // it. There is no ramp up from zero.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(audio.psg_low_pass(12000, filter), 12000);
  EXPECT_EQ(filter.rate, 65536u);
  EXPECT_TRUE(filter.primed);

  // A tone at half the slot rate is far above 8 kHz.
  int peak = 0;
  for (int i = 0; i < 400; ++i) {
    const int y = audio.psg_low_pass(static_cast<std::int16_t>(i % 2 ? 20000 : -20000), filter);
    // The first 200 outputs are left out so that the history of the steady 12,000 can die away.
    if (i >= 200) peak = std::max(peak, std::abs(y));
  }
  EXPECT_LT(peak, 1000);

  // Unprimed, or at a new rate, the history starts over at the input.
  filter.primed = false;
  EXPECT_EQ(audio.psg_low_pass(-32767, filter), -32767);
  audio.write_io8(0x89, 0x00);
  // The filter is still primed here. The new slot rate alone restarts the history, as coefficients
  // and past values belong to one rate.
  EXPECT_EQ(audio.psg_low_pass(500, filter), 500);
  EXPECT_EQ(filter.rate, 32768u);

  // A normal mix takes the priming away.
  audio.psg_low_pass(100, audio.psg_filter_left);
  ASSERT_TRUE(audio.psg_filter_left.primed);
  // An unfiltered mix breaks the run of filtered samples, so the filter must start afresh next
  // time and not go on from old history.
  audio.mix_slot(0);
  EXPECT_FALSE(audio.psg_filter_left.primed);
}

TEST(GbaAudio, ChannelOneScriptPlaysAt1024Hz) {
  std::ifstream file(std::string(KORVANE_SOURCE_DIR) + "/tests/fixtures/audio/ch1_1024hz.txt");
  ASSERT_TRUE(file.good());
  std::stringstream text;
  text << file.rdbuf();
  std::vector<gba::AudioScriptStep> steps;
  std::string error;
  ASSERT_TRUE(gba::parse_audio_script(text.str(), steps, error)) << error;

  GbaAudio audio;
  std::vector<std::int16_t> left;
  // 16,777,216 cycles are one second of the GBA clock.
  gba::play_audio_script(audio, steps, 16777216,
                         [&left](std::uint32_t rate, const std::int16_t* frames, std::uint32_t count) {
                           // Frames at another rate, such as the 32,768 Hz a reset unit starts
                           // with, are left out so that the rest share one time base.
                           if (rate != 65536) return;
                           for (std::uint32_t i = 0; i < count; ++i) left.push_back(frames[2 * i]);
                         });
  ASSERT_GE(left.size(), 65536u);
  int changes = 0;
  int last = 0;
  for (std::int16_t s : left) {
    EXPECT_TRUE(s == 0 || s == 9000 || s == -9000) << s;
    // Silent frames leave the last sign in place, so a gap between two levels is not counted as a
    // change.
    if (s == 0) continue;
    if (last != 0 && (s > 0) != (last > 0)) ++changes;
    last = s;
  }
  // A square wave changes sign twice a period: 2 * 1,024 in one second.
  EXPECT_EQ(changes, 2048);
}

// Comment lines and blank lines count toward the line number. Offset 0xAD is inside the range, but
// four bytes from there would end at 0xB0, so w32 refuses it.
TEST(GbaAudio, ScriptErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"0 w8 0x84\n", "line 1: w8 takes an offset and a value"},
      {"# ok\n\n0 w9 0x84 1\n", "line 3: unknown operation \"w9\" (w8, w16, w32 or overflow)"},
      {"0 w8 0x5F 1\n", "line 1: offset \"0x5F\" is not a sound register (0x60-0xAF) for w8"},
      {"0 w32 0xAD 1\n", "line 1: offset \"0xAD\" is not a sound register (0x60-0xAF) for w32"},
      {"0 w8 0x84 0x100\n", "line 1: value \"0x100\" does not fit w8"},
      {"10 w8 0x84 1\n5 overflow 0\n", "line 2: cycle 5 comes before the previous step"},
      {"0 overflow 2\n", "line 1: timer must be 0 or 1"},
      {"x w8 0x84 1\n", "line 1: bad cycle \"x\""},
  };
  for (const Case& c : cases) {
    // Starts with one step in it, to show that a failed parse empties the list.
    std::vector<gba::AudioScriptStep> steps(1);
    std::string error;
    EXPECT_FALSE(gba::parse_audio_script(c.text, steps, error));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(steps.empty());
  }
}

// Sets KORVANE_AUDIO_FIFO_TRACE for the scope; the switch is read once per
// process, so the cache is reset on the way in and out.
class FifoTraceSwitch {
 public:
  explicit FifoTraceSwitch(const char* value) {
    // The variable changes before the cache is reset, here and in the destructor, so that the next
    // read picks up the new value.
    setenv("KORVANE_AUDIO_FIFO_TRACE", value, 1);
    korvane::env::reset_cache_for_tests();
  }
  ~FifoTraceSwitch() {
    unsetenv("KORVANE_AUDIO_FIFO_TRACE");
    korvane::env::reset_cache_for_tests();
  }
};

TEST(GbaAudio, FifoTraceRecordsEachStepWhenSwitchedOn) {
  {
    const FifoTraceSwitch off("0");
    GbaAudio audio;
    audio.timer_overflow(0);
    EXPECT_FALSE(GbaAudio::debug_fifo_trace_enabled());
    EXPECT_EQ(audio.trace_count, 0u);
    // An index at or past the count gives a zeroed entry.
    EXPECT_EQ(audio.debug_trace_entry(0).base, 0u);
  }
  const FifoTraceSwitch on("1");
  auto audio = started_unit();
  audio->write_io8(0x89, 0x40);
  audio->write_io8(0x83, 0x40);  // B on timer 1
  // 1 + 699 puts the overflow 700 cycles into the event: 1,024 - 700 = 324 cycles remain, and 700
  // / 256 makes slot 2 the current one.
  audio->tick(699);
  audio->write_io32(0xA4, 0x000000F0);
  audio->timer_overflow(1);
  ASSERT_EQ(audio->trace_count, 1u);
  const GbaAudio::FifoTraceEntry e = audio->debug_trace_entry(0);
  EXPECT_EQ(e.base, audio->samples_generated);
  EXPECT_EQ(e.fifo, 1u);
  EXPECT_EQ(e.until, 324u);
  EXPECT_EQ(e.start, 2u);
  EXPECT_EQ(e.slots, 4u);
  EXPECT_EQ(e.count, 0u);
  EXPECT_EQ(e.remaining, 4u);
  // The lowest byte, 0xF0, is taken first and read as signed.
  EXPECT_EQ(e.sample, -16);
  EXPECT_EQ(audio->debug_trace_entry(1).slots, 0u);

  // The trace keeps the newest 1,024 steps, oldest first. One step per
  // event: step i sees four frames more than step i - 1.
  const std::uint64_t base = e.base;
  // With the first step that makes 1,031, so steps 0 to 6 are pushed out and step 7 becomes the
  // oldest. The FIFO runs dry early on; overflows that find it empty are recorded too.
  for (std::uint64_t i = 1; i <= 1030; ++i) {
    audio->tick(1024);
    audio->timer_overflow(1);
  }
  EXPECT_EQ(audio->trace_count, 1024u);
  EXPECT_EQ(audio->debug_trace_entry(0).base, base + 4 * 7);
  EXPECT_EQ(audio->debug_trace_entry(1023).base, base + 4 * 1030);
}

// The run mixer and the ring publishing against the slot-by-slot mixer and
// ring_push, on seeded scripts of random writes anywhere in the registers
// (triggers, envelopes, lengths, sweeps, wave RAM, routing, SOUNDBIAS, the
// master switch), FIFO words, overflows of both timers, ticks of odd
// lengths and state loads: every drained frame, capture record, staged slot
// and AUD0 body must agree. The run mixer steps a channel only where its
// output or a slow counter can change and counts the slots in between, and
// keeps its decoded master controls across runs: the dense scripts change
// the registers every few slots, the sparse ones leave the channels running
// for thousands of slots between writes (envelopes, lengths and sweeps run
// their course), and both load earlier states whose controls differ from
// the live ones.
TEST(GbaAudio, RunMixerMatchesTheSlotBySlotMixerOnSeededScripts) {
  // The weights below follow this order. kOps is the number of operations, not one of them.
  enum Op { kTick, kWrite8, kWrite16, kOverflow, kFifoWord, kBias, kDrain, kCompare, kSave, kLoad, kOps };
  struct Script {
    const char* kind;
    std::uint32_t first_seed;
    std::uint32_t steps;
    std::uint32_t weight[kOps];     // per mille
    std::uint32_t trigger_percent;  // of byte writes, aimed at a trigger bit
  };
  static constexpr Script kScripts[] = {
      {"dense", 1, 6000, {300, 250, 70, 135, 120, 30, 60, 25, 5, 5}, 0},
      {"sparse", 101, 6000, {480, 12, 3, 200, 200, 2, 60, 35, 4, 4}, 40},
  };
  for (const Script& script : kScripts) {
    std::uint64_t loud_frames = 0;
    std::uint64_t loads = 0;
    for (std::uint32_t seed = script.first_seed; seed < script.first_seed + 12; ++seed) {
      SCOPED_TRACE(testing::Message() << script.kind << " seed " << seed);
      // The generator is a xorshift, which would stay at zero if it started there. Fixed seeds
      // make a failing script repeatable.
      std::uint64_t x = seed * 0x9E3779B97F4A7C15u + 1;
      const auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<std::uint32_t>(x >> 16);
      };
      const auto pick = [&] {
        // Walks the weights by subtraction. In the dense script a roll of 560 loses 300, then 250,
        // and the 10 left is below 70, so it picks kWrite16. Each row adds up to 1,000, so a roll
        // finds its operation inside the loop.
        std::uint32_t roll = next() % 1000;
        for (int op = 0; op < kOps; ++op) {
          if (roll < script.weight[op]) return static_cast<Op>(op);
          roll -= script.weight[op];
        }
        return kTick;
      };
      GbaAudio fast;
      GbaAudio reference;
      reference.reference_mixer = true;
      // Random values must be drawn before this is called and captured by the operation. Drawn
      // inside it, they would differ between the two units.
      const auto both = [&](auto&& op) {
        op(fast);
        op(reference);
      };
      both([](GbaAudio& a) { a.write_io8(0x84, 0x80); });
      std::vector<std::uint8_t> saved;
      const auto same_state = [&] {
        korvane::base::SnapshotWriter wf;
        korvane::base::SnapshotWriter wr;
        fast.serialize(wf);
        reference.serialize(wr);
        ASSERT_EQ(wf.data, wr.data);
        EXPECT_EQ(std::memcmp(fast.event_rates, reference.event_rates, sizeof fast.event_rates), 0);
        EXPECT_EQ(std::memcmp(fast.event_caps, reference.event_caps, sizeof fast.event_caps), 0);
        std::vector<GbaAudio::CapSample> cf(GbaAudio::kRingFrames);
        std::vector<GbaAudio::CapSample> cr(GbaAudio::kRingFrames);
        std::uint64_t first_f = 0;
        std::uint64_t first_r = 0;
        // Looks back over the newest kRingFrames frames, or from frame 0 while fewer exist, which
        // also keeps the unsigned subtraction from wrapping.
        const std::uint64_t from =
            fast.samples_generated > cf.size() ? fast.samples_generated - cf.size() : 0;
        const std::uint64_t nf = fast.query_capture(from, cf.size(), cf.data(), first_f);
        const std::uint64_t nr = reference.query_capture(from, cr.size(), cr.data(), first_r);
        ASSERT_EQ(nf, nr);
        EXPECT_EQ(first_f, first_r);
        EXPECT_EQ(std::memcmp(cf.data(), cr.data(), nf * sizeof cf[0]), 0);
      };
      for (std::uint32_t i = 0; i < script.steps; ++i) {
        switch (pick()) {
          case kTick: {
            // At least one cycle. Every third seed stays at 300 or below, less than an event, so
            // that changes fall between slots; the others can span nearly three events.
            const std::uint32_t cycles = 1 + next() % (seed % 3 == 0 ? 300 : 3000);
            both([cycles](GbaAudio& a) { a.tick(cycles); });
            break;
          }
          case kWrite8: {
            // Covers 0x60 to 0x9F and stops short of the FIFO ports at 0xA0, which have an
            // operation of their own.
            std::uint32_t offset = 0x60 + next() % 0x40;
            auto value = static_cast<std::uint8_t>(next());
            if (next() % 100 < script.trigger_percent) {
              static constexpr std::uint32_t kTriggers[4] = {0x65, 0x6D, 0x75, 0x7D};
              offset = kTriggers[next() % 4];
              value |= 0x80;
            }
            // The master switch mostly stays on, or little would sound.
            if (offset == 0x84 && next() % 4 != 0) value |= 0x80;
            both([offset, value](GbaAudio& a) { a.write_io8(offset, value); });
            break;
          }
          case kWrite16: {
            const std::uint32_t offset = (0x60 + next() % 0x40) & ~1u;
            const auto value = static_cast<std::uint16_t>(next());
            both([offset, value](GbaAudio& a) { a.write_io16(offset, value); });
            break;
          }
          case kOverflow: {
            const int timer = static_cast<int>(next() & 1);
            both([timer](GbaAudio& a) { a.timer_overflow(timer); });
            break;
          }
          case kFifoWord: {
            const std::uint32_t offset = (next() & 1) != 0 ? 0xA4 : 0xA0;
            const std::uint32_t word = next() << 16 | next();
            both([offset, word](GbaAudio& a) { a.write_io32(offset, word); });
            break;
          }
          case kBias: {
            const auto bias = static_cast<std::uint16_t>(next());
            both([bias](GbaAudio& a) { a.update_soundbias(bias); });
            break;
          }
          case kDrain: {
            const std::vector<DrainedFrame> df = drain_all(fast);
            const std::vector<DrainedFrame> dr = drain_all(reference);
            ASSERT_EQ(df.size(), dr.size());
            for (std::size_t k = 0; k < df.size(); ++k) {
              ASSERT_EQ(df[k].rate, dr[k].rate);
              ASSERT_EQ(df[k].left, dr[k].left);
              ASSERT_EQ(df[k].right, dr[k].right);
              if (df[k].left != 0 || df[k].right != 0) ++loud_frames;
            }
            break;
          }
          case kCompare:
            // Both units first mix the slots already passed, so the staged slots can be compared.
            both([](GbaAudio& a) { a.sample_until_current_time(); });
            same_state();
            // A failed ASSERT inside same_state only leaves the lambda, so the test has to stop
            // itself here.
            if (HasFatalFailure()) return;
            break;
          case kSave: {
            korvane::base::SnapshotWriter w;
            // Only the run mixer's state is saved, and both units load it, so the reference must
            // also carry on from a state it did not write.
            fast.serialize(w);
            saved = w.data;
            break;
          }
          case kLoad:
            if (saved.empty()) break;
            both([&saved](GbaAudio& a) {
              // Each unit gets a reader of its own, since reading uses it up.
              korvane::base::SnapshotReader r(saved.data(), saved.size());
              a.deserialize(r);
              ASSERT_TRUE(r.ok);
            });
            ++loads;
            break;
          case kOps:
            break;
        }
      }
      same_state();
    }
    // The scripts must have sounded and loaded states, or they would prove
    // nothing.
    EXPECT_GT(loud_frames, 10000u) << script.kind;
    // Each kind runs 72,000 steps, of which 4 or 5 in 1,000 are loads, so about 300 are expected
    // and the limit leaves wide room.
    EXPECT_GT(loads, 20u) << script.kind;
  }
}

}  // namespace
