#include "gba/scheduler.h"

#include <algorithm>

namespace gba {

void Scheduler::schedule_in(EventSource source, std::uint32_t distance) {
  at_[static_cast<std::uint32_t>(source)] = distance == kNoEvent ? kNever : now_ + distance;
  find_next();
}

std::uint32_t Scheduler::due() const {
  std::uint32_t bits = 0;
  for (std::uint32_t i = 0; i < kEventSources; ++i) {
    if (at_[i] <= now_) bits |= 1u << i;
  }
  return bits;
}

void Scheduler::reset() {
  now_ = 0;
  at_.fill(kNever);
  next_ = kNever;
}

void Scheduler::find_next() { next_ = *std::min_element(at_.begin(), at_.end()); }

}  // namespace gba
