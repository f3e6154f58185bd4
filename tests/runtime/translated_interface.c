/*
 * Translated code is C that names the runtime's symbols itself. This file is
 * compiled as C against the runtime's C header of that interface, the way
 * the lowered rows are, so a C++ name or a construct only C++ accepts breaks
 * the build or the link. The few runtime entry points it calls beyond that
 * interface have C linkage but C++ headers, and are declared here by hand.
 * Each check returns NULL when it holds, else what went wrong.
 */
#include "runtime_iface/translated_interface.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* Field order and types have to agree with the runtime's own declaration. C cannot compare the
   two, so a mismatch would show as wrong values, not as a build error. */
typedef struct GbaSymbol {
  uint32_t address;
  const char* name;
} GbaSymbol;

typedef struct RuntimeTraceEntry {
  uint32_t seq;
  uint64_t cycles;
  uint32_t kind, pc, cpsr, addr, value, aux;
  uint32_t r0, r1, r2, r3, r4, r5, r12, sp, lr;
} RuntimeTraceEntry;

void runtime_trace_reset(void);
uint32_t runtime_trace_copy_recent(RuntimeTraceEntry* out, uint32_t n);
void gba_symbol_register_cart(const GbaSymbol* rows, uint32_t count);
const char* gba_symbol_lookup(uint32_t pc, uint32_t* offset_out);
int gba_mod_register_function_entry_plugin(const char* name, uint32_t pc, uint32_t thumb,
                                           bool (*function)(uint32_t pc, uint32_t thumb, ArmCpuState* cpu));
bool gba_mod_set_function_hook_enabled(const char* name, int enabled);

void* c_cpu_address(void) { return &g_cpu; }
size_t c_cpu_size(void) { return sizeof(ArmCpuState); }

const char* c_flags_and_shifts(void) {
  g_cpu.cpsr = 0x0000001F;
  /* C is clear, so the subtraction also takes a borrow of 1: 0 - 0 - 1 is 0xFFFFFFFF. That sets N,
     leaves Z, C and V clear and keeps the low bits 0x1F. */
  if (arm_set_nzcv_sbc(0, 0, 0, 0xFFFFFFFFu) != 0x8000001Fu) return "sbc 0 - 0 - borrow must set N only";
  if (g_cpu.cpsr != 0x8000001Fu) return "sbc must write g_cpu.cpsr";
  if (!arm_cond_passes(4) || arm_cond_passes(5)) return "MI/PL after a negative result";
  /* C is still clear from the borrow, so the next check can tell that the rotate set it. */
  if (arm_shift_ror(0x80000001u, 32, 1) != 0x80000001u) return "ror by 32 keeps the value";
  if (!(g_cpu.cpsr & 0x20000000u)) return "ror by 32 sets C from bit 31";
  /* The inline forms translated code calls, compiled as C. */
  g_cpu.cpsr = 0x0000001F;
  if (arm_set_nzcv_sub_inline(1u, 2u, 0xFFFFFFFFu) != 0x8000001Fu) return "inline sub 1 - 2 must set N only";
  /* 0x7FFFFFFF + 1 runs into the sign bit without a carry out: N and V are set, and C stays clear
     for the shift check below. */
  if (arm_set_nzcv_add_inline(0x7FFFFFFFu, 1u, 0x80000000u) != 0x9000001Fu)
    return "inline add must set N and V";
  if (!arm_cond_passes_inline(0xAu) || arm_cond_passes_inline(0xBu)) return "inline GE/LT after N == V";
  /* A plain C shift of a 32-bit value by 32 is undefined, so this count cannot be left to the >>
     operator. */
  if (arm_shift_lsr_inline(0x80000000u, 32u, 1) != 0u || !(g_cpu.cpsr & 0x20000000u))
    return "inline lsr by 32 sets C from bit 31";
  return NULL;
}

const char* c_trace_event(void) {
  RuntimeTraceEntry out[2];
  runtime_trace_reset();
  g_runtime_trace_enabled = 1;
  g_runtime_cycles = 42;
  g_cpu.R[14] = 0x08000101u;
  /* The entry takes its cycles and lr from g_runtime_cycles and g_cpu.R[14], so both are set
     before the event. */
  runtime_trace_event(5, 0x08000100u, 0x08000200u, 0, 0);
  /* Room for two entries lets a stray second event show as a count of 2. */
  if (runtime_trace_copy_recent(out, 2) != 1) return "one event recorded";
  if (out[0].seq != 1 || out[0].cycles != 42 || out[0].addr != 0x08000200u || out[0].lr != 0x08000101u)
    return "event fields as C sees them";
  g_runtime_trace_enabled = 0;
  runtime_trace_reset();
  return NULL;
}

static const GbaSymbol kRows[] = {{0x08000000u, "start"}, {0x08000100u, "main"}};

const char* c_symbol_lookup(void) {
  uint32_t offset = 0;
  const char* name;
  gba_symbol_register_cart(kRows, 2);
  name = gba_symbol_lookup(0x08000124u, &offset);
  /* Unregistering before the result is judged leaves no rows behind when the check fails. */
  gba_symbol_register_cart(NULL, 0);
  /* The match is the row below the address: 0x08000124 - 0x08000100 = 0x24. */
  if (!name || name[0] != 'm' || offset != 0x24) return "main+0x24";
  return NULL;
}

/* Acts as the replaced function: it leaves a result in R0 and returns by putting lr, with bit 0
   cleared, in R15. */
static bool c_plugin(uint32_t pc, uint32_t thumb, ArmCpuState* cpu) {
  cpu->R[0] = pc + thumb;
  cpu->R[15] = cpu->R[14] & ~1u;
  return true;
}

const char* c_function_entry(void) {
  g_cpu.R[14] = 0x08000101u;
  if (gba_mod_register_function_entry_plugin("c.plugin", 0x08000400u, 1, c_plugin) != 1) return "register";
  if (gba_mod_function_entry(0x08000401u, 1, &g_cpu)) return "a new plugin starts disabled";
  if (!gba_mod_set_function_hook_enabled("c.plugin", 1)) return "enable by name";
  if (!gba_mod_function_entry(0x08000401u, 1, &g_cpu)) return "an enabled plugin runs";
  gba_mod_set_function_hook_enabled("c.plugin", 0);
  /* Entry was at 0x08000401, but the plugin gets 0x08000400; adding thumb = 1 gives 0x08000401. A
     pc with bit 0 kept would give 0x08000402. */
  if (g_cpu.R[0] != 0x08000401u || g_cpu.R[15] != 0x08000100u) return "plugin results";
  return NULL;
}

const char* c_thread_locals(void) {
  /* These values stay set after the return, so the C++ caller can read them back on the same
     thread. */
  g_runtime_tail_arg = 0x08000200u;
  g_runtime_native_ram_base = 0x02000000u;
  g_runtime_resume_pc = 0;
  if (g_runtime_fn_entry_hook != NULL) return "no entry hook at start";
  if (g_runtime_insn_trace != 0) return "instruction tracing off";
  return NULL;
}

static uint32_t c_override_calls;

/* Declining returns false and leaves *out untouched, so the immediate has to come from the caller. */
static bool c_alu_override(uint32_t pc, uint32_t imm, uint32_t* out) {
  ++c_override_calls;
  if (pc != 0x08000010u) return false;
  *out = imm + 0x100u;
  return true;
}

const char* c_thumb_alu_immediate(void) {
  g_runtime_thumb_alu_imm_override = NULL;
  if (runtime_thumb_alu_immediate(0x08000010u, 7u) != 7u) return "no override keeps the immediate";
  g_runtime_thumb_alu_imm_override = c_alu_override;
  c_override_calls = 0;
  if (runtime_thumb_alu_immediate(0x08000010u, 7u) != 0x107u) return "an answering override replaces it";
  if (runtime_thumb_alu_immediate(0x08000020u, 7u) != 7u) return "a declining override keeps it";
  g_runtime_thumb_alu_imm_override = NULL;
  /* One answered and one declined call; the first lookup ran with no override installed. */
  if (c_override_calls != 2) return "the override is asked once per use";
  return NULL;
}
