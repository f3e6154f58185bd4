// The I/O page of one machine, guest addresses [0x04000000, 0x04000400): a
// 1 KiB little-endian register file indexed by offset. The bus hands it every
// I/O access with the offset address - 0x04000000, which may lie past the
// register file; those accesses read 0 and are dropped.
//
// For now every register is plain storage: KEYINPUT (0x130) starts with no
// key pressed and SOUNDBIAS (0x088) at its reset level. Interrupts, timers,
// DMA, the serial port and the sound forwarding will live here; the fields
// they need are already in place so that the object's layout is final.
#pragma once

#include <array>
#include <cstdint>

namespace armv4t {
class Bus;
}

namespace gba {

class GbaAudio;
class GbaPpu;
class GbaSerialDevice;

class GbaIo {
 public:
  static constexpr std::uint32_t kRegisterFileSize = 0x400;

  // Not owned; null when no serial peer is attached.
  GbaSerialDevice* serial_device = nullptr;
  // Not owned; set by the owner.
  GbaPpu* ppu = nullptr;
  // The bus DMA transfers go through; null disables DMA.
  armv4t::Bus* dma_bus = nullptr;
  // Set by the bus constructor.
  GbaAudio* audio = nullptr;
  std::array<std::uint8_t, kRegisterFileSize> regs{};
  bool halted = false;
  // Key sources, 10 bits, active low.
  std::uint16_t host_keys = 0x3FF;
  std::uint16_t synth_keys = 0x3FF;
  bool host_keys_blocked = false;
  // Accesses outside the register file.
  std::uint64_t io_unhandled = 0;
  std::uint64_t dma_runs[4] = {};
  std::uint64_t dma_units[4] = {};
  std::uint16_t timer_reload[4] = {};
  std::uint16_t timer_counter[4] = {};
  std::uint16_t timer_control[4] = {};
  std::uint32_t timer_prescale[4] = {};
  std::uint32_t dma_source[4] = {};
  std::uint32_t dma_destination[4] = {};
  bool sio_active = false;
  std::uint32_t sio_remaining = 0;
  std::int32_t dma_stall = 0;

  GbaIo();
  GbaIo(const GbaIo&) = delete;
  GbaIo& operator=(const GbaIo&) = delete;

  std::uint8_t read8(std::uint32_t offset);
  std::uint16_t read16(std::uint32_t offset);
  std::uint32_t read32(std::uint32_t offset);
  void write8(std::uint32_t offset, std::uint8_t value);
  void write16(std::uint32_t offset, std::uint16_t value);
  void write32(std::uint32_t offset, std::uint32_t value);
  // The common 16-bit write; `capture` is for the diagnostic write capture.
  void write16_commit(std::uint32_t offset, std::uint16_t value, bool capture);

 private:
  void note_unhandled() { ++io_unhandled; }
};

}  // namespace gba
