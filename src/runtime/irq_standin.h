// Interrupt entry is not part of this build yet. Its stand-in records every
// call and returns at once, leaving the guest state alone, so the cycle
// accounting that decides when to take an interrupt can be checked.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane {

struct IrqStandinCall {
  uint32_t return_address;
  uint32_t from_halt;  // g_runtime_irq_from_halt at the call
  uint64_t cycles;     // g_runtime_cycles at the call
};

// Every call since the last clear, in order.
const std::vector<IrqStandinCall>& irq_standin_calls();
void irq_standin_clear();

}  // namespace korvane
