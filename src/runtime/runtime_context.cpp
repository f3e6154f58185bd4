#include "runtime/runtime_context.h"

#include "runtime/runtime_iface.h"

namespace korvane {

namespace detail {

constinit RuntimeArmContext* g_resumable_context = nullptr;
constinit bool g_return_yield = false;
constinit bool g_dispatch_suspended = false;
constinit uint32_t g_suspended_pc = 0;

}  // namespace detail

void runtime_set_resumable_context(RuntimeArmContext* context) {
  detail::g_return_yield = false;
  detail::g_dispatch_suspended = false;
  detail::g_resumable_context = context;
}

bool runtime_has_resumable_context() { return detail::g_resumable_context != nullptr; }

void runtime_set_return_yield(bool value) {
  detail::g_dispatch_suspended = false;
  detail::g_return_yield = value;
}

bool runtime_suspend_dispatch() {
  if (!detail::g_return_yield) throw RuntimeDispatchYield{};
  detail::g_dispatch_suspended = true;
  detail::g_suspended_pc = g_cpu.R[15];
  return true;
}

bool runtime_dispatch_suspended() {
  if (!detail::g_dispatch_suspended) return false;
  g_cpu.R[15] = detail::g_suspended_pc;
  return true;
}

}  // namespace korvane
