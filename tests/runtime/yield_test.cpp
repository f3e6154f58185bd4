#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bound_machine.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_yield.h"
#include "support/scoped_env.h"

namespace korvane::test {
namespace {

constexpr uint32_t kSupervisor = 0x13;
constexpr uint32_t kSystem = 0x1F;

class YieldMachine : public BoundMachine {
 public:
  YieldMachine() { korvane::runtime_yield_reset_for_tests(); }
  ~YieldMachine() {
    korvane::runtime_yield_reset_for_tests();
    g_runtime_force_interp_hook = nullptr;
  }
  // A V-blank start the yield check has not acted on yet.
  void new_vblank() { ++g_runtime_vblank_starts; }
};

int count_lines(const std::string& text, const std::string& prefix) {
  int n = 0;
  for (size_t pos = text.find(prefix); pos != std::string::npos; pos = text.find(prefix, pos + 1)) ++n;
  return n;
}

TEST(YieldCheck, VblankBranchIsOffOnlyForExactZero) {
  const struct {
    const char* value;
    bool yields;
  } cases[] = {{nullptr, true}, {"00", true}, {"off", true}, {"", true}, {"0", false}};
  for (const auto& c : cases) {
    ScopedEnv env{{"KORVANE_YIELD_ON_VBLANK", c.value}};
    YieldMachine m;
    m.new_vblank();
    EXPECT_EQ(runtime_should_yield(), c.yields) << (c.value ? c.value : "(unset)");
  }
}

TEST(YieldCheck, VblankIsTakenOnceAndOnlyAtDepthZeroInUserOrSystemMode) {
  YieldMachine m;
  int presents = 0;
  runtime_set_frame_present_hook([&] {
    ++presents;
    return false;
  });
  m.new_vblank();
  g_irq_nest_depth = 1;
  EXPECT_FALSE(runtime_should_yield());
  g_irq_nest_depth = 0;
  g_cpu.cpsr = kSupervisor;
  EXPECT_FALSE(runtime_should_yield());
  EXPECT_EQ(presents, 0);
  g_cpu.cpsr = kSystem;
  EXPECT_FALSE(runtime_should_yield());
  EXPECT_FALSE(runtime_should_yield());
  EXPECT_EQ(presents, 1);
  EXPECT_EQ(g_runtime_yielded_vblank_start, g_runtime_vblank_starts);
}

TEST(YieldCheck, HaltedCpuYieldsWithoutVblank) {
  YieldMachine m;
  m.io().halted = true;
  EXPECT_TRUE(runtime_should_yield());
  m.io().halted = false;
  EXPECT_FALSE(runtime_should_yield());
}

TEST(YieldCheck, ForceInterpretationHookClaimsUnlessAStepIsRunning) {
  YieldMachine m;
  g_cpu.R[15] = 0x08000101;
  static uint32_t seen = 0;
  g_runtime_force_interp_hook = [](uint32_t pc, bool) {
    seen = pc;
    return true;
  };
  EXPECT_TRUE(runtime_should_yield());
  EXPECT_EQ(seen, 0x08000100u);
  g_runtime_force_interp_step_active = 1;
  EXPECT_FALSE(runtime_should_yield());
}

TEST(YieldCheck, BiosInstructionSetsTheLatch) {
  YieldMachine m;
  g_cpu.R[15] = 0x100;
  runtime_should_yield();
  EXPECT_EQ(m.bus->bios_latch, m.bus->prefetch_word(0x100, false));
}

TEST(YieldCheck, BreakWithoutFileYieldsSilently) {
  ScopedEnv env{{"KORVANE_BREAK_FP", nullptr}};
  YieldMachine m;
  g_cpu.R[15] = 0x08000200;
  g_runtime_break_pc = 0x08000200;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(runtime_should_yield());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  g_cpu.R[15] = 0x08000204;
  EXPECT_FALSE(runtime_should_yield());
}

TEST(YieldCheck, BreakWithFileSavesTheRingAndSaysSo) {
  const std::string path = testing::TempDir() + "yield_break.gfp";
  ScopedEnv env{{"KORVANE_BREAK_FP", path.c_str()}};
  YieldMachine m;
  g_cpu.R[15] = 0x08000200;
  g_runtime_break_pc = 0x08000200;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(runtime_should_yield());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("runtime_break: pc=0x08000200 — instruction ring dumped to " + path, 0), 0u) << err;
  std::remove(path.c_str());
}

TEST(PresentInPlace, CallDepthSettingAcceptsOneTo1023) {
  const struct {
    const char* value;
    uint32_t limit;
  } cases[] = {{nullptr, 512}, {"0", 512},     {"1024", 512}, {"", 512},
               {"0x10", 16},   {"1023", 1023}, {"010", 8}};
  for (const auto& c : cases) {
    ScopedEnv env{{"KORVANE_PRESENT_IN_PLACE_CALL_DEPTH", c.value}};
    EXPECT_EQ(present_in_place_call_depth_limit(), c.limit) << (c.value ? c.value : "(unset)");
  }
}

TEST(PresentInPlace, StackBudgetAccepts64To65536KiB) {
  const struct {
    const char* value;
    uint64_t bytes;
  } cases[] = {{nullptr, 1048576}, {"63", 1048576}, {"64", 65536}, {"65536", 67108864}, {"65537", 1048576}};
  for (const auto& c : cases) {
    ScopedEnv env{{"KORVANE_PRESENT_IN_PLACE_STACK_KB", c.value}};
    EXPECT_EQ(present_in_place_stack_budget(), c.bytes) << (c.value ? c.value : "(unset)");
  }
}

TEST(PresentInPlace, HookReturningTrueQuitsForGoodUntilANewHook) {
  YieldMachine m;
  runtime_set_frame_present_hook([] { return true; });
  m.new_vblank();
  EXPECT_TRUE(runtime_should_yield());
  EXPECT_TRUE(runtime_should_yield());
  EXPECT_EQ(g_frame_present_quit, 1);
  runtime_set_frame_present_hook([] { return false; });
  EXPECT_FALSE(runtime_should_yield());
}

TEST(PresentInPlace, UnwindRequestCountsOnlyInsideTheHook) {
  YieldMachine m;
  runtime_request_present_unwind();
  EXPECT_EQ(g_frame_present_unwind, 0);
  bool ask = false;
  runtime_set_frame_present_hook([&] {
    if (ask) runtime_request_present_unwind();
    return false;
  });
  m.new_vblank();
  EXPECT_FALSE(runtime_should_yield());
  ask = true;
  m.new_vblank();
  EXPECT_TRUE(runtime_should_yield());
  EXPECT_EQ(g_frame_present_unwind, 0);
  EXPECT_FALSE(runtime_should_yield());
}

TEST(PresentInPlace, ContinuesInPlaceEvenWhileHalted) {
  YieldMachine m;
  runtime_set_frame_present_hook([] { return false; });
  m.io().halted = true;
  m.new_vblank();
  EXPECT_FALSE(runtime_should_yield());
  EXPECT_TRUE(runtime_should_yield());
}

// A guest recursion: each level calls the next until the depth is reached.
void recurse(uint32_t levels) {
  if (levels == 0) return;
  runtime_call_push_return(0x08000400 + levels * 4);
  recurse(levels - 1);
}

TEST(PresentInPlace, CallDepthUnwindLogIsThinnedToPowersOfTwo) {
  ScopedEnv env{{"KORVANE_PRESENT_IN_PLACE_CALL_DEPTH", "16"}};
  YieldMachine m;
  recurse(16);
  ASSERT_EQ(runtime_call_stack_depth(), 16u);
  runtime_set_frame_present_hook([] { return false; });
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) {
    m.new_vblank();
    EXPECT_TRUE(runtime_should_yield());
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_lines(err, "runtime: present-in-place call-depth unwind depth=16 limit=16 count="), 3)
      << err;
  EXPECT_NE(err.find("count=4 pc="), std::string::npos);
}

TEST(PresentInPlace, HostStackUsedIsMeasuredBelowTheBase) {
  YieldMachine m;
  EXPECT_EQ(present_in_place_stack_used(), 0u);
  runtime_mark_present_stack_base();
  EXPECT_GT(present_in_place_stack_used(), 0u);
  EXPECT_LT(present_in_place_stack_used(), 4096u);
}

TEST(PresentInPlace, HostStackOverBudgetUnwinds) {
  ScopedEnv env{{"KORVANE_PRESENT_IN_PLACE_STACK_KB", "64"}};
  YieldMachine m;
  runtime_set_frame_present_hook([] { return false; });
  // A base far above this frame: the guest has used more than the budget.
  char here = 0;
  g_present_stack_base = reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(&here) + 128 * 1024);
  testing::internal::CaptureStderr();
  m.new_vblank();
  EXPECT_TRUE(runtime_should_yield());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("runtime: present-in-place host-stack unwind used="), std::string::npos) << err;
  EXPECT_NE(err.find("budget=65536 guest_depth=0 count=1"), std::string::npos) << err;
}

// Session execution with return-yield, so suspensions return true.
class SessionMachine : public YieldMachine {
 public:
  SessionMachine() {
    korvane::runtime_set_return_yield(true);
    korvane::runtime_session_execution(true);
  }
  ~SessionMachine() { korvane::runtime_session_execution(false); }
  void put_thumb(uint32_t offset, uint16_t h) {
    rom[offset] = static_cast<uint8_t>(h);
    rom[offset + 1] = static_cast<uint8_t>(h >> 8);
  }
  void put_arm(uint32_t offset, uint32_t w) {
    for (int i = 0; i < 4; ++i) bus->iwram[offset + i] = static_cast<uint8_t>(w >> (8 * i));
  }
};

TEST(SliceRules, QuickTestAcceptsOnlyInstructionsThatCannotReachIo) {
  SessionMachine m;
  const struct {
    uint16_t halfword;
    bool safe;
  } thumb[] = {{0x0000, true},  {0x47FF, true},  {0x4800, false}, {0x6808, false}, {0xD000, true},
               {0xDDFF, true},  {0xDE00, false}, {0xDF00, false}, {0xE000, true},  {0xE7FF, true},
               {0xE800, false}, {0xEFFF, false}, {0xF000, true},  {0xFFFF, true}};
  g_cpu.cpsr = kSystem | 0x20;
  for (const auto& c : thumb) {
    m.put_thumb(0x10, c.halfword);
    g_cpu.R[15] = 0x08000010;
    EXPECT_EQ(korvane::runtime_slice_quick_safe(*m.bus, g_cpu), c.safe) << std::hex << c.halfword;
  }
  // Odd, past the image, outside the cartridge.
  for (uint32_t pc : {0x08000011u, 0x080001FFu, 0x08000200u, 0x0E000000u, 0x03000000u}) {
    g_cpu.R[15] = pc;
    EXPECT_FALSE(korvane::runtime_slice_quick_safe(*m.bus, g_cpu)) << std::hex << pc;
  }

  const struct {
    uint32_t word;
    bool safe;
  } arm[] = {{0xE3A00001, true},  {0xE0800001, true},  {0xE1A00110, true},  {0xE1A00080, true},
             {0xEA000000, true},  {0xEB000000, true},  {0xE0000291, false}, {0xE1C000B0, false},
             {0xE5900000, false}, {0xE8BD0001, false}, {0xF3A00001, false}, {0xEF000000, false}};
  g_cpu.cpsr = kSystem;
  for (const auto& c : arm) {
    m.put_arm(0x40, c.word);
    g_cpu.R[15] = 0x03000040;
    EXPECT_EQ(korvane::runtime_slice_quick_safe(*m.bus, g_cpu), c.safe) << std::hex << c.word;
  }
  g_cpu.R[15] = 0x03000042;
  EXPECT_FALSE(korvane::runtime_slice_quick_safe(*m.bus, g_cpu));
  EXPECT_FALSE(korvane::runtime_slice_safe_full(*m.bus, g_cpu));
}

TEST(SliceRules, SessionStepRunsExactlyOneInstruction) {
  SessionMachine m;
  korvane::runtime_session_begin_instruction();
  g_cpu.R[15] = 0x08000010;
  EXPECT_FALSE(runtime_should_yield());
  g_cpu.R[15] = 0x08000012;
  EXPECT_TRUE(runtime_should_yield());
  EXPECT_TRUE(korvane::runtime_dispatch_suspended());
}

TEST(SliceRules, UnsafeInstructionRunsFirstAndEndsTheSlice) {
  SessionMachine m;
  g_cpu.cpsr = kSystem;
  m.put_arm(0x00, 0xE3A00001);  // mov r0, #1
  m.put_arm(0x04, 0xE5900000);  // ldr r0, [r0]
  m.put_arm(0x08, 0xE3A00002);  // mov r0, #2

  // First of the slice: it runs, and the next instruction suspends.
  korvane::runtime_session_begin_slice(1'000'000);
  g_cpu.R[15] = 0x03000004;
  EXPECT_FALSE(runtime_should_yield());
  g_cpu.R[15] = 0x03000008;
  EXPECT_TRUE(runtime_should_yield());

  // Later in the slice: it suspends before running.
  korvane::runtime_set_return_yield(true);
  korvane::runtime_session_begin_slice(1'000'000);
  g_cpu.R[15] = 0x03000000;
  EXPECT_FALSE(runtime_should_yield());
  g_cpu.R[15] = 0x03000004;
  EXPECT_TRUE(runtime_should_yield());
}

TEST(SliceRules, SafeInstructionsRunUntilTheDeadline) {
  SessionMachine m;
  g_cpu.cpsr = kSystem;
  m.put_arm(0x00, 0xE3A00001);
  korvane::runtime_session_begin_slice(g_runtime_cycles + 10);
  g_cpu.R[15] = 0x03000000;
  EXPECT_FALSE(runtime_should_yield());
  EXPECT_FALSE(runtime_should_yield());
  g_runtime_cycles += 10;
  EXPECT_TRUE(runtime_should_yield());
}

TEST(SliceRules, SessionExecutionSkipsVblankAndBreak) {
  SessionMachine m;
  int presents = 0;
  runtime_set_frame_present_hook([&] { return ++presents > 0; });
  m.new_vblank();
  g_cpu.R[15] = 0x08000010;
  g_runtime_break_pc = 0x08000010;
  korvane::runtime_session_begin_instruction();
  EXPECT_FALSE(runtime_should_yield());
  EXPECT_EQ(presents, 0);
}

}  // namespace
}  // namespace korvane::test
