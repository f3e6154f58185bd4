// The interpreter bridge is not part of this build yet: its stand-in
// records each call and returns 0 at once, leaving the guest state alone.
// The same record also notes every dispatch miss and forced step, so tests
// can drive dispatch and the interrupt path to their last stages and see
// what reached them.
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
// Tests only: an action that a forced step runs in place of the
// interpreter, standing for the instruction it would run; null (the
// default) lets the interpreter run.
void miss_standin_set_force_step_action(void (*action)());

// Called by the miss path: note the call; the forced step's returns true
// when a test action ran in place of the interpreter.
void miss_standin_observe_dispatch_miss(uint32_t pc);
bool miss_standin_observe_force_step();

}  // namespace korvane
