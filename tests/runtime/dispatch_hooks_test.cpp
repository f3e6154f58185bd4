/*
 * Checks which callbacks runtime_dispatch consults before it reaches its tables, what a suspended
 * dispatch leaves untouched, and how installed overlays are found once the static rows have no
 * match. The hooks are plain functions that append a line to g_hooks and answer from it, while the
 * fixture's host functions append to host_runs(). A test installs hooks or a context, dispatches
 * guest addresses, then compares both logs, so it sees who was asked, in what order, and whether a
 * function still ran. The three suite names are aliases of one fixture class.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispatch_test_env.h"

namespace korvane::test {
namespace {

using DispatchHooks = DispatchFixture;
using DispatchSuspension = DispatchFixture;
using OverlayStub = DispatchFixture;
using Kind = MissStandinCall::Kind;

// What the hooks saw, and what they answer.
struct HookLog {
  // One line per hook call in call order, so comparing the whole vector also proves the order and
  // that no further hook was asked.
  std::vector<std::string> calls;
  // Returned by the force, session and RAM hooks: true means the hook took the dispatch, false
  // lets it carry on. The gates ignore it.
  bool answer = false;
  // Starts true, so a later false can only come from ram_hook having run while the flag was clear.
  bool return_yield_seen = true;
  bool suspend_inside = false;
};
// Global because the hooks carry no state of their own. It outlives a test, so a test that reads
// the log assigns a fresh HookLog first.
HookLog g_hooks;

// Gives the exact form the expectations spell out: eight lower-case hex digits, then T or A. For
// example, "observe", 0x080001F8 and true give "observe 080001f8 T".
std::string call_text(const char* name, uint32_t pc, bool thumb) {
  char text[64];
  std::snprintf(text, sizeof text, "%s %08x %s", name, pc, thumb ? "T" : "A");
  return text;
}

void observer(uint32_t pc, bool thumb) { g_hooks.calls.push_back(call_text("observe", pc, thumb)); }
bool force_interp(uint32_t pc, bool thumb) {
  g_hooks.calls.push_back(call_text("force", pc, thumb));
  return g_hooks.answer;
}
bool session_hook(uint32_t pc, bool thumb) {
  g_hooks.calls.push_back(call_text("session", pc, thumb));
  return g_hooks.answer;
}
// The two gates have fixed results, so a test can shut the gate while g_hooks.answer still says
// true for the RAM hook behind it.
bool gate_open(uint32_t pc, bool thumb) {
  g_hooks.calls.push_back(call_text("gate", pc, thumb));
  return true;
}
bool gate_closed(uint32_t pc, bool thumb) {
  g_hooks.calls.push_back(call_text("gate", pc, thumb));
  return false;
}
// A notice gets no instruction set, so its log line ends in A even for a Thumb target.
void notice(uint32_t pc) { g_hooks.calls.push_back(call_text("notice", pc, false)); }
bool ram_hook(uint32_t pc, bool thumb) {
  g_hooks.calls.push_back(call_text("ram", pc, thumb));
  g_hooks.return_yield_seen = detail::g_return_yield;
  // Suspending needs the return-yield flag, which dispatch clears around this hook, so the call
  // throws and the return below is not reached.
  if (g_hooks.suspend_inside) runtime_suspend_dispatch();
  return g_hooks.answer;
}

// Reduces the recorded runs to their function ids, in run order, for tests that don't care about
// the registers or the resume pc.
std::vector<HostFn> ran() {
  std::vector<HostFn> out;
  for (const HostRun& r : host_runs()) out.push_back(r.fn);
  return out;
}

TEST_F(DispatchHooks, ObserverSeesTheFirstCountAddressesAndDispatchGoesOn) {
  g_hooks = HookLog{};
  g_runtime_observed_pcs[0] = 0x08000100;
  g_runtime_observed_pcs[1] = 0x080001F8;
  g_runtime_observed_pcs[2] = 0x08000104;
  g_runtime_dispatch_observer = observer;
  g_runtime_observed_pc_count = 2;
  // The instruction set comes from the CPU state, not from bit 0 of the target: in ARM state
  // 0x08000101 is observed and dispatched as 08000100 A.
  runtime_dispatch(0x08000101);
  runtime_dispatch(0x08000104);  // third address, beyond the count
  set_thumb(true);
  runtime_dispatch(0x080001F8);
  g_runtime_observed_pc_count = 100;  // never more than four are compared
  set_thumb(false);
  runtime_dispatch(0x08000104);
  EXPECT_EQ(g_hooks.calls,
            (std::vector<std::string>{"observe 08000100 A", "observe 080001f8 T", "observe 08000104 A"}));
  // Four dispatches, four runs: the observer only watches, and the one address it did not report
  // ran as well.
  EXPECT_EQ(host_runs().size(), 4u);
}

TEST_F(DispatchHooks, ForcedInterpretationGoesToTheBridge) {
  g_hooks = HookLog{};
  g_runtime_force_interp_hook = force_interp;
  g_hooks.answer = true;
  set_thumb(true);
  // Bit 0 is dropped before the bridge is called, so 0x080001F9 arrives there as 0x080001F8 with
  // thumb set to 1.
  runtime_dispatch(0x080001F9);
  EXPECT_TRUE(host_runs().empty());
  const auto bridged = calls_of(Kind::BridgeInterpret);
  ASSERT_EQ(bridged.size(), 1u);
  EXPECT_EQ(bridged[0].pc, 0x080001F8u);
  EXPECT_EQ(bridged[0].thumb, 1u);
  EXPECT_TRUE(calls_of(Kind::DispatchMiss).empty());

  // Declined: dispatch carries on to the table.
  g_hooks.answer = false;
  runtime_dispatch(0x080001F8);
  EXPECT_EQ(ran(), std::vector<HostFn>{HostFn::RomThumb});

  // A multiplayer machine may not be interpreted.
  RuntimeArmContext context;
  runtime_set_resumable_context(&context);
  g_hooks.answer = true;
  try {
    runtime_dispatch(0x080001F8);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "multiplayer requires native dispatch coverage");
  }
  // Still the one call from the first case: the exception comes before the bridge is reached.
  EXPECT_EQ(calls_of(Kind::BridgeInterpret).size(), 1u);
}

TEST_F(DispatchHooks, SessionHookIsAskedOnlyThroughTheResumableContext) {
  g_hooks = HookLog{};
  RuntimeArmContext context;
  context.session_dispatch_hook = session_hook;
  runtime_dispatch(0x08000100);  // no context set: not asked
  runtime_set_resumable_context(&context);
  g_hooks.answer = true;
  runtime_dispatch(0x08000104);  // taken by the session
  g_hooks.answer = false;
  runtime_dispatch(0x08000104);
  EXPECT_EQ(g_hooks.calls, (std::vector<std::string>{"session 08000104 A", "session 08000104 A"}));
  // Two runs for three dispatches, since the one the session took started no host function.
  ASSERT_EQ(host_runs().size(), 2u);
  // 0x08000104 is an interior row of the function at 0x08000100, so the function is started with
  // that address as its resume pc.
  EXPECT_EQ(host_runs()[1].resume_pc, 0x08000104u);
}

TEST_F(DispatchHooks, RamDispatchHookServesRamTargetsOnly) {
  g_hooks = HookLog{};
  g_runtime_ram_dispatch_hook = ram_hook;
  g_hooks.answer = true;
  runtime_dispatch(0x08000100);  // ROM: not asked
  runtime_dispatch(0x03000100);  // taken
  g_hooks.answer = false;
  runtime_dispatch(0x03000104);  // declined: the static row runs
  runtime_dispatch(0x02000000);  // declined, then a miss
  EXPECT_EQ(g_hooks.calls, (std::vector<std::string>{"ram 03000100 A", "ram 03000104 A", "ram 02000000 A"}));
  EXPECT_EQ(ran(), (std::vector<HostFn>{HostFn::RomArm, HostFn::IwramArm}));
  EXPECT_EQ(calls_of(Kind::DispatchMiss).size(), 1u);
}

TEST_F(DispatchHooks, ContextGateAndNoticeComeBeforeTheRamHook) {
  g_hooks = HookLog{};
  g_runtime_ram_dispatch_hook = ram_hook;
  g_hooks.answer = true;
  RuntimeArmContext context;
  runtime_set_resumable_context(&context);
  // The context is already installed here. The runtime keeps the pointer, not a copy, so fields
  // set afterwards count from the next dispatch on, and the context must outlive its use.
  context.ram_dispatch_notice = notice;
  runtime_dispatch(0x03000100);  // no gate: notice, then hook
  context.ram_dispatch_gate = gate_open;
  runtime_dispatch(0x03000100);
  context.ram_dispatch_gate = gate_closed;
  runtime_dispatch(0x03000100);  // gate shut: neither notice nor hook, the row runs
  EXPECT_EQ(g_hooks.calls,
            (std::vector<std::string>{"notice 03000100 A", "ram 03000100 A", "gate 03000100 A",
                                      "notice 03000100 A", "ram 03000100 A", "gate 03000100 A"}));
  EXPECT_EQ(ran(), std::vector<HostFn>{HostFn::IwramArm});
}

TEST_F(DispatchHooks, RamHookRunsWithReturnYieldClearedAndRestoredEvenWhenItThrows) {
  g_hooks = HookLog{};
  g_runtime_ram_dispatch_hook = ram_hook;
  RuntimeArmContext context;
  runtime_set_resumable_context(&context);
  runtime_set_return_yield(true);
  // The answer is still false, so the hook declines, and the flag has to be back to true after an
  // ordinary return.
  runtime_dispatch(0x03000100);
  EXPECT_FALSE(g_hooks.return_yield_seen);
  EXPECT_TRUE(detail::g_return_yield);

  // A suspension inside the hook therefore throws, and the flag still comes
  // back.
  g_hooks.suspend_inside = true;
  // The exception leaves through the dispatcher, which must restore the flag while unwinding and
  // must not leave a suspension behind.
  EXPECT_THROW(runtime_dispatch(0x03000100), RuntimeDispatchYield);
  EXPECT_TRUE(detail::g_return_yield);
  EXPECT_FALSE(runtime_dispatch_suspended());
}

// ---- suspension ----

// Translated code that knows the function at a target enters it itself only
// while runtime_dispatch_direct holds; every state in which dispatch would
// ask something before its tables must make it fail.
TEST_F(DispatchHooks, DirectEntryHoldsOnlyWhereDispatchAsksNothingFirst) {
  RuntimeArmContext context;
  // Each case brings about one blocking state on its own, so a failure under its trace name points
  // at the check that is missing.
  struct Case {
    const char* what;
    void (*set)(RuntimeArmContext&);
  } cases[] = {
      {"tracing", [](RuntimeArmContext&) { g_runtime_trace_enabled = 1; }},
      {"an observed address", [](RuntimeArmContext&) { g_runtime_observed_pc_count = 1; }},
      {"forced interpretation", [](RuntimeArmContext&) { g_runtime_force_interp_hook = force_interp; }},
      {"the RAM dispatch hook", [](RuntimeArmContext&) { g_runtime_ram_dispatch_hook = ram_hook; }},
      {"a resumable context", [](RuntimeArmContext& c) { runtime_set_resumable_context(&c); }},
      {"a suspension",
       [](RuntimeArmContext& c) {
         runtime_set_resumable_context(&c);
         runtime_set_return_yield(true);
         runtime_suspend_dispatch();
         // Clears the pointer directly, because runtime_set_resumable_context(nullptr) would lift
         // the suspension too. Only the suspended flag is left to make the direct entry fail.
         detail::g_resumable_context = nullptr;
       }},
  };
  // The fixture's program has templates: RAM targets are theirs to decide.
  set_thumb(true);
  EXPECT_FALSE(runtime_dispatch_direct(1u));
  // Registering an empty set removes the templates. Without this step the checks below that expect
  // true would fail whatever the case sets.
  runtime_register_native_ram_templates(nullptr, 0, nullptr, 0);
  EXPECT_TRUE(runtime_dispatch_direct(1u));
  // The argument is the target's instruction set and must match the CPU's: in Thumb state 1 holds
  // and 0 fails, in ARM state 0 holds.
  EXPECT_FALSE(runtime_dispatch_direct(0u));
  set_thumb(false);
  EXPECT_TRUE(runtime_dispatch_direct(0u));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.set(context);
    EXPECT_FALSE(runtime_dispatch_direct(0u));
    korvane::g_runtime_hooks = {};
    g_runtime_trace_enabled = 0;
    runtime_set_resumable_context(nullptr);
    // Proves the reset was complete, so the next case starts from a state in which direct entry
    // holds and can fail only through its own setting.
    EXPECT_TRUE(runtime_dispatch_direct(0u));
  }
  // Where it holds, dispatch finds the function's entry row and starts it
  // from the top, as the direct entry does.
  g_runtime_resume_pc = 0xDEAD;
  runtime_dispatch(0x08000100);
  ASSERT_EQ(host_runs().size(), 1u);
  EXPECT_EQ(host_runs()[0].fn, HostFn::RomArm);
  EXPECT_EQ(host_runs()[0].resume_pc, 0u);
}

TEST_F(DispatchSuspension, SuspendedDispatchOnlyWritesR15) {
  RuntimeArmContext context;
  runtime_set_resumable_context(&context);
  EXPECT_TRUE(runtime_has_resumable_context());
  runtime_set_return_yield(true);
  // Suspending saves this R15 as the address to resume at, and later dispatches write it back.
  g_cpu.R[15] = 0x08000200;
  ASSERT_TRUE(runtime_suspend_dispatch());

  start_trace();
  g_runtime_force_interp_hook = force_interp;
  g_hooks = HookLog{};
  // An ARM row, a Thumb address with bit 0 set and an address with no row: while suspended they
  // behave alike, and even the miss is not reported.
  for (uint32_t target : {0x08000100u, 0x080001F9u, 0x08000300u}) {
    // Stands for a caller that stored its own next address before dispatching. The dispatch must
    // put the saved 0x08000200 back over it.
    g_cpu.R[15] = 0x1234;
    runtime_dispatch(target);
    EXPECT_EQ(g_cpu.R[15], 0x08000200u);
  }
  // The exchange form changes neither the instruction set nor the trace.
  runtime_dispatch_with_exchange(0x080001F9);
  EXPECT_EQ(g_cpu.R[15], 0x08000200u);
  EXPECT_EQ(g_cpu.cpsr & kFlagT, 0u);
  g_runtime_tail_arg = 0x080001F9;
  runtime_dispatch_with_exchange_tail();
  EXPECT_EQ(g_cpu.cpsr & kFlagT, 0u);
  EXPECT_EQ(runtime_dispatch_resolve(0x08000100), nullptr);
  EXPECT_TRUE(host_runs().empty());
  EXPECT_TRUE(miss_standin_calls().empty());
  EXPECT_TRUE(g_hooks.calls.empty());
  EXPECT_TRUE(trace_events().empty());

  // Setting the return-yield flag again lifts the suspension.
  g_runtime_force_interp_hook = nullptr;
  runtime_set_return_yield(true);
  EXPECT_FALSE(runtime_dispatch_suspended());
  set_thumb(false);
  runtime_dispatch(0x08000100);
  EXPECT_EQ(ran(), std::vector<HostFn>{HostFn::RomArm});
}

TEST_F(DispatchSuspension, FlagsFollowTheContextAndReturnYield) {
  g_cpu.R[15] = 0x08000400;
  // With the flag clear the suspension is refused by exception, and it leaves neither a suspended
  // state nor a changed R15.
  EXPECT_THROW(runtime_suspend_dispatch(), RuntimeDispatchYield);  // return-yield clear
  EXPECT_FALSE(runtime_dispatch_suspended());
  EXPECT_EQ(g_cpu.R[15], 0x08000400u);

  RuntimeArmContext context;
  runtime_set_resumable_context(&context);
  runtime_set_return_yield(true);
  EXPECT_TRUE(runtime_suspend_dispatch());
  g_cpu.R[15] = 0;
  // The query is not a pure read: while suspended it also writes the saved address back to R15,
  // which was zeroed just above.
  EXPECT_TRUE(runtime_dispatch_suspended());
  EXPECT_EQ(g_cpu.R[15], 0x08000400u);

  // Installing a context (or none) clears both flags.
  runtime_set_resumable_context(nullptr);
  EXPECT_FALSE(runtime_has_resumable_context());
  EXPECT_FALSE(runtime_dispatch_suspended());
  EXPECT_THROW(runtime_suspend_dispatch(), RuntimeDispatchYield);
}

TEST_F(DispatchSuspension, MissWithResumableContextThrowsTheExactText) {
  RuntimeArmContext context;
  runtime_set_resumable_context(&context);
  // The text shows the address with bit 0 dropped, so 0x08000301 reads 08000300. 0x080001F8 does
  // have a row, but a Thumb one, so in ARM state it is a miss.
  struct Case {
    uint32_t target;
    bool thumb;
    const char* text;
  } const cases[] = {
      {0x08000301, false, "multiplayer native dispatch entry is missing: 08000300 (ARM)"},
      {0x080001F8, false, "multiplayer native dispatch entry is missing: 080001f8 (ARM)"},
      {0x0203ABCE, true, "multiplayer native dispatch entry is missing: 0203abce (Thumb)"},
  };
  for (const auto& c : cases) {
    set_thumb(c.thumb);
    try {
      runtime_dispatch(c.target);
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // With a context installed a miss ends in the exception, and the ordinary miss handler is never
  // called.
  EXPECT_TRUE(miss_standin_calls().empty());
  // An installed overlay still comes first.
  ASSERT_TRUE(overlay_install_for_tests(0x08000300, false, host_fn(HostFn::Overlay)));
  set_thumb(false);
  EXPECT_NO_THROW(runtime_dispatch(0x08000300));
  EXPECT_EQ(ran(), std::vector<HostFn>{HostFn::Overlay});
}

// ---- the overlay loader seam, with the tests' small table ----

TEST_F(OverlayStub, AnswersAsALoaderThatIsOff) {
  EXPECT_EQ(overlay_try_dispatch(0x08000300, 1), 0);
  EXPECT_FALSE(overlay_request_compile(0x08000300, true));
  // A failed query must leave the caller's count alone, hence a start value that could not pass
  // for a result.
  uint64_t calls = 77;
  EXPECT_FALSE(overlay_query(0x08000300, true, &calls));
  EXPECT_EQ(calls, 77u);
  // Unlike the query, the counters are written even when nothing is installed, so the nines must
  // become zeros. Null pointers are accepted too.
  uint64_t counts[4] = {9, 9, 9, 9};
  overlay_counters(&counts[0], &counts[1], &counts[2], &counts[3]);
  EXPECT_EQ(counts[0] + counts[1] + counts[2] + counts[3], 0u);
  overlay_counters(nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(overlay_was_enabled());
}

TEST_F(OverlayStub, InstalledOverlayRunsAfterTheTablesAndCountsItsCalls) {
  ASSERT_TRUE(overlay_install_for_tests(0x08000300, true, host_fn(HostFn::Overlay)));
  ASSERT_TRUE(overlay_install_for_tests(0x080001F8, true, host_fn(HostFn::Overlay)));
  ASSERT_TRUE(overlay_install_for_tests(0x08000400, false, nullptr));  // no native function
  EXPECT_TRUE(overlay_was_enabled());

  set_thumb(true);
  runtime_dispatch(0x08000301);
  runtime_dispatch(0x08000300);
  runtime_dispatch(0x080001F8);  // the static row comes first
  set_thumb(false);
  runtime_dispatch(0x08000300);  // the key carries the instruction set: a miss
  runtime_dispatch(0x08000400);  // an entry without a function: a miss
  EXPECT_EQ(ran(), (std::vector<HostFn>{HostFn::Overlay, HostFn::Overlay, HostFn::RomThumb}));
  EXPECT_EQ(calls_of(Kind::DispatchMiss).size(), 2u);

  uint64_t calls = 0;
  EXPECT_TRUE(overlay_query(0x08000301, true, &calls));  // bit 0 is not part of the key
  EXPECT_EQ(calls, 2u);
  EXPECT_TRUE(overlay_query(0x080001F8, true, &calls));
  // Its overlay is installed but never ran, because the static Thumb row at the same address took
  // the dispatch.
  EXPECT_EQ(calls, 0u);
  EXPECT_TRUE(overlay_request_compile(0x08000300, true));
  EXPECT_FALSE(overlay_request_compile(0x08000300, false));
  uint64_t installed = 0, total = 0, in_flight = 5, failed = 5;
  overlay_counters(&installed, &total, &in_flight, &failed);
  // The entry without a function counts as installed, which makes three. The total is the two
  // calls that reached 0x08000300 in Thumb state.
  EXPECT_EQ(installed, 3u);
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(in_flight, 0u);
  EXPECT_EQ(failed, 0u);
}

}  // namespace
}  // namespace korvane::test
