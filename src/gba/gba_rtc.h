// The cartridge's serial real-time clock, on GPIO pins 0 (SCK), 1 (SIO) and
// 2 (CS). The game sends a command byte and then reads or writes BCD date and
// time bytes; the clock keeps the game's setting as an offset from its own
// time source.
//
// This version is never present on the cartridge and has no time source yet:
// its snapshot sub-section has its final 42-byte layout and stores 0 as the
// time.
#pragma once

#include <cstdint>

#include "gba/gba_gpio.h"

namespace korvane::debug {
class SnapshotReader;
class SnapshotWriter;
}  // namespace korvane::debug

namespace gba {

class GbaRtc : public GpioDevice {
 public:
  static constexpr std::uint32_t kSnapshotBytes = 42;

  struct Civil {
    std::int32_t year = 1970;
    std::uint8_t month = 1;
    std::uint8_t day = 1;
    std::uint8_t weekday = 4;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
  };

  bool emulated = false;
  std::uint64_t emulated_cycles = 0;
  bool active = false;
  bool sck_high = false;
  bool cs_high = false;
  std::uint8_t output_bit = 0;
  // 0 idle, 1 receiving a command, 2 sending data, 3 receiving data.
  std::uint32_t state = 0;
  std::uint8_t command = 0;
  std::uint8_t bit_index = 0;
  std::uint64_t byte_index = 0;
  std::uint64_t byte_count = 0;
  std::uint8_t data[7] = {};
  std::uint8_t reg = 0;
  bool lsb_first = false;
  std::uint8_t status = 0;
  std::int64_t offset_seconds = 0;
  bool seeded = false;
  std::int64_t base_seconds = 0;
  std::int64_t seed_steady_seconds = 0;
  bool epoch_set = false;
  bool clock_override = false;
  std::int64_t override_seconds = 0;
  std::int64_t epoch_seconds = 0;
  bool trace = false;

  // Decides presence from the image; this version leaves the clock absent.
  void configure(const std::uint8_t* image, std::uint64_t length);
  // The game's current time in linear seconds; 0 until a time source exists.
  std::int64_t current_seconds() const;

  bool gpio_active() const override { return active; }
  void gpio_write(std::uint8_t pins) override;
  int gpio_drive(std::uint8_t pin) const override { return pin == 1 ? output_bit : -1; }

  void serialize(korvane::debug::SnapshotWriter& w) const;
  void deserialize(korvane::debug::SnapshotReader& r);
};

}  // namespace gba
