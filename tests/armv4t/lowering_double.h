/*
 * The translated-code interface as the lowering tests provide it: a test
 * double over flat memory that keeps a zeroed wait table, answers every
 * data access with one cycle and records the calls through which lowered
 * text leaves or hands work to the runtime. No runtime library is linked.
 *
 * The generated rows are plain C, as overlays are, so this header is C and
 * C++ alike; it declares what a flavour of the translated-code header would
 * and then includes the shared scheme.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "runtime/arm_cpu_state.h"
#include "runtime/runtime_wait_table.h"

#ifdef __cplusplus
extern "C" {
#endif

extern ArmCpuState g_cpu;
extern RuntimeWaitTable g_runtime_waits;
extern uint32_t g_runtime_insn_trace;
extern uint32_t g_runtime_trace_enabled;
extern uint32_t g_runtime_native_ram_base;
extern bool (*g_runtime_thumb_alu_imm_override)(uint32_t pc, uint32_t imm, uint32_t* out);

bool runtime_should_yield(void);
void runtime_insn_fp(void);
void runtime_tick(uint32_t cycles);
void runtime_trace_event(uint32_t kind, uint32_t pc, uint32_t first, uint32_t second, uint32_t third);
void runtime_idle_backedge(uint32_t target);

void runtime_dispatch(uint32_t target);
void runtime_dispatch_with_exchange(uint32_t value);
void runtime_call_push_return(uint32_t return_address);
bool runtime_call_should_return(uint32_t pc);
void runtime_call_cancel_return(uint32_t return_address);
void runtime_swi(uint32_t comment);
void runtime_unimplemented_op(const char* operation, uint32_t pc);
uint32_t runtime_native_arm_immediate(uint32_t address);

bool arm_cond_passes(uint32_t cond);
uint32_t arm_set_nz(uint32_t result);
uint32_t arm_set_nzc_logic(uint32_t result, uint32_t carry);
uint32_t arm_set_nzcv_add(uint32_t a, uint32_t b, uint32_t result);
uint32_t arm_set_nzcv_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);
uint32_t arm_set_nzcv_sub(uint32_t a, uint32_t b, uint32_t result);
uint32_t arm_set_nzcv_sbc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);

uint32_t runtime_mem_cycles(uint32_t address, uint32_t size, int sequential);
int runtime_prefetch_stall_delta(int cycles, uint32_t pc, int thumb);
uint32_t runtime_mul_cycles(uint32_t rs, int is_signed, uint32_t base);

uint32_t runtime_mrs_cpsr(void);
uint32_t runtime_mrs_spsr(void);
void runtime_msr_cpsr(uint32_t value, uint32_t fields);
void runtime_msr_spsr(uint32_t value, uint32_t fields);
uint32_t runtime_exception_return_refill(uint32_t target);
void runtime_exception_return(uint32_t target);
uint32_t runtime_read_user_reg(uint32_t reg);
void runtime_write_user_reg(uint32_t reg, uint32_t value);

uint32_t bus_read_u8(uint32_t address);
uint32_t bus_read_u16(uint32_t address);
uint32_t bus_read_u32(uint32_t address);
void bus_write_u8(uint32_t address, uint32_t value);
void bus_write_u16(uint32_t address, uint32_t value);
void bus_write_u32(uint32_t address, uint32_t value);

/* The translated function the rows with a named branch target call. */
void lowered_named_callee(void);
/* Where a row's in-function goto lands. */
void lowered_landed(uint32_t label);

/* The generated rows, in the order of the row table. */
typedef void (*LoweredRowFn)(void);
extern const LoweredRowFn kLoweredRows[];
extern const char* const kLoweredRowText[];
extern const unsigned kLoweredRowCount;

#ifdef __cplusplus
}
#endif

#include "runtime/runtime_arm_scheme.h"

/* As the static flavour defines it: the override's value when it is
 * installed and answers, otherwise the immediate. */
static inline uint32_t runtime_thumb_alu_immediate(uint32_t pc, uint32_t imm) {
  uint32_t out = 0u;
  if (g_runtime_thumb_alu_imm_override && g_runtime_thumb_alu_imm_override(pc, imm, &out)) return out;
  return imm;
}
