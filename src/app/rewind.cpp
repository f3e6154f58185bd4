#include "app/rewind.h"

#include <cstddef>
#include <cstdio>

#include "gba/video/gba_ppu.h"

namespace korvane {

RewindHistory::RewindHistory(std::uint32_t seconds, std::uint32_t interval)
    : interval_(interval == 0 ? 1 : interval),
      capacity_(seconds == 0 ? 0
                             : (static_cast<std::uint64_t>(seconds) * 60 + interval_ - 1) / interval_ + 1) {}

void RewindHistory::clear(std::uint64_t next_capture_frame) {
  points_.clear();
  next_capture_ = next_capture_frame;
}

void RewindHistory::capture(std::uint64_t frame, const debug::SnapshotContext& ctx) {
  if (capacity_ == 0 || frame < next_capture_) return;
  RewindPoint point;
  point.frame = frame;
  std::string error;
  if (debug::save_state_bytes(&point.bytes, ctx, &error)) {
    points_.push_back(std::move(point));
    while (points_.size() > capacity_) points_.pop_front();
  } else {
    std::fprintf(stderr, "[korvane:runtime] rewind capture failed: %s\n", error.c_str());
    std::fflush(stderr);
  }
  next_capture_ = frame + interval_;
}

RewindHistory::StepBack RewindHistory::step_back(std::uint64_t frame, const debug::SnapshotContext& ctx,
                                                 std::string* error) {
  const std::uint64_t target = frame < kRewindStepFrames ? 0 : frame - kRewindStepFrames;
  std::size_t found = points_.size();
  for (std::size_t i = points_.size(); i-- > 0;) {
    if (points_[i].frame <= target) {
      found = i;
      break;
    }
  }
  if (found == points_.size()) return StepBack::kNotReady;
  const RewindPoint& point = points_[found];
  if (!debug::load_state_bytes(point.bytes.data(), point.bytes.size(), ctx, error)) return StepBack::kFailed;
  points_.erase(points_.begin() + static_cast<std::ptrdiff_t>(found) + 1, points_.end());
  next_capture_ = ctx.ppu->frames + interval_;
  return StepBack::kLoaded;
}

}  // namespace korvane
