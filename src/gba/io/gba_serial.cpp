#include "gba/io/gba_serial.h"

#include <stdexcept>

#include "gba/io/gba_io.h"
#include "gba/machine.h"

namespace gba {

namespace {

constexpr std::uint32_t kSioData32 = 0x120;

constexpr std::uint16_t kInternalClock = 1u << 0;
constexpr std::uint16_t kStart = 1u << 7;
constexpr std::uint16_t kIrqEnable = 1u << 14;
constexpr std::uint16_t kSerialIrq = 0x80;

}  // namespace

GbaSerialDevice::~GbaSerialDevice() {
  GbaIo* const io = owner;
  owner = nullptr;
  if (io == nullptr || io->serial.device() != this) return;
  io->serial.forget_device();
  // The machine keeps no event of a device that is gone.
  if (io->machine != nullptr) io->machine->reschedule(event_bit(EventSource::Serial));
}

void GbaSerialDevice::request_irq() {
  if (owner != nullptr) owner->interrupts.request(kSerialIrq);
}

void GbaSerialDevice::timing_changed() {
  if (owner != nullptr && owner->machine != nullptr)
    owner->machine->reschedule(event_bit(EventSource::Serial));
}

GbaSerial::~GbaSerial() { set_device(nullptr); }

void GbaSerial::forget_device() {
  device_ = nullptr;
  active_ = false;
  remaining_ = 0;
}

void GbaSerial::set_device(GbaSerialDevice* device) {
  if (device == device_) return;
  // Checked before anything changes, so a refused attach leaves both
  // machines and the device as they were.
  if (device != nullptr && device->owner != nullptr) {
    throw std::logic_error("serial device already belongs to a GBA");
  }
  if (device_ != nullptr) {
    GbaSerialDevice* old = device_;
    device_ = nullptr;
    old->owner = nullptr;
    old->connection_changed();
  }
  active_ = false;
  remaining_ = 0;
  if (device != nullptr) {
    device_ = device;
    device->owner = &io_;
    device->connection_changed();
  }
}

void GbaSerial::write_siocnt(std::uint16_t value) {
  const std::uint16_t old = io_.reg16(kSioCnt);
  io_.store16(kSioCnt, value);
  // Only an internally clocked transfer has a clock to run out; nothing
  // else of the mode bits changes how long it takes.
  if ((old & kStart) == 0 && (value & kStart) != 0 && (value & kInternalClock) != 0 && !active_) {
    active_ = true;
    remaining_ = kSioCycles[((value >> 1) & 1) | ((value >> 12) & 1) << 1];
  }
}

void GbaSerial::tick(std::uint32_t cycles) {
  if (device_ != nullptr) {
    device_->tick(cycles);
    return;
  }
  if (!active_) return;
  if (cycles < remaining_) {
    remaining_ -= cycles;
    return;
  }
  // No partner drove the line, so every bit shifted in is a one. The 8-bit
  // data register keeps what the game wrote.
  active_ = false;
  remaining_ = 0;
  for (std::uint32_t i = 0; i < 4; ++i) io_.regs[kSioData32 + i] = 0xFF;
  const std::uint16_t control = static_cast<std::uint16_t>(io_.reg16(kSioCnt) & ~kStart);
  io_.store16(kSioCnt, control);
  if ((control & kIrqEnable) != 0) io_.interrupts.request(kSerialIrq);
}

std::uint32_t GbaSerial::cycles_until_next_event() const {
  if (device_ != nullptr) return device_->cycles_until_event();
  if (active_) return remaining_ == 0 ? 1 : remaining_;
  return 0xFFFFFFFF;
}

}  // namespace gba
