// The power-on wait table and the WAITCNT decoding it is built from. The
// runtime interface owns `g_runtime_waits`, which translated code reads and
// which must hold these values from program start, before any machine
// exists; the machine core decodes later WAITCNT writes with the same code.
// Everything here is constexpr, so the global is constant-initialised.
#pragma once

#include <cstdint>

#include "base/memory_map.h"
#include "runtime_iface/runtime_wait_table.h"

namespace korvane {

// First-access waits, indexed by a two-bit WAITCNT field.
inline constexpr std::uint8_t kRomN[4] = {4, 3, 2, 8};
// Second-access waits: two per wait state, indexed by wait state x 2 + the
// one-bit WAITCNT field.
inline constexpr std::uint8_t kRomS[6] = {2, 1, 4, 1, 8, 1};

namespace wait_detail {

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
  for (unsigned page = base::page_of(base::kSave.begin); page <= base::page_of(base::kSave.end - 1); ++page)
    set_page(t, page, sram, sram, 2 * sram + 1, 2 * sram + 1);
  // The three wait-state windows, two pages each.
  constexpr base::AddressRange kWindows[3] = {base::kCartridgeWaitState0, base::kCartridgeWaitState1,
                                              base::kCartridgeWaitState2};
  for (unsigned k = 0; k < 3; ++k) {
    const unsigned n = kRomN[(w >> (2 + 3 * k)) & 3];
    const unsigned s = kRomS[2 * k + ((w >> (4 + 3 * k)) & 1)];
    for (unsigned page = base::page_of(kWindows[k].begin); page <= base::page_of(kWindows[k].end - 1); ++page)
      set_page(t, page, n, s, n + s + 1, 2 * s + 1);
  }
  t.prefetch_enabled = (w >> 14) & 1;
}

constexpr RuntimeWaitTable power_on_table() {
  RuntimeWaitTable t{};
  set_page(t, base::kPageEwram, 2, 2, 5, 5);
  set_page(t, base::kPagePalette, 0, 0, 1, 1);
  set_page(t, base::kPageVram, 0, 0, 1, 1);
  // The cartridge rows are what WAITCNT = 0 decodes to.
  decode_waitcnt(t, 0);
  t.prefetch_enabled = 0;
  t.prefetch_head = 0;
  return t;
}

}  // namespace wait_detail

// The power-on values; `waits_reset` and the initialiser of
// `g_runtime_waits` both take them from here.
inline constexpr RuntimeWaitTable kWaitsPowerOn = wait_detail::power_on_table();

}  // namespace korvane
