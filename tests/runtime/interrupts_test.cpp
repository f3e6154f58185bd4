#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "exception_test_env.h"
#include "support/scoped_env.h"

namespace korvane::test {
namespace {

using Interrupts = ExceptionFixture;

constexpr uint32_t kIrqMode = 0x12;
constexpr uint32_t kSys = 0x1F;
constexpr uint32_t kI = 1u << 7;
constexpr uint32_t kF = 1u << 6;
constexpr uint32_t kT = 1u << 5;
constexpr uint32_t kDispstat = 0x04000004;
constexpr uint32_t kIe = 0x04000200;
constexpr uint32_t kIme = 0x04000208;

// Registers an interrupt must give back whatever the handler does to them.
constexpr uint32_t kScratch[5] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0xCCCCCCCC};

void set_scratch() {
  for (int i = 0; i < 4; ++i) g_cpu.R[i] = kScratch[i];
  g_cpu.R[12] = kScratch[4];
}

void expect_scratch() {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g_cpu.R[i], kScratch[i]) << "R" << i;
  EXPECT_EQ(g_cpu.R[12], kScratch[4]) << "R12";
}

// A machine in System mode whose game has installed the fixture's handler
// and enabled the given interrupts.
class IrqMachine {
 public:
  BoundMachine m;
  explicit IrqMachine(uint16_t enabled = 0x0001) {
    m.install_irq_handler();
    g_cpu.r13_bank[0] = 0x03007F00;
    g_cpu.R[13] = 0x03007F00;
    bus_write_u16(kIe, enabled);
    bus_write_u16(kIme, 1);
  }
};

TEST_F(Interrupts, VblankInterruptRunsTheHandlerOncePerFrameAndTheLoopGoesOn) {
  IrqMachine machine;
  bus_write_u16(kDispstat, 1u << 3);  // V-blank interrupt request
  set_scratch();
  // Frames are presented in place, so the loop is not unwound at V-blank.
  runtime_set_frame_present_hook([] { return false; });
  // The game's main loop, called as a guest function from 0x08000004, counts
  // R4 down for a bit more than three frames of its own cycles.
  constexpr uint32_t kIterations = 3 * gba::GbaPpu::kCyclesPerFrame / 4 + 1000;
  g_cpu.R[4] = kIterations;
  g_cpu.R[14] = 0x08000004;
  runtime_call_push_return(0x08000004);
  g_cpu.R[15] = kMainLoop;
  runtime_dispatch(kMainLoop);

  // The loop ran to its end and returned to its caller.
  EXPECT_EQ(g_cpu.R[15], 0x08000004u);
  EXPECT_EQ(g_cpu.R[4], 0u);
  EXPECT_EQ(runtime_call_stack_depth(), 0u);
  EXPECT_EQ(g_cpu.cpsr & 0x1F, kSys);
  EXPECT_EQ(g_cpu.R[13], 0x03007F00u);
  expect_scratch();

  ASSERT_GE(g_runtime_vblank_starts, 3u);
  EXPECT_EQ(runs_of(HostFn::IrqHandler), g_runtime_vblank_starts);
  EXPECT_EQ(runs_of(HostFn::BiosIrqVector), g_runtime_vblank_starts);
  EXPECT_EQ(runs_of(HostFn::MainLoop), 1u);
  const auto entries = irq_log();
  ASSERT_EQ(entries.size(), g_runtime_vblank_starts);
  for (const RuntimeIrqLogEntry& e : entries) {
    EXPECT_EQ(e.src, 0x0001u);
    EXPECT_TRUE(e.ret == kMainLoop || e.ret == kMainLoop + 4) << std::hex << e.ret;
  }
  EXPECT_EQ(g_irq_nest_depth, 0u);
  EXPECT_EQ(g_irq_iret_depth, 0u);
  EXPECT_EQ(runtime_call_stack_floor(), 0u);
  EXPECT_EQ(g_runtime_irq_entries, g_runtime_vblank_starts);
  EXPECT_EQ(g_runtime_irq_max_depth, 1u);
}

TEST_F(Interrupts, EntrySavesTheInterruptedStateAndEntersAtTheVector) {
  IrqMachine machine;
  machine.m.io().request_irq(0x0001);
  const uint32_t old_cpsr = 0xA0000000 | kF | kT | kSys;
  g_cpu.cpsr = old_cpsr;
  g_cpu.R[14] = 0x08000777;
  g_cpu.R[15] = 0x08000202;
  runtime_call_push_return(0x08000600);
  g_runtime_irq_from_halt = 1;
  start_trace();
  runtime_irq(0x08000202);

  ASSERT_EQ(runs_of(HostFn::BiosIrqVector), 1u);
  const ArmCpuState& seen = host_runs()[0].cpu;
  EXPECT_EQ(seen.cpsr, 0xA0000000u | kF | kI | kIrqMode);
  EXPECT_EQ(seen.R[14], 0x08000206u);
  EXPECT_EQ(seen.R[15], kIrqVector);
  EXPECT_EQ(seen.R[13], kIrqStackTop);
  EXPECT_EQ(seen.spsr_bank[2], old_cpsr);
  EXPECT_EQ(seen.r13_bank[0], 0x03007F00u);

  const auto events = trace_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, kTraceIrq);
  EXPECT_EQ(events[0].pc, 0x08000202u);
  EXPECT_EQ(events[0].addr, 0x0001u);
  EXPECT_EQ(events[0].value, old_cpsr);
  EXPECT_EQ(events[0].aux, 1u);
  const auto entries = irq_log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].from_halt, 1u);
  EXPECT_EQ(entries[0].cpsr, old_cpsr);

  // The handler's return matched the vector's call above the floor, not the
  // interrupted code's entry below it, and everything came back.
  EXPECT_EQ(call_stack(), std::vector<uint32_t>{0x08000600});
  EXPECT_EQ(g_cpu.cpsr, old_cpsr);
  EXPECT_EQ(g_cpu.R[15], 0x08000202u);
  EXPECT_EQ(g_cpu.R[14], 0x08000777u);
  EXPECT_EQ(machine.m.io().if_reg(), 0u);
}

TEST_F(Interrupts, NestedInterruptKeepsTheIrqBanksButSavesSpsrAndLr) {
  IrqMachine machine;
  // Inside a handler that re-enabled interrupts.
  runtime_msr_cpsr(kIrqMode, 0x1);
  g_cpu.R[13] = 0x03007F80;
  g_cpu.R[14] = 0x08000999;
  g_cpu.spsr_bank[2] = kSys;
  g_cpu.R[15] = 0x08000420;
  g_irq_nest_depth = 1;
  set_scratch();
  runtime_irq(0x08000420);

  ASSERT_EQ(runs_of(HostFn::BiosIrqVector), 1u);
  const ArmCpuState& seen = host_runs()[0].cpu;
  EXPECT_EQ(seen.R[13], 0x03007F80u);  // no bank switch
  EXPECT_EQ(seen.R[14], 0x08000424u);
  EXPECT_EQ(seen.spsr_bank[2], kIrqMode);
  EXPECT_EQ(seen.cpsr, kI | kIrqMode);
  EXPECT_EQ(g_runtime_irq_max_depth, 2u);

  // Back in the outer handler: its stack, its depth, its registers; its own
  // SPSR was the price of re-enabling interrupts, as on the console.
  EXPECT_EQ(g_cpu.cpsr, kIrqMode);
  EXPECT_EQ(g_cpu.R[13], 0x03007F80u);
  EXPECT_EQ(g_cpu.R[15], 0x08000420u);
  EXPECT_EQ(g_irq_nest_depth, 1u);
  EXPECT_EQ(g_irq_iret_depth, 0u);
  expect_scratch();
}

TEST_F(Interrupts, InterpreterStepsRunTheHandlerWhereTheInterpreterOwnsTheCode) {
  struct Case {
    const char* what;
    bool interpreter_only;
  };
  for (const Case& c : {Case{"interpreter-only mode", true}, Case{"hook claims the vector", false}}) {
    SCOPED_TRACE(c.what);
    IrqMachine machine;
    g_cpu.R[15] = 0x08000100;
    g_force_interp = c.interpreter_only ? 1 : 0;
    static std::vector<std::pair<uint32_t, bool>> asked;
    asked.clear();
    g_runtime_force_interp_hook = [](uint32_t pc, bool thumb) {
      asked.emplace_back(pc, thumb);
      return asked.size() == 1;
    };
    // The interpreted instruction stands for the whole handler: it returns.
    miss_standin_set_force_step_action([] {
      if (g_force_interp) g_force_interp = 0;
      runtime_exception_return(g_cpu.R[14] - 4);
    });
    set_scratch();
    runtime_irq(0x08000100);

    const auto steps = calls_of(MissStandinCall::Kind::ForceInterpStep);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].pc, kIrqVector);
    EXPECT_EQ(steps[0].thumb, 0u);
    EXPECT_TRUE(host_runs().empty());
    if (c.interpreter_only) {
      EXPECT_TRUE(asked.empty());
    } else {
      EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, bool>>{{kIrqVector, false}}));
    }
    EXPECT_EQ(g_cpu.R[15], 0x08000100u);
    EXPECT_EQ(g_cpu.cpsr, kSys);
    expect_scratch();
    g_runtime_force_interp_hook = nullptr;
  }
}

TEST_F(Interrupts, ReturnThatUnmasksAPendingInterruptTakesItBeforeTheNextInstruction) {
  // A software interrupt (Halt, say) returns while a request waits: the
  // handler runs at once, interrupting the instruction at the return address,
  // as the processor and the reference interpreter do. A return to a state
  // that keeps interrupts masked leaves the request waiting.
  struct Case {
    const char* what;
    uint32_t spsr;
    uint32_t handler_runs;
  };
  for (const Case& c : {Case{"unmasked", kSys, 1}, Case{"still masked", kSys | kI, 0}}) {
    SCOPED_TRACE(c.what);
    IrqMachine machine;
    machine.m.io().request_irq(0x0001);
    runtime_msr_cpsr(0x13 | kI, 0x1);
    g_cpu.spsr_bank[3] = c.spsr;
    const size_t runs_before = runs_of(HostFn::BiosIrqVector);
    const size_t log_before = irq_log().size();
    runtime_exception_return(0x080002C0);

    ASSERT_EQ(runs_of(HostFn::BiosIrqVector) - runs_before, c.handler_runs);
    if (c.handler_runs != 0) {
      ASSERT_EQ(irq_log().size(), log_before + 1);
      EXPECT_EQ(irq_log().back().ret, 0x080002C0u);
      EXPECT_EQ(irq_log().back().from_halt, 0u);
      const auto vector = std::find_if(host_runs().rbegin(), host_runs().rend(),
                                       [](const HostRun& r) { return r.fn == HostFn::BiosIrqVector; });
      ASSERT_NE(vector, host_runs().rend());
      EXPECT_EQ(vector->cpu.R[14], 0x080002C4u);
    }
    EXPECT_EQ(g_cpu.R[15], 0x080002C0u);
    EXPECT_EQ(g_cpu.cpsr, c.spsr);
    EXPECT_EQ(g_irq_nest_depth, 0u);
  }
}

TEST_F(Interrupts, HandlerLeftByAnExceptionPutsBackTheFloorAndDepths) {
  IrqMachine machine;
  runtime_call_push_return(0x08000600);
  runtime_call_push_return(0x08000700);
  g_irq_iret_depth = 0;
  // A hook inside the handler fails (an observer of the handler's address,
  // standing for any host failure under guest code).
  g_runtime_observed_pcs[0] = kIrqHandler;
  g_runtime_observed_pc_count = 1;
  g_runtime_dispatch_observer = [](uint32_t, bool) { throw std::runtime_error("observer failed"); };
  EXPECT_THROW(runtime_irq(0x08000100), std::runtime_error);

  EXPECT_EQ(runtime_call_stack_floor(), 0u);
  EXPECT_EQ(g_irq_nest_depth, 0u);
  EXPECT_EQ(g_irq_iret_depth, 0u);
  // Returns of the interrupted code still match.
  EXPECT_TRUE(runtime_call_should_return(0x08000700));
}

TEST_F(Interrupts, DepthGateStopsAtTheConfiguredNesting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv env{{"KORVANE_ABORT_ON_IRQ_DEPTH", "1"}};
  EXPECT_EXIT(
      {
        IrqMachine machine;
        g_cpu.cpsr = kSys;
        runtime_irq(0x08000100);
      },
      testing::KilledBySignal(SIGABRT),
      "^runtime_irq: nesting depth 1 reached \\(entries=1\\) ret=0x08000100 cpsr=0x0000001F\n"
      "runtime_trace: last 0 event\\(s\\)");
}

TEST_F(Interrupts, DepthGateLetsShallowerNestingRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv env{{"KORVANE_ABORT_ON_IRQ_DEPTH", "2"}};
  EXPECT_EXIT(
      {
        IrqMachine machine;
        runtime_irq(0x08000100);
        std::exit(g_runtime_irq_entries == 1 && g_irq_nest_depth == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The console finishes a handler however long it runs: one still running
// after 4,000,000 dispatches is reported once and runs on to its return.
TEST_F(Interrupts, LongHandlerIsReportedAndRunsToItsReturn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        IrqMachine machine;
        machine.m.install_irq_handler(kLongHandler);
        g_cpu.cpsr = kSys;
        g_cpu.R[4] = 4'000'100;
        runtime_irq(0x08000100);
        const bool returned = g_irq_nest_depth == 0 && g_cpu.R[4] == 0 && g_cpu.R[15] == 0x08000100 &&
                              (g_cpu.cpsr & 0x1F) == kSys;
        std::exit(returned ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "^\\[hang-watchdog\\] interrupt handler at depth 1 still running after 4000000 dispatches "
      "\\(R15=0x080018C0, cpsr=0x00000092\\)\n$");
}

}  // namespace
}  // namespace korvane::test
