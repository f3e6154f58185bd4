// The inline charge and yield check that translated code makes, against the
// out-of-line functions they stand in front of: the same clock, device time,
// interrupt entries and DMA stalls at the same charges, and the two words
// they test raised whenever the full functions have more to do.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "bound_machine.h"
#include "io_addresses.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/runtime_iface.h"

namespace korvane::test {
namespace {

constexpr uint32_t kCpsrI = 1u << 7;
constexpr uint32_t kSystem = 0x1F;

// What one step of a run leaves behind.
struct Step {
  uint64_t cycles;
  uint64_t pending;
  int64_t budget;
  uint64_t video;
  uint16_t requested;
  bool halted;
  int32_t stall;
  size_t irqs;

  bool operator==(const Step&) const = default;
};

// A guest that keeps the interrupt controller busy: the H-blank, V-blank,
// timer 0 and DMA 3 interrupts, IE, IME and CPSR.I flipped at random, DMA
// transfers started by I/O writes, halts. Every step does one such thing (or
// nothing) and then charges the cycles of one instruction with `charge`.
// Returns the state after every step and, last, the interrupt log.
std::vector<Step> run_guest(uint32_t seed, const std::function<void(uint32_t)>& charge,
                            std::vector<RuntimeIrqLogEntry>* entries) {
  BoundMachine m;
  m.install_irq_handler();
  g_cpu.R[15] = 0x08000100;
  bus_write_u16(kDispstat, 0x0018);  // V-blank and H-blank requests
  bus_write_u16(kTm0Reload, 0xFC00);
  bus_write_u16(kTm0Control, 0x00C0);  // running, requesting on overflow
  std::mt19937 rng(seed);
  std::vector<Step> steps;
  for (int i = 0; i < 30000; ++i) {
    switch (rng() % 24) {
      case 0:
        bus_write_u16(kIe, static_cast<uint16_t>(rng() & 0x080B));
        break;
      case 1:
        bus_write_u16(kIme, static_cast<uint16_t>(rng() & 1));
        break;
      case 2:
      case 3:
        g_cpu.cpsr ^= kCpsrI;
        break;
      case 4:
        bus_write_u32(kDma3Source, 0x02000000);
        bus_write_u32(kDma3Destination, 0x02001000);
        bus_write_u32(kDma3Count, 0xC0000000u | (1 + rng() % 64));  // immediate, with its interrupt
        break;
      case 5:
        if (rng() % 8 == 0) bus_write_u8(kHaltCnt, 0);
        break;
      case 6:
        bus_write_u16(kIf, static_cast<uint16_t>(rng() & 0x080B));
        break;
      default:
        break;
    }
    // Mostly the cycles of one instruction, now and then a long run.
    charge(rng() % 32 == 0 ? 200 + rng() % 2000 : 1 + rng() % 8);
    steps.push_back({g_runtime_cycles, g_pending_cycles, g_event_budget, ppu_position(*m.ppu),
                     m.io().if_reg(), m.io().halted, m.io().dma.stall(), irq_log().size()});
  }
  *entries = irq_log();
  return steps;
}

TEST(InlineCharge, GivesTheSameTimeInterruptsAndStallsAsTheFullCharge) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::vector<RuntimeIrqLogEntry> full_entries;
    std::vector<RuntimeIrqLogEntry> inline_entries;
    const std::vector<Step> full = run_guest(
        seed, [](uint32_t c) { runtime_tick(c); }, &full_entries);
    const std::vector<Step> fast = run_guest(
        seed, [](uint32_t c) { runtime_charge(c); }, &inline_entries);
    ASSERT_EQ(full.size(), fast.size());
    for (size_t i = 0; i < full.size(); ++i)
      ASSERT_TRUE(full[i] == fast[i]) << "first difference at step " << i;
    ASSERT_EQ(full_entries.size(), inline_entries.size());
    // The guest must have taken interrupts from more than one source for
    // the comparison to say anything.
    ASSERT_GT(full_entries.size(), 20u);
    for (size_t i = 0; i < full_entries.size(); ++i) {
      EXPECT_EQ(full_entries[i].cycles, inline_entries[i].cycles) << "entry " << i;
      EXPECT_EQ(full_entries[i].ret, inline_entries[i].ret) << "entry " << i;
      EXPECT_EQ(full_entries[i].src, inline_entries[i].src) << "entry " << i;
      EXPECT_EQ(full_entries[i].from_halt, inline_entries[i].from_halt) << "entry " << i;
    }
  }
}

// A machine whose last charge found nothing to do but count.
class SettledMachine : public BoundMachine {
 public:
  SettledMachine() {
    korvane::runtime_yield_reset_for_tests();
    g_runtime_idle.watchdog_on = 0;
    g_runtime_idle.probe_hi = 0;
    g_cpu.R[15] = 0x08000100;
    runtime_charge(1);
    (void)runtime_should_yield();
  }
};

TEST(InlineCharge, FloorIsRaisedByWhateverGivesAChargeMoreToDo) {
  const struct {
    const char* what;
    std::function<void(BoundMachine&)> change;
    bool raised_after_a_charge;  // the next out-of-line charge keeps it raised
  } cases[] = {
      {"an enabled request with IME set",
       [](BoundMachine& m) {
         g_cpu.cpsr = kSystem | kCpsrI;
         bus_write_u16(kIe, 1);
         bus_write_u16(kIme, 1);
         m.io().request_irq(1);
       },
       true},
      {"an enabled request while halted",
       [](BoundMachine& m) {
         m.io().request_irq(1);
         bus_write_u16(kIe, 1);
         bus_write_u8(kHaltCnt, 0);
       },
       false},  // the charge wakes the CPU, and with IME clear nothing is due
      {"a request with IME set but not enabled",
       [](BoundMachine& m) {
         bus_write_u16(kIme, 1);
         m.io().request_irq(1);
       },
       false},
      {"a DMA stall", [](BoundMachine& m) { m.io().dma.add_stall(12); }, false},
      {"session execution", [](BoundMachine&) { runtime_session_execution(true); }, true},
      {"shadow ticking",
       [](BoundMachine&) {
         g_runtime_shadow_tick = 1;
         runtime_recheck_attention();
       },
       true},
      {"a cycle discount",
       [](BoundMachine&) {
         RuntimeTimingContext ctx;
         runtime_capture_timing_context(ctx);
         ctx.cycle_discount_shift = 1;
         runtime_reload_timing(ctx);
       },
       true},
      {"the machine unbound", [](BoundMachine&) { runtime_unbind(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SettledMachine m;
    ASSERT_EQ(g_runtime_charge_floor, 0);
    c.change(m);
    EXPECT_EQ(g_runtime_charge_floor, INT64_MAX);
    runtime_charge(1);
    EXPECT_EQ(g_runtime_charge_floor, c.raised_after_a_charge ? INT64_MAX : 0);
    g_runtime_shadow_tick = 0;
  }
}

// The hooks that run at a frame boundary inside the out-of-line charge may
// switch a mode or unbind the video unit without asking for a recheck: the
// floor that charge leaves must see what they did, not what it found before
// the devices ran.
TEST(InlineCharge, FloorSeesWhatAFrameHookChanged) {
  const struct {
    const char* what;
    std::function<void()> hook;
  } cases[] = {
      {"shadow ticking", [] { g_runtime_shadow_tick = 1; }},
      {"the machine unbound", [] { runtime_unbind(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SettledMachine m;
    ASSERT_EQ(g_runtime_charge_floor, 0);
    runtime_set_vblank_input_hook(c.hook);
    runtime_charge(gba::GbaPpu::kCyclesPerFrame);
    EXPECT_EQ(g_runtime_charge_floor, INT64_MAX);
    runtime_set_vblank_input_hook(nullptr);
    g_runtime_shadow_tick = 0;
  }
}

TEST(InlineCharge, StaysInlineOnlyWhileTheBudgetLastsAndNothingElseIsDue) {
  SettledMachine m;
  const int64_t budget = g_event_budget;
  ASSERT_GT(budget, 4);
  const uint64_t clock = g_runtime_cycles;
  const uint64_t video = ppu_position(*m.ppu);
  runtime_charge(3);
  EXPECT_EQ(g_runtime_cycles, clock + 3);
  EXPECT_EQ(g_pending_cycles, 3u);
  EXPECT_EQ(g_event_budget, budget - 3);
  EXPECT_EQ(ppu_position(*m.ppu), video);
  // The charge that spends the rest advances the devices in the same call.
  runtime_charge(static_cast<uint32_t>(budget - 3));
  EXPECT_EQ(g_pending_cycles, 0u);
  EXPECT_EQ(ppu_position(*m.ppu), video + static_cast<uint64_t>(budget));
  EXPECT_EQ(g_runtime_charge_floor, 0);
}

TEST(InlineYield, WordIsSetWheneverTheFullCheckHasWork) {
  const struct {
    const char* what;
    std::function<void(BoundMachine&)> change;
    bool yields;
  } cases[] = {
      {"a V-blank start", [](BoundMachine&) { runtime_tick(gba::GbaPpu::kCyclesPerFrame); }, true},
      {"a halt written by the BIOS",
       [](BoundMachine&) {
         g_cpu.R[15] = 0x100;
         bus_write_u8(kHaltCnt, 0);
       },
       true},
      {"a run end asked for", [](BoundMachine&) { runtime_request_run_end(true); }, true},
      {"a leave asked for", [](BoundMachine&) { runtime_request_leave(); }, true},
      {"session execution", [](BoundMachine&) { runtime_session_execution(true); }, false},
      {"a timing context restored",
       [](BoundMachine&) {
         RuntimeTimingContext ctx;
         runtime_capture_timing_context(ctx);
         ++ctx.vblank_starts;
         runtime_reload_timing(ctx);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SettledMachine m;
    ASSERT_EQ(g_runtime_yield_work, 0u);
    EXPECT_FALSE(runtime_yield_check());
    c.change(m);
    EXPECT_NE(g_runtime_yield_work, 0u);
    EXPECT_EQ(runtime_yield_check(), c.yields);
  }
}

TEST(InlineYield, WordClearsOnceTheFullCheckFindsNothingLeft) {
  SettledMachine m;
  runtime_tick(gba::GbaPpu::kCyclesPerFrame);
  ASSERT_NE(g_runtime_yield_work, 0u);
  // Inside an interrupt the V-blank waits, and so does the word.
  g_irq_nest_depth = 1;
  EXPECT_FALSE(runtime_yield_check());
  EXPECT_NE(g_runtime_yield_work, 0u);
  g_irq_nest_depth = 0;
  EXPECT_TRUE(runtime_yield_check());
  EXPECT_EQ(g_runtime_yield_work, 0u);
  EXPECT_FALSE(runtime_yield_check());
}

}  // namespace
}  // namespace korvane::test
