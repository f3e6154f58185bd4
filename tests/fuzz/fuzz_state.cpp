// libFuzzer harness for the save-state loader. One machine (with 32 KiB of
// SRAM, as the demo cartridge has) is loaded from each input. A refused load
// must leave the machine and the runtime exactly as they were; an accepted
// one must save back to bytes that load and save again to the same bytes.
// After every input the machine goes back to its start state.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gba/cartridge/gba_save.h"
#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "persist/snapshot.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime_iface/runtime_iface.h"

namespace {

struct FuzzedMachine {
  korvane::Console console;
  gba::Machine& machine = console.machine();
  gba::GbaBus& bus = machine.bus;
  gba::GbaPpu& ppu = machine.ppu;
  korvane::debug::SnapshotContext ctx;
  std::vector<std::uint8_t> start;

  FuzzedMachine() {
    bus.save.configure_sram(32768);
    // On emulated time, the clock reads the same in two saves made
    // moments apart.
    bus.rtc.set_emulated_clock(0, 0);
    korvane::runtime_bind(console);
    runtime_init(&bus);
    g_cpu.cpsr = 0x1F;
    g_cpu.R[15] = 0x08000000;
    ctx.bus = &bus;
    ctx.ppu = &ppu;
    std::string error;
    if (!korvane::debug::save_state_bytes(&start, ctx, &error)) std::abort();
  }

  std::vector<std::uint8_t> save() {
    std::vector<std::uint8_t> out;
    std::string error;
    if (!korvane::debug::save_state_bytes(&out, ctx, &error)) std::abort();
    return out;
  }
};

// Stops with the first offset at which two saves differ, so a report says
// which section broke.
void expect_same(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, const char* what) {
  if (a == b) return;
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  std::fprintf(stderr, "fuzz_state: %s: saves differ at offset %zu (sizes %zu and %zu)\n", what, at, a.size(),
               b.size());
  std::abort();
}

FuzzedMachine& machine() {
  static FuzzedMachine* m = new FuzzedMachine();
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedMachine& m = machine();
  const std::vector<std::uint8_t> before = m.save();
  std::string error;
  if (!korvane::debug::load_state_bytes(data, size, m.ctx, &error)) {
    // Transactional: nothing of a refused state may have been applied.
    expect_same(before, m.save(), "refused load changed the machine");
    if (error.rfind("snapshot: ", 0) != 0) std::abort();
    return 0;
  }
  const std::vector<std::uint8_t> first = m.save();
  if (!korvane::debug::load_state_bytes(first.data(), first.size(), m.ctx, &error)) std::abort();
  expect_same(first, m.save(), "save, load, save");
  if (!korvane::debug::load_state_bytes(m.start.data(), m.start.size(), m.ctx, &error)) std::abort();
  return 0;
}
