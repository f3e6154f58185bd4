#include "gba/scheduler.h"

namespace gba {

void Scheduler::reset() {
  now_ = 0;
  at_.fill(kNever);
  next_ = kNever;
}

}  // namespace gba
