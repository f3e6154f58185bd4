// Reference interpreter: executes one decoded instruction with ARM7TDMI
// semantics against its own register file and a borrowed bus.
//
// It is the fallback for guest code that has no translated function, so it
// follows the architecture into its odd corners (rotated misaligned loads,
// the empty register list, user-bank block transfers, exception return
// through data processing and LDM) and reports everything it does not do
// itself (software interrupts, undefined instructions, unimplemented
// operations) as a result code for the caller to act on. It knows nothing of
// the console: memory and wait states all come from the `Bus`.
//
// The cycle count of a step is the sum of the data cycles, the operation's
// base cycles, the internal cycle of a register-specified shift, the refill
// after a PC write by a non-branch, the fetch wait, the refill waits at a
// new PC and the cartridge prefetcher's adjustment.
#pragma once

#include <cstdint>

#include "armv4t/bus.h"
#include "armv4t/cpu_state.h"
#include "armv4t/instr.h"

namespace armv4t {

enum class StepResult : uint8_t {
  Sequential = 0,       // executed or skipped by its condition; r[15] is the next instruction
  Branch = 1,           // the PC was written; r[15] holds it
  ExceptionReturn = 2,  // the CPSR came back from an SPSR; r[15] holds the return address
  Swi = 3,              // software interrupt; nothing changed, the caller takes it
  Undefined = 4,        // undefined instruction; nothing changed
  NotImplemented = 5,   // an operation this interpreter does not execute; nothing changed
};

class Interpreter {
 public:
  Interpreter() = delete;

  // Executes `in`, which must have been decoded at r[15] with the decoder
  // that `state.thumb` selects. When `cycles` is not null it receives the
  // instruction's cycle count, whatever the result.
  static StepResult step(CPUState& state, Bus& bus, const Instr& in, uint32_t* cycles);

  static bool cond_passes(Cond cond, const CPSR& cpsr);

  // r15 reads as the instruction's address + 8 (ARM) or + 4 (Thumb); other
  // registers read their value.
  static uint32_t read_reg(const CPUState& state, uint8_t reg, const Instr& in);

  // Exception entries as the hardware takes them. The runtime takes
  // interrupts and software interrupts itself; these serve tools and tests.
  static void enter_irq(CPUState& state, uint32_t return_address);
  // `thumb` is not used: the caller passes the address of the next
  // instruction, which is the return address in either state.
  static void enter_swi(CPUState& state, uint32_t return_address, bool thumb);
};

// The value an STM stores for r15: ARM `address` + 12; Thumb the
// word-aligned `address` + 4, plus 4.
uint32_t stm_pc_store_value(const CPUState& state, const Instr& in);

}  // namespace armv4t
