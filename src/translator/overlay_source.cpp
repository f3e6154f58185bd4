#include "translator/overlay_source.h"

#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_call_return.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_idle.h"
#include "runtime/runtime_irq.h"
#include "runtime/runtime_miss.h"
#include "runtime/runtime_modes.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/function_entry_plugins.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"
#include "translator/function_emitter.h"
#include "translator/function_finder.h"

extern "C" int ovl_should_yield(void) { return runtime_should_yield() ? 1 : 0; }

namespace korvane {

namespace {

// The finder may trace far beyond the seed (everything it reaches by calls);
// only the function at the entry is emitted.
constexpr uint64_t kOverlayFinderBudget = 256;

}  // namespace

std::string emit_overlay_c(uint32_t pc, bool thumb, const uint8_t* image, uint64_t size, uint32_t base,
                           uint32_t* end, std::vector<FunctionBlock>* blocks) {
  const CpuMode mode = thumb ? CpuMode::Thumb : CpuMode::Arm;
  FunctionFinder finder(image, size, base);
  FunctionSeed seed;
  seed.address = pc;
  seed.mode = mode;
  finder.add_seed(seed);
  finder.run(kOverlayFinderBudget);

  const Function* found = nullptr;
  for (const Function& f : finder.functions()) {
    if (f.entry == pc && f.mode == mode) {
      found = &f;
      break;
    }
  }
  if (!found) return {};
  if (end) *end = found->end;
  if (blocks) *blocks = found->blocks;

  // Only this function is hooked, and no other function has a name: every
  // call and every transfer out goes through runtime dispatch.
  const std::unordered_map<uint64_t, std::string> no_names;
  const std::unordered_set<uint64_t> hooked = {function_key(pc, mode)};
  const std::string body =
      emit_function_body_str(*found, image, size, base, no_names, nullptr, &hooked, false, false, false);

  std::string text;
  text += "// AUTO-GENERATED Stage-2 self-heal overlay. Do not edit.\n";
  char line[160];
  std::snprintf(line, sizeof line, "// function 0x%08X mode=%s end=0x%08X", pc, thumb ? "thumb" : "arm",
                found->end);
  text += line;
  text += "\n";
  text +=
      "#include \"overlay_runtime_arm\"\n"
      "\n"
      "#ifdef _WIN32\n"
      "#define OVL_DLLEXPORT __declspec(dllexport)\n"
      "#else\n"
      "#define OVL_DLLEXPORT __attribute__((visibility(\"default\")))\n"
      "#endif\n"
      "#ifdef __cplusplus\n"
      "#define OVL_EXPORT extern \"C\" OVL_DLLEXPORT\n"
      "#else\n"
      "#define OVL_EXPORT OVL_DLLEXPORT\n"
      "#endif\n"
      "\n"
      "const GbaOverlayCallbacks* g_ovl = 0;\n";
  appendf(text, "OVL_EXPORT uint32_t overlay_abi(void) { return %uu; }\n", kOverlayAbiVersion);
  text +=
      "OVL_EXPORT void overlay_init(const GbaOverlayCallbacks* cb) { g_ovl = cb; }\n"
      "\n";
  appendf(text, "OVL_EXPORT void func_%08X(void) {\n", pc);
  text += body;
  text += "}\n";
  return text;
}

void overlay_fill_callbacks(GbaOverlayCallbacks* t) {
  *t = GbaOverlayCallbacks{};
  t->version = kOverlayAbiVersion;
  t->reserved = 0;
  t->cpu = &g_cpu;
  t->insn_trace = &g_runtime_insn_trace;
  t->cycles = &g_runtime_cycles;
  t->break_pc = &g_runtime_break_pc;
  t->bus_read_u32 = bus_read_u32;
  t->bus_read_u16 = bus_read_u16;
  t->bus_read_u8 = bus_read_u8;
  t->bus_write_u32 = bus_write_u32;
  t->bus_write_u16 = bus_write_u16;
  t->bus_write_u8 = bus_write_u8;
  t->arm_cond_passes = arm_cond_passes;
  t->arm_shift_lsl = arm_shift_lsl;
  t->arm_shift_lsr = arm_shift_lsr;
  t->arm_shift_asr = arm_shift_asr;
  t->arm_shift_ror = arm_shift_ror;
  t->arm_set_nz = arm_set_nz;
  t->arm_set_nzc_logic = arm_set_nzc_logic;
  t->arm_set_nzcv_add = arm_set_nzcv_add;
  t->arm_set_nzcv_adc = arm_set_nzcv_adc;
  t->arm_set_nzcv_sub = arm_set_nzcv_sub;
  t->arm_set_nzcv_sbc = arm_set_nzcv_sbc;
  t->runtime_dispatch = runtime_dispatch;
  t->runtime_dispatch_with_exchange = runtime_dispatch_with_exchange;
  t->runtime_call_push_return = runtime_call_push_return;
  t->runtime_call_should_return = runtime_call_should_return;
  t->runtime_call_cancel_return = runtime_call_cancel_return;
  t->runtime_tick = runtime_tick;
  t->runtime_should_yield = ovl_should_yield;
  t->runtime_mem_cycles = runtime_mem_cycles;
  t->runtime_mul_cycles = runtime_mul_cycles;
  t->runtime_swi = runtime_swi;
  t->runtime_irq = runtime_irq;
  t->runtime_mrs_cpsr = runtime_mrs_cpsr;
  t->runtime_mrs_spsr = runtime_mrs_spsr;
  t->runtime_msr_cpsr = runtime_msr_cpsr;
  t->runtime_msr_spsr = runtime_msr_spsr;
  t->runtime_read_user_reg = runtime_read_user_reg;
  t->runtime_write_user_reg = runtime_write_user_reg;
  t->runtime_exception_return = runtime_exception_return;
  t->runtime_restore_cpsr_from_spsr = runtime_restore_cpsr_from_spsr;
  t->runtime_insn_fp = runtime_insn_fp;
  t->runtime_trace_event = runtime_trace_event;
  t->runtime_unimplemented_op = runtime_unimplemented_op;
  t->entry_hook = &g_runtime_fn_entry_hook;
  t->runtime_idle_backedge = runtime_idle_backedge;
  t->gba_mod_function_entry = gba_mod_function_entry;
  t->trace_enabled = &g_runtime_trace_enabled;
  t->waits = &g_runtime_waits;
  t->runtime_exception_return_refill = runtime_exception_return_refill;
  t->runtime_prefetch_stall_delta = runtime_prefetch_stall_delta;
  t->resume_pc = &g_runtime_resume_pc;
  t->native_ram_base = &g_runtime_native_ram_base;
}

}  // namespace korvane
