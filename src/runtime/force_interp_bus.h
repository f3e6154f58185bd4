// The reference interpreter's bus for guest code run outside translated
// code: data accesses take the translated code's entry points with their
// bookkeeping (device catch-up before I/O, horizon resynchronisation after
// I/O writes, read overrides, memory trace, the idle disturbance epoch);
// timing questions go to the machine's bus.
#pragma once

#include "armv4t/bus.h"
#include "runtime/runtime_bus_bridge.h"

namespace korvane {

class ForceInterpBus final : public armv4t::Bus {
 public:
  explicit ForceInterpBus(armv4t::Bus* inner) : inner(inner) {}
  ~ForceInterpBus() override {}
  uint8_t read8(uint32_t a) override { return static_cast<uint8_t>(bus_read_u8(a)); }
  uint16_t read16(uint32_t a) override { return static_cast<uint16_t>(bus_read_u16(a)); }
  uint32_t read32(uint32_t a) override { return bus_read_u32(a); }
  void write8(uint32_t a, uint8_t v) override { bus_write_u8(a, v); }
  void write16(uint32_t a, uint16_t v) override { bus_write_u16(a, v); }
  void write32(uint32_t a, uint32_t v) override { bus_write_u32(a, v); }
  int access_cycles(uint32_t a, uint8_t size, bool seq) const override {
    return inner->access_cycles(a, size, seq);
  }
  int code_wait(uint32_t pc, bool thumb, bool seq) const override { return inner->code_wait(pc, thumb, seq); }
  int prefetch_stall(int cycles, uint32_t pc, bool thumb) override {
    return inner->prefetch_stall(cycles, pc, thumb);
  }

 private:
  armv4t::Bus* inner;
};

}  // namespace korvane
