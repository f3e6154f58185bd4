#include "host/audio_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace {

// The configuration the window runs with: 60 ms target, 250 ms priming.
rab_config host_config(double in_rate = 65536.0, double out_rate = 48000.0) {
  rab_config c;
  rab_config_defaults(&c);
  c.in_rate = in_rate;
  c.out_rate = out_rate;
  c.target_ms = 60.0;
  c.prime_ms = 250.0;
  return c;
}

// A bridge that frees itself.
struct Bridge {
  rab_bridge b{};
  explicit Bridge(const rab_config& c) { EXPECT_EQ(rab_init(&b, &c), RAB_OK); }
  ~Bridge() { rab_free(&b); }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  rab_stats stats() const {
    rab_stats s{};
    rab_get_stats(&b, &s);
    return s;
  }
  void push(const std::vector<int16_t>& frames) {
    rab_push(&b, frames.data(), static_cast<int>(frames.size() / b.config.channels));
  }
  std::vector<int16_t> pull(int frames) {
    std::vector<int16_t> out(static_cast<size_t>(frames) * b.config.channels, 12345);
    EXPECT_EQ(rab_pull(&b, out.data(), frames), frames);
    return out;
  }
  // Pushes input until the fill is `ms` (within one frame), then pulls one
  // device period. Returns the correction of that pull.
  double pull_at_fill(double ms) {
    const double want = b.read_pos + ms * b.config.in_rate / 1000.0;
    const int64_t missing = static_cast<int64_t>(std::ceil(want)) - static_cast<int64_t>(b.write_pos);
    if (missing > 0) push(constant(static_cast<int>(missing), 1000, b.config.channels));
    pull(1024);
    return stats().correction;
  }

  static std::vector<int16_t> constant(int frames, int16_t value, int channels = 2) {
    return std::vector<int16_t>(static_cast<size_t>(frames) * channels, value);
  }
};

std::vector<int16_t> sine(double hz, double rate, int frames, double amplitude) {
  std::vector<int16_t> out(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    const auto v =
        static_cast<int16_t>(std::lrint(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate)));
    out[2 * i] = v;
    out[2 * i + 1] = v;
  }
  return out;
}

// Left channel only.
std::vector<int16_t> left(const std::vector<int16_t>& stereo, size_t from = 0) {
  std::vector<int16_t> out;
  for (size_t i = 2 * from; i < stereo.size(); i += 2) out.push_back(stereo[i]);
  return out;
}

// Frequency from sign changes between non-zero samples.
double zero_cross_hz(const std::vector<int16_t>& samples, double rate) {
  int crossings = 0;
  int sign = 0;
  for (int16_t s : samples) {
    const int now = (s > 0) - (s < 0);
    if (now != 0 && sign != 0 && now != sign) ++crossings;
    if (now != 0) sign = now;
  }
  return crossings / 2.0 / (static_cast<double>(samples.size()) / rate);
}

int peak(const std::vector<int16_t>& samples) {
  int p = 0;
  for (int16_t s : samples) p = std::max(p, std::abs(static_cast<int>(s)));
  return p;
}

TEST(AudioBridge, InitRejectsEachBadFieldWithItsCodeAndLeavesTheBridgeAlone) {
  struct Case {
    const char* what;
    void (*spoil)(rab_config&);
    int code;
  };
  const Case cases[] = {
      {"no channels", [](rab_config& c) { c.channels = 0; }, RAB_ERR_CHANNELS},
      {"three channels", [](rab_config& c) { c.channels = 3; }, RAB_ERR_CHANNELS},
      {"two taps", [](rab_config& c) { c.taps = 2; }, RAB_ERR_TAPS},
      {"odd taps", [](rab_config& c) { c.taps = 33; }, RAB_ERR_TAPS},
      {"15 phases", [](rab_config& c) { c.phases = 15; }, RAB_ERR_PHASES},
      {"zero input rate", [](rab_config& c) { c.in_rate = 0.0; }, RAB_ERR_RATE},
      {"NaN input rate", [](rab_config& c) { c.in_rate = std::nan(""); }, RAB_ERR_RATE},
      {"negative output rate", [](rab_config& c) { c.out_rate = -48000.0; }, RAB_ERR_RATE},
      {"table too large",
       [](rab_config& c) {
         c.taps = 1 << 20;
         c.phases = 1 << 20;
       },
       RAB_ERR_TABLE_ALLOC},
      {"ring too large", [](rab_config& c) { c.capacity_ms = 1e12; }, RAB_ERR_RING_ALLOC},
      // Checked in code order: the channels are wrong before the taps are.
      {"channels and taps",
       [](rab_config& c) {
         c.channels = 5;
         c.taps = 1;
       },
       RAB_ERR_CHANNELS},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Bridge ready(host_config());
    const rab_bridge before = ready.b;
    rab_config bad = host_config();
    tc.spoil(bad);
    EXPECT_EQ(rab_init(&ready.b, &bad), tc.code);
    EXPECT_EQ(ready.b.table, before.table);
    EXPECT_EQ(ready.b.ring, before.ring);
    EXPECT_EQ(ready.b.config.in_rate, before.config.in_rate);
  }
  rab_config c = host_config();
  rab_bridge b{};
  EXPECT_EQ(rab_init(nullptr, &c), RAB_ERR_NULL);
  EXPECT_EQ(rab_init(&b, nullptr), RAB_ERR_NULL);
  rab_free(nullptr);
}

TEST(AudioBridge, HostConfigurationHolds290MsPlusTheFilterInTheRing) {
  Bridge bridge(host_config());
  EXPECT_EQ(bridge.b.capacity, 19039);
  EXPECT_EQ(bridge.b.start_ms, 250.0);
  rab_free(&bridge.b);
  EXPECT_EQ(bridge.b.table, nullptr);
  EXPECT_EQ(bridge.b.ring, nullptr);
}

TEST(AudioBridge, ConstantInputComesOutUnchangedInMonoAndStereo) {
  for (int channels : {1, 2}) {
    for (double in_rate : {32768.0, 262144.0}) {
      SCOPED_TRACE(testing::Message() << channels << " channels at " << in_rate);
      rab_config c = host_config(in_rate, 48000.0);
      c.channels = channels;
      Bridge bridge(c);
      bridge.push(Bridge::constant(static_cast<int>(in_rate * 0.3), -12000, channels));
      const std::vector<int16_t> out = bridge.pull(1024);
      // Past the 3 ms fade-in every sample is the input value.
      for (size_t i = 200 * channels; i < out.size(); ++i) ASSERT_NEAR(out[i], -12000, 1) << "sample " << i;
    }
  }
}

TEST(AudioBridge, ResamplesATonePerBlockRateAndDeviceRate) {
  struct Case {
    double in_rate;
    double out_rate;
  };
  const Case cases[] = {{32768, 48000}, {65536, 48000}, {131072, 48000}, {262144, 48000},
                        {32768, 96000}, {65536, 96000}, {131072, 96000}, {262144, 96000}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.in_rate << " -> " << tc.out_rate);
    Bridge bridge(host_config(tc.in_rate, tc.out_rate));
    bridge.push(sine(1000.0, tc.in_rate, static_cast<int>(tc.in_rate * 0.3), 16000.0));
    const int frames = static_cast<int>(tc.out_rate * 0.2);
    const std::vector<int16_t> tone = left(bridge.pull(frames), static_cast<size_t>(tc.out_rate * 0.01));
    EXPECT_NEAR(zero_cross_hz(tone, tc.out_rate), 1000.0, 10.0);
    EXPECT_NEAR(peak(tone), 16000, 160);

    // Above the device's Nyquist frequency nothing may fold back down.
    if (tc.in_rate > tc.out_rate) {
      Bridge high(host_config(tc.in_rate, tc.out_rate));
      const double hz = std::max(0.75 * tc.out_rate, 0.3 * tc.in_rate);
      high.push(sine(hz, tc.in_rate, static_cast<int>(tc.in_rate * 0.3), 16000.0));
      EXPECT_LT(peak(left(high.pull(frames), static_cast<size_t>(tc.out_rate * 0.01))), 800) << hz << " Hz";
    }
  }
}

TEST(AudioBridge, StaysSilentUntil250MsAreBufferedThenFadesInOver3Ms) {
  Bridge bridge(host_config());
  // The read position starts 15 frames in, so 250 ms (16,384 frames) are
  // buffered once 16,399 frames have arrived.
  bridge.push(Bridge::constant(16398, 16384));
  for (int16_t s : bridge.pull(1024)) ASSERT_EQ(s, 0);
  EXPECT_EQ(bridge.b.read_pos, 15.0) << "nothing may be consumed before priming";

  bridge.push(Bridge::constant(1, 16384));
  const std::vector<int16_t> out = left(bridge.pull(1024));
  // 3 ms at 48 kHz is 144 frames.
  EXPECT_GT(out[0], 0);
  EXPECT_LT(out[0], 200);
  for (size_t i = 1; i < 144; ++i) ASSERT_GT(out[i], out[i - 1]) << "frame " << i;
  for (size_t i = 144; i < out.size(); ++i) ASSERT_NEAR(out[i], 16384, 1) << "frame " << i;
}

TEST(AudioBridge, ARestartFadesOutFromTheLastSampleAndPrimesAgainLikeAFreshBridge) {
  // What a state load does to the bridge: the sound before it is dropped,
  // but the output may not jump from a loud sample to 0 (15 % of full scale
  // in one step is a click).
  Bridge bridge(host_config());
  bridge.push(Bridge::constant(20000, -4819));
  const std::vector<int16_t> before = left(bridge.pull(1024));
  ASSERT_NEAR(before.back(), -4819, 1);

  rab_restart(&bridge.b);
  EXPECT_EQ(bridge.b.read_pos, 15.0);
  EXPECT_EQ(bridge.b.write_pos, 0u);
  const std::vector<int16_t> out = left(bridge.pull(1024));
  // 3 ms at 48 kHz: 144 frames from the last sample down to silence.
  int step = std::abs(out[0] - before.back());
  for (size_t i = 1; i < out.size(); ++i) step = std::max(step, std::abs(out[i] - out[i - 1]));
  EXPECT_LT(step, 64) << "the largest step between two output samples";
  EXPECT_LT(out[0], -4700);
  for (size_t i = 145; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << "frame " << i;

  // Then it waits for 250 ms of new input and fades in, as a fresh bridge.
  bridge.push(Bridge::constant(16398, 8192));
  for (int16_t s : bridge.pull(1024)) ASSERT_EQ(s, 0);
  bridge.push(Bridge::constant(1, 8192));
  const std::vector<int16_t> back = left(bridge.pull(1024));
  EXPECT_LT(back[0], 100);
  EXPECT_NEAR(back.back(), 8192, 1);
}

TEST(AudioBridge, RateControlIgnoresFillsInsideTheDeadbandAndSlewsTowardItsBound) {
  rab_config c = host_config();
  c.prime_ms = 0.0;  // start at the 60 ms target; priming has its own test
  Bridge bridge(c);
  // Held at 120 ms the error is +100 %, so the correction climbs to +0.5 %
  // no faster than 0.75 %/s over a 12 ms period.
  double previous = 0.0;
  for (int i = 0; i < 200; ++i) {
    const double now = bridge.pull_at_fill(120.0);
    ASSERT_GE(now, previous);
    ASSERT_LE(now - previous, 0.00009 + 1e-12);
    previous = now;
  }
  EXPECT_DOUBLE_EQ(previous, 0.005);

  // Fills strictly inside 59..61 ms count as no error at all.
  for (double fill : {60.9, 59.1}) {
    SCOPED_TRACE(fill);
    for (int i = 0; i < 300; ++i) {
      const double now = bridge.pull_at_fill(fill);
      ASSERT_LE(now, previous + 1e-15);
      ASSERT_GE(now, 0.0);
      previous = now;
    }
    EXPECT_LT(previous, 1e-6);
    for (int i = 0; i < 200; ++i) bridge.pull_at_fill(120.0);
    previous = bridge.stats().correction;
  }

  // Just outside the deadband the error counts: 62 ms settles at
  // 0.02 * 2/60 = +0.067 %.
  for (int i = 0; i < 600; ++i) bridge.pull_at_fill(62.0);
  EXPECT_NEAR(bridge.stats().correction, 0.02 * 2.0 / 60.0, 0.00002);
  EXPECT_NEAR(bridge.stats().fill_ms, 62.0, 0.02);
}

TEST(AudioBridge, AFullRingGivesUpItsOldestFramesAndCountsEach) {
  Bridge bridge(host_config());
  const int capacity = static_cast<int>(bridge.b.capacity);
  // The first frames are 1000, the newest ring's worth is 2000.
  bridge.push(Bridge::constant(5000, 1000));
  bridge.push(Bridge::constant(capacity, 2000));
  const rab_stats s = bridge.stats();
  EXPECT_EQ(s.pushed, static_cast<uint64_t>(5000 + capacity));
  // The ring holds capacity - 1 frames past the read position, which starts
  // 15 frames in.
  EXPECT_EQ(s.overflow_drops, static_cast<uint64_t>(5000 + capacity - (capacity - 1) - 15));
  const std::vector<int16_t> out = left(bridge.pull(1024));
  for (size_t i = 150; i < out.size(); ++i) ASSERT_NEAR(out[i], 2000, 1) << "frame " << i;
}

TEST(AudioBridge, ADryBridgeStretchesFor80MsThenFadesOutAndCountsUnderruns) {
  Bridge bridge(host_config());
  bridge.push(Bridge::constant(17000, 8000));
  std::vector<int16_t> out;
  for (int i = 0; i < 40; ++i) {
    const std::vector<int16_t> block = left(bridge.pull(1024));
    out.insert(out.end(), block.begin(), block.end());
  }
  const rab_stats s = bridge.stats();
  EXPECT_EQ(s.stretch_events, 1u);
  EXPECT_EQ(s.stretch_frames, 3840u);  // 80 ms at 48 kHz
  ASSERT_GT(s.underruns, 0u);
  const size_t played = out.size() - s.underruns;  // normal and stretched frames
  for (size_t i = 150; i < played; ++i) ASSERT_NEAR(out[i], 8000, 1) << "frame " << i;
  // Then a 144-frame fade from the last sample down to silence.
  for (size_t i = played; i < played + 143; ++i) ASSERT_LT(out[i], out[i - 1]) << "frame " << i;
  for (size_t i = played + 144; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << "frame " << i;

  // New input plays again from where the gap began, and the next gap may
  // stretch again.
  bridge.push(Bridge::constant(4000, -8000));
  const std::vector<int16_t> back = left(bridge.pull(1024));
  EXPECT_NEAR(back.back(), -8000, 1);
  for (int i = 0; i < 10; ++i) bridge.pull(1024);
  EXPECT_EQ(bridge.stats().stretch_events, 2u);
}

TEST(AudioBridge, StretchingEarlyInARunRepeatsWholePeriodsOfTheTone) {
  // A 100 Hz tone at 65,536 Hz has a period of 655.36 frames. Right after
  // priming the write position is below the ring's capacity, so the search
  // bound "write position - capacity" is negative; the search must still
  // run instead of falling back to the 327-frame minimum.
  Bridge bridge(host_config());
  bridge.push(sine(100.0, 65536.0, 16500, 12000.0));
  std::vector<int16_t> out;
  for (int i = 0; i < 20 && bridge.stats().stretch_events == 0; ++i) {
    const std::vector<int16_t> block = left(bridge.pull(1024));
    out.insert(out.end(), block.begin(), block.end());
  }
  ASSERT_EQ(bridge.stats().stretch_events, 1u);
  const double periods = bridge.b.period / 655.36;
  EXPECT_GE(periods, 0.99);
  EXPECT_NEAR(periods, std::round(periods), 0.01) << "period " << bridge.b.period;

  // The loop seam joins the tone in phase: a seam half a period off would
  // cancel the crossfade down toward silence.
  const uint64_t left_to_stretch = 3840 - bridge.stats().stretch_frames;
  const std::vector<int16_t> stretched = left(bridge.pull(static_cast<int>(left_to_stretch)));
  for (size_t start = 0; start + 480 <= stretched.size(); start += 480) {
    const std::vector<int16_t> window(stretched.begin() + start, stretched.begin() + start + 480);
    EXPECT_GT(peak(window), 11000) << "10 ms from frame " << start;
  }
}

}  // namespace
