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
// Translated code calls these by name, so they have C linkage. Guest thread
// only, no locks.
#pragma once

#include <cstdint>

extern "C" {

// Nonzero when the call (function number, region of the SWI instruction =
// address >> 24) was served. Null when BIOS emulation is off.
extern int (*g_bios_hle_hook)(uint32_t function, uint32_t region);

// Status registers. `fields` is the MSR field mask: bit 0 control byte, bit 1
// extension, bit 2 status, bit 3 flags.
uint32_t runtime_mrs_cpsr(void);
// The SPSR of the current mode's bank slot (User and System read slot 0).
uint32_t runtime_mrs_spsr(void);
// In User mode only the flags byte can change; in any other mode the masked
// bytes are written, the control byte included, with the bank switch when
// the new mode uses another bank slot.
void runtime_msr_cpsr(uint32_t value, uint32_t fields);
// Only in FIQ, IRQ, Supervisor, Abort and Undefined mode.
void runtime_msr_spsr(uint32_t value, uint32_t fields);

// The user-bank registers of LDM/STM with the ^ form; reg & 0xF selects.
uint32_t runtime_read_user_reg(uint32_t reg);
void runtime_write_user_reg(uint32_t reg, uint32_t value);

// SWI with its comment field; R15 holds the address after the instruction.
// A call the BIOS hook serves returns at once; otherwise Supervisor mode is
// entered and the SWI vector runs as a tail call.
void runtime_swi(uint32_t comment);
// The same with the comment in g_runtime_tail_arg.
void runtime_swi_tail(void);

// Leaves the current exception mode (CPSR from SPSR, banks switched) and
// continues at target. A Supervisor return is checked against the SWI
// ledger; an IRQ return ends the running handler.
void runtime_exception_return(uint32_t target);
// The pipeline refill of jumping to target in the state being returned to.
uint32_t runtime_exception_return_refill(uint32_t target);
// After the reference interpreter has itself returned from old_mode: the
// bookkeeping runtime_exception_return would have done.
void runtime_note_interpreted_exception_return(uint32_t old_mode);
// CPSR from the current SPSR with the bank switch, nothing else; no effect in
// User and System mode.
void runtime_restore_cpsr_from_spsr(void);

}  // extern "C"
