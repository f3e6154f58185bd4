// The console's address map, by 16-MiB page (address >> 24):
//   [0x00000000, 0x00004000)  BIOS
//   rest of page 0x00, page 0x01, [0x10000000, ...)  open bus
//   page 0x02  EWRAM, 256 KiB mirrored
//   page 0x03  IWRAM, 32 KiB mirrored
//   page 0x04  I/O (the bus also finds the memory control register here)
//   page 0x05  palette, 1 KiB mirrored
//   page 0x06  VRAM, 96 KiB repeating every 128 KiB; the last 32 KiB of each
//              128 KiB block reach the object tiles [0x10000, 0x18000) again;
//              in the bitmap modes the first 16 KiB of that fold answer
//              nothing (reads 0, writes vanish)
//   page 0x07  OAM, 1 KiB mirrored
//   pages 0x08-0x0D  cartridge ROM, 32 MiB mirrored in three wait states
//   pages 0x0E-0x0F  cartridge save memory
#pragma once

#include <cstdint>

#include "base/memory_map.h"

namespace gba {

enum class Region : std::uint8_t {
  BIOS = 0,
  EWRAM = 1,
  IWRAM = 2,
  IO = 3,
  PAL = 4,
  VRAM = 5,
  OAM = 6,
  ROM = 7,
  SAVE = 8,
  OPENBUS = 9,
  // Never produced by classify; treated like OPENBUS everywhere.
  UNKNOWN = 10,
};

constexpr Region classify(std::uint32_t address) {
  switch (address >> 24) {
    case 0x00:
      return korvane::base::in_bios(address) ? Region::BIOS : Region::OPENBUS;
    case 0x02:
      return Region::EWRAM;
    case 0x03:
      return Region::IWRAM;
    case 0x04:
      return Region::IO;
    case 0x05:
      return Region::PAL;
    case 0x06:
      return Region::VRAM;
    case 0x07:
      return Region::OAM;
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
      return Region::ROM;
    case 0x0E:
    case 0x0F:
      return Region::SAVE;
    default:
      return Region::OPENBUS;
  }
}

// The offset inside the 96 KiB of video memory that a VRAM address reaches:
// the region repeats every 128 KiB, and inside each 128 KiB block the top
// 32 KiB [0x18000, 0x20000) repeat the object tiles [0x10000, 0x18000).
constexpr std::uint32_t vram_offset(std::uint32_t address) {
  const std::uint32_t offset = address & 0x1FFFF;
  return offset >= 0x18000 ? offset - 0x8000 : offset;
}

constexpr std::uint32_t resolve_offset(std::uint32_t address, Region region) {
  switch (region) {
    case Region::BIOS:
      return address;
    case Region::EWRAM:
      return address & korvane::base::kEwramMask;
    case Region::IWRAM:
      return address & korvane::base::kIwramMask;
    case Region::IO:
      return address - korvane::base::kIo.begin;
    case Region::PAL:
      return address & korvane::base::kPaletteMask;
    case Region::VRAM:
      return vram_offset(address);
    case Region::OAM:
      return address & korvane::base::kOamMask;
    case Region::ROM:
      return address & korvane::base::kCartridgeMask;
    case Region::SAVE:
      return address - korvane::base::kSave.begin;
    case Region::OPENBUS:
    case Region::UNKNOWN:
      break;
  }
  return 0;
}

// "BIOS", "EWRAM", ... as the enumerators are named; "??" for other values.
const char* region_name(Region region);

}  // namespace gba
