/*
 * Measures how evenly frames reach the screen and reports it on standard error. PresentCadence
 * turns the start and end ticks of a present into a sample in a ring, prints a summary each time
 * kSummaryEvery more samples have arrived, and can write the samples still held to a CSV file.
 * SessionHealth keeps running totals of late frames, hitches and lost audio, which its log prints.
 * Both convert ticks with the frequency their caller hands them, so the ticks must come from that
 * same clock. setup has to run before record or dump, because it allocates the ring they index.
 */
#include "host/present_diagnostics.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/platform.h"

namespace korvane {
namespace {

uint64_t sdl_counter() { return SDL_GetPerformanceCounter(); }
uint64_t sdl_frequency() { return SDL_GetPerformanceFrequency(); }

uint64_t (*g_counter)() = sdl_counter;
uint64_t (*g_frequency)() = sdl_frequency;

// Ticks to microseconds without overflow; 0 with a zero frequency.
uint64_t ticks_to_us(uint64_t ticks, uint64_t frequency) {
  if (frequency == 0) return 0;
  // The product needs 128 bits: ticks times 1000000 passes 64 bits above about 1.8e13 ticks. The
  // division truncates, so 166667 ticks at 10 MHz give 16666 us.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1000000u / frequency);
}

}  // namespace

// Each pointer falls back to SDL on its own when null. Replace both together, or ticks get divided
// by the frequency of another clock.
void set_diagnostics_clock(uint64_t (*counter)(), uint64_t (*frequency)()) {
  g_counter = counter != nullptr ? counter : sdl_counter;
  g_frequency = frequency != nullptr ? frequency : sdl_frequency;
}

uint64_t diagnostics_counter() { return g_counter(); }
uint64_t diagnostics_frequency() { return g_frequency(); }

void PresentCadence::setup(uint64_t frequency, std::string dump_path) {
  enabled_ = true;
  ring_.assign(kRing, PresentCadenceSample{});
  count_ = 0;
  frequency_ = frequency;
  has_previous_ = false;
  previous_start_ = 0;
  dump_path_ = std::move(dump_path);
  // Room for a full summary window is reserved here, and clear() keeps it, so summaries don't
  // allocate between presents.
  blocks_.reserve(kSummaryEvery);
  gaps_.reserve(kSummaryEvery);
}

uint32_t PresentCadence::to_us(uint64_t ticks) const {
  // Longer spans stick at the 32-bit maximum, about 71 minutes, instead of wrapping to a small
  // value.
  return static_cast<uint32_t>(std::min<uint64_t>(ticks_to_us(ticks, frequency_), 0xFFFFFFFFu));
}

void PresentCadence::record(uint64_t t0, uint64_t t1, bool fullscreen, uint64_t refresh) {
  if (!enabled_) return;
  PresentCadenceSample s;
  s.counter = t0;
  s.refresh = refresh;
  // The ticks are unsigned, so an end before its start would wrap to a huge time; it counts as 0
  // instead.
  s.block_us = to_us(t1 >= t0 ? t1 - t0 : 0);
  // The gap runs from start to start and so includes the previous present's blocking time. The
  // first sample has no predecessor and gets 0.
  s.gap_us = has_previous_ ? to_us(t0 >= previous_start_ ? t0 - previous_start_ : 0) : 0;
  s.fullscreen = fullscreen ? 1 : 0;
  previous_start_ = t0;
  has_previous_ = true;
  ring_[count_ % kRing] = s;
  // count_ is the running total, not a ring position. It must grow before the summary, whose
  // window ends just below count_ and has to include this sample.
  ++count_;
  if (count_ % kSummaryEvery == 0) print_summary();
}

// Picks the value at rank (n - 1) * q, rounded down: for 10 values and q = 0.95 that is 8.55, so
// index 8, the second largest. It reorders the caller's vector; an empty one gives 0.
uint32_t PresentCadence::summarize(std::vector<uint32_t>& values, double q) {
  if (values.empty()) return 0;
  const auto rank = static_cast<size_t>(static_cast<double>(values.size() - 1) * q);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
  return values[rank];
}

void PresentCadence::print_summary() {
  blocks_.clear();
  gaps_.clear();
  uint64_t gap_sum = 0;
  int buckets[6] = {0, 0, 0, 0, 0, 0};
  int na = 0;
  int fullscreen = 0;
  bool chain = false;
  uint64_t previous_refresh = 0;
  // The start can't go below 0, since record calls this only at multiples of kSummaryEvery. kRing
  // must be at least kSummaryEvery, or older samples of the window would already be overwritten.
  for (uint64_t i = count_ - kSummaryEvery; i < count_; ++i) {
    const PresentCadenceSample& s = ring_[i % kRing];
    blocks_.push_back(s.block_us);
    if (s.gap_us != 0) {
      gaps_.push_back(s.gap_us);
      gap_sum += s.gap_us;
    }
    if (s.fullscreen) ++fullscreen;
    if (s.refresh == 0) {
      // A sample without a count breaks the chain of deltas.
      ++na;
      chain = false;
      continue;
    }
    if (chain) {
      const auto delta = static_cast<int64_t>(s.refresh - previous_refresh);
      // Counts 100, 101, 103 add one to bucket 1 and one to bucket 2. A count that went backward
      // shares the last bucket with steps of 5 or more.
      ++buckets[delta >= 0 && delta < 5 ? delta : 5];
    }
    previous_refresh = s.refresh;
    chain = true;
  }
  // Zero gaps are in neither the sum nor the number: three gaps of 20000 us give 3e6 / 60000 = 50
  // fps.
  const double fps =
      gap_sum != 0 ? static_cast<double>(gaps_.size()) * 1e6 / static_cast<double>(gap_sum) : 0.0;
  const uint32_t block_max = *std::max_element(blocks_.begin(), blocks_.end());
  const uint32_t block_p50 = summarize(blocks_, 0.5);
  const uint32_t block_p95 = summarize(blocks_, 0.95);
  const uint32_t gap_p50 = summarize(gaps_, 0.5);
  uint64_t unused = 0;
  double refresh_hz = 0.0;
  if (!platform::compositor_refresh(&unused, &refresh_hz)) refresh_hz = 0.0;
  std::fprintf(stderr,
               "[present-cadence] n=%llu fps=%.2f block_us p50=%u p95=%u max=%u gap_us p50=%u "
               "rdel{0:%d 1:%d 2:%d 3:%d 4:%d 5+:%d na:%d} dwm_hz=%.2f fs=%d/%d\n",
               static_cast<unsigned long long>(count_), fps, block_p50, block_p95, block_max, gap_p50,
               buckets[0], buckets[1], buckets[2], buckets[3], buckets[4], buckets[5], na, refresh_hz,
               fullscreen, static_cast<int>(kSummaryEvery));
  std::fflush(stderr);
}

void PresentCadence::dump() const {
  std::FILE* file = std::fopen(dump_path_.c_str(), "w");
  if (file == nullptr) {
    std::fprintf(stderr, "[present-cadence] cannot write %s\n", dump_path_.c_str());
    return;
  }
  const uint64_t kept = std::min(count_, kRing);
  const uint64_t first = count_ - kept;
  const uint64_t origin = ring_[first % kRing].counter;
  std::fprintf(file, "idx,t_ms,gap_us,block_us,dwm_refresh,rdelta,fullscreen\n");
  bool known = false;
  uint64_t previous_refresh = 0;
  for (uint64_t i = first; i < count_; ++i) {
    const PresentCadenceSample& s = ring_[i % kRing];
    const double t_ms = frequency_ != 0 ? static_cast<double>(s.counter - origin) * 1000.0 / frequency_ : 0.0;
    // -1 marks a row without a known step. Counts 100, 0, 103 give -1, -1, 3 here, whereas the
    // summary would count one na and no step.
    long long rdelta = -1;
    if (s.refresh != 0) {
      if (known) rdelta = static_cast<long long>(s.refresh - previous_refresh);
      // A sample without a count keeps the last known one for the next.
      previous_refresh = s.refresh;
      known = true;
    }
    std::fprintf(file, "%llu,%.3f,%u,%u,%llu,%lld,%u\n", static_cast<unsigned long long>(i), t_ms, s.gap_us,
                 s.block_us, static_cast<unsigned long long>(s.refresh), rdelta,
                 static_cast<unsigned>(s.fullscreen));
  }
  const bool failed = std::ferror(file) != 0;
  // Buffered rows may reach the disk only in fclose, so its result matters too; ferror has to be
  // asked before the stream is gone.
  if (std::fclose(file) != 0 || failed) {
    std::fprintf(stderr, "[present-cadence] cannot write %s\n", dump_path_.c_str());
    return;
  }
  std::fprintf(stderr, "[present-cadence] dumped %llu presents -> %s\n",
               static_cast<unsigned long long>(kept), dump_path_.c_str());
  std::fflush(stderr);
}

void SessionHealth::note_present(uint64_t now, uint64_t frequency, const AudioLossReading* audio) {
  frequency_ = frequency;
  // 1. The gap measured at the previous present counts now that another
  // frame followed it.
  if (pending_gap_us_ != 0) {
    const uint64_t gap = pending_gap_us_;
    pending_gap_us_ = 0;
    if (gap > kLateUs) ++late_frames_;
    if (gap > kHitchUs) {
      ++hitches_;
      // The limit applies only to the printed lines; hitches_ keeps counting past it.
      if (hitch_lines_ < kHitchLines) {
        ++hitch_lines_;
        const double into = frequency != 0 ? static_cast<double>(pending_counter_ - first_present_) /
                                                 static_cast<double>(frequency)
                                           : 0.0;
        std::fprintf(stderr, "host_window: hitch %.1f ms at frame %llu, %.1f s into the session\n",
                     gap / 1000.0, static_cast<unsigned long long>(pending_frame_), into);
        std::fflush(stderr);
      }
    }
    max_gap_us_ = std::max(max_gap_us_, gap);
  }
  // 2. This gap waits for the next present; pauses of 2 s or more are not
  // the presenter's doing and are not recorded at all.
  bool has_gap = false;
  uint64_t gap_us = 0;
  if (has_last_) {
    has_gap = true;
    gap_us = now >= last_present_ ? ticks_to_us(now - last_present_, frequency) : 0;
    if (gap_us <= kLongestGapUs) {
      pending_gap_us_ = gap_us;
      // frames_ has not been raised yet, so this is the zero-based number of the present that
      // ended the gap.
      pending_frame_ = frames_;
      pending_counter_ = now;
    }
  }
  // 3.
  if (!has_first_) {
    first_present_ = now;
    has_first_ = true;
  }
  // 4. Audio lost across a short gap is the presenter's; across a long one
  // it follows from the stall itself and is already told by the hitch.
  if (audio != nullptr) {
    if (has_gap && gap_us <= kHitchUs) {
      // The readings are running totals, so only the growth is added; a total that fell adds
      // nothing.
      if (audio->dry > previous_audio_.dry) dry_total_ += audio->dry - previous_audio_.dry;
      if (audio->dropped > previous_audio_.dropped)
        dropped_total_ += audio->dropped - previous_audio_.dropped;
    }
    // The baseline moves even when the loss was not counted, otherwise audio lost in a long stall
    // would be charged to the next short gap.
    previous_audio_ = *audio;
  }
  // 5.
  ++frames_;
  last_present_ = now;
  has_last_ = true;
}

void SessionHealth::log(const char* reason, double out_rate, double in_rate) {
  // No frame followed this gap, so it is reported apart and then cleared, staying out of the
  // hitches and the maximum.
  if (pending_gap_us_ > kHitchUs)
    std::fprintf(stderr, "host_window: %.1f ms before the last frame (%s), not counted\n",
                 pending_gap_us_ / 1000.0, reason);
  pending_gap_us_ = 0;
  // Dry audio is converted at the output rate and dropped audio at the input rate: 480 dry at
  // 48000 per second are 10 ms. A rate of 0 or less prints 0.
  const double dry_ms = out_rate > 0.0 ? static_cast<double>(dry_total_) * 1000.0 / out_rate : 0.0;
  const double dropped_ms = in_rate > 0.0 ? static_cast<double>(dropped_total_) * 1000.0 / in_rate : 0.0;
  std::fprintf(stderr,
               "host_window: session_health (%s) frames=%llu late_frames=%llu hitches=%llu max_gap_ms=%.1f "
               "audio_dry_ms=%.1f audio_dropped_ms=%.1f\n",
               reason, static_cast<unsigned long long>(frames_),
               static_cast<unsigned long long>(late_frames_), static_cast<unsigned long long>(hitches_),
               max_gap_us_ / 1000.0, dry_ms, dropped_ms);
  std::fflush(stderr);
}

}  // namespace korvane
