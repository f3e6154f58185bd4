// The console's address map and the processor's status bits, defined once for
// every layer. The header depends on nothing: the console model, the runtime,
// the instruction lowering, the translator and the tools all ask the same
// predicates, so an address that one of them calls "BIOS" or "cartridge" is
// the same address for all of them.
//
// Ranges are half-open [begin, end). The console decodes an address by its
// 16-MiB page (address >> 24):
//   page 0x00     BIOS [0x00000000, 0x00004000); the rest of the page is open bus
//   page 0x02     EWRAM, 256 KiB mirrored over the page
//   page 0x03     IWRAM, 32 KiB mirrored over the page
//   page 0x04     I/O registers [0x04000000, 0x04000400)
//   page 0x05     palette, 1 KiB mirrored
//   page 0x06     VRAM, 96 KiB [0x06000000, 0x06018000) repeating every 128 KiB
//   page 0x07     OAM, 1 KiB mirrored
//   pages 0x08-0x0D  cartridge ROM, 32 MiB mirrored in three wait-state windows
//   pages 0x0E-0x0F  cartridge save memory
//   from 0x10000000  open bus
#pragma once

#include <cstdint>

namespace korvane::base {

struct AddressRange {
  std::uint32_t begin;
  std::uint32_t end;

  constexpr bool contains(std::uint32_t address) const { return address >= begin && address < end; }
  constexpr std::uint32_t size() const { return end - begin; }
};

// The page of an address: the console decodes by its top eight bits.
constexpr std::uint32_t page_of(std::uint32_t address) { return address >> 24; }

inline constexpr std::uint32_t kPageBios = 0x00;
inline constexpr std::uint32_t kPageEwram = 0x02;
inline constexpr std::uint32_t kPageIwram = 0x03;
inline constexpr std::uint32_t kPageIo = 0x04;
inline constexpr std::uint32_t kPagePalette = 0x05;
inline constexpr std::uint32_t kPageVram = 0x06;
inline constexpr std::uint32_t kPageOam = 0x07;
inline constexpr std::uint32_t kPageCartridgeFirst = 0x08;
inline constexpr std::uint32_t kPageCartridgeLast = 0x0D;
inline constexpr std::uint32_t kPageSaveFirst = 0x0E;

// The memories themselves (their first mirror).
inline constexpr AddressRange kBios{0x00000000, 0x00004000};
inline constexpr AddressRange kEwram{0x02000000, 0x02040000};
inline constexpr AddressRange kIwram{0x03000000, 0x03008000};
inline constexpr AddressRange kIo{0x04000000, 0x04000400};
inline constexpr AddressRange kPalette{0x05000000, 0x05000400};
inline constexpr AddressRange kVram{0x06000000, 0x06018000};
inline constexpr AddressRange kOam{0x07000000, 0x07000400};

// Whole pages: everything that decodes to a memory, mirrors included.
inline constexpr AddressRange kEwramPage{0x02000000, 0x03000000};
inline constexpr AddressRange kIwramPage{0x03000000, 0x04000000};
// Both work RAMs: the pages guest code may be copied into and run from.
inline constexpr AddressRange kWorkRamPages{0x02000000, 0x04000000};
inline constexpr AddressRange kCartridge{0x08000000, 0x0E000000};
inline constexpr AddressRange kSave{0x0E000000, 0x10000000};
// Everything the wait-state table covers; from here up every access costs
// one cycle and reads open bus.
inline constexpr AddressRange kDecoded{0x00000000, 0x10000000};

// The cartridge's three wait-state windows, each a 32-MiB mirror of the ROM.
inline constexpr AddressRange kCartridgeWaitState0{0x08000000, 0x0A000000};
inline constexpr AddressRange kCartridgeWaitState1{0x0A000000, 0x0C000000};
inline constexpr AddressRange kCartridgeWaitState2{0x0C000000, 0x0E000000};

// Masks of the mirrors: an address AND the mask is the offset inside the
// memory (VRAM needs more than a mask; see the console's own map).
inline constexpr std::uint32_t kEwramMask = kEwram.size() - 1;
inline constexpr std::uint32_t kIwramMask = kIwram.size() - 1;
inline constexpr std::uint32_t kPaletteMask = kPalette.size() - 1;
inline constexpr std::uint32_t kOamMask = kOam.size() - 1;
inline constexpr std::uint32_t kCartridgeMask = 0x01FFFFFF;

// The cartridge's general-purpose I/O port (clock, gyro, solar sensor):
// data, direction and control registers at these ROM offsets.
inline constexpr AddressRange kGpioRegisters{0xC4, 0xCA};
// The window the idle-loop watcher treats as the port: the registers and the
// word below them, [0xC0, 0xCC). It is tested by start address alone, with
// no width, and being wider than the registers only makes the watcher more
// careful (a read there never lets an idle loop be skipped).
inline constexpr AddressRange kGpioWatchWindow{0xC0, 0xCC};
static_assert(kGpioWatchWindow.begin <= kGpioRegisters.begin && kGpioRegisters.end <= kGpioWatchWindow.end);

constexpr bool in_bios(std::uint32_t address) { return kBios.contains(address); }
constexpr bool in_work_ram(std::uint32_t address) { return kWorkRamPages.contains(address); }
constexpr bool in_cartridge(std::uint32_t address) { return kCartridge.contains(address); }
constexpr bool in_save(std::uint32_t address) { return kSave.contains(address); }
constexpr bool is_cartridge_page(std::uint32_t page) {
  return page >= kPageCartridgeFirst && page <= kPageCartridgeLast;
}

// Whether an access of `width` bytes at ROM offset `offset` is answered by
// the GPIO port: it must start inside the window and fit in it. Every other
// ROM read returns cartridge bytes, which never change under the reader.
constexpr bool gpio_answers(std::uint32_t offset, std::uint32_t width) {
  return offset >= kGpioRegisters.begin && offset + width <= kGpioRegisters.end;
}

// The status register's bits.
inline constexpr std::uint32_t kCpsrN = 1u << 31;
inline constexpr std::uint32_t kCpsrZ = 1u << 30;
inline constexpr std::uint32_t kCpsrC = 1u << 29;
inline constexpr std::uint32_t kCpsrV = 1u << 28;
inline constexpr std::uint32_t kCpsrI = 1u << 7;
inline constexpr std::uint32_t kCpsrF = 1u << 6;
inline constexpr std::uint32_t kCpsrT = 1u << 5;
inline constexpr std::uint32_t kCpsrModeMask = 0x1F;
inline constexpr unsigned kCpsrTShift = 5;

constexpr bool cpsr_thumb(std::uint32_t cpsr) { return (cpsr & kCpsrT) != 0; }

}  // namespace korvane::base
