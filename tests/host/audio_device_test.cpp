// The window's audio path in real windows with SDL's dummy audio driver.
// The callback-mode tests pause the device and run the audio callback
// themselves, so what comes out does not depend on the driver's timing.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "host/host_window.h"
#include "host/host_window_audio.h"
#include "support/scoped_env.h"

namespace korvane {
namespace {

std::vector<int16_t> constant(uint64_t frames, int16_t value) {
  return std::vector<int16_t>(frames * 2, value);
}

// A window of the test's size with its audio device, paused so only the
// test pulls from the bridge.
struct AudioWindow {
  HostWindow window;
  HostWindowAudio* audio = nullptr;

  explicit AudioWindow(int audio_hz) {
    if (!window.open(1, 240, 160, "audio_device_test", nullptr, false, false, false, false, audio_hz)) return;
    audio = window.audio_for_tests();
    if (audio != nullptr && audio->device == 0) audio = nullptr;
  }
  ~AudioWindow() { window.close(); }

  void push(uint64_t frames, uint32_t rate, int16_t value = 1000) {
    const std::vector<int16_t> block = constant(frames, value);
    window.push_audio_stereo_block(block.data(), frames, rate);
  }
  // One device period through the audio callback.
  std::vector<int16_t> pull(int frames = 1024) {
    std::vector<int16_t> out(static_cast<size_t>(frames) * 2, 777);
    gba_audio_callback(audio, reinterpret_cast<Uint8*>(out.data()), frames * 4);
    return out;
  }
  rab_stats stats() const {
    rab_stats s{};
    rab_get_stats(&audio->bridge, &s);
    return s;
  }
};

bool silent(const std::vector<int16_t>& samples) {
  for (int16_t s : samples)
    if (s != 0) return false;
  return true;
}

TEST(AudioDevice, OpensInCallbackModeAndIgnoresBadBlocks) {
  AudioWindow w(48000);
  ASSERT_NE(w.audio, nullptr) << "no audio device";
  EXPECT_TRUE(w.audio->bridge_ready);
  EXPECT_EQ(w.audio->bridge.config.in_rate, 65536.0);
  EXPECT_EQ(w.audio->bridge.config.out_rate, 48000.0);
  EXPECT_EQ(w.audio->bridge.capacity, 19039);
  EXPECT_TRUE(w.window.audio_enabled());
  w.window.set_audio_enabled(false);
  EXPECT_FALSE(w.window.audio_enabled());

  const std::vector<int16_t> block = constant(1024, 1000);
  w.window.push_audio_stereo_block(block.data(), 1024, 24000);
  w.window.push_audio_stereo_block(block.data(), 0, 65536);
  w.window.push_audio_stereo_block(block.data(), uint64_t{1} << 29, 65536);
  w.window.push_audio_stereo_block(nullptr, 1024, 65536);
  w.window.push_audio_block(block.data(), 1024, 24000);
  w.window.push_audio_block(block.data(), uint64_t{1} << 29, 65536);
  w.window.push_audio_block(nullptr, 1024, 65536);
  EXPECT_EQ(w.stats().pushed, 0u);
  EXPECT_EQ(w.audio->bridge.config.in_rate, 65536.0) << "a bad block must not change the rate";

  // A mono block plays on both channels; push_audio_samples is 65,536 Hz.
  std::vector<int16_t> mono(100);
  for (int i = 0; i < 100; ++i) mono[i] = static_cast<int16_t>(i * 3 - 150);
  w.window.push_audio_samples(mono.data(), 100);
  ASSERT_EQ(w.stats().pushed, 100u);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(w.audio->bridge.ring[2 * i], mono[i] / 32768.0f);
    ASSERT_EQ(w.audio->bridge.ring[2 * i + 1], mono[i] / 32768.0f);
  }
}

TEST(AudioDevice, ARateChangeRebuildsTheBridgeOnlyWhenARateExceedsTheDevice) {
  struct Case {
    int device;
    uint32_t first;
    uint32_t second;
    bool rebuilt;
  };
  const Case cases[] = {{48000, 65536, 32768, true},
                        {48000, 65536, 131072, true},
                        {96000, 32768, 65536, false},
                        {96000, 65536, 32768, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << "device " << tc.device << ": " << tc.first << " -> " << tc.second);
    AudioWindow w(tc.device);
    ASSERT_NE(w.audio, nullptr) << "no audio device";
    ASSERT_EQ(w.audio->bridge.config.out_rate, tc.device);
    w.window.set_audio_enabled(false);
    const uint64_t first_frames = tc.first * 3 / 10;  // 300 ms, past the priming
    w.push(first_frames, tc.first);
    EXPECT_FALSE(silent(w.pull()));
    const float* table = w.audio->bridge.table;

    w.push(1024, tc.second);
    EXPECT_EQ(w.audio->bridge.config.in_rate, tc.second);
    if (tc.rebuilt) {
      EXPECT_EQ(w.stats().pushed, 1024u);
      EXPECT_EQ(w.audio->bridge.primed, 0);
      // Silent until 250 ms of the new rate have arrived.
      EXPECT_TRUE(silent(w.pull()));
      w.push(tc.second / 4, tc.second);
      EXPECT_FALSE(silent(w.pull()));
    } else {
      EXPECT_EQ(w.stats().pushed, first_frames + 1024);
      EXPECT_EQ(w.audio->bridge.primed, 1);
      EXPECT_EQ(w.audio->bridge.table, table);
      EXPECT_FALSE(silent(w.pull()));
    }
  }
}

TEST(AudioDevice, VolumeScalesEverySampleTowardZero) {
  struct Case {
    int volume;
    int16_t in;
    int16_t out;
  };
  const Case cases[] = {{100, -3, -3}, {50, -3, -1}, {50, 3, 1}, {0, -3, 0}, {99, -32768, -32440}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << "volume " << tc.volume << ", sample " << tc.in);
    AudioWindow w(48000);
    ASSERT_NE(w.audio, nullptr) << "no audio device";
    w.window.set_audio_enabled(false);
    w.window.set_volume(tc.volume);
    w.push(64, 65536, tc.in);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(w.audio->bridge.ring[i], tc.out / 32768.0f) << "sample " << i;
  }
}

TEST(AudioDevice, ResetKeepsTheLastInputRateAndStartsUnprimed) {
  AudioWindow w(48000);
  ASSERT_NE(w.audio, nullptr) << "no audio device";
  w.window.set_audio_enabled(false);
  w.push(32768 * 3 / 10, 32768);
  EXPECT_FALSE(silent(w.pull()));
  w.window.reset_audio();
  EXPECT_TRUE(w.audio->bridge_ready);
  EXPECT_EQ(w.audio->bridge.config.in_rate, 32768.0);
  EXPECT_EQ(w.stats().pushed, 0u);
  // The output fades from where it was (a state load must not click), then
  // stays silent until the bridge has primed again.
  const std::vector<int16_t> fade = w.pull();
  EXPECT_GT(fade[0], 900);
  EXPECT_EQ(fade[2 * 200], 0);
  EXPECT_TRUE(silent(w.pull()));
  // The next block at that rate simply adds to the fresh bridge.
  w.push(1024, 32768);
  EXPECT_EQ(w.stats().pushed, 1024u);
}

TEST(AudioDevice, QueueModeStartsAt125MsAndPausesWhenItRunsDry) {
  test::ScopedEnv env({{"KORVANE_AUDIO_DIRECT", "1"}});
  AudioWindow w(65536);
  ASSERT_NE(w.audio, nullptr) << "no audio device";
  ASSERT_TRUE(w.audio->direct);
  EXPECT_EQ(w.audio->direct_rate, 65536);
  EXPECT_FALSE(w.audio->bridge_ready);
  const SDL_AudioDeviceID device = w.audio->device;

  // 7,000 frames are about 107 ms: queued, but the device waits.
  w.push(7000, 65536);
  EXPECT_EQ(SDL_GetQueuedAudioSize(device), 7000u * 4);
  EXPECT_EQ(SDL_GetAudioDeviceStatus(device), SDL_AUDIO_PAUSED);
  EXPECT_FALSE(w.audio->direct_started);
  // Past 8,192 frames (125 ms) it plays.
  w.push(1500, 65536);
  EXPECT_TRUE(w.audio->direct_started);
  EXPECT_EQ(SDL_GetAudioDeviceStatus(device), SDL_AUDIO_PLAYING);
  EXPECT_EQ(w.audio->direct_underruns, 0u);

  // The queue running dry is seen by the next push: one underrun, paused.
  SDL_ClearQueuedAudio(device);
  w.push(1000, 65536);
  EXPECT_EQ(w.audio->direct_underruns, 1u);
  EXPECT_FALSE(w.audio->direct_started);
  EXPECT_EQ(SDL_GetAudioDeviceStatus(device), SDL_AUDIO_PAUSED);

  // A rate change converts through a new stream at the device rate.
  w.push(16384, 32768);
  EXPECT_EQ(w.audio->stream.in_rate, 32768);
  EXPECT_EQ(w.audio->stream.out_rate, 65536);
  EXPECT_TRUE(w.audio->direct_started);

  w.window.reset_audio();
  EXPECT_EQ(SDL_GetQueuedAudioSize(device), 0u);
  EXPECT_FALSE(w.audio->direct_started);
  EXPECT_EQ(w.audio->stream.stream, nullptr);
}

TEST(AudioDevice, ProbePrintsEvery120thPushWithTheOverlayCompileTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("KORVANE_AUDIO_PROBE", "1", 1);
        {
          AudioWindow w(48000);
          if (w.audio == nullptr) std::exit(3);
          w.window.set_audio_enabled(false);
          for (int i = 0; i < 120; ++i) w.push(1092, 65536);
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "\\[gba-audio-probe\\] pushes=120 audio=2\\.0s [^\n]*overflow_drops=[0-9]+ fill_ms=[0-9.]+ "
      "corr=[-+][0-9.]+% gt_compile=0\\.0ms\\(\\+0\\.0ms\\)\n");
}

}  // namespace
}  // namespace korvane
