// Shared set-up of the tests of the call-return mirror, the processor modes,
// interrupts and execution contexts: dispatch and exception state as at
// start-up before and after every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bound_machine.h"
#include "dispatch_test_env.h"
#include "exception_fixture.h"

namespace korvane::test {

class ExceptionFixture : public testing::Test {
 protected:
  void SetUp() override {
    reset_dispatch_state(false);
    reset_exception_state();
  }
  void TearDown() override {
    reset_dispatch_state(true);
    reset_exception_state();
  }
};

inline std::vector<uint32_t> call_stack() {
  const uint32_t* data = runtime_call_stack_data();
  return std::vector<uint32_t>(data, data + runtime_call_stack_depth());
}

// The "call" events among the recorded trace events, oldest first.
inline std::vector<RuntimeTraceEntry> call_events() {
  std::vector<RuntimeTraceEntry> out;
  for (const RuntimeTraceEntry& e : trace_events())
    if (e.kind == kTraceCall) out.push_back(e);
  return out;
}

inline std::vector<HostFn> ran_fns() {
  std::vector<HostFn> out;
  for (const HostRun& r : host_runs()) out.push_back(r.fn);
  return out;
}

inline size_t runs_of(HostFn fn) {
  size_t n = 0;
  for (const HostRun& r : host_runs()) n += r.fn == fn;
  return n;
}

}  // namespace korvane::test
