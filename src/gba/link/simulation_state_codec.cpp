#include "gba/link/simulation_state_codec.h"

#include "gba/machine.h"

namespace gba {

void append_device_state(SimulationArchive<false>& archive, const GbaBus& bus, const GbaPpu& ppu) {
  SimulationStateCodec::visit(archive, bus, ppu);
}

std::vector<std::uint8_t> save_device_state(const GbaBus& bus, const GbaPpu& ppu) {
  SimulationArchive<false> archive;
  append_device_state(archive, bus, ppu);
  return std::move(archive.output);
}

bool load_device_state(GbaBus& bus, GbaPpu& ppu, std::span<const std::uint8_t> bytes) {
  SimulationArchive<true> archive(bytes);
  try {
    SimulationStateCodec::visit(archive, bus, ppu);
  } catch (const std::invalid_argument&) {
    // The caller reports its own message for a refused state.
    return false;
  }
  if (archive.position != bytes.size()) return false;
  bus.refresh_waitstates();
  // The machine's schedule was made for the devices it had before.
  if (bus.machine != nullptr) bus.machine->reschedule_all();
  return true;
}

}  // namespace gba
