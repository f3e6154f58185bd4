// The miss path, the interpreter bridge and the forced interpreter step are
// not part of this build yet. Their stand-in records every call and returns
// 0, leaving the guest state alone, so dispatch and the interrupt path can be
// driven to their last stages and checked. Interpreter-only mode
// (g_force_interp) is off.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane {

struct MissStandinCall {
  enum class Kind { DispatchMiss, BridgeInterpret, ForceInterpStep } kind;
  uint32_t pc;     // as passed; R15 for a forced step
  uint32_t thumb;  // CPSR.T for a miss or a step, the argument for the bridge
};

// Every call since the last clear, in order.
const std::vector<MissStandinCall>& miss_standin_calls();
// Also forgets the forced-step action.
void miss_standin_clear();
// Tests only: what a forced step does after recording itself, standing for
// the instruction the interpreter would run; null does nothing.
void miss_standin_set_force_step_action(void (*action)());

}  // namespace korvane
