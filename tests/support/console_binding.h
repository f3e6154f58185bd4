// Binding a console in tests that set up the runtime's globals piecemeal
// (registers, timing, hooks) before or without a console: the console takes
// the globals' execution state as its own record first, so binding it
// changes nothing a test has already set.
#pragma once

#include "runtime/console.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_state.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/translated_interface.h"

namespace korvane::test {

inline void bind_keeping_globals(Console& console) {
  if (console.bound()) return;
  runtime_store_bound();
  ConsoleExecution& e = console.execution();
  runtime_capture_arm_context(e.arm);
  e.arm.irq_continuations.clear();
  runtime_capture_timing_context(e.timing);
  e.pipeline = g_interp_pipeline;
  e.idle = g_runtime_idle;
  e.program = runtime_selected_native_program();
  e.diagnostics = {g_runtime_trace_enabled, g_runtime_insn_trace, g_runtime_break_pc};
  runtime_bind(console);
}

// A console for tests that run no machine of their own.
inline Console& scratch_console() {
  static Console console;
  return console;
}

// Puts `context` into the runtime the way a machine switch does: the bound
// console (the scratch console when none is) takes it as its record and is
// bound again. A context no run could have left throws
// std::invalid_argument with the runtime's execution state unchanged.
inline void load_arm_context(const RuntimeArmContext& context) {
  Console* console = runtime_bound_console();
  if (console == nullptr) {
    console = &scratch_console();
  } else {
    runtime_unbind();
  }
  console->execution().arm = context;
  runtime_bind(*console);
}

}  // namespace korvane::test
