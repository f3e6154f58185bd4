/*
 * The translated-code interface: every global and function that translated
 * guest code names, declared once, with C linkage.
 *
 * A translated function takes no arguments and returns nothing; all guest
 * state it touches is global and reached through these plain, unmangled
 * names. The runtime's headers include this one instead of declaring the
 * names themselves, and so does everything compiled as C that runs lowered
 * text, so a change of signature here is seen by the runtime and by every
 * caller at once. What each entry does is told beside it; the runtime
 * header named in each group's heading holds the rest of that unit.
 *
 * The header is C and C++ alike: lowered text is also compiled as plain C.
 * Two spellings differ between the languages and have a macro each: the
 * thread-local storage of the per-thread globals (constinit in C++, so
 * every access is a plain TLS load rather than a call of the wrapper that
 * dynamic initialisation would need) and the no-return mark.
 *
 * Self-heal overlays link against nothing of the program and reach these
 * names through their callback table instead (overlay_runtime_arm).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "runtime_iface/arm_cpu_state.h"
#include "runtime_iface/runtime_wait_table.h"

#if defined(__cplusplus)
#define KORVANE_THREAD_LOCAL thread_local constinit
#define KORVANE_NORETURN [[noreturn]]
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 202311L
#define KORVANE_THREAD_LOCAL thread_local
#define KORVANE_NORETURN [[noreturn]]
#else
#define KORVANE_THREAD_LOCAL _Thread_local
#define KORVANE_NORETURN _Noreturn
#endif

/* The inline forms below (flags, conditions, guest memory) must be inlined:
 * the functions of translated code are far larger than any size an inliner
 * weighs a plain inline function against, and an out-of-line copy would cost
 * the call it is there to save; an access whose address the lowered text
 * knows folds to one table entry only when inline. */
#if defined(__GNUC__) || defined(__clang__)
#define KORVANE_FORCE_INLINE static inline __attribute__((always_inline))
#else
#define KORVANE_FORCE_INLINE static inline
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* --- The register file and the globals translated code reads and writes
 * (runtime_iface.h). All are plain process globals of the guest thread but
 * the two thread-local ones. */

/* The one guest register file; zero at process start. */
extern ArmCpuState g_cpu;

/* 0: the next translated function entered runs from its start; otherwise the
 * guest address inside it at which it resumes. Read and cleared on entry. */
extern uint32_t g_runtime_resume_pc;
/* Called once on every fresh (not resumed) entry of a translated function. */
extern void (*g_runtime_fn_entry_hook)(uint32_t pc);
/* Consulted at the configured Thumb ALU-immediate sites; true replaces the
 * immediate with *out. */
extern bool (*g_runtime_thumb_alu_imm_override)(uint32_t pc, uint32_t imm, uint32_t* out);
/* Nonzero: every translated instruction records a fingerprint first. */
extern uint32_t g_runtime_insn_trace;
/* Nonzero: translated stores and branches record trace events. */
extern uint32_t g_runtime_trace_enabled;
/* Fetch waits of the active machine, read by translated code without a call. */
extern RuntimeWaitTable g_runtime_waits;
/* Guest cycles since start; trace and fingerprint records carry it. */
extern uint64_t g_runtime_cycles;
/* Guest address at which the yield check breaks; 0 for none (runtime_yield.h). */
extern uint32_t g_runtime_break_pc;

/* Per thread, so the guest worker and the main thread never share a template
 * base or a tail-dispatch target. */
extern KORVANE_THREAD_LOCAL uint32_t g_runtime_native_ram_base;
extern KORVANE_THREAD_LOCAL uint32_t g_runtime_tail_arg;

/* --- Condition, flag and shift helpers (runtime_iface.h). */

/* Condition test on g_cpu.cpsr; only the low four bits of cond count. */
bool arm_cond_passes(uint32_t cond);

/* Each rewrites only its flags in g_cpu.cpsr and returns the new CPSR. */
uint32_t arm_set_nz(uint32_t result);
uint32_t arm_set_nzc_logic(uint32_t result, uint32_t carry);
uint32_t arm_set_nzcv_add(uint32_t a, uint32_t b, uint32_t result);
uint32_t arm_set_nzcv_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);
uint32_t arm_set_nzcv_sub(uint32_t a, uint32_t b, uint32_t result);
uint32_t arm_set_nzcv_sbc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);

/* Barrel shifter by a full 32-bit amount. C is written only when set_carry is
 * nonzero and the amount is not 0. */
uint32_t arm_shift_lsl(uint32_t value, uint32_t amount, int set_carry);
uint32_t arm_shift_lsr(uint32_t value, uint32_t amount, int set_carry);
uint32_t arm_shift_asr(uint32_t value, uint32_t amount, int set_carry);
uint32_t arm_shift_ror(uint32_t value, uint32_t amount, int set_carry);

/* Inline forms of the helpers above, for translated code. They run once per
 * flag-setting or conditional guest instruction, and the generated functions
 * are far too large for the link-time inliner to fold a call of the exported
 * ones into them, so the lowering names these instead. Each gives the same
 * result and CPSR as its exported namesake, bit for bit; the exported
 * functions stay for overlays and tools. */

/* N and Z of a result, in place. Z is set only for a result of 0, whose N is
 * clear: one conditional move picks between the two. */
KORVANE_FORCE_INLINE uint32_t arm_nz_bits_inline(uint32_t result) {
  return result == 0u ? 0x40000000u : (result & 0x80000000u);
}

/* Every helper below that reads or writes the CPSR comes in two forms: the
 * `_at` form works on the word `f` points at, and the `_inline` form on
 * g_cpu.cpsr. The fast copy of a loop keeps the CPSR in a local across its
 * iterations and names the `_at` forms with that local, so that the flags
 * stay in a host register between the instructions that write and read
 * them; everything else names the `_inline` forms. */

KORVANE_FORCE_INLINE bool arm_cond_passes_at(const uint32_t* cpsr, uint32_t cond) {
  /* Lowered text always names the condition as a constant, so the switch
   * folds to a test of the flags it reads: one mask for the single-flag
   * conditions, where the compiler can often take the answer straight from
   * the result whose flags were just written. GE to LE line up V (and Z)
   * with N in bit 31. */
  const uint32_t f = *cpsr;
  switch (cond & 0xFu) {
    case 0x0u:
      return (f & 0x40000000u) != 0u;
    case 0x1u:
      return (f & 0x40000000u) == 0u;
    case 0x2u:
      return (f & 0x20000000u) != 0u;
    case 0x3u:
      return (f & 0x20000000u) == 0u;
    case 0x4u:
      return (f & 0x80000000u) != 0u;
    case 0x5u:
      return (f & 0x80000000u) == 0u;
    case 0x6u:
      return (f & 0x10000000u) != 0u;
    case 0x7u:
      return (f & 0x10000000u) == 0u;
    case 0x8u:
      return (f & 0x60000000u) == 0x20000000u;
    case 0x9u:
      return (f & 0x60000000u) != 0x20000000u;
    case 0xAu:
      return ((f ^ (f << 3)) & 0x80000000u) == 0u;
    case 0xBu:
      return ((f ^ (f << 3)) & 0x80000000u) != 0u;
    case 0xCu:
      return (((f ^ (f << 3)) | (f << 1)) & 0x80000000u) == 0u;
    case 0xDu:
      return (((f ^ (f << 3)) | (f << 1)) & 0x80000000u) != 0u;
    case 0xEu:
      return true;
    default:
      return false;
  }
}

KORVANE_FORCE_INLINE uint32_t arm_set_nz_at(uint32_t* cpsr, uint32_t result) {
  return *cpsr = (*cpsr & 0x3FFFFFFFu) | arm_nz_bits_inline(result);
}

KORVANE_FORCE_INLINE uint32_t arm_set_nzc_logic_at(uint32_t* cpsr, uint32_t result, uint32_t carry) {
  return *cpsr = (*cpsr & 0x1FFFFFFFu) | arm_nz_bits_inline(result) | ((uint32_t)(carry != 0u) << 29);
}

/* The four flags at once; c and v are 0 or 1, added up as a number below 4
 * so that one shift places both. */
KORVANE_FORCE_INLINE uint32_t arm_write_nzcv_at(uint32_t* cpsr, uint32_t result, uint32_t c, uint32_t v) {
  return *cpsr = (*cpsr & 0x0FFFFFFFu) | arm_nz_bits_inline(result) | (((c << 1) + v) << 28);
}

/* V of an addition: both operands' signs differ from the result's. */
KORVANE_FORCE_INLINE uint32_t arm_add_v_inline(uint32_t a, uint32_t b, uint32_t result) {
  return ((a ^ result) & (b ^ result)) >> 31;
}

/* V of a subtraction a - b: the operands' signs differ, and the result's
 * differs from a's. */
KORVANE_FORCE_INLINE uint32_t arm_sub_v_inline(uint32_t a, uint32_t b, uint32_t result) {
  return ((a ^ b) & (a ^ result)) >> 31;
}

KORVANE_FORCE_INLINE uint32_t arm_set_nzcv_add_at(uint32_t* cpsr, uint32_t a, uint32_t b, uint32_t result) {
  return arm_write_nzcv_at(cpsr, result, (uint32_t)(result < a), arm_add_v_inline(a, b, result));
}

KORVANE_FORCE_INLINE uint32_t arm_set_nzcv_adc_at(uint32_t* cpsr, uint32_t a, uint32_t b, uint32_t carry_in,
                                                  uint32_t result) {
  const uint64_t sum = (uint64_t)a + b + carry_in;
  return arm_write_nzcv_at(cpsr, result, (uint32_t)(sum >> 32) & 1u, arm_add_v_inline(a, b, result));
}

KORVANE_FORCE_INLINE uint32_t arm_set_nzcv_sub_at(uint32_t* cpsr, uint32_t a, uint32_t b, uint32_t result) {
  return arm_write_nzcv_at(cpsr, result, (uint32_t)(a >= b), arm_sub_v_inline(a, b, result));
}

KORVANE_FORCE_INLINE uint32_t arm_set_nzcv_sbc_at(uint32_t* cpsr, uint32_t a, uint32_t b, uint32_t carry_in,
                                                  uint32_t result) {
  const uint64_t sum = (uint64_t)a + (uint64_t)(~b) + carry_in;
  return arm_write_nzcv_at(cpsr, result, (uint32_t)(sum >> 32) & 1u, arm_sub_v_inline(a, b, result));
}

/* Lazy flags in the fast copy of a loop: the round's last flag-setting
 * instruction leaves its operands and result (a - b = r, a + b = r, or a
 * logic result r with the shifter's carry c) and `pending`; `f` is the CPSR
 * as it was before, which holds the flags themselves when nothing is
 * pending. The flags word where they leave the copy, and a condition
 * tested on them, read from the operands without forming the word where a
 * flag or two decide it. */
KORVANE_FORCE_INLINE uint32_t arm_lazy_flags_sub(uint32_t f, uint32_t pending, uint32_t a, uint32_t b,
                                                 uint32_t r) {
  uint32_t out = f;
  if (pending != 0u) arm_set_nzcv_sub_at(&out, a, b, r);
  return out;
}

KORVANE_FORCE_INLINE uint32_t arm_lazy_flags_add(uint32_t f, uint32_t pending, uint32_t a, uint32_t b,
                                                 uint32_t r) {
  uint32_t out = f;
  if (pending != 0u) arm_set_nzcv_add_at(&out, a, b, r);
  return out;
}

KORVANE_FORCE_INLINE uint32_t arm_lazy_flags_logic(uint32_t f, uint32_t pending, uint32_t r, uint32_t c) {
  uint32_t out = f;
  if (pending != 0u) arm_set_nzc_logic_at(&out, r, c);
  return out;
}

KORVANE_FORCE_INLINE bool arm_lazy_cond_sub(uint32_t f, uint32_t pending, uint32_t a, uint32_t b, uint32_t r,
                                            uint32_t cond) {
  if (pending == 0u) return arm_cond_passes_at(&f, cond);
  switch (cond & 0xFu) {
    case 0x0u:
      return r == 0u;
    case 0x1u:
      return r != 0u;
    case 0x2u:
      return a >= b;
    case 0x3u:
      return a < b;
    case 0x4u:
      return (r & 0x80000000u) != 0u;
    case 0x5u:
      return (r & 0x80000000u) == 0u;
    case 0x6u:
      return arm_sub_v_inline(a, b, r) != 0u;
    case 0x7u:
      return arm_sub_v_inline(a, b, r) == 0u;
    case 0x8u:
      return a > b;
    case 0x9u:
      return a <= b;
    case 0xAu:
      return (int32_t)a >= (int32_t)b;
    case 0xBu:
      return (int32_t)a < (int32_t)b;
    case 0xCu:
      return (int32_t)a > (int32_t)b;
    case 0xDu:
      return (int32_t)a <= (int32_t)b;
    case 0xEu:
      return true;
    default:
      return false;
  }
}

KORVANE_FORCE_INLINE bool arm_lazy_cond_add(uint32_t f, uint32_t pending, uint32_t a, uint32_t b, uint32_t r,
                                            uint32_t cond) {
  if (pending == 0u) return arm_cond_passes_at(&f, cond);
  switch (cond & 0xFu) {
    case 0x0u:
      return r == 0u;
    case 0x1u:
      return r != 0u;
    case 0x2u:
      return r < a;
    case 0x3u:
      return r >= a;
    case 0x4u:
      return (r & 0x80000000u) != 0u;
    case 0x5u:
      return (r & 0x80000000u) == 0u;
    default: {
      const uint32_t g = arm_lazy_flags_add(f, 1u, a, b, r);
      return arm_cond_passes_at(&g, cond);
    }
  }
}

KORVANE_FORCE_INLINE bool arm_lazy_cond_logic(uint32_t f, uint32_t pending, uint32_t r, uint32_t c,
                                              uint32_t cond) {
  if (pending == 0u) return arm_cond_passes_at(&f, cond);
  switch (cond & 0xFu) {
    case 0x0u:
      return r == 0u;
    case 0x1u:
      return r != 0u;
    case 0x2u:
      return c != 0u;
    case 0x3u:
      return c == 0u;
    case 0x4u:
      return (r & 0x80000000u) != 0u;
    case 0x5u:
      return (r & 0x80000000u) == 0u;
    default: {
      const uint32_t g = arm_lazy_flags_logic(f, 1u, r, c);
      return arm_cond_passes_at(&g, cond);
    }
  }
}

/* Only the flags of `mask` (CPSR bits), the others as they were: a run's
 * fast copy writes just the flags that something after the instruction
 * sees. With the mask a constant, the tests fold and the work for the
 * flags left out goes with them; c and v are 0 or 1. */
KORVANE_FORCE_INLINE uint32_t arm_write_flags_at(uint32_t* cpsr, uint32_t mask, uint32_t result, uint32_t c,
                                                 uint32_t v) {
  uint32_t flags = 0u;
  if ((mask & 0xC0000000u) == 0xC0000000u)
    flags |= arm_nz_bits_inline(result);
  else if ((mask & 0x80000000u) != 0u)
    flags |= result & 0x80000000u;
  else if ((mask & 0x40000000u) != 0u)
    flags |= (uint32_t)(result == 0u) << 30;
  if ((mask & 0x20000000u) != 0u) flags |= c << 29;
  if ((mask & 0x10000000u) != 0u) flags |= v << 28;
  return *cpsr = (*cpsr & ~mask) | flags;
}

/* The flag-setting forms above with such a mask; the logic form's mask
 * holds no V. */
KORVANE_FORCE_INLINE uint32_t arm_write_flags_logic_at(uint32_t* cpsr, uint32_t mask, uint32_t result,
                                                       uint32_t carry) {
  return arm_write_flags_at(cpsr, mask, result, (uint32_t)(carry != 0u), 0u);
}

KORVANE_FORCE_INLINE uint32_t arm_write_flags_add_at(uint32_t* cpsr, uint32_t mask, uint32_t a, uint32_t b,
                                                     uint32_t result) {
  return arm_write_flags_at(cpsr, mask, result, (uint32_t)(result < a), arm_add_v_inline(a, b, result));
}

KORVANE_FORCE_INLINE uint32_t arm_write_flags_adc_at(uint32_t* cpsr, uint32_t mask, uint32_t a, uint32_t b,
                                                     uint32_t carry_in, uint32_t result) {
  const uint64_t sum = (uint64_t)a + b + carry_in;
  return arm_write_flags_at(cpsr, mask, result, (uint32_t)(sum >> 32) & 1u, arm_add_v_inline(a, b, result));
}

KORVANE_FORCE_INLINE uint32_t arm_write_flags_sub_at(uint32_t* cpsr, uint32_t mask, uint32_t a, uint32_t b,
                                                     uint32_t result) {
  return arm_write_flags_at(cpsr, mask, result, (uint32_t)(a >= b), arm_sub_v_inline(a, b, result));
}

KORVANE_FORCE_INLINE uint32_t arm_write_flags_sbc_at(uint32_t* cpsr, uint32_t mask, uint32_t a, uint32_t b,
                                                     uint32_t carry_in, uint32_t result) {
  const uint64_t sum = (uint64_t)a + (uint64_t)(~b) + carry_in;
  return arm_write_flags_at(cpsr, mask, result, (uint32_t)(sum >> 32) & 1u, arm_sub_v_inline(a, b, result));
}

/* C from the shifter when asked to and the amount is not 0. */
KORVANE_FORCE_INLINE void arm_shifter_carry_at(uint32_t* cpsr, uint32_t carry, uint32_t amount,
                                               int set_carry) {
  const uint32_t write = 0u - (uint32_t)((set_carry != 0) & (amount != 0u));
  *cpsr = (*cpsr & ~(0x20000000u & write)) | ((carry << 29) & write);
}

/* Widened to 64 bits, so amounts of 32 and above need no case of their own. */
KORVANE_FORCE_INLINE uint32_t arm_shift_lsl_at(uint32_t* cpsr, uint32_t value, uint32_t amount,
                                               int set_carry) {
  const uint64_t wide = (uint64_t)value << (amount < 33u ? amount : 33u);
  arm_shifter_carry_at(cpsr, (uint32_t)(wide >> 32) & 1u, amount, set_carry);
  return (uint32_t)wide;
}

KORVANE_FORCE_INLINE uint32_t arm_shift_lsr_at(uint32_t* cpsr, uint32_t value, uint32_t amount,
                                               int set_carry) {
  /* Bit 0 of `wide` is the last bit shifted out. */
  const uint64_t wide = ((uint64_t)value << 1) >> (amount < 33u ? amount : 33u);
  arm_shifter_carry_at(cpsr, (uint32_t)wide & 1u, amount, set_carry);
  return (uint32_t)(wide >> 1);
}

KORVANE_FORCE_INLINE uint32_t arm_shift_asr_at(uint32_t* cpsr, uint32_t value, uint32_t amount,
                                               int set_carry) {
  const int64_t wide = ((int64_t)(int32_t)value * 2) >> (amount < 32u ? amount : 32u);
  arm_shifter_carry_at(cpsr, (uint32_t)wide & 1u, amount, set_carry);
  return (uint32_t)(wide >> 1);
}

KORVANE_FORCE_INLINE uint32_t arm_shift_ror_at(uint32_t* cpsr, uint32_t value, uint32_t amount,
                                               int set_carry) {
  const uint32_t n = amount & 31u;
  const uint32_t result = (value >> n) | (value << ((32u - n) & 31u));
  arm_shifter_carry_at(cpsr, result >> 31, amount, set_carry);
  return result;
}

/* The same on g_cpu.cpsr. */
KORVANE_FORCE_INLINE bool arm_cond_passes_inline(uint32_t cond) {
  return arm_cond_passes_at(&g_cpu.cpsr, cond);
}
KORVANE_FORCE_INLINE uint32_t arm_set_nz_inline(uint32_t result) {
  return arm_set_nz_at(&g_cpu.cpsr, result);
}
KORVANE_FORCE_INLINE uint32_t arm_set_nzc_logic_inline(uint32_t result, uint32_t carry) {
  return arm_set_nzc_logic_at(&g_cpu.cpsr, result, carry);
}
KORVANE_FORCE_INLINE uint32_t arm_write_nzcv_inline(uint32_t result, uint32_t c, uint32_t v) {
  return arm_write_nzcv_at(&g_cpu.cpsr, result, c, v);
}
KORVANE_FORCE_INLINE uint32_t arm_set_nzcv_add_inline(uint32_t a, uint32_t b, uint32_t result) {
  return arm_set_nzcv_add_at(&g_cpu.cpsr, a, b, result);
}
KORVANE_FORCE_INLINE uint32_t arm_set_nzcv_adc_inline(uint32_t a, uint32_t b, uint32_t carry_in,
                                                      uint32_t result) {
  return arm_set_nzcv_adc_at(&g_cpu.cpsr, a, b, carry_in, result);
}
KORVANE_FORCE_INLINE uint32_t arm_set_nzcv_sub_inline(uint32_t a, uint32_t b, uint32_t result) {
  return arm_set_nzcv_sub_at(&g_cpu.cpsr, a, b, result);
}
KORVANE_FORCE_INLINE uint32_t arm_set_nzcv_sbc_inline(uint32_t a, uint32_t b, uint32_t carry_in,
                                                      uint32_t result) {
  return arm_set_nzcv_sbc_at(&g_cpu.cpsr, a, b, carry_in, result);
}
KORVANE_FORCE_INLINE uint32_t arm_write_flags_inline(uint32_t mask, uint32_t result, uint32_t c, uint32_t v) {
  return arm_write_flags_at(&g_cpu.cpsr, mask, result, c, v);
}
KORVANE_FORCE_INLINE uint32_t arm_write_flags_logic_inline(uint32_t mask, uint32_t result, uint32_t carry) {
  return arm_write_flags_logic_at(&g_cpu.cpsr, mask, result, carry);
}
KORVANE_FORCE_INLINE uint32_t arm_write_flags_add_inline(uint32_t mask, uint32_t a, uint32_t b,
                                                         uint32_t result) {
  return arm_write_flags_add_at(&g_cpu.cpsr, mask, a, b, result);
}
KORVANE_FORCE_INLINE uint32_t arm_write_flags_adc_inline(uint32_t mask, uint32_t a, uint32_t b,
                                                         uint32_t carry_in, uint32_t result) {
  return arm_write_flags_adc_at(&g_cpu.cpsr, mask, a, b, carry_in, result);
}
KORVANE_FORCE_INLINE uint32_t arm_write_flags_sub_inline(uint32_t mask, uint32_t a, uint32_t b,
                                                         uint32_t result) {
  return arm_write_flags_sub_at(&g_cpu.cpsr, mask, a, b, result);
}
KORVANE_FORCE_INLINE uint32_t arm_write_flags_sbc_inline(uint32_t mask, uint32_t a, uint32_t b,
                                                         uint32_t carry_in, uint32_t result) {
  return arm_write_flags_sbc_at(&g_cpu.cpsr, mask, a, b, carry_in, result);
}
KORVANE_FORCE_INLINE void arm_shifter_carry_inline(uint32_t carry, uint32_t amount, int set_carry) {
  arm_shifter_carry_at(&g_cpu.cpsr, carry, amount, set_carry);
}
KORVANE_FORCE_INLINE uint32_t arm_shift_lsl_inline(uint32_t value, uint32_t amount, int set_carry) {
  return arm_shift_lsl_at(&g_cpu.cpsr, value, amount, set_carry);
}
KORVANE_FORCE_INLINE uint32_t arm_shift_lsr_inline(uint32_t value, uint32_t amount, int set_carry) {
  return arm_shift_lsr_at(&g_cpu.cpsr, value, amount, set_carry);
}
KORVANE_FORCE_INLINE uint32_t arm_shift_asr_inline(uint32_t value, uint32_t amount, int set_carry) {
  return arm_shift_asr_at(&g_cpu.cpsr, value, amount, set_carry);
}
KORVANE_FORCE_INLINE uint32_t arm_shift_ror_inline(uint32_t value, uint32_t amount, int set_carry) {
  return arm_shift_ror_at(&g_cpu.cpsr, value, amount, set_carry);
}

/* --- Guest memory and its costs (runtime_bus_bridge.h). Addresses reach the
 * bus unchanged: translated code aligns and rotates itself. */

uint32_t bus_read_u8(uint32_t address);
uint32_t bus_read_u16(uint32_t address);
uint32_t bus_read_u32(uint32_t address);
/* Only the low 8, 16 or 32 bits of value are written. */
void bus_write_u8(uint32_t address, uint32_t value);
void bus_write_u16(uint32_t address, uint32_t value);
void bus_write_u32(uint32_t address, uint32_t value);

/* Cycles of one data access of `size` bytes on the bound bus; 1 without one. */
uint32_t runtime_mem_cycles(uint32_t address, uint32_t size, int sequential);
/* The GamePak prefetch correction for an instruction at pc whose data
 * accesses took `cycles`; zero or negative. Moves the table's prefetch head
 * except while shadow ticking. Agrees with gba::waits_prefetch_stall, which
 * the reference interpreter uses: stall - cycles == this. */
int runtime_prefetch_stall_delta(int cycles, uint32_t pc, int thumb);
/* base plus the multiplier's early-termination cycles for rs. */
uint32_t runtime_mul_cycles(uint32_t rs, int is_signed, uint32_t base);

/* --- Guest memory inline (runtime_bus_bridge.h). Lowered text makes its
 * data accesses through the mem_* helpers at the end of this header rather
 * than through the calls above. A helper takes what the entry points take
 * straight from the bound bus's page table of host pointers (work RAM, and
 * for reads video memory and cartridge ROM, for 16- and 32-bit writes video
 * memory) as a host load or store with the same bookkeeping, and costs an
 * access with a page lookup of the wait table. Everything else (I/O, the
 * BIOS, the save area, open bus, an access at a block's end or misaligned, a
 * read override or write observer installed, no bus bound) still takes the
 * calls, so the helpers give what the calls give.
 *
 * The bus bridge fills g_runtime_mem whenever it binds or unbinds a machine;
 * the tables it points at are the bus's own, which the bus rebuilds in place
 * whenever what they depend on changes. All zero (its start value and the
 * unbound state) sends every access and every cost to the calls. */

/* One 16-MiB page of the bus's table, laid out as the bus keeps it: an
 * access whose offset (address & mask) - first lies in [0, span) is plain
 * memory at host + offset. A span of 0 sends every access to the calls. */
typedef struct RuntimeBusPage {
  uint8_t* host;
  uint32_t mask;
  uint32_t first;
  uint32_t span;
  bool rom; /* cartridge ROM: 16- and 32-bit reads answer to the ROM read hooks */
} RuntimeBusPage;

typedef struct RuntimeGuestMemory {
  /* The bound bus's tables, 256 pages each, indexed by address >> 24: reads
   * of every width, byte writes, 16- and 32-bit writes. Null: none bound. */
  const RuntimeBusPage* read_pages;
  const RuntimeBusPage* write8_pages;
  const RuntimeBusPage* write_pages;
  /* The table the bound bus costs data accesses with (g_runtime_waits);
   * null: runtime_mem_cycles answers. */
  const RuntimeWaitTable* waits;
  /* The bound bus's access context, which every read sets from R15 and the
   * CPSR for the open-bus value and the BIOS latch. */
  uint32_t* open_bus_pc;
  bool* bios_readable;
  bool* open_bus_thumb;
  /* Where code run inside the BIOS names its instruction for the BIOS
   * latch (runtime_bios_fetch); null while the BIOS emulation keeps the
   * latch itself or no bus is bound. */
  uint32_t* bios_fetch;
  /* Hook slots: while one holds a hook, the accesses it would see take the
   * calls. The bus's write observer, the runtime's read override and the
   * cartridge's ROM read hooks. */
  void* const* write_observer;
  bool (*const* read_override)(uint32_t pc, uint32_t address, uint32_t width, uint32_t value, uint32_t* out);
  bool (*const* rom_read16_override)(uint32_t address, uint16_t value, uint16_t* out);
  bool (*const* rom_read32_override)(uint32_t address, uint32_t value, uint32_t* out);
  /* The idle-disturb counter that video-memory reads bump, and the flag
   * that every write to memory sets. */
  uint64_t* disturb_epoch;
  uint8_t* memory_written;
} RuntimeGuestMemory;

extern RuntimeGuestMemory g_runtime_mem;

/* --- Time and the yield check (runtime_timing.h, runtime_yield.h,
 * runtime_idle.h). */

/* Charges `cycles` to the bound machine. */
void runtime_tick(uint32_t cycles);
/* The same body for the inline charge below, when the charge cannot stay
 * inline. Only the host-service hook is counted differently: by guest
 * cycles rather than by charges, since inline charges are not counted. */
void runtime_charge_service(uint32_t cycles);
/* Asked before every guest instruction, after R15 holds its address: true
 * makes the translated function return at once. */
bool runtime_should_yield(void);
/* Called after the backward branch of a loop whose head is `site`. */
void runtime_idle_backedge(uint32_t site);

/* Cycles charged but not yet given to the devices, and cycles left before
 * the nearest device event; every charge adds to the one and takes from
 * the other (runtime_timing.h). */
extern uint64_t g_runtime_pending_cycles;
extern int64_t g_runtime_event_budget;
/* The inline charge stays inline only while the budget left after it is
 * above this floor. The runtime keeps it at 0 when a charge has nothing to
 * do but count, and raises it to INT64_MAX whenever a charge may have more
 * to do (an interrupt requested with IME set or the CPU halted, a DMA stall,
 * a special timing mode, no machine bound, the cycle probe): the next
 * charge then goes to runtime_charge_service, which looks again. */
extern int64_t g_runtime_charge_floor;
/* Nonzero whenever the yield check may have something to do besides saying
 * no (session execution, a force-interpretation hook, a quit or run limit
 * pending, a halted CPU, a V-blank not yet yielded on, the hang watchdog, a
 * break address). The runtime sets it whenever one of these may have become
 * true, and runtime_should_yield puts back what it finds. */
extern uint32_t g_runtime_yield_work;
/* Nonzero keeps every run of translated code in its per-instruction form
 * (the fast test below always fails). Set once at start-up from
 * KORVANE_SLOW_SEGMENTS, so the two forms can be compared on one program. */
extern uint32_t g_runtime_segment_off;
/* While set, charges go elsewhere and the prefetch head stays where it is
 * (runtime_timing.h). */
extern uint32_t g_runtime_shadow_tick;

/* --- Dispatch (runtime_dispatch.h). */

/* Resolve the target and run what was found as a tail call, so chains of
 * dispatching functions do not deepen the host stack. The instruction set
 * comes from CPSR.T; bit 0 of the target is ignored. */
void runtime_dispatch(uint32_t target);
/* The same after setting CPSR.T to bit 0 of the target (BX and friends). */
void runtime_dispatch_with_exchange(uint32_t target);
/* The same two with the target in g_runtime_tail_arg. */
void runtime_dispatch_tail(void);
void runtime_dispatch_with_exchange_tail(void);

/* Self-modification guards of template functions: the live instruction at
 * address, read through the code view, against what the template expects.
 * Size must be 2 or 4; no view or no bytes is false. */
bool runtime_native_ram_instruction_matches(uint32_t address, uint32_t expected, uint32_t size);
bool runtime_native_ram_instruction_matches_masked(uint32_t address, uint32_t expected, uint32_t size,
                                                   uint32_t mask);
/* The rotated immediate of the live ARM data-processing instruction at
 * address; without a view or bytes the program stops. */
uint32_t runtime_native_arm_immediate(uint32_t address);

/* --- The call-return mirror (runtime_call_return.h). */

void runtime_call_push_return(uint32_t return_pc);
/* True when pc is a pending return address at or above the floor; that entry
 * and everything above it are dropped. */
bool runtime_call_should_return(uint32_t pc);
/* Drops the top entry when it is return_pc and lies above the floor. While
 * dispatch is suspended it only writes the suspended pc into R15. */
void runtime_call_cancel_return(uint32_t return_pc);

/* --- Idle loops (runtime_idle.h). */

/* Nonzero while idle-loop elision is on: the idle detector arms it from its
 * switch at process start. */
extern uint8_t g_idle_elision_on;

/* runtime_idle_backedge, called only while the detector is armed: with
 * elision off a loop's back edge costs one load and a branch. */
KORVANE_FORCE_INLINE void runtime_idle_backedge_inline(uint32_t site) {
  if (g_idle_elision_on != 0u) runtime_idle_backedge(site);
}

/* --- Modes, software interrupts, interrupts and exception returns
 * (runtime_modes.h, runtime_irq.h). */

/* Status registers. `fields` is the MSR field mask: bit 0 control byte, bit 1
 * extension, bit 2 status, bit 3 flags. */
uint32_t runtime_mrs_cpsr(void);
/* The SPSR of the current mode's bank slot (User and System read slot 0). */
uint32_t runtime_mrs_spsr(void);
/* In User mode only the flags byte can change; in any other mode the masked
 * bytes are written, the control byte included, with the bank switch when
 * the new mode uses another bank slot. */
void runtime_msr_cpsr(uint32_t value, uint32_t fields);
/* Only in FIQ, IRQ, Supervisor, Abort and Undefined mode. */
void runtime_msr_spsr(uint32_t value, uint32_t fields);

/* The user-bank registers of LDM/STM with the ^ form; reg & 0xF selects. */
uint32_t runtime_read_user_reg(uint32_t reg);
void runtime_write_user_reg(uint32_t reg, uint32_t value);

/* SWI with its comment field; R15 holds the address after the instruction.
 * A call the BIOS hook serves returns at once; otherwise Supervisor mode is
 * entered and the SWI vector runs as a tail call. */
void runtime_swi(uint32_t comment);
/* The same with the comment in g_runtime_tail_arg. */
void runtime_swi_tail(void);

/* Leaves the current exception mode (CPSR from SPSR, banks switched) and
 * continues at target. A Supervisor return is checked against the SWI
 * ledger; an IRQ return ends the running handler. */
void runtime_exception_return(uint32_t target);
/* The pipeline refill of jumping to target in the state being returned to. */
uint32_t runtime_exception_return_refill(uint32_t target);
/* CPSR from the current SPSR with the bank switch, nothing else; no effect in
 * User and System mode. */
void runtime_restore_cpsr_from_spsr(void);

/* Takes the IRQ exception and runs the handler to its end; the interrupted
 * code continues at return_address (R15 when the interrupt was taken). */
void runtime_irq(uint32_t return_address);

/* --- Recorders (runtime_trace.h). */

/* Records one event while g_runtime_trace_enabled is set, then applies the
 * abort switches: kind 4 a store (pc, address, value, size), kind 5 a branch
 * (pc, target, 0, 0). With tracing off it does nothing but test the flag. */
void runtime_trace_event(uint32_t kind, uint32_t pc, uint32_t addr, uint32_t value, uint32_t aux);
/* Appends a fingerprint of g_cpu and g_runtime_cycles. If the ring cannot be
 * allocated, instruction tracing is switched off. */
void runtime_insn_fp(void);

/* --- Function-entry plugins (function_entry_plugins.h). */

/* Offers a function entry to the enabled plugins registered for it, in
 * registration order. True: a plugin did the function and the caller must
 * return at once. */
bool gba_mod_function_entry(uint32_t pc, uint32_t thumb, ArmCpuState* cpu);

/* --- Fatal stop (runtime_miss.h). */

/* Stops the program for an operation the code generator cannot lower. */
KORVANE_NORETURN void runtime_unimplemented_op(const char* what, uint32_t pc);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* --- Time and the yield check, inline. Translated code (and any runtime
 * code that wants the same cost) uses these two instead of calling
 * runtime_tick and runtime_should_yield directly; they are exact: each does
 * what the out-of-line function would, because the words they test are
 * kept so that the common case has nothing else to do. */

#if defined(__GNUC__) || defined(__clang__)
#define KORVANE_LIKELY(x) __builtin_expect(!!(x), 1)
#define KORVANE_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define KORVANE_LIKELY(x) (x)
#define KORVANE_UNLIKELY(x) (x)
#endif

/* The yield check. Code in the BIOS names its instruction for the open-bus
 * latch first (runtime_bios_fetch), which the full check would otherwise
 * set. */
KORVANE_FORCE_INLINE bool runtime_yield_check(void) {
  if (KORVANE_LIKELY(g_runtime_yield_work == 0u)) return false;
  return runtime_should_yield();
}

/* Before an instruction inside the BIOS: it is the last the BIOS fetched
 * for, whose word later reads of the BIOS from outside it return. `fetch`
 * is 0x80000000 | pc << 1 | Thumb; the bus looks the word up when it is
 * read. */
KORVANE_FORCE_INLINE void runtime_bios_fetch(uint32_t fetch) {
  uint32_t* slot = g_runtime_mem.bios_fetch;
  if (slot != NULL) *slot = fetch;
}

/* Charges `cycles`: the clock and the pending cycles grow, the event budget
 * shrinks. The devices wait until the budget is spent. */
KORVANE_FORCE_INLINE void runtime_charge(uint32_t cycles) {
  const int64_t left = g_runtime_event_budget - (int64_t)cycles;
  if (KORVANE_LIKELY(left > g_runtime_charge_floor)) {
    g_runtime_event_budget = left;
    g_runtime_cycles += cycles;
    g_runtime_pending_cycles += cycles;
    return;
  }
  runtime_charge_service(cycles);
}

/* --- Runs of translated code charged once (the fast form).
 *
 * The function emitter splits a function's straight-line code into runs of
 * instructions that do not change the mode, at most the last of which
 * branches, and gives each run a second copy beside the per-instruction one.
 * The copy stores no R15 per instruction, makes no yield check and no trace
 * test, and keeps its cycles in a local; it is taken only when
 * runtime_segment_fast says that the per-instruction form would have found
 * nothing to do at any of those points: no yield work, no tracing, and a
 * budget that stays above the floor after the cycle bound of the run's first
 * stretch, so every one of its charges would have stayed inline. Each later
 * stretch is tested for the budget alone (runtime_segment_room), and where it
 * does not fit the copy charges the instruction before it as the
 * per-instruction form does and continues in that form. The run then ends
 * with one plain charge of its cycles, which a closing branch makes where
 * the per-instruction form would have charged the branch.
 *
 * Only a call out of the inline paths can see the difference, so before one
 * the copy stores R15 and hands over the cycles of the instructions before
 * the current one (runtime_segment_sync), exactly as the per-instruction form
 * would have them. The call may change any of the words the test read, so
 * after the instruction the copy tests again for the rest of the run, and
 * when the test fails it charges the instruction as the per-instruction form
 * does and continues in that form at the next instruction. */

typedef struct RuntimeSegment {
  uint32_t cycles; /* cycles of the run's instructions not yet charged */
  uint32_t synced; /* a call left the inline paths since the last test */
  /* What the copy's accesses leave behind that only a call out of the
   * inline paths can look at, kept here until one comes or the copy ends
   * (runtime_segment_leave): the instruction of the last read the bus's
   * table served, whose access context is not yet on the bus (0 for none,
   * as no run reads at address 0), the idle disturbances not yet counted and
   * whether the run wrote to memory. */
  uint32_t read_pc;
  uint32_t disturbs;
  uint32_t written;
} RuntimeSegment;

/* Whether the budget still covers the next instructions of a run's fast
 * copy, whose cycles with those of the run so far are at most `bound`.
 * Between calls out of the inline paths nothing else the fast test read can
 * change. */
KORVANE_FORCE_INLINE bool runtime_segment_room(uint32_t bound) {
  return g_runtime_event_budget - (int64_t)bound > g_runtime_charge_floor;
}

/* The room runtime_segment_room compares with, for the back edge of a
 * loop's fast copy, which keeps it in a local while nothing calls out of
 * the inline paths: a bound below it passes. Read only where a fast test
 * has just passed, so the floor lies below the budget; at most 2^30, so
 * that the copy's cycle count, which stays below it, cannot wrap. */
KORVANE_FORCE_INLINE int64_t runtime_segment_left(void) {
  const int64_t left = g_runtime_event_budget - g_runtime_charge_floor;
  return left < (int64_t)0x40000000 ? left : (int64_t)0x40000000;
}

/* True when a run whose cycles are at most `bound` may take the fast form. */
KORVANE_FORCE_INLINE bool runtime_segment_fast(uint32_t bound) {
  if ((g_runtime_yield_work | g_runtime_insn_trace | g_runtime_trace_enabled | g_runtime_segment_off) != 0u)
    return false;
  return runtime_segment_room(bound);
}

/* The same for a run that accesses guest memory: a bus bound that costs
 * its accesses with g_runtime_waits, and none of the hooks installed that
 * would send an access to the calls. Only a call
 * out of the inline paths can install one, so until the run is synced its
 * accesses need not look at the hook slots again. */
KORVANE_FORCE_INLINE bool runtime_segment_fast_mem(uint32_t bound) {
  if (!runtime_segment_fast(bound) || g_runtime_mem.read_pages == NULL ||
      g_runtime_mem.waits != &g_runtime_waits)
    return false;
  /* One test for the four slots: all are read on every fast entry anyway. */
  return ((uintptr_t)*g_runtime_mem.write_observer | (uintptr_t)*g_runtime_mem.read_override |
          (uintptr_t)*g_runtime_mem.rom_read16_override | (uintptr_t)*g_runtime_mem.rom_read32_override) ==
         0u;
}

/* The inline charge's own three adds, for cycles the fast test proved
 * inline. */
KORVANE_FORCE_INLINE void runtime_segment_settle(uint32_t cycles) {
  g_runtime_event_budget -= (int64_t)cycles;
  g_runtime_cycles += cycles;
  g_runtime_pending_cycles += cycles;
}

/* Where the copy ends, hands over to the per-instruction form or calls out
 * of the inline paths: the access context and the idle-disturb counter as
 * the per-instruction form would have left them. The CPSR's T bit, the one
 * part of it read here, never changes in a run. */
KORVANE_FORCE_INLINE void runtime_segment_leave(RuntimeSegment* seg) {
  const uint32_t pc = seg->read_pc;
  if (pc != 0u) {
    *g_runtime_mem.open_bus_pc = pc;
    *g_runtime_mem.bios_readable = pc < 0x4000u;
    *g_runtime_mem.open_bus_thumb = (g_cpu.cpsr & 0x20u) != 0u;
    seg->read_pc = 0u;
  }
  if (seg->disturbs != 0u) {
    *g_runtime_mem.disturb_epoch += seg->disturbs;
    seg->disturbs = 0u;
  }
  if (seg->written != 0u) {
    *g_runtime_mem.memory_written = 1u;
    seg->written = 0u;
  }
}

/* Before a call out of the inline paths by the instruction at pc: R15, the
 * charged cycles and what the accesses before left behind as the
 * per-instruction form would have them there. */
KORVANE_FORCE_INLINE void runtime_segment_sync(uint32_t pc, RuntimeSegment* seg) {
  runtime_segment_leave(seg);
  g_cpu.R[15] = pc;
  runtime_segment_settle(seg->cycles);
  seg->cycles = 0u;
  seg->synced = 1u;
}

/* The immediate of a configured Thumb ALU-immediate site: what the game
 * layer's override stores when it is installed and answers (0 when it
 * stores nothing), otherwise the immediate itself. */
static inline uint32_t runtime_thumb_alu_immediate(uint32_t pc, uint32_t imm) {
  uint32_t out = 0u;
  if (g_runtime_thumb_alu_imm_override && g_runtime_thumb_alu_imm_override(pc, imm, &out)) return out;
  return imm;
}

/* The guest-memory helpers lowered text calls for its data accesses (see the
 * guest memory section above). Addresses arrive as the lowered text aligned
 * them; like the entry points, the helpers neither align nor rotate. */

/* The host bytes of a `width`-byte read the bound bus's table serves, else
 * null: aligned, wholly inside the page's range, and no hook that would see
 * it installed. */
KORVANE_FORCE_INLINE const uint8_t* mem_read_bytes(uint32_t address, uint32_t width) {
  const RuntimeBusPage* page;
  uint32_t offset;
  if (g_runtime_mem.read_pages == NULL || (address & (width - 1u)) != 0u) return NULL;
  page = &g_runtime_mem.read_pages[address >> 24];
  offset = (address & page->mask) - page->first;
  if ((uint64_t)offset + width > page->span) return NULL;
  if (page->rom && ((width == 2u && *g_runtime_mem.rom_read16_override != NULL) ||
                    (width == 4u && *g_runtime_mem.rom_read32_override != NULL)))
    return NULL;
  if (*g_runtime_mem.read_override != NULL) return NULL;
  return page->host + offset;
}

/* The same for a write, from the byte or the wider table. */
KORVANE_FORCE_INLINE uint8_t* mem_write_bytes(uint32_t address, uint32_t width) {
  const RuntimeBusPage* pages = width == 1u ? g_runtime_mem.write8_pages : g_runtime_mem.write_pages;
  const RuntimeBusPage* page;
  uint32_t offset;
  if (pages == NULL || (address & (width - 1u)) != 0u) return NULL;
  page = &pages[address >> 24];
  offset = (address & page->mask) - page->first;
  if ((uint64_t)offset + width > page->span || *g_runtime_mem.write_observer != NULL) return NULL;
  return page->host + offset;
}

/* What a read the table served leaves behind, as the entry points do it:
 * the access context on the bus, and a disturbance of an idle loop for
 * palette, VRAM and OAM, which can show what the video unit did. */
KORVANE_FORCE_INLINE void mem_note_read(uint32_t address) {
  const uint32_t pc = g_cpu.R[15];
  *g_runtime_mem.open_bus_pc = pc;
  *g_runtime_mem.bios_readable = pc < 0x4000u;
  *g_runtime_mem.open_bus_thumb = (g_cpu.cpsr & 0x20u) != 0u;
  if ((address >> 24) - 5u < 3u) ++*g_runtime_mem.disturb_epoch;
}

/* The same for a read of a run's fast form by the instruction at pc: what
 * it leaves waits in the run (runtime_segment_leave). */
KORVANE_FORCE_INLINE void mem_note_read_seg(uint32_t address, uint32_t pc, RuntimeSegment* seg) {
  seg->read_pc = pc;
  seg->disturbs += (address >> 24) - 5u < 3u;
}

KORVANE_FORCE_INLINE uint32_t mem_read_u8(uint32_t address) {
  const uint8_t* p = mem_read_bytes(address, 1u);
  if (p == NULL) return bus_read_u8(address);
  mem_note_read(address);
  return *p;
}

KORVANE_FORCE_INLINE uint32_t mem_read_u16(uint32_t address) {
  const uint8_t* p = mem_read_bytes(address, 2u);
  uint16_t value;
  if (p == NULL) return bus_read_u16(address);
  mem_note_read(address);
  memcpy(&value, p, 2u);
  return value;
}

KORVANE_FORCE_INLINE uint32_t mem_read_u32(uint32_t address) {
  const uint8_t* p = mem_read_bytes(address, 4u);
  uint32_t value;
  if (p == NULL) return bus_read_u32(address);
  mem_note_read(address);
  memcpy(&value, p, 4u);
  return value;
}

/* Only the low 8, 16 or 32 bits of value are written. Every write disturbs
 * an idle loop. */
KORVANE_FORCE_INLINE void mem_write_u8(uint32_t address, uint32_t value) {
  uint8_t* p = mem_write_bytes(address, 1u);
  if (p == NULL) {
    bus_write_u8(address, value);
    return;
  }
  *p = (uint8_t)value;
  *g_runtime_mem.memory_written = 1u;
}

KORVANE_FORCE_INLINE void mem_write_u16(uint32_t address, uint32_t value) {
  uint8_t* p = mem_write_bytes(address, 2u);
  const uint16_t half = (uint16_t)value;
  if (p == NULL) {
    bus_write_u16(address, value);
    return;
  }
  memcpy(p, &half, 2u);
  *g_runtime_mem.memory_written = 1u;
}

KORVANE_FORCE_INLINE void mem_write_u32(uint32_t address, uint32_t value) {
  uint8_t* p = mem_write_bytes(address, 4u);
  if (p == NULL) {
    bus_write_u32(address, value);
    return;
  }
  memcpy(p, &value, 4u);
  *g_runtime_mem.memory_written = 1u;
}

/* runtime_mul_cycles without the call: base plus one cycle for each byte of
 * rs the multiplier has to look at (it stops once the rest is all zero or,
 * signed, all one). */
KORVANE_FORCE_INLINE uint32_t runtime_mul_cycles_inline(uint32_t rs, int is_signed, uint32_t base) {
  /* Counted without branches: the multiplier's value is data, and a branch
   * on each of its bytes mispredicts as often as the data changes. */
  const uint32_t ones = is_signed != 0 ? (uint32_t)((int32_t)rs >> 31) : 0u;
  const uint32_t rest = rs ^ ones;
#if defined(__GNUC__) || defined(__clang__)
  /* The bytes above the lowest that hold a one: the index of the highest
   * one bit, in bytes. As 31 ^ clz the index is the host's bit scan itself,
   * which 31 - clz inside a large function does not always become. */
  return base + 1u + (((uint32_t)__builtin_clz(rest | 1u) ^ 31u) >> 3);
#else
  return base + 1u + (uint32_t)((rest >> 8) != 0u) + (uint32_t)((rest >> 16) != 0u) +
         (uint32_t)((rest >> 24) != 0u);
#endif
}

/* runtime_prefetch_adjust with runtime_prefetch_stall_delta inline, for a
 * run's fast copy: the same correction and the same move of the prefetch
 * head. */
KORVANE_FORCE_INLINE uint32_t runtime_prefetch_adjust_inline(uint32_t cycles, uint32_t address, uint32_t pc,
                                                             uint32_t thumb) {
  const uint32_t page = pc >> 24;
  uint32_t next;
  uint32_t ahead;
  int cap = 8;
  int already = 0;
  int s;
  int n;
  int k = 1;
  int t;
  const int dc = (int)cycles;
  if (g_runtime_waits.prefetch_enabled == 0u || address >= 0x08000000u) return 0u;
  if (page < 0x08u || page > 0x0Du) return 0u;
  next = pc + (thumb != 0u ? 4u : 8u);
  ahead = g_runtime_waits.prefetch_head - next;
  if (ahead < 16u) {
    cap = 8 - (int)(ahead >> 1);
    already = (int)(ahead >> 1);
  }
  s = g_runtime_waits.s16[page];
  n = g_runtime_waits.n16[page];
  t = s + 1;
  while (k < cap && dc > t) {
    ++k;
    t += s;
  }
  if (g_runtime_shadow_tick == 0u) g_runtime_waits.prefetch_head = next + 2u * (uint32_t)(k - 1 + already);
  /* At most the next fetch's wait goes, as in runtime_prefetch_stall_delta. */
  {
    const int d = s - n - (dc < t ? dc : t);
    return (uint32_t)(d > -n ? d : -n);
  }
}

/* runtime_prefetch_adjust_inline for the fast copy of a loop, which keeps
 * what the correction reads in a local while nothing calls out of the
 * inline paths (only a call can change the wait table or the shadow
 * switch): the prefetch head, moved here and stored back wherever the copy
 * calls out or is left, and the prefetch switch and the wait entries of the
 * loop's own code page, read once where the copy is entered. Every pc the
 * copy passes lies on that page. */
typedef struct RuntimePrefetchLocal {
  uint32_t head; /* g_runtime_waits.prefetch_head */
  uint32_t on;   /* the prefetch buffer is enabled */
  uint32_t keep; /* the head moves (no shadow tick) */
  int s;         /* the code page's sequential and non-sequential waits */
  int n;
} RuntimePrefetchLocal;

KORVANE_FORCE_INLINE void runtime_prefetch_local_load(RuntimePrefetchLocal* p, uint32_t page) {
  p->head = g_runtime_waits.prefetch_head;
  p->on = g_runtime_waits.prefetch_enabled != 0u;
  p->keep = g_runtime_shadow_tick == 0u;
  p->s = g_runtime_waits.s16[page & 15u];
  p->n = g_runtime_waits.n16[page & 15u];
}

KORVANE_FORCE_INLINE void runtime_prefetch_local_store(const RuntimePrefetchLocal* p) {
  g_runtime_waits.prefetch_head = p->head;
}

KORVANE_FORCE_INLINE uint32_t runtime_prefetch_adjust_at(RuntimePrefetchLocal* p, uint32_t cycles,
                                                         uint32_t address, uint32_t pc, uint32_t thumb) {
  const uint32_t page = pc >> 24;
  uint32_t next;
  uint32_t ahead;
  int cap = 8;
  int already = 0;
  int k = 1;
  int t;
  const int dc = (int)cycles;
  const int s = p->s;
  if (p->on == 0u || address >= 0x08000000u) return 0u;
  if (page < 0x08u || page > 0x0Du) return 0u;
  next = pc + (thumb != 0u ? 4u : 8u);
  ahead = p->head - next;
  if (ahead < 16u) {
    cap = 8 - (int)(ahead >> 1);
    already = (int)(ahead >> 1);
  }
  t = s + 1;
  while (k < cap && dc > t) {
    ++k;
    t += s;
  }
  if (p->keep != 0u) p->head = next + 2u * (uint32_t)(k - 1 + already);
  /* At most the next fetch's wait goes, as in runtime_prefetch_adjust_inline. */
  {
    const int d = s - p->n - (dc < t ? dc : t);
    return (uint32_t)(d > -p->n ? d : -p->n);
  }
}

/* The host bytes of `bytes` bytes from `address` in one of the bound bus's
 * tables when the page's plain range holds them all, else null: the fast
 * forms' look-up, which tests no hook slot. */
KORVANE_FORCE_INLINE uint8_t* mem_span_bytes_seg(const RuntimeBusPage* pages, uint32_t address,
                                                 uint32_t bytes) {
  const RuntimeBusPage* page = &pages[address >> 24];
  const uint32_t offset = (address & page->mask) - page->first;
  if ((uint64_t)offset + bytes > page->span) return NULL;
  return page->host + offset;
}

/* mem_read_bytes and mem_write_bytes for a run's fast form, whose test
 * (runtime_segment_fast_mem) found a bus bound and no hook installed: the
 * hook slots need a look only once a call has synced the run. */
KORVANE_FORCE_INLINE const uint8_t* mem_read_bytes_seg(uint32_t address, uint32_t width,
                                                       const RuntimeSegment* seg) {
  if (seg->synced != 0u) return mem_read_bytes(address, width);
  if ((address & (width - 1u)) != 0u) return NULL;
  return mem_span_bytes_seg(g_runtime_mem.read_pages, address, width);
}

KORVANE_FORCE_INLINE uint8_t* mem_write_bytes_seg(uint32_t address, uint32_t width,
                                                  const RuntimeSegment* seg) {
  if (seg->synced != 0u) return mem_write_bytes(address, width);
  if ((address & (width - 1u)) != 0u) return NULL;
  return mem_span_bytes_seg(width == 1u ? g_runtime_mem.write8_pages : g_runtime_mem.write_pages, address,
                            width);
}

/* A block transfer of a run's fast form: the host bytes of all `bytes`
 * bytes from the aligned address when the table serves every word of it as
 * plain memory of one page, else null, and the transfer then takes its
 * words one by one. Every page's plain range lies inside its mask, so the
 * words follow each other in host memory as they do on the bus, and one page
 * has one wait entry: the words cost what word-by-word lookups would find. */
KORVANE_FORCE_INLINE const uint8_t* mem_block_read_seg(uint32_t address, uint32_t bytes,
                                                       const RuntimeSegment* seg) {
  if (seg->synced != 0u || (address >> 24) != ((address + bytes - 1u) >> 24)) return NULL;
  return mem_span_bytes_seg(g_runtime_mem.read_pages, address, bytes);
}

KORVANE_FORCE_INLINE uint8_t* mem_block_write_seg(uint32_t address, uint32_t bytes,
                                                  const RuntimeSegment* seg) {
  if (seg->synced != 0u || (address >> 24) != ((address + bytes - 1u) >> 24)) return NULL;
  return mem_span_bytes_seg(g_runtime_mem.write_pages, address, bytes);
}

KORVANE_FORCE_INLINE uint32_t mem_block_get_u32(const uint8_t* p) {
  uint32_t value;
  memcpy(&value, p, 4u);
  return value;
}

KORVANE_FORCE_INLINE void mem_block_put_u32(uint8_t* p, uint32_t value) { memcpy(p, &value, 4u); }

/* What `words` reads of one block leave behind, as word-by-word reads would
 * (mem_note_read_seg). */
KORVANE_FORCE_INLINE void mem_note_block_read_seg(uint32_t address, uint32_t words, uint32_t pc,
                                                  RuntimeSegment* seg) {
  seg->read_pc = pc;
  seg->disturbs += (address >> 24) - 5u < 3u ? words : 0u;
}

/* The host bytes of `bytes` bytes from `address` in *host when one page's
 * plain range of the table holds them all: mem_span_bytes_seg answered as a
 * flag, so that the fast paths test no pointer. */
KORVANE_FORCE_INLINE bool mem_group_span(const RuntimeBusPage* pages, uint32_t address, uint32_t bytes,
                                         uint8_t** host) {
  const RuntimeBusPage* page = &pages[address >> 24];
  const uint32_t offset = (address & page->mask) - page->first;
  if ((uint64_t)offset + bytes > page->span) return false;
  *host = page->host + offset;
  return true;
}

/* The host bytes of a `width`-byte access of a run's fast form in *host
 * when the bound bus's table serves it as plain memory: what
 * mem_read_bytes_seg and mem_write_bytes_seg find. */
KORVANE_FORCE_INLINE bool mem_plain_seg(const RuntimeBusPage* pages, uint32_t address, uint32_t width,
                                        uint8_t** host) {
  if ((address & (width - 1u)) != 0u) return false;
  return mem_group_span(pages, address, width, host);
}

KORVANE_FORCE_INLINE bool mem_read_plain_seg(uint32_t address, uint32_t width, const RuntimeSegment* seg,
                                             const uint8_t** host) {
  uint8_t* p;
  if (seg->synced != 0u) {
    *host = mem_read_bytes(address, width);
    return *host != NULL;
  }
  if (!mem_plain_seg(g_runtime_mem.read_pages, address, width, &p)) return false;
  *host = p;
  return true;
}

KORVANE_FORCE_INLINE bool mem_write_plain_seg(uint32_t address, uint32_t width, const RuntimeSegment* seg,
                                              uint8_t** host) {
  if (seg->synced != 0u) {
    *host = mem_write_bytes(address, width);
    return *host != NULL;
  }
  return mem_plain_seg(width == 1u ? g_runtime_mem.write8_pages : g_runtime_mem.write_pages, address, width,
                       host);
}

/* The guest-memory helpers of a run's fast form: the same accesses, for the
 * instruction at pc; an access that leaves the inline paths syncs the run
 * first (runtime_segment_sync). */
KORVANE_FORCE_INLINE uint32_t mem_read_u8_seg(uint32_t address, uint32_t pc, RuntimeSegment* seg) {
  const uint8_t* p;
  if (!mem_read_plain_seg(address, 1u, seg, &p)) {
    runtime_segment_sync(pc, seg);
    return bus_read_u8(address);
  }
  mem_note_read_seg(address, pc, seg);
  return *p;
}

KORVANE_FORCE_INLINE uint32_t mem_read_u16_seg(uint32_t address, uint32_t pc, RuntimeSegment* seg) {
  const uint8_t* p;
  uint16_t value;
  if (!mem_read_plain_seg(address, 2u, seg, &p)) {
    runtime_segment_sync(pc, seg);
    return bus_read_u16(address);
  }
  mem_note_read_seg(address, pc, seg);
  memcpy(&value, p, 2u);
  return value;
}

KORVANE_FORCE_INLINE uint32_t mem_read_u32_seg(uint32_t address, uint32_t pc, RuntimeSegment* seg) {
  const uint8_t* p;
  uint32_t value;
  if (!mem_read_plain_seg(address, 4u, seg, &p)) {
    runtime_segment_sync(pc, seg);
    return bus_read_u32(address);
  }
  mem_note_read_seg(address, pc, seg);
  memcpy(&value, p, 4u);
  return value;
}

/* Every write disturbs an idle loop. */
KORVANE_FORCE_INLINE void mem_write_u8_seg(uint32_t address, uint32_t value, uint32_t pc,
                                           RuntimeSegment* seg) {
  uint8_t* p;
  if (!mem_write_plain_seg(address, 1u, seg, &p)) {
    runtime_segment_sync(pc, seg);
    bus_write_u8(address, value);
    return;
  }
  *p = (uint8_t)value;
  seg->written = 1u;
}

KORVANE_FORCE_INLINE void mem_write_u16_seg(uint32_t address, uint32_t value, uint32_t pc,
                                            RuntimeSegment* seg) {
  uint8_t* p;
  const uint16_t half = (uint16_t)value;
  if (!mem_write_plain_seg(address, 2u, seg, &p)) {
    runtime_segment_sync(pc, seg);
    bus_write_u16(address, value);
    return;
  }
  memcpy(p, &half, 2u);
  seg->written = 1u;
}

KORVANE_FORCE_INLINE void mem_write_u32_seg(uint32_t address, uint32_t value, uint32_t pc,
                                            RuntimeSegment* seg) {
  uint8_t* p;
  if (!mem_write_plain_seg(address, 4u, seg, &p)) {
    runtime_segment_sync(pc, seg);
    bus_write_u32(address, value);
    return;
  }
  memcpy(p, &value, 4u);
  seg->written = 1u;
}

/* The inline halves of the helpers above, for the fast copy of a loop,
 * which keeps guest registers in locals and stores them before the other
 * half calls out: each takes the same arguments, does what its helper does
 * when the bus's table serves the access, and answers whether it did (the
 * value read in *value); when it did not, it has done nothing. */
KORVANE_FORCE_INLINE bool mem_read_u8_try(uint32_t address, uint32_t pc, RuntimeSegment* seg,
                                          uint32_t* value) {
  const uint8_t* p;
  if (!mem_read_plain_seg(address, 1u, seg, &p)) return false;
  mem_note_read_seg(address, pc, seg);
  *value = *p;
  return true;
}

KORVANE_FORCE_INLINE bool mem_read_u16_try(uint32_t address, uint32_t pc, RuntimeSegment* seg,
                                           uint32_t* value) {
  const uint8_t* p;
  uint16_t half;
  if (!mem_read_plain_seg(address, 2u, seg, &p)) return false;
  mem_note_read_seg(address, pc, seg);
  memcpy(&half, p, 2u);
  *value = half;
  return true;
}

KORVANE_FORCE_INLINE bool mem_read_u32_try(uint32_t address, uint32_t pc, RuntimeSegment* seg,
                                           uint32_t* value) {
  const uint8_t* p;
  if (!mem_read_plain_seg(address, 4u, seg, &p)) return false;
  mem_note_read_seg(address, pc, seg);
  memcpy(value, p, 4u);
  return true;
}

KORVANE_FORCE_INLINE bool mem_write_u8_try(uint32_t address, uint32_t value, uint32_t pc,
                                           RuntimeSegment* seg) {
  uint8_t* p;
  (void)pc;
  if (!mem_write_plain_seg(address, 1u, seg, &p)) return false;
  *p = (uint8_t)value;
  seg->written = 1u;
  return true;
}

KORVANE_FORCE_INLINE bool mem_write_u16_try(uint32_t address, uint32_t value, uint32_t pc,
                                            RuntimeSegment* seg) {
  uint8_t* p;
  const uint16_t half = (uint16_t)value;
  (void)pc;
  if (!mem_write_plain_seg(address, 2u, seg, &p)) return false;
  memcpy(p, &half, 2u);
  seg->written = 1u;
  return true;
}

KORVANE_FORCE_INLINE bool mem_write_u32_try(uint32_t address, uint32_t value, uint32_t pc,
                                            RuntimeSegment* seg) {
  uint8_t* p;
  (void)pc;
  if (!mem_write_plain_seg(address, 4u, seg, &p)) return false;
  memcpy(p, &value, 4u);
  seg->written = 1u;
  return true;
}

/* What runtime_mem_cycles answers, read from the bound bus's wait table
 * without the call: an address known when the code was lowered (a literal
 * pool, a constant I/O base) folds to one table entry. The save area has an
 * 8-bit bus, so every access there is one non-sequential byte; nothing
 * answers from 0x10000000 up, at one cycle. */
KORVANE_FORCE_INLINE uint32_t mem_access_cycles(uint32_t address, uint32_t size, int sequential) {
  const RuntimeWaitTable* t = g_runtime_mem.waits;
  const uint32_t page = address >> 24;
  if (t == NULL) return runtime_mem_cycles(address, size, sequential);
  if (page >= 0x10u) return 1u;
  if (page >= 0x0Eu) return (uint32_t)t->n16[page] + 1u;
  if ((size & 0xFFu) == 4u) return (uint32_t)(sequential ? t->s32[page] : t->n32[page]) + 1u;
  return (uint32_t)(sequential ? t->s16[page] : t->n16[page]) + 1u;
}

/* mem_access_cycles for a run's fast form, whose test found the bound bus
 * costing its accesses with g_runtime_waits: the table read by name, and
 * the pages below the save area, where all but the rarest accesses go,
 * tested first. */
KORVANE_FORCE_INLINE uint32_t mem_access_cycles_seg(uint32_t address, uint32_t size, int sequential) {
  const uint32_t page = address >> 24;
  if (KORVANE_LIKELY(page < 0x0Eu)) {
    if ((size & 0xFFu) == 4u)
      return (uint32_t)(sequential ? g_runtime_waits.s32[page] : g_runtime_waits.n32[page]) + 1u;
    return (uint32_t)(sequential ? g_runtime_waits.s16[page] : g_runtime_waits.n16[page]) + 1u;
  }
  if (page < 0x10u) return (uint32_t)g_runtime_waits.n16[page] + 1u;
  return 1u;
}

/* A single load or store of a loop's fast copy keeps the window of the
 * plain range its last access through the table found: the guest
 * addresses from `lo` at which an access of its width lies wholly in that
 * range of one page, their host bytes from `host`, and what every access
 * there costs. While the window holds an address, the access is a plain
 * host access at a known cost, what the table would find: a base register
 * that walks a buffer pays one compare a round. Only a call out of the
 * inline paths can change a table or the waits, and the copy empties its
 * windows (len 0) wherever it is entered or goes on after one, which is
 * also where it hands over what its accesses left (runtime_segment_leave):
 * a write window is filled by a write, so the run has written while it
 * holds; a read window is never made of palette, VRAM or OAM, whose reads
 * disturb an idle loop, and those reads keep their look-ups. Made only
 * where the run is not synced. */
typedef struct RuntimeAccessWindow {
  uint8_t* host;
  uint32_t lo;
  uint32_t len;
  uint32_t cycles;
} RuntimeAccessWindow;

/* The window of the range that served a `width`-byte access at address
 * through `pages`. Every page's plain range lies inside its mask, so the
 * addresses from lo on follow the host bytes up to the range's end. */
KORVANE_FORCE_INLINE void mem_window_fill(RuntimeAccessWindow* w, const RuntimeBusPage* pages,
                                          uint32_t address, uint32_t width) {
  const RuntimeBusPage* page = &pages[address >> 24];
  const uint32_t offset = (address & page->mask) - page->first;
  w->host = page->host;
  w->lo = address - offset;
  w->len = page->span - width + 1u;
  w->cycles = mem_access_cycles_seg(address, width, 0);
}

/* The `_try` halves (above), filling the window when the table served the
 * access. */
KORVANE_FORCE_INLINE bool mem_read_fill(RuntimeAccessWindow* w, uint32_t address, uint32_t width, uint32_t pc,
                                        RuntimeSegment* seg, uint32_t* value) {
  const uint8_t* p;
  if (!mem_read_plain_seg(address, width, seg, &p)) return false;
  if (seg->synced == 0u && (address >> 24) - 5u >= 3u)
    mem_window_fill(w, g_runtime_mem.read_pages, address, width);
  mem_note_read_seg(address, pc, seg);
  if (width == 1u) {
    *value = *p;
  } else if (width == 2u) {
    uint16_t half;
    memcpy(&half, p, 2u);
    *value = half;
  } else {
    memcpy(value, p, 4u);
  }
  return true;
}

KORVANE_FORCE_INLINE bool mem_write_fill(RuntimeAccessWindow* w, uint32_t address, uint32_t width,
                                         uint32_t value, RuntimeSegment* seg) {
  uint8_t* p;
  if (!mem_write_plain_seg(address, width, seg, &p)) return false;
  if (seg->synced == 0u)
    mem_window_fill(w, width == 1u ? g_runtime_mem.write8_pages : g_runtime_mem.write_pages, address, width);
  if (width == 1u) {
    *p = (uint8_t)value;
  } else if (width == 2u) {
    const uint16_t half = (uint16_t)value;
    memcpy(p, &half, 2u);
  } else {
    memcpy(p, &value, 4u);
  }
  seg->written = 1u;
  return true;
}

/* An access the window holds, `offset` bytes from its lo: the value read,
 * as the `_try` half would leave it. */
KORVANE_FORCE_INLINE uint32_t mem_window_load(const RuntimeAccessWindow* w, uint32_t offset, uint32_t width,
                                              uint32_t pc, RuntimeSegment* seg) {
  const uint8_t* p = w->host + offset;
  seg->read_pc = pc;
  if (width == 1u) return *p;
  if (width == 2u) {
    uint16_t half;
    memcpy(&half, p, 2u);
    return half;
  }
  {
    uint32_t word;
    memcpy(&word, p, 4u);
    return word;
  }
}

KORVANE_FORCE_INLINE void mem_window_store(const RuntimeAccessWindow* w, uint32_t offset, uint32_t width,
                                           uint32_t value, RuntimeSegment* seg) {
  uint8_t* p = w->host + offset;
  (void)seg; /* its written mark was set by the write that filled the window */
  if (width == 1u) {
    *p = (uint8_t)value;
  } else if (width == 2u) {
    const uint16_t half = (uint16_t)value;
    memcpy(p, &half, 2u);
  } else {
    memcpy(p, &value, 4u);
  }
}

/* Single loads and stores of a run's fast copy through one base register
 * that nothing between them moves (an access group): the first of them
 * looks at the span of bytes they all lie in once, and while that look
 * holds, every one of them is a plain host access at a known cost. The span
 * lies in one page and in each table's plain range, so, as for a block
 * transfer, every access inside it finds what its own look-up would find:
 * the same host bytes and, the page being one, the same wait entry.
 *
 * The run's cycle bound assumed every access of the group on one page (or,
 * with no page guessed, at most `most` cycles); the look holds only on that
 * page (or within that cost), so a held look also proves that no access of
 * the group costs more than its bound, and the tests after them need not
 * look at their cycles. Only a call out of the inline paths can change a
 * table or the waits, and the run clears `ok` of its groups whenever it
 * goes on after one. */
typedef struct RuntimeAccessGroup {
  const uint8_t* read; /* host bytes of `lo` in the read table */
  uint8_t* write;      /* ... in the 16- and 32-bit write table */
  uint8_t* write8;     /* ... in the byte write table */
  uint32_t lo;         /* first byte of the span, word-aligned */
  uint32_t c32;        /* a non-sequential word access on the span's page */
  uint32_t c16;        /* ... halfword or byte access */
  uint32_t disturbs;   /* what each read adds to the idle disturbances */
  uint32_t ok;         /* the look holds */
} RuntimeAccessGroup;

/* The look for the span [lo & ~3, hi): `tables` says which tables the
 * group's accesses use (1 reads, 2 16- and 32-bit writes, 4 byte writes),
 * `page` the page the run's bound assumed for them (-1: none, and `most`
 * cycles each). Made where the run is not synced, as every access of a
 * run's fast form before its own call. */
KORVANE_FORCE_INLINE void mem_group_seg(RuntimeAccessGroup* g, uint32_t lo, uint32_t hi, uint32_t tables,
                                        int32_t page, uint32_t most) {
  uint32_t bytes;
  g->ok = 0u;
  g->lo = lo & ~3u;
  bytes = hi - g->lo;
  /* A span that wraps the address space is as long as a wrapped difference
   * says, which the first test refuses. */
  if (bytes > 0x10000u || (g->lo >> 24) != ((hi - 1u) >> 24)) return;
  if (page >= 0 && (g->lo >> 24) != (uint32_t)page) return;
  g->c32 = mem_access_cycles_seg(g->lo, 4u, 0);
  g->c16 = mem_access_cycles_seg(g->lo, 2u, 0);
  if (page < 0 && (g->c32 > most || g->c16 > most)) return;
  if ((tables & 1u) != 0u) {
    uint8_t* host;
    if (!mem_group_span(g_runtime_mem.read_pages, g->lo, bytes, &host)) return;
    g->read = host;
  }
  if ((tables & 2u) != 0u && !mem_group_span(g_runtime_mem.write_pages, g->lo, bytes, &g->write)) return;
  if ((tables & 4u) != 0u && !mem_group_span(g_runtime_mem.write8_pages, g->lo, bytes, &g->write8)) return;
  g->disturbs = (g->lo >> 24) - 5u < 3u;
  g->ok = 1u;
}

KORVANE_FORCE_INLINE uint32_t mem_group_get_u16(const uint8_t* p) {
  uint16_t value;
  memcpy(&value, p, 2u);
  return value;
}

KORVANE_FORCE_INLINE void mem_group_put_u16(uint8_t* p, uint32_t value) {
  const uint16_t half = (uint16_t)value;
  memcpy(p, &half, 2u);
}
