// dispatch: dispatches per second through a small hot set of static rows,
// through static lookups scattered over a table the size of the game's
// (80,325 rows), through RAM-code template hits, and through static rows in
// IWRAM of a program without templates, with a machine bound
// the way a run binds it. Prints figures only.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "gba/memory/gba_bus.h"
#include "platform/platform.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_dispatch.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

namespace {

constexpr uint32_t kDispatches = 10'000'000;
constexpr uint32_t kTableRows = 80'325;
constexpr uint32_t kRomBase = 0x08000000;
constexpr uint32_t kEwramBase = 0x02000000;
constexpr uint32_t kIwramBase = 0x03000000;
constexpr uint32_t kTemplates = 64;
constexpr uint32_t kTemplateHalfwords = 8;

uint64_t g_runs = 0;
void translated_function() { ++g_runs; }

// Wall time, and the process's processor time beside it: on a shared,
// loaded machine the wall figure also counts the time the bench waited for
// a processor, the processor figure only the time it ran.
void measure(const char* name, const std::vector<uint32_t>& targets) {
  g_runs = 0;
  uint64_t done = 0;
  const uint64_t start = korvane::platform::monotonic_ns();
  const std::clock_t cpu_start = std::clock();
  while (done < kDispatches) {
    for (uint32_t target : targets) runtime_dispatch(target);
    done += targets.size();
  }
  const std::clock_t cpu_elapsed = std::clock() - cpu_start;
  const uint64_t elapsed = korvane::platform::monotonic_ns() - start;
  const double seconds = static_cast<double>(elapsed) / 1e9;
  const double cpu_ns = static_cast<double>(cpu_elapsed) * 1e9 / CLOCKS_PER_SEC;
  std::printf("%-28s %8.1f M dispatches/s  (%.2f ns/dispatch, %.2f ns processor time)%s\n", name,
              done / seconds / 1e6, static_cast<double>(elapsed) / done, cpu_ns / done,
              g_runs == done ? "" : "  [some missed]");
}

}  // namespace

int main() {
  g_runtime_trace_enabled = 0;
  g_cpu.cpsr = 1u << 5;  // Thumb, like most of the game's code

  // A game-sized Thumb table, one row per halfword, mostly interior rows.
  std::vector<DispatchEntry> table(kTableRows);
  for (uint32_t i = 0; i < kTableRows; ++i)
    table[i] = DispatchEntry{kRomBase + 2 * i, 1, static_cast<uint8_t>(i % 9 != 0), translated_function};

  // Templates of eight distinct Thumb halfwords each, copied into EWRAM.
  std::vector<uint8_t> bytes(kTemplates * kTemplateHalfwords * 2);
  std::vector<RuntimeNativeRamTemplate> templates(kTemplates);
  std::vector<RuntimeNativeRamEntry> index;
  for (uint32_t t = 0; t < kTemplates; ++t) {
    for (uint32_t h = 0; h < kTemplateHalfwords; ++h) {
      const uint32_t insn = 0x2000 + t * kTemplateHalfwords + h;
      const uint32_t at = (t * kTemplateHalfwords + h) * 2;
      bytes[at] = static_cast<uint8_t>(insn);
      bytes[at + 1] = static_cast<uint8_t>(insn >> 8);
      index.push_back({(uint64_t{insn} << 1) | 1, t, h * 2});
    }
    templates[t] = {
        &bytes[t * kTemplateHalfwords * 2], kTemplateHalfwords * 2, 1, translated_function, nullptr, nullptr};
  }
  auto console = std::make_unique<korvane::Console>();
  gba::GbaBus* bus = &console->bus();
  for (uint32_t t = 0; t < kTemplates; ++t)
    for (uint32_t i = 0; i < kTemplateHalfwords * 2; ++i) bus->ewram[t * 64 + i] = templates[t].bytes[i];
  korvane::runtime_bind(*console);

  const RuntimeNativeProgram program{table.data(), kTableRows,   templates.data(),
                                     kTemplates,   index.data(), static_cast<uint32_t>(index.size())};
  runtime_select_native_program(&program);

  std::printf("dispatch: %u dispatches each\n", kDispatches);

  std::vector<uint32_t> hot;  // 1,024 rows with distinct cache slots
  for (uint32_t i = 0; i < 1024; ++i) hot.push_back(kRomBase + 2 * i);
  measure("static, cache hits", hot);

  std::vector<uint32_t> scattered;  // every row, in an order that defeats the cache
  for (uint32_t i = 0; i < kTableRows; ++i) scattered.push_back(kRomBase + 2 * ((i * 7919u) % kTableRows));
  measure("static, uncached lookups", scattered);

  std::vector<uint32_t> ram;  // entry and one interior address of every template copy
  for (uint32_t t = 0; t < kTemplates; ++t) {
    ram.push_back(kEwramBase + t * 64);
    ram.push_back(kEwramBase + t * 64 + 6);
  }
  measure("template hits", ram);

  // A program without templates whose RAM copies are translated at fixed
  // addresses, as the CPU benchmark's IWRAM loops are: static rows in IWRAM.
  std::vector<DispatchEntry> iwram_table(1024);
  for (uint32_t i = 0; i < 1024; ++i)
    iwram_table[i] =
        DispatchEntry{kIwramBase + 2 * i, 1, static_cast<uint8_t>(i % 9 != 0), translated_function};
  const RuntimeNativeProgram fixed_ram{iwram_table.data(), 1024, nullptr, 0, nullptr, 0};
  runtime_select_native_program(&fixed_ram);
  std::vector<uint32_t> iwram_hot;
  for (uint32_t i = 0; i < 1024; ++i) iwram_hot.push_back(kIwramBase + 2 * i);
  measure("static IWRAM rows, no templates", iwram_hot);

  runtime_select_native_program(nullptr);
  korvane::runtime_unbind();
  return 0;
}
