// How regularly frames reach the screen, measured by the host window.
//
// `PresentCadence` (only with KORVANE_PRESENT_CADENCE) times every present:
// how long the renderer's present blocked and the gap since the previous
// one, with the compositor's refresh count where the system has one. It
// prints a summary every 360 presents and can dump the last 16,384 samples
// as CSV. `SessionHealth` is always on: it counts frames, late frames (gap
// above 25 ms) and hitches (above 100 ms) and the audio the output bridge had
// to invent or drop, and prints one line when the window closes or the
// application goes to the background.
//
// Gaps are counted one present late, so the gap that ends in an exit or a
// suspension is reported apart and never counted as a hitch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// The clock of the diagnostics: a counter and its ticks per second. SDL's
// performance counter unless a test installs its own; null restores it.
void set_diagnostics_clock(uint64_t (*counter)(), uint64_t (*frequency)());
uint64_t diagnostics_counter();
uint64_t diagnostics_frequency();

struct PresentCadenceSample {
  uint64_t counter = 0;  // at the start of the present
  uint64_t refresh = 0;  // compositor refresh count, 0 when not available
  uint32_t block_us = 0;
  uint32_t gap_us = 0;  // since the previous present's start; 0 for the first
  uint8_t fullscreen = 0;
};

class PresentCadence {
 public:
  static constexpr uint64_t kRing = 16384;
  static constexpr uint64_t kSummaryEvery = 360;

  // Allocates the ring; the cadence is enabled from here on.
  void setup(uint64_t frequency, std::string dump_path);
  bool enabled() const { return enabled_; }
  uint64_t count() const { return count_; }
  const std::string& dump_path() const { return dump_path_; }

  // One present from counter t0 to t1; `refresh` is the compositor's count
  // (0 when not available). Prints the summary every 360 presents.
  void record(uint64_t t0, uint64_t t1, bool fullscreen, uint64_t refresh);
  // Writes the kept samples to the dump path; reports a path it cannot write.
  void dump() const;

  // The element of rank floor((n - 1) * q) of `values` in ascending order, by
  // selection (reorders `values`); 0 when empty.
  static uint32_t summarize(std::vector<uint32_t>& values, double q);

 private:
  void print_summary();
  uint32_t to_us(uint64_t ticks) const;

  bool enabled_ = false;
  std::vector<PresentCadenceSample> ring_;
  uint64_t count_ = 0;
  uint64_t frequency_ = 0;
  uint64_t previous_start_ = 0;
  bool has_previous_ = false;
  std::string dump_path_;
  // Scratch of the summary, sized once at setup.
  std::vector<uint32_t> blocks_;
  std::vector<uint32_t> gaps_;
};

// What the health line needs of the audio bridge.
struct AudioLossReading {
  uint64_t dry = 0;      // output frames filled without input
  uint64_t dropped = 0;  // input frames dropped on a full ring
};

class SessionHealth {
 public:
  static constexpr uint64_t kLateUs = 25000;
  static constexpr uint64_t kHitchUs = 100000;
  static constexpr uint64_t kLongestGapUs = 1999999;
  static constexpr uint32_t kHitchLines = 20;

  // Bookkeeping of one present that draws a picture, at counter `now`.
  // `audio` is null when there is no usable bridge.
  void note_present(uint64_t now, uint64_t frequency, const AudioLossReading* audio);
  // The totals; out_rate and in_rate convert the audio frames to ms (0 when
  // there is no usable bridge).
  void log(const char* reason, double out_rate, double in_rate);
  // The next present starts afresh: a suspension is never a gap.
  void forget_last_present() { has_last_ = false; }

  uint64_t frames() const { return frames_; }

 private:
  uint64_t frames_ = 0;
  uint64_t late_frames_ = 0;
  uint64_t hitches_ = 0;
  uint64_t max_gap_us_ = 0;
  uint64_t last_present_ = 0;
  bool has_last_ = false;
  uint64_t first_present_ = 0;
  bool has_first_ = false;
  uint32_t hitch_lines_ = 0;
  uint64_t pending_gap_us_ = 0;  // 0: none
  uint64_t pending_frame_ = 0;
  uint64_t pending_counter_ = 0;
  uint64_t frequency_ = 0;
  AudioLossReading previous_audio_;
  uint64_t dry_total_ = 0;
  uint64_t dropped_total_ = 0;
};

}  // namespace korvane
