// cpu_flag_ops: calls per second of the exported helpers overlays call for
// nearly every instruction (condition test, flag updates, barrel shifter),
// of the inline forms translated code uses instead, and of the checks that sit in every instruction while the
// recorders and plugins are off. Prints figures only.
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
#include "runtime_iface/function_entry_plugins.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

namespace {

constexpr uint32_t kCalls = 20'000'000;
volatile uint32_t g_sink;

template <typename Body>
void measure(const char* name, Body body) {
  uint32_t acc = 0;
  const uint64_t start = korvane::platform::monotonic_ns();
  for (uint32_t i = 0; i < kCalls; ++i) acc += body(i);
  const uint64_t elapsed = korvane::platform::monotonic_ns() - start;
  g_sink = acc;
  const double seconds = static_cast<double>(elapsed) / 1e9;
  std::printf("%-34s %8.1f M calls/s  (%.2f ns/call)\n", name, kCalls / seconds / 1e6,
              static_cast<double>(elapsed) / kCalls);
}

}  // namespace

int main() {
  g_runtime_trace_enabled = 0;
  g_runtime_insn_trace = 0;
  std::printf("cpu_flag_ops: %u calls each\n", kCalls);

  measure("arm_cond_passes", [](uint32_t i) {
    g_cpu.cpsr = i << 28;
    return static_cast<uint32_t>(arm_cond_passes(i));
  });
  measure("arm_set_nz", [](uint32_t i) { return arm_set_nz(i * 0x9E3779B9u); });
  measure("arm_set_nzc_logic", [](uint32_t i) { return arm_set_nzc_logic(i * 0x9E3779B9u, i & 1); });
  measure("arm_set_nzcv_add", [](uint32_t i) { return arm_set_nzcv_add(i, ~i, i + ~i); });
  measure("arm_set_nzcv_adc", [](uint32_t i) { return arm_set_nzcv_adc(i, ~i, i & 1, i + ~i + (i & 1)); });
  measure("arm_set_nzcv_sub", [](uint32_t i) { return arm_set_nzcv_sub(i, 0x80000000u, i - 0x80000000u); });
  measure("arm_set_nzcv_sbc", [](uint32_t i) { return arm_set_nzcv_sbc(i, 7, i & 1, i - 7 - !(i & 1)); });
  measure("arm_shift_lsl", [](uint32_t i) { return arm_shift_lsl(i, i & 63, 1); });
  measure("arm_shift_lsr", [](uint32_t i) { return arm_shift_lsr(i, i & 63, 1); });
  measure("arm_shift_asr", [](uint32_t i) { return arm_shift_asr(i, i & 63, 1); });
  measure("arm_shift_ror", [](uint32_t i) { return arm_shift_ror(i, i & 63, 1); });
  // The inline forms lowered text names instead, for comparison.
  measure("arm_cond_passes_inline", [](uint32_t i) {
    g_cpu.cpsr = i << 28;
    return static_cast<uint32_t>(arm_cond_passes_inline(i));
  });
  measure("arm_set_nzc_logic_inline",
          [](uint32_t i) { return arm_set_nzc_logic_inline(i * 0x9E3779B9u, i & 1); });
  measure("arm_set_nzcv_add_inline", [](uint32_t i) { return arm_set_nzcv_add_inline(i, ~i, i + ~i); });
  measure("arm_set_nzcv_sub_inline",
          [](uint32_t i) { return arm_set_nzcv_sub_inline(i, 0x80000000u, i - 0x80000000u); });
  measure("runtime_trace_event (off)", [](uint32_t i) {
    runtime_trace_event(korvane::kTraceMemWrite, i, i, i, 4);
    return 0u;
  });
  measure("fingerprint check (off)", [](uint32_t) {
    // As translated code emits it: the flag is tested inline.
    if (g_runtime_insn_trace) runtime_insn_fp();
    return 0u;
  });
  measure("gba_mod_function_entry (none on)", [](uint32_t i) {
    return static_cast<uint32_t>(gba_mod_function_entry(0x08000000u + (i & 0xFFFCu), 1, &g_cpu));
  });
  return 0;
}
