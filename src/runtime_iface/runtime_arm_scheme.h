/*
 * The scheme of translated code: the macros and inline helpers that lowered
 * instruction text uses without defining them.
 *
 * Both flavours of the translated-code header include this after declaring
 * the interface it names (g_cpu, g_runtime_trace_enabled, g_runtime_waits,
 * runtime_dispatch, runtime_dispatch_with_exchange, runtime_swi and
 * runtime_prefetch_stall_delta): the static flavour with the runtime's real
 * symbols, as translated_interface.h declares them, the overlay flavour
 * through its callback table. So each piece is
 * written once, and it must stay valid C99 as well as C++, because overlays
 * are compiled as plain C, by TCC among others.
 *
 * runtime_thumb_alu_immediate is not here: it reads the override hook,
 * which only the static flavour can reach, and is defined beside the hook in
 * translated_interface.h.
 */
#pragma once

#include <stdint.h>

/* CPSR bits the text tests and sets directly. */
#define CPSR_T_BIT 0x20u
#define CPSR_N_BIT 0x80000000u
#define CPSR_Z_BIT 0x40000000u

/* Kinds of runtime_trace_event: a store (pc, address, value, size) and a
 * branch (pc, target, 0, 0). */
#define RUNTIME_TRACE_MEM_WRITE 4u
#define RUNTIME_TRACE_BRANCH 5u

/* Leaving a translated function. Each form ends the function right after
 * the call, so an optimising compiler turns the call into a jump and chains
 * of dispatches do not deepen the host stack. */
#define KORVANE_TAIL_DISPATCH(address) \
  do {                                 \
    runtime_dispatch(address);         \
    return;                            \
  } while (0)
/* Bit 0 of the value selects Thumb. */
#define KORVANE_TAIL_DISPATCH_WITH_EXCHANGE(value) \
  do {                                             \
    runtime_dispatch_with_exchange(value);         \
    return;                                        \
  } while (0)
#define KORVANE_TAIL_CALL(name) \
  do {                          \
    name();                     \
    return;                     \
  } while (0)
/* The software interrupt charges its own cycles in the runtime. */
#define KORVANE_TAIL_SWI(comment) \
  do {                            \
    runtime_swi(comment);         \
    return;                       \
  } while (0)

/* The carry flag as 0 or 1. */
static inline uint32_t cpsr_c(void) { return (g_cpu.cpsr >> 29) & 1u; }

static inline int runtime_trace_enabled(void) { return g_runtime_trace_enabled != 0u; }

/* Pipeline refill after a branch to a target known only at run time: the
 * non-sequential and the sequential fetch waits of the target's region, in
 * the width of the instruction set being entered. Nothing is fetched from
 * 0x10000000 up, so it costs nothing extra there. */
static inline uint32_t runtime_refill_cycles(uint32_t target, uint32_t thumb) {
  uint32_t region;
  if (target >= 0x10000000u) return 0u;
  region = target >> 24;
  if (thumb) return (uint32_t)g_runtime_waits.n16[region] + (uint32_t)g_runtime_waits.s16[region];
  return (uint32_t)g_runtime_waits.n32[region] + (uint32_t)g_runtime_waits.s32[region];
}

/* The cartridge prefetcher's correction of a data access of `cycles` made by
 * the instruction at pc. Only an access that leaves the cartridge bus free
 * (below 0x08000000) lets the prefetcher run, and only while it is enabled.
 * A negative correction wraps in the unsigned result, which the cycle
 * variable's addition undoes. */
static inline uint32_t runtime_prefetch_adjust(uint32_t cycles, uint32_t address, uint32_t pc,
                                               uint32_t thumb) {
  if (g_runtime_waits.prefetch_enabled == 0u || address >= 0x08000000u) return 0u;
  return (uint32_t)runtime_prefetch_stall_delta((int)cycles, pc, (int)thumb);
}
