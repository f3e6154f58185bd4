// The rewind history: whole machine states captured every few frames, kept
// for the span the launch record asks for, and stepped back through one
// second at a time.
//
// A point is a complete state container in memory, so the history is
// bounded: it keeps one second more than the requested span, rounded up to
// whole capture intervals, plus one point. A launch record that asks for no
// rewind gets a history that never captures, and every rewind request is
// then answered that the history is not ready.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "persist/snapshot.h"

namespace korvane {

struct RewindPoint {
  std::uint64_t frame = 0;          // the frame counter when the point was captured
  std::vector<std::uint8_t> bytes;  // a complete state container
};

// How far back a rewind goes: a second of frames.
inline constexpr std::uint64_t kRewindStepFrames = 60;

class RewindHistory {
 public:
  enum class StepBack { kNotReady, kFailed, kLoaded };

  // `seconds` 0 keeps nothing; an interval of 0 counts as 1.
  RewindHistory(std::uint32_t seconds, std::uint32_t interval);

  std::uint64_t interval() const { return interval_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t next_capture_frame() const { return next_capture_; }
  const std::deque<RewindPoint>& points() const { return points_; }

  // The first capture comes at `frame` (the frame loop's first frame, or
  // the frame a slot load brought back, together with clearing the points).
  void start(std::uint64_t frame) { next_capture_ = frame; }
  void clear(std::uint64_t next_capture_frame);

  // Captures the machine when a capture is due and the history keeps points,
  // dropping the oldest beyond the capacity. A failed capture is reported
  // and only skipped; either way the next one is due an interval later.
  void capture(std::uint64_t frame, const debug::SnapshotContext& ctx);

  // Loads the newest point at least a second before `frame`. On success the
  // points after it are dropped (it stays the newest) and the next capture is
  // due an interval after the loaded frame; the resets that follow the load
  // are the caller's. `error` gets the loader's reason on kFailed.
  StepBack step_back(std::uint64_t frame, const debug::SnapshotContext& ctx, std::string* error);

 private:
  std::uint64_t interval_;
  std::uint64_t capacity_;
  std::uint64_t next_capture_ = 0;
  std::deque<RewindPoint> points_;
};

}  // namespace korvane
