// The cartridge's 4-pin general-purpose port and the sensors that hang on it.
//
// The port has three registers inside the ROM window, at ROM offsets 0xC4
// (data), 0xC6 (direction: bit set = the console drives the pin) and 0xC8
// (control: bit 0 makes the registers readable). The bus shows them only
// while some attached device is present on the cartridge; otherwise those
// offsets are plain ROM.
//
// Devices:
// - Gyro (pins: 0 start a sample, 1 serial clock, 2 data out, 3 unused). A
//   high pin 0 latches a 12-bit rotation sample, 1,792 at rest; the sample
//   then leaves on pin 2 most significant bit first, one bit per falling
//   edge of pin 1.
// - Solar sensor (pins: 0 clock, 1 reset, 2 chip select, low = selected,
//   3 output). A reset loads a threshold of 255 minus the brightness; pin 3
//   goes high once that many rising clock edges have been counted, so the
//   game measures light by counting pulses.
// - The real-time clock is its own unit (gba_rtc.h).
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
  // The sample a gyro at rest gives.
  static constexpr std::int32_t kRestSample = 1792;
  static constexpr std::int32_t kMinOffset = -1792;
  static constexpr std::int32_t kMaxOffset = 2303;

  bool active = false;
  // Pin 1 at the previous write.
  bool clock_high = false;
  // A sample has been taken, so pin 2 is driven.
  bool output_valid = false;
  std::uint8_t output_bit = 0;
  bool pin3_level = false;
  // Test mode: samples follow a triangle wave instead of the host.
  bool sweep = false;
  std::int32_t sample_offset = 0;
  // Bits still to send, the next one in bit 15.
  std::uint16_t shift = 0;
  std::uint32_t sweep_counter = 0;

  // Resets every field; the gyro is present only on the cartridges that
  // carry one, and only for those KORVANE_GYRO_TEST is read.
  void configure(const std::uint8_t* image, std::uint64_t length);
  // The host's rotation around the rest value, clamped to the sensor's range.
  void set_sample_offset(std::int32_t offset);
  // The next sample as a data write with pin 0 high would take it (advancing
  // the test-mode wave), left unshifted in `shift`.
  std::uint16_t capture_sample();

  bool gpio_active() const override { return active; }
  void gpio_write(std::uint8_t pins) override;
  int gpio_drive(std::uint8_t pin) const override;

 private:
  std::uint16_t next_sample();
};

class GbaSolarSensor : public GpioDevice {
 public:
  bool active = false;
  // Host brightness 0-255; installed by the application, may be null.
  std::uint8_t (*brightness_source)() = nullptr;
  // Rising clock edges since the last reset, 12 bits.
  std::uint16_t counter = 0;
  // Count at which the output goes high: 255 minus the sampled brightness.
  std::uint8_t threshold = 0xFF;
  bool clock_low = false;
  bool selected = false;
  bool pinned = false;
  // Forced from outside (the diagnostic replayer); -1 for none.
  std::int32_t override_brightness = -1;
  std::uint8_t pinned_brightness = 0;

  // Present when `enable` is set and VELTRA_SOLAR_OFF is not; clears the
  // measuring state and takes a pinned brightness from VELTRA_SOLAR_FIXED.
  // The brightness source and the override are kept.
  void configure(bool enable);
  // The brightness a reset would sample now, -1 when there is none.
  int diagnostic_brightness() const;
  // The complement of that brightness, all bits set when there is none.
  std::uint32_t sample_threshold() const;

  bool gpio_active() const override { return active; }
  void gpio_write(std::uint8_t pins) override;
  int gpio_drive(std::uint8_t pin) const override;
};

}  // namespace gba
