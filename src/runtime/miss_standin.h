// A record of what reached the last stages of dispatch: every dispatch
// miss, forced step and bridge run, so tests can drive dispatch and the
// interrupt path to those stages and see what reached them. Tests may hold
// the bridge: it then records the call and returns 0 at once, leaving the
// guest state alone. Nothing is recorded before the first
// miss_standin_clear(), which only tests call, so the program keeps no
// record at all.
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
// Also forgets the forced-step action, holds the bridge and starts the
// record.
void miss_standin_clear();
// Tests only: back to the program's own state, with no record, no action
// and the bridge let through, so forced steps take the program's path.
void miss_standin_stop();
// Tests only: whether bridge runs stop after being recorded.
void miss_standin_hold_bridge(bool hold);
// Tests only: an action that a forced step runs in place of the
// interpreter, standing for the instruction it would run; null (the
// default) lets the interpreter run.
void miss_standin_set_force_step_action(void (*action)());

// Called by the miss path: note the call; the forced step's returns true
// when a test action ran in place of the interpreter.
void miss_standin_observe_dispatch_miss(uint32_t pc);
// Called by the bridge: true when a test holds it.
bool miss_standin_observe_bridge(uint32_t pc, uint32_t thumb);
bool miss_standin_observe_force_step();
// True while the forced step's observation does nothing: no record kept
// and no action installed, which is always so outside tests.
bool miss_standin_idle();

}  // namespace korvane
