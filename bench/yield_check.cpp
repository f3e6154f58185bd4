// Single-machine yield checks per second with no V-blank pending: the cost
// translated code pays before every guest instruction. The first line is the
// inline check translated code makes (runtime_yield_check), the second the
// full check it falls back to, which code in the BIOS and self-heal overlays
// still call.
#include <cstdint>
#include <cstdio>

#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "platform/platform.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/runtime_iface.h"

int main() {
  static korvane::Console console;
  gba::Machine& machine = console.machine();
  gba::GbaBus& bus = machine.bus;
  korvane::runtime_bind(console);
  runtime_init(&bus);
  g_cpu.cpsr = 0x1F;
  g_cpu.R[15] = 0x08000100;

  // The first check settles the word the inline check tests.
  (void)runtime_should_yield();

  constexpr uint64_t kChecks = 200'000'000;
  // The loop around the checks alone (the store of R15 and the count), so
  // that what the inline check itself costs can be told from it.
  uint64_t start = korvane::platform::monotonic_ns();
  for (uint64_t i = 0; i < kChecks; ++i) {
    g_cpu.R[15] = 0x08000100 + static_cast<uint32_t>(i & 0xFC);
    asm volatile("" ::: "memory");
  }
  double seconds = static_cast<double>(korvane::platform::monotonic_ns() - start) / 1e9;
  std::printf("yield_check (loop alone): %.2f ns/iteration\n", seconds * 1e9 / kChecks);

  uint64_t yields = 0;
  start = korvane::platform::monotonic_ns();
  for (uint64_t i = 0; i < kChecks; ++i) {
    g_cpu.R[15] = 0x08000100 + static_cast<uint32_t>(i & 0xFC);
    yields += runtime_yield_check() ? 1 : 0;
    // Translated code has other work between two checks, so the word is
    // loaded again each time rather than kept in a register.
    asm volatile("" ::: "memory");
  }
  seconds = static_cast<double>(korvane::platform::monotonic_ns() - start) / 1e9;
  std::printf("yield_check (inline): %.1f M checks/s (%.2f ns/check, %llu yields)\n", kChecks / seconds / 1e6,
              seconds * 1e9 / kChecks, static_cast<unsigned long long>(yields));

  yields = 0;
  start = korvane::platform::monotonic_ns();
  for (uint64_t i = 0; i < kChecks; ++i) {
    g_cpu.R[15] = 0x08000100 + static_cast<uint32_t>(i & 0xFC);
    yields += runtime_should_yield() ? 1 : 0;
  }
  seconds = static_cast<double>(korvane::platform::monotonic_ns() - start) / 1e9;
  std::printf("yield_check (full): %.1f M checks/s (%.2f ns/check, %llu yields)\n", kChecks / seconds / 1e6,
              seconds * 1e9 / kChecks, static_cast<unsigned long long>(yields));
  return 0;
}
