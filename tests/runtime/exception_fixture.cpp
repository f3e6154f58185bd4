// Compiled like translated code (optimised in every configuration).
#include "exception_fixture.h"

#include <utility>

#include "dispatch_fixture.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_call_return.h"
#include "runtime/runtime_modes.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/runtime_iface.h"

namespace korvane::test {

namespace {

constexpr uint32_t kCondNe = 1;

// The head of every translated instruction: its address in R15, then the
// yield check; true means leave the function now.
inline bool leave_at(uint32_t pc) {
  g_cpu.R[15] = pc;
  return runtime_should_yield();
}

// bx lr in the return protocol.
void return_to_lr(uint32_t cycles) {
  const uint32_t target = g_cpu.R[14];
  g_cpu.R[15] = target;
  runtime_tick(cycles);
  if (runtime_call_should_return(target)) return;
  runtime_dispatch_with_exchange(target);
}

}  // namespace

void bios_swi_vector() {
  enter_host_fn(HostFn::BiosSwiVector);
  // 0x08  movs pc, lr
  if (leave_at(kSwiVector)) return;
  runtime_tick(3);
  runtime_exception_return(g_cpu.R[14]);
}

void bios_undefined_vector() {
  enter_host_fn(HostFn::BiosUndefVector);
  // 0x04  movs pc, lr
  if (leave_at(0x04)) return;
  runtime_tick(3);
  runtime_exception_return(g_cpu.R[14]);
}

void bios_irq_vector() {
  if (enter_host_fn(HostFn::BiosIrqVector) != kIrqVectorReturn) {
    // 0x18  str lr, [sp, #-4]!
    if (leave_at(kIrqVector)) return;
    g_cpu.R[13] -= 4;
    bus_write_u32(g_cpu.R[13], g_cpu.R[14]);
    runtime_tick(2);
    // 0x1C  ldr r0, =0x03007FFC
    if (leave_at(0x1C)) return;
    g_cpu.R[0] = kIrqHandlerPointer;
    runtime_tick(3);
    // 0x20  add lr, pc, #0
    if (leave_at(0x20)) return;
    g_cpu.R[14] = kIrqVectorReturn;
    runtime_tick(1);
    // 0x24  ldr pc, [r0]: a guest call of the game's handler
    if (leave_at(0x24)) return;
    const uint32_t handler = bus_read_u32(g_cpu.R[0]);
    runtime_call_push_return(kIrqVectorReturn);
    g_cpu.R[15] = handler;
    runtime_tick(5);
    runtime_dispatch(handler);
    if (g_cpu.R[15] != kIrqVectorReturn) {
      runtime_call_cancel_return(kIrqVectorReturn);
      return;
    }
  }
  // 0x28  ldr lr, [sp], #4
  if (leave_at(kIrqVectorReturn)) return;
  g_cpu.R[14] = bus_read_u32(g_cpu.R[13]);
  g_cpu.R[13] += 4;
  runtime_tick(3);
  // 0x2C  subs pc, lr, #4
  if (leave_at(0x2C)) return;
  runtime_tick(3);
  runtime_exception_return(g_cpu.R[14] - 4);
}

void irq_handler() {
  enter_host_fn(HostFn::IrqHandler);
  // mov r0, #0x04000000
  if (leave_at(kIrqHandler)) return;
  g_cpu.R[0] = 0x04000000;
  runtime_tick(1);
  // add r12, r0, #0x200
  if (leave_at(kIrqHandler + 4)) return;
  g_cpu.R[12] = g_cpu.R[0] + 0x200;
  runtime_tick(1);
  // ldr r1, [r12]: IE in the low half, IF in the high one
  if (leave_at(kIrqHandler + 8)) return;
  g_cpu.R[1] = bus_read_u32(g_cpu.R[12]);
  runtime_tick(3);
  // and r1, r1, r1, lsr #16
  if (leave_at(kIrqHandler + 12)) return;
  g_cpu.R[1] &= g_cpu.R[1] >> 16;
  runtime_tick(1);
  // strh r1, [r12, #2]: acknowledge what was taken
  if (leave_at(kIrqHandler + 16)) return;
  bus_write_u16(g_cpu.R[12] + 2, g_cpu.R[1]);
  runtime_tick(2);
  // mov r2, r1
  if (leave_at(kIrqHandler + 20)) return;
  g_cpu.R[2] = g_cpu.R[1];
  runtime_tick(1);
  // mov r3, r12
  if (leave_at(kIrqHandler + 24)) return;
  g_cpu.R[3] = g_cpu.R[12];
  runtime_tick(1);
  // bx lr
  if (leave_at(kIrqHandler + 28)) return;
  return_to_lr(3);
}

// Taken with no interrupt requested, so nothing wakes the CPU again and the
// spin yields at every pass.
void halting_handler() {
  // Not recorded: the interrupt path resumes it millions of times.
  if (std::exchange(g_runtime_resume_pc, 0) != kHaltingHandlerSpin) {
    // mov r0, #0x04000000
    if (leave_at(kHaltingHandler)) return;
    g_cpu.R[0] = 0x04000000;
    runtime_tick(1);
    // strb r0, [r0, #0x301]: HALTCNT, halt until an interrupt. The console
    // halts only for a store made by BIOS code, so it is made as the
    // BIOS's Halt makes it, from the BIOS.
    if (leave_at(kHaltingHandler + 4)) return;
    g_cpu.R[15] = kBiosHaltStore;
    bus_write_u8(g_cpu.R[0] + 0x301, g_cpu.R[0]);
    g_cpu.R[15] = kHaltingHandler + 4;
    runtime_tick(2);
  }
  // b .
  for (;;) {
    if (leave_at(kHaltingHandlerSpin)) return;
    runtime_tick(3);
  }
}

// Every pass leaves to dispatch, which comes back through the interrupt's
// handler loop.
void long_handler() {
  // subs r4, r4, #1
  if (leave_at(kLongHandler)) return;
  g_cpu.R[4] -= 1;
  runtime_tick(1);
  // bne 0x080018C0
  if (leave_at(kLongHandler + 4)) return;
  if (g_cpu.R[4] != 0) {
    g_cpu.R[15] = kLongHandler;
    runtime_tick(3);
    return;
  }
  runtime_tick(1);
  // bx lr
  if (leave_at(kLongHandler + 8)) return;
  return_to_lr(3);
}

void main_loop() {
  enter_host_fn(HostFn::MainLoop);
  for (;;) {
    // subs r4, r4, #1
    if (leave_at(kMainLoop)) return;
    const uint32_t r4 = g_cpu.R[4];
    g_cpu.R[4] = r4 - 1;
    arm_set_nzcv_sub(r4, 1, g_cpu.R[4]);
    runtime_tick(1);
    // bne 0x08000500
    if (leave_at(kMainLoop + 4)) return;
    const bool taken = arm_cond_passes(kCondNe) != 0;
    runtime_tick(taken ? 3 : 1);
    if (!taken) break;
  }
  // bx lr
  if (leave_at(kMainLoop + 8)) return;
  return_to_lr(3);
}

}  // namespace korvane::test
