// The reference interpreter's bus for guest code run outside translated
// code: data accesses take the translated code's guest-memory helpers, and
// through them the entry points with their
// bookkeeping (device catch-up before I/O, horizon resynchronisation after
// I/O writes, read overrides, memory trace, what the idle elision is told);
// timing questions are answered from the machine's wait table, as the
// machine's bus answers them, without going through its virtual operations,
// and the fetch waits are read from that table by the interpreter itself.
#pragma once

#include "armv4t/bus.h"
#include "gba/memory/gba_bus.h"
#include "gba/memory/wait_states.h"
#include "runtime/runtime_bus_bridge.h"

namespace korvane {

class ForceInterpBus final : public armv4t::Bus {
 public:
  // It is always asked for timing and always has the machine's tables
  // (refresh_waits), so the interpreter reads them without testing.
  static constexpr bool kWaitsFromTables = true;

  explicit ForceInterpBus(gba::GbaBus* inner) : inner(inner) { refresh_waits(); }
  ~ForceInterpBus() override {}
  // Work RAM, video memory and ROM are reached through the bound bus's page
  // table inline, as translated code reaches them; everything else takes
  // the entry points. Both give the same values and bookkeeping.
  uint8_t read8(uint32_t a) override { return static_cast<uint8_t>(mem_read_u8(a)); }
  uint16_t read16(uint32_t a) override { return static_cast<uint16_t>(mem_read_u16(a)); }
  uint32_t read32(uint32_t a) override { return mem_read_u32(a); }
  void write8(uint32_t a, uint8_t v) override { mem_write_u8(a, v); }
  void write16(uint32_t a, uint16_t v) override { mem_write_u16(a, v); }
  void write32(uint32_t a, uint32_t v) override { mem_write_u32(a, v); }
  // Block transfers: the host bytes of the `count` words from the
  // word-aligned `address` when the page table serves every one of those
  // single reads (writes) itself, from one run of host memory; else null,
  // and the caller makes the single accesses. After reading (writing)
  // through the pointer the caller calls words_read (words_written), which
  // leaves what the single accesses would have left.
  const uint8_t* read_words(uint32_t address, uint32_t count) const {
    if (g_runtime_mem.read_pages == nullptr || *g_runtime_mem.read_override != nullptr) return nullptr;
    const RuntimeBusPage& page = g_runtime_mem.read_pages[address >> 24];
    if (page.rom && *g_runtime_mem.rom_read32_override != nullptr) return nullptr;
    return words_in(page, address, count);
  }
  uint8_t* write_words(uint32_t address, uint32_t count) const {
    if (g_runtime_mem.write_pages == nullptr || *g_runtime_mem.write_observer != nullptr) return nullptr;
    return words_in(g_runtime_mem.write_pages[address >> 24], address, count);
  }
  void words_read(uint32_t address, uint32_t count) const {
    mem_note_read(address);
    if ((address >> 24) - 5u < 3u) *g_runtime_mem.disturb_epoch += count - 1;
  }
  // Any number of words written leaves the one flag a single write sets.
  void words_written(uint32_t /*count*/) const { *g_runtime_mem.memory_written = 1; }

  int access_cycles(uint32_t a, uint8_t size, bool seq) const override {
    return gba::waits_access_cycles(*inner->waits, a, size, seq);
  }
  int code_wait(uint32_t pc, bool thumb, bool seq) const override {
    return gba::waits_code(*inner->waits, pc, thumb, seq);
  }
  int prefetch_stall(int cycles, uint32_t pc, bool thumb) override {
    return gba::waits_prefetch_stall(*inner->waits, cycles, pc, thumb);
  }

  // Points the fetch waits at the table the machine's bus uses now. The bus
  // lends its table to the runtime while it is active and takes it back
  // when another machine becomes active, so a caller that keeps this bus
  // across guest code refreshes it before each step.
  void refresh_waits() {
    const RuntimeWaitTable& w = *inner->waits;
    fetch_waits = {w.n16, w.s16, w.n32, w.s32};
    data_waits_from_fetch_tables = true;
    prefetch_enabled = &w.prefetch_enabled;
  }
  // The same, only when the bus has changed tables since.
  void refresh_waits_if_moved() {
    if (prefetch_enabled != &inner->waits->prefetch_enabled) refresh_waits();
  }

 private:
  // The words at address + 4k, k < count, all in `page` (same top byte) at
  // consecutive offsets (no mirror wrap) inside its plain span.
  static uint8_t* words_in(const RuntimeBusPage& page, uint32_t address, uint32_t count) {
    const uint32_t bytes = 4 * count;
    const uint32_t last = address + bytes - 4;
    if ((address & 3) != 0 || (last >> 24) != (address >> 24) ||
        (last & page.mask) != (address & page.mask) + bytes - 4)
      return nullptr;
    const uint32_t offset = (address & page.mask) - page.first;
    if (uint64_t{offset} + bytes > page.span) return nullptr;
    return page.host + offset;
  }

  gba::GbaBus* inner;
};

}  // namespace korvane
