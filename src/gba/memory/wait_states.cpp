#include "gba/memory/wait_states.h"

#include <algorithm>

namespace gba {

GbaBus* g_wait_table_owner = nullptr;

void waits_reset(RuntimeWaitTable& t) { t = kWaitsPowerOn; }

void waits_apply_waitcnt(RuntimeWaitTable& t, std::uint16_t waitcnt) { detail::decode_waitcnt(t, waitcnt); }

bool waits_apply_memctl(RuntimeWaitTable& t, std::uint32_t memctl) {
  const unsigned w = 15 - ((memctl >> 24) & 0xF);
  if (w == 0) return false;
  detail::set_page(t, 0x02, w, w, 2 * w + 1, 2 * w + 1);
  return true;
}

int waits_access_cycles(const RuntimeWaitTable& t, std::uint32_t address, std::uint8_t width,
                        bool sequential) {
  if (address > 0x0FFFFFFF) return 1;
  const unsigned page = address >> 24;
  // The save memory has an 8-bit bus: every access is one byte wide and never
  // sequential.
  if (page >= 0x0E) return t.n16[page] + 1;
  if (width == 4) return (sequential ? t.s32[page] : t.n32[page]) + 1;
  return (sequential ? t.s16[page] : t.n16[page]) + 1;
}

int waits_code(const RuntimeWaitTable& t, std::uint32_t address, bool thumb, bool sequential) {
  if (address > 0x0FFFFFFF) return 0;
  const unsigned page = address >> 24;
  if (thumb) return sequential ? t.s16[page] : t.n16[page];
  return sequential ? t.s32[page] : t.n32[page];
}

int waits_prefetch_stall(RuntimeWaitTable& t, int cycles, std::uint32_t pc, bool thumb) {
  const unsigned page = pc >> 24;
  if (page < 0x08 || page > 0x0D || t.prefetch_enabled == 0) return cycles;

  const std::uint32_t next_fetch = pc + (thumb ? 4u : 8u);
  const std::uint32_t ahead = t.prefetch_head - next_fetch;
  // A head behind the next fetch, or further ahead than the eight halfwords
  // the buffer holds, means the buffer was flushed since.
  int buffered = 0;
  int room = 8;
  if (ahead <= 15) {
    buffered = static_cast<int>(ahead / 2);
    room = 8 - buffered;
  }

  const int s = t.s16[page];
  const int n = t.n16[page];
  int fetched = 8;
  for (int count = 1; count <= 7; ++count) {
    if (cycles <= count * s + 1 || room <= count) {
      fetched = count;
      break;
    }
  }
  t.prefetch_head = next_fetch + 2u * static_cast<std::uint32_t>(buffered + fetched - 1);

  const int hidden = fetched * s + 1;
  // The buffer makes the next opcode fetch a 1-cycle read of the buffer, no
  // less: the instruction's own data and internal cycles are not hidden.
  return std::max(std::max(cycles, hidden) - hidden - (n - s), cycles - n);
}

}  // namespace gba
