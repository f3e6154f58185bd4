// The cartridge page mapper for images larger than the 32 MiB ROM window.
// When enabled, the first 8 KiB of the window are sixteen 512-byte pages that
// can each show any 512-byte-aligned part of the image, chosen through four
// registers at ROM offset 0x800100 (command, source, destination, size,
// repeating every 0x40 bytes of that 256-byte window).
//
// This version is always disabled: the ROM window maps the image one to one,
// and `translate` is only the bounds test. Its snapshot sub-section already
// has its final 97-byte layout.
#pragma once

#include <cstdint>

namespace korvane::debug {
class SnapshotReader;
class SnapshotWriter;
}  // namespace korvane::debug

namespace gba {

class GbaMatrixMemory {
 public:
  static constexpr std::uint32_t kSnapshotBytes = 97;

  bool enabled = false;
  std::uint64_t image_size = 0;
  std::uint32_t command = 0;
  std::uint32_t source = 0;
  std::uint32_t destination = 0;
  std::uint32_t size = 0;
  std::uint32_t remap_count = 0;
  std::uint32_t mapped_end = 0;
  std::uint32_t pages[16] = {};

  // Takes the image size and clears the registers; the mapper stays disabled.
  void configure(const std::uint8_t* image, std::uint64_t size);
  // ROM window offset (address & 0x1FFFFFF) and length to an image offset;
  // false when the range does not lie wholly inside the image.
  bool translate(std::uint64_t offset, std::uint64_t length, std::uint64_t* out) const;
  static bool is_register_address(std::uint32_t address) { return (address & 0x1FFFF00) == 0x800100; }
  // Register writes; ignored while disabled.
  void write16(std::uint32_t address, std::uint16_t value);
  void write32(std::uint32_t address, std::uint32_t value);

  void serialize(korvane::debug::SnapshotWriter& w) const;
  void deserialize(korvane::debug::SnapshotReader& r);

 private:
  void clear_registers();
};

}  // namespace gba
