// The images every console bus reads from without owning them: the BIOS and
// the cartridge. The machine's bus builds on this; the fields sit at the base
// so their place in the object never moves.
#pragma once

#include <cstdint>

#include "armv4t/bus.h"

namespace gba {

struct GbaBios;

class MemoryBus : public armv4t::Bus {
 public:
  // Not owned; null until the owner sets it.
  const GbaBios* bios = nullptr;
  // Not owned; null until set_rom.
  const std::uint8_t* rom = nullptr;
  std::uint64_t rom_size = 0;
};

}  // namespace gba
