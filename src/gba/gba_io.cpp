#include "gba/gba_io.h"

namespace gba {

namespace {
constexpr std::uint32_t kSoundBias = 0x088;
constexpr std::uint32_t kKeyInput = 0x130;
}  // namespace

GbaIo::GbaIo() {
  regs[kKeyInput] = 0xFF;
  regs[kKeyInput + 1] = 0x03;
  regs[kSoundBias + 1] = 0x02;
}

std::uint8_t GbaIo::read8(std::uint32_t offset) {
  if (offset >= kRegisterFileSize) {
    note_unhandled();
    return 0;
  }
  return regs[offset];
}

std::uint16_t GbaIo::read16(std::uint32_t offset) {
  // Compared as offset > size - width so that an offset near 2^32 cannot wrap
  // past the test.
  if (offset > kRegisterFileSize - 2) {
    note_unhandled();
    return 0;
  }
  return static_cast<std::uint16_t>(regs[offset] | regs[offset + 1] << 8);
}

std::uint32_t GbaIo::read32(std::uint32_t offset) {
  if (offset > kRegisterFileSize - 4) {
    note_unhandled();
    return 0;
  }
  return read16(offset) | static_cast<std::uint32_t>(read16(offset + 2)) << 16;
}

void GbaIo::write8(std::uint32_t offset, std::uint8_t value) {
  if (offset >= kRegisterFileSize) {
    note_unhandled();
    return;
  }
  regs[offset] = value;
}

void GbaIo::write16(std::uint32_t offset, std::uint16_t value) { write16_commit(offset, value, true); }

void GbaIo::write16_commit(std::uint32_t offset, std::uint16_t value, bool capture) {
  (void)capture;
  if (offset > kRegisterFileSize - 2) {
    note_unhandled();
    return;
  }
  regs[offset] = static_cast<std::uint8_t>(value);
  regs[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void GbaIo::write32(std::uint32_t offset, std::uint32_t value) {
  if (offset > kRegisterFileSize - 4) {
    note_unhandled();
    return;
  }
  write16_commit(offset, static_cast<std::uint16_t>(value), false);
  write16_commit(offset + 2, static_cast<std::uint16_t>(value >> 16), false);
}

}  // namespace gba
