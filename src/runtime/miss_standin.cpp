// The record of miss-path calls; see miss_standin.h.
#include "runtime/miss_standin.h"

#include "base/memory_map.h"
#include "runtime/runtime_miss.h"
#include "runtime_iface/runtime_iface.h"

namespace {

std::vector<korvane::MissStandinCall>& calls() {
  static std::vector<korvane::MissStandinCall> list;
  return list;
}

void (*g_force_step_action)() = nullptr;
bool g_hold_bridge = false;
// Off until a test clears the record: the program itself never reads it,
// and a game that bridges some function every frame would grow it for as
// long as it runs.
bool g_recording = false;

uint32_t thumb_now() { return korvane::base::cpsr_thumb(g_cpu.cpsr) ? 1u : 0u; }

}  // namespace

namespace korvane {

const std::vector<MissStandinCall>& miss_standin_calls() { return calls(); }

void miss_standin_clear() {
  calls().clear();
  g_force_step_action = nullptr;
  g_hold_bridge = true;
  g_recording = true;
}

void miss_standin_stop() {
  calls().clear();
  g_force_step_action = nullptr;
  g_hold_bridge = false;
  g_recording = false;
}

void miss_standin_hold_bridge(bool hold) { g_hold_bridge = hold; }

bool miss_standin_observe_bridge(uint32_t pc, uint32_t thumb) {
  if (g_recording) calls().push_back({MissStandinCall::Kind::BridgeInterpret, pc, thumb & 0xFF});
  return g_hold_bridge;
}

void miss_standin_set_force_step_action(void (*action)()) { g_force_step_action = action; }

void miss_standin_observe_dispatch_miss(uint32_t pc) {
  if (g_recording) calls().push_back({MissStandinCall::Kind::DispatchMiss, pc, thumb_now()});
}

bool miss_standin_idle() { return !g_recording && g_force_step_action == nullptr; }

bool miss_standin_observe_force_step() {
  if (g_recording) calls().push_back({MissStandinCall::Kind::ForceInterpStep, g_cpu.R[15], thumb_now()});
  if (g_force_step_action == nullptr) return false;
  g_force_step_action();
  return true;
}

}  // namespace korvane
