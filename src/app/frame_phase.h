// Per-frame timings of a windowed run, kept in a ring and written as CSV when
// the run ends (KORVANE_FRAME_PHASE names the file).
//
// At each frame boundary the frame work takes six steady-clock readings: t1
// after the recorder's frame end, t2 after the picture is ready, t3 after it
// was presented, t4 after the sound was pumped, t5 after the host-action step
// and t6 after pacing. A sample splits the frame into guest time (from the
// previous sample's t6 to t1) and the five host phases between the readings,
// plus the time the game thread spent compiling overlays since the previous
// sample. The ring is allocated once; once full it overwrites its oldest
// sample, so the file holds the last 16,384 frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::run_internal {

struct FramePhaseSample {
  std::uint64_t frame = 0;
  std::uint32_t guest_us = 0;
  std::uint32_t render_us = 0;
  std::uint32_t present_us = 0;
  std::uint32_t audio_us = 0;
  std::uint32_t pump_us = 0;
  std::uint32_t pacer_us = 0;
  std::uint32_t compile_us = 0;
};

class FramePhaseRing {
 public:
  static constexpr std::size_t kCapacity = 16384;

  // `compile_ns` is the game thread's compile time now: the first sample's
  // compile time is what it spent from here on.
  explicit FramePhaseRing(std::uint64_t compile_ns = 0);

  // One sample from the readings (nanoseconds of the steady clock) and the
  // game thread's total compile time; a phase that is not positive counts
  // as 0, and the first sample has no guest time.
  void record(std::uint64_t frame, std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint64_t t4,
              std::uint64_t t5, std::uint64_t t6, std::uint64_t compile_ns);

  // The same with the overlay loader's reading of the compile time.
  void record(std::uint64_t frame, std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint64_t t4,
              std::uint64_t t5, std::uint64_t t6);

  std::uint64_t count() const { return count_; }
  // The kept samples, oldest first.
  std::vector<FramePhaseSample> samples() const;

  // Writes the CSV and reports "[frame-phase] dumped N frames -> path" on
  // standard error. Nothing is written or printed when no sample exists or
  // the file cannot be opened.
  void write_csv(const std::string& path) const;

 private:
  std::vector<FramePhaseSample> ring_;
  std::uint64_t count_ = 0;
  std::uint64_t previous_t6_ = 0;
  std::uint64_t previous_compile_ns_ = 0;
};

}  // namespace korvane::run_internal
