// Hand-written "translated" guest code around the exception vectors, in the
// fixed scheme of translated code: each guest instruction stores its address
// in R15, asks the yield check, does its work through the runtime's entry
// points and charges its cycles. Calls and returns follow the call-return
// protocol.
//
//   BIOS 0x08   SWI vector:  movs pc, lr
//   BIOS 0x18   IRQ vector:  str lr, [sp, #-4]!; ldr r0, =0x03007FFC;
//                            add lr, pc, #0; ldr pc, [r0]
//        0x28                ldr lr, [sp], #4; subs pc, lr, #4
//   0x08001800  interrupt handler: acknowledges IE & IF, clobbers R0-R3 and
//               R12 and returns with bx lr
//   0x08001880  a handler that halts the CPU and spins at 0x08001888 for ever
//   0x080018C0  a handler that counts R4 down, one pass through dispatch
//               each (subs r4, r4, #1; bne 0x080018C0), and returns
//   0x08001900  main loop: subs r4, r4, #1; bne 0x08001900; bx lr
#pragma once

#include <cstdint>

namespace korvane::test {

inline constexpr uint32_t kSwiVector = 0x08;
inline constexpr uint32_t kIrqVector = 0x18;
// Where the IRQ vector's call of the game's handler returns.
inline constexpr uint32_t kIrqVectorReturn = 0x28;
inline constexpr uint32_t kIrqHandler = 0x08001800;
inline constexpr uint32_t kHaltingHandler = 0x08001880;
inline constexpr uint32_t kHaltingHandlerSpin = 0x08001888;
inline constexpr uint32_t kLongHandler = 0x080018C0;
// Where the BIOS's Halt stores to HALTCNT, for the halting handler.
inline constexpr uint32_t kBiosHaltStore = 0x00000200;
inline constexpr uint32_t kMainLoop = 0x08001900;

// The BIOS reads the game's handler address here.
inline constexpr uint32_t kIrqHandlerPointer = 0x03007FFC;
// Stack tops the tests give the IRQ and Supervisor banks.
inline constexpr uint32_t kIrqStackTop = 0x03007FA0;
inline constexpr uint32_t kSvcStackTop = 0x03007FE0;

void bios_swi_vector();
void bios_undefined_vector();
void bios_irq_vector();
void irq_handler();
void halting_handler();
void long_handler();
void main_loop();

}  // namespace korvane::test
