// The cartridge page mapper for images larger than the 32 MiB ROM window.
//
// Cartridges over 32 MiB whose game code begins with 'M' carry it. The first
// 8 KiB of the window, [0, 0x2000), are then sixteen 512-byte pages, each of
// which shows any part of the image, chosen through four registers at ROM
// offset 0x800100: command (+0x00), source (+0x04), destination (+0x08) and
// size in 512-byte units (+0x0C), repeating every 0x40 bytes of that 256-byte
// window. Writing command 1 (or 0x11) maps `size` bytes of the image at
// `source` to the window at `destination`. Only 16- and 32-bit writes reach
// the registers.
//
// For every other cartridge the mapper is disabled and the window maps the
// image one to one; `translate` is then only the bounds test.
#pragma once

#include <cstdint>

namespace korvane::base {
class SnapshotReader;
class SnapshotWriter;
}  // namespace korvane::base

namespace gba {

class GbaMatrixMemory {
 public:
  static constexpr std::uint32_t kSnapshotBytes = 97;
  static constexpr std::uint32_t kPageBytes = 0x200;
  static constexpr std::uint32_t kPages = 16;

  bool enabled = false;
  std::uint64_t image_size = 0;
  std::uint32_t command = 0;
  // Image offset of the first page to show (26 bits).
  std::uint32_t source = 0;
  // Window offset where it is to appear (23 bits).
  std::uint32_t destination = 0;
  // Bytes to map (the register value times 512).
  std::uint32_t size = 0;
  std::uint32_t remap_count = 0;
  // Highest image end any remap has shown, saturating.
  std::uint32_t mapped_end = 0;
  // Image offset shown by each page of window offsets [0, 0x2000).
  std::uint32_t pages[kPages] = {};

  // Enables the mapper for the cartridges that carry one and sets up the
  // mapping they boot with.
  void configure(const std::uint8_t* image, std::uint64_t size);
  // ROM window offset (address & 0x1FFFFFF) and length to an image offset;
  // false when the range does not lie wholly inside the image. An access that
  // runs past the end of its page continues in the image, not in the next
  // page.
  bool translate(std::uint64_t offset, std::uint64_t length, std::uint64_t* out) const;
  static bool is_register_address(std::uint32_t address) { return (address & 0x1FFFF00) == 0x800100; }
  // Register writes; ignored while disabled or off the registers.
  void write16(std::uint32_t address, std::uint16_t value);
  void write32(std::uint32_t address, std::uint32_t value);
  // The 32-bit write by register offset (0, 4, 8, 12).
  void write_register(std::uint32_t reg, std::uint32_t value);
  // Applies source, destination and size without counting; false when they
  // do not describe whole pages inside the window.
  bool remap();
  // Back to the boot mapping, keeping `enabled` and `image_size`.
  void reset();

  // The 97-byte sub-section of the bus snapshot. The mapper stays enabled
  // only for a body taken with the same oversized image; a short body, or one
  // with register values the hardware cannot hold, fails the reader and
  // leaves the mapper as it was.
  void serialize(korvane::base::SnapshotWriter& w) const;
  void deserialize(korvane::base::SnapshotReader& r);

 private:
  void clear_registers();
  void boot_mapping();
  void store32(std::uint32_t reg, std::uint32_t value);
  void after_command();
};

}  // namespace gba
