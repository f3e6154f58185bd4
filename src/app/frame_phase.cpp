#include "app/frame_phase.h"

#include <algorithm>
#include <cstdio>

#include "runtime/overlay_loader.h"

namespace korvane::run_internal {

namespace {

// Microseconds from a to b; 0 when b is not later than a, and at most what a
// sample field holds (a run held for over an hour stays at the maximum
// rather than wrapping round to a small figure).
std::uint32_t micros_between(std::uint64_t a, std::uint64_t b) {
  if (b <= a) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>((b - a) / 1000, 0xFFFFFFFFu));
}

}  // namespace

FramePhaseRing::FramePhaseRing(std::uint64_t compile_ns)
    : ring_(kCapacity), previous_compile_ns_(compile_ns) {}

void FramePhaseRing::record(std::uint64_t frame, std::uint64_t t1, std::uint64_t t2, std::uint64_t t3,
                            std::uint64_t t4, std::uint64_t t5, std::uint64_t t6, std::uint64_t compile_ns) {
  FramePhaseSample& s = ring_[count_ % kCapacity];
  s.frame = frame;
  s.guest_us = count_ == 0 ? 0 : micros_between(previous_t6_, t1);
  s.render_us = micros_between(t1, t2);
  s.present_us = micros_between(t2, t3);
  s.audio_us = micros_between(t3, t4);
  s.pump_us = micros_between(t4, t5);
  s.pacer_us = micros_between(t5, t6);
  s.compile_us = micros_between(previous_compile_ns_, compile_ns);
  previous_t6_ = t6;
  previous_compile_ns_ = compile_ns;
  ++count_;
}

void FramePhaseRing::record(std::uint64_t frame, std::uint64_t t1, std::uint64_t t2, std::uint64_t t3,
                            std::uint64_t t4, std::uint64_t t5, std::uint64_t t6) {
  record(frame, t1, t2, t3, t4, t5, t6, overlay_game_thread_compile_ns());
}

std::vector<FramePhaseSample> FramePhaseRing::samples() const {
  const std::uint64_t kept = std::min<std::uint64_t>(count_, kCapacity);
  std::vector<FramePhaseSample> out;
  out.reserve(kept);
  for (std::uint64_t i = count_ - kept; i < count_; ++i) out.push_back(ring_[i % kCapacity]);
  return out;
}

void FramePhaseRing::write_csv(const std::string& path) const {
  if (count_ == 0) return;
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return;
  std::fputs("frame,guest_us,render_us,present_us,audio_us,pump_us,pacer_us,compile_us\n", out);
  const std::vector<FramePhaseSample> rows = samples();
  for (const FramePhaseSample& s : rows) {
    std::fprintf(out, "%llu,%u,%u,%u,%u,%u,%u,%u\n", static_cast<unsigned long long>(s.frame), s.guest_us,
                 s.render_us, s.present_us, s.audio_us, s.pump_us, s.pacer_us, s.compile_us);
  }
  std::fclose(out);
  std::fprintf(stderr, "[frame-phase] dumped %llu frames -> %s\n",
               static_cast<unsigned long long>(rows.size()), path.c_str());
}

}  // namespace korvane::run_internal
