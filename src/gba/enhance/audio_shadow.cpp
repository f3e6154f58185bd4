#include "gba/enhance/audio_shadow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace gba {

namespace {

// Envelope follower step per slot.
constexpr float kEnvelopeRate = 0.0075f;
// Below this mean envelope the FIFOs are taken as silent: nothing to compare.
constexpr double kSilence = 0.002;
constexpr double kFlatVariance = 1e-10;
constexpr double kFlatWindow = 1e-12;
// The hardware window starts this many entries in; the reference window may
// start up to as many entries earlier, in steps of two.
constexpr std::size_t kMaxLag = 56;
constexpr std::size_t kWindow = ShadowSelfCheck::kEntries - kMaxLag;

constexpr std::uint32_t kStrikesToRevert = 3;
constexpr std::uint32_t kMaxNeeded = 16;
constexpr std::uint32_t kLastCalibrationOffer = 5;

double mean_of(const std::vector<float>& v) {
  double sum = 0.0;
  for (float x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

// The correlation of the hardware window with the reference window starting
// at `lag`; false when either window is flat.
bool window_correlation(const std::vector<float>& hw, const std::vector<float>& ref, std::size_t lag,
                        double& out) {
  double mx = 0.0;
  double my = 0.0;
  for (std::size_t k = 0; k < kWindow; ++k) {
    mx += hw[kMaxLag + k];
    my += ref[lag + k];
  }
  mx /= static_cast<double>(kWindow);
  my /= static_cast<double>(kWindow);
  double sxx = 0.0;
  double syy = 0.0;
  double sxy = 0.0;
  for (std::size_t k = 0; k < kWindow; ++k) {
    const double dx = hw[kMaxLag + k] - mx;
    const double dy = ref[lag + k] - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  if (!(sxx > kFlatWindow && syy > kFlatWindow)) return false;
  out = sxy / std::sqrt(sxx * syy);
  return true;
}

}  // namespace

ShadowSelfCheck::ShadowSelfCheck() {
  // Reserved once so that no evaluation second ever allocates.
  hist_a.reserve(kEntries);
  hist_b.reserve(kEntries);
  hist_ref_right.reserve(kEntries);
  hist_ref_left.reserve(kEntries);
}

bool ShadowSelfCheck::push(float hw_a, float hw_b, float ref_right, float ref_left, float& corr,
                           float& ratio) {
  const float in[4] = {hw_a, hw_b, ref_right, ref_left};
  for (int i = 0; i < 4; ++i) envelope[i] = envelope[i] + (std::fabs(in[i]) - envelope[i]) * kEnvelopeRate;
  if (++decimate < kDecimation) return false;
  decimate = 0;
  hist_a.push_back(envelope[0]);
  hist_b.push_back(envelope[1]);
  hist_ref_right.push_back(envelope[2]);
  hist_ref_left.push_back(envelope[3]);
  if (hist_a.size() < kEntries) return false;

  // clear() keeps the capacity.
  auto start_over = [this] {
    hist_a.clear();
    hist_b.clear();
    hist_ref_right.clear();
    hist_ref_left.clear();
  };
  const double ma = mean_of(hist_a);
  const double mb = mean_of(hist_b);
  const double mr = mean_of(hist_ref_right);
  const double ml = mean_of(hist_ref_left);
  const double hw = (ma + mb) * 0.5;
  if (hw < kSilence) {
    start_over();
    return false;
  }
  const float level = static_cast<float>(((ml + mr) * 0.5) / hw);

  double var = 0.0;
  for (std::size_t i = 0; i < kEntries; ++i) {
    const double da = hist_a[i] - ma;
    const double db = hist_b[i] - mb;
    var += da * da + db * db;
  }
  var /= static_cast<double>(kEntries);

  float best = 0.0f;
  if (var <= kFlatVariance) {
    // Flat hardware envelopes have nothing to line up; the level decides.
    best = 1.0f;
  } else {
    bool any = false;
    for (std::size_t lag = kMaxLag + 2; lag >= 2;) {
      lag -= 2;
      double sum = 0.0;
      int pairs = 0;
      double c = 0.0;
      if (window_correlation(hist_a, hist_ref_right, lag, c)) {
        sum += c;
        ++pairs;
      }
      if (window_correlation(hist_b, hist_ref_left, lag, c)) {
        sum += c;
        ++pairs;
      }
      if (pairs == 0) continue;
      const float value = static_cast<float>(sum / pairs);
      if (!any || value > best) best = value;
      any = true;
    }
  }
  corr = best;
  ratio = level;
  start_over();
  return true;
}

ShadowVerdict ShadowVerifier::judge(float hw_a, float hw_b, float ref_right, float ref_left) {
  float corr = 0.0f;
  float ratio = 0.0f;
  if (!check.push(hw_a, hw_b, ref_right, ref_left, corr, ratio)) return kShadowNoVerdict;
  return judge_evaluation(corr, ratio);
}

ShadowVerdict ShadowVerifier::judge_evaluation(float corr, float ratio) {
  last_corr = corr;
  last_ratio = ratio;
  const bool may_calibrate = cal_count <= kLastCalibrationOffer;
  if (!calibrated && corr >= 0.7f) {
    // Well correlated but not yet calibrated: a level that is off by a
    // steady factor is the driver's mixing volume, which calibration takes
    // out; only a level beyond any plausible volume is a mismatch.
    if (ratio < 0.85f) {
      if (ratio < 0.2f) return disagree(false);
      if (may_calibrate) return calibrate(ratio);
      return ratio >= 0.55f ? agree() : disagree(false);
    }
    if (ratio <= 1.15f) return agree();
    if (ratio > 5.0f) return disagree(false);
    if (may_calibrate) return calibrate(ratio);
    return ratio <= 1.6f ? agree() : disagree(false);
  }
  const bool level_matches = ratio >= 0.55f && ratio <= 1.6f;
  if (corr >= 0.5f) return level_matches ? agree() : disagree(false);
  // Low correlation: the flag tells the re-mix whether the level matched.
  return disagree(level_matches);
}

ShadowVerdict ShadowVerifier::agree() {
  if (live) {
    if (strikes > 0) --strikes;
  } else if (++good >= needed) {
    live = true;
    strikes = 0;
  }
  low_corr = false;
  return kShadowAgree;
}

ShadowVerdict ShadowVerifier::disagree(bool low_corr_flag) {
  if (!live) {
    good = 0;
  } else if (++strikes >= kStrikesToRevert) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)",
                  static_cast<double>(last_corr), static_cast<double>(last_ratio));
    revert(text);
  }
  low_corr = low_corr_flag;
  return kShadowDisagree;
}

ShadowVerdict ShadowVerifier::calibrate(float ratio) {
  cal_ratios[cal_count % 3] = ratio;
  ++cal_count;
  if (cal_count < 3) return kShadowNoVerdict;
  const float mean = (cal_ratios[0] + cal_ratios[1] + cal_ratios[2]) / 3.0f;
  // Only a steady level is taken: three offers within 10 % of their mean.
  for (float r : cal_ratios) {
    if (!(std::fabs(r / mean - 1.0f) < 0.1f)) return kShadowNoVerdict;
  }
  level_gain = std::clamp(level_gain / mean, 0.25f, 4.0f);
  calibrated = true;
  strikes = 0;
  return kShadowNoVerdict;
}

void ShadowVerifier::pause(const std::string& text) { revert(text); }

void ShadowVerifier::revert(std::string text) {
  message = std::move(text);
  needed = std::min(needed * 2, kMaxNeeded);
  live = false;
  strikes = 0;
  good = 0;
  ++reverts;
}

}  // namespace gba
