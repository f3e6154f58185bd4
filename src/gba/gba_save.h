// The cartridge's battery-backed save memory: SRAM behind the save window
// [0x0E000000, 0x10000000), Flash behind the same window with its command
// protocol, and a bit-serial EEPROM behind page 0x0D. Each backend has its
// own enable flag; the bus routes save-window and EEPROM-window accesses here.
//
// This version keeps every backend disabled: SRAM and Flash read 0xFF, the
// EEPROM reads 1, and writes change nothing. The fields are already those of
// the finished unit.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace gba {

class GbaSave {
 public:
  static constexpr std::uint64_t kEepromCapacity = 8192;

  bool sram_enabled = false;
  std::uint64_t sram_size = 0;
  std::vector<std::uint8_t> sram;
  bool eeprom_enabled = false;
  bool dirty = false;
  std::uint64_t change_count = 0;
  std::uint64_t eeprom_size = 0;
  std::uint32_t eeprom_address_bits = 0;
  std::uint32_t eeprom_address_mask = 0;
  std::array<std::uint8_t, kEepromCapacity> eeprom_data;
  std::vector<std::uint8_t> eeprom_bits;
  bool eeprom_reading = false;
  std::uint32_t eeprom_read_address = 0;
  std::uint32_t eeprom_read_position = 0;
  bool flash_enabled = false;
  std::uint64_t flash_size = 0;
  std::uint32_t flash_bank_count = 1;
  std::uint8_t flash_manufacturer_id = 0xC2;
  std::uint8_t flash_device_id = 0x09;
  std::uint8_t flash_state = 0;
  bool flash_id_mode = false;
  std::uint8_t flash_bank = 0;
  std::vector<std::uint8_t> flash;

  GbaSave() { eeprom_data.fill(0xFF); }

  std::uint8_t sram_read(std::uint32_t offset) const;
  void sram_write(std::uint32_t offset, std::uint8_t value);
  std::uint8_t flash_read(std::uint32_t offset);
  void flash_write(std::uint32_t offset, std::uint8_t value);
  void eeprom_write_bit(std::uint16_t value);
  std::uint16_t eeprom_read_bit();
  // Channel-3 DMA transfers into the EEPROM window report their unit count,
  // from which the EEPROM's size follows; true when the size changed.
  bool eeprom_observe_request_length(std::uint32_t units);
};

}  // namespace gba
