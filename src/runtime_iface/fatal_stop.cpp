#include "runtime_iface/fatal_stop.h"

#include <atomic>

namespace korvane {
namespace {

std::atomic<FatalStopSteps> g_steps{nullptr};
std::atomic<void*> g_context{nullptr};
std::atomic<bool> g_ran{false};

}  // namespace

void set_fatal_stop_exit_steps(FatalStopSteps steps, void* context) {
  g_steps.store(nullptr);
  g_context.store(context);
  g_steps.store(steps);
}

void run_fatal_stop_exit_steps() {
  if (g_ran.exchange(true)) return;
  const FatalStopSteps steps = g_steps.load();
  if (steps != nullptr) steps(g_context.load());
}

}  // namespace korvane
