// The re-mix verifier: its measurements over made-up sample streams (levels,
// delays, silence, noise) and its verdict logic over sequences of
// evaluations.
#include "gba/enhance/audio_shadow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// Slots in a second, and also how many pushes one evaluation takes: two seconds of samples must
// give exactly two verdicts in the tests below.
constexpr int kSecond = 65536;

// A loudness that changes every 256 slots, defined for any slot (negative
// ones too, so a delayed copy has history from its first slot). Different
// seeds give unrelated loudness.
float loudness(std::int64_t slot, std::uint32_t seed) {
  // The shift rounds down, so slots -256 to -1 form block -1 and do not share block 0 with slots 0
  // to 255. The cast then wraps -1 to 0xFFFFFFFF, and unsigned multiplication keeps the hash
  // defined for it.
  std::uint32_t x = static_cast<std::uint32_t>(slot >> 8) * 0x9E3779B1u ^ seed * 0x85EBCA77u;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return 0.1f + 0.8f * static_cast<float>(x & 0xFFFF) / 65535.0f;
}

// A sample of that loudness with alternating sign, as a FIFO plays it.
float sample(std::int64_t slot, std::uint32_t seed) {
  return (slot & 1) != 0 ? -loudness(slot, seed) : loudness(slot, seed);
}

struct Evaluation {
  int verdicts = 0;
  float corr = 0.0f;
  float ratio = 0.0f;
};

// Feeds `seconds` seconds of hardware samples hw(slot) and reference
// samples ref(slot) to the measuring half; returns the last evaluation.
Evaluation measure(gba::ShadowSelfCheck& check, int seconds, const std::function<float(std::int64_t)>& hw,
                   const std::function<float(std::int64_t)>& ref) {
  Evaluation e;
  for (std::int64_t t = 0; t < static_cast<std::int64_t>(seconds) * kSecond; ++t) {
    const float h = hw(t);
    const float r = ref(t);
    if (check.push(h, h, r, r, e.corr, e.ratio)) ++e.verdicts;
  }
  return e;
}

TEST(ShadowVerifier, DelayedAndScaledCopiesCorrelateWithinTheSearchedDelays) {
  struct Row {
    int delay;
    float scale;
    bool correlated;
  };
  // The loudness changes every 256 slots, so 3,584 slots are 14 blocks and still inside the
  // search, while 8,192 slots are 32 blocks and outside it.
  const Row rows[] = {
      {0, 1.0f, true}, {128, 2.0f, true}, {1280, 0.21f, true}, {3584, 0.1f, true}, {8192, 1.0f, false},
  };
  for (const Row& row : rows) {
    gba::ShadowSelfCheck check;
    // Slot t of the hardware plays what the reference played at t - delay: with 1,280 the first
    // hardware slot reads slot -1,280. The hardware is the late side.
    const Evaluation e = measure(
        check, 2, [&](std::int64_t t) { return 0.5f * sample(t - row.delay, 7); },
        [&](std::int64_t t) { return row.scale * 0.5f * sample(t, 7); });
    ASSERT_EQ(e.verdicts, 2) << row.delay;
    // The ratio is reference level over hardware level, so it equals the row's scale: 0.105 over
    // 0.5 gives 0.21. It has to hold for the uncorrelated row too, as a delay does not change the
    // average level.
    EXPECT_NEAR(e.ratio, row.scale, 0.05f * row.scale) << row.delay;
    if (row.correlated) {
      EXPECT_GT(e.corr, 0.98f) << row.delay;
    } else {
      EXPECT_LT(e.corr, 0.5f) << row.delay;
    }
  }
}

// Two seeds share one loudness range, so the average levels agree while the shapes do not. This
// keeps a matching level from passing as correlation.
TEST(ShadowVerifier, UnrelatedLoudnessDoesNotCorrelate) {
  gba::ShadowSelfCheck check;
  const Evaluation e = measure(
      check, 2, [](std::int64_t t) { return 0.5f * sample(t, 1); },
      [](std::int64_t t) { return 0.5f * sample(t, 2); });
  ASSERT_EQ(e.verdicts, 2);
  EXPECT_LT(e.corr, 0.5f);
  EXPECT_NEAR(e.ratio, 1.0f, 0.1f);
}

// A constant hardware level leaves no variation to correlate with, so the checker must return a
// fixed full score instead of dividing by a variance of zero.
TEST(ShadowVerifier, FlatHardwareEnvelopesCountAsFullCorrelation) {
  gba::ShadowSelfCheck check;
  // The first second holds the followers' rise from zero; the second one is
  // flat on the hardware side while the reference still varies.
  const Evaluation e = measure(
      check, 2, [](std::int64_t t) { return (t & 1) != 0 ? 0.5f : -0.5f; },
      [](std::int64_t t) { return 0.25f * sample(t, 3); });
  ASSERT_EQ(e.verdicts, 2);
  EXPECT_EQ(e.corr, 1.0f);
}

TEST(ShadowVerifier, NearSilentSecondsGiveNoVerdictAndLeaveTheCounters) {
  gba::ShadowVerifier v;
  // A live verifier with one strike reacts to either judgement: a disagreement would raise the
  // strikes to 2, an agreement would clear them. Unchanged counters therefore show that nothing
  // was judged.
  v.live = true;
  v.strikes = 1;
  v.good = 0;
  const float* storage = v.check.hist_a.data();
  const std::size_t capacity = v.check.hist_a.capacity();
  EXPECT_GE(capacity, gba::ShadowSelfCheck::kEntries);
  // Unrelated loudness far below the silence threshold: it would disagree
  // if it were judged.
  for (std::int64_t t = 0; t < 3 * kSecond; ++t) {
    ASSERT_EQ(v.judge(0.001f * sample(t, 1), 0.001f * sample(t, 1), sample(t, 2), sample(t, 2)),
              gba::kShadowNoVerdict)
        << t;
  }
  // Three whole seconds went by, so an empty history means the silent ones were thrown away and
  // not carried into the next evaluation.
  EXPECT_TRUE(v.check.hist_a.empty());
  EXPECT_TRUE(v.live);
  EXPECT_EQ(v.strikes, 1u);
  EXPECT_EQ(v.reverts, 0u);
  EXPECT_EQ(v.last_corr, 0.0f);

  // Sound returns: a full second later the matching reference agrees, and
  // the histories never left their first storage.
  int verdicts = 0;
  for (std::int64_t t = 0; t < kSecond; ++t) {
    const float h = 0.5f * sample(t, 4);
    const gba::ShadowVerdict verdict = v.judge(h, h, h, h);
    if (verdict != gba::kShadowNoVerdict) {
      ++verdicts;
      // The second is counted from the first slot after the silence, so the one verdict falls on
      // slot 65,535. An earlier one would mean that silent slots were still counted.
      EXPECT_EQ(t, kSecond - 1);
      EXPECT_EQ(verdict, gba::kShadowAgree);
    }
  }
  EXPECT_EQ(verdicts, 1);
  EXPECT_EQ(v.strikes, 0u);
  EXPECT_EQ(v.check.hist_a.data(), storage);
  EXPECT_EQ(v.check.hist_a.capacity(), capacity);
}

// ---------------------------------------------------------------------------
// Verdicts

struct Step {
  float corr;
  float ratio;
  gba::ShadowVerdict verdict;
};

struct Outcome {
  bool live;
  std::uint32_t strikes;
  std::uint64_t reverts;
  std::uint32_t needed;
  bool calibrated;
  float level_gain;
  bool low_corr;
};

constexpr gba::ShadowVerdict kNone = gba::kShadowNoVerdict;
constexpr gba::ShadowVerdict kAgree = gba::kShadowAgree;
constexpr gba::ShadowVerdict kDisagree = gba::kShadowDisagree;

TEST(ShadowVerifier, VerdictSequencesDriveLiveStateStrikesAndCalibration) {
  struct Row {
    const char* what;
    bool start_calibrated;
    std::vector<Step> steps;
    Outcome outcome;
  };
  const Step go_live = {0.9f, 1.0f, kAgree};
  // The shapes match but the level is far too low; 0.1 counts as a mismatch at once, where 0.21 is
  // still taken as a level offer.
  const Step level_off = {0.9f, 0.1f, kDisagree};
  // kNone marks a level offer: well correlated, but off level. Three steady offers set the gain to
  // the inverse of the level, so 2.0 gives 0.5 and 0.21 would give 4.76 but stops at 4.0. Six
  // scattered offers set no gain and end the offers; the level is then judged on a wide range,
  // where 1.5 agrees and 0.5 does not.
  const Row rows[] = {
      {"one agreement makes the start state live", false, {go_live}, {true, 0, 0, 1, false, 1.0f, false}},
      {"mismatch, agree, mismatch, mismatch leave two strikes",
       false,
       {go_live, level_off, go_live, level_off, level_off},
       {true, 2, 0, 1, false, 1.0f, false}},
      {"three mismatches in a row revert",
       false,
       {go_live, level_off, level_off, level_off},
       {false, 0, 1, 2, false, 1.0f, false}},
      {"mismatches while not live only reset the run of agreements",
       false,
       {level_off, level_off, level_off, level_off},
       {false, 0, 0, 1, false, 1.0f, false}},
      {"a steady level of 2.0 calibrates the gain to 0.5",
       false,
       {{0.8f, 2.0f, kNone}, {0.8f, 2.0f, kNone}, {0.8f, 2.0f, kNone}},
       {false, 0, 0, 1, true, 0.5f, false}},
      {"a steady level of 0.21 calibrates the gain to its upper limit",
       false,
       {{0.8f, 0.21f, kNone}, {0.8f, 0.21f, kNone}, {0.8f, 0.21f, kNone}},
       {false, 0, 0, 1, true, 4.0f, false}},
      {"calibration drops the strikes",
       false,
       {go_live, level_off, level_off, {0.8f, 3.0f, kNone}, {0.8f, 3.1f, kNone}, {0.8f, 2.9f, kNone}},
       {true, 0, 0, 1, true, 1.0f / 3.0f, false}},
      {"after six scattered offers the wide range agrees",
       false,
       {{0.8f, 2.0f, kNone},
        {0.8f, 3.0f, kNone},
        {0.8f, 4.0f, kNone},
        {0.8f, 2.0f, kNone},
        {0.8f, 3.0f, kNone},
        {0.8f, 4.0f, kNone},
        {0.8f, 1.5f, kAgree}},
       {true, 0, 0, 1, false, 1.0f, false}},
      {"after six offers a level beyond the wide range is a mismatch",
       false,
       {{0.8f, 2.0f, kNone},
        {0.8f, 3.0f, kNone},
        {0.8f, 4.0f, kNone},
        {0.8f, 2.0f, kNone},
        {0.8f, 3.0f, kNone},
        {0.8f, 4.0f, kNone},
        {0.8f, 0.5f, kDisagree}},
       {false, 0, 0, 1, false, 1.0f, false}},
      {"a level above 5.0 is a mismatch, not an offer",
       false,
       {{0.9f, 5.5f, kDisagree}},
       {false, 0, 0, 1, false, 1.0f, false}},
      {"calibrated, corr 0.6 and ratio 1.7 is a mismatch",
       true,
       {{0.6f, 1.7f, kDisagree}},
       {false, 0, 0, 1, true, 1.0f, false}},
      {"calibrated, corr 0.4 and ratio 1.0 is low correlation at a matching level",
       true,
       {{0.4f, 1.0f, kDisagree}},
       {false, 0, 0, 1, true, 1.0f, true}},
      {"low correlation at a wrong level clears the flag",
       true,
       {{0.4f, 1.0f, kDisagree}, {0.4f, 2.0f, kDisagree}},
       {false, 0, 0, 1, true, 1.0f, false}},
      {"uncalibrated low correlation is judged on the narrow range",
       false,
       {{0.6f, 1.5f, kAgree}, {0.6f, 0.5f, kDisagree}},
       {true, 1, 0, 1, false, 1.0f, false}},
  };
  for (const Row& row : rows) {
    gba::ShadowVerifier v;
    // Starting calibrated rules out offers, so an off-level step is judged straight away; the gain
    // stays at its initial 1.0.
    v.calibrated = row.start_calibrated;
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      const Step& s = row.steps[i];
      EXPECT_EQ(v.judge_evaluation(s.corr, s.ratio), s.verdict) << row.what << ", step " << i;
      EXPECT_EQ(v.last_corr, s.corr);
      EXPECT_EQ(v.last_ratio, s.ratio);
    }
    const Outcome& o = row.outcome;
    EXPECT_EQ(v.live, o.live) << row.what;
    EXPECT_EQ(v.strikes, o.strikes) << row.what;
    EXPECT_EQ(v.reverts, o.reverts) << row.what;
    EXPECT_EQ(v.needed, o.needed) << row.what;
    EXPECT_EQ(v.calibrated, o.calibrated) << row.what;
    EXPECT_FLOAT_EQ(v.level_gain, o.level_gain) << row.what;
    EXPECT_EQ(v.low_corr, o.low_corr) << row.what;
  }
}

TEST(ShadowVerifier, EachRevertDoublesTheAgreementsNeededUpToSixteen) {
  gba::ShadowVerifier v;
  // needed starts at 1 and reads 2, 4, 8, 16 after the first four reverts; the fifth would make 32
  // and is held at 16.
  const std::uint32_t expected_needed[] = {2, 4, 8, 16, 16};
  for (std::uint32_t round = 0; round < 5; ++round) {
    const std::uint32_t needed = v.needed;
    // A mismatch part-way starts the run of agreements over.
    v.judge_evaluation(0.9f, 1.0f);
    // In round 0 one agreement is enough, so this mismatch hits a live verifier as a strike and
    // the next agreement clears it. In later rounds it resets the run: with 2 needed, the
    // agreement before it no longer counts.
    v.judge_evaluation(0.9f, 0.1f);
    for (std::uint32_t k = 1; k < needed; ++k) {
      v.judge_evaluation(0.9f, 1.0f);
      EXPECT_FALSE(v.live) << "round " << round;
    }
    v.judge_evaluation(0.9f, 1.0f);
    EXPECT_TRUE(v.live) << "round " << round;
    for (int k = 0; k < 3; ++k) v.judge_evaluation(0.9f, 0.1f);
    EXPECT_FALSE(v.live);
    EXPECT_EQ(v.needed, expected_needed[round]);
    EXPECT_EQ(v.reverts, round + 1);
    EXPECT_EQ(v.message,
              "shadow/canon correlation 0.90, level ratio 0.10 (driver variant or unsupported feature)");
    v.message.clear();
  }
}

TEST(ShadowVerifier, PauseRevertsWithItsOwnMessage) {
  gba::ShadowVerifier v;
  v.judge_evaluation(0.9f, 1.0f);
  ASSERT_TRUE(v.live);
  // Reverts with no strike behind it, yet it costs the same as a failed check: needed goes from 1
  // to 2 and one revert is counted.
  v.pause("menu switched the re-mix off");
  EXPECT_FALSE(v.live);
  EXPECT_EQ(v.message, "menu switched the re-mix off");
  EXPECT_EQ(v.needed, 2u);
  EXPECT_EQ(v.reverts, 1u);
}

}  // namespace
