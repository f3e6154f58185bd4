// Self-heal overlay source text and the library interface that ties every
// overlay library to the running program.
//
// An overlay library is compiled at run time from the text that
// emit_overlay_c writes: one guest function in the same scheme as the static
// translated code, plus three exports (overlay_abi, overlay_init and one
// "func_%08X"). It links against nothing of the program; the header
// "overlay_runtime_arm" (in src/runtime_iface) turns every runtime name the body
// uses into an entry of GbaOverlayCallbacks, which the program fills once and
// hands to each library's overlay_init.
//
// The table is declared twice, here with the runtime's exact signatures and
// in the overlay header in C. Both sides assert every offset and the size,
// so the two declarations cannot drift apart unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime_iface/arm_cpu_state.h"
#include "runtime_iface/runtime_wait_table.h"
#include "translator/function_finder.h"

// The interface version: the table's `version`, every library's
// overlay_abi, the only version the loader accepts and the "abi7" of the
// cache directory name.
inline constexpr uint32_t kOverlayAbiVersion = 7;

extern "C" {

// The runtime's should-yield check answers a C++ bool; overlays call an int.
int ovl_should_yield(void);

struct GbaOverlayCallbacks {
  uint32_t version;
  uint32_t reserved;
  ArmCpuState* cpu;
  uint32_t* insn_trace;
  uint64_t* cycles;
  uint32_t* break_pc;
  uint32_t (*bus_read_u32)(uint32_t);
  uint32_t (*bus_read_u16)(uint32_t);
  uint32_t (*bus_read_u8)(uint32_t);
  void (*bus_write_u32)(uint32_t, uint32_t);
  void (*bus_write_u16)(uint32_t, uint32_t);
  void (*bus_write_u8)(uint32_t, uint32_t);
  bool (*arm_cond_passes)(uint32_t);
  uint32_t (*arm_shift_lsl)(uint32_t, uint32_t, int);
  uint32_t (*arm_shift_lsr)(uint32_t, uint32_t, int);
  uint32_t (*arm_shift_asr)(uint32_t, uint32_t, int);
  uint32_t (*arm_shift_ror)(uint32_t, uint32_t, int);
  uint32_t (*arm_set_nz)(uint32_t);
  uint32_t (*arm_set_nzc_logic)(uint32_t, uint32_t);
  uint32_t (*arm_set_nzcv_add)(uint32_t, uint32_t, uint32_t);
  uint32_t (*arm_set_nzcv_adc)(uint32_t, uint32_t, uint32_t, uint32_t);
  uint32_t (*arm_set_nzcv_sub)(uint32_t, uint32_t, uint32_t);
  uint32_t (*arm_set_nzcv_sbc)(uint32_t, uint32_t, uint32_t, uint32_t);
  void (*runtime_dispatch)(uint32_t);
  void (*runtime_dispatch_with_exchange)(uint32_t);
  void (*runtime_call_push_return)(uint32_t);
  bool (*runtime_call_should_return)(uint32_t);
  void (*runtime_call_cancel_return)(uint32_t);
  void (*runtime_tick)(uint32_t);
  int (*runtime_should_yield)(void);
  uint32_t (*runtime_mem_cycles)(uint32_t, uint32_t, int);
  uint32_t (*runtime_mul_cycles)(uint32_t, int, uint32_t);
  void (*runtime_swi)(uint32_t);
  void (*runtime_irq)(uint32_t);
  uint32_t (*runtime_mrs_cpsr)(void);
  uint32_t (*runtime_mrs_spsr)(void);
  void (*runtime_msr_cpsr)(uint32_t, uint32_t);
  void (*runtime_msr_spsr)(uint32_t, uint32_t);
  uint32_t (*runtime_read_user_reg)(uint32_t);
  void (*runtime_write_user_reg)(uint32_t, uint32_t);
  void (*runtime_exception_return)(uint32_t);
  void (*runtime_restore_cpsr_from_spsr)(void);
  void (*runtime_insn_fp)(void);
  void (*runtime_trace_event)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*runtime_unimplemented_op)(const char*, uint32_t);
  void (**entry_hook)(uint32_t);
  void (*runtime_idle_backedge)(uint32_t);
  bool (*gba_mod_function_entry)(uint32_t, uint32_t, ArmCpuState*);
  uint32_t* trace_enabled;
  RuntimeWaitTable* waits;
  uint32_t (*runtime_exception_return_refill)(uint32_t);
  int (*runtime_prefetch_stall_delta)(int, uint32_t, int);
  uint32_t* resume_pc;
  uint32_t* native_ram_base;
};

}  // extern "C"

static_assert(sizeof(GbaOverlayCallbacks) == 424, "overlay libraries expect a 424-byte table");
static_assert(offsetof(GbaOverlayCallbacks, cpu) == 8);
static_assert(offsetof(GbaOverlayCallbacks, insn_trace) == 16);
static_assert(offsetof(GbaOverlayCallbacks, cycles) == 24);
static_assert(offsetof(GbaOverlayCallbacks, break_pc) == 32);
static_assert(offsetof(GbaOverlayCallbacks, bus_read_u32) == 40);
static_assert(offsetof(GbaOverlayCallbacks, bus_read_u16) == 48);
static_assert(offsetof(GbaOverlayCallbacks, bus_read_u8) == 56);
static_assert(offsetof(GbaOverlayCallbacks, bus_write_u32) == 64);
static_assert(offsetof(GbaOverlayCallbacks, bus_write_u16) == 72);
static_assert(offsetof(GbaOverlayCallbacks, bus_write_u8) == 80);
static_assert(offsetof(GbaOverlayCallbacks, arm_cond_passes) == 88);
static_assert(offsetof(GbaOverlayCallbacks, arm_shift_lsl) == 96);
static_assert(offsetof(GbaOverlayCallbacks, arm_shift_lsr) == 104);
static_assert(offsetof(GbaOverlayCallbacks, arm_shift_asr) == 112);
static_assert(offsetof(GbaOverlayCallbacks, arm_shift_ror) == 120);
static_assert(offsetof(GbaOverlayCallbacks, arm_set_nz) == 128);
static_assert(offsetof(GbaOverlayCallbacks, arm_set_nzc_logic) == 136);
static_assert(offsetof(GbaOverlayCallbacks, arm_set_nzcv_add) == 144);
static_assert(offsetof(GbaOverlayCallbacks, arm_set_nzcv_adc) == 152);
static_assert(offsetof(GbaOverlayCallbacks, arm_set_nzcv_sub) == 160);
static_assert(offsetof(GbaOverlayCallbacks, arm_set_nzcv_sbc) == 168);
static_assert(offsetof(GbaOverlayCallbacks, runtime_dispatch) == 176);
static_assert(offsetof(GbaOverlayCallbacks, runtime_dispatch_with_exchange) == 184);
static_assert(offsetof(GbaOverlayCallbacks, runtime_call_push_return) == 192);
static_assert(offsetof(GbaOverlayCallbacks, runtime_call_should_return) == 200);
static_assert(offsetof(GbaOverlayCallbacks, runtime_call_cancel_return) == 208);
static_assert(offsetof(GbaOverlayCallbacks, runtime_tick) == 216);
static_assert(offsetof(GbaOverlayCallbacks, runtime_should_yield) == 224);
static_assert(offsetof(GbaOverlayCallbacks, runtime_mem_cycles) == 232);
static_assert(offsetof(GbaOverlayCallbacks, runtime_mul_cycles) == 240);
static_assert(offsetof(GbaOverlayCallbacks, runtime_swi) == 248);
static_assert(offsetof(GbaOverlayCallbacks, runtime_irq) == 256);
static_assert(offsetof(GbaOverlayCallbacks, runtime_mrs_cpsr) == 264);
static_assert(offsetof(GbaOverlayCallbacks, runtime_mrs_spsr) == 272);
static_assert(offsetof(GbaOverlayCallbacks, runtime_msr_cpsr) == 280);
static_assert(offsetof(GbaOverlayCallbacks, runtime_msr_spsr) == 288);
static_assert(offsetof(GbaOverlayCallbacks, runtime_read_user_reg) == 296);
static_assert(offsetof(GbaOverlayCallbacks, runtime_write_user_reg) == 304);
static_assert(offsetof(GbaOverlayCallbacks, runtime_exception_return) == 312);
static_assert(offsetof(GbaOverlayCallbacks, runtime_restore_cpsr_from_spsr) == 320);
static_assert(offsetof(GbaOverlayCallbacks, runtime_insn_fp) == 328);
static_assert(offsetof(GbaOverlayCallbacks, runtime_trace_event) == 336);
static_assert(offsetof(GbaOverlayCallbacks, runtime_unimplemented_op) == 344);
static_assert(offsetof(GbaOverlayCallbacks, entry_hook) == 352);
static_assert(offsetof(GbaOverlayCallbacks, runtime_idle_backedge) == 360);
static_assert(offsetof(GbaOverlayCallbacks, gba_mod_function_entry) == 368);
static_assert(offsetof(GbaOverlayCallbacks, trace_enabled) == 376);
static_assert(offsetof(GbaOverlayCallbacks, waits) == 384);
static_assert(offsetof(GbaOverlayCallbacks, runtime_exception_return_refill) == 392);
static_assert(offsetof(GbaOverlayCallbacks, runtime_prefetch_stall_delta) == 400);
static_assert(offsetof(GbaOverlayCallbacks, resume_pc) == 408);
static_assert(offsetof(GbaOverlayCallbacks, native_ram_base) == 416);

namespace korvane {

// The complete source text of the overlay library for the function at `pc`
// (bit 0 clear) in the given instruction set, found in `size` bytes of
// `image` whose first byte lies at guest address `base`. Empty when the
// finder does not produce a function with exactly that entry and mode; then
// `end` is left alone, otherwise the function's exclusive end is stored
// through it (when not null), and its further code ranges outside
// [pc, end) through `blocks` (when not null). The lowering's exceptions
// pass through.
std::string emit_overlay_c(uint32_t pc, bool thumb, const uint8_t* image, uint64_t size, uint32_t base,
                           uint32_t* end, std::vector<FunctionBlock>* blocks = nullptr);

// Fills every slot of `table`: version 7, the runtime's globals and
// functions, the int-returning should-yield adapter, and the calling
// thread's instance of g_runtime_native_ram_base.
void overlay_fill_callbacks(GbaOverlayCallbacks* table);

}  // namespace korvane
