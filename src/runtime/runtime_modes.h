// Processor modes, software interrupts and exception returns, for translated
// code that runs the guest's instructions but not its exceptions.
//
// The model is the ARMv4T one on the register file: a mode change swaps the
// banked registers (korvane::runtime_arm::bank_switch), an exception saves
// CPSR in the new mode's SPSR and sets LR and the vector address, and an
// exception return copies SPSR back. On top of it the runtime keeps the SWI
// ledger: where each software interrupt under way must return, so that a
// translated BIOS whose return address disagrees is corrected.
//
// BIOS calls go one of two ways: the BIOS high-level emulation installs
// g_bios_hle_hook and may serve a call on the spot; a call it declines (and
// every call without it) enters Supervisor mode and runs the translated BIOS
// from the SWI vector at 0x08, which ends with runtime_exception_return.
//
// Translated code calls the entry points by name, so they have C linkage;
// they are declared with the rest of the translated-code interface (status
// registers, User-bank registers, SWI, exception return and its refill, CPSR
// from SPSR) in runtime_iface/translated_interface.h. Guest thread only, no locks.
#pragma once

#include <cstdint>

#include "runtime_iface/translated_interface.h"

extern "C" {

// Nonzero when the call (function number, region of the SWI instruction =
// address >> 24) was served. Null when BIOS emulation is off.
extern int (*g_bios_hle_hook)(uint32_t function, uint32_t region);

// The Undefined Instruction exception, for an instruction the processor does
// not define (the interpreter reports it and changes nothing). R15 holds the
// address after the instruction, which becomes LR_und; the CPSR goes to
// SPSR_und, the processor enters Undefined mode in ARM state with IRQs
// masked, and the vector at 0x04 runs as a tail call.
void runtime_undefined_instruction(void);
// The same without running the vector: R15 is left at 0x04 for the caller's
// own loop (the interpreter bridge, forced interpretation) to go on there.
// An undefined instruction at the vector itself then loops as on the
// console instead of nesting host calls.
void runtime_enter_undefined(void);

// After the reference interpreter has itself returned from old_mode: the
// bookkeeping runtime_exception_return would have done.
void runtime_note_interpreted_exception_return(uint32_t old_mode);

}  // extern "C"
