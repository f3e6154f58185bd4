#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "exception_test_env.h"
#include "runtime/runtime_modes.h"
#include "support/scoped_env.h"
#include "support/test_files.h"

extern "C" const char* c_call_return_and_modes(void);

namespace korvane::test {
namespace {

using ProcessorModes = ExceptionFixture;
using SoftwareInterrupts = ExceptionFixture;
using ExceptionReturn = ExceptionFixture;
using UndefinedInstructionEntry = ExceptionFixture;

constexpr uint32_t kUser = 0x10;
constexpr uint32_t kFiq = 0x11;
constexpr uint32_t kIrq = 0x12;
constexpr uint32_t kSvc = 0x13;
constexpr uint32_t kAbt = 0x17;
constexpr uint32_t kUnd = 0x1B;
constexpr uint32_t kSys = 0x1F;
constexpr uint32_t kI = 1u << 7;
constexpr uint32_t kF = 1u << 6;
constexpr uint32_t kT = 1u << 5;

// A register file in which every banked register says where it belongs:
// 0xB000 + slot * 0x10 (+ 1 for R14) in the banks, 0xC0 + n for the current
// R8..R12, 0xF0 + n for the FIQ copy.
ArmCpuState banked_cpu(uint32_t cpsr) {
  ArmCpuState cpu{};
  cpu.cpsr = cpsr;
  for (uint32_t slot = 0; slot < 6; ++slot) {
    cpu.r13_bank[slot] = 0xB000 + slot * 0x10;
    cpu.r14_bank[slot] = 0xB001 + slot * 0x10;
    cpu.spsr_bank[slot] = 0x5000 + slot;
  }
  const uint32_t slot = armv4t::bank_slot(cpsr);
  cpu.R[13] = cpu.r13_bank[slot];
  cpu.R[14] = cpu.r14_bank[slot];
  for (uint32_t n = 0; n < 5; ++n) {
    cpu.R[8 + n] = 0xC0 + n;
    cpu.r8_r12_usr[n] = 0xD0 + n;
    cpu.r8_r12_fiq[n] = 0xF0 + n;
  }
  for (uint32_t n = 0; n < 8; ++n) cpu.R[n] = 0xA0 + n;
  cpu.R[15] = 0x08000100;
  return cpu;
}

// ---------------------------------------------------------------------------
// Status registers and the user bank

TEST_F(ProcessorModes, UserModeMsrCanOnlyChangeTheFlags) {
  g_cpu = banked_cpu(kUser);
  runtime_msr_cpsr(0xF000001F, 0xF);
  EXPECT_EQ(g_cpu.cpsr, 0xF0000000u | kUser);
  runtime_msr_cpsr(0x000000DF, 0x7);  // no flags field: nothing at all
  EXPECT_EQ(g_cpu.cpsr, 0xF0000000u | kUser);
  EXPECT_EQ(g_cpu.R[13], 0xB000u);
}

TEST_F(ProcessorModes, MsrSwitchesBanksOnlyWhenTheSlotChanges) {
  g_cpu = banked_cpu(kSvc);
  g_cpu.R[13] = 0x03007FE0;
  g_cpu.R[14] = 0x08000200;
  // Supervisor to IRQ: Supervisor's pair is saved in slot 3, IRQ's loaded.
  runtime_msr_cpsr(kIrq | kI, 0x1);
  EXPECT_EQ(g_cpu.cpsr, kIrq | kI);
  EXPECT_EQ(g_cpu.r13_bank[3], 0x03007FE0u);
  EXPECT_EQ(g_cpu.r14_bank[3], 0x08000200u);
  EXPECT_EQ(g_cpu.R[13], 0xB020u);
  EXPECT_EQ(g_cpu.R[14], 0xB021u);

  // IRQ to System sees the user's pair; a write there lands in slot 0.
  runtime_msr_cpsr(kSys, 0x1);
  EXPECT_EQ(g_cpu.R[13], 0xB000u);
  g_cpu.R[13] = 0x03007F00;
  runtime_msr_cpsr(kIrq, 0x1);
  EXPECT_EQ(g_cpu.R[13], 0xB020u);
  EXPECT_EQ(g_cpu.r13_bank[0], 0x03007F00u);

  // System to User keeps the registers in place; only masked bytes change.
  runtime_msr_cpsr(kSys, 0x1);
  runtime_msr_cpsr(0x20000000 | kUser, 0x9);
  EXPECT_EQ(g_cpu.cpsr, 0x20000000u | kUser);
  EXPECT_EQ(g_cpu.R[13], 0x03007F00u);

  // Into FIQ the high registers swap too.
  g_cpu = banked_cpu(kSys);
  runtime_msr_cpsr(0xFFFFFF00 | kFiq, 0x1);
  EXPECT_EQ(g_cpu.cpsr, kFiq);
  EXPECT_EQ(g_cpu.R[8], 0xF0u);
  EXPECT_EQ(g_cpu.r8_r12_usr[0], 0xC0u);
}

TEST_F(ProcessorModes, MsrSpsrWritesOnlyModesThatHaveOne) {
  struct Case {
    uint32_t mode;
    int slot;  // -1: nothing changes
  };
  const Case cases[] = {{kUser, -1}, {kSys, -1}, {0x14, -1}, {0x00, -1}, {kFiq, 1},
                        {kIrq, 2},   {kSvc, 3},  {kAbt, 4},  {kUnd, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    g_cpu = banked_cpu(c.mode);
    const ArmCpuState before = g_cpu;
    // Flags and control bytes; the reserved bits 23-8 read zero after it.
    runtime_msr_spsr(0xAABBCCDD, 0x9);
    for (int slot = 0; slot < 6; ++slot) {
      const uint32_t expected = slot == c.slot ? 0xAA0000DDu : before.spsr_bank[slot];
      EXPECT_EQ(g_cpu.spsr_bank[slot], expected) << "slot " << slot;
    }
    if (c.slot >= 0) {
      EXPECT_EQ(runtime_mrs_spsr(), 0xAA0000DDu);
    }
  }
  g_cpu = banked_cpu(kSys);
  EXPECT_EQ(runtime_mrs_spsr(), g_cpu.cpsr);  // System has no SPSR: the CPSR answers
  EXPECT_EQ(runtime_mrs_cpsr(), kSys);
}

TEST_F(ProcessorModes, UserRegisterTransfersReachTheUserBank) {
  struct Case {
    uint32_t mode;
    uint32_t reg;
    uint32_t expected;  // what a read returns
  };
  const Case cases[] = {
      {kSvc, 3, 0xA3},    {kSvc, 0x19, 0xC1},  // only the low four bits select
      {kSvc, 13, 0xB000}, {kSvc, 14, 0xB001}, {kFiq, 8, 0xD0},     {kFiq, 12, 0xD4},
      {kFiq, 13, 0xB000}, {kSys, 13, 0xB000}, {kUser, 14, 0xB001}, {kIrq, 15, 0x08000100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " reg " << c.reg);
    g_cpu = banked_cpu(c.mode);
    EXPECT_EQ(runtime_read_user_reg(c.reg), c.expected);
    runtime_write_user_reg(c.reg, 0x12345678);
    EXPECT_EQ(runtime_read_user_reg(c.reg), 0x12345678u);
    // The current mode's own registers are untouched unless they are the
    // user's.
    const uint32_t r = c.reg & 0xF;
    const bool user_is_current =
        (r < 8 || r == 15) || (r <= 12 && c.mode != kFiq) || armv4t::bank_slot(c.mode) == 0;
    if (!user_is_current) {
      EXPECT_NE(g_cpu.R[r], 0x12345678u);
    }
  }
}

TEST_F(ProcessorModes, TranslatedCCodeReachesTheEntryPointsByTheirNames) {
  EXPECT_EQ(c_call_return_and_modes(), nullptr);
}

// ---------------------------------------------------------------------------
// Software interrupts

struct HookCall {
  uint32_t function;
  uint32_t region;
};
std::vector<HookCall> g_hook_calls;
int g_hook_answer = 0;

int bios_hook(uint32_t function, uint32_t region) {
  g_hook_calls.push_back({function, region});
  return g_hook_answer;
}

class SwiMachine {
 public:
  BoundMachine m;
  SwiMachine() {
    g_hook_calls.clear();
    g_hook_answer = 0;
    g_cpu = banked_cpu(kSys);
    g_cpu.r13_bank[3] = kSvcStackTop;
    runtime_tick(1);  // settles the event budget, so later charges only count
  }
};

TEST_F(UndefinedInstructionEntry, EntersUndefinedModeInArmStateAndReturnsPastTheInstruction) {
  struct Case {
    const char* what;
    uint32_t cpsr;
    uint32_t ret;  // the instruction's address + 2 (Thumb) or + 4 (ARM)
    uint32_t wait;
  };
  SwiMachine s;
  const RuntimeWaitTable& w = g_runtime_waits;
  const Case cases[] = {
      {"Thumb in User mode", 0x90000000u | kT | kUser, 0x08000102, w.s16[8]},
      {"ARM in Supervisor mode, FIQs masked", 0x20000000u | kI | kF | kSvc, 0x02000104, w.s32[2]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_runs().clear();
    g_cpu = banked_cpu(c.cpsr);
    const uint32_t sp = g_cpu.R[13];
    g_cpu.R[15] = c.ret;
    const uint64_t clock = g_runtime_cycles;
    runtime_undefined_instruction();

    ASSERT_EQ(ran_fns(), std::vector<HostFn>{HostFn::BiosUndefVector});
    const HostRun& vector = host_runs()[0];
    EXPECT_EQ(vector.cpu.cpsr, (c.cpsr & 0xF0000040u) | kI | kUnd);
    EXPECT_EQ(vector.cpu.R[14], c.ret);
    EXPECT_EQ(vector.cpu.R[13], 0xB050u);  // Undefined mode's own stack pointer
    EXPECT_EQ(vector.cpu.R[15], 0x04u);
    EXPECT_EQ(vector.cpu.spsr_bank[5], c.cpsr);
    // The fetch, an internal cycle and the refill at the vector.
    EXPECT_EQ(vector.cycles - clock, c.wait + 4u);

    // The vector's movs pc, lr brings the program back after it.
    EXPECT_EQ(g_cpu.cpsr, c.cpsr);
    EXPECT_EQ(g_cpu.R[15], c.ret);
    EXPECT_EQ(g_cpu.R[13], sp);
  }
}

TEST_F(SoftwareInterrupts, ServedCallChargesTheSequentialWaitPlusOneAndChangesNothing) {
  struct Case {
    const char* what;
    bool thumb;
    uint32_t ret;
    uint32_t comment;
    uint32_t function;
    uint32_t region;
    uint32_t wait;
  };
  SwiMachine s;
  const RuntimeWaitTable& w = g_runtime_waits;
  const Case cases[] = {
      {"Thumb in ROM", true, 0x08000102, 0x06, 6, 8, w.s16[8]},
      {"Thumb keeps the low byte", true, 0x08000102, 0xFF0B, 0x0B, 8, w.s16[8]},
      {"ARM in ROM", false, 0x08000104, 0x060000, 6, 8, w.s32[8]},
      {"ARM in EWRAM", false, 0x02000104, 0x0B0000, 0x0B, 2, w.s32[2]},
      {"above the wait table", false, 0x10000004, 0x010000, 1, 0x10, 0},
  };
  ASSERT_NE(w.s16[8], w.s32[8]);  // the table tells the two widths apart
  g_bios_hle_hook = bios_hook;
  g_hook_answer = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_hook_calls.clear();
    g_cpu.cpsr = kSys | (c.thumb ? kT : 0);
    g_cpu.R[15] = c.ret;
    const ArmCpuState before = g_cpu;
    const uint64_t clock = g_runtime_cycles;
    runtime_swi(c.comment);
    ASSERT_EQ(g_hook_calls.size(), 1u);
    EXPECT_EQ(g_hook_calls[0].function, c.function);
    EXPECT_EQ(g_hook_calls[0].region, c.region);
    EXPECT_EQ(g_runtime_cycles - clock, c.wait + 1u);
    EXPECT_EQ(std::memcmp(&g_cpu, &before, sizeof before), 0);
    EXPECT_TRUE(host_runs().empty());
    std::vector<RuntimeSwiContinuation> ledger;
    runtime_capture_swi_context(ledger);
    EXPECT_TRUE(ledger.empty());
  }
}

TEST_F(SoftwareInterrupts, DeclinedCallEntersSupervisorModeAndRunsTheVector) {
  for (bool with_hook : {true, false}) {
    SCOPED_TRACE(with_hook ? "declined by the hook" : "no hook");
    SwiMachine s;
    host_runs().clear();
    g_bios_hle_hook = with_hook ? bios_hook : nullptr;
    const uint32_t old_cpsr = 0x60000000 | kF | kT | kSys;
    g_cpu.cpsr = old_cpsr;
    g_cpu.R[15] = 0x08000102;
    const uint32_t user_lr = g_cpu.R[14];
    const uint64_t clock = g_runtime_cycles;
    runtime_swi(0x06);

    ASSERT_EQ(ran_fns(), std::vector<HostFn>{HostFn::BiosSwiVector});
    const HostRun& vector = host_runs()[0];
    EXPECT_EQ(vector.cpu.cpsr, 0x60000000u | kF | kI | kSvc);
    EXPECT_EQ(vector.cpu.R[14], 0x08000102u);
    EXPECT_EQ(vector.cpu.R[15], kSwiVector);
    EXPECT_EQ(vector.cpu.R[13], kSvcStackTop);
    EXPECT_EQ(vector.cpu.spsr_bank[3], old_cpsr);
    EXPECT_EQ(vector.cycles - clock, g_runtime_waits.s16[8] + 3u);
    EXPECT_EQ(g_hook_calls.size(), with_hook ? 1u : 0u);

    // The vector's return brings the caller back after its SWI.
    EXPECT_EQ(g_cpu.cpsr, old_cpsr);
    EXPECT_EQ(g_cpu.R[15], 0x08000102u);
    EXPECT_EQ(g_cpu.R[14], user_lr);
    std::vector<RuntimeSwiContinuation> ledger;
    runtime_capture_swi_context(ledger);
    EXPECT_TRUE(ledger.empty());
  }
}

TEST_F(SoftwareInterrupts, TailFormTakesTheCommentFromTheTailArgument) {
  SwiMachine s;
  g_bios_hle_hook = bios_hook;
  g_hook_answer = 1;
  g_cpu.R[15] = 0x08000104;
  g_runtime_tail_arg = 0x0C0000;
  runtime_swi_tail();
  ASSERT_EQ(g_hook_calls.size(), 1u);
  EXPECT_EQ(g_hook_calls[0].function, 0x0Cu);
}

TEST_F(SoftwareInterrupts, CallIsTracedAndLoggedWithTheBiosInterruptFlags) {
  TempPath path("swi.csv");
  ScopedEnv env{{"KORVANE_SWI_LOG", path.c_str()}};
  SwiMachine s;
  bus_write_u32(0x03007FF8, 0x00000001);
  g_cpu.R[0] = 0x11;
  g_cpu.R[1] = 0x22;
  g_cpu.R[2] = 0x33;
  g_cpu.R[14] = 0x08000401;
  g_cpu.cpsr = kSys | kT;
  g_cpu.R[15] = 0x08000102;
  start_trace();
  g_runtime_cycles = 500;
  runtime_swi(0x05);

  const auto events = trace_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, kTraceSwi);
  EXPECT_EQ(events[0].pc, 0x08000102u);
  EXPECT_EQ(events[0].addr, 0x05u);
  EXPECT_EQ(events[0].value, kSys | kT);
  ASSERT_EQ(runtime_swi_log_save_file(path.c_str()), 1u);
  EXPECT_EQ(read_file(path.c_str()),
            "seq,cycles,imm,ret,r0,r1,r2,lr,iwflags\n"
            "0,500,5,0x08000102,0x00000011,0x00000022,0x00000033,0x08000401,0x00000001\n");
}

TEST_F(SoftwareInterrupts, LedgerKeepsTheNewest64Continuations) {
  SwiMachine s;
  // The interpreter runs the BIOS here (its stand-in does nothing), so no
  // SWI returns and each one nests in the last.
  g_runtime_force_interp_hook = [](uint32_t pc, bool) { return pc == kSwiVector; };
  for (uint32_t i = 0; i < 65; ++i) {
    g_cpu.R[15] = 0x08001004 + 8 * i;
    runtime_swi(0x010000);
  }
  EXPECT_EQ(calls_of(MissStandinCall::Kind::BridgeInterpret).size(), 65u);
  std::vector<RuntimeSwiContinuation> ledger;
  runtime_capture_swi_context(ledger);
  ASSERT_EQ(ledger.size(), 64u);
  EXPECT_EQ(ledger.front(), (uint64_t{0x08001008} << 32) | 0x0800100C);  // the second SWI
  EXPECT_EQ(ledger.back(), (uint64_t{0x08001200} << 32) | 0x08001204);
  // Nested entries from Supervisor mode keep its stack and save its CPSR.
  EXPECT_EQ(g_cpu.R[13], kSvcStackTop);
  EXPECT_EQ(g_cpu.spsr_bank[3], kI | kSvc);
}

TEST_F(SoftwareInterrupts, ServedCallLeavesNothingOnTheLedger) {
  SwiMachine s;
  g_bios_hle_hook = bios_hook;
  g_hook_answer = 1;
  g_cpu.cpsr = kSys | kT;
  g_cpu.R[15] = 0x08000102;
  runtime_swi(0x05);  // served

  // A later Supervisor return that no SWI of ours entered (start-up code
  // leaving Supervisor mode, say) goes where it asks, without a correction.
  runtime_msr_cpsr(kSvc | kI, 0x1);
  g_cpu.spsr_bank[3] = kSys;
  testing::internal::CaptureStderr();
  runtime_exception_return(0x08000200);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(g_cpu.R[15], 0x08000200u);
  EXPECT_EQ(g_cpu.cpsr, kSys);
}

// ---------------------------------------------------------------------------
// Exception return

TEST_F(ExceptionReturn, SupervisorReturnIsCheckedAgainstTheNewestSwi) {
  struct Case {
    const char* what;
    std::vector<RuntimeSwiContinuation> ledger;
    uint32_t target;
    uint32_t r15;
    const char* message;
  };
  const uint64_t older = (uint64_t{0x08000300} << 32) | 0x08000302;
  const uint64_t newest = (uint64_t{0x080001FE} << 32) | 0x08000200;
  const Case cases[] = {
      {"empty ledger", {}, 0x08000444, 0x08000444, ""},
      {"matching return", {older, newest}, 0x08000200, 0x08000200, ""},
      {"bit 0 differs only", {older, newest}, 0x08000201, 0x08000201, ""},
      {"wrong return",
       {older, newest},
       0x08000302,
       0x08000200,
       "runtime_arm: SWI-return ledger override: SVC return wants pc=0x08000302 but the SWI at 0x080001FE "
       "recorded continuation 0x08000200 — keeping the recorded continuation\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_cpu = banked_cpu(kSvc | kI);
    g_cpu.spsr_bank[3] = kSys | kT;
    runtime_restore_swi_context(c.ledger);
    testing::internal::CaptureStderr();
    runtime_exception_return(c.target);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(g_cpu.R[15], c.r15);
    EXPECT_EQ(g_cpu.cpsr, kSys | kT);
    EXPECT_EQ(g_cpu.R[13], 0xB000u);
    EXPECT_EQ(g_cpu.r13_bank[3], 0xB030u);
    std::vector<RuntimeSwiContinuation> ledger;
    runtime_capture_swi_context(ledger);
    EXPECT_EQ(ledger.size(), c.ledger.empty() ? 0u : 1u);  // one popped
  }
}

TEST_F(ExceptionReturn, ModesWithoutAnSpsrOnlyJump) {
  for (uint32_t mode : {kUser, kSys}) {
    g_cpu = banked_cpu(mode | kT);
    runtime_restore_swi_context({(uint64_t{0x08000100} << 32) | 0x08000102});
    const ArmCpuState before = g_cpu;
    runtime_exception_return(0x08000500);
    EXPECT_EQ(g_cpu.R[15], 0x08000500u);
    g_cpu.R[15] = before.R[15];
    EXPECT_EQ(std::memcmp(&g_cpu, &before, sizeof before), 0);
    std::vector<RuntimeSwiContinuation> ledger;
    runtime_capture_swi_context(ledger);
    EXPECT_EQ(ledger.size(), 1u);
  }
}

TEST_F(ExceptionReturn, IrqReturnEndsTheRunningHandler) {
  g_cpu = banked_cpu(kIrq | kI);
  g_cpu.spsr_bank[2] = 0x80000000 | kT | kSys;
  g_irq_nest_depth = 2;
  g_irq_iret_depth = 0;
  runtime_exception_return(0x08000123);
  EXPECT_EQ(g_irq_iret_depth, 2u);
  EXPECT_EQ(g_cpu.R[15], 0x08000123u);
  EXPECT_EQ(g_cpu.cpsr, 0x80000000u | kT | kSys);
  EXPECT_EQ(g_cpu.R[13], 0xB000u);
  EXPECT_EQ(g_cpu.R[14], 0xB001u);
  EXPECT_EQ(g_cpu.r14_bank[2], 0xB021u);
}

TEST_F(ExceptionReturn, IrqReturnInASessionWithoutContinuationIsRefused) {
  RuntimeArmContext session;
  runtime_set_resumable_context(&session);
  g_cpu = banked_cpu(kIrq | kI);
  g_cpu.spsr_bank[2] = kSys;
  try {
    runtime_exception_return(0x08000100);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "IRQ return without continuation");
  }
}

TEST_F(ExceptionReturn, RefillCostsTheTargetsFetchInTheStateReturnedTo) {
  SwiMachine s;
  const RuntimeWaitTable& w = g_runtime_waits;
  struct Case {
    const char* what;
    uint32_t cpsr;
    uint32_t spsr;
    uint32_t target;
    uint32_t cycles;
  };
  const Case cases[] = {
      {"to Thumb ROM", kIrq, kSys | kT, 0x08000100, uint32_t{w.n16[8]} + w.s16[8]},
      {"to ARM ROM", kSvc, kSys, 0x08000100, uint32_t{w.n32[8]} + w.s32[8]},
      {"to ARM EWRAM", kSvc, kSys, 0x02000100, uint32_t{w.n32[2]} + w.s32[2]},
      {"System mode uses CPSR", kSys | kT, kSys, 0x08000100, uint32_t{w.n16[8]} + w.s16[8]},
      {"beyond the table", kIrq, kSys, 0x10000000, 0},
  };
  ASSERT_NE(w.n16[8] + w.s16[8], w.n32[8] + w.s32[8]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_cpu.cpsr = c.cpsr;
    g_cpu.spsr_bank[armv4t::bank_slot(c.cpsr)] = c.spsr;
    EXPECT_EQ(runtime_exception_return_refill(c.target), c.cycles);
  }
}

TEST_F(ExceptionReturn, InterpretedReturnsGetTheSameBookkeeping) {
  g_irq_nest_depth = 1;
  runtime_note_interpreted_exception_return(kIrq);
  EXPECT_EQ(g_irq_iret_depth, 1u);

  runtime_restore_swi_context({(uint64_t{0x080001FE} << 32) | 0x08000200});
  g_cpu.R[15] = 0x08000300;
  testing::internal::CaptureStderr();
  runtime_note_interpreted_exception_return(kSvc);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("SWI-return ledger override"), std::string::npos);
  EXPECT_EQ(g_cpu.R[15], 0x08000200u);

  g_irq_iret_depth = 0;
  g_cpu.R[15] = 0x08000300;
  runtime_restore_swi_context({(uint64_t{0x080001FE} << 32) | 0x08000200});
  runtime_note_interpreted_exception_return(kAbt);
  EXPECT_EQ(g_irq_iret_depth, 0u);
  EXPECT_EQ(g_cpu.R[15], 0x08000300u);
}

TEST_F(ExceptionReturn, RestoringCpsrFromSpsrDoesNothingElse) {
  g_cpu = banked_cpu(kSvc | kI);
  g_cpu.spsr_bank[3] = kIrq | kT;
  runtime_restore_swi_context({(uint64_t{0x080001FE} << 32) | 0x08000200});
  runtime_restore_cpsr_from_spsr();
  EXPECT_EQ(g_cpu.cpsr, kIrq | kT);
  EXPECT_EQ(g_cpu.R[13], 0xB020u);
  EXPECT_EQ(g_cpu.R[15], 0x08000100u);
  std::vector<RuntimeSwiContinuation> ledger;
  runtime_capture_swi_context(ledger);
  EXPECT_EQ(ledger.size(), 1u);

  g_cpu = banked_cpu(kSys);
  const ArmCpuState before = g_cpu;
  runtime_restore_cpsr_from_spsr();
  EXPECT_EQ(std::memcmp(&g_cpu, &before, sizeof before), 0);
}

}  // namespace
}  // namespace korvane::test
