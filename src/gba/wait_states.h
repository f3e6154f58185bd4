// Wait states: how many cycles each memory takes, per 16-MiB page.
//
// WAITCNT (I/O 0x204) sets the cartridge speeds: the SRAM wait in bits 0-1,
// the first and second access of ROM wait states 0, 1 and 2 in bits 2-10
// (pages [0x08, 0x0A), [0x0A, 0x0C), [0x0C, 0x0E)), and the GamePak prefetch
// buffer in bit 14. The internal memory control register (I/O 0x800) sets
// the EWRAM wait in bits 24-27 as 15 minus the wait. Everything else has a
// fixed speed.
//
// The table is a flat record so translated code can read one entry with one
// load; the active machine lends its values to `g_runtime_waits`. The
// power-on table is a compile-time constant so that the global holds it from
// program start, before any machine exists.
#pragma once

#include <cstdint>

#include "runtime/runtime_wait_table.h"

namespace gba {

class GbaBus;

// First-access waits, indexed by a two-bit WAITCNT field.
inline constexpr std::uint8_t kRomN[4] = {4, 3, 2, 8};
// Second-access waits: two per wait state, indexed by wait state x 2 + the
// one-bit WAITCNT field.
inline constexpr std::uint8_t kRomS[6] = {2, 1, 4, 1, 8, 1};

namespace detail {

constexpr void set_page(RuntimeWaitTable& t, unsigned page, unsigned n16, unsigned s16, unsigned n32,
                        unsigned s32) {
  t.n16[page] = static_cast<std::uint8_t>(n16);
  t.s16[page] = static_cast<std::uint8_t>(s16);
  t.n32[page] = static_cast<std::uint8_t>(n32);
  t.s32[page] = static_cast<std::uint8_t>(s32);
}

// Pages 0x08-0x0F and `prefetch_enabled` from a WAITCNT value.
constexpr void decode_waitcnt(RuntimeWaitTable& t, std::uint16_t w) {
  const unsigned sram = kRomN[w & 3];
  set_page(t, 0x0E, sram, sram, 2 * sram + 1, 2 * sram + 1);
  set_page(t, 0x0F, sram, sram, 2 * sram + 1, 2 * sram + 1);
  for (unsigned k = 0; k < 3; ++k) {
    const unsigned n = kRomN[(w >> (2 + 3 * k)) & 3];
    const unsigned s = kRomS[2 * k + ((w >> (4 + 3 * k)) & 1)];
    set_page(t, 0x08 + 2 * k, n, s, n + s + 1, 2 * s + 1);
    set_page(t, 0x09 + 2 * k, n, s, n + s + 1, 2 * s + 1);
  }
  t.prefetch_enabled = (w >> 14) & 1;
}

constexpr RuntimeWaitTable power_on_table() {
  RuntimeWaitTable t{};
  set_page(t, 0x02, 2, 2, 5, 5);
  set_page(t, 0x05, 0, 0, 1, 1);
  set_page(t, 0x06, 0, 0, 1, 1);
  // The cartridge rows are what WAITCNT = 0 decodes to.
  decode_waitcnt(t, 0);
  t.prefetch_enabled = 0;
  t.prefetch_head = 0;
  return t;
}

}  // namespace detail

// The power-on values; `waits_reset` and the initialiser of
// `g_runtime_waits` both take them from here.
inline constexpr RuntimeWaitTable kWaitsPowerOn = detail::power_on_table();

// The bus whose values `g_runtime_waits` holds, or null.
extern GbaBus* g_wait_table_owner;

void waits_reset(RuntimeWaitTable& t);
// Rewrites pages 0x08-0x0F and `prefetch_enabled`; bits 11-13 and 15 are
// ignored, pages 0x00-0x07 and `prefetch_head` are left alone.
void waits_apply_waitcnt(RuntimeWaitTable& t, std::uint16_t waitcnt);
// Rewrites the EWRAM page; false, with no change, when the wait field reads
// 15 (a wait of 0).
bool waits_apply_memctl(RuntimeWaitTable& t, std::uint32_t memctl);
// Total cycles of one data access of `width` bytes.
int waits_access_cycles(const RuntimeWaitTable& t, std::uint32_t address, std::uint8_t width,
                        bool sequential);
// Wait cycles, without the base cycle, of an instruction fetch.
int waits_code(const RuntimeWaitTable& t, std::uint32_t address, bool thumb, bool sequential);
// The cycles to charge for a data access of `cycles` made while running from
// cartridge ROM, with the prefetch buffer fetching meanwhile; callers add
// result - cycles. Moves `prefetch_head`.
int waits_prefetch_stall(RuntimeWaitTable& t, int cycles, std::uint32_t pc, bool thumb);

}  // namespace gba
