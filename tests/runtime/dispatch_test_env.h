// Shared set-up of the dispatch tests: guest code memory behind a code view,
// the reset of every piece of dispatch state, and readers of what ran.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dispatch_fixture.h"
#include "overlay_test_table.h"
#include "runtime/miss_standin.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_dispatch.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

namespace korvane::test {

inline constexpr uint32_t kFlagT = 1u << 5;

// Guest code memory: EWRAM, IWRAM (both mirrored through their region, as on
// the console) and a 4 KiB window of paged cartridge ROM at 0x08100000.
struct CodeMemory {
  static constexpr uint32_t kRomWindow = 0x08100000;
  uint8_t ewram[0x40000];
  uint8_t iwram[0x8000];
  uint8_t rom[0x1000];
};
inline CodeMemory g_memory;
inline uint32_t g_view_calls = 0;

inline uint8_t* memory_at(uint32_t address, uint32_t length) {
  uint8_t* base = nullptr;
  uint64_t size = 0;
  uint64_t offset = 0;
  switch (address >> 24) {
    case 2:
      base = g_memory.ewram, size = sizeof g_memory.ewram, offset = address & 0x3FFFF;
      break;
    case 3:
      base = g_memory.iwram, size = sizeof g_memory.iwram, offset = address & 0x7FFF;
      break;
    default:
      if (address < CodeMemory::kRomWindow) return nullptr;
      base = g_memory.rom, size = sizeof g_memory.rom, offset = address - CodeMemory::kRomWindow;
      break;
  }
  return offset + length <= size ? base + offset : nullptr;
}

inline const uint8_t* code_view(uint32_t address, uint32_t length) {
  ++g_view_calls;
  return memory_at(address, length);
}

// The code view as the bus bridge installs it, with or without the direct
// RAM pointers that let template matching skip the view.
inline void install_code_view(bool direct) {
  g_runtime_ram_code_view = code_view;
  g_runtime_ram_code_ram[0] = direct ? g_memory.ewram : nullptr;
  g_runtime_ram_code_ram[1] = direct ? g_memory.iwram : nullptr;
  g_runtime_ram_code_ram_view = direct ? code_view : nullptr;
}

inline void place(uint32_t address, const uint8_t* bytes, uint32_t length) {
  uint8_t* where = memory_at(address, length);
  ASSERT_NE(where, nullptr) << std::hex << address;
  std::memcpy(where, bytes, length);
}

inline void place(uint32_t address, const RuntimeNativeRamTemplate& t) { place(address, t.bytes, t.length); }

inline void set_thumb(bool thumb) { g_cpu.cpsr = thumb ? (g_cpu.cpsr | kFlagT) : (g_cpu.cpsr & ~kFlagT); }

inline std::vector<MissStandinCall> calls_of(MissStandinCall::Kind kind) {
  std::vector<MissStandinCall> out;
  for (const MissStandinCall& c : miss_standin_calls())
    if (c.kind == kind) out.push_back(c);
  return out;
}

inline std::vector<RuntimeTraceEntry> trace_events() {
  std::vector<RuntimeTraceEntry> events(kTraceRingSize);
  events.resize(runtime_trace_copy_recent(events.data(), kTraceRingSize));
  return events;
}

inline void start_trace() {
  runtime_trace_reset();
  g_runtime_trace_enabled = 1;
}

// Everything dispatch reads, back to the state of a program at start-up,
// except the registered templates (so a test can see what the static
// initialiser registered); `reregister` puts those back too.
inline void reset_dispatch_state(bool reregister) {
  g_cpu = ArmCpuState{};
  g_runtime_resume_pc = 0;
  g_runtime_native_ram_base = 0;
  g_runtime_tail_arg = 0;
  g_runtime_ram_code_view = nullptr;
  g_runtime_ram_code_ram[0] = g_runtime_ram_code_ram[1] = nullptr;
  g_runtime_ram_code_ram_view = nullptr;
  korvane::g_runtime_hooks = {};
  runtime_set_resumable_context(nullptr);
  runtime_trace_reset();
  g_runtime_trace_enabled = 0;
  if (reregister) register_fixture_templates();
  runtime_select_native_program(nullptr);
  host_runs().clear();
  miss_standin_clear();
  overlay_reset_for_tests();
  std::memset(&g_memory, 0, sizeof g_memory);
  g_view_calls = 0;
}

class DispatchFixture : public testing::Test {
 protected:
  void SetUp() override { reset_dispatch_state(false); }
  void TearDown() override { reset_dispatch_state(true); }
};

}  // namespace korvane::test
