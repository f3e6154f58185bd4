/*
 * Drives the sound overlay through its C entry points: clips played by voices and one pulled
 * stream are summed into a mono overlay at 65,536 Hz, then added to the game's samples at the
 * output rate. A clip has to be registered, enabled and played, in that order; a stream needs the
 * same steps, with registration inside an activation. Mixing is what moves playback forward, so
 * the tests read positions from successive mix calls. The engine's state outlives a test, which is
 * why the fixture clears it on both sides.
 */
#include "gba/enhance/mod_audio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

namespace engine = korvane::mod_audio_engine_private;

// The engine is one per process: every case starts with no voice, no
// stream, full game volume and the system's random source. Clips registered
// by earlier cases stay registered but disabled.
class ModAudio : public testing::Test {
 protected:
  // Some tests also call this between the rows of a table. The reset disables clips and retires
  // the stream token, so a caller must enable its clip again or register a new stream.
  void SetUp() override {
    engine::set_random_source(nullptr);
    gba_mod_audio_reset();
    gba_mod_audio_stop_all();
  }
  // Clearing afterwards as well drops streams whose user pointer refers to a local of the finished
  // test, and a scripted random source that would fail later registrations.
  void TearDown() override { SetUp(); }
};

// A registered and enabled clip.
int enabled_clip(const std::vector<std::int16_t>& samples) {
  // Callers often pass a temporary vector, so the tests rely on registration copying the samples.
  const int slot =
      gba_mod_audio_register_pcm_s16_mono(samples.data(), static_cast<std::uint32_t>(samples.size()), 65536);
  EXPECT_NE(slot, 0);
  EXPECT_EQ(gba_mod_audio_set_enabled(slot, 1), 1);
  return slot;
}

// A clip of `length` samples, sample i = i mod 16,384, so neighbouring
// overlay samples are told apart.
std::vector<std::int16_t> ramp_clip(int length) {
  std::vector<std::int16_t> clip(length);
  for (int i = 0; i < length; ++i) clip[i] = static_cast<std::int16_t>(i & 0x3FFF);
  return clip;
}

// The overlay alone: `frames` silent stereo frames mixed at `rate`; returns
// the left channel after checking that right equals left.
std::vector<int> overlay_of(std::size_t frames, std::uint32_t rate) {
  // Two interleaved samples per frame. With a silent game, what comes out is the overlay, whatever
  // the native gain is.
  std::vector<std::int16_t> block(2 * frames, 0);
  gba_mod_audio_mix_stereo_at_rate(block.data(), frames, rate);
  std::vector<int> left(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    EXPECT_EQ(block[2 * i], block[2 * i + 1]) << "frame " << i;
    left[i] = block[2 * i];
  }
  return left;
}

std::uint64_t register_stream(gba_mod_audio_pull_fn pull, void* user = nullptr) {
  // Registration works just between these two calls, but the token stays usable after the
  // activation ends. The object behind user must live as long as the stream can still be pulled.
  engine::begin_stream_activation();
  const std::uint64_t token = gba_mod_audio_stream_register_s16_mono(pull, user);
  engine::end_stream_activation();
  return token;
}

int pull_nothing(void*, std::int16_t*, std::uint32_t) { return 0; }

TEST_F(ModAudio, WithNothingRegisteredEveryBlockPassesUnchangedAtAnyRate) {
  std::vector<std::int16_t> game(2 * 1500);
  // The cast wraps the values over the 16-bit range. The first four are then set to large, small
  // odd and extreme samples, where a rounding or clamping slip would show.
  for (std::size_t i = 0; i < game.size(); ++i) game[i] = static_cast<std::int16_t>(i * 7919 - 30000);
  game[0] = 30000;
  game[1] = -3;
  game[2] = -32768;
  game[3] = 32767;
  // 96,000 Hz is not a rate that the other tests play sound at; the game must come through
  // untouched there too.
  for (std::uint32_t rate : {32768u, 65536u, 131072u, 262144u, 96000u}) {
    std::vector<std::int16_t> stereo = game;
    gba_mod_audio_mix_stereo_at_rate(stereo.data(), 1500, rate);
    EXPECT_EQ(stereo, game) << "stereo at " << rate;
    std::vector<std::int16_t> mono = game;
    gba_mod_audio_mix_at_rate(mono.data(), mono.size(), rate);
    EXPECT_EQ(mono, game) << "mono at " << rate;
  }
  std::vector<std::int16_t> mono = game;
  gba_mod_audio_mix(mono.data(), mono.size());
  EXPECT_EQ(mono, game);
  // A null block must be tolerated whatever count comes with it.
  gba_mod_audio_mix_stereo_at_rate(nullptr, 10, 65536);
  gba_mod_audio_mix(nullptr, 10);
}

TEST_F(ModAudio, RefusedCallsReturnZeroAndChangeNothing) {
  const std::int16_t samples[4] = {1, 2, 3, 4};
  // Left disabled on purpose, for the row that tries to play it.
  const int never_enabled = gba_mod_audio_register_pcm_s16_mono(samples, 4, 65536);
  ASSERT_NE(never_enabled, 0);
  const int playing = enabled_clip({100});
  ASSERT_EQ(gba_mod_audio_play(playing, 100, 1), 1);
  const std::uint64_t token = register_stream(pull_nothing);
  ASSERT_NE(token, 0u);
  ASSERT_EQ(gba_mod_audio_stream_set_native_gain_percent(token, 50), 1);

  struct Case {
    const char* what;
    int result;
  };
  // The calls run while this table is being built, in row order, so all the refusals have happened
  // before the first result is checked.
  const Case cases[] = {
      {"clip at 44,100 Hz", gba_mod_audio_register_pcm_s16_mono(samples, 4, 44100)},
      {"clip of no samples", gba_mod_audio_register_pcm_s16_mono(samples, 0, 65536)},
      {"clip without samples", gba_mod_audio_register_pcm_s16_mono(nullptr, 4, 65536)},
      {"enable slot 0", gba_mod_audio_set_enabled(0, 1)},
      {"enable slot 65", gba_mod_audio_set_enabled(65, 1)},
      {"play slot 0", gba_mod_audio_play(0, 100, 0)},
      {"play slot 65", gba_mod_audio_play(65, 100, 0)},
      {"play a clip never enabled", gba_mod_audio_play(never_enabled, 100, 0)},
      {"enable with token 0", gba_mod_audio_stream_set_enabled(0, 1)},
      {"play a stream not enabled", gba_mod_audio_stream_play(token, 100)},
      {"stop with a wrong token", gba_mod_audio_stream_stop(token + 1)},
      {"native gain 101", gba_mod_audio_stream_set_native_gain_percent(token, 101)},
      {"native gain with a wrong token", gba_mod_audio_stream_set_native_gain_percent(token ^ 1, 100)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, 0) << c.what;
  EXPECT_EQ(gba_mod_audio_stream_register_s16_mono(pull_nothing, nullptr), 0u) << "outside an activation";
  engine::begin_stream_activation();
  EXPECT_EQ(gba_mod_audio_stream_register_s16_mono(nullptr, nullptr), 0u) << "without a pull function";
  engine::end_stream_activation();

  // The one voice still plays at full gain and the game stays at 50 %.
  std::vector<std::int16_t> block = {-3, 10};
  // The game at 50 % gives -3 * 50 / 100 = -1 and 5; adding the voice's 100 gives 99 and 105.
  gba_mod_audio_mix_stereo_at_rate(block.data(), 1, 65536);
  EXPECT_EQ(block, (std::vector<std::int16_t>{99, 105}));
}

TEST_F(ModAudio, ANinthPlayTakesVoiceZeroAndATenthVoiceOne) {
  // Clip i is the constant 2^i, so the sum tells which voices play.
  int slots[10];
  // The clips loop, so a one-sample clip keeps contributing its bit to each later frame.
  for (int i = 0; i < 10; ++i) slots[i] = enabled_clip({static_cast<std::int16_t>(1 << i)});
  for (int i = 0; i < 8; ++i) ASSERT_EQ(gba_mod_audio_play(slots[i], 100, 1), 1);
  // Eight voices are playing: 1 + 2 + ... + 128 = 255. The ninth play then replaces the 1 and the
  // tenth the 2, so voices are taken over in turn rather than the play being refused.
  EXPECT_EQ(overlay_of(1, 65536)[0], 255);
  ASSERT_EQ(gba_mod_audio_play(slots[8], 100, 1), 1);
  EXPECT_EQ(overlay_of(1, 65536)[0], 255 - 1 + 256);
  ASSERT_EQ(gba_mod_audio_play(slots[9], 100, 1), 1);
  EXPECT_EQ(overlay_of(1, 65536)[0], 255 - 1 - 2 + 256 + 512);
}

TEST_F(ModAudio, VoicesPlayTheirClipOnceOrLoopAndStopWithTheirSlot) {
  const int once = enabled_clip({5, 6, 7});
  ASSERT_EQ(gba_mod_audio_play(once, 100, 0), 1);
  // The voice ends after the third sample, and the rest of the block stays silent.
  EXPECT_EQ(overlay_of(5, 65536), (std::vector<int>{5, 6, 7, 0, 0}));

  const int looped = enabled_clip({1, 2, 3});
  ASSERT_EQ(gba_mod_audio_play(looped, 100, 1), 1);
  EXPECT_EQ(overlay_of(7, 65536), (std::vector<int>{1, 2, 3, 1, 2, 3, 1}));
  // Disabling the clip frees its voice: enabling it again does not resume.
  ASSERT_EQ(gba_mod_audio_set_enabled(looped, 0), 1);
  ASSERT_EQ(gba_mod_audio_set_enabled(looped, 1), 1);
  EXPECT_EQ(overlay_of(3, 65536), (std::vector<int>{0, 0, 0}));

  ASSERT_EQ(gba_mod_audio_play(looped, 100, 1), 1);
  gba_mod_audio_stop(looped);
  EXPECT_EQ(overlay_of(3, 65536), (std::vector<int>{0, 0, 0}));
}

TEST_F(ModAudio, VoiceGainIsClampedAndTruncatesTowardZero) {
  const int slot = enabled_clip({-3, 3});
  struct Case {
    int gain;
    std::vector<int> heard;
  };
  // Gains are limited to 0 to 200 %: 250 doubles the sample and -10 mutes it. At 133 %, -3 * 133 /
  // 100 is -3.99, which truncates to -3, and 50 % turns -1.5 into -1.
  const Case cases[] = {{50, {-1, 1}}, {250, {-6, 6}}, {-10, {0, 0}}, {133, {-3, 3}}};
  for (const Case& c : cases) {
    ASSERT_EQ(gba_mod_audio_play(slot, c.gain, 0), 1);
    // Two frames use up the whole clip, so no voice is left over for the next row.
    EXPECT_EQ(overlay_of(2, 65536), c.heard) << "gain " << c.gain;
  }
}

// A pull function that fills every sample it is asked for with 7 and
// reports `count + delta` of them (or -1).
struct Pull {
  // Added to the requested count to make the reported one; ignored when negative is set.
  int delta = 0;
  bool negative = false;
  int calls = 0;
};

int pull_sevens(void* user, std::int16_t* samples, std::uint32_t count) {
  auto* p = static_cast<Pull*>(user);
  ++p->calls;
  // The whole buffer is filled whatever is reported, so samples beyond the reported count would be
  // heard if the mixer used them.
  for (std::uint32_t i = 0; i < count; ++i) samples[i] = 7;
  return p->negative ? -1 : static_cast<int>(count) + p->delta;
}

TEST_F(ModAudio, APullThatReportsTooManyOrNegativeSamplesAddsNothingAndStopsTheStream) {
  struct Case {
    const char* what;
    Pull pull;
    int added;  // frames of the first block that get the stream's samples
    bool playing_after;
  };
  const Case cases[] = {
      {"n", {0, false}, 100, true},
      {"n - 10", {-10, false}, 90, false},
      {"n + 1", {1, false}, 0, false},
      {"-1", {0, true}, 0, false},
  };
  // Each row is copied, so the call counter starts at zero. The copy dies with the iteration;
  // SetUp then drops the old stream before another mix could use its pointer.
  for (Case c : cases) {
    SetUp();
    const std::uint64_t token = register_stream(pull_sevens, &c.pull);
    ASSERT_NE(token, 0u);
    ASSERT_EQ(gba_mod_audio_stream_set_enabled(token, 1), 1);
    // At 200 % each 7 is heard as 14.
    ASSERT_EQ(gba_mod_audio_stream_play(token, 200), 1);
    const std::vector<int> first = overlay_of(100, 65536);
    // A short count keeps what was reported: with n - 10, frames 0 to 89 sound and the last ten
    // are silent. A count that is too high or negative discards the whole block.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(first[i], i < c.added ? 14 : 0) << c.what << " frame " << i;
    const std::vector<int> second = overlay_of(10, 65536);
    EXPECT_EQ(second[0], c.playing_after ? 14 : 0) << c.what;
    // A stopped stream is not pulled again, so the second block leaves its counter at 1.
    EXPECT_EQ(c.pull.calls, c.playing_after ? 2 : 1) << c.what;
  }
}

TEST_F(ModAudio, TheGameIsScaledByTheNativeGainAndTheSumIsClamped) {
  // The pull function reads this through its user pointer, so each row can choose the overlay
  // value without registering a new stream.
  int pulled_value = 0;
  const std::uint64_t token = register_stream(
      [](void* user, std::int16_t* samples, std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i)
          samples[i] = static_cast<std::int16_t>(*static_cast<int*>(user));
        return static_cast<int>(count);
      },
      &pulled_value);
  ASSERT_EQ(gba_mod_audio_stream_set_enabled(token, 1), 1);
  struct Case {
    std::int16_t left, right;
    std::uint32_t native_gain;
    int overlay;
    std::int16_t out_left, out_right;
  };
  // The game is scaled first, then the overlay is added, then the sum is clamped. For 30000 at 50
  // % with 10 that is 15000 + 10 = 15010, and 30000 + 5000 exceeds 32767 and is cut to it.
  const Case cases[] = {
      {-3, 3, 50, 0, -1, 1},                   // -150 / 100 truncates to -1
      {-3, 30000, 50, 10, 9, 15010},           // one overlay value on both sides
      {30000, 0, 100, 5000, 32767, 5000},      // clamped above
      {-30000, 0, 100, -5000, -32768, -5000},  // clamped below
      {12345, -12345, 0, 0, 0, 0},             // the game muted
  };
  for (const Case& c : cases) {
    pulled_value = c.overlay;
    // The native gain stays until it is changed, so every row sets its own.
    ASSERT_EQ(gba_mod_audio_stream_set_native_gain_percent(token, c.native_gain), 1);
    ASSERT_EQ(gba_mod_audio_stream_play(token, 100), 1);
    std::int16_t frame[2] = {c.left, c.right};
    gba_mod_audio_mix_stereo_at_rate(frame, 1, 65536);
    EXPECT_EQ(frame[0], c.out_left) << c.left << " at " << c.native_gain << " % with " << c.overlay;
    EXPECT_EQ(frame[1], c.out_right) << c.right << " at " << c.native_gain << " % with " << c.overlay;
  }
}

TEST_F(ModAudio, At32768HzTwoOverlaySamplesAverageTruncatingTowardZero) {
  const int slot = enabled_clip({3, -4, 5, 8, -7, -8});
  ASSERT_EQ(gba_mod_audio_play(slot, 100, 0), 1);
  // The pairs give (3 - 4) / 2 = 0, (5 + 8) / 2 = 6 and (-7 - 8) / 2 = -7. Six samples make three
  // frames, so the fourth is silent.
  EXPECT_EQ(overlay_of(4, 32768), (std::vector<int>{0, 6, -7, 0}));
}

// The overlay sample that output frame f of a run at `rate` hears, f counted
// from the first call of the run.
int expected_at(const std::vector<std::int16_t>& clip, std::uint32_t rate, std::size_t f) {
  // The overlay runs at 65,536 Hz: half that rate averages two samples per frame, while double and
  // four times the rate hold each sample for two and four frames. The index does not wrap, so the
  // clip must be longer than the run.
  switch (rate) {
    case 32768:
      return (clip[2 * f] + clip[2 * f + 1]) / 2;
    case 131072:
      return clip[f / 2];
    case 262144:
      return clip[f / 4];
    default:
      return clip[f];
  }
}

TEST_F(ModAudio, BlocksContinueTheOverlayWithoutSkippingOrRepeatingASample) {
  struct Case {
    std::uint32_t rate;
    std::vector<std::size_t> calls;
  };
  // Several block lengths end in the middle of a held sample. At 131,072 Hz, 999 frames end on the
  // first half of sample 499; the one-frame call must repeat it, and the next call goes on with
  // sample 500.
  const Case cases[] = {
      {131072, {1000, 1000}}, {131072, {999, 1, 1001}}, {262144, {1001, 999, 3}},
      {32768, {1000, 1000}},  {32768, {513, 1}},        {65536, {1500, 700}},
  };
  const std::vector<std::int16_t> clip = ramp_clip(65536);
  // Registered once for all rows, because a slot is never given back.
  const int slot = enabled_clip(clip);
  for (const Case& c : cases) {
    // Stops the previous run and disables the clip; enabling and playing it again starts at sample
    // 0, which is what expected_at counts from.
    SetUp();
    ASSERT_EQ(gba_mod_audio_set_enabled(slot, 1), 1);
    ASSERT_EQ(gba_mod_audio_play(slot, 100, 1), 1);
    std::size_t f = 0;
    for (std::size_t frames : c.calls) {
      const std::vector<int> heard = overlay_of(frames, c.rate);
      for (std::size_t i = 0; i < frames; ++i, ++f)
        ASSERT_EQ(heard[i], expected_at(clip, c.rate, f)) << c.rate << " Hz, frame " << f;
    }
  }
}

TEST_F(ModAudio, ARateChangeUsesTheHeldAndRenderedSamplesBeforeNewOnes) {
  const std::vector<std::int16_t> clip = ramp_clip(4096);
  const int slot = enabled_clip(clip);
  ASSERT_EQ(gba_mod_audio_play(slot, 100, 1), 1);
  // Six frames at 262,144 Hz render two samples and hold the second for two
  // more frames; 65,536 Hz drops the hold and goes on from the third.
  EXPECT_EQ(overlay_of(6, 262144), (std::vector<int>{0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(overlay_of(3, 65536), (std::vector<int>{2, 3, 4}));
  std::vector<std::int16_t> mono(3, 0);
  // Each sample lasts two frames here, so three frames play 5 twice and 6 once, leaving half of
  // the 6 unused.
  gba_mod_audio_mix_at_rate(mono.data(), 3, 131072);
  EXPECT_EQ(mono, (std::vector<std::int16_t>{5, 5, 6}));
  // This call takes no rate and runs at 65,536 Hz, so the rest of the held 6 is dropped and 7, 8
  // and 9 follow. The buffer was not cleared, so they add to the values already in it.
  gba_mod_audio_mix(mono.data(), 3);
  EXPECT_EQ(mono, (std::vector<std::int16_t>{5 + 7, 5 + 8, 6 + 9}));
}

TEST_F(ModAudio, StreamTokensLiveWithinTheirActivationGeneration) {
  engine::begin_stream_activation();
  const std::uint64_t token = gba_mod_audio_stream_register_s16_mono(pull_nothing, nullptr);
  EXPECT_GT(token, 0xFFFFu);
  EXPECT_EQ(gba_mod_audio_stream_register_s16_mono(pull_nothing, nullptr), token) << "same activation";
  engine::begin_stream_activation();  // nested: the same generation
  EXPECT_EQ(gba_mod_audio_stream_register_s16_mono(pull_nothing, nullptr), token);
  engine::end_stream_activation();
  engine::end_stream_activation();
  // The surplus end must not unbalance the nesting: the next begin still has to open a new
  // activation.
  engine::end_stream_activation();  // one too many changes nothing

  engine::begin_stream_activation();
  // The same pull function is refused here: until a reset, the token belongs to the activation
  // that created it.
  EXPECT_EQ(gba_mod_audio_stream_register_s16_mono(pull_nothing, nullptr), 0u) << "a later activation";
  engine::end_stream_activation();
  EXPECT_EQ(gba_mod_audio_stream_stop(token), 1) << "the token itself still holds";

  const std::uint32_t generation = gba_mod_audio_reset();
  // Each reset moves the generation on by one, even with no stream registered.
  EXPECT_EQ(gba_mod_audio_reset(), generation + 1);
  EXPECT_EQ(gba_mod_audio_stream_stop(token), 0) << "a reset retires the token";
  // After the reset, a new activation can register again and gets a different token.
  const std::uint64_t next = register_stream(pull_nothing);
  EXPECT_NE(next, 0u);
  EXPECT_NE(next, token);
}

// Random draws handed out from a script; an empty script is a failing source.
std::deque<std::uint32_t> g_draws;

bool scripted_draw(std::uint32_t* out) {
  // Returning false tells the engine that no random number could be had.
  if (g_draws.empty()) return false;
  *out = g_draws.front();
  g_draws.pop_front();
  return true;
}

TEST_F(ModAudio, TokensAreAboveFFFFAndNeverTheCurrentOrARetiredOne) {
  engine::set_random_source(scripted_draw);
  struct Case {
    const char* what;
    std::vector<std::uint32_t> draws;
    std::uint64_t token;
  };
  // A token takes two draws, so 64 zeros are 32 attempts. The pair added after them would make a
  // valid token, so a result of 0 shows that the engine gave up before reaching it.
  std::vector<std::uint32_t> small(64, 0);  // 32 draws of value 0
  small.push_back(1);
  small.push_back(0);
  // The first draw is the high half: 1 then 2 gives 0x100000002. In the second row 0xFFFF is still
  // too small and 0x10000 is the lowest value accepted. The third row draws the first row's token
  // again, which must still be remembered although another one was retired in between.
  const Case cases[] = {
      {"first draw", {1, 2}, 0x100000002u},
      {"too small, then big enough", {0, 0xFFFF, 0, 0x10000}, 0x10000},
      {"the retired first token, then another", {1, 2, 3, 4}, 0x300000004u},
      {"32 rejected attempts", small, 0},
      {"a failing source", {}, 0},
  };
  for (const Case& c : cases) {
    // Replaces the whole script, including draws that the previous row left unused.
    g_draws.assign(c.draws.begin(), c.draws.end());
    EXPECT_EQ(register_stream(pull_nothing), c.token) << c.what;
    // Also needed so that the next row's registration is accepted, since a later activation gets
    // no token before a reset.
    gba_mod_audio_reset();  // retires the token, if any
  }
}

TEST_F(ModAudio, AStateLoadStopsTheSoundAndRestoresTheGameButKeepsClipsAndStream) {
  const int slot = enabled_clip({40});
  int pulled = 0;
  // This pull function counts its calls and reports a full block without writing a sample.
  const std::uint64_t token = register_stream(
      [](void* user, std::int16_t*, std::uint32_t count) {
        ++*static_cast<int*>(user);
        return static_cast<int>(count);
      },
      &pulled);
  ASSERT_EQ(gba_mod_audio_stream_set_enabled(token, 1), 1);
  ASSERT_EQ(gba_mod_audio_stream_play(token, 100), 1);
  ASSERT_EQ(gba_mod_audio_stream_set_native_gain_percent(token, 50), 1);
  ASSERT_EQ(gba_mod_audio_play(slot, 100, 1), 1);

  // Stopping everything keeps the game's volume where the stream put it.
  gba_mod_audio_stop_all();
  std::int16_t frame[2] = {100, 100};
  gba_mod_audio_mix_stereo_at_rate(frame, 1, 65536);
  // 100 at 50 % with no overlay on top; the pull count of 0 confirms that the stream was stopped
  // too.
  EXPECT_EQ(frame[0], 50);
  EXPECT_EQ(pulled, 0);

  ASSERT_EQ(gba_mod_audio_play(slot, 100, 1), 1);
  ASSERT_EQ(gba_mod_audio_stream_play(token, 100), 1);
  gba_mod_audio_on_savestate_load();
  frame[0] = frame[1] = 100;
  gba_mod_audio_mix_stereo_at_rate(frame, 1, 65536);
  // Unlike stopping everything, a state load also puts the game back to full volume.
  EXPECT_EQ(frame[0], 100);
  EXPECT_EQ(pulled, 0);
  // The clip is still enabled and the token still valid.
  EXPECT_EQ(gba_mod_audio_play(slot, 100, 1), 1);
  EXPECT_EQ(gba_mod_audio_stream_play(token, 100), 1);
  // The stream plays along here but its pull function writes nothing, so 40 is right only if the
  // buffer handed to it holds zeros.
  EXPECT_EQ(overlay_of(1, 65536)[0], 40);
  EXPECT_EQ(pulled, 1);
}

TEST_F(ModAudio, AResetDisablesEveryClipButKeepsItsSamples) {
  const int slot = enabled_clip({9});
  ASSERT_EQ(gba_mod_audio_play(slot, 100, 1), 1);
  gba_mod_audio_reset();
  // The looping voice is gone as well, not just barred from starting again.
  EXPECT_EQ(overlay_of(1, 65536)[0], 0);
  // Refused until the clip is enabled again; the slot number stays valid, so no new registration
  // is needed.
  EXPECT_EQ(gba_mod_audio_play(slot, 100, 1), 0);
  ASSERT_EQ(gba_mod_audio_set_enabled(slot, 1), 1);
  ASSERT_EQ(gba_mod_audio_play(slot, 100, 1), 1);
  EXPECT_EQ(overlay_of(1, 65536)[0], 9);
}

TEST_F(ModAudio, SixtyFourClipsFillEverySlotAndTheNextIsRefused) {
  // Slots are never freed, so filling them happens in a child process.
  korvane::test::in_child("KORVANE_MOD_AUDIO_TEST_UNUSED", nullptr, [] {
    const std::int16_t sample = 1;
    int first = 0;
    int last = 0;
    // 64 attempts are enough even when no slot is taken. If clips are already registered, the loop
    // ends early at the first refusal.
    for (int i = 0; i < 64; ++i) {
      const int slot = gba_mod_audio_register_pcm_s16_mono(&sample, 1, 65536);
      if (slot == 0) break;
      if (first == 0) first = slot;
      last = slot;
    }
    EXPECT_EQ(gba_mod_audio_register_pcm_s16_mono(&sample, 1, 65536), 0);
    // Slots are handed out in rising order, so the last success is slot 64 however many were taken
    // before; the first is merely required to exist.
    EXPECT_EQ(last, 64);
    EXPECT_GE(first, 1);
  });
}

}  // namespace
