#include "gba/memory/gba_bus.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>

#include "base/memory_map.h"
#include "base/snapshot_stream.h"
#include "gba/machine.h"
#include "gba/memory/gba_bios.h"
#include "gba/memory/wait_states.h"
#include "platform/env_switch.h"

namespace gba {

namespace {

static_assert(std::endian::native == std::endian::little,
              "guest memory is copied to and from host integers as is");

constexpr std::uint32_t kDispcnt = 0x000;
constexpr std::uint32_t kWaitcnt = 0x204;
constexpr std::uint32_t kMemctlOffset = 0x800;
constexpr std::uint32_t kEepromPage = 0x0D;
constexpr std::uint32_t kNativeScratchBytes = 64;
// Background memory at the start of VRAM in the tiled modes and in the
// bitmap modes; the object tiles follow.
constexpr std::uint32_t kVramBgBytes = 0x10000;
constexpr std::uint32_t kVramBitmapBgBytes = 0x14000;
// The bits of a VRAM address that place it in [0x18000, 0x1C000) of its
// 128-KiB block.
constexpr std::uint32_t kVramGapMask = 0x1C000;
constexpr std::uint32_t kVramGapBegin = 0x18000;

thread_local std::uint8_t t_native_scratch[kNativeScratchBytes];

// KORVANE_LOG_UNMAPPED is looked at once per process: unmapped accesses can
// come once per guest instruction, too often for the environment.
korvane::env::CachedSwitch g_log_unmapped([] { return korvane::env::present("KORVANE_LOG_UNMAPPED"); });

constexpr std::uint32_t width_mask(unsigned n) { return n == 1 ? 0xFFu : n == 2 ? 0xFFFFu : 0xFFFFFFFFu; }

// n bytes little-endian from a block whose size is a power of two. An access
// that starts in the last n - 1 bytes wraps to the block's start instead of
// reading past it.
template <unsigned N, std::size_t Size>
std::uint32_t load_wrapped(const std::uint8_t* mem, std::uint32_t offset) {
  static_assert((Size & (Size - 1)) == 0);
  if (offset <= Size - N) {
    if constexpr (N == 1) {
      return mem[offset];
    } else if constexpr (N == 2) {
      std::uint16_t v;
      std::memcpy(&v, mem + offset, 2);
      return v;
    } else {
      std::uint32_t v;
      std::memcpy(&v, mem + offset, 4);
      return v;
    }
  }
  std::uint32_t v = 0;
  for (unsigned i = 0; i < N; ++i) v |= static_cast<std::uint32_t>(mem[(offset + i) & (Size - 1)]) << (8 * i);
  return v;
}
template <unsigned N, std::size_t Size>
std::uint32_t load_wrapped(const std::array<std::uint8_t, Size>& mem, std::uint32_t offset) {
  return load_wrapped<N, Size>(mem.data(), offset);
}

template <unsigned N, std::size_t Size>
void store_wrapped(std::array<std::uint8_t, Size>& mem, std::uint32_t offset, std::uint32_t value) {
  static_assert((Size & (Size - 1)) == 0);
  if (offset <= Size - N) {
    if constexpr (N == 1) {
      mem[offset] = static_cast<std::uint8_t>(value);
    } else if constexpr (N == 2) {
      const std::uint16_t v = static_cast<std::uint16_t>(value);
      std::memcpy(mem.data() + offset, &v, 2);
    } else {
      std::memcpy(mem.data() + offset, &value, 4);
    }
    return;
  }
  for (unsigned i = 0; i < N; ++i)
    mem[(offset + i) & (Size - 1)] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <unsigned N>
std::uint32_t load_le(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, N);
  return v;
}

std::uint16_t doubled(std::uint8_t byte) { return static_cast<std::uint16_t>(byte * 0x0101u); }

bool is_memctl(std::uint32_t io_offset) { return (io_offset & 0xFFFF) - kMemctlOffset < 4; }

// korvane::base::gpio_answers as one unsigned compare: offsets below the
// registers wrap to the top.
inline bool gpio_answers_at(std::uint32_t offset, std::uint32_t width) {
  using korvane::base::kGpioRegisters;
  return offset - kGpioRegisters.begin <= kGpioRegisters.end - kGpioRegisters.begin - width;
}

}  // namespace

GbaBus::GbaBus() : waits(&own_waits) {
  waits_reset(own_waits);
  io.audio = &audio;
  io.save = &save;
  refresh_pages();
}

GbaBus::~GbaBus() {
  // The global keeps whatever it holds; the runtime resets it when it
  // deactivates the machine. Copying back into a dying bus would be wasted.
  if (g_wait_table_owner == this) g_wait_table_owner = nullptr;
}

// ---------------------------------------------------------------------------
// Reads

// The page table inline, everything else one call away, so that the
// accessors keep no frame of their own.
template <unsigned N>
[[gnu::always_inline]] inline std::uint32_t GbaBus::read_n(std::uint32_t address) {
  if (const std::uint8_t* p = read_pointer<N>(address)) return load_le<N>(p);
  return read_slow<N>(address);
}

template <unsigned N>
[[gnu::noinline]] std::uint32_t GbaBus::read_slow(std::uint32_t address) {
  // I/O registers that are storage read as their bytes, short of the
  // register dispatch, while no observer needs to see the read.
  // An offset inside the register file is an address on the I/O page.
  const std::uint32_t offset = address - korvane::base::kIo.begin;
  if (offset < GbaIo::kRegisterFileSize && write_observer == nullptr &&
      (g_io_plain_access[offset] & (GbaIo::kPlainRead << log2_width(N))) != 0)
    return load_le<N>(io.regs.data() + offset);
  return read_decoded<N>(address);
}

// Out of line so that the accessors stay a table lookup and a jump.
template <unsigned N>
[[gnu::noinline]] std::uint32_t GbaBus::read_decoded(std::uint32_t address) {
  switch (classify(address)) {
    case Region::BIOS: {
      if (bios != nullptr && bios_readable) {
        if constexpr (N == 1) return bios->read8(address);
        if constexpr (N == 2) return bios->read16(address);
        if constexpr (N == 4) {
          last_bios_read = bios->read32(address);
          return last_bios_read;
        }
      }
      const std::uint32_t latch = bios_latch_word();
      if constexpr (N == 1) return (latch >> ((address & 3) * 8)) & 0xFF;
      if constexpr (N == 2) return (latch >> ((address & 2) * 8)) & 0xFFFF;
      return latch;
    }
    case Region::EWRAM:
      return load_wrapped<N>(ewram, address & (kEwramSize - 1));
    case Region::IWRAM:
      return load_wrapped<N>(iwram, address & (kIwramSize - 1));
    case Region::PAL:
      return load_wrapped<N>(palette, address & (kPaletteSize - 1));
    case Region::OAM:
      return load_wrapped<N, kOamSize>(oam.data(), address & (kOamSize - 1));
    case Region::VRAM:
      if (in_bitmap_vram_gap(address)) return 0;
      // Aligned accesses never straddle the 0x18000 fold, so the first
      // byte's offset places the whole access.
      return load_le<N>(vram.data() + (vram_offset(address & ~(N - 1))));
    case Region::IO: {
      if (write_observer != nullptr) write_observer->on_bus_read(address);
      const std::uint32_t offset = address - korvane::base::kIo.begin;
      if (is_memctl(offset)) return memctl_read(offset, N);
      if constexpr (N == 1) return io.read8(offset);
      if constexpr (N == 2) return io.read16(offset);
      return io.read32(offset);
    }
    case Region::ROM:
      return read_rom<N>(address, address & korvane::base::kCartridgeMask);
    case Region::SAVE: {
      const std::uint32_t offset = address - korvane::base::kSave.begin;
      // Without save memory the data lines float high: 0xFF everywhere,
      // which is a mapped answer, not an unmapped access.
      std::uint8_t byte = 0xFF;
      if (save.sram_enabled) {
        byte = save.sram_read(offset);
      } else if (save.flash_enabled) {
        byte = save.flash_read(offset);
      }
      // An 8-bit bus: the byte shows on every lane.
      return byte * (0xFFFFFFFFu / 0xFF) & width_mask(N);
    }
    case Region::OPENBUS:
    case Region::UNKNOWN:
      break;
  }
  const std::uint32_t v = prefetch_word(open_bus_pc, open_bus_thumb);
  log_unmapped(address, v, false, N);
  if constexpr (N == 1) return (v >> ((address & 3) * 8)) & 0xFF;
  if constexpr (N == 2) return (v >> ((address & 2) * 8)) & 0xFFFF;
  return v;
}

template <unsigned N>
std::uint32_t GbaBus::read_rom(std::uint32_t address, std::uint32_t offset) {
  if (korvane::base::gpio_answers(offset, N) && gpio.read_enable && gpio.active()) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < N; ++i) v |= static_cast<std::uint32_t>(gpio.read(offset + i)) << (8 * i);
    return v;
  }
  if (save.eeprom_enabled && (address >> 24) == kEepromPage) {
    const std::uint16_t bit = save.eeprom_read_bit();
    return N == 1 ? (bit & 0xFFu) : bit;
  }
  std::uint64_t at = 0;
  if (rom != nullptr && matrix.translate(offset, N, &at)) {
    std::uint32_t v = load_le<N>(rom + at);
    if constexpr (N == 2) {
      std::uint16_t out = 0;
      if (rom_read16_override != nullptr && rom_read16_override(address, static_cast<std::uint16_t>(v), &out))
        v = out;
    }
    if constexpr (N == 4) {
      std::uint32_t out = 0;
      if (rom_read32_override != nullptr && rom_read32_override(address, v, &out)) v = out;
    }
    return v;
  }
  // Past the image the cartridge returns its own address bus: each halfword
  // reads as its halfword index.
  const std::uint32_t half = offset >> 1;
  if constexpr (N == 1) return (offset & 1) ? (half >> 8) & 0xFF : half & 0xFF;
  if constexpr (N == 2) return half & 0xFFFF;
  return (half & 0xFFFF) | ((half + 1) << 16);
}

std::uint8_t GbaBus::read8(std::uint32_t address) { return static_cast<std::uint8_t>(read_n<1>(address)); }
std::uint16_t GbaBus::read16(std::uint32_t address) { return static_cast<std::uint16_t>(read_n<2>(address)); }
std::uint32_t GbaBus::read32(std::uint32_t address) { return read_n<4>(address); }

std::uint32_t GbaBus::prefetch_word(std::uint32_t pc, bool thumb) const {
  std::uint64_t at = 0;
  const std::uint32_t page = pc >> 24;
  if (page == 0x02 || page == 0x03) {
    // Work RAM holds the fetched code too. EWRAM's 16-bit bus shows the
    // halfword twice; IWRAM's 32-bit bus shows two neighbouring halfwords.
    const std::uint8_t* mem = page == 0x02 ? ewram.data() : iwram.data();
    const std::uint32_t mask = (page == 0x02 ? kEwramSize : kIwramSize) - 1;
    auto half = [&](std::uint32_t a) {
      return static_cast<std::uint32_t>(mem[a & mask] | mem[(a + 1) & mask] << 8);
    };
    if (!thumb) return half(pc + 8) | half(pc + 10) << 16;
    if (page == 0x02) return half(pc + 4) * 0x10001u;
    return (pc & 2) == 0 ? half(pc + 4) | half(pc + 6) << 16 : half(pc + 4) | half(pc + 2) << 16;
  }
  if (thumb) {
    const std::uint32_t a = pc + 4;
    if (korvane::base::in_bios(a)) return bios != nullptr ? bios->read16(a) * 0x10001u : 0;
    if (rom != nullptr && korvane::base::in_cartridge(a) &&
        matrix.translate(a & korvane::base::kCartridgeMask, 2, &at))
      return load_le<2>(rom + at) * 0x10001u;
    return 0;
  }
  const std::uint32_t a = pc + 8;
  if (korvane::base::in_bios(a)) return bios != nullptr ? bios->read32(a) : 0;
  if (rom != nullptr && korvane::base::in_cartridge(a) &&
      matrix.translate(a & korvane::base::kCartridgeMask, 4, &at))
    return load_le<4>(rom + at);
  return 0;
}

// ---------------------------------------------------------------------------
// Writes

// In the bitmap modes the first half of each block's fold,
// [0x18000, 0x1C000), reaches no memory: writes vanish and reads give 0. Its
// second half repeats [0x14000, 0x18000) as in the tiled modes.
inline bool GbaBus::in_bitmap_vram_gap(std::uint32_t address) const {
  return (address & kVramGapMask) == kVramGapBegin && (io.regs[kDispcnt] & 7) >= 3;
}

// Byte writes reach background memory only: 64 KiB in the tiled modes,
// 80 KiB in the bitmap modes; object tiles ignore them. DISPCNT is plain
// storage, read in place.
inline void GbaBus::store_vram_byte(std::uint32_t offset, std::uint8_t value) {
  const std::uint32_t limit = (io.regs[kDispcnt] & 7) < 3 ? kVramBgBytes : kVramBitmapBgBytes;
  if (offset < limit) {
    const std::uint16_t v = doubled(value);
    std::memcpy(vram.data() + (offset & ~1u), &v, 2);
  }
}

template <unsigned N>
[[gnu::always_inline]] inline void GbaBus::write_n(std::uint32_t address, std::uint32_t value) {
  if constexpr (N == 1) {
    // Both stores, whether they are one byte or two: no test of which.
    const std::uint32_t page = address >> 24;
    const std::uint32_t slot = address & byte_slots_.mask[page];
    if (slot < byte_slots_.count[page]) {
      byte_slots_.low[page][slot] = static_cast<std::uint8_t>(value);
      byte_slots_.high[page][slot] = static_cast<std::uint8_t>(value);
      return;
    }
  } else if (std::uint8_t* p = write_pointer<N>(address)) {
    std::memcpy(p, &value, N);
    return;
  }
  write_slow<N>(address, value);
}

// Everything an observer needs to see goes to the decoding path; without
// one the cases below are settled here, and every way out is a return or a
// jump, so that the common ones keep no frame.
template <unsigned N>
[[gnu::noinline]] void GbaBus::write_slow(std::uint32_t address, std::uint32_t value) {
  if (write_observer != nullptr) {
    write_decoded<N>(address, value);
    return;
  }
  const std::uint32_t page = address >> 24;
  if constexpr (N != 1) {
    // OAM is left out of the write tables so that every store reaches its
    // memory's own store, which notes the change for the rasterizer.
    if (page == korvane::base::kPageOam) {
      oam.store<N>(address & (kOamSize - 1), value);
      return;
    }
  }
  // I/O registers that are storage take the bytes, short of the register
  // dispatch, unless the capture ring records the write. An offset inside
  // the register file is an address on the I/O page; the rest of the page
  // is decoded below.
  const std::uint32_t offset = address - korvane::base::kIo.begin;
  if (offset < GbaIo::kRegisterFileSize) {
    if ((g_io_plain_access[offset] & (GbaIo::kPlainWrite << log2_width(N))) == 0) {
      write_decoded<N>(address, value);
      return;
    }
    if (g_mmio_cap_switch.known_off()) {
      std::memcpy(io.regs.data() + offset, &value, N);
      return;
    }
    write_plain_io<N>(address, value);
    return;
  }
  if constexpr (N == 1) {
    // The byte slots take palette, OAM and background VRAM; what is left
    // of VRAM has its quirk but no device behind it: handled here, short
    // of the decoding path.
    if (page == korvane::base::kPageVram) {
      if (!in_bitmap_vram_gap(address))
        store_vram_byte(vram_offset(address), static_cast<std::uint8_t>(value));
      return;
    }
  }
  // The slot says whether the page is cartridge ROM with the mapper off;
  // the EEPROM's page, which the save memory configures, is asked here.
  const bool sink = write_slots_[log2_width(N)].rom[page] ||
                    (page == kEepromPage && !matrix.enabled && !save.eeprom_enabled);
  if (sink && !gpio_answers_at(address & korvane::base::kCartridgeMask, N)) {
    // Cartridge ROM with no register, port or EEPROM behind the address:
    // the write goes nowhere. log_unmapped, with its switch looked at in
    // place.
    ++unmapped;
    if (log_unmapped_known_off()) return;
    report_if_logging(address, value, true, N);
    return;
  }
  write_decoded<N>(address, value);
}

// A write to I/O registers that are storage before the capture switch is
// known.
template <unsigned N>
[[gnu::noinline]] void GbaBus::write_plain_io(std::uint32_t address, std::uint32_t value) {
  if (gba_mmio_cap_enabled()) {
    write_decoded<N>(address, value);
    return;
  }
  std::memcpy(io.regs.data() + (address - korvane::base::kIo.begin), &value, N);
}

template <unsigned N>
[[gnu::noinline]] void GbaBus::write_decoded(std::uint32_t address, std::uint32_t value) {
  const Region region = classify(address);
  const std::uint32_t offset = resolve_offset(address, region);
  if (write_observer != nullptr && observe_write(region, offset, address, N, value)) return;

  switch (region) {
    case Region::BIOS:
      return;
    case Region::EWRAM:
      store_wrapped<N>(ewram, offset, value);
      return;
    case Region::IWRAM:
      store_wrapped<N>(iwram, offset, value);
      return;
    case Region::PAL:
      if constexpr (N == 1) {
        store_wrapped<2>(palette, offset & ~1u, doubled(static_cast<std::uint8_t>(value)));
      } else {
        store_wrapped<N>(palette, offset, value);
      }
      return;
    case Region::OAM:
      // OAM ignores byte writes.
      if constexpr (N != 1) oam.store<N>(offset, value);
      return;
    case Region::VRAM:
      if (in_bitmap_vram_gap(address)) return;
      if constexpr (N == 1) {
        store_vram_byte(offset, static_cast<std::uint8_t>(value));
      } else {
        std::memcpy(vram.data() + vram_offset(address & ~(N - 1)), &value, N);
      }
      return;
    case Region::IO:
      if (is_memctl(offset)) {
        memctl_write(offset, value, N);
        return;
      }
      if constexpr (N == 1) io.write8(offset, static_cast<std::uint8_t>(value));
      if constexpr (N == 2) io.write16(offset, static_cast<std::uint16_t>(value));
      if constexpr (N == 4) io.write32(offset, value);
      note_io_write(offset, N);
      return;
    case Region::ROM:
      write_rom<N>(address, offset, value);
      return;
    case Region::SAVE: {
      // An 8-bit bus: a wider store puts the byte of the addressed lane on
      // it. Without save memory the store goes nowhere.
      const auto byte = static_cast<std::uint8_t>(value >> (8 * (address & (N - 1))));
      if (save.sram_enabled) {
        save.sram_write(offset, byte);
      } else if (save.flash_enabled) {
        save.flash_write(offset, byte);
      }
      return;
    }
    case Region::OPENBUS:
    case Region::UNKNOWN:
      break;
  }
  log_unmapped(address, value, true, N);
}

template <unsigned N>
void GbaBus::write_rom(std::uint32_t address, std::uint32_t offset, std::uint32_t value) {
  if (matrix.enabled && GbaMatrixMemory::is_register_address(address)) {
    if constexpr (N == 1) {
      log_unmapped(address, value, true, N);
    } else if constexpr (N == 2) {
      matrix.write16(address, static_cast<std::uint16_t>(value));
    } else {
      matrix.write32(address, value);
    }
    return;
  }
  if (korvane::base::gpio_answers(offset, N) && gpio.active()) {
    // The port sits on the low byte lane only.
    gpio.write(offset, static_cast<std::uint8_t>(value));
    return;
  }
  if (save.eeprom_enabled && (address >> 24) == kEepromPage) {
    save.eeprom_write_bit(static_cast<std::uint16_t>(value & width_mask(N == 1 ? 1 : 2)));
    return;
  }
  log_unmapped(address, value, true, N);
}

void GbaBus::write8(std::uint32_t address, std::uint8_t value) { write_n<1>(address, value); }
void GbaBus::write16(std::uint32_t address, std::uint16_t value) { write_n<2>(address, value); }
void GbaBus::write32(std::uint32_t address, std::uint32_t value) { write_n<4>(address, value); }

bool GbaBus::observe_write(Region region, std::uint64_t offset, std::uint32_t address, std::uint8_t width,
                           std::uint32_t new_value) {
  if (write_observer == nullptr) return false;
  BusWriteRegion tag = BusWriteRegion::OTHER;
  const std::uint8_t* mem = nullptr;
  std::uint64_t size = 0;
  switch (region) {
    case Region::EWRAM:
      tag = BusWriteRegion::EWRAM;
      mem = ewram.data();
      size = kEwramSize;
      break;
    case Region::IWRAM:
      tag = BusWriteRegion::IWRAM;
      mem = iwram.data();
      size = kIwramSize;
      break;
    case Region::PAL:
      tag = BusWriteRegion::PAL;
      mem = palette.data();
      size = kPaletteSize;
      break;
    case Region::VRAM:
      tag = BusWriteRegion::VRAM;
      mem = vram.data();
      size = kVramSize;
      break;
    case Region::OAM:
      tag = BusWriteRegion::OAM;
      mem = oam.data();
      size = kOamSize;
      break;
    default:
      break;
  }
  // A write that wraps at the end of its block reports no old value.
  std::uint32_t old_value = 0;
  if (mem != nullptr && width <= 4 && offset + width <= size) {
    for (unsigned i = 0; i < width; ++i) old_value |= static_cast<std::uint32_t>(mem[offset + i]) << (8 * i);
  }
  return write_observer->on_bus_write(tag, static_cast<std::uint32_t>(offset), address, width, old_value,
                                      new_value);
}

namespace {

// Out of line, so that counting an unmapped access keeps no frame.
[[gnu::noinline, gnu::cold]] void report_unmapped(std::uint32_t address, std::uint32_t value, bool is_write,
                                                  std::uint8_t width) {
  std::fprintf(stderr, "[gba:bus] UNMAPPED %s%u @ 0x%08x = 0x%x\n", is_write ? "W" : "R",
               static_cast<unsigned>(width), address, value);
  std::fflush(stderr);
}

}  // namespace

bool GbaBus::log_unmapped_known_off() { return g_log_unmapped.known_off(); }

void GbaBus::report_if_logging(std::uint32_t address, std::uint32_t value, bool is_write,
                               std::uint8_t width) {
  if (g_log_unmapped.get()) report_unmapped(address, value, is_write, width);
}

void GbaBus::log_unmapped(std::uint32_t address, std::uint32_t value, bool is_write, std::uint8_t width) {
  ++unmapped;
  report_if_logging(address, value, is_write, width);
}

// ---------------------------------------------------------------------------
// Memory control and WAITCNT

std::uint16_t GbaBus::waitcnt() const {
  return static_cast<std::uint16_t>(io.regs[kWaitcnt] | io.regs[kWaitcnt + 1] << 8);
}

std::uint32_t GbaBus::memctl_read(std::uint32_t offset, std::uint8_t width) const {
  const std::uint32_t v = memctl >> ((offset & 3) * 8);
  if (width == 1) return v & 0xFF;
  if (width == 2) return v & 0xFFFF;
  return v;
}

void GbaBus::memctl_write(std::uint32_t offset, std::uint32_t value, std::uint8_t width) {
  const unsigned shift = (offset & 3) * 8;
  // Lanes past the top of the register are lost.
  const std::uint32_t mask =
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(width_mask(width)) << shift);
  const std::uint32_t shifted = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) << shift);
  memctl = (memctl & ~mask) | (shifted & mask);
  // Only the top byte holds the EWRAM wait.
  if ((mask >> 24) != 0) waits_apply_memctl(*waits, memctl);
}

void GbaBus::note_io_write(std::uint32_t offset, std::uint8_t width) {
  if (machine != nullptr) machine->note_io_write(offset, width);
  if (offset + width <= kWaitcnt || offset > kWaitcnt + 1) return;
  const std::uint16_t w = waitcnt();
  // Bits 13 and 15 do not exist in the register.
  const std::uint16_t kept = w & 0x5FFF;
  // The fix-up is not a guest write, so it stays out of the capture ring.
  if (w != kept) io.write16_commit(kWaitcnt, kept, false);
  waits_apply_waitcnt(*waits, kept);
}

// ---------------------------------------------------------------------------
// Wait states

int GbaBus::access_cycles(std::uint32_t address, std::uint8_t width, bool sequential) const {
  return waits_access_cycles(*waits, address, width, sequential);
}

int GbaBus::code_wait(std::uint32_t address, bool thumb, bool sequential) const {
  return waits_code(*waits, address, thumb, sequential);
}

int GbaBus::prefetch_stall(int cycles, std::uint32_t pc, bool thumb) {
  return waits_prefetch_stall(*waits, cycles, pc, thumb);
}

void GbaBus::bind_wait_table(RuntimeWaitTable* table) {
  if (table == nullptr) {
    if (waits != &own_waits) {
      own_waits = *waits;
      waits = &own_waits;
    }
    if (g_wait_table_owner == this) g_wait_table_owner = nullptr;
    return;
  }
  GbaBus* previous = g_wait_table_owner;
  if (previous != nullptr && previous != this) {
    // The previous owner's latest values live only in the table it was
    // using; take them home before that table is overwritten.
    previous->own_waits = *previous->waits;
    previous->waits = &previous->own_waits;
    g_wait_table_owner = nullptr;
  }
  if (waits != table) {
    *table = *waits;
    waits = table;
  }
  g_wait_table_owner = this;
}

GbaBus* GbaBus::wait_table_owner() { return g_wait_table_owner; }

void GbaBus::refresh_waitstates() {
  waits_apply_waitcnt(*waits, waitcnt());
  const std::uint32_t w = waits->n16[0x02];
  waits_apply_memctl(*waits, (~w << 24) & 0x0F000000);
}

// ---------------------------------------------------------------------------
// Page table

void GbaBus::refresh_pages() {
  build_pages();
  build_slots();
}

namespace {

// The slots of one page entry for N = 2^k bytes: the offset (address &
// mask) - first of an aligned address is its slot times N, and an access
// fits when slot * N + N <= span, so span / N slots are served. `first` is
// a multiple of 4 on every page, so it is a whole number of slots.
static_assert(korvane::base::kGpioWatchWindow.end % 4 == 0 &&
                  GbaMatrixMemory::kPages * GbaMatrixMemory::kPageBytes % 4 == 0,
              "the first ROM byte the table serves starts a word");
template <typename Byte>
void set_slots(BusSlots<Byte>& slots, std::uint32_t page, const BusPage<Byte>& entry, unsigned k) {
  const std::uint32_t top = k == 0 ? 0 : ~0u << (32 - k);
  slots.base[page] = entry.host;
  slots.mask[page] = (entry.mask >> k) | top;
  slots.first[page] = entry.first >> k;
  slots.count[page] = entry.span >> k;
  slots.rom[page] = entry.rom;
}

}  // namespace

void GbaBus::build_slots() {
  using korvane::base::kPageOam;
  using korvane::base::kPagePalette;
  using korvane::base::kPageVram;
  // Cartridge pages below the EEPROM's, mapper off: writes there reach at
  // most the GPIO port, which write_slow tests on its own.
  const bool rom_sink = !matrix.enabled;
  for (unsigned k = 0; k < 3; ++k) {
    BusSlots<std::uint8_t>& w = write_slots_[k];
    for (std::uint32_t page = 0; page < 256; ++page) {
      set_slots(read_slots_[k], page, read_pages_[page], k);
      const BusPage<std::uint8_t>& entry = (k == 0 ? write8_pages_ : write_pages_)[page];
      set_slots(w, page, entry, k);
      // The write accessors subtract no `first`; an observer sees every
      // write, so no slot serves one.
      if (entry.first != 0 || write_observer != nullptr) w.count[page] = 0;
      w.first[page] = 0;
      w.rom[page] = rom_sink && page >= korvane::base::kPageCartridgeFirst && page < kEepromPage;
    }
  }

  // Byte writes: the plain pages as they are, each byte its own pair.
  byte_slots_ = {};
  for (std::uint32_t page = 0; page < 256; ++page) {
    byte_slots_.low[page] = write_slots_[0].base[page];
    byte_slots_.high[page] = write_slots_[0].base[page];
    byte_slots_.mask[page] = write_slots_[0].mask[page];
    byte_slots_.count[page] = write_slots_[0].count[page];
  }
  if (write_observer != nullptr) return;
  auto doubled_bytes = [&](std::uint32_t page, std::uint8_t* memory, std::uint32_t mask,
                           std::uint32_t count) {
    byte_slots_.low[page] = memory;
    byte_slots_.high[page] = memory + 1;
    byte_slots_.mask[page] = mask & ~1u;
    byte_slots_.count[page] = count;
  };
  doubled_bytes(kPagePalette, palette.data(), kPaletteSize - 1, kPaletteSize);
  // The first 64 KiB of each VRAM block are background memory in every
  // display mode. The bitmap modes' extra 16 KiB, the object tiles and
  // the fold depend on DISPCNT: decoded, so that the slots never do.
  doubled_bytes(kPageVram, vram.data(), 0x1FFFF, kVramBgBytes);
  // Every byte of the page lands on the scratch pair.
  byte_slots_.low[kPageOam] = dropped_bytes_.data();
  byte_slots_.high[kPageOam] = dropped_bytes_.data();
  byte_slots_.mask[kPageOam] = 0;
  byte_slots_.count[kPageOam] = 1;
}

void GbaBus::set_write_observer(BusWriteObserver* observer) {
  write_observer = observer;
  build_slots();
}

void GbaBus::build_pages() {
  using korvane::base::kPageCartridgeFirst;
  read_pages_.fill({});
  write8_pages_.fill({});
  write_pages_.fill({});
  auto plain = [&](std::uint32_t page, std::uint8_t* memory, std::uint32_t mask, std::uint32_t size,
                   bool bytes) {
    read_pages_[page] = {memory, mask, 0, size, false};
    write_pages_[page] = {memory, mask, 0, size, false};
    if (bytes) write8_pages_[page] = {memory, mask, 0, size, false};
  };
  plain(korvane::base::kPageEwram, ewram.data(), kEwramSize - 1, kEwramSize, true);
  plain(korvane::base::kPageIwram, iwram.data(), kIwramSize - 1, kIwramSize, true);
  // Byte writes to video memory are doubled or dropped: decoded.
  plain(korvane::base::kPagePalette, palette.data(), kPaletteSize - 1, kPaletteSize, false);
  // OAM's reads only: its stores go through OamMemory::store (write_slow).
  read_pages_[korvane::base::kPageOam] = {oam.data(), kOamSize - 1, 0, kOamSize, false};
  // Each 128-KiB block of VRAM ends in a fold onto the object tiles,
  // which the decoding path places.
  plain(korvane::base::kPageVram, vram.data(), 0x1FFFF, kVramSize, false);

  if (rom == nullptr) return;
  // ROM reads below the end of the GPIO window are decoded whatever the
  // port's state, so the port's enable and its devices never change the
  // table; with the page mapper on, the whole mapped window is decoded.
  // Page 0x0D answers with the EEPROM while one is configured, which the
  // save memory decides without the bus: it stays decoded too.
  const std::uint32_t first = matrix.enabled ? GbaMatrixMemory::kPages * GbaMatrixMemory::kPageBytes
                                             : korvane::base::kGpioWatchWindow.end;
  const std::uint64_t end = std::min<std::uint64_t>(matrix.image_size, korvane::base::kCartridgeMask + 1ull);
  if (end <= first) return;
  const BusPage<const std::uint8_t> page{rom + first, korvane::base::kCartridgeMask, first,
                                         static_cast<std::uint32_t>(end - first), true};
  for (std::uint32_t p = kPageCartridgeFirst; p < kEepromPage; ++p) read_pages_[p] = page;
}

// ---------------------------------------------------------------------------
// Cartridge and host views

void GbaBus::set_rom(const std::uint8_t* image, std::uint64_t size) {
  rom = image;
  rom_size = size;
  matrix.configure(image, size);
  refresh_pages();
  rtc.configure(image, size);
  gpio.attach(&rtc);
  gyro.configure(image, size);
  gpio.attach(&gyro);
  solar.configure(solar_requested);
  gpio.attach(&solar);
  const std::vector<Mp2kSig> signatures = mp2k_detect(image, size);
  audio.configure_shadow(signatures, image, size, ewram.data(), kEwramSize, iwram.data(), kIwramSize,
                         shadow_mixer_requested);
}

const std::uint8_t* GbaBus::native_code_view(std::uint32_t address, std::uint32_t length) const {
  if (length == 0 || (address & 0xFFFFFF) + static_cast<std::uint64_t>(length) > 0x1000000) return nullptr;
  const std::uint32_t page = address >> 24;

  if (page == 0x02 || page == 0x03) {
    const std::uint8_t* mem = page == 0x02 ? ewram.data() : iwram.data();
    const std::uint32_t size = page == 0x02 ? kEwramSize : kIwramSize;
    const std::uint32_t mask = size - 1;
    const std::uint32_t o = address & mask;
    if (size - o >= length) return mem + o;
    if (length > kNativeScratchBytes) return nullptr;
    for (std::uint32_t i = 0; i < length; ++i) t_native_scratch[i] = mem[(o + i) & mask];
    return t_native_scratch;
  }

  if (korvane::base::is_cartridge_page(page)) {
    if (!maps_cartridge_code(address)) return nullptr;
    const std::uint32_t o = address & korvane::base::kCartridgeMask;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (!matrix.translate(o, 1, &first) || !matrix.translate(o + length - 1, 1, &last)) return nullptr;
    if (0x200 - (address & 0x1FF) >= length || (length <= 0x200 && last == first + length - 1))
      return rom + first;
    if (length > kNativeScratchBytes) return nullptr;
    for (std::uint32_t i = 0; i < length; ++i) {
      std::uint64_t at = 0;
      if (!matrix.translate(o + i, 1, &at)) return nullptr;
      t_native_scratch[i] = rom[at];
    }
    return t_native_scratch;
  }
  return nullptr;
}

bool GbaBus::dma_copy_ram(std::uint32_t source, std::uint32_t destination, std::uint32_t length) {
  if (write_observer != nullptr || length == 0) return false;
  auto host = [&](std::uint32_t address) -> std::uint8_t* {
    const std::uint32_t page = address >> 24;
    if (page == 0x02 && kEwramSize - (address & (kEwramSize - 1)) >= length)
      return ewram.data() + (address & (kEwramSize - 1));
    if (page == 0x03 && kIwramSize - (address & (kIwramSize - 1)) >= length)
      return iwram.data() + (address & (kIwramSize - 1));
    return nullptr;
  };
  std::uint8_t* from = host(source);
  std::uint8_t* to = host(destination);
  if (from == nullptr || to == nullptr) return false;
  // Compared as integers: the two ranges may lie in different arrays.
  const auto a = reinterpret_cast<std::uintptr_t>(from);
  const auto b = reinterpret_cast<std::uintptr_t>(to);
  if (a < b + length && b < a + length) return false;
  std::memcpy(to, from, length);
  return true;
}

// ---------------------------------------------------------------------------
// Snapshot

void GbaBus::serialize(korvane::base::SnapshotWriter& w) const {
  w.bytes(ewram.data(), ewram.size());
  w.bytes(iwram.data(), iwram.size());
  w.bytes(palette.data(), palette.size());
  w.bytes(vram.data(), vram.size());
  w.bytes(oam.data(), oam.size());
  w.u32(last_bios_read);
  w.boolean(bios_readable);
  w.u64(unmapped);
  rtc.serialize(w);
  matrix.serialize(w);
  w.u32(memctl);
  w.u32(waits->n16[0x02]);
  w.u32(waits->prefetch_head);
}

void GbaBus::deserialize(korvane::base::SnapshotReader& r) {
  r.bytes(ewram.data(), ewram.size());
  r.bytes(iwram.data(), iwram.size());
  r.bytes(palette.data(), palette.size());
  r.bytes(vram.data(), vram.size());
  // Through OamMemory's own writer, so that it notes the change.
  std::array<std::uint8_t, kOamSize> oam_bytes{};
  r.bytes(oam_bytes.data(), oam_bytes.size());
  oam.assign(0, oam_bytes.data(), oam_bytes.size());
  last_bios_read = r.u32();
  bios_readable = r.boolean();
  unmapped = r.u64();
  // Older bodies end here; the clock and the mapper then keep their state.
  if (!r.at_end()) rtc.deserialize(r);
  if (!r.at_end()) matrix.deserialize(r);

  waits_reset(*waits);
  memctl = kMemctlReset;
  if (!r.at_end()) {
    memctl = r.u32();
    const std::uint32_t ewram_wait = r.u32();
    if (ewram_wait >= 1 && ewram_wait <= 15) waits->n16[0x02] = static_cast<std::uint8_t>(ewram_wait);
    waits->prefetch_head = r.u32();
  }
  // WAITCNT comes from the I/O section, which is loaded after this one; the
  // loader calls refresh_waitstates again once it has.
  refresh_waitstates();
  // The page mapper may have been switched off.
  refresh_pages();
}

}  // namespace gba
