/*
 * The shared translated-code header must compile as plain C, because the
 * overlay flavour is C and may be compiled by TCC. This file declares the
 * interface names the header uses, the way a flavour does, includes it and
 * expands every macro and helper once, so a construct only C++ accepts
 * fails the build of this file. It cannot take the declarations from the
 * static flavour's translated_interface.h: that header needs the
 * thread-local storage of C11, which neither C99 nor TCC has.
 */
#include <stdint.h>

#include "runtime_iface/arm_cpu_state.h"
#include "runtime_iface/runtime_wait_table.h"

extern ArmCpuState g_cpu;
extern uint32_t g_runtime_trace_enabled;
extern RuntimeWaitTable g_runtime_waits;
void runtime_dispatch(uint32_t target);
void runtime_dispatch_with_exchange(uint32_t value);
void runtime_swi(uint32_t comment);
int runtime_prefetch_stall_delta(int cycles, uint32_t pc, int thumb);
void translated_callee(void);

#include "runtime_iface/runtime_arm_scheme.h"
/* A second include, as a source that reaches it through two headers would. */
#include "runtime_iface/runtime_arm_scheme.h"

void leaves_by_tail_dispatch(void) { KORVANE_TAIL_DISPATCH(0x08000000u); }
void leaves_by_exchange(void) { KORVANE_TAIL_DISPATCH_WITH_EXCHANGE(g_cpu.R[14]); }
void leaves_by_tail_call(void) { KORVANE_TAIL_CALL(translated_callee); }
void leaves_by_swi(void) { KORVANE_TAIL_SWI(0x00000006u); }

void branches_only_when_asked(uint32_t flag) {
  if (flag)
    KORVANE_TAIL_DISPATCH(g_cpu.R[15]);
  else
    KORVANE_TAIL_SWI(1u);
}

uint32_t uses_every_helper(void) {
  uint32_t cycles = 1u;
  if (runtime_trace_enabled()) cycles += RUNTIME_TRACE_MEM_WRITE + RUNTIME_TRACE_BRANCH;
  cycles += cpsr_c();
  cycles += runtime_refill_cycles(g_cpu.R[15], g_cpu.cpsr & CPSR_T_BIT);
  cycles += runtime_prefetch_adjust(cycles, 0x03000000u, 0x08000000u, 1u);
  if (g_cpu.cpsr & (CPSR_N_BIT | CPSR_Z_BIT)) cycles += 1u;
  return cycles;
}
