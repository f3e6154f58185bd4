// The check that decides whether the sound-driver re-mix may be heard in
// place of the hardware FIFOs.
//
// In every re-mix slot (65,536 per guest second) the verifier is given the
// slot's two hardware FIFO samples and the re-mix's reference output, its
// model of what the driver writes into the FIFOs. It follows the loudness
// envelope of each, keeps one envelope value per 64 slots, and once per
// 1,024 kept values (one second of sound) compares the hardware envelopes
// with the reference ones: their level ratio and their best correlation over
// delays of 0 to 3,584 slots. From these verdicts it keeps a live state,
// calibrates once a level gain for the re-mix's voices, and falls back to the
// hardware mix with a message when the two drift apart; each fall back makes
// the next return to the re-mix slower.
//
// Runs on the machine thread inside the mixer. After the first second the
// histories are never reallocated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gba {

// The measuring half: four envelope followers and their decimated histories.
struct ShadowSelfCheck {
  // History entries of one evaluation, and pushes per entry.
  static constexpr std::size_t kEntries = 1024;
  static constexpr std::uint32_t kDecimation = 64;

  // Hardware A, hardware B, reference right, reference left.
  float envelope[4] = {};
  std::vector<float> hist_a;
  std::vector<float> hist_b;
  std::vector<float> hist_ref_right;
  std::vector<float> hist_ref_left;
  // Pushes since the last history entry, 0-63.
  std::uint32_t decimate = 0;

  ShadowSelfCheck();

  // Takes one slot's inputs. True when an evaluation was made, with `corr`
  // and `ratio` written; false otherwise, with both untouched.
  bool push(float hw_a, float hw_b, float ref_right, float ref_left, float& corr, float& ratio);
};

// What `ShadowVerifier::judge` says about a slot.
enum ShadowVerdict : int { kShadowNoVerdict = 0, kShadowAgree = 1, kShadowDisagree = 2 };

struct ShadowVerifier {
  ShadowSelfCheck check;
  // Net disagreements while live.
  std::uint32_t strikes = 0;
  // Gain the re-mix applies to every voice; 0.25-4.0 once calibrated.
  float level_gain = 1.0f;
  bool calibrated = false;
  // The last three level ratios offered for calibration, each at
  // `cal_count` mod 3.
  float cal_ratios[3] = {};
  std::uint32_t cal_count = 0;
  // The re-mix is heard.
  bool live = false;
  // Agreeing verdicts in a row needed to go live: 1 at start, doubled by
  // every revert up to 16.
  std::uint32_t needed = 1;
  // Agreeing verdicts in a row while not live.
  std::uint32_t good = 0;
  std::uint64_t reverts = 0;
  // The pending revert message; the re-mix moves it out after each judge.
  std::string message;
  float last_corr = 0.0f;
  float last_ratio = 0.0f;
  // The last disagreement was one of low correlation at a matching level.
  bool low_corr = false;

  // One re-mix slot: FIFO A's and FIFO B's sample bytes divided by 128, and
  // the re-mix's clamped reference outputs.
  ShadowVerdict judge(float hw_a, float hw_b, float ref_right, float ref_left);

  // Applies one evaluation's correlation and level ratio: the verdict logic
  // of `judge` once the measuring half has spoken.
  ShadowVerdict judge_evaluation(float corr, float ratio);

  // Falls back to the hardware mix with `text` as the message.
  void pause(const std::string& text);

 private:
  ShadowVerdict agree();
  ShadowVerdict disagree(bool low_corr_flag);
  ShadowVerdict calibrate(float ratio);
  void revert(std::string text);
};

}  // namespace gba
