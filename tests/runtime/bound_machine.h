// A real machine (bus with its I/O unit, timers, DMA, serial port and sound
// unit, plus a video unit) bound to the runtime for the length of a test,
// with every state group of the runtime put back to its start value before
// and after.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "exception_fixture.h"
#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "runtime/console.h"
#include "runtime/miss_standin.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_call_return.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_irq.h"
#include "runtime/runtime_miss.h"
#include "runtime/runtime_modes.h"
#include "runtime/runtime_state.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"
#include "support/console_binding.h"

namespace korvane::test {

// A bus whose virtual accessors count the calls that reach them, so a test
// can tell the bridge's direct work-RAM path from the bus.
class CountingBus : public gba::GbaBus {
 public:
  int reads = 0;
  int writes = 0;

  std::uint8_t read8(std::uint32_t address) override {
    ++reads;
    return GbaBus::read8(address);
  }
  std::uint16_t read16(std::uint32_t address) override {
    ++reads;
    return GbaBus::read16(address);
  }
  std::uint32_t read32(std::uint32_t address) override {
    ++reads;
    return GbaBus::read32(address);
  }
  void write8(std::uint32_t address, std::uint8_t value) override {
    ++writes;
    GbaBus::write8(address, value);
  }
  void write16(std::uint32_t address, std::uint16_t value) override {
    ++writes;
    GbaBus::write16(address, value);
  }
  void write32(std::uint32_t address, std::uint32_t value) override {
    ++writes;
    GbaBus::write32(address, value);
  }
};

// Records the writes a bus reports to its observer.
class WriteRecorder : public gba::BusWriteObserver {
 public:
  struct Write {
    std::uint32_t address;
    std::uint8_t width;
    std::uint32_t old_value;
    std::uint32_t new_value;
  };
  std::vector<Write> writes;

  bool on_bus_write(gba::BusWriteRegion, std::uint32_t, std::uint32_t address, std::uint8_t width,
                    std::uint32_t old_value, std::uint32_t new_value) override {
    writes.push_back({address, width, old_value, new_value});
    return false;
  }
};

// Counts what the video unit hands a presentation consumer.
class CountingPresentation : public gba::GbaPpu::PresentationObserver {
 public:
  std::vector<unsigned> lines;
  int frames_ready = 0;

  void scanline(const gba::GbaPpu&, unsigned line, std::uint16_t, const std::uint8_t*, const std::uint8_t*,
                const std::uint8_t*, const std::uint8_t*) override {
    lines.push_back(line);
  }
  void frame_ready() override { ++frames_ready; }
  void restored() override {}
};

// The call-return mirror, the SWI ledger, the interrupt depths and counters,
// the IRQ and SWI logs and the hooks of the exception paths, as at start-up.
inline void reset_exception_state() {
  runtime_init(nullptr);
  g_runtime_call_return_evictions = 0;
  g_irq_nest_depth = 0;
  g_irq_iret_depth = 0;
  g_runtime_irq_entries = 0;
  g_runtime_irq_max_depth = 0;
  g_bios_hle_hook = nullptr;
  g_force_interp = 0;
  g_runtime_force_interp_step_active = 0;
  korvane::runtime_set_resumable_context(nullptr);
  korvane::runtime_logs_reset_for_tests();
  korvane::miss_standin_clear();
}

// Every state group of the runtime at its start value (runtime_state.h), no
// machine bound, an empty register file and no tracing, and the exception
// state above.
inline void reset_runtime_globals() {
  korvane::runtime_unbind();
  korvane::runtime_reset_state();
  g_runtime_trace_enabled = 0;
  g_cpu = ArmCpuState{};
  reset_exception_state();
}

// The position of the video unit in cycles since the frame began.
inline std::uint64_t ppu_position(const gba::GbaPpu& ppu) {
  return std::uint64_t{ppu.line} * gba::GbaPpu::kCyclesPerLine + ppu.dot * gba::GbaPpu::kCyclesPerDot +
         ppu.cycle_remainder;
}

class BoundMachine {
 public:
  // The cartridge: 512 bytes, each its offset's low byte, so the GPIO window
  // [0xC0, 0xCC) holds 0xC0..0xCB.
  std::vector<std::uint8_t> rom;
  std::unique_ptr<Console> console = std::make_unique<Console>(std::make_unique<CountingBus>());
  gba::Machine* machine = &console->machine();
  CountingBus* bus = static_cast<CountingBus*>(&machine->bus);
  gba::GbaPpu* ppu = &machine->ppu;

  explicit BoundMachine(bool bind = true) : rom(0x200) {
    reset_runtime_globals();
    for (std::size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<std::uint8_t>(i);
    machine->load_cartridge(rom.data(), rom.size());
    // System mode, as the game runs.
    g_cpu.cpsr = 0x1F;
    if (bind) this->bind();
  }
  ~BoundMachine() { reset_runtime_globals(); }
  BoundMachine(const BoundMachine&) = delete;
  BoundMachine& operator=(const BoundMachine&) = delete;

  void bind() { bind_keeping_globals(*console); }

  gba::GbaIo& io() { return bus->io; }

  // The game's side of interrupts: the handler the BIOS vector calls (the
  // fixture's, which acknowledges what it takes) and an IRQ stack.
  void install_irq_handler(std::uint32_t handler = kIrqHandler) {
    bus->write32(kIrqHandlerPointer, handler);
    g_cpu.r13_bank[2] = kIrqStackTop;
  }
};

// Every interrupt entry since the last reset, oldest first.
inline std::vector<RuntimeIrqLogEntry> irq_log() {
  std::vector<RuntimeIrqLogEntry> out(runtime_irq_log_count());
  out.resize(runtime_irq_log_copy_recent(out.data(), static_cast<std::uint32_t>(out.size())));
  return out;
}

}  // namespace korvane::test
