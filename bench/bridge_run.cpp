// bridge_run: bridged guest instructions per second. Code with no translated
// function runs through the interpreter bridge, which copies the register
// file around every instruction, charges its cycles and applies the stop
// rules; this is what a RAM loop without a template costs. A fixed ARM loop
// and the same loop in Thumb (loads, stores, block transfers, a multiply, a
// shifted add, a branch) run from IWRAM on a real machine with the video
// unit counting frames. Prints figures only.
#include <cstdint>
#include <cstdio>

#include "gba/gba_bus.h"
#include "gba/gba_ppu.h"
#include "platform/platform.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_iface.h"
#include "runtime/runtime_miss.h"
#include "runtime/runtime_timing.h"
#include "runtime/self_heal.h"

namespace {

constexpr uint32_t kBase = 0x03000000;
constexpr uint64_t kInstructions = 20'000'000;

// Assembled with arm-none-eabi-as; both loops count r1 down from 0x10000
// and start over.
constexpr uint32_t kArmLoop[] = {
    0xE3A00000,  // mov r0, #0
    0xE3A01801,  // mov r1, #0x10000
    0xE3A02403,  // mov r2, #0x03000000
    0xE5923100,  // loop: ldr r3, [r2, #0x100]
    0xE0833000,  // add r3, r3, r0
    0xE5823100,  // str r3, [r2, #0x100]
    0xE08001A1,  // add r0, r0, r1, lsr #3
    0xE92D000F,  // push {r0-r3}
    0xE0030190,  // mul r3, r0, r1
    0xE8BD000F,  // pop {r0-r3}
    0xE2511001,  // subs r1, r1, #1
    0x1AFFFFF6,  // bne loop
    0xEAFFFFF2,  // b start
};
constexpr uint16_t kThumbLoop[] = {
    0x2000,  // movs r0, #0
    0x2101,  // movs r1, #1
    0x0409,  // lsls r1, r1, #16
    0x4A06,  // ldr r2, [pc, #24]
    0x6853,  // loop: ldr r3, [r2, #4]
    0x181B,  // adds r3, r3, r0
    0x6053,  // str r3, [r2, #4]
    0x08CC,  // lsrs r4, r1, #3
    0x1900,  // adds r0, r0, r4
    0xB40F,  // push {r0-r3}
    0x4343,  // muls r3, r0
    0xBC0F,  // pop {r0-r3}
    0x3901,  // subs r1, #1
    0xD1F5,  // bne loop
    0xE7F0,  // b start
    0x46C0,  // nop (pads the literal to a word)
    0x0100,  // .word 0x03000100
    0x0300,
};
constexpr uint32_t kThumbAt = kBase + 0x40;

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
  static gba::GbaBus bus;
  static gba::GbaPpu ppu;
  bus.io.ppu = &ppu;
  bus.io.dma_bus = &bus;
  korvane::set_active_bus(&bus);
  korvane::set_active_ppu(&ppu);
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
