/*
 * Translated code names the call-return, mode and exception entry points
 * itself. This file is compiled as C against the runtime's C header of that
 * interface, so a C++ name or a changed signature breaks the build, the link
 * or the check. The runtime's own counters and the entry points beyond that
 * interface have C linkage but C++ headers, and are declared here by hand.
 * The check returns NULL when it holds, else what went wrong.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime_iface/translated_interface.h"

extern uint64_t g_runtime_call_return_evictions;
extern int (*g_bios_hle_hook)(uint32_t function, uint32_t region);
extern uint32_t g_irq_nest_depth;
extern uint32_t g_irq_iret_depth;
extern uint64_t g_runtime_irq_entries;
extern uint64_t g_runtime_irq_max_depth;
extern uint32_t g_force_interp;
extern uint8_t g_runtime_force_interp_step_active;

uint32_t runtime_call_stack_depth(void);
uint32_t runtime_call_stack_floor(void);
const uint32_t* runtime_call_stack_data(void);
void runtime_call_stack_restore(const uint32_t* entries, uint32_t count);
void runtime_note_interpreted_exception_return(uint32_t old_mode);
void runtime_force_interp_step(void);

/* Entry points the check below does not call, kept referenced so the link
 * proves they exist under these names. */
void* const c_exception_entry_points[] = {
    (void*)runtime_swi,
    (void*)runtime_swi_tail,
    (void*)runtime_irq,
    (void*)runtime_should_yield,
    (void*)runtime_force_interp_step,
    (void*)&g_bios_hle_hook,
    (void*)&g_irq_iret_depth,
    (void*)&g_runtime_irq_entries,
    (void*)&g_runtime_irq_max_depth,
    (void*)&g_force_interp,
    (void*)&g_runtime_force_interp_step_active,
    (void*)&g_runtime_call_return_evictions,
    (void*)runtime_note_interpreted_exception_return,
    (void*)runtime_exception_return_refill,
    (void*)runtime_restore_cpsr_from_spsr,
    (void*)runtime_call_stack_restore,
};

const char* c_call_return_and_modes(void) {
  runtime_call_push_return(0x08000101u);
  if (runtime_call_stack_depth() != 1 || runtime_call_stack_data()[0] != 0x08000100u)
    return "push clears bit 0";
  if (runtime_call_should_return(0x08000200u)) return "unknown return must not match";
  runtime_call_cancel_return(0x08000100u);
  if (runtime_call_stack_depth() != 0 || runtime_call_stack_floor() != 0) return "cancel of the top entry";
  runtime_call_push_return(0x08000300u);
  if (!runtime_call_should_return(0x08000301u)) return "return to the pending address";

  g_cpu.cpsr = 0x13;
  g_cpu.R[13] = 0x03007FE0u;
  runtime_msr_spsr(0x1F, 1);
  runtime_msr_cpsr(0x12, 1);
  if (runtime_mrs_cpsr() != 0x12 || g_cpu.r13_bank[3] != 0x03007FE0u) return "msr cpsr switches banks";
  g_cpu.spsr_bank[2] = 0x1F;
  if (runtime_mrs_spsr() != 0x1F) return "mrs spsr reads the IRQ slot";
  runtime_write_user_reg(13, 0x03007F00u);
  if (runtime_read_user_reg(13) != 0x03007F00u || g_cpu.r13_bank[0] != 0x03007F00u) return "user bank";
  g_irq_nest_depth = 1;
  runtime_exception_return(0x08000400u);
  if (g_cpu.cpsr != 0x1F || g_cpu.R[15] != 0x08000400u || g_cpu.R[13] != 0x03007F00u) return "IRQ return";
  if (g_irq_iret_depth != 1) return "IRQ return ends the handler";
  g_irq_nest_depth = 0;
  g_irq_iret_depth = 0;
  return NULL;
}
