// The interpreter bridge over a bound machine: small ARM programs in the
// cartridge, a synthetic program table that says which of them have
// translated entries, and the call-return stack as translated callers leave
// it. Then the bridge_demo cartridge, whose translated half is written by
// hand, run from reset in this process and through bridge_driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bound_machine.h"
#include "bridge_demo_program.h"
#include "gba/memory/gba_bios.h"
#include "runtime/runtime_bridge.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_idle.h"
#include "runtime/runtime_miss.h"
#include "runtime/runtime_modes.h"
#include "runtime/self_heal.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/test_files.h"

namespace korvane::test {
namespace {

constexpr uint32_t kRom = 0x08000000;
constexpr uint32_t kNop = 0xE1A00000;        // mov r0, r0
constexpr uint32_t kAddR0 = 0xE2800001;      // add r0, r0, #1
constexpr uint32_t kBxLr = 0xE12FFF1E;       // bx lr
constexpr uint32_t kMovR4Lr = 0xE1A0400E;    // mov r4, lr
constexpr uint32_t kMovPcR4 = 0xE1A0F004;    // mov pc, r4
constexpr uint32_t kMovPcR5 = 0xE1A0F005;    // mov pc, r5
constexpr uint32_t kStrR1R2 = 0xE5821000;    // str r1, [r2]
constexpr uint32_t kSubsPcLr4 = 0xE25EF004;  // subs pc, lr, #4
constexpr uint32_t kUndefined = 0xE7F000F0;

uint32_t branch(uint32_t from, uint32_t to, uint32_t cond_op) {
  return cond_op | (((to - (from + 8)) >> 2) & 0x00FFFFFF);
}
uint32_t b(uint32_t from, uint32_t to) { return branch(from, to, 0xEA000000); }
uint32_t bl(uint32_t from, uint32_t to) { return branch(from, to, 0xEB000000); }
uint32_t bne(uint32_t from, uint32_t to) { return branch(from, to, 0x1A000000); }
uint32_t cmp_r0(uint32_t imm) { return 0xE3500000 | imm; }

void translated_stand_in() {}

// Addresses with translated entries.
const DispatchEntry kTable[] = {
    {kRom + 0x100, 0, 0, translated_stand_in},
    {kRom + 0x160, 0, 0, translated_stand_in},
    {kRom + 0x180, 0, 0, translated_stand_in},
};
const RuntimeNativeProgram kProgram = {kTable, 3, nullptr, 0, nullptr, 0};

class InterpreterBridge : public testing::Test {
 protected:
  BoundMachine m;

  void SetUp() override {
    korvane::miss_standin_hold_bridge(false);
    korvane::self_heal_reset();
    korvane::self_heal_set_persist_paths("", "");
    runtime_select_native_program(&kProgram);
    std::fill(m.rom.begin(), m.rom.end(), 0);
    // 0x100: count to three, then leave for 0x180 (b .).
    put(0x100, kAddR0);
    put(0x104, cmp_r0(3));
    put(0x108, bne(kRom + 0x108, kRom + 0x100));
    put(0x10C, b(kRom + 0x10C, kRom + 0x180));
    put(0x180, b(kRom + 0x180, kRom + 0x180));
    // 0x140: calls the translated 0x160, adds ten, returns through r4.
    put(0x140, kMovR4Lr);
    put(0x144, bl(kRom + 0x144, kRom + 0x160));
    put(0x148, 0xE280000A);  // add r0, r0, #10
    put(0x14C, kMovPcR4);
    put(0x160, kAddR0);
    put(0x164, kBxLr);
    // 0x1A0: returns to wherever r5 points.
    put(0x1A0, kAddR0);
    put(0x1A4, kMovPcR5);
    // 0x1C0: an interrupt handler body ending in its exception return.
    put(0x1C0, kStrR1R2);
    put(0x1C4, kSubsPcLr4);
    // 0x1D0: forty backward branches, then an undefined instruction.
    put(0x1D0, kAddR0);
    put(0x1D4, cmp_r0(40));
    put(0x1D8, bne(kRom + 0x1D8, kRom + 0x1D0));
    put(0x1DC, kUndefined);
  }
  void TearDown() override { runtime_select_native_program(nullptr); }

  void put(uint32_t offset, uint32_t word) {
    for (int i = 0; i < 4; ++i) m.rom[offset + i] = static_cast<uint8_t>(word >> (8 * i));
  }
};

TEST_F(InterpreterBridge, TopLevelRunStopsAtTheEntryLrOrTheFirstOtherTranslatedAddress) {
  struct Case {
    uint32_t lr;
    uint32_t stop;
    uint32_t r0;
  };
  // The loop comes back to the missed 0x100, which has an entry, and goes on.
  for (const Case& c : {Case{kRom + 0x108, kRom + 0x108, 1}, Case{kRom + 0x1F0, kRom + 0x180, 3}}) {
    g_cpu.R[0] = 0;
    g_cpu.R[14] = c.lr;
    EXPECT_EQ(runtime_bridge_interpret(kRom + 0x100, 0, 0, 0), 1);
    EXPECT_EQ(g_cpu.R[15], c.stop) << std::hex << c.lr;
    EXPECT_EQ(g_cpu.R[0], c.r0);
    EXPECT_EQ(runtime_call_stack_depth(), 0u);
  }
}

TEST_F(InterpreterBridge, OnePendingReturnStopsOnlyThereAndInterpretsTranslatedCallees) {
  g_cpu.R[14] = kRom + 0x1F0;
  runtime_call_push_return(kRom + 0x1F0);
  EXPECT_EQ(runtime_bridge_interpret(kRom + 0x140, 0, 0, 0), 1);
  EXPECT_EQ(g_cpu.R[15], kRom + 0x1F0);
  EXPECT_EQ(g_cpu.R[0], 11u);  // the translated 0x160 ran in the interpreter
  EXPECT_EQ(runtime_call_stack_depth(), 0u);
  EXPECT_EQ(g_bridge_max_call_depth, 1u);
  EXPECT_GE(korvane::self_heal_interpreted_insns(), 6u);
}

TEST_F(InterpreterBridge, ReturnToAnOuterPendingAddressCutsTheStackToItsIndex) {
  struct Case {
    uint32_t target;
    uint32_t depth_after;
  };
  for (const Case& c : {Case{kRom + 0x1E0, 0}, Case{kRom + 0x1E8, 1}}) {
    runtime_call_stack_restore(nullptr, 0);
    runtime_call_push_return(kRom + 0x1E0);
    runtime_call_push_return(kRom + 0x1E8);
    runtime_call_push_return(kRom + 0x1F0);
    g_cpu.R[5] = c.target;
    EXPECT_EQ(runtime_bridge_interpret(kRom + 0x1A0, 0, 0, 0), 1);
    EXPECT_EQ(g_cpu.R[15], c.target);
    ASSERT_EQ(runtime_call_stack_depth(), c.depth_after);
    if (c.depth_after == 1) {
      EXPECT_EQ(runtime_call_stack_data()[0], kRom + 0x1E0);
    }
  }
}

TEST_F(InterpreterBridge, CallerBudgetRunsOutWithoutTouchingTheStack) {
  runtime_call_push_return(kRom + 0x1F0);
  EXPECT_EQ(runtime_bridge_interpret(kRom + 0x180, 0, 0, 1000), 0);
  EXPECT_EQ(runtime_call_stack_depth(), 1u);
  EXPECT_EQ(g_cpu.R[15], kRom + 0x180);
}

TEST_F(InterpreterBridge, InsideAnInterruptHandlerStopsAtItsExceptionReturnAndKeepsTheStack) {
  runtime_call_push_return(kRom + 0x1F0);
  g_cpu.cpsr = 0x92;  // IRQ mode, interrupts off
  g_cpu.spsr_bank[2] = 0x1F;
  g_cpu.R[14] = kRom + 0x104;  // returns to 0x100, the entry of a translated function
  g_cpu.R[1] = 0x5A;
  g_cpu.R[2] = 0x03000010;
  g_irq_nest_depth = 1;
  EXPECT_EQ(runtime_bridge_interpret(kRom + 0x1C0, 0, 0, 0), 1);
  EXPECT_EQ(g_cpu.R[15], kRom + 0x100);
  EXPECT_EQ(g_cpu.cpsr & 0x1F, 0x1Fu);
  EXPECT_EQ(runtime_call_stack_depth(), 1u);
  EXPECT_EQ(m.bus->read32(0x03000010), 0x5Au);
}

TEST_F(InterpreterBridge, HandlerCalledByTheTranslatedVectorTakesTheVectorsPendingReturn) {
  // The fixture's translated IRQ vector calls the game's handler, which has
  // no translation; the bridge stops where the vector continues, and the
  // return the vector pushed must go with it, or every interrupt would
  // leave one entry behind above the interrupted code's.
  put(0x1F8, kAddR0);
  put(0x1FC, kBxLr);
  m.install_irq_handler(kRom + 0x1F8);
  runtime_call_push_return(kRom + 0x1E8);
  g_cpu.R[15] = kRom + 0x1E0;
  runtime_irq(kRom + 0x1E0);
  EXPECT_EQ(g_cpu.R[15], kRom + 0x1E0);
  EXPECT_EQ(g_cpu.cpsr & 0x1F, 0x1Fu);
  EXPECT_EQ(runtime_call_stack_floor(), 0u);
  ASSERT_EQ(runtime_call_stack_depth(), 1u);
  EXPECT_EQ(runtime_call_stack_data()[0], kRom + 0x1E8);
}

TEST_F(InterpreterBridge, BridgedWritesGoThroughTheRuntimeEntryPointsAndDisturbIdleSites) {
  // Registers unchanged apart from the pc, memory changed: only the written
  // flag tells an idle loop around this call that it is not quiet.
  g_cpu.R[1] = 7;
  g_cpu.R[2] = 0x03000020;
  g_cpu.R[14] = kRom + 0x1C4;
  g_idle_memory_written = 0;
  const int bus_writes = m.bus->writes;
  EXPECT_EQ(runtime_bridge_interpret(kRom + 0x1C0, 0, 0, 0), 1);
  EXPECT_EQ(g_idle_memory_written, 1u);
  EXPECT_EQ(m.bus->writes, bus_writes);  // work RAM goes straight, not through the bus
  EXPECT_EQ(m.bus->iwram[0x20], 7u);
}

// What `body` writes to standard error. Works inside a child process, where
// the death-test machinery already holds the stderr capturer.
std::string stderr_of(const fs::path& file, const std::function<void()>& body) {
  std::fflush(stderr);
  const int saved = dup(2);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  close(fd);
  body();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(InterpreterBridge, TopLevelNoteIsPrintedOncePerAddressAndSetWithoutVerbose) {
  // The switch is read once per process: both halves run in a child that
  // reads it again after each change.
  TempDir dir;
  in_child([&] {
    unsetenv("KORVANE_SELFHEAL_VERBOSE");
    korvane::miss_path_read_switches();
    const std::string quiet = stderr_of(dir / "quiet.txt", [] {
      g_cpu.R[14] = kRom + 0x108;
      runtime_bridge_interpret(kRom + 0x100, 0, 0, 0);
    });
    EXPECT_EQ(quiet, "");
    setenv("KORVANE_SELFHEAL_VERBOSE", "1", 1);
    korvane::miss_path_read_switches();
    const std::string err = stderr_of(dir / "verbose.txt", [] {
      g_cpu.R[14] = kRom + 0x108;
      runtime_bridge_interpret(kRom + 0x100, 0, 0, 0);
      g_cpu.R[14] = kRom + 0x164;
      runtime_bridge_interpret(kRom + 0x160, 0, 0, 0);
      g_cpu.R[14] = kRom + 0x164;
      runtime_bridge_interpret(kRom + 0x160, 0, 0, 0);
    });
    EXPECT_EQ(err.find("entered at top level (empty call-return stack) for pc=0x08000100"),
              std::string::npos);
    const size_t first = err.find("entered at top level (empty call-return stack) for pc=0x08000160");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(err.find("entered at top level", first + 1), std::string::npos);
    EXPECT_NE(err.find("runtime_arm: bridge entry pc=0x08000160 thumb=0 stop=0x08000164"), std::string::npos);
    const auto misses = korvane::self_heal_sorted_misses();
    ASSERT_EQ(misses.size(), 2u);
    EXPECT_EQ(misses[0].count, 0u);
  });
}

using UndefinedInstruction = InterpreterBridge;

// The console takes its Undefined Instruction exception where the bridge
// meets one: the run ends at the vector at 0x04, which has a translated
// entry, in Undefined mode with the return address and the saved CPSR.
TEST_F(UndefinedInstruction, BridgedCodeEntersUndefinedModeAndLeavesForTheVector) {
  g_cpu.cpsr = 0x6000001F;  // System mode, Z and C
  g_cpu.R[0] = 0;
  g_cpu.R[13] = 0x03007F00;
  g_cpu.R[14] = kRom + 0x1F0;
  EXPECT_EQ(runtime_bridge_interpret(kRom + 0x1D0, 0, 0, 0), 1);
  EXPECT_EQ(g_cpu.R[15], 0x04u);
  EXPECT_EQ(g_cpu.R[14], kRom + 0x1E0);  // the undefined instruction + 4
  EXPECT_EQ(g_cpu.cpsr, 0x6000009Bu);    // Undefined mode, ARM, IRQs masked, the flags kept
  EXPECT_EQ(g_cpu.spsr_bank[5], 0x6000001Fu);
  EXPECT_EQ(g_cpu.r13_bank[0], 0x03007F00u);  // System's stack pointer put aside
  EXPECT_EQ(g_cpu.R[0], 40u);

  // The vector's movs pc, lr brings the program back after the instruction.
  runtime_exception_return(g_cpu.R[14]);
  EXPECT_EQ(g_cpu.R[15], kRom + 0x1E0);
  EXPECT_EQ(g_cpu.cpsr, 0x6000001Fu);
  EXPECT_EQ(g_cpu.R[13], 0x03007F00u);
}

namespace demo = bridge_demo;

// What a run of the bridge_demo cartridge from reset left behind.
struct DemoRun {
  bool pass = false;
  uint32_t counter = 0;
  uint32_t vblanks = 0;
  uint64_t skipped_iterations = 0;
  uint32_t call_depth = 0;
  demo::HostCalls calls;
  std::vector<SelfHealMiss> misses;
};

// Runs the cartridge for `frames` V-blanks on a machine of its own with the
// stand-in BIOS, the cartridge's translated functions selected and idle
// elision on or off. The interrupt vector is the translated one of the
// dispatch fixture, so the game's handler is reached by a translated call.
DemoRun run_demo(uint64_t frames, bool elision) {
  BoundMachine machine;
  gba::GbaBios bios;
  std::string error;
  EXPECT_TRUE(bios.load_from_file(std::string(KORVANE_FIXTURES_DIR) + "/bios.bin", "", &error)) << error;
  machine.rom = demo::read_rom(std::string(KORVANE_FIXTURES_DIR) + "/bridge_demo.gba");
  EXPECT_FALSE(machine.rom.empty());
  machine.bus->bios = &bios;
  machine.machine->load_cartridge(machine.rom.data(), machine.rom.size());
  runtime_init(machine.bus);
  korvane::miss_standin_hold_bridge(false);
  korvane::self_heal_reset();
  runtime_select_native_program(&demo::kProgram);
  korvane::idle_reset_for_tests();
  g_idle_elision_on = elision ? 1 : 0;
  demo::start_at_cartridge(*machine.bus);

  demo::run_frames(*machine.bus, frames);

  DemoRun run;
  run.pass = machine.bus->read32(demo::kPassWord) == demo::kPassValue;
  run.counter = machine.bus->read32(demo::kCounter);
  run.vblanks = machine.bus->read32(demo::kVblanks);
  run.skipped_iterations = g_idle_skipped_iters;
  run.call_depth = runtime_call_stack_depth();
  run.calls = demo::host_calls();
  run.misses = korvane::self_heal_sorted_misses();
  machine.bus->bios = nullptr;
  korvane::idle_reset_for_tests();
  return run;
}

TEST_F(InterpreterBridge, DemoCartridgeRunsAcrossTranslatedAndBridgedCodeToItsPassWord) {
  const DemoRun run = run_demo(6, false);
  EXPECT_TRUE(run.pass);
  EXPECT_GE(run.vblanks, 5u);
  // caller and keeper ran as translated code; leaf only ever in the bridge
  // that ran middle.
  EXPECT_GE(run.calls.caller, 1u);
  EXPECT_GE(run.calls.keeper, 1u);
  EXPECT_EQ(run.calls.leaf, 0u);
  // Every bridged call, handler and return past a frame took its pending
  // return with it.
  EXPECT_EQ(run.call_depth, 0u);
  std::vector<uint32_t> missed;
  for (const SelfHealMiss& miss : run.misses) missed.push_back(miss.pc);
  for (uint32_t pc : {demo::kMiddle, demo::kSkipBack, demo::kBump, demo::kVblankHandler})
    EXPECT_NE(std::find(missed.begin(), missed.end(), pc), missed.end()) << std::hex << pc;
  EXPECT_EQ(std::find(missed.begin(), missed.end(), demo::kLeaf), missed.end());
}

TEST_F(InterpreterBridge, IdleLoopAroundABridgedCounterIsNeverElided) {
  // bump keeps every register, so only the disturbance epoch its bridged
  // writes bump tells the loop is not idle; skipped iterations would lose
  // their increments.
  const DemoRun exact = run_demo(6, false);
  const DemoRun elided = run_demo(6, true);
  EXPECT_EQ(elided.skipped_iterations, 0u);
  EXPECT_EQ(elided.counter, exact.counter);
  EXPECT_GT(exact.counter, 100u);
}

korvane::test::ToolRun run_driver(const std::string& args) {
  const std::string dir = testing::TempDir();
  return korvane::test::run_command(
      "cd '" + dir + "' && KORVANE_MISS_FRAG= KORVANE_COVERAGE_JSON= timeout 300 '" + BRIDGE_DRIVER_PATH +
      "' --rom '" + KORVANE_FIXTURES_DIR + "/bridge_demo.gba' " + args + " 2>/dev/null");
}

TEST_F(InterpreterBridge, DriverRunsTheCartridgeToItsPassWordAndReportsTheBridging) {
  const korvane::test::ToolRun run = run_driver("--frames 10");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.rfind("pass=1\n", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("\nself_heal_coverage=NOT_STATIC dispatch_misses="), std::string::npos) << run.out;
}

TEST_F(InterpreterBridge, DriverBudgetRunLeavesThePendingReturnInPlace) {
  const korvane::test::ToolRun run = run_driver("--budget-test");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "result=0 depth_before=1 depth_after=1\n");
}

TEST_F(InterpreterBridge, DriverRejectsAMissingModeAndABadFrameCount) {
  for (const char* args : {"", "--frames 0", "--frames 3x", "--frames 2 --runaway"})
    EXPECT_EQ(run_driver(args).status, 2) << args;
}

// Interprets 200,000,001 instructions, far too slow for the default run; by
// hand: runtime_tests --gtest_also_run_disabled_tests --gtest_filter='*Runaway*'
// The spin loop runs in System mode, where every V-blank is a frame boundary
// that would end the bridged run; without the V-blank yield none comes.
TEST_F(InterpreterBridge, DISABLED_DriverRunawayAbortsAfter200000001InstructionsWithItsDump) {
  const std::string dir = testing::TempDir() + "korvane_bridge_runaway_" + std::to_string(getpid());
  const korvane::test::ToolRun run = korvane::test::run_command(
      "rm -rf '" + dir + "' && mkdir '" + dir + "' && cp '" + BRIDGE_DRIVER_PATH + "' '" + dir +
      "/' && cd '" + dir + "' && KORVANE_YIELD_ON_VBLANK=0 ./bridge_driver --rom '" + KORVANE_FIXTURES_DIR +
      "/bridge_demo.gba' --runaway 2>err.txt; echo $?");
  EXPECT_EQ(run.out, "134\n");
  const std::string err = read_file((dir + "/err.txt").c_str());
  EXPECT_NE(err.find("runtime_arm: bridge state for 0x080011F0: mode=top-level"), std::string::npos);
  EXPECT_NE(err.find("  last 32 bridged control transfers (oldest first):\n"), std::string::npos);
  const std::string stop =
      "runtime_arm: SELF-HEAL bridge for 0x080011F0 exceeded 200000000 instructions without returning to "
      "stop_pc=0x08001200 (current pc=0x080011F0).";
  EXPECT_NE(err.find(stop), std::string::npos) << err;
  EXPECT_NE(read_file((dir + "/crash.log").c_str()).find(stop), std::string::npos);
}

}  // namespace
}  // namespace korvane::test
