#include "gba/gba_save.h"

namespace gba {

// SRAM repeats through the whole save window. The array's own length bounds
// the access, so no size field can send it outside.
std::uint8_t GbaSave::sram_read(std::uint32_t offset) const {
  if (!sram_enabled || sram.empty()) return 0xFF;
  return sram[offset % sram.size()];
}

void GbaSave::sram_write(std::uint32_t offset, std::uint8_t value) {
  if (!sram_enabled || sram.empty()) return;
  std::uint8_t& cell = sram[offset % sram.size()];
  if (cell == value) return;
  cell = value;
  dirty = true;
  ++change_count;
}

// The Flash command protocol and the EEPROM request protocol come with the
// save backends; until then both answer like an absent chip.
std::uint8_t GbaSave::flash_read(std::uint32_t offset) {
  (void)offset;
  return 0xFF;
}

void GbaSave::flash_write(std::uint32_t offset, std::uint8_t value) {
  (void)offset;
  (void)value;
}

void GbaSave::eeprom_write_bit(std::uint16_t value) { (void)value; }

std::uint16_t GbaSave::eeprom_read_bit() { return 1; }

// An absent EEPROM has no size to settle.
bool GbaSave::eeprom_observe_request_length(std::uint32_t units) {
  (void)units;
  return false;
}

}  // namespace gba
