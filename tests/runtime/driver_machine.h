// The machine a test driver runs a cartridge on: the stand-in BIOS, the
// cartridge and a video unit on one bus, bound to the runtime as at
// start-up. One per process, in static storage, since the runtime keeps
// pointers to it until the process ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gba/machine.h"
#include "gba/memory/gba_bios.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "runtime/console.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"
#include "support/console_binding.h"

namespace korvane::test {

struct DriverMachine {
  std::vector<uint8_t> rom;
  gba::GbaBios bios;
  Console console;
  gba::Machine& machine = console.machine();
  gba::GbaBus& bus = machine.bus;
  gba::GbaPpu& ppu = machine.ppu;
};

// Loads the cartridge at `rom_path` and the stand-in BIOS and binds them.
// On failure prints "<tool>: <why>" and returns null.
inline DriverMachine* bind_driver_machine(const char* tool, const std::string& rom_path) {
  static DriverMachine machine;
  std::ifstream in(rom_path, std::ios::binary);
  if (in) machine.rom.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (machine.rom.empty()) {
    std::fprintf(stderr, "%s: cannot read %s\n", tool, rom_path.c_str());
    return nullptr;
  }
  std::string error;
  if (!machine.bios.load_from_file(std::string(KORVANE_FIXTURES_DIR) + "/bios.bin", "", &error)) {
    std::fprintf(stderr, "%s: %s\n", tool, error.c_str());
    return nullptr;
  }
  gba::GbaBus& bus = machine.bus;
  bus.bios = &machine.bios;
  machine.machine.load_cartridge(machine.rom.data(), machine.rom.size());
  bind_keeping_globals(machine.console);
  runtime_init(&bus);
  runtime_trace_reset();
  return &machine;
}

}  // namespace korvane::test
