#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "exception_test_env.h"
#include "support/console_binding.h"

namespace korvane::test {
namespace {

using ExecutionContexts = ExceptionFixture;

constexpr uint32_t kSys = 0x1F;
constexpr uint32_t kIrqMode = 0x12;
constexpr uint32_t kI = 1u << 7;

// Hooks that only need to be told apart.
bool alu_override(uint32_t, uint32_t, uint32_t*) { return false; }
bool read_override(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*) { return false; }
bool ram_hook(uint32_t, bool) { return false; }
bool force_hook(uint32_t, bool) { return false; }
void entry_hook(uint32_t) {}
int bios_hook(uint32_t, uint32_t) { return 0; }
bool session_hook(uint32_t, bool) { return false; }

// Every global a context carries, as one comparable value.
struct Globals {
  ArmCpuState cpu;
  std::vector<uint32_t> call_return;
  uint32_t floor;
  std::vector<RuntimeSwiContinuation> ledger;
  uint32_t nest, iret, resume_pc, from_halt;
  uint64_t entries;
  const void* hooks[6];
  uint8_t step_active;

  static Globals now() {
    Globals g{};
    g.cpu = g_cpu;
    g.call_return = call_stack();
    g.floor = runtime_call_stack_floor();
    runtime_capture_swi_context(g.ledger);
    g.nest = g_irq_nest_depth;
    g.iret = g_irq_iret_depth;
    g.resume_pc = g_runtime_resume_pc;
    g.from_halt = g_runtime_irq_from_halt;
    g.entries = g_runtime_irq_entries;
    g.hooks[0] = reinterpret_cast<const void*>(g_runtime_thumb_alu_imm_override);
    g.hooks[1] = reinterpret_cast<const void*>(g_runtime_bus_read_override);
    g.hooks[2] = reinterpret_cast<const void*>(g_runtime_ram_dispatch_hook);
    g.hooks[3] = reinterpret_cast<const void*>(g_runtime_force_interp_hook);
    g.hooks[4] = reinterpret_cast<const void*>(g_runtime_fn_entry_hook);
    g.hooks[5] = reinterpret_cast<const void*>(g_bios_hle_hook);
    g.step_active = g_runtime_force_interp_step_active;
    return g;
  }
  bool operator==(const Globals& o) const {
    return std::memcmp(&cpu, &o.cpu, sizeof cpu) == 0 && call_return == o.call_return && floor == o.floor &&
           ledger == o.ledger && nest == o.nest && iret == o.iret && resume_pc == o.resume_pc &&
           from_halt == o.from_halt && entries == o.entries && std::equal(hooks, hooks + 6, o.hooks) &&
           step_active == o.step_active;
  }
};

// A machine in the middle of things: a call-return stack with a floor, an
// SWI under way, an interrupt being handled and every hook installed.
void set_busy_globals() {
  g_cpu.R[0] = 0x1234;
  g_cpu.R[15] = 0x08000ABC;
  g_cpu.cpsr = kIrqMode | kI;
  const uint32_t entries[3] = {0x08000100, 0x08000200, 0x08000300};
  runtime_call_stack_restore(entries, 3);
  runtime_restore_swi_context({(uint64_t{0x08000400} << 32) | 0x08000404});
  g_irq_nest_depth = 1;
  g_irq_iret_depth = 0;
  g_runtime_resume_pc = 0x08000104;
  g_runtime_irq_from_halt = 1;
  g_runtime_irq_entries = 77;
  g_runtime_thumb_alu_imm_override = alu_override;
  g_runtime_bus_read_override = read_override;
  g_runtime_ram_dispatch_hook = ram_hook;
  g_runtime_force_interp_hook = force_hook;
  g_runtime_fn_entry_hook = entry_hook;
  g_bios_hle_hook = bios_hook;
}

void clear_hooks() {
  g_runtime_thumb_alu_imm_override = nullptr;
  g_runtime_bus_read_override = nullptr;
  g_runtime_ram_dispatch_hook = nullptr;
  g_runtime_force_interp_hook = nullptr;
  g_runtime_fn_entry_hook = nullptr;
  g_bios_hle_hook = nullptr;
}

TEST_F(ExecutionContexts, CaptureAndRestoreCarryTheWholeExecutionState) {
  set_busy_globals();
  RuntimeArmContext context;
  const RuntimeIrqContinuation continuation{{1, 2, 3, 4}, 12, 0, 2, 0};
  context.irq_continuations = {continuation};
  context.session_dispatch_hook = session_hook;
  runtime_capture_arm_context(context);
  const Globals busy = Globals::now();

  EXPECT_EQ(context.call_return, (std::vector<uint32_t>{0x08000100, 0x08000200, 0x08000300}));
  EXPECT_EQ(context.swi_ledger.size(), 1u);
  EXPECT_EQ(context.irq_entries, 77u);
  // What only a context holds is left alone.
  ASSERT_EQ(context.irq_continuations.size(), 1u);
  EXPECT_EQ(context.irq_continuations[0].call_return_depth, 2u);
  EXPECT_EQ(context.session_dispatch_hook, session_hook);

  // Another machine runs in between.
  runtime_init(nullptr);
  g_cpu = ArmCpuState{};
  g_irq_nest_depth = 0;
  g_runtime_irq_entries = 5;
  clear_hooks();
  g_runtime_force_interp_step_active = 1;

  load_arm_context(context);
  EXPECT_EQ(g_runtime_force_interp_step_active, 0);
  g_runtime_force_interp_step_active = busy.step_active;
  EXPECT_TRUE(Globals::now() == busy);
  clear_hooks();
}

TEST_F(ExecutionContexts, EmptyStacksCaptureAsEmptyAndRestoreEmpty) {
  RuntimeArmContext context;
  context.call_return = {1, 2};
  context.swi_ledger = {3};
  runtime_capture_arm_context(context);
  EXPECT_TRUE(context.call_return.empty());
  EXPECT_TRUE(context.swi_ledger.empty());

  set_busy_globals();
  load_arm_context(context);
  EXPECT_EQ(runtime_call_stack_depth(), 0u);
  std::vector<RuntimeSwiContinuation> ledger;
  runtime_capture_swi_context(ledger);
  EXPECT_TRUE(ledger.empty());
  EXPECT_EQ(g_bios_hle_hook, nullptr);
}

TEST_F(ExecutionContexts, BadContextsAreRefusedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    void (*damage)(RuntimeArmContext&);
    const char* message;
  };
  const Case cases[] = {
      {"65 SWI continuations", [](RuntimeArmContext& c) { c.swi_ledger.assign(65, 0); },
       "invalid SWI continuation depth"},
      {"1,025 call-return entries", [](RuntimeArmContext& c) { c.call_return.assign(1025, 0x08000100); },
       "invalid runtime execution context"},
      {"floor above the entries",
       [](RuntimeArmContext& c) {
         c.call_return = {0x08000100, 0x08000200};
         c.call_return_floor = 3;
       },
       "invalid runtime execution context"},
      {"nest depth without a continuation", [](RuntimeArmContext& c) { c.irq_nest_depth = 1; },
       "invalid runtime execution context"},
      {"continuation below its floor",
       [](RuntimeArmContext& c) {
         c.call_return = {0x08000100, 0x08000200};
         c.irq_nest_depth = 1;
         c.irq_continuations = {RuntimeIrqContinuation{{}, 0, 2, 1, 0}};
       },
       "invalid IRQ continuation"},
      {"continuation above the entries",
       [](RuntimeArmContext& c) {
         c.call_return = {0x08000100, 0x08000200};
         c.irq_nest_depth = 1;
         c.irq_continuations = {RuntimeIrqContinuation{{}, 0, 0, 3, 0}};
       },
       "invalid IRQ continuation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuntimeArmContext context;
    context.cpu.R[0] = 0xBAD;
    c.damage(context);
    reset_exception_state();
    set_busy_globals();
    g_runtime_force_interp_step_active = 1;
    const Globals before = Globals::now();
    try {
      load_arm_context(context);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_TRUE(Globals::now() == before);
  }
  clear_hooks();
}

TEST_F(ExecutionContexts, AcceptedContextWithAnInterruptUnderWay) {
  RuntimeArmContext context;
  context.call_return = {0x08000100, 0x08000200, 0x08000300};
  context.call_return_floor = 2;
  context.irq_nest_depth = 1;
  context.irq_continuations = {RuntimeIrqContinuation{{}, 0, 0, 2, 0}};
  load_arm_context(context);
  EXPECT_EQ(runtime_call_stack_depth(), 3u);
  EXPECT_EQ(runtime_call_stack_floor(), 2u);
  EXPECT_EQ(g_irq_nest_depth, 1u);
}

TEST_F(ExecutionContexts, ReturnToARestoredEntryGoesBackToTheOuterLoop) {
  BoundMachine m;
  RuntimeArmContext context;
  context.cpu.cpsr = kSys;
  context.cpu.R[4] = 1;
  context.cpu.R[14] = 0x08000204;
  context.cpu.R[15] = kMainLoop;
  context.call_return = {0x08000104, 0x08000204};
  load_arm_context(context);

  // The outer loop dispatches R15; nothing on the host waits for 0x08000204,
  // so the matched return simply ends the dispatch.
  runtime_dispatch(g_cpu.R[15]);
  EXPECT_EQ(g_cpu.R[15], 0x08000204u);
  EXPECT_EQ(call_stack(), std::vector<uint32_t>{0x08000104});
  EXPECT_EQ(ran_fns(), std::vector<HostFn>{HostFn::MainLoop});
}

TEST_F(ExecutionContexts, SwiLedgerPairRefusesAnOverlongLedger) {
  runtime_restore_swi_context({1, 2, 3});
  std::vector<RuntimeSwiContinuation> ledger;
  runtime_capture_swi_context(ledger);
  EXPECT_EQ(ledger, (std::vector<RuntimeSwiContinuation>{1, 2, 3}));

  const std::vector<RuntimeSwiContinuation> too_long(65, 9);
  try {
    runtime_restore_swi_context(too_long);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid SWI continuation depth");
  }
  runtime_capture_swi_context(ledger);
  EXPECT_EQ(ledger, (std::vector<RuntimeSwiContinuation>{1, 2, 3}));
  runtime_restore_swi_context(std::vector<RuntimeSwiContinuation>(64, 7));
  runtime_capture_swi_context(ledger);
  EXPECT_EQ(ledger.size(), 64u);
}

// The multiplayer form of an interrupt: entry pushes a continuation and
// suspends at the vector, the session's loop runs the handler, and the IRQ
// return pops the continuation and suspends at the interrupted code.
TEST_F(ExecutionContexts, InterruptSuspendsByFlagOrByException) {
  for (bool return_yield : {true, false}) {
    SCOPED_TRACE(return_yield ? "return-yield" : "thrown");
    BoundMachine m;
    m.install_irq_handler();
    bus_write_u16(0x04000200, 1);
    bus_write_u16(0x04000208, 1);
    m.io().request_irq(1);
    host_runs().clear();
    RuntimeArmContext session;
    runtime_set_resumable_context(&session);
    runtime_set_return_yield(return_yield);
    runtime_call_push_return(0x08000600);
    for (int i = 0; i < 4; ++i) g_cpu.R[i] = 0xA0 + i;
    g_cpu.R[12] = 0xAC;
    g_cpu.R[15] = 0x08000100;

    // Entry: continuation pushed, nothing run on the host.
    if (return_yield) {
      runtime_irq(0x08000100);
      EXPECT_TRUE(runtime_dispatch_suspended());
    } else {
      EXPECT_THROW(runtime_irq(0x08000100), RuntimeDispatchYield);
    }
    EXPECT_TRUE(host_runs().empty());
    EXPECT_EQ(g_cpu.R[15], kIrqVector);
    EXPECT_EQ(g_cpu.cpsr, kIrqMode | kI);
    ASSERT_EQ(session.irq_continuations.size(), 1u);
    const RuntimeIrqContinuation saved = session.irq_continuations[0];
    EXPECT_EQ(saved.r0_r3[0], 0xA0u);
    EXPECT_EQ(saved.r12, 0xACu);
    EXPECT_EQ(saved.call_return_floor, 0u);
    EXPECT_EQ(saved.call_return_depth, 1u);
    EXPECT_EQ(runtime_call_stack_floor(), 1u);
    EXPECT_EQ(g_irq_nest_depth, 1u);
    // Suspended: cancels only rewrite R15 while the host stack unwinds.
    if (return_yield) runtime_call_cancel_return(0x08000600);
    EXPECT_EQ(runtime_call_stack_depth(), 1u);

    // The session's loop runs the handler from the vector.
    runtime_set_return_yield(return_yield);
    try {
      runtime_dispatch(g_cpu.R[15]);
      EXPECT_TRUE(return_yield);
      EXPECT_TRUE(runtime_dispatch_suspended());
    } catch (const RuntimeDispatchYield&) {
      EXPECT_FALSE(return_yield);
    }
    EXPECT_EQ(ran_fns(), (std::vector<HostFn>{HostFn::BiosIrqVector, HostFn::IrqHandler}));
    EXPECT_TRUE(session.irq_continuations.empty());
    EXPECT_EQ(g_cpu.R[15], 0x08000100u);
    EXPECT_EQ(g_cpu.cpsr, kSys);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g_cpu.R[i], 0xA0u + i);
    EXPECT_EQ(g_cpu.R[12], 0xACu);
    EXPECT_EQ(call_stack(), std::vector<uint32_t>{0x08000600});
    EXPECT_EQ(runtime_call_stack_floor(), 0u);
    EXPECT_EQ(g_irq_nest_depth, 0u);
    EXPECT_EQ(g_irq_iret_depth, 0u);
    runtime_set_resumable_context(nullptr);
  }
}

}  // namespace
}  // namespace korvane::test
