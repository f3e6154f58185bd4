// Dispatch: from a guest address to the host function that runs the guest
// code there.
//
// The answer comes from generated data linked in as constant arrays: the
// static table of the game (`kDispatchTable`), the static table of the
// translated BIOS (`kBiosDispatchTable`), and RAM-code templates that
// recognise code the game copies into RAM by its bytes rather than by its
// address. Around them sit the hooks other subsystems install, the self-heal
// overlays for code added at run time and the miss path for everything else.
//
// Translated code and the generated tables name these symbols themselves, so
// everything they touch has C linkage. The entry points translated code
// calls (the dispatch forms and the template guards) are declared with the
// rest of the translated-code interface in runtime_iface/translated_interface.h.
// Everything here belongs to the thread that runs guest code; nothing is
// locked.
#pragma once

#include <cstdint>

#include "base/memory_map.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_state.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/translated_interface.h"

extern "C" {

// Every translated function takes no arguments and returns nothing: all the
// guest state it touches is global.
typedef void (*RuntimeNativeFn)(void);

// One row of a static table. Tables are sorted ascending by (pc, thumb); a
// pair may repeat, and the first such row in table order is the one used.
typedef struct DispatchEntry {
  uint32_t pc;       // guest address of an instruction, bit 0 clear
  uint8_t thumb;     // 1 Thumb, 0 ARM
  uint8_t interior;  // 0 function entry, 1 an instruction inside a function (a resume point)
  RuntimeNativeFn function;
} DispatchEntry;

// One RAM-code template: code the game copies to RAM, recognised by content.
typedef struct RuntimeNativeRamTemplate {
  const uint8_t* bytes;  // the code as the translator saw it
  uint32_t length;       // in bytes
  uint8_t thumb;
  RuntimeNativeFn ram_function;  // run when the copy lives in EWRAM or IWRAM
  RuntimeNativeFn rom_function;  // run when the copy lives in cartridge ROM
  // Null, or `length` mask bytes; a bit whose mask bit is 0 is not compared.
  const uint8_t* masks;
} RuntimeNativeRamTemplate;

// One row of the template index, one per instruction of every template,
// sorted ascending by key. The key is (instruction << 1) | thumb, or for an
// ARM instruction whose template masks its low 12 bits, (instruction with
// bits 0..11 clear) << 1. (The translator's field name "template" is a C++
// keyword, hence `template_index`; generated rows are positional.)
typedef struct RuntimeNativeRamEntry {
  uint64_t key;
  uint32_t template_index;
  uint32_t offset;  // byte offset of the instruction inside the template
} RuntimeNativeRamEntry;

// A selectable set of generated data.
typedef struct RuntimeNativeProgram {
  const DispatchEntry* table;
  uint32_t table_count;
  const RuntimeNativeRamTemplate* templates;
  uint32_t template_count;
  const RuntimeNativeRamEntry* index;
  uint32_t index_count;
} RuntimeNativeProgram;

// The generated static tables. A build without generated code links empty
// ones (length 0).
extern const DispatchEntry kDispatchTable[];
extern const uint32_t kDispatchTableLen;
extern const DispatchEntry kBiosDispatchTable[];
extern const uint32_t kBiosDispatchTableLen;

// A view of live guest code: a pointer to `length` bytes at `address`, or
// null. It answers for EWRAM and IWRAM, and for cartridge ROM only where the
// page mapper maps code. Installed by the bus bridge when a machine is bound.
typedef const uint8_t* (*RuntimeRamCodeView)(uint32_t address, uint32_t length);
extern RuntimeRamCodeView g_runtime_ram_code_view;
// Direct pointers to EWRAM (0x40000 bytes) and IWRAM (0x8000 bytes) of the
// active machine, or null; valid while g_runtime_ram_code_view equals
// g_runtime_ram_code_ram_view, and then template matching reads them without
// calling the view.
extern const uint8_t* g_runtime_ram_code_ram[2];
extern RuntimeRamCodeView g_runtime_ram_code_ram_view;

// Whether the interpreter bridge may stop at pc: a template matches, or,
// unless live RAM-like code with no template sits there, a static row exists.
// Hooks and overlays are not asked.
bool runtime_has_static_entry(uint32_t pc, bool thumb);
// Makes program (null: the registered one) current and empties the template
// caches. The static lookup cache stays: its slots remember their table.
void runtime_select_native_program(const RuntimeNativeProgram* program);
// The program made current last; null for the registered one.
const RuntimeNativeProgram* runtime_selected_native_program(void);
// Called by a static initialiser of the generated code; takes effect at once.
void runtime_register_native_ram_templates(const RuntimeNativeRamTemplate* templates, uint32_t template_count,
                                           const RuntimeNativeRamEntry* index, uint32_t index_count);

}  // extern "C"

// The dispatch hooks live in korvane::g_runtime_hooks (runtime/runtime_state.h).

// Up to four addresses of the game's sound driver; a dispatch to one of the
// first `g_runtime_observed_pc_count` calls the observer (which must be set
// whenever the count is nonzero), and dispatch then goes on.
inline constexpr uint32_t (&g_runtime_observed_pcs)[4] = korvane::g_runtime_hooks.observed_pcs;
inline constexpr uint32_t& g_runtime_observed_pc_count = korvane::g_runtime_hooks.observed_pc_count;
inline constexpr void (*&g_runtime_dispatch_observer)(uint32_t pc, bool thumb) =
    korvane::g_runtime_hooks.dispatch_observer;
// True sends the address to the reference interpreter.
inline constexpr bool (*&g_runtime_force_interp_hook)(uint32_t pc, bool thumb) =
    korvane::g_runtime_hooks.force_interp_hook;
// Consulted for EWRAM and IWRAM targets; true means the hook ran the code.
inline constexpr bool (*&g_runtime_ram_dispatch_hook)(uint32_t pc, bool thumb) =
    korvane::g_runtime_hooks.ram_dispatch_hook;

namespace korvane {

// The one resolution routine behind every dispatch form: the row to run, or
// null when the work is done or was taken elsewhere (suspension, hooks,
// bridge, overlay, miss). It sets g_runtime_resume_pc, and for a template hit
// g_runtime_native_ram_base; the row of a template hit is a thread-local
// record that stays valid until this thread resolves again. The interrupt
// path calls it and then the function itself.
const DispatchEntry* runtime_dispatch_resolve(uint32_t target);

// The static table search with its 4,096-slot cache: the first row of table
// with this (pc, thumb), or null.
const DispatchEntry* lookup_in(const DispatchEntry* table, uint32_t count, uint32_t pc, bool thumb);

// Set while the selected program has no RAM-code templates: then the
// direct table alone answers every target that has a row, and the entry row
// of a translated function's own address names that function.
extern bool g_dispatch_tables_alone;

// Whether anything must be asked before the tables: a suspension, tracing,
// observed sound-driver addresses, a multiplayer context, the
// force-interpretation hook or the RAM dispatch hook. The hooks are plain
// globals that many places set, so their words are read together here and
// tested with one branch instead of keeping a flag beside them that a
// forgotten setter would leave stale.
[[gnu::always_inline]] inline bool runtime_dispatch_hooked() {
  return ((detail::g_dispatch_suspended ? 1u : 0u) | g_runtime_trace_enabled |
          g_runtime_hooks.observed_pc_count | (detail::g_resumable_context != nullptr ? 1u : 0u) |
          (g_runtime_hooks.force_interp_hook != nullptr ? 1u : 0u) |
          (g_runtime_hooks.ram_dispatch_hook != nullptr ? 1u : 0u)) != 0;
}

// Whether runtime_dispatch of the entry of a translated function of the
// selected program, in the instruction set `thumb`, would run that function
// from its start: nothing hooked, CPSR.T in that set and the tables
// answering alone. Translated code that knows its target's function tests
// this and calls the function itself, with the resume pc dispatch would
// have stored (0 for an entry row); otherwise it dispatches.
[[gnu::always_inline]] inline bool runtime_dispatch_direct(uint32_t thumb) {
  return !runtime_dispatch_hooked() & g_dispatch_tables_alone &
         (((g_cpu.cpsr >> base::kCpsrTShift) & 1u) == thumb);
}

}  // namespace korvane
