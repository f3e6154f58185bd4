// The I/O page of one machine, guest addresses [0x04000000, 0x04000400): a
// 1 KiB little-endian register file indexed by offset, in which most
// registers are plain storage, plus the registers that do something:
// - IF [0x202, 0x204) is acknowledged by writing 1s; IE, IME, WAITCNT and
//   HALTCNT/POSTFLG are stored as written (the bus adds the WAITCNT waits).
// - DISPSTAT [0x004, 0x006) reads its three status flags live from the video
//   unit, and halfword writes cannot change them; VCOUNT [0x006, 0x008)
//   reads the video unit's line and ignores halfword writes.
// - KEYINPUT [0x130, 0x132) is composed from two active-low key sources and
//   ignores guest writes.
// - Sound registers [0x060, 0x0B0) are forwarded to the sound unit and then
//   stored; SOUNDCNT_H (0x082) keeps only its defined bits (0x77FF) on
//   halfword and word writes, but byte writes store the byte as written.
// - A byte write to HALTCNT (0x301) halts the CPU whatever its value; POSTFLG
//   (0x300) keeps bit 0.
// - Four small units own the registers that run hardware, each with its
//   state, and the register dispatch below hands them their writes: the
//   interrupt controller IE/IF/IME (GbaInterrupts), the four timers
//   [0x100, 0x110) (GbaTimers), the four DMA channels [0x0B0, 0x0E0)
//   (GbaDma) and the serial port (GbaSerial). The serial registers
//   [0x120, 0x12C) and RCNT [0x134, 0x136) belong to an attached serial
//   device while there is one; without one they are storage, and SIOCNT
//   (0x128) runs a fixed-length transfer that no partner answers.
//   A register's value sits in the register file and nowhere else, so a
//   viewer of the page and the snapshot see what the guest reads.
// - Writes to BG2X/BG2Y [0x028, 0x030) and BG3X/BG3Y [0x038, 0x040) tell the
//   video unit to reload its internal reference point.
//
// The bus hands over every I/O access with the offset address - 0x04000000,
// which may lie past the register file; those accesses read 0, are dropped
// and are counted (with optional rate-limited warnings). Beside the register
// work the unit keeps a process-wide capture ring of I/O writes for
// diagnostics, and saves itself as the IO_0 snapshot section.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "gba/io/gba_dma.h"
#include "gba/io/gba_interrupts.h"
#include "gba/io/gba_serial.h"
#include "gba/io/gba_timers.h"
#include "platform/env_switch.h"

namespace armv4t {
class Bus;
}

namespace korvane::base {
class SnapshotReader;
class SnapshotWriter;
}  // namespace korvane::base

namespace gba {

class GbaAudio;
class GbaPpu;
class GbaSave;
class Machine;

// One captured I/O write.
struct MmioCapEntry {
  // g_runtime_cycles at the write.
  std::uint64_t cycle;
  // 0x04000000 + offset.
  std::uint32_t address;
  std::uint32_t value;
  // 1, 2 or 4.
  std::uint32_t width;
  // Guest program counter of the writing code.
  std::uint32_t pc;
};

// The capture ring holds the most recent kMmioCapEntries writes; write i
// lives at index i & (kMmioCapEntries - 1).
inline constexpr std::uint64_t kMmioCapEntries = 0x40000;

// Capture is on when KORVANE_MMIO_CAP is set, non-empty and not starting with
// '0', or KORVANE_MMIO_DUMP is set and non-empty; decided once per process.
bool gba_mmio_cap_enabled();
// The switch itself: every I/O write asks, so the bus tests its known_off
// in place of the call.
extern korvane::env::CachedSwitch g_mmio_cap_switch;

// One I/O unit's capture ring: its most recent kMmioCapEntries guest I/O
// writes while capture is on. The ring is allocated at the first write it
// records.
class MmioCaptureRing {
 public:
  // Records one write (nothing while capture is off).
  void record(std::uint32_t offset, std::uint32_t value, std::uint32_t width);
  // Writes recorded since the unit was built.
  std::uint64_t total() const { return written_; }
  // Index of the oldest write still held; 0 while capture is off.
  std::uint64_t oldest() const;
  // Copies up to `max` entries from write index `start` on (raised to the
  // oldest held) into `out`; `actual_start` receives the first index copied.
  std::uint64_t query(std::uint64_t start, std::uint64_t max, MmioCapEntry* out,
                      std::uint64_t& actual_start) const;

 private:
  std::unique_ptr<MmioCapEntry[]> ring_;
  std::uint64_t written_ = 0;
};

// Which DMA implementation this build has, for the start-up log.
const char* dma_ram_implementation();

class GbaIo {
 public:
  static constexpr std::uint32_t kRegisterFileSize = 0x400;
  // Bytes of a full IO_0 body.
  static constexpr std::uint32_t kSnapshotBytes = 1169;

  // Not owned; set by the owner.
  GbaPpu* ppu = nullptr;
  // The bus DMA transfers go through; null disables DMA.
  armv4t::Bus* dma_bus = nullptr;
  // Set by the bus constructor.
  GbaAudio* audio = nullptr;
  // The cartridge's save memory, which learns the EEPROM size from DMA
  // requests; set by the bus constructor, null without one.
  GbaSave* save = nullptr;
  // The machine this unit belongs to, set while it wires the unit; null for
  // a unit on its own. A serial peer moved by its partner reschedules it.
  Machine* machine = nullptr;
  std::array<std::uint8_t, kRegisterFileSize> regs{};
  // Set by a write to HALTCNT; the cycle accounting clears it when it takes
  // an interrupt.
  bool halted = false;
  // Whether the store under way comes from code in the BIOS: the console
  // halts only for a HALTCNT write made there and ignores the same write
  // from cartridge or RAM code. Whoever drives the CPU sets it before an
  // I/O store; it is no state of the console's own.
  bool store_from_bios = true;
  // Key sources, 10 bits, active low.
  std::uint16_t host_keys = 0x3FF;
  std::uint16_t synth_keys = 0x3FF;
  bool host_keys_blocked = false;
  // Accesses outside the register file.
  std::uint64_t io_unhandled = 0;

  GbaInterrupts interrupts{*this};
  // The guest I/O writes of this unit, for the diagnostics that ask.
  MmioCaptureRing mmio_capture;
  // Told whenever the CPU may have something new to act on (see
  // CpuAttentionListener); this machine's runner sets it, null for none.
  CpuAttentionListener attention_listener = nullptr;
  void cpu_attention() const {
    if (attention_listener != nullptr) attention_listener();
  }
  GbaTimers timers{*this};
  GbaDma dma{*this, {regs.data(), interrupts, dma_bus, save}};
  // Detaches its device when the unit goes.
  GbaSerial serial{*this};

  GbaIo();
  // A unit on its own whose DMA runs through `dma_bus` (the machine wires
  // its own units; this is for an I/O unit driven without one).
  explicit GbaIo(armv4t::Bus* dma_bus);
  GbaIo(const GbaIo&) = delete;
  GbaIo& operator=(const GbaIo&) = delete;

  std::uint8_t read8(std::uint32_t offset);
  std::uint16_t read16(std::uint32_t offset);
  std::uint32_t read32(std::uint32_t offset);
  void write8(std::uint32_t offset, std::uint8_t value);
  void write16(std::uint32_t offset, std::uint16_t value);
  void write32(std::uint32_t offset, std::uint32_t value);
  // The common 16-bit write; `capture` false keeps the write out of the
  // capture ring (it was recorded already as part of a wider or byte write).
  void write16_commit(std::uint32_t offset, std::uint16_t value, bool capture);

  // Interrupts (GbaInterrupts).
  void request_irq(std::uint16_t bits) { interrupts.request(bits); }
  // IME bit 0 is set and an enabled interrupt is requested.
  bool irq_pending() const { return interrupts.pending(); }
  std::uint16_t ie() const { return interrupts.ie(); }
  std::uint16_t if_reg() const { return interrupts.if_reg(); }
  // IME bit 0 only.
  std::uint16_t ime() const { return interrupts.ime(); }
  // The stored DISPSTAT, without the live status flags.
  std::uint16_t dispstat() const;

  // Keypad: each call composes KEYINPUT again.
  void set_keyinput(std::uint16_t keys);
  void set_host_keys_blocked(bool blocked);
  void set_synthesized_keyinput(std::uint16_t keys);
  // Both masks at once, composed in one write.
  void set_keys(std::uint16_t host, std::uint16_t synthesized);

  // The units' entry points, for the cycle accounting and the runtime.
  void tick_timers(std::uint32_t cycles) { timers.tick(cycles); }
  std::uint32_t cycles_until_next_timer_event() const { return timers.cycles_until_next_event(); }
  // The nearest timer overflow that does more than count and step FIFOs
  // (GbaTimers::cycles_until_next_work).
  std::uint32_t cycles_until_next_timer_work() const { return timers.cycles_until_next_work(); }
  void run_immediate_dma(int channel) { dma.run_immediate(channel); }
  void run_timed_dma(int mode) { dma.run_timed(mode); }
  void run_sound_fifo_dma(int channel) { dma.run_sound_fifo(channel); }
  int dma_transfer_cost(std::uint32_t source, std::uint32_t destination, bool word,
                        std::uint32_t count) const {
    return dma.transfer_cost(source, destination, word, count);
  }
  void set_serial_device(GbaSerialDevice* device) { serial.set_device(device); }
  void tick_sio(std::uint32_t cycles) { serial.tick(cycles); }
  std::uint32_t cycles_until_next_sio_event() const { return serial.cycles_until_next_event(); }

  // Counts an access outside the register file and, when
  // KORVANE_VERBOSE_IO_WARNINGS is on, reports each distinct access once.
  void warn_unhandled(std::uint32_t offset, std::uint32_t value, bool is_write, std::uint8_t width);

  // A digest of the unit's state and a one-line text of it, for comparing
  // two runs of the same machine.
  std::uint64_t cosim_hash() const;
  int cosim_dump(char* buffer, int size) const;

  // The IO_0 section body.
  void serialize(korvane::base::SnapshotWriter& w) const;
  void deserialize(korvane::base::SnapshotReader& r);

  // The register file as little-endian halfwords and words, for the units.
  std::uint16_t reg16(std::uint32_t offset) const {
    return static_cast<std::uint16_t>(regs[offset] | regs[offset + 1] << 8);
  }
  std::uint32_t reg32(std::uint32_t offset) const {
    return reg16(offset) | static_cast<std::uint32_t>(reg16(offset + 2)) << 16;
  }
  void store16(std::uint32_t offset, std::uint16_t value) {
    regs[offset] = static_cast<std::uint8_t>(value);
    regs[offset + 1] = static_cast<std::uint8_t>(value >> 8);
  }

  // Plain accesses: an N-byte read (kPlainRead << log2 N) or write
  // (kPlainWrite << log2 N) at an offset whose bit is set in
  // plain_access(offset) touches only registers that are storage, so it is
  // the bytes of the register file and nothing else (apart from the capture
  // ring, which the caller asks about: gba_mmio_cap_enabled). The bus takes
  // these without the register dispatch.
  static constexpr std::uint8_t kPlainRead = 1;
  static constexpr std::uint8_t kPlainWrite = 8;
  static std::uint8_t plain_access(std::uint32_t offset);

 private:
  std::uint16_t composed_dispstat() const;
  void compose_keyinput();
  // Tells the video unit about a write of `width` bytes starting in a BG2 or
  // BG3 reference-point register.
  void notify_affine_write(std::uint32_t offset, std::uint32_t width);
};

// Per offset of the register file, the plain accesses that start there.
extern const std::array<std::uint8_t, GbaIo::kRegisterFileSize> g_io_plain_access;

inline std::uint8_t GbaIo::plain_access(std::uint32_t offset) {
  return offset < kRegisterFileSize ? g_io_plain_access[offset] : 0;
}

}  // namespace gba
