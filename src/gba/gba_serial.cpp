#include "gba/gba_serial.h"

#include <stdexcept>

#include "gba/gba_io.h"

namespace gba {

namespace {

constexpr std::uint32_t kSioData32 = 0x120;
constexpr std::uint32_t kSioCnt = 0x128;

constexpr std::uint16_t kInternalClock = 1u << 0;
constexpr std::uint16_t kStart = 1u << 7;
constexpr std::uint16_t kIrqEnable = 1u << 14;
constexpr std::uint16_t kSerialIrq = 0x80;

}  // namespace

GbaSerialDevice::~GbaSerialDevice() {
  if (owner != nullptr && owner->serial_device == this) {
    owner->serial_device = nullptr;
    owner->sio_active = false;
    owner->sio_remaining = 0;
  }
  owner = nullptr;
}

void GbaSerialDevice::request_irq() {
  if (owner != nullptr) owner->request_irq(kSerialIrq);
}

void GbaIo::set_serial_device(GbaSerialDevice* device) {
  if (device == serial_device) return;
  // Checked before anything changes, so a refused attach leaves both
  // machines and the device as they were.
  if (device != nullptr && device->owner != nullptr) {
    throw std::logic_error("serial device already belongs to a GBA");
  }
  if (serial_device != nullptr) {
    GbaSerialDevice* old = serial_device;
    serial_device = nullptr;
    old->owner = nullptr;
    old->connection_changed();
  }
  sio_active = false;
  sio_remaining = 0;
  if (device != nullptr) {
    serial_device = device;
    device->owner = this;
    device->connection_changed();
  }
}

void GbaIo::write_siocnt(std::uint16_t value) {
  const std::uint16_t old = reg16(kSioCnt);
  store16(kSioCnt, value);
  // Only an internally clocked transfer has a clock to run out; nothing
  // else of the mode bits changes how long it takes.
  if ((old & kStart) == 0 && (value & kStart) != 0 && (value & kInternalClock) != 0 && !sio_active) {
    sio_active = true;
    sio_remaining = kSioCycles[((value >> 1) & 1) | ((value >> 12) & 1) << 1];
  }
}

void GbaIo::tick_sio(std::uint32_t cycles) {
  if (serial_device != nullptr) {
    serial_device->tick(cycles);
    return;
  }
  if (!sio_active) return;
  if (cycles < sio_remaining) {
    sio_remaining -= cycles;
    return;
  }
  // No partner drove the line, so every bit shifted in is a one. The 8-bit
  // data register keeps what the game wrote.
  sio_active = false;
  sio_remaining = 0;
  for (std::uint32_t i = 0; i < 4; ++i) regs[kSioData32 + i] = 0xFF;
  const std::uint16_t control = static_cast<std::uint16_t>(reg16(kSioCnt) & ~kStart);
  store16(kSioCnt, control);
  if ((control & kIrqEnable) != 0) request_irq(kSerialIrq);
}

std::uint32_t GbaIo::cycles_until_next_sio_event() const {
  if (serial_device != nullptr) return serial_device->cycles_until_event();
  if (sio_active) return sio_remaining == 0 ? 1 : sio_remaining;
  return 0xFFFFFFFF;
}

}  // namespace gba
