// bridge_run: bridged guest instructions per second. Code with no translated
// function runs through the interpreter bridge, which copies the register
// file around every instruction, charges its cycles and applies the stop
// rules; this is what a RAM loop without a template costs. A fixed ARM loop
// and the same loop in Thumb (loads, stores, block transfers, a multiply, a
// shifted add, a branch) run from IWRAM on a real machine with the video
// unit counting frames. Prints figures only.
#include <cstdint>
#include <cstdio>

#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "guest_loops.h"
#include "platform/platform.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_miss.h"
#include "runtime/runtime_timing.h"
#include "runtime/self_heal.h"
#include "runtime_iface/runtime_iface.h"

namespace {

using bench_loops::kBase;
constexpr uint64_t kInstructions = 20'000'000;

using bench_loops::kArmLoop;
using bench_loops::kThumbAt;
using bench_loops::kThumbLoop;

// Runs the loop at `entry` until kInstructions have been bridged. A run may
// end early (a frame boundary); the next one picks up where it stopped, as
// the frame loop's next dispatch would.
void measure(const char* name, uint32_t entry, bool thumb) {
  g_cpu.cpsr = 0x1F | (thumb ? 0x20u : 0u);
  g_cpu.R[13] = kBase + 0x7F00;
  g_cpu.R[14] = 0;
  g_cpu.R[15] = entry;
  const uint64_t first = korvane::self_heal_interpreted_insns();
  const uint64_t frames_at_start = g_runtime_vblank_starts;
  uint64_t runs = 0;
  const uint64_t start = korvane::platform::monotonic_ns();
  for (;;) {
    const uint64_t done = korvane::self_heal_interpreted_insns() - first;
    if (done >= kInstructions) break;
    runtime_bridge_interpret(g_cpu.R[15], (g_cpu.cpsr & 0x20u) != 0 ? 1u : 0u, 0, kInstructions - done);
    ++runs;
  }
  const uint64_t elapsed = korvane::platform::monotonic_ns() - start;
  const uint64_t done = korvane::self_heal_interpreted_insns() - first;
  const double seconds = static_cast<double>(elapsed) / 1e9;
  std::printf("%-8s %8.2f M bridged instructions/s  (%.1f ns each, %llu runs, %llu frames)\n", name,
              static_cast<double>(done) / seconds / 1e6,
              static_cast<double>(elapsed) / static_cast<double>(done), static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(g_runtime_vblank_starts - frames_at_start));
}

}  // namespace

int main() {
  static korvane::Console console;
  gba::Machine& machine = console.machine();
  gba::GbaBus& bus = machine.bus;
  korvane::runtime_bind(console);
  runtime_init(&bus);
  for (size_t i = 0; i < sizeof kArmLoop / sizeof kArmLoop[0]; ++i) bus.write32(kBase + 4 * i, kArmLoop[i]);
  for (size_t i = 0; i < sizeof kThumbLoop / sizeof kThumbLoop[0]; ++i)
    bus.write16(kThumbAt + 2 * i, kThumbLoop[i]);

  std::printf("bridge_run: %llu bridged instructions per loop (IWRAM, interrupts off)\n",
              static_cast<unsigned long long>(kInstructions));
  measure("arm", kBase, false);
  measure("thumb", kThumbAt, true);
  return 0;
}
