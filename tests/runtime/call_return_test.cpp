#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "exception_test_env.h"
#include "support/console_binding.h"

namespace korvane::test {
namespace {

using CallReturnMirror = ExceptionFixture;

constexpr uint32_t kA = 0x08000120;
constexpr uint32_t kB = 0x08000244;
constexpr uint32_t kC = 0x08000368;

struct CallEvent {
  uint32_t pc, addr, value, aux;
  bool operator==(const CallEvent&) const = default;
};

std::vector<CallEvent> recorded_calls() {
  std::vector<CallEvent> out;
  for (const RuntimeTraceEntry& e : call_events()) out.push_back({e.pc, e.addr, e.value, e.aux});
  return out;
}

// A stack of `count` host-less entries, as a save state would load it.
std::vector<uint32_t> hostless_stack(uint32_t count) {
  std::vector<uint32_t> entries(count);
  for (uint32_t i = 0; i < count; ++i) entries[i] = 0x08010000 + 4 * i;
  return entries;
}

// A stack whose floor stands at `floor`, as an interrupt handler sees it.
void restore_with_floor(const std::vector<uint32_t>& entries, uint32_t floor) {
  RuntimeArmContext context;
  context.call_return = entries;
  context.call_return_floor = floor;
  load_arm_context(context);
}

TEST_F(CallReturnMirror, ReturnsMatchPendingEntriesAndTraceWhatTheyDid) {
  start_trace();
  runtime_call_push_return(kA);
  runtime_call_push_return(kB | 1);  // bit 0 never reaches the stack
  EXPECT_EQ(call_stack(), (std::vector<uint32_t>{kA, kB}));

  EXPECT_FALSE(runtime_call_should_return(kC));
  EXPECT_TRUE(runtime_call_should_return(kB));
  runtime_call_push_return(kC);
  EXPECT_TRUE(runtime_call_should_return(kC | 1));
  g_cpu.R[15] = 0x080004A0;
  runtime_call_cancel_return(kC);  // not on the stack any more
  runtime_call_push_return(kC);
  runtime_call_cancel_return(kC);
  EXPECT_EQ(runtime_call_stack_depth(), 1u);
  EXPECT_FALSE(runtime_call_should_return(kB));
  runtime_call_cancel_return(kA | 1);
  EXPECT_FALSE(runtime_call_should_return(kA));

  const std::vector<CallEvent> expected = {
      {kA, kA, 1, 1}, {kB, kB, 2, 1},         {kC, kB, 2, 3},  // nothing matched: the top entry is named
      {kB, kB, 2, 2}, {kC, kC, 2, 1},         {kC, kC, 2, 2},         {kC, kC, 2, 1}, {0x080004A0, kC, 2, 4},
      {kB, kA, 1, 3}, {0x080004A0, kA, 1, 4}, {kA, 0xFFFFFFFF, 0, 3},  // an empty stack names no entry
  };
  EXPECT_EQ(recorded_calls(), expected);
}

TEST_F(CallReturnMirror, ReturnPastItsCallerDropsTheSkippedCalls) {
  start_trace();
  runtime_call_push_return(kA);
  runtime_call_push_return(kB);
  EXPECT_TRUE(runtime_call_should_return(kA | 1));
  EXPECT_EQ(runtime_call_stack_depth(), 0u);
  const auto events = recorded_calls();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], (CallEvent{kA, kA, 2, 5}));

  // The skipped caller's host frame finds nothing to cancel.
  runtime_call_cancel_return(kB);
  EXPECT_EQ(runtime_call_stack_depth(), 0u);
}

TEST_F(CallReturnMirror, CancelRemovesOnlyAMatchingTopEntry) {
  runtime_call_push_return(kA);
  runtime_call_push_return(kB);
  runtime_call_cancel_return(kA);  // further down: left alone
  EXPECT_EQ(call_stack(), (std::vector<uint32_t>{kA, kB}));
  runtime_call_cancel_return(kB | 1);
  EXPECT_EQ(call_stack(), std::vector<uint32_t>{kA});
}

TEST_F(CallReturnMirror, FloorHidesTheInterruptedCodesEntries) {
  restore_with_floor({kA, kB, kC}, 2);
  ASSERT_EQ(runtime_call_stack_floor(), 2u);
  EXPECT_FALSE(runtime_call_should_return(kA));
  EXPECT_FALSE(runtime_call_should_return(kB));
  runtime_call_cancel_return(kC);
  EXPECT_EQ(call_stack(), (std::vector<uint32_t>{kA, kB}));
  runtime_call_cancel_return(kB);  // at the floor: nothing happens
  EXPECT_EQ(call_stack(), (std::vector<uint32_t>{kA, kB}));
  EXPECT_EQ(runtime_call_stack_floor(), 2u);
}

TEST_F(CallReturnMirror, CancelWhileSuspendedOnlyRewritesR15) {
  runtime_call_push_return(kA);
  RuntimeArmContext session;
  runtime_set_resumable_context(&session);
  runtime_set_return_yield(true);
  g_cpu.R[15] = kC;
  ASSERT_TRUE(runtime_suspend_dispatch());
  g_cpu.R[15] = kA;
  runtime_call_cancel_return(kA);
  EXPECT_EQ(g_cpu.R[15], kC);
  EXPECT_EQ(call_stack(), std::vector<uint32_t>{kA});
}

TEST_F(CallReturnMirror, RestoreKeepsAtMostTheCapacityAllHostless) {
  restore_with_floor({kA}, 1);
  const std::vector<uint32_t> entries = hostless_stack(1500);
  runtime_call_stack_restore(entries.data(), 1500);
  EXPECT_EQ(call_stack(), std::vector<uint32_t>(entries.begin(), entries.begin() + 1024));
  EXPECT_EQ(runtime_call_stack_floor(), 1u);  // the floor is not the restore's business

  // A null list is an empty stack, not a crash.
  runtime_call_stack_restore(nullptr, 5);
  EXPECT_EQ(runtime_call_stack_depth(), 0u);
}

TEST_F(CallReturnMirror, FullStackEvictsTheOlderHalfOfTheHostlessEntries) {
  const std::vector<uint32_t> entries = hostless_stack(1024);
  runtime_call_stack_restore(entries.data(), 1024);
  start_trace();

  testing::internal::CaptureStderr();
  runtime_call_push_return(kA);
  const std::string first = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first,
            "runtime_arm: evicted 512 host-less call-return entries at return_pc=0x08000120 (eviction #1)\n");
  EXPECT_EQ(g_runtime_call_return_evictions, 1u);
  ASSERT_EQ(runtime_call_stack_depth(), 513u);
  const std::vector<uint32_t> kept = call_stack();
  EXPECT_EQ(kept.front(), entries[512]);
  EXPECT_EQ(kept[511], entries[1023]);
  EXPECT_EQ(kept.back(), kA);
  const auto events = recorded_calls();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (CallEvent{kA, 512, 512, 6}));
  EXPECT_EQ(events[1], (CallEvent{kA, kA, 513, 1}));

  // The entries pushed since have host frames; only the 512 host-less ones
  // left can go, half at a time, and only powers of two of the count speak.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 511; ++i) runtime_call_push_return(kB);
  runtime_call_push_return(kB);
  ASSERT_EQ(runtime_call_stack_depth(), 1024u - 256 + 1);
  for (int i = 0; i < 255; ++i) runtime_call_push_return(kB);
  runtime_call_push_return(kC);
  const std::string later = testing::internal::GetCapturedStderr();
  EXPECT_EQ(later,
            "runtime_arm: evicted 256 host-less call-return entries at return_pc=0x08000244 (eviction #2)\n");
  EXPECT_EQ(g_runtime_call_return_evictions, 3u);
  EXPECT_EQ(runtime_call_stack_depth(), 1024u - 128 + 1);
  EXPECT_EQ(call_stack().front(), entries[512 + 256 + 128]);

  // A return still finds an entry that survived.
  EXPECT_TRUE(runtime_call_should_return(entries[1000]));
  EXPECT_EQ(runtime_call_stack_depth(), 1000u - 512 - 256 - 128);
}

// Untraced, pushes and returns to the top entry take a shorter road than
// traced ones; both must leave the same stack, host-less marks included,
// which a later eviction shows by how much it gives up.
TEST_F(CallReturnMirror, UntracedCallsAndReturnsLeaveWhatTracedOnesLeave) {
  const std::vector<uint32_t> loaded = hostless_stack(6);
  auto run = [&](bool traced) {
    restore_with_floor(loaded, 1);
    if (traced) start_trace();
    std::vector<bool> answers;
    answers.push_back(runtime_call_should_return(loaded[5]));  // the top entry
    answers.push_back(runtime_call_should_return(loaded[4] | 1));
    runtime_call_push_return(kA);
    runtime_call_push_return(kB);
    answers.push_back(runtime_call_should_return(kB));
    answers.push_back(runtime_call_should_return(kC));         // nowhere
    answers.push_back(runtime_call_should_return(loaded[0]));  // below the floor
    testing::internal::CaptureStderr();
    while (runtime_call_stack_depth() < 1024) runtime_call_push_return(kC);
    runtime_call_push_return(kB);
    testing::internal::GetCapturedStderr();
    g_runtime_trace_enabled = 0;
    return std::make_pair(answers, call_stack());
  };
  const auto untraced = run(false);
  const auto traced = run(true);
  EXPECT_EQ(untraced.first, traced.first);
  EXPECT_EQ(untraced.first, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(untraced.second, traced.second);
  // Four host-less entries were left, three of them above the floor: the
  // eviction gave up two of those.
  ASSERT_EQ(untraced.second.size(), 1023u);
  EXPECT_EQ(untraced.second[0], loaded[0]);
  EXPECT_EQ(untraced.second[1], loaded[3]);
  EXPECT_EQ(untraced.second[2], kA);
  EXPECT_EQ(untraced.second.back(), kB);
}

TEST_F(CallReturnMirror, FullStackWithNothingToEvictStopsTheProgram) {
  for (int i = 0; i < 1024; ++i) runtime_call_push_return(kA);
  EXPECT_EXIT(runtime_call_push_return(kB | 1), testing::KilledBySignal(SIGABRT),
              "^runtime_arm: generated call-return stack overflow at return_pc=0x08000244\n"
              "runtime_trace: last 0 event\\(s\\)");
}

TEST_F(CallReturnMirror, InitAndShutdownEmptyTheStackAndLowerAStaleFloor) {
  for (void (*reset)() : {+[] { runtime_init(nullptr); }, +[] { runtime_shutdown(); }}) {
    restore_with_floor({kA, kB, kC}, 3);
    runtime_restore_swi_context({0x0800010200000104ull});
    reset();
    EXPECT_EQ(runtime_call_stack_depth(), 0u);
    EXPECT_EQ(runtime_call_stack_floor(), 0u);
    std::vector<RuntimeSwiContinuation> ledger{1};
    runtime_capture_swi_context(ledger);
    EXPECT_TRUE(ledger.empty());
    // With the floor left at 3, this return would never match.
    runtime_call_push_return(kA);
    EXPECT_TRUE(runtime_call_should_return(kA));
  }
}

}  // namespace
}  // namespace korvane::test
