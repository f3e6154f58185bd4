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

#include "runtime_iface/runtime_wait_power_on.h"
#include "runtime_iface/runtime_wait_table.h"

namespace gba {

class GbaBus;

using korvane::kRomN;
using korvane::kRomS;
using korvane::kWaitsPowerOn;
namespace detail = korvane::wait_detail;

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
