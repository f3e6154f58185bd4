// The miss path and the interpreter bridge are not part of this build yet.
// Their stand-in records every call and returns 0, leaving the guest state
// alone, so dispatch can be driven to its last stages and checked.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane {

struct MissStandinCall {
  enum class Kind { DispatchMiss, BridgeInterpret } kind;
  uint32_t pc;     // as passed
  uint32_t thumb;  // CPSR.T for a miss, the argument for the bridge
};

// Every call since the last clear, in order.
const std::vector<MissStandinCall>& miss_standin_calls();
void miss_standin_clear();

}  // namespace korvane
