// Binding a console in tests that set up the runtime's globals piecemeal
// (registers, timing, hooks) before or without a console: the console takes
// the globals' execution state as its own record first, so binding it
// changes nothing a test has already set.
#pragma once

#include "runtime/console.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_state.h"

namespace korvane::test {

inline void bind_keeping_globals(Console& console) {
  if (console.bound()) return;
  ConsoleExecution& e = console.execution();
  runtime_capture_execution(e);
  e.arm.irq_continuations.clear();
  e.idle = g_runtime_idle;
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
