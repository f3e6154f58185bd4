// Stand-in for the interpreter bridge and the record of miss-path calls;
// see miss_standin.h.
#include "runtime/miss_standin.h"

#include "runtime/runtime_iface.h"
#include "runtime/runtime_miss.h"

namespace {

constexpr uint32_t kFlagT = 1u << 5;

std::vector<korvane::MissStandinCall>& calls() {
  static std::vector<korvane::MissStandinCall> list;
  return list;
}

void (*g_force_step_action)() = nullptr;

uint32_t thumb_now() { return (g_cpu.cpsr & kFlagT) ? 1u : 0u; }

}  // namespace

extern "C" int runtime_bridge_interpret(uint32_t pc, uint32_t thumb, uint32_t, uint64_t) {
  calls().push_back({korvane::MissStandinCall::Kind::BridgeInterpret, pc, thumb & 0xFF});
  return 0;
}

namespace korvane {

const std::vector<MissStandinCall>& miss_standin_calls() { return calls(); }

void miss_standin_clear() {
  calls().clear();
  g_force_step_action = nullptr;
}

void miss_standin_set_force_step_action(void (*action)()) { g_force_step_action = action; }

void miss_standin_observe_dispatch_miss(uint32_t pc) {
  calls().push_back({MissStandinCall::Kind::DispatchMiss, pc, thumb_now()});
}

bool miss_standin_observe_force_step() {
  calls().push_back({MissStandinCall::Kind::ForceInterpStep, g_cpu.R[15], thumb_now()});
  if (g_force_step_action == nullptr) return false;
  g_force_step_action();
  return true;
}

}  // namespace korvane
