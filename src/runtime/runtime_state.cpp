#include "runtime/runtime_state.h"

#include "runtime/runtime_idle.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/runtime_iface.h"

namespace korvane {

// The plain groups are constant-initialised, so they hold their start values
// before any code of the program runs. The hook and idle groups hold library
// types that may be constructed at start-up instead; nothing touches them
// before main.
constinit RuntimeTimingState g_runtime_timing{};
constinit RuntimeSessionState g_runtime_session{};
RuntimeHookState g_runtime_hooks{};
constinit RuntimeYieldState g_runtime_yield{};
RuntimeIdleState g_runtime_idle{};

RuntimeStateGroups runtime_capture_state_groups() {
  return RuntimeStateGroups{g_runtime_timing, g_runtime_session, g_runtime_hooks, g_runtime_yield,
                            g_runtime_idle};
}

void runtime_restore_state_groups(const RuntimeStateGroups& groups) {
  g_runtime_timing = groups.timing;
  g_runtime_session = groups.session;
  g_runtime_hooks = groups.hooks;
  g_runtime_yield = groups.yield;
  g_runtime_idle = groups.idle;
}

void runtime_reset_state() {
  runtime_timing_reset_for_tests();
  runtime_yield_reset_for_tests();
  idle_reset_for_tests();
  g_runtime_hooks = {};
}

}  // namespace korvane
