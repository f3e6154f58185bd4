#include "gba/gba_gpio.h"

namespace gba {

void GpioPort::attach(GpioDevice* device) {
  if (device == nullptr || device_count >= kMaxDevices) return;
  for (int i = 0; i < device_count; ++i) {
    if (devices[i] == device) return;
  }
  devices[device_count++] = device;
}

bool GpioPort::active() const {
  for (int i = 0; i < device_count; ++i) {
    if (devices[i]->gpio_active()) return true;
  }
  return false;
}

void GpioPort::latch_driven() {
  std::uint8_t levels = 0;
  for (std::uint8_t pin = 0; pin < 4; ++pin) {
    if (direction & (1u << pin)) continue;
    for (int i = 0; i < device_count; ++i) {
      if (!devices[i]->gpio_active()) continue;
      const int level = devices[i]->gpio_drive(pin);
      if (level >= 0) {
        levels |= static_cast<std::uint8_t>((level & 1) << pin);
        break;
      }
    }
  }
  driven = levels;
}

void GpioPort::write(std::uint32_t offset, std::uint8_t value) {
  switch (offset) {
    case kData:
      written = value & 0xF;
      // Devices see every data write, whatever the direction bits say; they
      // ignore the pins they do not listen to.
      for (int i = 0; i < device_count; ++i) {
        if (devices[i]->gpio_active()) devices[i]->gpio_write(written);
      }
      latch_driven();
      break;
    case kDirection:
      direction = value & 0xF;
      latch_driven();
      break;
    case kControl:
      read_enable = (value & 1) != 0;
      break;
    default:
      break;
  }
}

std::uint8_t GpioPort::read_data() const {
  return static_cast<std::uint8_t>(((written & direction) | (driven & ~direction)) & 0xF);
}

std::uint8_t GpioPort::read(std::uint32_t offset) const {
  if (!read_enable) return 0;
  switch (offset) {
    case kData:
      return read_data();
    case kDirection:
      return direction;
    case kControl:
      return 1;
    default:
      return 0;
  }
}

void GbaGyro::configure(const std::uint8_t* image, std::uint64_t length) {
  (void)image;
  (void)length;
  active = false;
  clock_high = false;
  output_valid = false;
  output_bit = 0;
  pin3_level = false;
  sweep = false;
  sample_offset = 0;
  shift = 0;
  sweep_counter = 0;
}

void GbaGyro::gpio_write(std::uint8_t pins) { (void)pins; }

int GbaGyro::gpio_drive(std::uint8_t pin) const {
  (void)pin;
  return -1;
}

void GbaSolarSensor::configure(bool enable) {
  (void)enable;
  active = false;
  counter = 0;
  threshold = 0xFF;
  clock_low = false;
  selected = false;
  pinned = false;
  pinned_brightness = 0;
}

void GbaSolarSensor::gpio_write(std::uint8_t pins) { (void)pins; }

int GbaSolarSensor::gpio_drive(std::uint8_t pin) const {
  (void)pin;
  return -1;
}

}  // namespace gba
