// The interpreter bridge: runs guest code that has no translated function
// through the reference interpreter until translated code can carry on
// (the pending return, an outer pending return, the end of an interrupt
// handler, or at top level any address with a translated entry).
// runtime_bridge_interpret itself is declared with the miss path.
#pragma once

#include <cstdint>

#include "runtime/runtime_miss.h"

// One control transfer met during a run, kept in a ring of the last 32.
struct BridgeTransfer {
  uint32_t from;  // the instruction after which control moved
  uint32_t to;    // the program counter afterwards
  uint64_t insn;  // instructions interpreted by then, this one included
  char kind;      // 'C' call, 'B' other transfer, 'S' software interrupt, 'I' interrupt
};

extern "C" {
// Deepest shadow call depth of the latest run; kept for debuggers.
extern uint32_t g_bridge_max_call_depth;
}
