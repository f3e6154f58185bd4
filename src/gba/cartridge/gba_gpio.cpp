/*
 * Passes register writes to the attached pin devices and keeps the levels they answer with. A data
 * write runs gpio_write on the active devices and then latches gpio_drive into `driven`; reads
 * return that latch and do not ask a device again. The gyro and the solar sensor react to changes
 * between successive writes, so each remembers its last clock level and needs to see the writes in
 * order. Both stay out of the exchange until configure makes them active.
 */
#include "gba/cartridge/gba_gpio.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/env_switch.h"

namespace gba {

namespace {

// Pins of the gyro and the solar sensor, as bits of the data value.
constexpr std::uint8_t kPin0 = 1 << 0;
constexpr std::uint8_t kPin1 = 1 << 1;
constexpr std::uint8_t kPin2 = 1 << 2;
constexpr std::uint8_t kPin3 = 1 << 3;

// Game-code offset in the cartridge header, and the codes of the cartridges
// that carry the gyro.
constexpr std::uint64_t kGameCodeOffset = 0xAC;
constexpr const char* kGyroGameCodes[] = {"RZWE", "RZWJ", "RZWP"};

// Test mode: one triangle period in samples, and its swing around rest.
constexpr std::uint32_t kSweepPeriod = 240;
constexpr std::int32_t kSweepSwing = 1280;

// An integer in C notation (decimal, 0x hexadecimal, leading-0 octal, with
// sign); false when no character could be taken as a number.
bool parse_integer(const char* text, long long* out) {
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 0);
  // Trailing text is accepted, so "12x" gives 12, and a number beyond 64 bits comes back as the
  // nearest limit; callers must check or clamp the range.
  if (end == text) return false;
  *out = v;
  return true;
}

}  // namespace

void GpioPort::attach(GpioDevice* device) {
  if (device == nullptr || device_count >= kMaxDevices) return;
  for (int i = 0; i < device_count; ++i) {
    if (devices[i] == device) return;
  }
  // Order matters: when two devices drive the same pin, latch_driven takes the one attached first.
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
    // Output pins stay 0 in the latch, as does an input pin that no device drives.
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
      // Has to follow the loop, so that the latch holds the devices' answer to this write and not
      // to the one before.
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
  // Direction 0xB, written 0x2 and driven 0x4 give 0x2 | 0x4 = 0x6: pin 2 comes from the device,
  // the others from the game.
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
  active = false;
  clock_high = false;
  output_valid = false;
  output_bit = 0;
  pin3_level = false;
  sweep = false;
  sample_offset = 0;
  shift = 0;
  sweep_counter = 0;
  if (image == nullptr || length < kGameCodeOffset + 4) return;
  const char* code = reinterpret_cast<const char*>(image + kGameCodeOffset);
  active = std::any_of(std::begin(kGyroGameCodes), std::end(kGyroGameCodes),
                       [code](const char* known) { return std::memcmp(code, known, 4) == 0; });
  if (!active) return;
  // The test switch is meant for the one game that has the sensor; other
  // cartridges must not pick up a stray setting.
  const char* test = korvane::env::raw("KORVANE_GYRO_TEST");
  if (test == nullptr || test[0] == '\0') return;
  if (std::strcmp(test, "sweep") == 0) {
    sweep = true;
    return;
  }
  long long offset = 0;
  if (!parse_integer(test, &offset)) offset = 0;
  // Clamped before narrowing, since cutting a large value to 32 bits first could land it inside
  // the range.
  set_sample_offset(static_cast<std::int32_t>(std::clamp<long long>(offset, kMinOffset, kMaxOffset)));
}

void GbaGyro::set_sample_offset(std::int32_t offset) {
  sample_offset = std::clamp(offset, kMinOffset, kMaxOffset);
}

std::uint16_t GbaGyro::next_sample() {
  std::int32_t offset = sample_offset;
  if (sweep) {
    const std::uint32_t t = sweep_counter++ % kSweepPeriod;
    const std::uint32_t half = kSweepPeriod / 2;
    // Rises over t = 0-119 and falls over 120-239. The offset is -1,280 at u = 0, 1,290 - 1,280 =
    // 10 at u = 60 and +1,280 at u = 119; dividing by half - 1 makes the peak exact.
    const std::uint32_t u = t < half ? t : kSweepPeriod - 1 - t;
    offset = static_cast<std::int32_t>(u * 2 * kSweepSwing / (half - 1)) - kSweepSwing;
  }
  return static_cast<std::uint16_t>(kRestSample + offset);
}

std::uint16_t GbaGyro::capture_sample() {
  shift = next_sample();
  return shift;
}

void GbaGyro::gpio_write(std::uint8_t pins) {
  // Pin 0 acts by level: each write that holds it high takes a fresh sample, and a falling clock
  // edge in that write shifts nothing. Bit 15 goes out at once; for 1,792 (0x0700) the first 1,
  // bit 10, follows on the fifth falling edge.
  if (pins & kPin0) {
    const std::uint16_t sample = next_sample();
    output_bit = static_cast<std::uint8_t>(sample >> 15);
    shift = static_cast<std::uint16_t>(sample << 1);
    output_valid = true;
  } else if (clock_high && !(pins & kPin1)) {
    output_bit = static_cast<std::uint8_t>(shift >> 15);
    shift = static_cast<std::uint16_t>(shift << 1);
    output_valid = true;
  }
  clock_high = (pins & kPin1) != 0;
  pin3_level = (pins & kPin3) != 0;
}

int GbaGyro::gpio_drive(std::uint8_t pin) const { return pin == 2 && output_valid ? output_bit : -1; }

void GbaSolarSensor::configure(bool enable) {
  active = enable && !korvane::env::present("VELTRA_SOLAR_OFF");
  counter = 0;
  threshold = 0xFF;
  clock_low = false;
  selected = false;
  pinned = false;
  pinned_brightness = 0;
  if (const char* fixed = korvane::env::raw("VELTRA_SOLAR_FIXED"); fixed != nullptr) {
    long long value = 0;
    // A value outside 0-255 is ignored rather than clamped, leaving the brightness unpinned.
    if (parse_integer(fixed, &value) && value >= 0 && value <= 255) {
      pinned = true;
      pinned_brightness = static_cast<std::uint8_t>(value);
    }
  }
  if (active) {
    std::printf("solar_sensor=ENABLED%s\n", pinned ? " (VELTRA_SOLAR_FIXED pinned)" : "");
    std::fflush(stdout);
  }
}

int GbaSolarSensor::diagnostic_brightness() const {
  if (override_brightness >= 0) return override_brightness;
  if (pinned) return pinned_brightness;
  if (brightness_source != nullptr) return brightness_source();
  return -1;
}

std::uint32_t GbaSolarSensor::sample_threshold() const {
  const int brightness = diagnostic_brightness();
  // The caller keeps the low byte: brightness 200 gives 0xFFFFFF37, so 0x37 = 55. No brightness
  // gives 255, the same threshold as darkness.
  return brightness < 0 ? 0xFFFFFFFFu : ~static_cast<std::uint32_t>(brightness);
}

void GbaSolarSensor::gpio_write(std::uint8_t pins) {
  selected = !(pins & kPin2);
  if (!selected) return;
  if (pins & kPin1) {
    // Lets a high pin 0 in this same write count as a rising edge, which leaves the counter at 1.
    clock_low = true;
    counter = 0;
    threshold = static_cast<std::uint8_t>(sample_threshold());
  }
  if ((pins & kPin0) && clock_low) counter = (counter + 1) & 0xFFF;
  clock_low = !(pins & kPin0);
}

int GbaSolarSensor::gpio_drive(std::uint8_t pin) const {
  if (pin != 3 || !selected) return -1;
  // At brightness 255 the threshold is 0, so the output is high straight after a reset.
  return counter >= threshold ? 1 : 0;
}

}  // namespace gba
