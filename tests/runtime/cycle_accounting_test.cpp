#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/snapshot_stream.h"
#include "bound_machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "platform/platform.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_idle.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_iface.h"

namespace {

using korvane::test::BoundMachine;
using korvane::test::CountingPresentation;
using korvane::test::irq_log;
using korvane::test::ppu_position;

constexpr uint32_t kFrame = gba::GbaPpu::kCyclesPerFrame;
constexpr uint32_t kDispstat = 0x04000004;
constexpr uint32_t kIe = 0x04000200;
constexpr uint32_t kIf = 0x04000202;
constexpr uint32_t kIme = 0x04000208;
constexpr uint32_t kCpsrI = 1u << 7;

uint64_t horizon(BoundMachine& m) {
  return std::min({m.ppu->cycles_until_next_event(), m.io().cycles_until_next_timer_event(),
                   m.bus->audio.cycles_until_next_shared_event(), m.io().cycles_until_next_sio_event()});
}

// ---------------------------------------------------------------------------
// Charging

TEST(CycleAccounting, DiscountDividesChargesAndCarriesTheRemainder) {
  struct Case {
    uint32_t shift;
    std::vector<uint32_t> charges;
    std::vector<uint64_t> clock;  // after each charge
  };
  const Case cases[] = {
      {2, {3, 3, 3, 3}, {0, 1, 2, 3}},
      {12, {255, 1, 512}, {0, 1, 3}},  // clamped to 8
      {1, {1, 1, 1}, {0, 1, 1}},
      {0, {7, 5}, {7, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shift);
    BoundMachine m;
    g_runtime_cycle_discount_shift = c.shift;
    for (std::size_t i = 0; i < c.charges.size(); ++i) {
      runtime_tick(c.charges[i]);
      EXPECT_EQ(g_runtime_cycles, c.clock[i]) << "after charge " << i;
    }
    // The devices got exactly what the clock counted.
    runtime_mmio_catch_up();
    EXPECT_EQ(ppu_position(*m.ppu), c.clock.back());
  }
}

TEST(CycleAccounting, ChargeThatEmptiesTheBudgetAdvancesTheDevicesInTheSameCall) {
  BoundMachine m;
  runtime_tick(4);  // the first charge finds budget 0 and resynchronises
  EXPECT_EQ(g_pending_cycles, 0u);
  EXPECT_EQ(ppu_position(*m.ppu), 4u);
  const int64_t budget = g_event_budget;
  ASSERT_EQ(budget, static_cast<int64_t>(horizon(m)));

  runtime_tick(static_cast<uint32_t>(budget - 1));
  EXPECT_EQ(g_pending_cycles, static_cast<uint64_t>(budget - 1));
  EXPECT_EQ(ppu_position(*m.ppu), 4u);

  runtime_tick(1);
  EXPECT_EQ(g_pending_cycles, 0u);
  EXPECT_EQ(ppu_position(*m.ppu), static_cast<uint64_t>(4 + budget));
  EXPECT_EQ(g_event_budget, static_cast<int64_t>(horizon(m)));
}

TEST(CycleAccounting, ChargeDiscountedToNothingDoesNothingElse) {
  BoundMachine m;
  m.install_irq_handler();
  runtime_tick(1);
  bus_write_u16(kIe, 1);
  bus_write_u16(kIme, 1);
  m.io().dma.add_stall(10);
  m.io().request_irq(1);
  const uint64_t clock = g_runtime_cycles;

  g_runtime_cycle_discount_shift = 3;
  runtime_tick(5);
  EXPECT_EQ(g_runtime_cycles, clock);
  EXPECT_EQ(m.io().dma.stall(), 10);
  EXPECT_TRUE(irq_log().empty());

  // The carried cycles make the next one count, and then everything runs:
  // the interrupt is entered once the stall has been charged.
  runtime_tick(3);
  EXPECT_EQ(m.io().dma.stall(), 0);
  const auto entries = irq_log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].cycles, clock + 1 + 10);
}

TEST(CycleAccounting, ChargesWithoutABoundMachineOnlyMoveTheClock) {
  BoundMachine m(false);
  g_runtime_cycle_discount_shift = 1;
  runtime_tick(3);
  runtime_tick(3);
  EXPECT_EQ(g_runtime_cycles, 3u);
  EXPECT_EQ(g_pending_cycles, 0u);
  EXPECT_EQ(g_event_budget, 0);

  // Once bound, the first charge finds the budget spent and resynchronises.
  g_runtime_cycle_discount_shift = 0;
  runtime_tick(5);
  EXPECT_EQ(g_runtime_cycles, 8u);
  m.bind();
  runtime_tick(4);
  EXPECT_EQ(g_runtime_cycles, 12u);
  EXPECT_EQ(ppu_position(*m.ppu), 4u);
  EXPECT_EQ(g_event_budget, static_cast<int64_t>(horizon(m)));
}

TEST(CycleAccounting, ShadowTickingCountsRawCyclesAndTouchesNothingElse) {
  BoundMachine m;
  runtime_tick(4);
  const uint64_t clock = g_runtime_cycles;
  const int64_t budget = g_event_budget;
  g_runtime_cycle_discount_shift = 2;
  g_runtime_shadow_tick = 1;
  runtime_tick(5000);
  EXPECT_EQ(g_runtime_shadow_cycles, 5000u);
  EXPECT_EQ(g_runtime_cycles, clock);
  EXPECT_EQ(g_event_budget, budget);
  EXPECT_EQ(g_cycle_discount_carry, 0u);
  EXPECT_EQ(ppu_position(*m.ppu), 4u);
  g_runtime_shadow_tick = 0;
}

TEST(CycleAccounting, SessionExecutionChargesOnlyCount) {
  BoundMachine m;
  bus_write_u16(kIe, 1);
  bus_write_u16(kIme, 1);
  m.io().request_irq(1);
  korvane::runtime_session_execution(true);
  g_runtime_cycle_discount_shift = 1;
  runtime_tick(2000);
  EXPECT_EQ(g_runtime_cycles, 1000u);
  EXPECT_EQ(g_pending_cycles, 0u);
  EXPECT_EQ(ppu_position(*m.ppu), 0u);
  EXPECT_TRUE(irq_log().empty());
}

TEST(CycleAccounting, DmaStartedByAnIoWriteIsChargedAtTheResynchronisation) {
  BoundMachine m;
  bus_write_u32(0x040000D4, 0x02000000);  // DMA3SAD
  bus_write_u32(0x040000D8, 0x03000000);  // DMA3DAD
  bus_write_u16(0x040000DC, 8);           // DMA3CNT_L
  const uint64_t clock = g_runtime_cycles;
  const auto cost = static_cast<uint64_t>(m.io().dma_transfer_cost(0x02000000, 0x03000000, false, 8));
  ASSERT_GT(cost, 0u);

  bus_write_u16(0x040000DE, 0x8000);  // enable, immediate
  EXPECT_EQ(m.io().dma.stall(), 0);
  EXPECT_EQ(g_runtime_cycles, clock + cost);
  EXPECT_EQ(ppu_position(*m.ppu), cost);
  // The budget is measured from where the stall left the devices.
  EXPECT_EQ(g_event_budget, static_cast<int64_t>(horizon(m)));
}

TEST(CycleAccounting, DmaStallTakenWhileDevicesAdvanceJoinsThePendingCycles) {
  BoundMachine m;
  runtime_tick(4);
  const int64_t budget = g_event_budget;
  g_in_device_tick = 1;
  m.io().dma.add_stall(30);
  runtime_tick(2);
  EXPECT_EQ(g_runtime_cycles, 36u);
  EXPECT_EQ(g_pending_cycles, 32u);
  EXPECT_EQ(g_event_budget, budget - 32);
  EXPECT_EQ(ppu_position(*m.ppu), 4u);
  g_in_device_tick = 0;
}

TEST(CycleAccounting, HostServiceRunsAtChargeBoundariesAtMostEveryEightMilliseconds) {
  BoundMachine m;
  int calls = 0;
  runtime_set_host_service_hook([&calls] { ++calls; });
  // The first boundary only starts the clock.
  for (int i = 0; i < 0x4000; ++i) runtime_tick(1);
  EXPECT_EQ(g_service_tick_divider, 0x4000u);
  EXPECT_EQ(calls, 0);

  korvane::platform::sleep_ms(9);
  for (int i = 0; i < 0x3FFF; ++i) runtime_tick(1);
  EXPECT_EQ(calls, 0);
  runtime_tick(1);
  EXPECT_EQ(calls, 1);

  runtime_set_host_service_hook({});
  runtime_tick(1);
  EXPECT_EQ(g_service_tick_divider, 0x8000u);
}

// ---------------------------------------------------------------------------
// Device scheduling

TEST(DeviceScheduling, OneFrameOfChargesRendersEachVisibleLineAndLatchesOnce) {
  BoundMachine m;
  CountingPresentation presentation;
  m.ppu->observer = &presentation;
  int vblank_inputs = 0;
  int frame_starts = 0;
  runtime_set_vblank_input_hook([&] { ++vblank_inputs; });
  runtime_set_frame_start_hook([&] { ++frame_starts; });

  for (uint32_t i = 0; i < kFrame / 4; ++i) runtime_tick(4);

  EXPECT_EQ(g_runtime_cycles, kFrame);
  EXPECT_EQ(g_runtime_vblank_starts, 1u);
  ASSERT_EQ(presentation.lines.size(), 160u);
  for (unsigned line = 0; line < 160; ++line) EXPECT_EQ(presentation.lines[line], line);
  EXPECT_EQ(presentation.frames_ready, 1);
  EXPECT_EQ(vblank_inputs, 1);
  EXPECT_EQ(frame_starts, 1);
  EXPECT_EQ(m.ppu->frames, 1u);
  EXPECT_EQ(ppu_position(*m.ppu), 0u);
  EXPECT_EQ(g_pending_cycles, 0u);
  EXPECT_EQ(g_in_device_tick, 0);
  m.ppu->observer = nullptr;
}

TEST(DeviceScheduling, DispstatEnablesTheVideoInterrupts) {
  struct Case {
    uint16_t dispstat;
    uint16_t irqs;  // IF after one frame
  };
  const Case cases[] = {
      {0x0000, 0}, {0x0008, 1}, {0x0010, 2}, {0x6420, 4},  // V-count 100
      {0x0038, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dispstat);
    BoundMachine m;
    bus_write_u16(kDispstat, c.dispstat);
    korvane::tick_devices(*m.bus, *m.ppu, kFrame);
    EXPECT_EQ(m.io().if_reg(), c.irqs);
  }
}

TEST(DeviceScheduling, HblankDmaRunsOnVisibleLinesOnly) {
  BoundMachine m;
  bus_write_u32(0x040000B0, 0x02000000);  // DMA0SAD
  bus_write_u32(0x040000B4, 0x03000000);  // DMA0DAD
  bus_write_u16(0x040000B8, 2);
  bus_write_u16(0x040000BA, 0x8000 | 0x2000 | 0x0200);  // enable, H-blank, repeat
  korvane::tick_devices(*m.bus, *m.ppu, kFrame);
  EXPECT_EQ(m.io().dma.channel(0).runs, 160u);
  EXPECT_GT(m.io().dma.stall(), 0);
}

TEST(DeviceScheduling, HookThatThrowsLeavesTheDeviceTickFlagRestored) {
  BoundMachine m;
  runtime_set_vblank_input_hook([] { throw std::runtime_error("hook"); });
  EXPECT_THROW(korvane::tick_devices(*m.bus, *m.ppu, kFrame), std::runtime_error);
  EXPECT_EQ(g_in_device_tick, 0);
  EXPECT_EQ(g_runtime_vblank_starts, 1u);
}

TEST(DeviceScheduling, SessionExecutionLatchesFramesWithoutCallingTheVideoHooks) {
  BoundMachine m;
  int calls = 0;
  runtime_set_vblank_input_hook([&] { ++calls; });
  runtime_set_frame_start_hook([&] { ++calls; });
  korvane::runtime_session_execution(true);
  for (int i = 0; i < 4; ++i) korvane::runtime_session_tick_devices(kFrame / 4);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(g_runtime_vblank_starts, 1u);
  EXPECT_TRUE(m.ppu->latched);
  EXPECT_EQ(m.ppu->frames, 1u);
}

TEST(DeviceScheduling, OwnedDevicesAdvanceOnlyShortOfTheNextVideoEvent) {
  BoundMachine other;
  auto owned = std::make_unique<korvane::Console>();
  gba::GbaBus* bus = &owned->bus();
  gba::GbaPpu* ppu = &owned->ppu();
  owned->execution().timing.cycles = 5000;
  owned->execution().timing.event_budget = 77;
  const uint32_t next = ppu->cycles_until_next_event();
  g_cpu.R[15] = 0x08001000;

  // Outside session execution nothing is done.
  EXPECT_FALSE(korvane::runtime_session_tick_owned_devices(*owned, 0x08000200, 8));

  korvane::runtime_session_execution(true);
  EXPECT_FALSE(korvane::runtime_session_tick_owned_devices(*owned, 0x08000200, next));
  EXPECT_FALSE(korvane::runtime_session_tick_owned_devices(*owned, 0x08000200, 0));
  EXPECT_EQ(ppu_position(*ppu), 0u);
  EXPECT_EQ(korvane::active_bus(), other.bus);

  ASSERT_TRUE(korvane::runtime_session_tick_owned_devices(*owned, 0x08000200, next - 1));
  EXPECT_EQ(ppu_position(*ppu), next - 1);
  EXPECT_EQ(korvane::active_bus(), bus);
  EXPECT_EQ(korvane::active_ppu(), ppu);
  EXPECT_EQ(korvane::runtime_bound_console(), owned.get());
  // The console's own clock is the one the devices advanced under.
  EXPECT_EQ(g_runtime_cycles, 5000u);

  // A write observer means every write must be seen as it happens.
  korvane::test::WriteRecorder recorder;
  bus->set_write_observer(&recorder);
  EXPECT_FALSE(korvane::runtime_session_tick_owned_devices(*owned, 0x08000200, 1));
  bus->set_write_observer(nullptr);
  korvane::runtime_unbind();
}

// ---------------------------------------------------------------------------
// Halted CPU

TEST(HaltWake, AnEnabledRequestEndsHaltButOnlyAnUnmaskedOneEntersTheHandler) {
  struct Case {
    const char* name;
    uint16_t ime;
    bool cpsr_i;
    bool enters_handler;
  };
  const Case cases[] = {
      {"CPSR.I set", 1, true, false},
      {"IME clear", 0, false, false},
      {"unmasked", 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundMachine m;
    // With a resumable context the interrupt entry leaves the handler to the
    // session's loop and returns at once, so the clock and the devices show
    // exactly what the wake-up did.
    korvane::RuntimeArmContext session;
    korvane::runtime_set_resumable_context(&session);
    korvane::runtime_set_return_yield(true);
    runtime_tick(4);
    bus_write_u16(kIe, 0x0001);
    bus_write_u16(kIme, c.ime);
    g_cpu.cpsr = 0x1F | (c.cpsr_i ? kCpsrI : 0);
    g_cpu.R[15] = 0x08000456;
    m.io().halted = true;

    // Nothing enabled is requested yet: the CPU stays halted.
    m.io().request_irq(0x0002);
    runtime_tick(2);
    EXPECT_TRUE(m.io().halted);
    EXPECT_EQ(g_runtime_cycles, 6u);

    m.io().request_irq(0x0001);
    const uint64_t position = ppu_position(*m.ppu);
    const uint64_t pending = g_pending_cycles;
    runtime_tick(3);
    EXPECT_FALSE(m.io().halted);
    // An interrupt entered charges its entry's 2S+1N after the wake-up.
    const uint64_t entry = c.enters_handler ? 3 : 0;
    EXPECT_EQ(g_runtime_cycles, 6u + 3 + 7 + entry);
    // The devices reached the wake-up, then ran through its 7 cycles.
    EXPECT_EQ(g_pending_cycles, entry);
    EXPECT_EQ(ppu_position(*m.ppu), position + pending + 3 + 7);
    EXPECT_EQ(g_event_budget, static_cast<int64_t>(horizon(m) - entry));

    const auto entries = irq_log();
    if (c.enters_handler) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].ret, 0x08000456u);
      EXPECT_EQ(entries[0].from_halt, 1u);
      EXPECT_EQ(entries[0].cycles, 16u);
      EXPECT_EQ(session.irq_continuations.size(), 1u);
    } else {
      EXPECT_TRUE(entries.empty());
      // Awake now: later charges cost no wake-up.
      runtime_tick(1);
      EXPECT_EQ(g_runtime_cycles, 17u);
      EXPECT_TRUE(irq_log().empty());
    }
  }
}

// The frame loop's halted path: charges from device event to device event
// until an enabled interrupt ends the halt. Timer 0 overflows 3,000 cycles
// after it starts; the step sizes come either from asking each device for
// its distance or from the machine's scheduler. Returns the cycle at which
// the interrupt was entered.
uint64_t halted_wake_cycle(bool ask_each_device) {
  BoundMachine m;
  korvane::RuntimeArmContext session;
  korvane::runtime_set_resumable_context(&session);
  korvane::runtime_set_return_yield(true);
  runtime_tick(4);
  bus_write_u16(kIe, 0x0008);
  bus_write_u16(kIme, 1);
  bus_write_u16(0x04000100, static_cast<uint16_t>(0x10000 - 3000));
  bus_write_u16(0x04000102, 0x00C0);
  g_cpu.cpsr = 0x1F;
  g_cpu.R[15] = 0x08000456;
  m.io().halted = true;
  uint32_t budget = kFrame;
  do {
    uint32_t next = m.machine->cycles_until_next_event();
    if (ask_each_device) {
      next = std::min({m.ppu->cycles_until_next_event(), m.io().cycles_until_next_timer_event(),
                       m.bus->audio.cycles_until_next_shared_event()});
      if (next == 0 || next == 0xFFFFFFFFu) next = 1;
    }
    const uint32_t n = std::min(next, budget);
    runtime_tick(n);
    budget -= n;
  } while (m.io().halted && !korvane::runtime_halt_wake_due(m.io()) && budget > 0);
  const auto entries = irq_log();
  EXPECT_EQ(entries.size(), 1u);
  return entries.empty() ? 0 : entries[0].cycles;
}

TEST(HaltWake, TheHaltedPathWakesOnTheSameCycleWhetherItAsksTheSchedulerOrEachDevice) {
  const uint64_t by_devices = halted_wake_cycle(true);
  const uint64_t by_scheduler = halted_wake_cycle(false);
  EXPECT_EQ(by_scheduler, by_devices);
  // The overflow (the timer counts from two cycles after the store that
  // starts it), then the wake-up's 7 cycles.
  EXPECT_EQ(by_scheduler, 4u + 2 + 3000 + 7);
}

// The frame loop's halted path, charging either with runtime_halted_charge
// or from device event to device event with runtime_tick, over up to three
// guest steps of a frame's cycles each: timer 0 clocks FIFO A, which sound
// DMA refills, and the V-blank interrupt, when `wakes`, ends the halt.
// Gives what each step leaves (the clock, the pending cycles, the budget,
// the idle detector's count of device advances), what the V-blank hook
// sees, the charges made and the machine's state.
struct HaltedRun {
  std::vector<uint64_t> values;
  std::vector<uint64_t> hook_saw;
  int charges = 0;
  std::vector<uint8_t> state;
};

HaltedRun halted_run(bool in_one_charge, bool wakes) {
  BoundMachine m;
  // The clock saves the host's time unless pinned, and the two runs compared
  // may fall on either side of a second.
  m.bus->rtc.set_emulated_clock(0, 0);
  HaltedRun run;
  runtime_tick(4);
  bus_write_u16(0x04000084, 0x0080);
  bus_write_u16(0x04000080, 0xFF77);
  bus_write_u16(0x04000082, 0x0B06);
  bus_write_u32(0x040000BC, 0x02000000);
  bus_write_u32(0x040000C0, 0x040000A0);
  bus_write_u16(0x040000C6, 0xB640);  // sound DMA: enabled, special, words, repeat, fixed destination
  bus_write_u16(0x04000100, 0xFD00);  // timer 0: 768 cycles, no interrupt
  bus_write_u16(0x04000102, 0x0080);
  bus_write_u16(kDispstat, 0x0008);
  bus_write_u16(kIe, wakes ? 0x0001 : 0x0000);
  g_cpu.cpsr = 0x1F | kCpsrI;
  // A few cycles of pending charges, as a halt leaves them.
  runtime_charge(9);
  runtime_set_vblank_input_hook([&run] {
    run.hook_saw.insert(run.hook_saw.end(), {g_runtime_cycles, g_pending_cycles,
                                             static_cast<uint64_t>(g_event_budget), g_idle_disturb_epoch});
  });
  m.io().halted = true;
  for (int step = 0; step < 3 && m.io().halted; ++step) {
    uint32_t budget = kFrame;
    do {
      uint32_t n = std::min(m.machine->cycles_until_next_event(), budget);
      if (in_one_charge) {
        n = korvane::runtime_halted_charge(*m.machine, budget);
      } else {
        runtime_tick(n);
      }
      ++run.charges;
      budget -= n;
    } while (m.io().halted && !korvane::runtime_halt_wake_due(m.io()) && budget > 0);
    run.values.insert(run.values.end(), {g_runtime_cycles, g_pending_cycles,
                                         static_cast<uint64_t>(g_event_budget), g_idle_disturb_epoch});
  }
  runtime_set_vblank_input_hook({});
  korvane::base::SnapshotWriter w;
  m.machine->bus.serialize(w);
  m.io().serialize(w);
  m.machine->bus.audio.serialize(w);
  m.ppu->serialize(w);
  run.state = w.take();
  return run;
}

TEST(HaltWake, OneChargeOfTheHaltedPathLeavesWhatChargesFromEventToEventLeave) {
  for (const bool wakes : {true, false}) {
    SCOPED_TRACE(wakes ? "woken at the V-blank" : "halted past the step's budget");
    const HaltedRun walked = halted_run(false, wakes);
    const HaltedRun merged = halted_run(true, wakes);
    EXPECT_EQ(merged.values, walked.values);
    EXPECT_EQ(merged.hook_saw, walked.hook_saw);
    EXPECT_FALSE(merged.hook_saw.empty());
    EXPECT_EQ(merged.state, walked.state);
    EXPECT_LT(2 * merged.charges, walked.charges) << "the charge passes the sound and quiet video events";
  }
}

TEST(HaltWake, WakeTestDependsOnlyOnHaltAndEnabledRequests) {
  BoundMachine m;
  m.io().halted = true;
  EXPECT_FALSE(korvane::runtime_halt_wake_due(m.io()));
  m.io().request_irq(0x0004);
  EXPECT_FALSE(korvane::runtime_halt_wake_due(m.io()));
  bus_write_u16(kIe, 0x0004);
  EXPECT_TRUE(korvane::runtime_halt_wake_due(m.io()));
  m.io().halted = false;
  EXPECT_FALSE(korvane::runtime_halt_wake_due(m.io()));
}

TEST(CycleAccounting, PendingUnmaskedInterruptIsEnteredAfterTheCharge) {
  BoundMachine m;
  m.install_irq_handler();
  bus_write_u16(kIe, 0x0001);
  bus_write_u16(kIme, 1);
  g_cpu.R[15] = 0x08000100;
  g_cpu.cpsr = 0x1F | kCpsrI;
  m.io().request_irq(0x0001);
  runtime_tick(1);
  EXPECT_TRUE(irq_log().empty());

  g_cpu.cpsr = 0x1F;
  runtime_tick(1);
  auto entries = irq_log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ret, 0x08000100u);
  EXPECT_EQ(entries[0].from_halt, 0u);
  EXPECT_EQ(entries[0].src, 0x0001u);
  // The handler acknowledged the request and the interrupted code goes on
  // where it was, so the next charge enters nothing.
  EXPECT_EQ(g_cpu.R[15], 0x08000100u);
  EXPECT_EQ(g_cpu.cpsr, 0x1Fu);
  runtime_tick(1);
  EXPECT_EQ(irq_log().size(), 1u);
}

// ---------------------------------------------------------------------------
// Timing contexts and session bookkeeping

TEST(TimingContext, CaptureAndRestoreCoverTheirFields) {
  korvane::test::reset_runtime_globals();
  const korvane::RuntimeTimingContext saved{11, 22, 33, 44, -55, 3, 5};
  korvane::runtime_reload_timing(saved);
  korvane::RuntimeTimingContext got;
  korvane::runtime_capture_timing_context(got);
  EXPECT_EQ(got.cycles, 11u);
  EXPECT_EQ(got.vblank_starts, 22u);
  EXPECT_EQ(got.yielded_vblank_start, 33u);
  EXPECT_EQ(got.pending_cycles, 44u);
  EXPECT_EQ(got.event_budget, -55);
  EXPECT_EQ(got.cycle_discount_shift, 3u);
  EXPECT_EQ(got.cycle_discount_carry, 5u);

  // The values-only form leaves the discount and every epoch alone.
  const uint64_t disturb = g_idle_disturb_epoch;
  const uint64_t state = g_runtime_state_epoch;
  g_last_mmio_read_addr = 0x04000006;
  korvane::runtime_restore_timing_values({1, 2, 3, 4, 5, 0, 0});
  korvane::runtime_capture_timing_context(got);
  EXPECT_EQ(got.cycles, 1u);
  EXPECT_EQ(got.event_budget, 5);
  EXPECT_EQ(got.cycle_discount_shift, 3u);
  EXPECT_EQ(got.cycle_discount_carry, 5u);
  EXPECT_EQ(g_idle_disturb_epoch, disturb);
  EXPECT_EQ(g_runtime_state_epoch, state);
  EXPECT_EQ(g_last_mmio_read_addr, 0x04000006u);
  korvane::test::reset_runtime_globals();
}

TEST(TimingContext, FullRestoreForgetsWhatTheOldTimelineTaught) {
  korvane::test::reset_runtime_globals();
  g_last_mmio_read_addr = 0x04000006;
  g_last_mmio_read_width = 2;
  g_last_mmio_read_pc = 0x08000300;
  g_vcount_spin_progress = 9;
  korvane::runtime_reload_timing({});
  EXPECT_EQ(g_idle_disturb_epoch, 1u);
  EXPECT_EQ(g_runtime_state_epoch, 1u);
  EXPECT_EQ(g_last_mmio_read_addr, 0u);
  EXPECT_EQ(g_last_mmio_read_width, 0u);
  EXPECT_EQ(g_last_mmio_read_pc, 0u);
  EXPECT_EQ(g_vcount_spin_progress, 0u);
}

TEST(TimingContext, SessionSwitchClearsSliceStateAndTheOwner) {
  korvane::test::reset_runtime_globals();
  EXPECT_EQ(g_runtime_native_region_context, 1u);
  korvane::runtime_session_begin_slice(1000);
  g_session_instruction_started = 1;
  g_session_slice_stopped = 1;
  static int owner;
  korvane::runtime_session_private_memory_owner(&owner, 50,
                                                [](const void*, const gba::GbaBus&) { return true; });

  korvane::runtime_session_execution(true);
  EXPECT_EQ(g_session_execution, 1);
  EXPECT_EQ(g_runtime_native_region_context, 0u);
  EXPECT_EQ(g_session_slice, 0);
  EXPECT_EQ(g_session_slice_stopped, 0);
  EXPECT_EQ(g_session_instruction_started, 0);
  EXPECT_EQ(g_session_private_memory_owner, nullptr);
  EXPECT_EQ(g_session_private_memory_owner_check, nullptr);

  korvane::runtime_session_begin_slice(1000);
  EXPECT_EQ(g_session_slice, 1);
  EXPECT_EQ(g_session_slice_deadline, 1000u);
  korvane::runtime_session_begin_instruction();
  EXPECT_EQ(g_session_slice, 0);
  korvane::runtime_session_execution(false);
  EXPECT_EQ(g_runtime_native_region_context, 1u);
}

TEST(TimingContext, RamDispatchBoundaryUnwindsOnlyAStartedInstruction) {
  korvane::test::reset_runtime_globals();
  g_cpu.R[15] = 0x08000000;
  g_session_slice = 1;
  korvane::runtime_session_ram_dispatch_boundary(0x03000100);  // outside a session
  EXPECT_EQ(g_session_slice, 1);

  korvane::runtime_session_execution(true);
  korvane::runtime_session_begin_slice(100);
  korvane::runtime_session_ram_dispatch_boundary(0x03000100);
  EXPECT_EQ(g_session_slice, 0);
  EXPECT_EQ(g_cpu.R[15], 0x08000000u);

  g_session_instruction_started = 1;
  EXPECT_THROW(korvane::runtime_session_ram_dispatch_boundary(0x03000100), korvane::RuntimeDispatchYield);
  EXPECT_EQ(g_cpu.R[15], 0x03000100u);
  korvane::test::reset_runtime_globals();
}

TEST(TimingContext, PrivateMemoryRunIsAdmittedAndSettledUnderItsRules) {
  BoundMachine m;
  static int owner;
  korvane::runtime_session_execution(true);
  RuntimeNativeRegion region;
  // No owner check installed yet.
  EXPECT_FALSE(korvane::runtime_session_private_memory_begin(region, 100));

  korvane::runtime_session_private_memory_owner(
      &owner, 1000, [](const void* o, const gba::GbaBus&) { return o == &owner; });
  // Interrupts must be masked.
  EXPECT_FALSE(korvane::runtime_session_private_memory_begin(region, 100));
  g_cpu.cpsr |= kCpsrI;
  // The budget must stop short of the deadline and the next video event.
  EXPECT_FALSE(korvane::runtime_session_private_memory_begin(region, 1001));
  EXPECT_FALSE(korvane::runtime_session_private_memory_begin(region, m.ppu->cycles_until_next_event()));
  ASSERT_TRUE(korvane::runtime_session_private_memory_begin(region, 100));
  EXPECT_EQ(region.bus, m.bus);

  region.cpu.R[0] = 0xABCD;
  region.cycles = 40;
  region.instructions = 6;
  g_runtime_cycle_discount_shift = 1;
  const uint64_t epoch = g_idle_disturb_epoch;
  korvane::runtime_session_private_memory_end(region);
  EXPECT_EQ(g_cpu.R[0], 0xABCDu);
  EXPECT_EQ(g_runtime_cycles, 20u);
  EXPECT_EQ(g_idle_disturb_epoch, epoch + 6);
  EXPECT_EQ(g_session_instruction_started, 1);
  EXPECT_EQ(g_session_slice_stopped, 1);
  EXPECT_EQ(region.bus, nullptr);
}

TEST(TimingContext, InconsistentSettlementsStopTheProgram) {
  EXPECT_DEATH(
      {
        RuntimeNativeRegion region;
        korvane::runtime_session_private_memory_end(region);
      },
      "runtime: invalid private-memory settlement");
  EXPECT_DEATH(
      {
        RuntimeNativeRegion region;
        region.commit();
      },
      "runtime: invalid native-region settlement");
  RuntimeNativeRegion region;
  EXPECT_EQ(runtime_native_region_begin(&region, 4, 0x08000000, 1), nullptr);
  EXPECT_EQ(runtime_native_region_instruction_count(), 0u);
}

}  // namespace
