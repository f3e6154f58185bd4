// Runs a hand-written "translated" busy-wait loop on a real machine the way
// the shell runs the game: the runtime initialised as at start-up, System
// mode, a frame loop that dispatches R15 again whenever the guest yields.
//
//   --frames N         a present hook counts its calls and asks to quit at
//                      the Nth; prints "presents=N"
//   --spin-seconds S   no present hook; the frame loop stops after S seconds
//
// The loop polls a RAM flag that nobody sets, so it only ever waits: idle
// elision, the hang watchdog and the sampler all have something to see.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "platform/platform.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_idle.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

namespace {

constexpr uint32_t kLoopHead = 0x08000100;
constexpr uint32_t kFlagAddress = 0x02000000;
constexpr uint32_t kCondNe = 1;
constexpr uint32_t kFingerprintCapacity = 1u << 16;

// The start of every translated instruction: its address in R15, the
// fingerprint when instruction tracing is on, the yield check.
inline bool begin(uint32_t pc) {
  g_cpu.R[15] = pc;
  if (g_runtime_insn_trace != 0) runtime_insn_fp();
  return runtime_should_yield();
}

// head:  ldr r0, [r1]
//        cmp r0, #0
//        beq head
//
// A yield can leave at any instruction; dispatching R15 again resumes there.
void poll_flag_loop() {
  const uint32_t resume = g_runtime_resume_pc;
  g_runtime_resume_pc = 0;
  if (resume == kLoopHead + 4) goto cmp;
  if (resume == kLoopHead + 8) goto beq;
  for (;;) {
    if (begin(kLoopHead)) return;
    g_cpu.R[0] = bus_read_u32(g_cpu.R[1]);
    runtime_tick(1 + runtime_mem_cycles(g_cpu.R[1], 4, 0) + 1);

  cmp:
    if (begin(kLoopHead + 4)) return;
    arm_set_nzcv_sub(g_cpu.R[0], 0, g_cpu.R[0]);
    runtime_tick(1);

  beq:
    if (begin(kLoopHead + 8)) return;
    if (arm_cond_passes(kCondNe)) {
      runtime_tick(1);
      g_cpu.R[15] = kLoopHead + 12;
      return;
    }
    runtime_tick(3);
    runtime_idle_backedge(kLoopHead);
  }
}

int usage() {
  std::fprintf(stderr, "usage: runtime_loop_driver --frames N | --spin-seconds S\n");
  return 2;
}

}  // namespace

extern "C" {
// The loop's entry and its two resume points.
const DispatchEntry kDispatchTable[] = {{kLoopHead, 0, 0, poll_flag_loop},
                                        {kLoopHead + 4, 0, 1, poll_flag_loop},
                                        {kLoopHead + 8, 0, 1, poll_flag_loop}};
const uint32_t kDispatchTableLen = 3;
}

int main(int argc, char** argv) {
  long frames = 0;
  long spin_seconds = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--spin-seconds") == 0 && i + 1 < argc) {
      spin_seconds = std::strtol(argv[++i], nullptr, 10);
    } else {
      return usage();
    }
  }
  if ((frames > 0) == (spin_seconds > 0)) return usage();

  std::vector<uint8_t> rom(0x400, 0);
  static korvane::Console console;
  gba::Machine& machine = console.machine();
  gba::GbaBus& bus = machine.bus;
  machine.load_cartridge(rom.data(), rom.size());
  korvane::runtime_bind(console);
  korvane::runtime_fp_set_capacity_for_tests(kFingerprintCapacity);
  runtime_init(&bus);
  runtime_trace_reset();

  g_cpu.cpsr = 0x1F;  // System mode, ARM state
  g_cpu.R[1] = kFlagAddress;
  g_cpu.R[15] = kLoopHead;

  long presents = 0;
  if (frames > 0) {
    runtime_set_frame_present_hook([&] { return ++presents >= frames; });
  }
  const uint64_t deadline =
      korvane::platform::monotonic_ns() + static_cast<uint64_t>(spin_seconds) * 1000000000u;
  runtime_mark_present_stack_base();
  for (;;) {
    if (frames > 0 && g_frame_present_quit != 0) break;
    if (spin_seconds > 0 && korvane::platform::monotonic_ns() >= deadline) break;
    runtime_dispatch(g_cpu.R[15]);
  }
  if (frames > 0) std::printf("presents=%ld\n", presents);
  // The machine outlives main's locals; the exit reports read it.
  std::fflush(stdout);
  return 0;
}
