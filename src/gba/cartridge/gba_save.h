// The cartridge's battery-backed save memory. Three independent backends,
// each with its own enable flag; a cartridge carries one of them:
//
// - SRAM: 32 or 64 KiB of plain bytes behind the save window
//   [0x0E000000, 0x10000000). The window is wider than the chip, so the image
//   repeats through it.
// - Flash: 64 KiB (one bank) or 128 KiB (two banks of 64 KiB) behind the same
//   window, driven by the usual unlock sequence (0xAA at 0x5555, 0x55 at
//   0x2AAA) followed by a command at 0x5555: identification (0x90), erase
//   (0x80, another unlock, then 0x10 for the chip or 0x30 at a 4 KiB sector),
//   byte program (0xA0) and bank select (0xB0). 0xF0 anywhere returns to
//   plain reads. Identification shows the manufacturer at offset 0 and the
//   device at offset 1.
// - EEPROM: 512 bytes (6-bit block addresses) or 8 KiB (14-bit) of 64-bit
//   blocks, reached one bit per access through the ROM page 0x0D. A read
//   request is "1 1", the address and a stop bit; the chip then answers with
//   4 dummy zeros and the 64 data bits. A write request is "1 0", the address,
//   64 data bits and a stop bit. Games clock the bits with DMA channel 3, and
//   the length of those transfers is the only sign of the address width, so
//   the DMA unit reports each one here.
//
// Nothing takes time: an erase, a program or an EEPROM write is complete in
// the access that finishes its command, so a game polling for completion
// sees it done at once. The guest cannot make this unit fail; positions
// outside the arrays read as an absent byte (0xFF, or 0 for EEPROM data) and
// drop writes. All backends share one dirty flag and one change counter,
// which the persistence layer watches to decide when to write the file back.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace korvane::base {
class SnapshotReader;
class SnapshotWriter;
}  // namespace korvane::base

namespace gba {

class GbaSave {
 public:
  static constexpr std::uint64_t kEepromCapacity = 8192;
  // Bytes of a snapshot body apart from the bit buffer and the Flash and
  // SRAM arrays.
  static constexpr std::uint64_t kSnapshotFixedBytes = 8258;

  bool sram_enabled = false;
  std::uint64_t sram_size = 0;
  std::vector<std::uint8_t> sram;
  bool eeprom_enabled = false;
  // Some save byte changed since the last configure, load or flush.
  bool dirty = false;
  // Completed changes: SRAM bytes and EEPROM bytes that changed, Flash bytes
  // a program changed, and every Flash erase. Never reset here.
  std::uint64_t change_count = 0;
  std::uint64_t eeprom_size = 0;
  std::uint32_t eeprom_address_bits = 0;
  std::uint32_t eeprom_address_mask = 0;
  std::array<std::uint8_t, kEepromCapacity> eeprom_data;
  // The request being received, one entry (0 or 1) per bit, first bit first.
  std::vector<std::uint8_t> eeprom_bits;
  bool eeprom_reading = false;
  // Byte offset of the block being read, and the bits returned so far.
  std::uint32_t eeprom_read_address = 0;
  std::uint32_t eeprom_read_position = 0;
  bool flash_enabled = false;
  std::uint64_t flash_size = 0;
  std::uint32_t flash_bank_count = 1;
  std::uint8_t flash_manufacturer_id = 0xC2;
  std::uint8_t flash_device_id = 0x09;
  // Command state, 0 (idle) to 7 (bank select expected).
  std::uint8_t flash_state = 0;
  bool flash_id_mode = false;
  std::uint8_t flash_bank = 0;
  // Bank 0 first.
  std::vector<std::uint8_t> flash;

  GbaSave() { eeprom_data.fill(0xFF); }

  // Each enables its backend afresh, erased (0xFF), and clears `dirty`.
  // SRAM takes 32,768 or 65,536 bytes (anything else gives 32,768); Flash
  // takes 65,536 (one bank) and gives 131,072 (two banks) for anything else;
  // EEPROM takes 1 to 8,192 bytes and gives 8,192 for 0 or more.
  void configure_sram(std::uint64_t size);
  void configure_flash(std::uint64_t size);
  void configure_eeprom(std::uint64_t size);

  // Guest access, one byte or one bit per call. The save-window offsets are
  // counted from 0x0E000000.
  std::uint8_t sram_read(std::uint32_t offset) const;
  void sram_write(std::uint32_t offset, std::uint8_t value);
  std::uint8_t flash_read(std::uint32_t offset);
  void flash_write(std::uint32_t offset, std::uint8_t value);
  // Appends bit 0 of the value to the request being received.
  void eeprom_write_bit(std::uint16_t value);
  // The next bit of a read transfer; 1 when no read is in progress.
  std::uint16_t eeprom_read_bit();
  // Channel-3 DMA transfers into the EEPROM window report their unit count,
  // from which the EEPROM's size follows; true when the size changed.
  bool eeprom_observe_request_length(std::uint32_t units);

  // The address carried by the request in the bit buffer, and a read
  // started from it as a completed read request would; the latter returns
  // the byte offset the read starts at.
  std::uint32_t command_address() const;
  std::uint32_t finish_eeprom_read();

  // The battery-save file: the raw contents of a backend (Flash bank 0 then
  // bank 1; the addressable EEPROM bytes). Empty while the backend is off.
  std::vector<std::uint8_t> sram_bytes() const;
  std::vector<std::uint8_t> flash_bytes() const;
  std::vector<std::uint8_t> eeprom_bytes() const;
  // Replace a backend's contents with a file image, the rest erased, and
  // clear `dirty`. False, with nothing changed, when the backend is off, the
  // data is null with a length, or the image is longer than the backend.
  bool load_sram_bytes(const std::uint8_t* data, std::uint64_t length);
  bool load_flash_bytes(const std::uint8_t* data, std::uint64_t length);
  bool load_eeprom_bytes(const std::uint8_t* data, std::uint64_t length);

  // The whole unit as one snapshot body: kSnapshotFixedBytes plus the bit
  // buffer and the Flash and SRAM arrays. A body that stops after the EEPROM
  // part, or after the Flash part, loads and leaves the later backends as
  // they are. A short body, a length larger than the bytes left or than the
  // backend can be, or a backend whose size no configuration gives, fails the
  // reader at that point without allocating.
  void serialize(korvane::base::SnapshotWriter& w) const;
  void deserialize(korvane::base::SnapshotReader& r);

 private:
  void count_change();
  void end_eeprom_request();
  void finish_eeprom_write();
  void start_eeprom_read(std::uint32_t address);
  std::uint64_t eeprom_addressable() const;
  void flash_command(std::uint32_t a, std::uint8_t v);
};

}  // namespace gba
