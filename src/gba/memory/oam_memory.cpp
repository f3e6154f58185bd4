#include "gba/memory/oam_memory.h"

#include <atomic>

namespace gba {

std::uint64_t OamMemory::next_stamp() {
  // Relaxed is enough: a stamp only has to differ from every other one, and
  // a memory is read and drawn by one thread at a time.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace gba
