/*
 * Translated code is C that names the runtime's symbols itself. This file is
 * compiled as C and declares what it uses by hand, the way generated code
 * does, so a C++ name or a changed signature breaks the link or the checks.
 * Each check returns NULL when it holds, else what went wrong.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct ArmCpuState {
  uint32_t R[16];
  uint32_t cpsr;
  uint32_t r13_bank[6];
  uint32_t r14_bank[6];
  uint32_t spsr_bank[6];
  uint32_t r8_r12_usr[5];
  uint32_t r8_r12_fiq[5];
} ArmCpuState;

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

extern ArmCpuState g_cpu;
extern uint32_t g_runtime_trace_enabled;
extern uint32_t g_runtime_insn_trace;
extern uint32_t g_runtime_resume_pc;
extern uint64_t g_runtime_cycles;
extern void (*g_runtime_fn_entry_hook)(uint32_t pc);
extern _Thread_local uint32_t g_runtime_tail_arg;
extern _Thread_local uint32_t g_runtime_native_ram_base;

bool arm_cond_passes(uint32_t cond);
uint32_t arm_set_nzcv_sbc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);
uint32_t arm_shift_ror(uint32_t value, uint32_t amount, int set_carry);
void runtime_trace_event(uint32_t kind, uint32_t pc, uint32_t addr, uint32_t value, uint32_t aux);
void runtime_trace_reset(void);
uint32_t runtime_trace_copy_recent(RuntimeTraceEntry* out, uint32_t n);
void gba_symbol_register_cart(const GbaSymbol* rows, uint32_t count);
const char* gba_symbol_lookup(uint32_t pc, uint32_t* offset_out);
int gba_mod_register_function_entry_plugin(const char* name, uint32_t pc, uint32_t thumb,
                                           bool (*function)(uint32_t pc, uint32_t thumb, ArmCpuState* cpu));
bool gba_mod_set_function_hook_enabled(const char* name, int enabled);
bool gba_mod_function_entry(uint32_t pc, uint32_t thumb, ArmCpuState* cpu);

void* c_cpu_address(void) { return &g_cpu; }
size_t c_cpu_size(void) { return sizeof(ArmCpuState); }

const char* c_flags_and_shifts(void) {
  g_cpu.cpsr = 0x0000001F;
  if (arm_set_nzcv_sbc(0, 0, 0, 0xFFFFFFFFu) != 0x8000001Fu) return "sbc 0 - 0 - borrow must set N only";
  if (g_cpu.cpsr != 0x8000001Fu) return "sbc must write g_cpu.cpsr";
  if (!arm_cond_passes(4) || arm_cond_passes(5)) return "MI/PL after a negative result";
  if (arm_shift_ror(0x80000001u, 32, 1) != 0x80000001u) return "ror by 32 keeps the value";
  if (!(g_cpu.cpsr & 0x20000000u)) return "ror by 32 sets C from bit 31";
  return NULL;
}

const char* c_trace_event(void) {
  RuntimeTraceEntry out[2];
  runtime_trace_reset();
  g_runtime_trace_enabled = 1;
  g_runtime_cycles = 42;
  g_cpu.R[14] = 0x08000101u;
  runtime_trace_event(5, 0x08000100u, 0x08000200u, 0, 0);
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
  gba_symbol_register_cart(NULL, 0);
  if (!name || name[0] != 'm' || offset != 0x24) return "main+0x24";
  return NULL;
}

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
  if (g_cpu.R[0] != 0x08000401u || g_cpu.R[15] != 0x08000100u) return "plugin results";
  return NULL;
}

const char* c_thread_locals(void) {
  g_runtime_tail_arg = 0x08000200u;
  g_runtime_native_ram_base = 0x02000000u;
  g_runtime_resume_pc = 0;
  if (g_runtime_fn_entry_hook != NULL) return "no entry hook at start";
  if (g_runtime_insn_trace != 0) return "instruction tracing off";
  return NULL;
}
