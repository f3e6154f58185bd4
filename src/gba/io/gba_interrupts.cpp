#include "gba/io/gba_interrupts.h"

#include "gba/io/gba_io.h"

namespace gba {

void GbaInterrupts::request(std::uint16_t bits) {
  io_.store16(kIf, io_.reg16(kIf) | bits);
  io_.cpu_attention();
}

void GbaInterrupts::acknowledge(std::uint16_t bits) {
  io_.store16(kIf, io_.reg16(kIf) & static_cast<std::uint16_t>(~bits));
}

void GbaInterrupts::acknowledge_byte(bool high, std::uint8_t bits) {
  io_.regs[kIf + (high ? 1 : 0)] &= static_cast<std::uint8_t>(~bits);
}

// Asked after every charge of cycles, so it reads the registers itself
// rather than through the accessors, which a position-independent build
// would call.
bool GbaInterrupts::pending() const {
  return (io_.regs[kIme] & 1) != 0 && (io_.reg16(kIe) & io_.reg16(kIf)) != 0;
}

std::uint16_t GbaInterrupts::ie() const { return io_.reg16(kIe); }

std::uint16_t GbaInterrupts::if_reg() const { return io_.reg16(kIf); }

std::uint16_t GbaInterrupts::ime() const { return io_.regs[kIme] & 1; }

}  // namespace gba
