// The reference interpreter's bus for guest code run outside translated
// code: data accesses take the translated code's guest-memory helpers, and
// through them the entry points with their
// bookkeeping (device catch-up before I/O, horizon resynchronisation after
// I/O writes, read overrides, memory trace, the idle disturbance epoch);
// timing questions are answered from the machine's wait table, as the
// machine's bus answers them, without going through its virtual operations,
// and the fetch waits are read from that table by the interpreter itself.
#pragma once

#include "armv4t/bus.h"
#include "gba/gba_bus.h"
#include "gba/wait_states.h"
#include "runtime/runtime_bus_bridge.h"

namespace korvane {

class ForceInterpBus final : public armv4t::Bus {
 public:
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
  gba::GbaBus* inner;
};

}  // namespace korvane
