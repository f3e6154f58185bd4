#include "runtime_iface/function_entry_plugins.h"

#include <atomic>
#include <cstring>

namespace {

constexpr uint32_t kMaxPlugins = 32;

struct PluginRecord {
  const char* name;
  uint32_t pc;
  uint32_t thumb;
  std::atomic<uint32_t> enabled;
  GbaModFunctionEntryFn function;
};

PluginRecord g_plugins[kMaxPlugins];
uint32_t g_plugin_count = 0;
std::atomic<uint32_t> g_active_count{0};
std::atomic<uint64_t> g_hits{0};

}  // namespace

extern "C" {

int gba_mod_register_function_entry_plugin(const char* name, uint32_t pc, uint32_t thumb,
                                           GbaModFunctionEntryFn function) {
  if (!name || name[0] == '\0' || !function || thumb > 1) return 0;
  const uint32_t align_mask = thumb ? 1u : 3u;
  if (pc & align_mask) return 0;
  for (uint32_t i = 0; i < g_plugin_count; ++i) {
    const PluginRecord& r = g_plugins[i];
    if (r.pc == pc && r.thumb == thumb && r.function == function && std::strcmp(r.name, name) == 0) return 1;
  }
  if (g_plugin_count == kMaxPlugins) return 0;
  PluginRecord& r = g_plugins[g_plugin_count];
  r.name = name;
  r.pc = pc;
  r.thumb = thumb;
  r.enabled.store(0, std::memory_order_relaxed);
  r.function = function;
  ++g_plugin_count;
  return 1;
}

bool gba_mod_set_function_hook_enabled(const char* name, int enabled) {
  if (!name) return false;
  const uint32_t value = enabled ? 1u : 0u;
  bool found = false;
  for (uint32_t i = 0; i < g_plugin_count; ++i) {
    PluginRecord& r = g_plugins[i];
    if (std::strcmp(r.name, name) != 0) continue;
    found = true;
    const uint32_t was = r.enabled.exchange(value, std::memory_order_acq_rel);
    if (!was && value) g_active_count.fetch_add(1, std::memory_order_acq_rel);
    if (was && !value) g_active_count.fetch_sub(1, std::memory_order_acq_rel);
  }
  return found;
}

uint32_t gba_mod_disable_all_function_hooks(void) {
  for (uint32_t i = 0; i < g_plugin_count; ++i) g_plugins[i].enabled.store(0, std::memory_order_release);
  g_active_count.store(0, std::memory_order_release);
  return g_plugin_count;
}

bool gba_mod_function_hook_enabled(const char* name) {
  if (!name) return false;
  for (uint32_t i = 0; i < g_plugin_count; ++i) {
    const PluginRecord& r = g_plugins[i];
    if (r.enabled.load(std::memory_order_acquire) && std::strcmp(r.name, name) == 0) return true;
  }
  return false;
}

uint64_t gba_mod_function_hook_hits(void) { return g_hits.load(std::memory_order_relaxed); }

bool gba_mod_function_entry(uint32_t pc, uint32_t thumb, ArmCpuState* cpu) {
  // Every call of a replaceable function passes here; with nothing enabled
  // this one load is all it costs.
  if (g_active_count.load(std::memory_order_acquire) == 0 || !cpu) return false;
  const uint32_t p = pc & ~1u;
  const uint32_t t = thumb != 0;
  for (uint32_t i = 0; i < g_plugin_count; ++i) {
    PluginRecord& r = g_plugins[i];
    if (r.pc != p || r.thumb != t || !r.enabled.load(std::memory_order_acquire)) continue;
    const ArmCpuState saved = *cpu;
    if (r.function(p, t, cpu)) {
      g_hits.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    // A plugin that declines must leave no trace in the registers.
    *cpu = saved;
  }
  return false;
}

}  // extern "C"

namespace korvane {

bool function_entry_plugins_any_enabled() { return g_active_count.load(std::memory_order_acquire) != 0; }

void function_entry_plugins_reset_for_tests() {
  for (uint32_t i = 0; i < g_plugin_count; ++i) {
    g_plugins[i].enabled.store(0, std::memory_order_relaxed);
    g_plugins[i].name = nullptr;
    g_plugins[i].function = nullptr;
  }
  g_plugin_count = 0;
  g_active_count.store(0, std::memory_order_relaxed);
  g_hits.store(0, std::memory_order_relaxed);
}

}  // namespace korvane
