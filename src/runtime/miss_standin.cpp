// Stand-in for the miss path and the interpreter bridge; see miss_standin.h.
#include "runtime/miss_standin.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/runtime_iface.h"
#include "runtime/runtime_miss.h"
#include "runtime/runtime_trace.h"

namespace {

constexpr uint32_t kFlagT = 1u << 5;
constexpr uint32_t kFatalTraceDepth = 96;

std::vector<korvane::MissStandinCall>& calls() {
  static std::vector<korvane::MissStandinCall> list;
  return list;
}

void (*g_force_step_action)() = nullptr;

}  // namespace

extern "C" {

uint32_t g_force_interp = 0;

void runtime_force_interp_step(void) {
  calls().push_back(
      {korvane::MissStandinCall::Kind::ForceInterpStep, g_cpu.R[15], (g_cpu.cpsr & kFlagT) ? 1u : 0u});
  if (g_force_step_action != nullptr) g_force_step_action();
}

int runtime_dispatch_miss(uint32_t pc) {
  calls().push_back({korvane::MissStandinCall::Kind::DispatchMiss, pc, (g_cpu.cpsr & kFlagT) ? 1u : 0u});
  return 0;
}

int runtime_bridge_interpret(uint32_t pc, uint32_t thumb, uint32_t, uint64_t) {
  calls().push_back({korvane::MissStandinCall::Kind::BridgeInterpret, pc, thumb & 0xFF});
  return 0;
}

void runtime_unimplemented_op(const char* what, uint32_t pc) {
  std::fprintf(stderr,
               "runtime_arm: unimplemented op %s at pc=0x%08X (a CODEGEN gap, not a dispatch miss — NOT "
               "self-healed). Add the lowering in src/armv4t/arm_codegen.\n",
               what ? what : "(null)", pc);
  std::fflush(stderr);
  runtime_trace_dump_recent(kFatalTraceDepth);
  std::abort();
}

}  // extern "C"

namespace korvane {

const std::vector<MissStandinCall>& miss_standin_calls() { return calls(); }

void miss_standin_clear() {
  calls().clear();
  g_force_step_action = nullptr;
}

void miss_standin_set_force_step_action(void (*action)()) { g_force_step_action = action; }

}  // namespace korvane
