// bus_tick: what translated code pays around every instruction. Prints the
// charges per second on the common path (the budget not yet spent, so no
// device advances), both for the inline charge translated code makes
// (runtime_charge) and for runtime_tick, work-RAM reads and writes per second
// through the bus entry points, and the charges per second on the
// device-time path, where every budget spent advances the machine to its
// next event (the screen blanked, so the figure is the scheduling rather
// than the drawing). Prints figures only.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "platform/platform.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_iface.h"

namespace {

constexpr uint64_t kCharges = 50'000'000;
constexpr uint64_t kAccesses = 50'000'000;
constexpr uint64_t kDeviceCharges = 50'000'000;

double per_second(uint64_t count, uint64_t elapsed_ns) {
  return elapsed_ns > 0 ? static_cast<double>(count) * 1e9 / static_cast<double>(elapsed_ns) : 0.0;
}

}  // namespace

int main() {
  auto console = std::make_unique<korvane::Console>();
  korvane::runtime_bind(*console);
  g_cpu.cpsr = 0x1F;

  // A budget no charge in the run can spend keeps every charge on the
  // common path: add, add, subtract, sign test, the stall and interrupt
  // checks.
  runtime_tick(1);
  g_event_budget = INT64_MAX / 2;
  uint64_t start = korvane::platform::monotonic_ns();
  for (uint64_t i = 0; i < kCharges; ++i) runtime_tick(static_cast<uint32_t>(1 + (i & 3)));
  const uint64_t tick_ns = korvane::platform::monotonic_ns() - start;
  g_pending_cycles = 0;

  // The same with the inline charge. Translated code has other work between
  // two charges, so the words are loaded and stored each time rather than
  // kept in registers.
  g_event_budget = INT64_MAX / 2;
  start = korvane::platform::monotonic_ns();
  for (uint64_t i = 0; i < kCharges; ++i) {
    runtime_charge(static_cast<uint32_t>(1 + (i & 3)));
    asm volatile("" ::: "memory");
  }
  const uint64_t inline_ns = korvane::platform::monotonic_ns() - start;
  g_pending_cycles = 0;

  // Alternating word reads and writes walking IWRAM, the way a translated
  // copy loop touches it.
  uint32_t sum = 0;
  start = korvane::platform::monotonic_ns();
  for (uint64_t i = 0; i < kAccesses; i += 2) {
    const uint32_t address = 0x03000000u | static_cast<uint32_t>((i * 4) & 0x7FFC);
    sum += bus_read_u32(address);
    bus_write_u32(address ^ 0x4000, sum);
  }
  const uint64_t ram_ns = korvane::platform::monotonic_ns() - start;
  volatile uint32_t sink = sum;
  (void)sink;

  // Timer 0 overflowing every 256 cycles with timer 1 counting its
  // overflows, the screen blanked, every interrupt source off.
  bus_write_u16(0x04000000, 0x0080);
  bus_write_u16(0x04000100, 0xFF00);
  bus_write_u16(0x04000102, 0x0080);
  bus_write_u16(0x04000106, 0x0084);
  g_event_budget = 0;
  g_pending_cycles = 0;
  const uint64_t device_cycles_at_start = g_runtime_cycles;
  start = korvane::platform::monotonic_ns();
  for (uint64_t i = 0; i < kDeviceCharges; ++i) runtime_tick(static_cast<uint32_t>(1 + (i & 3)));
  const uint64_t device_ns = korvane::platform::monotonic_ns() - start;
  const double frames =
      static_cast<double>(g_runtime_cycles - device_cycles_at_start) / gba::GbaPpu::kCyclesPerFrame;

  // The device-time path again with the inline charge.
  g_event_budget = 0;
  g_pending_cycles = 0;
  start = korvane::platform::monotonic_ns();
  for (uint64_t i = 0; i < kDeviceCharges; ++i) {
    runtime_charge(static_cast<uint32_t>(1 + (i & 3)));
    asm volatile("" ::: "memory");
  }
  const uint64_t inline_device_ns = korvane::platform::monotonic_ns() - start;

  std::printf("inline_charges_per_sec=%.0f\n", per_second(kCharges, inline_ns));
  std::printf("runtime_tick_charges_per_sec=%.0f\n", per_second(kCharges, tick_ns));
  std::printf("work_ram_accesses_per_sec=%.0f\n", per_second(kAccesses, ram_ns));
  std::printf("device_time_charges_per_sec=%.0f (%.0f frames of guest time)\n",
              per_second(kDeviceCharges, device_ns), frames);
  std::printf("inline_device_time_charges_per_sec=%.0f\n", per_second(kDeviceCharges, inline_device_ns));

  korvane::runtime_unbind();
  return 0;
}
