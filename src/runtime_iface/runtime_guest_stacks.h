// The two stacks the runtime keeps beside the register file, which start and
// stop with it: the call-return mirror (the guest return addresses that have
// a host call waiting for them) and the SWI ledger (where each software
// interrupt under way must come back to).
//
// Only their storage lives here, at the bottom of the runtime, so that
// runtime_init and runtime_shutdown can empty them; the operations on them
// belong to the engine (runtime_call_return.h, runtime_modes.h, and the
// execution contexts). Guest thread only, no locks.
#pragma once

#include <cstdint>

namespace korvane::runtime_arm {

inline constexpr uint32_t kCallReturnCapacity = 1024;
inline constexpr uint32_t kSwiLedgerCapacity = 64;

struct CallReturnStack {
  uint32_t entries[kCallReturnCapacity];  // index 0 the oldest, bit 0 always clear
  uint32_t depth;
  // Entries below the floor belong to code a running interrupt handler
  // interrupted; lookups never look below it.
  uint32_t floor;
  // The entries from the floor up to this index came from a saved state or
  // context and have no host frame waiting behind them.
  uint32_t hostless;
};

struct SwiLedger {
  // (SWI instruction address << 32) | return address, oldest first.
  uint64_t entries[kSwiLedgerCapacity];
  uint32_t depth;
};

extern CallReturnStack g_call_return;
extern SwiLedger g_swi_ledger;

}  // namespace korvane::runtime_arm
