// libFuzzer harness for the device-state reader, which reads the bytes a peer
// sends for one machine of a multiplayer session. The bytes go to machines
// set up as a session sets them up (the emulated clock, a small cartridge)
// with SRAM, Flash and EEPROM in turn.
//
// An accepted state must save, and those bytes must load again and save to
// the same bytes; the machine must then finish one frame of advance (a hang
// there is the time-out libFuzzer reports).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "gba/link/simulation_state_codec.h"
#include "gba/machine.h"

namespace {

constexpr std::uint64_t kFrameCycles = 280896;

const std::vector<std::uint8_t>& cartridge() {
  static const std::vector<std::uint8_t> rom(0x4000, 0);
  return rom;
}

// The machines outlive every input: building one costs its memories.
gba::Machine& machine(int kind) {
  static std::unique_ptr<gba::Machine> machines[3];
  if (!machines[kind]) {
    auto m = std::make_unique<gba::Machine>();
    m->load_cartridge(cartridge().data(), cartridge().size());
    m->bus.rtc.set_emulated_clock(0, 0);
    if (kind == 0) m->bus.save.configure_sram(0x8000);
    if (kind == 1) m->bus.save.configure_flash(0x20000);
    if (kind == 2) m->bus.save.configure_eeprom(8192);
    machines[kind] = std::move(m);
  }
  return *machines[kind];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (int kind = 0; kind < 3; ++kind) {
    gba::Machine& m = machine(kind);
    if (!gba::load_device_state(m.bus, m.ppu, bytes)) continue;
    const std::vector<std::uint8_t> saved = gba::save_device_state(m.bus, m.ppu);
    if (!gba::load_device_state(m.bus, m.ppu, saved)) std::abort();
    if (gba::save_device_state(m.bus, m.ppu) != saved) std::abort();
    if (!m.schedule_matches_devices()) std::abort();
    m.advance(kFrameCycles);
  }
  return 0;
}
