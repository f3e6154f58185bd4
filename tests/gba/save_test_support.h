// Drives the save memory the way a game does, through the bus: Flash command
// sequences as byte writes to the save window, and EEPROM requests as
// halfword bit streams in EWRAM that DMA channel 3 sends to the 0x0D window.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "bus_test_support.h"
#include "dma_test_support.h"
#include "gba/memory/gba_bus.h"

namespace korvane::test {

constexpr std::uint32_t kSaveWindow = 0x0E000000;
constexpr std::uint32_t kEepromWindow = 0x0D000000;
// Where the streams sit in EWRAM: requests at the start, answers after them.
constexpr std::uint32_t kStreamOut = 0x02000000;
constexpr std::uint32_t kStreamIn = 0x02001000;
constexpr std::uint32_t kEepromReadBits = 68;

// A machine's bus, whose DMA engine moves data through it.
inline MachineBus save_machine() { return {}; }

// The unlock sequence and a command at 0x5555.
inline void flash_command(gba::GbaBus& bus, std::uint8_t command) {
  bus.write8(kSaveWindow + 0x5555, 0xAA);
  bus.write8(kSaveWindow + 0x2AAA, 0x55);
  bus.write8(kSaveWindow + 0x5555, command);
}

inline void flash_program(gba::GbaBus& bus, std::uint32_t offset, std::uint8_t value) {
  flash_command(bus, 0xA0);
  bus.write8(kSaveWindow + offset, value);
}

inline void flash_select_bank(gba::GbaBus& bus, std::uint8_t bank) {
  flash_command(bus, 0xB0);
  bus.write8(kSaveWindow, bank);
}

// The erase prefix, a second unlock, then `command` at `offset` (0x10 at
// 0x5555 for the chip, 0x30 at a sector).
inline void flash_erase(gba::GbaBus& bus, std::uint32_t offset, std::uint8_t command) {
  flash_command(bus, 0x80);
  bus.write8(kSaveWindow + 0x5555, 0xAA);
  bus.write8(kSaveWindow + 0x2AAA, 0x55);
  bus.write8(kSaveWindow + offset, command);
}

inline void append_bits(std::vector<std::uint16_t>& stream, std::uint64_t value, unsigned count) {
  for (unsigned i = count; i-- > 0;) stream.push_back(static_cast<std::uint16_t>((value >> i) & 1));
}

// "1 1", the block address most significant bit first, and a stop bit.
inline std::vector<std::uint16_t> eeprom_read_request(unsigned address_bits, std::uint32_t block) {
  std::vector<std::uint16_t> stream;
  append_bits(stream, 0b11, 2);
  append_bits(stream, block, address_bits);
  stream.push_back(0);
  return stream;
}

// "1 0", the block address, the 8 bytes most significant bit first, a stop
// bit.
inline std::vector<std::uint16_t> eeprom_write_request(unsigned address_bits, std::uint32_t block,
                                                       const std::array<std::uint8_t, 8>& data) {
  std::vector<std::uint16_t> stream;
  append_bits(stream, 0b10, 2);
  append_bits(stream, block, address_bits);
  for (std::uint8_t byte : data) append_bits(stream, byte, 8);
  stream.push_back(0);
  return stream;
}

// Copies the stream to EWRAM and sends it with one channel-3 transfer.
inline void dma_to_eeprom(gba::GbaBus& bus, const std::vector<std::uint16_t>& stream, int channel = 3) {
  for (std::size_t i = 0; i < stream.size(); ++i)
    bus.write16(kStreamOut + 2 * static_cast<std::uint32_t>(i), stream[i]);
  program_dma(bus, channel, kStreamOut, kEepromWindow, static_cast<std::uint16_t>(stream.size()),
              dma::kEnable);
}

// Fetches `count` answer halfwords with one channel-3 transfer.
inline std::vector<std::uint16_t> dma_from_eeprom(gba::GbaBus& bus, std::uint32_t count = kEepromReadBits) {
  program_dma(bus, 3, kEepromWindow, kStreamIn, static_cast<std::uint16_t>(count), dma::kEnable);
  std::vector<std::uint16_t> answer(count);
  for (std::uint32_t i = 0; i < count; ++i) answer[i] = bus.read16(kStreamIn + 2 * i);
  return answer;
}

// The 8 data bytes of a 68-bit answer, after its 4 dummy bits.
inline std::array<std::uint8_t, 8> eeprom_answer_bytes(const std::vector<std::uint16_t>& answer) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < 64; ++i)
    bytes[i / 8] = static_cast<std::uint8_t>(bytes[i / 8] << 1 | (answer[4 + i] & 1));
  return bytes;
}

}  // namespace korvane::test
