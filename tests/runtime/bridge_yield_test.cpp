// The interpreter bridge asks the yield check before every instruction, as
// translated code does: a bridged loop that never reaches a stop point
// still reaches frame boundaries (a yield, or present-in-place that lets it
// go on), and only instructions since the last boundary count towards the
// runaway stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "bound_machine.h"
#include "runtime/runtime_bridge.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/self_heal.h"

namespace korvane::test {
namespace {

constexpr uint32_t kRom = 0x08000000;
constexpr uint32_t kLoop = kRom + 0x100;  // add r0, r0, #1; b loop
constexpr uint32_t kPending = kRom + 0x1F0;
// No translated entries anywhere: nothing but the pending return stops a run.
const RuntimeNativeProgram kNoProgram = {nullptr, 0, nullptr, 0, nullptr, 0};

class BridgeYield : public testing::Test {
 protected:
  BoundMachine m;

  void SetUp() override {
    korvane::miss_standin_hold_bridge(false);
    korvane::self_heal_reset();
    korvane::self_heal_set_persist_paths("", "");
    runtime_select_native_program(&kNoProgram);
    std::fill(m.rom.begin(), m.rom.end(), 0);
    put(0x100, 0xE2800001);  // add r0, r0, #1
    put(0x104, 0xEAFFFFFD);  // b 0x100
    g_cpu.R[14] = kPending;
  }
  void TearDown() override { runtime_select_native_program(nullptr); }

  void put(uint32_t offset, uint32_t word) {
    for (int i = 0; i < 4; ++i) m.rom[offset + i] = static_cast<uint8_t>(word >> (8 * i));
  }

  // The loop is exact: R0 counts the adds, so it tells whether the
  // instruction at R15 has run yet.
  void expect_stopped_before_the_next_instruction(uint64_t interpreted) {
    EXPECT_TRUE(g_cpu.R[15] == kLoop || g_cpu.R[15] == kLoop + 4) << std::hex << g_cpu.R[15];
    EXPECT_EQ(uint64_t{g_cpu.R[0]}, (interpreted + 1) / 2);
    EXPECT_EQ(g_cpu.R[15] == kLoop, interpreted % 2 == 0);
  }
};

TEST_F(BridgeYield, LoopWithoutAStopPointYieldsAtTheVblankAndKeepsThePendingReturn) {
  runtime_call_push_return(kPending);
  const uint64_t vblanks = g_runtime_vblank_starts;
  const uint64_t before = self_heal_interpreted_insns();
  EXPECT_EQ(runtime_bridge_interpret(kLoop, 0, 0, 0), 1);
  EXPECT_EQ(g_runtime_vblank_starts, vblanks + 1);
  EXPECT_EQ(g_runtime_yielded_vblank_start, g_runtime_vblank_starts);
  expect_stopped_before_the_next_instruction(self_heal_interpreted_insns() - before);
  ASSERT_EQ(runtime_call_stack_depth(), 1u);
  EXPECT_EQ(runtime_call_stack_data()[0], kPending);
  EXPECT_EQ(g_frame_present_quit, 0);
}

TEST_F(BridgeYield, PresentInPlaceRunsInsideTheBridgeAndTheLoopGoesOn) {
  int presents = 0;
  runtime_set_frame_present_hook([&] {
    ++presents;
    return false;
  });
  // A caller budget of about five frames of this loop: the run passes
  // several V-blanks in place and ends only when the budget is spent.
  const uint64_t before = self_heal_interpreted_insns();
  EXPECT_EQ(runtime_bridge_interpret(kLoop, 0, 0, 500'000), 0);
  EXPECT_GE(presents, 2);
  EXPECT_EQ(self_heal_interpreted_insns() - before, 500'001u);
  EXPECT_EQ(g_runtime_yielded_vblank_start, g_runtime_vblank_starts);
}

TEST_F(BridgeYield, QuitFromThePresentHookEndsTheRunAndEveryLaterOne) {
  runtime_set_frame_present_hook([] { return true; });
  const uint64_t first = self_heal_interpreted_insns();
  EXPECT_EQ(runtime_bridge_interpret(kLoop, 0, 0, 0), 1);
  EXPECT_EQ(g_frame_present_quit, 1);
  expect_stopped_before_the_next_instruction(self_heal_interpreted_insns() - first);
  // Dispatched again, the bridge leaves before executing anything.
  const uint32_t pc = g_cpu.R[15];
  const uint32_t r0 = g_cpu.R[0];
  const uint64_t second = self_heal_interpreted_insns();
  EXPECT_EQ(runtime_bridge_interpret(pc, 0, 0, 0), 1);
  EXPECT_EQ(self_heal_interpreted_insns(), second);
  EXPECT_EQ(g_cpu.R[15], pc);
  EXPECT_EQ(g_cpu.R[0], r0);
}

TEST_F(BridgeYield, ClaimedAddressDoesNotMakeTheBridgeLeaveItself) {
  // Dispatch hands a claimed address to the bridge; the bridge is the
  // interpreter the hook asks for, so the claim is no reason to yield.
  g_runtime_force_interp_hook = [](uint32_t, bool) { return true; };
  const uint64_t before = self_heal_interpreted_insns();
  EXPECT_EQ(runtime_bridge_interpret(kLoop, 0, 0, 1000), 0);
  g_runtime_force_interp_hook = nullptr;
  EXPECT_EQ(self_heal_interpreted_insns() - before, 1001u);
}

TEST_F(BridgeYield, BreakAddressStopsTheBridgedRunThere) {
  g_runtime_break_pc = kLoop + 4;
  EXPECT_EQ(runtime_bridge_interpret(kLoop, 0, 0, 0), 1);
  EXPECT_EQ(g_cpu.R[15], kLoop + 4);
  EXPECT_EQ(g_cpu.R[0], 1u);
}

}  // namespace
}  // namespace korvane::test
