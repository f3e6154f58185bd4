// The cartridge's 4-pin general-purpose port and the sensors that hang on it.
//
// The port has three registers inside the ROM window, at ROM offsets 0xC4
// (data), 0xC6 (direction: bit set = the console drives the pin) and 0xC8
// (control: bit 0 makes the registers readable). The bus shows them only
// while some attached device is present on the cartridge; otherwise those
// offsets are plain ROM.
//
// The gyro and the solar sensor are not modelled yet: both stay inactive,
// so a cartridge that carries one sees a bare port.
#pragma once

#include <cstdint>

namespace gba {

// A device wired to the port's pins.
class GpioDevice {
 public:
  virtual ~GpioDevice() = default;
  // The device is present on this cartridge.
  virtual bool gpio_active() const = 0;
  // The port's data value after a write to the data register; bits 0-3 are
  // the levels the game drives on pins 0-3.
  virtual void gpio_write(std::uint8_t pins) = 0;
  // The level (0 or 1) the device drives on `pin`, or -1 when it drives
  // nothing there.
  virtual int gpio_drive(std::uint8_t pin) const = 0;
};

class GpioPort {
 public:
  static constexpr int kMaxDevices = 4;
  static constexpr std::uint32_t kData = 0xC4;
  static constexpr std::uint32_t kDirection = 0xC6;
  static constexpr std::uint32_t kControl = 0xC8;

  // Low four bits of the last data write.
  std::uint8_t written = 0;
  // Levels latched from the devices on input pins.
  std::uint8_t driven = 0;
  std::uint8_t direction = 0;
  bool read_enable = false;
  // Not owned.
  GpioDevice* devices[kMaxDevices] = {};
  std::int32_t device_count = 0;

  // Ignores null, a device already attached, and a fifth device.
  void attach(GpioDevice* device);
  bool active() const;
  // One register access at a ROM offset.
  void write(std::uint32_t offset, std::uint8_t value);
  std::uint8_t read(std::uint32_t offset) const;
  void latch_driven();
  // The data register as `read` gives it, whatever `read_enable` says.
  std::uint8_t read_data() const;
};

class GbaGyro : public GpioDevice {
 public:
  bool active = false;
  bool clock_high = false;
  bool output_valid = false;
  std::uint8_t output_bit = 0;
  bool pin3_level = false;
  bool sweep = false;
  std::int32_t sample_offset = 0;
  std::uint16_t shift = 0;
  std::uint32_t sweep_counter = 0;

  // Clears the sampling state; this version leaves the gyro inactive.
  void configure(const std::uint8_t* image, std::uint64_t length);

  bool gpio_active() const override { return active; }
  void gpio_write(std::uint8_t pins) override;
  int gpio_drive(std::uint8_t pin) const override;
};

class GbaSolarSensor : public GpioDevice {
 public:
  bool active = false;
  // Host brightness 0-255; installed by the application, may be null.
  std::uint8_t (*brightness_source)() = nullptr;
  std::uint16_t counter = 0;
  std::uint8_t threshold = 0xFF;
  bool clock_low = false;
  bool selected = false;
  bool pinned = false;
  std::int32_t override_brightness = -1;
  std::uint8_t pinned_brightness = 0;

  // Clears the measuring state; this version leaves the sensor inactive
  // whatever `enable` says. The brightness source and override are kept.
  void configure(bool enable);

  bool gpio_active() const override { return active; }
  void gpio_write(std::uint8_t pins) override;
  int gpio_drive(std::uint8_t pin) const override;
};

}  // namespace gba
