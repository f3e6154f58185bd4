// One console minus its CPU and video unit: every memory of the machine and
// every device on the bus, and the decoding of each guest access by address
// (see memory_map.h for the map). The reference interpreter, the bus bridge
// that serves translated code and DMA all go through the virtual accessors
// here.
//
// Quirks modelled:
// - The BIOS [0, 0x4000) reads only while the CPU runs inside it; otherwise
//   the last word the BIOS fetched (`bios_latch`).
// - Open bus (unused pages) reads what the CPU prefetch left on the bus:
//   the code ahead of the PC in the cartridge, the BIOS or work RAM, 0 when
//   running from elsewhere.
// - Byte writes to palette and VRAM store the byte in both halves of its
//   halfword; byte writes to OAM, and to VRAM object tiles past the mode's
//   limit, are dropped. VRAM repeats every 128 KiB, and [0x18000, 0x20000)
//   of each block reaches the object tiles at [0x10000, 0x18000).
// - The memory control register at I/O 0x800 repeats every 64 KiB of the I/O
//   page; WAITCNT bits 13 and 15 always read 0.
// - ROM past the end of the image reads as the cartridge's address bus:
//   each halfword is its own halfword index.
// - The save window has an 8-bit bus: wider reads repeat the byte, wider
//   stores write the byte of the addressed lane. Without save memory it
//   reads 0xFF and drops stores.
// - A 16- or 32-bit access at the last bytes of a RAM block wraps to the
//   block's start rather than reaching past it.
//
// Every access first asks a page table of host pointers, one entry per
// 16-MiB page, for the plain memories: work RAM, palette, VRAM and OAM for
// reads, cartridge ROM under the GPIO window and outside page 0x0D for
// reads, work RAM for every write and palette and VRAM for 16- and 32-bit
// writes. OAM's writes are not in the table: each one has to tell the OAM
// memory that its bytes changed (oam_memory.h), so they take the bus's own
// store, short of the decoding path. Only aligned accesses wholly inside an entry's range take
// it; everything with a quirk (BIOS, I/O, save memory, devices, open bus,
// byte writes to video memory, the VRAM fold, ROM past the image, wrapping
// at a block's end) goes through the decoding path below. The bus's own
// byte writes have one more table of their own (BusByteSlots), which also
// settles the byte quirks of palette, background VRAM and OAM. The tables
// are built again whenever what they depend on changes (`refresh_pages`); a
// write observer or a ROM read hook sends the accesses it would see to the
// decoding path while it is installed.
//
// Fields are public and in a fixed order: other units read them directly.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "gba/audio/gba_audio.h"
#include "gba/cartridge/gba_gpio.h"
#include "gba/cartridge/gba_matrix_memory.h"
#include "gba/cartridge/gba_rtc.h"
#include "gba/cartridge/gba_save.h"
#include "gba/io/gba_io.h"
#include "gba/memory/memory_bus.h"
#include "gba/memory/memory_map.h"
#include "gba/memory/oam_memory.h"
#include "runtime_iface/runtime_wait_table.h"

namespace korvane::base {
class SnapshotReader;
class SnapshotWriter;
}  // namespace korvane::base

namespace gba {

class Machine;

enum class BusWriteRegion : std::uint8_t {
  EWRAM = 0,
  IWRAM = 1,
  PAL = 2,
  VRAM = 3,
  OAM = 4,
  OTHER = 5,
};

// Sees every write of the bus that holds it, before it happens (the debug
// watch list and the game layer's scene probe).
class BusWriteObserver {
 public:
  virtual ~BusWriteObserver() = default;
  // `old_value` is what the written bytes held (0 outside the five memories);
  // returning true drops the write.
  virtual bool on_bus_write(BusWriteRegion region, std::uint32_t offset, std::uint32_t address,
                            std::uint8_t width, std::uint32_t old_value, std::uint32_t new_value) = 0;
  // Called before each I/O read.
  virtual void on_bus_read(std::uint32_t address) { (void)address; }
};

// ROM read hooks: given the address and the value read from the image, a
// true result replaces the value with *out.
using RomRead16Override = bool (*)(std::uint32_t address, std::uint16_t value, std::uint16_t* out);
using RomRead32Override = bool (*)(std::uint32_t address, std::uint32_t value, std::uint32_t* out);

// The page table once more for one access width N, in the form the bus's
// own accessors test: the address rotated right by log2 N, masked, less
// `first`, is the N-byte slot the access lands on, served when below
// `count`. The mask keeps the bits the rotation brought to the top, so a
// misaligned address gives a slot past every count, and the one compare
// decides both. Derived from the BusPage entries (refresh_pages), which
// remain what translated code reads. Kept field by field, each an array by
// page, so that every field is one load indexed by address >> 24 with no
// multiply in front of it.
template <typename Byte>
struct BusSlots {
  // The host byte of slot 0.
  std::array<Byte*, 256> base{};
  std::array<std::uint32_t, 256> mask{};
  std::array<std::uint32_t, 256> first{};
  std::array<std::uint32_t, 256> count{};
  // Reads: cartridge ROM, which answers to the ROM read hooks. Writes: a
  // cartridge page with the page mapper off, where a write goes nowhere
  // unless the GPIO port or the EEPROM answers it.
  std::array<bool, 256> rom{};
};

// Byte writes as the bus's own write8 serves them: slot address & mask,
// served when below `count`, stores the byte at low + slot and at high +
// slot. On plain memory the two are the same byte. On palette and
// background VRAM the mask clears bit 0 and `high` is one byte on, so the
// byte lands in both halves of its halfword as the hardware puts it; OAM
// takes byte writes into a scratch pair, which is how it ignores them.
// Every other byte write, and VRAM past the background memory of the
// tiled modes, is decoded.
struct BusByteSlots {
  std::array<std::uint8_t*, 256> low{};
  std::array<std::uint8_t*, 256> high{};
  std::array<std::uint32_t, 256> mask{};
  std::array<std::uint32_t, 256> count{};
};

// One 16-MiB page as the fast path sees it: an access whose offset
// (address & mask) - first lies in [0, span) is plain memory at host +
// that offset. A span of 0 sends every access to the decoding path.
template <typename Byte>
struct BusPage {
  Byte* host = nullptr;
  std::uint32_t mask = 0;
  std::uint32_t first = 0;
  std::uint32_t span = 0;
  // Cartridge ROM: 16- and 32-bit reads answer to the ROM read hooks.
  bool rom = false;
};

class GbaBus : public MemoryBus {
 public:
  static constexpr std::uint32_t kEwramSize = 0x40000;
  static constexpr std::uint32_t kIwramSize = 0x8000;
  static constexpr std::uint32_t kPaletteSize = 0x400;
  static constexpr std::uint32_t kVramSize = 0x18000;
  static constexpr std::uint32_t kOamSize = OamMemory::kSize;
  static constexpr std::uint32_t kMemctlReset = 0x0D000020;
  // Bytes of a full BUS0 body.
  static constexpr std::uint32_t kSnapshotBytes = kEwramSize + kIwramSize + kPaletteSize + kVramSize +
                                                  kOamSize + 4 + 1 + 8 + GbaRtc::kSnapshotBytes +
                                                  GbaMatrixMemory::kSnapshotBytes + 4 + 4 + 4;

  // Set by the bus bridge before each access it forwards: the CPU is
  // executing inside the BIOS.
  bool bios_readable = true;
  // Handed by set_rom to the sound unit as the default of its shadow mixer.
  bool shadow_mixer_requested = false;
  // What the BIOS reads as while it is not readable: `bios_latch`, unless
  // `bios_fetch` names the BIOS instruction that fetched last
  // (kBiosFetchNamed | pc << 1 | Thumb), whose word is looked up only when
  // read: the BIOS image never changes, so the word is the one it fetched.
  // Translated BIOS code leaves the name, a store per instruction; every
  // other writer sets the word (set_bios_latch), which drops the name.
  std::uint32_t bios_latch = 0;
  std::uint32_t bios_fetch = 0;
  static constexpr std::uint32_t kBiosFetchNamed = 0x80000000u;
  std::uint32_t bios_latch_word() const {
    return bios_fetch != 0 ? prefetch_word((bios_fetch & ~kBiosFetchNamed) >> 1, (bios_fetch & 1u) != 0)
                           : bios_latch;
  }
  void set_bios_latch(std::uint32_t word) {
    bios_latch = word;
    bios_fetch = 0;
  }
  // PC and Thumb state of the access in progress, for the open-bus value.
  std::uint32_t open_bus_pc = 0;
  bool open_bus_thumb = false;
  RuntimeWaitTable own_waits;
  // `own_waits`, or the runtime's global while this bus lends its values.
  RuntimeWaitTable* waits;
  std::uint32_t memctl = kMemctlReset;
  std::array<std::uint8_t, kEwramSize> ewram{};
  std::array<std::uint8_t, kIwramSize> iwram{};
  std::array<std::uint8_t, kPaletteSize> palette{};
  std::array<std::uint8_t, kVramSize> vram{};
  // Written only through the bus or OamMemory's own writers, so that it
  // knows when its bytes change.
  OamMemory oam;
  GbaIo io;
  GbaAudio audio;
  GbaSave save;
  GbaMatrixMemory matrix;
  GbaRtc rtc;
  GbaGyro gyro;
  GpioPort gpio;
  GbaSolarSensor solar;
  // Handed by set_rom to the solar sensor.
  bool solar_requested = false;
  // The last word a 32-bit read returned from a readable BIOS.
  std::uint32_t last_bios_read = 0;
  // Unmapped reads and writes since construction or the last state load.
  std::uint64_t unmapped = 0;
  // Not owned. Installed and removed through set_write_observer, which
  // takes the write slots out of service while one is there; the field
  // itself is read in place by the runtime and by translated code.
  BusWriteObserver* write_observer = nullptr;
  // This machine's ROM read hooks (see RomRead16Override); null unless
  // someone installs one.
  RomRead16Override rom_read16_override = nullptr;
  RomRead32Override rom_read32_override = nullptr;
  // The machine this bus is part of (set by it), told of every I/O write so
  // that its schedule follows; null for a bus on its own.
  Machine* machine = nullptr;

  GbaBus();
  ~GbaBus() override;
  GbaBus(const GbaBus&) = delete;
  GbaBus& operator=(const GbaBus&) = delete;

  // The host bytes of an N-byte access at `address` when the page table
  // serves it, else null (the access then takes the decoding path).
  template <unsigned N>
  const std::uint8_t* read_pointer(std::uint32_t address) const {
    const BusSlots<const std::uint8_t>& s = read_slots_[log2_width(N)];
    const std::uint32_t page = address >> 24;
    const std::uint32_t slot = (rotated<N>(address) & s.mask[page]) - s.first[page];
    if (slot >= s.count[page]) return nullptr;
    // The hooks first: they are one load that every page shares.
    if constexpr (N == 2) {
      if (rom_read16_override != nullptr && s.rom[page]) return nullptr;
    }
    if constexpr (N == 4) {
      if (rom_read32_override != nullptr && s.rom[page]) return nullptr;
    }
    return served(s.base[page] + std::size_t{slot} * N);
  }
  // Write pages all start at slot 0 (build_slots serves none that does
  // not), so the write slots have no `first` to subtract.
  template <unsigned N>
  std::uint8_t* write_pointer(std::uint32_t address) const {
    const BusSlots<std::uint8_t>& s = write_slots_[log2_width(N)];
    const std::uint32_t page = address >> 24;
    const std::uint32_t slot = rotated<N>(address) & s.mask[page];
    if (slot >= s.count[page]) return nullptr;
    return served(s.base[page] + std::size_t{slot} * N);
  }
  // A byte of a memory the page table serves is never at address 0; said
  // so that a caller's null test folds into the table's own tests.
  template <typename Byte>
  static Byte* served(Byte* p) {
    if (p == nullptr) __builtin_unreachable();
    return p;
  }
  // The page table itself, 256 pages indexed by address >> 24, for the
  // runtime's inline copy of the two accessors above (translated code reads
  // it through a C view). It is rebuilt in place, so the pointers hold for
  // the bus's lifetime.
  const BusPage<const std::uint8_t>* read_page_table() const { return read_pages_.data(); }
  const BusPage<std::uint8_t>* write8_page_table() const { return write8_pages_.data(); }
  const BusPage<std::uint8_t>* write_page_table() const { return write_pages_.data(); }
  // The bus's own N-byte read (N 2 or 4) with what the page table serves
  // answered here, inline, and everything else by the virtual read: how the
  // CPU's instruction fetches reach memory outside translated code.
  template <unsigned N>
  [[gnu::always_inline]] std::uint32_t fetch(std::uint32_t address) {
    static_assert(N == 2 || N == 4);
    if (const std::uint8_t* p = read_pointer<N>(address)) {
      std::uint32_t v = 0;
      std::memcpy(&v, p, N);
      return v;
    }
    if constexpr (N == 2) return read16(address);
    return read32(address);
  }
  // Builds the page table again from the cartridge image, its size and the
  // page mapper. set_rom and deserialize call it; code that changes `rom`,
  // `rom_size` or `matrix` by hand calls it afterwards.
  void refresh_pages();
  // Installs `observer` (not owned), or removes it with null. While one is
  // installed every write slot serves nothing, so the observer sees every
  // write without the fast path testing for it.
  void set_write_observer(BusWriteObserver* observer);

  std::uint8_t read8(std::uint32_t address) override;
  std::uint16_t read16(std::uint32_t address) override;
  std::uint32_t read32(std::uint32_t address) override;
  void write8(std::uint32_t address, std::uint8_t value) override;
  void write16(std::uint32_t address, std::uint16_t value) override;
  void write32(std::uint32_t address, std::uint32_t value) override;
  int access_cycles(std::uint32_t address, std::uint8_t width, bool sequential) const override;
  int code_wait(std::uint32_t address, bool thumb, bool sequential) const override;
  int prefetch_stall(int cycles, std::uint32_t pc, bool thumb) override;
  // Counts one unmapped access and, while KORVANE_LOG_UNMAPPED exists, logs it.
  void log_unmapped(std::uint32_t address, std::uint32_t value, bool is_write, std::uint8_t width);

  // Attaches the cartridge image (not owned) and configures the cartridge
  // devices and the sound unit from it.
  void set_rom(const std::uint8_t* image, std::uint64_t size);

  // The value the CPU prefetch left on the bus for code at `pc`.
  std::uint32_t prefetch_word(std::uint32_t pc, bool thumb) const;

  // Asks the observer about a write; true drops it.
  bool observe_write(Region region, std::uint64_t offset, std::uint32_t address, std::uint8_t width,
                     std::uint32_t new_value);

  // A host pointer to `length` bytes of guest code at `address`, or null.
  // Ranges that wrap within a RAM block, or cross mapper pages, come back in
  // a per-thread 64-byte scratch buffer valid until the next call.
  const std::uint8_t* native_code_view(std::uint32_t address, std::uint32_t length) const;
  // Whether native_code_view can answer at all for an address of a
  // cartridge page: only inside the page mapper's window.
  bool maps_cartridge_code(std::uint32_t address) const {
    return matrix.enabled && rom != nullptr && (address & 0x1FFE000) == 0;
  }

  // Copies between work-RAM blocks directly; false (and nothing copied) when
  // an observer is attached or a range is not wholly inside one block.
  bool dma_copy_ram(std::uint32_t source, std::uint32_t destination, std::uint32_t length);

  // The memory control register and the WAITCNT fix-up on their own.
  std::uint32_t memctl_read(std::uint32_t offset, std::uint8_t width) const;
  void memctl_write(std::uint32_t offset, std::uint32_t value, std::uint8_t width);
  // After an I/O write: the WAITCNT fix-up and the machine's notice.
  void note_io_write(std::uint32_t offset, std::uint8_t width);

  // Lends this bus's wait values to `table` (the runtime passes
  // g_runtime_waits), or takes them back with null.
  void bind_wait_table(RuntimeWaitTable* table);
  static GbaBus* wait_table_owner();
  // Applies WAITCNT and the EWRAM wait to the table in use again.
  void refresh_waitstates();

  void serialize(korvane::base::SnapshotWriter& w) const;
  void deserialize(korvane::base::SnapshotReader& r);

 private:
  template <unsigned N>
  std::uint32_t read_n(std::uint32_t address);
  template <unsigned N>
  std::uint32_t read_slow(std::uint32_t address);
  template <unsigned N>
  std::uint32_t read_decoded(std::uint32_t address);
  template <unsigned N>
  void write_n(std::uint32_t address, std::uint32_t value);
  template <unsigned N>
  void write_slow(std::uint32_t address, std::uint32_t value);
  template <unsigned N>
  void write_decoded(std::uint32_t address, std::uint32_t value);
  template <unsigned N>
  void write_plain_io(std::uint32_t address, std::uint32_t value);
  // log_unmapped in two halves, for callers that count in place: whether
  // the logging switch is known to be off, and the report when it is on.
  static bool log_unmapped_known_off();
  [[gnu::noinline]] static void report_if_logging(std::uint32_t address, std::uint32_t value, bool is_write,
                                                  std::uint8_t width);
  template <unsigned N>
  std::uint32_t read_rom(std::uint32_t address, std::uint32_t offset);
  template <unsigned N>
  void write_rom(std::uint32_t address, std::uint32_t offset, std::uint32_t value);
  std::uint16_t waitcnt() const;
  void store_vram_byte(std::uint32_t offset, std::uint8_t value);
  bool in_bitmap_vram_gap(std::uint32_t address) const;

  static constexpr unsigned log2_width(unsigned n) { return n == 1 ? 0 : n == 2 ? 1 : 2; }
  template <unsigned N>
  static std::uint32_t rotated(std::uint32_t address) {
    constexpr unsigned k = log2_width(N);
    return k == 0 ? address : (address >> k) | (address << ((32 - k) & 31));
  }
  // The page entries (what refresh_pages builds) and the slots derived
  // from them.
  void build_pages();
  void build_slots();

  // Indexed by address >> 24: reads of every width, byte writes, and 16-
  // and 32-bit writes.
  std::array<BusPage<const std::uint8_t>, 256> read_pages_{};
  std::array<BusPage<std::uint8_t>, 256> write8_pages_{};
  std::array<BusPage<std::uint8_t>, 256> write_pages_{};
  // The same per width (index log2 N).
  std::array<BusSlots<const std::uint8_t>, 3> read_slots_{};
  std::array<BusSlots<std::uint8_t>, 3> write_slots_{};
  // What the bus's own byte writes take short of the decoding path.
  BusByteSlots byte_slots_{};
  // Where OAM's byte writes land.
  std::array<std::uint8_t, 2> dropped_bytes_{};
};

}  // namespace gba
