// The interrupt controller of the I/O unit: IE [0x200, 0x202) holds the
// enabled sources, IF [0x202, 0x204) the requested ones and IME
// [0x208, 0x20A) the master enable (bit 0; the rest is stored as written).
// The registers sit in the I/O unit's register file, which viewers and the
// snapshot read as the page it is; this unit is the only code that changes
// them.
//
// IF bits: 0 V-blank, 1 H-blank, 2 V-count (requested by the cycle
// accounting), 3-6 timers 0-3, 7 serial, 8-11 DMA 0-3. Writing 1s to IF
// acknowledges them; nothing requests the keypad (bit 12) or cartridge
// (bit 13) interrupt.
#pragma once

#include <cstdint>

namespace gba {

class GbaIo;

// Whoever runs the CPU learns through the I/O unit's listener
// (GbaIo::attention_listener) that something it may have to act on after
// the current instruction could have changed: an interrupt requested, IE,
// IF or IME written, the CPU halted, a DMA stall added, a unit's state
// loaded. It only says "look again"; the listener reads the registers
// itself. Null (the default) means nobody listens. The machine calls it on
// the guest thread only.
using CpuAttentionListener = void (*)();

class GbaInterrupts {
 public:
  static constexpr std::uint32_t kIe = 0x200;
  static constexpr std::uint32_t kIf = 0x202;
  static constexpr std::uint32_t kIme = 0x208;

  explicit GbaInterrupts(GbaIo& io) : io_(io) {}
  GbaInterrupts(const GbaInterrupts&) = delete;
  GbaInterrupts& operator=(const GbaInterrupts&) = delete;

  // IF |= bits.
  void request(std::uint16_t bits);
  // IF &= ~bits: the guest's halfword write to IF.
  void acknowledge(std::uint16_t bits);
  // The same for one byte of IF, `high` selecting bits 8-15.
  void acknowledge_byte(bool high, std::uint8_t bits);

  // IME bit 0 is set and an enabled interrupt is requested.
  bool pending() const;
  std::uint16_t ie() const;
  std::uint16_t if_reg() const;
  // IME bit 0 only.
  std::uint16_t ime() const;

 private:
  GbaIo& io_;
};

}  // namespace gba
