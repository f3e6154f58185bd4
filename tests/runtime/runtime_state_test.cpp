// The runtime's state groups: a reset puts every group back to its start
// value whatever was written to it, the program's old names write into the
// groups, and capturing and restoring a group gives back exactly what was
// there.
#include "runtime/runtime_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "bound_machine.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_idle.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/runtime_iface.h"

namespace korvane {
namespace {

bool hook_a(uint32_t, bool) { return true; }
void observer_a(uint32_t, bool) {}
bool read_override_a(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*) { return false; }

// Every byte of a plain group set to 1, a value no field starts with (and a
// valid bool), so a field a reset forgets shows up whatever its name.
template <typename Group>
void scribble(Group& group) {
  static_assert(std::is_trivially_copyable_v<Group>);
  std::memset(static_cast<void*>(&group), 1, sizeof group);
}

// Every hook installed, through the names the rest of the program uses.
void install_every_hook() {
  g_frame_start_hook = [] {};
  g_vblank_input_hook = [] {};
  g_host_service_hook = [] {};
  g_frame_present_hook = [] { return false; };
  g_runtime_bus_read_override = read_override_a;
  g_runtime_force_interp_hook = hook_a;
  g_runtime_ram_dispatch_hook = hook_a;
  g_runtime_observed_pcs[3] = 0x08000100;
  g_runtime_observed_pc_count = 4;
  g_runtime_dispatch_observer = observer_a;
}

// Every idle field moved off its start value, through the old names where
// the program has them.
void disturb_idle() {
  g_idle_sites[0x08000200].valid = 1;
  g_idle_confirmed_sites = 1;
  g_idle_skipped_iters = 2;
  g_idle_skipped_cycles = 3;
  g_vcount_spin_progress = 4;
  g_idle_disturb_epoch = 5;
  g_last_mmio_read_addr = 0x04000006;
  g_last_mmio_read_width = 2;
  g_last_mmio_read_pc = 0x08000200;
  g_prof_scanline_count = 6;
  g_prof_scanline_ns = 7;
  RuntimeIdleState& idle = g_runtime_idle;
  idle.watchdog_on = 1;
  idle.watchdog_started = true;
  idle.watchdog_threshold = 9;
  idle.watchdog_last_life_ns = 10;
  idle.watchdog_seen_spin = 11;
  idle.watchdog_seen_vblanks = 12;
  idle.watchdog_calls = 13;
  idle.watchdog_tripped = 1;
  idle.probe_lo = 14;
  idle.probe_hi = 15;
}

void expect_hooks_empty(const RuntimeHookState& hooks) {
  EXPECT_FALSE(hooks.frame_start_hook);
  EXPECT_FALSE(hooks.vblank_input_hook);
  EXPECT_FALSE(hooks.host_service_hook);
  EXPECT_FALSE(hooks.frame_present_hook);
  EXPECT_EQ(hooks.bus_read_override, nullptr);
  EXPECT_EQ(hooks.force_interp_hook, nullptr);
  EXPECT_EQ(hooks.ram_dispatch_hook, nullptr);
  for (uint32_t pc : hooks.observed_pcs) EXPECT_EQ(pc, 0u);
  EXPECT_EQ(hooks.observed_pc_count, 0u);
  EXPECT_EQ(hooks.dispatch_observer, nullptr);
}

class RuntimeState : public testing::Test {
 protected:
  void SetUp() override { test::reset_runtime_globals(); }
  void TearDown() override { test::reset_runtime_globals(); }
};

TEST_F(RuntimeState, ResetPutsEveryGroupBackToItsStartValue) {
  scribble(g_runtime_timing);
  scribble(g_runtime_session);
  scribble(g_runtime_yield);
  install_every_hook();
  disturb_idle();
  g_runtime_cycles = 100;
  g_pending_cycles = 40;
  g_event_budget = -5;
  g_runtime_vblank_starts = 2;
  g_runtime_irq_from_halt = 1;
  g_runtime_shadow_tick = 1;
  g_runtime_native_region_context = 0;
  g_runtime_break_pc = 0x08000300;

  runtime_reset_state();

  EXPECT_EQ(g_runtime_timing, RuntimeTimingState{});
  EXPECT_EQ(g_runtime_session, RuntimeSessionState{});
  EXPECT_EQ(g_runtime_yield, RuntimeYieldState{});
  EXPECT_EQ(g_runtime_idle, RuntimeIdleState{});
  expect_hooks_empty(g_runtime_hooks);
  EXPECT_EQ(g_runtime_cycles, 0u);
  EXPECT_EQ(g_pending_cycles, 0u);
  EXPECT_EQ(g_event_budget, 0);
  EXPECT_EQ(g_runtime_vblank_starts, 0u);
  EXPECT_EQ(g_runtime_irq_from_halt, 0u);
  EXPECT_EQ(g_runtime_shadow_tick, 0u);
  EXPECT_EQ(g_runtime_native_region_context, 1u);
  EXPECT_EQ(g_runtime_break_pc, 0u);
}

TEST_F(RuntimeState, StartValuesAreThoseTheProgramBeginsWith) {
  EXPECT_STREQ(g_tick_ctx, "gen");
  EXPECT_EQ(g_runtime_idle.watchdog_on, -1);
  EXPECT_EQ(g_runtime_idle.probe_hi, -1);
  EXPECT_EQ(g_runtime_native_region_context, 1u);
  EXPECT_TRUE(g_idle_sites.empty());
}

TEST_F(RuntimeState, OldNamesWriteIntoTheirGroups) {
  g_pending_cycles = 11;
  g_session_slice_deadline = 12;
  g_frame_present_quit = 1;
  g_idle_disturb_epoch = 13;
  g_runtime_observed_pc_count = 2;
  EXPECT_EQ(g_runtime_pending_cycles, 11u);
  EXPECT_EQ(g_runtime_session.slice_deadline, 12u);
  EXPECT_EQ(g_runtime_yield.frame_present_quit, 1u);
  EXPECT_EQ(g_runtime_idle.disturb_epoch, 13u);
  EXPECT_EQ(g_runtime_hooks.observed_pc_count, 2u);
}

TEST_F(RuntimeState, CapturedGroupsComeBackExactlyOnRestore) {
  scribble(g_runtime_timing);
  scribble(g_runtime_session);
  scribble(g_runtime_yield);
  disturb_idle();
  g_runtime_force_interp_hook = hook_a;
  int present_calls = 0;
  g_frame_present_hook = [&present_calls] {
    ++present_calls;
    return true;
  };
  const RuntimeStateGroups saved = runtime_capture_state_groups();

  runtime_reset_state();
  g_idle_sites[0x08000400].valid = 1;
  runtime_restore_state_groups(saved);

  EXPECT_EQ(g_runtime_timing, saved.timing);
  EXPECT_EQ(g_runtime_session, saved.session);
  EXPECT_EQ(g_runtime_yield, saved.yield);
  EXPECT_EQ(g_runtime_idle, saved.idle);
  EXPECT_EQ(g_idle_sites.count(0x08000400), 0u);
  EXPECT_EQ(g_runtime_force_interp_hook, &hook_a);
  ASSERT_TRUE(g_frame_present_hook);
  EXPECT_TRUE(g_frame_present_hook());
  EXPECT_EQ(present_calls, 1);
  runtime_reset_state();
}

TEST_F(RuntimeState, TimingContextRoundTripsThroughTheGroups) {
  g_runtime_cycles = 1000;
  g_runtime_vblank_starts = 3;
  g_runtime_yielded_vblank_start = 2;
  g_pending_cycles = 40;
  g_event_budget = -5;
  g_runtime_cycle_discount_shift = 1;
  g_cycle_discount_carry = 1;
  RuntimeTimingContext ctx;
  runtime_capture_timing_context(ctx);
  const uint64_t pending = g_runtime_pending_cycles;
  const int64_t budget = g_runtime_event_budget;

  runtime_reset_state();
  runtime_reload_timing(ctx);

  RuntimeTimingContext again;
  runtime_capture_timing_context(again);
  EXPECT_EQ(std::memcmp(&ctx, &again, sizeof ctx), 0);
  EXPECT_EQ(g_pending_cycles, pending);
  EXPECT_EQ(g_event_budget, budget);
  // A full restore starts a new timeline.
  EXPECT_EQ(g_runtime_state_epoch, 1u);
}

// The site table hands the last record out again without a look-up; a copy,
// a replacement, a move or a clear must never leave it handing out a record
// of a map that is gone or another table's.
TEST_F(RuntimeState, IdleSiteTableNeverHandsOutARecordItNoLongerHolds) {
  constexpr uint32_t kSite = 0x08000200;
  constexpr uint32_t kOther = 0x08000300;
  IdleSiteTable table;
  table[kSite].period = 5;
  IdleSiteTable copy = table;
  table[kSite].period = 9;
  EXPECT_EQ(copy[kSite].period, 5u);
  EXPECT_EQ(table[kSite].period, 9u);

  table = copy;
  EXPECT_EQ(table[kSite].period, 5u);
  table[kSite].period = 7;
  EXPECT_EQ(copy[kSite].period, 5u);

  table[kOther].period = 4;
  EXPECT_EQ(table[kSite].period, 7u);
  EXPECT_EQ(table[kOther].period, 4u);

  table.clear();
  EXPECT_EQ(table[kOther].period, 0u);
  EXPECT_EQ(table.size(), 1u);

  IdleSiteTable moved = std::move(copy);
  EXPECT_EQ(moved[kSite].period, 5u);
  table = std::move(moved);
  EXPECT_EQ(table[kSite].period, 5u);
  table = IdleSiteTable{};
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table[kSite].period, 0u);

  // The program's own table, through a restore of the idle group.
  g_idle_sites[kSite].period = 3;
  const RuntimeStateGroups saved = runtime_capture_state_groups();
  g_idle_sites[kSite].period = 8;
  runtime_restore_state_groups(saved);
  EXPECT_EQ(g_idle_sites[kSite].period, 3u);
  runtime_reset_state();
  EXPECT_EQ(g_idle_sites[kSite].period, 0u);
  runtime_reset_state();
}

}  // namespace
}  // namespace korvane
