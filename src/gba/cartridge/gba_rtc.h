// The cartridge's serial real-time clock, on GPIO pins 0 (SCK), 1 (SIO) and
// 2 (CS).
//
// Protocol: a rising CS starts a transfer; the game clocks in a command byte
// on rising SCK edges, then the clock sends (read) or takes (write) the data
// bytes of the selected register, one bit per rising edge; a falling CS ends
// the transfer. A command whose top nibble reads 0110 arrived most
// significant bit first and its data run least significant bit first; any
// other command byte arrived the other way round and is bit-reversed.
//
// Registers: 0 reset (no data), 1 status (1 byte; bit 6 selects 24-hour
// time), 2 date and time (7 BCD bytes: year, month, day, weekday, hour,
// minute, second), 3 time (3 bytes), 4-7 nothing.
//
// The host's clock is never changed: the game's setting is kept as an offset
// in seconds from the clock's own time source, which is, by precedence, a
// value forced from outside (the diagnostic replayer), an emulated clock
// counting console cycles (machines that must agree on the time), or the
// host's local time (or a fixed epoch) taken once and advanced by the steady
// clock. Times are seconds since 1970-01-01 00:00 of a zone-free proleptic
// Gregorian calendar.
#pragma once

#include <cstdint>

#include "gba/cartridge/gba_gpio.h"

namespace korvane::base {
class SnapshotReader;
class SnapshotWriter;
}  // namespace korvane::base

namespace gba {

class GbaRtc : public GpioDevice {
 public:
  static constexpr std::uint32_t kSnapshotBytes = 42;
  // Console cycles per second of the emulated clock.
  static constexpr std::uint64_t kCyclesPerSecond = 16777216;

  struct Civil {
    std::int32_t year = 1970;
    std::uint8_t month = 1;
    std::uint8_t day = 1;
    // 0 Sunday to 6 Saturday.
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

  // Reads VELTRA_RTC_EPOCH and VELTRA_TRACE_RTC.
  GbaRtc();

  // Present when the image carries the "SIIRTC_V" marker and VELTRA_RTC_OFF
  // is absent; seeds the time source the first time only.
  void configure(const std::uint8_t* image, std::uint64_t length);
  // The game's current time: the time source plus the game's offset.
  std::int64_t current_seconds() const;
  // Switches to the emulated clock at `base` seconds plus `cycles`, dropping
  // the game's offset.
  void set_emulated_clock(std::int64_t base, std::uint64_t cycles);
  // Counts console cycles while the emulated clock is in use.
  void advance_emulated_clock(std::uint32_t cycles);

  bool gpio_active() const override { return active; }
  void gpio_write(std::uint8_t pins) override;
  int gpio_drive(std::uint8_t pin) const override { return pin == 1 ? output_bit : -1; }

  // The 42-byte sub-section of the bus snapshot. A sub-section that is short
  // or holds a transfer position or state the protocol cannot reach fails the
  // reader and leaves the clock as it was.
  void serialize(korvane::base::SnapshotWriter& w) const;
  void deserialize(korvane::base::SnapshotReader& r);

  // Calendar conversions; a day past the end of its month runs on into the
  // next.
  std::int64_t linear_seconds(const Civil& civil) const;
  Civil civil_from_seconds(std::int64_t seconds) const;

  // Steps of the protocol.
  void clock_bit(std::uint8_t bit);
  void load_datetime();
  void load_time();
  void decode_command();
  void commit_write();
  // Makes the game's time equal `civil` from now on.
  void set_offset_from(const Civil& civil);

  // Operations for callers outside the game's own use of the chip.
  void seed_boot_time();
  void reset_clock();
  std::uint8_t bit_pos() const;
  void advance_byte(bool write);
  Civil now() const;
  // The host source alone: the epoch when set, else local time.
  Civil host_now() const;

 private:
  // The time source without the game's offset.
  std::int64_t source_seconds() const;
  std::uint8_t encode_hour(std::uint8_t hour) const;
  std::uint8_t decode_hour(std::uint8_t byte) const;
};

}  // namespace gba
