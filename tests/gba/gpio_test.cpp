/*
 * Drives a four-pin cartridge port and the gyro and solar sensors that can sit on it. A data write
 * is cut to four bits and handed to the present devices, whose levels on the input pins are then
 * latched for reading back. The port is tested with scripted devices; the sensors are clocked
 * directly through gpio_write and read through gpio_drive. Both need a start or reset pulse before
 * clock edges give a meaningful answer. Tests that depend on environment switches run in a child
 * process, so the switches and the sensor's banner stay out of the other tests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cart_device_support.h"
#include "gba/cartridge/gba_gpio.h"

namespace {

using korvane::test::image_with_game_code;
using korvane::test::run_with_env;

// A device that drives fixed levels and records what it is told, in a log
// it may share with others to show the order of calls.
class ScriptedDevice : public gba::GpioDevice {
 public:
  // The shared log is borrowed and must outlive the device. Without one, the device still records
  // into seen.
  explicit ScriptedDevice(int id, std::vector<int>* order = nullptr) : id_(id), order_(order) {}

  bool present = true;
  // Level per pin, -1 for none.
  int levels[4] = {-1, -1, -1, -1};
  std::vector<std::uint8_t> seen;

  bool gpio_active() const override { return present; }
  void gpio_write(std::uint8_t pins) override {
    seen.push_back(pins);
    if (order_ != nullptr) order_->push_back(id_);
  }
  // Pins past 3 answer -1, the same as an undriven pin, rather than indexing outside levels.
  int gpio_drive(std::uint8_t pin) const override { return pin < 4 ? levels[pin] : -1; }

 private:
  int id_;
  std::vector<int>* order_;
};

// ---------------------------------------------------------------------------
// Port

TEST(GpioPort, AttachIgnoresNullRepeatsAndAFifthDevice) {
  gba::GpioPort port;
  ScriptedDevice a(0), b(1), c(2), d(3), e(4);
  // Null goes first, so that if it took a slot, devices[0] would not be &a.
  port.attach(nullptr);
  port.attach(&a);
  port.attach(&a);
  port.attach(&b);
  port.attach(&c);
  port.attach(&d);
  port.attach(&e);
  // Stops the test on a wrong count, before devices[3] is read.
  ASSERT_EQ(port.device_count, 4);
  EXPECT_EQ(port.devices[0], &a);
  EXPECT_EQ(port.devices[3], &d);
}

TEST(GpioPort, IsActiveWhileAnyAttachedDeviceIsPresent) {
  gba::GpioPort port;
  EXPECT_FALSE(port.active());
  ScriptedDevice a(0), b(1);
  a.present = false;
  b.present = false;
  port.attach(&a);
  port.attach(&b);
  EXPECT_FALSE(port.active());
  // Presence is asked for at each call, not remembered from attach, so a device can appear later
  // without being attached again.
  b.present = true;
  EXPECT_TRUE(port.active());
}

TEST(GpioPort, RegistersReadZeroUntilReadingIsEnabled) {
  gba::GpioPort port;
  ScriptedDevice device(0);
  device.levels[0] = 1;
  port.attach(&device);
  // 0x0A makes pins 1 and 3 outputs. They return the written ones and the device drives pin 0
  // high, so the data value is 1010 | 0001 = 0x0B; pin 2 has no driver and reads 0.
  port.write(gba::GpioPort::kDirection, 0x0A);
  port.write(gba::GpioPort::kData, 0x0F);
  for (std::uint32_t offset = 0xC4; offset < 0xCA; ++offset) EXPECT_EQ(port.read(offset), 0u) << offset;
  EXPECT_EQ(port.read_data(), 0x0Bu) << "the data value exists all the same";

  // Only bit 0 of the control value matters: 0xFF enables reading and reads back as 1, while 0xFE
  // below disables it again.
  port.write(gba::GpioPort::kControl, 0xFF);
  EXPECT_TRUE(port.read_enable);
  EXPECT_EQ(port.read(0xC4), 0x0Bu);
  // The registers lie two bytes apart with their value in the low byte, so the odd offsets read 0
  // even when enabled.
  EXPECT_EQ(port.read(0xC5), 0u);
  EXPECT_EQ(port.read(0xC6), 0x0Au);
  EXPECT_EQ(port.read(0xC8), 1u);
  EXPECT_EQ(port.read(0xC9), 0u);
  port.write(gba::GpioPort::kControl, 0xFE);
  EXPECT_EQ(port.read(0xC8), 0u);
}

TEST(GpioPort, DataReadsOutputPinsAsWrittenAndInputPinsAsDriven) {
  gba::GpioPort port;
  port.write(gba::GpioPort::kControl, 1);
  ScriptedDevice device(0);
  device.levels[1] = 1;
  device.levels[3] = 0;
  port.attach(&device);
  // Pins 0 and 2 are outputs and read the written ones; pin 1 is driven high and pin 3 low.
  // Together that is 0111, although all four pins were written as 1.
  port.write(gba::GpioPort::kDirection, 0b0101);
  port.write(gba::GpioPort::kData, 0xFF);
  EXPECT_EQ(port.written, 0x0Fu);
  EXPECT_EQ(port.read(0xC4), 0b0111u);
}

TEST(GpioPort, DataWritesReachPresentDevicesInAttachOrderWhateverTheDirection) {
  gba::GpioPort port;
  std::vector<int> order;
  ScriptedDevice first(1, &order), absent(2, &order), last(3, &order);
  absent.present = false;
  port.attach(&first);
  port.attach(&absent);
  port.attach(&last);
  port.write(gba::GpioPort::kDirection, 0);  // every pin an input
  port.write(gba::GpioPort::kData, 0xA5);
  // The absent device gets no call at all, so the shared log holds 1 and 3 without a gap for 2.
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(first.seen, std::vector<std::uint8_t>{0x05});
  EXPECT_TRUE(absent.seen.empty());
}

TEST(GpioPort, FirstPresentDriverWinsEachInputPin) {
  gba::GpioPort port;
  ScriptedDevice absent(0), quiet(1), loud(2);
  absent.present = false;
  absent.levels[0] = 1;
  absent.levels[2] = 1;
  loud.levels[0] = 0;  // driven low by the first present driver
  quiet.levels[0] = -1;
  loud.levels[2] = 1;
  quiet.levels[2] = 0;
  loud.levels[3] = 3;  // only bit 0 of an answer counts
  port.attach(&absent);
  port.attach(&quiet);
  port.attach(&loud);
  // Latching directly takes the levels set above without a data or direction write. Pin 0: absent
  // is skipped, quiet answers -1 and loud gives 0. Pin 1 has no driver and reads 0. Pin 2: quiet's
  // 0 beats loud's later 1. Pin 3: 3 & 1 = 1. The result is 1000.
  port.latch_driven();
  EXPECT_EQ(port.driven, 0b1000u);
  // Output pins latch 0 whatever a device drives there.
  port.write(gba::GpioPort::kDirection, 0b1000);
  EXPECT_EQ(port.driven, 0u);
}

TEST(GpioPort, DirectionWriteAloneRelatchesTheDeviceLevels) {
  gba::GpioPort port;
  port.write(gba::GpioPort::kControl, 1);
  ScriptedDevice device(0);
  port.attach(&device);
  port.write(gba::GpioPort::kDirection, 0);
  device.levels[2] = 1;
  EXPECT_EQ(port.read(0xC4), 0u) << "not latched until the next data or direction write";
  port.write(gba::GpioPort::kDirection, 0);
  EXPECT_EQ(port.read(0xC4), 0b0100u);
  // The direction writes asked for levels but sent no pins; only a data write calls gpio_write.
  EXPECT_TRUE(device.seen.empty());
}

// ---------------------------------------------------------------------------
// Gyro

constexpr std::uint8_t kGyroStart = 1;
// The gyro shifts when this bit goes from 1 to 0, so a shift takes two writes.
constexpr std::uint8_t kGyroClock = 2;

// Takes a sample with pin 0 and shifts out all 16 bits, one per falling edge
// of pin 1.
std::uint16_t shift_out_sample(gba::GbaGyro& gyro) {
  gyro.gpio_write(kGyroStart | kGyroClock);
  // Bit 15 is on pin 2 as soon as the sample is taken, so it is read before any clock pulse and
  // the loop fetches the other 15.
  std::uint16_t sample = static_cast<std::uint16_t>(gyro.gpio_drive(2));
  for (int bit = 1; bit < 16; ++bit) {
    gyro.gpio_write(kGyroClock);
    gyro.gpio_write(0);
    // Relies on pin 2 being driven: an answer of -1 would set all bits of the sample.
    sample = static_cast<std::uint16_t>(sample << 1 | gyro.gpio_drive(2));
  }
  return sample;
}

gba::GbaGyro configured_gyro() {
  const std::vector<std::uint8_t> image = image_with_game_code("RZWE");
  gba::GbaGyro gyro;
  // The image is destroyed when this function returns, so the gyro that is handed back must not
  // need those bytes afterwards.
  gyro.configure(image.data(), image.size());
  return gyro;
}

TEST(Gyro, IsPresentOnlyOnTheCartridgesThatCarryIt) {
  struct Case {
    const char* code;
    std::size_t size;
    bool present;
  };
  // The game code occupies 0xAC to 0xAF of a cartridge header, so 0xB0 bytes are just enough and
  // 0xAF cuts off the last letter. RZWX shows that the fourth letter counts as well as the first
  // three.
  const Case cases[] = {
      {"RZWE", 0xB0, true},   {"RZWJ", 0x200, true},  {"RZWP", 0x200, true},
      {"RZWX", 0x200, false}, {"AZWE", 0x200, false}, {"RZWE", 0xAF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.size));
    // The buffer is 0x200 bytes in all rows; the short rows only pass a smaller size, and that is
    // what configure has to respect.
    std::vector<std::uint8_t> image = image_with_game_code(c.code, 0x200);
    gba::GbaGyro gyro;
    gyro.configure(image.data(), c.size);
    EXPECT_EQ(gyro.gpio_active(), c.present);
  }
  gba::GbaGyro gyro;
  gyro.configure(nullptr, 0x200);
  EXPECT_FALSE(gyro.active);
}

TEST(Gyro, AtRestShiftsOut0x0700MostSignificantBitFirst) {
  gba::GbaGyro gyro = configured_gyro();
  EXPECT_EQ(gyro.gpio_drive(2), -1) << "nothing driven before the first sample";
  EXPECT_EQ(shift_out_sample(gyro), 0x0700u);
  // Pin 2 is the gyro's sole output; the others stay undriven even after a sample.
  for (std::uint8_t pin : {0, 1, 3}) EXPECT_EQ(gyro.gpio_drive(pin), -1);
}

TEST(Gyro, OnlyAFallingClockEdgeMovesToTheNextBit) {
  gba::GbaGyro gyro = configured_gyro();
  gyro.set_sample_offset(0x7FF - 1792);  // 0x07FF: bits 10-0 set
  gyro.gpio_write(kGyroStart);
  gyro.gpio_write(0);
  gyro.gpio_write(0);  // clock stays low: no edge
  EXPECT_EQ(gyro.gpio_drive(2), 0);
  gyro.gpio_write(kGyroClock);  // rising edge: no shift either
  EXPECT_EQ(gyro.gpio_drive(2), 0);
  // Four falling edges move the output from bit 15 to bit 11. The first write of the loop finds
  // the clock already high from the step above, so it adds no edge.
  for (int i = 0; i < 4; ++i) {
    gyro.gpio_write(kGyroClock);
    gyro.gpio_write(0);
  }
  EXPECT_EQ(gyro.gpio_drive(2), 0) << "bit 11";
  gyro.gpio_write(kGyroClock);
  gyro.gpio_write(0);
  EXPECT_EQ(gyro.gpio_drive(2), 1) << "bit 10";
}

TEST(Gyro, SampleOffsetIsClampedToTheSensorsRange) {
  // The sample is 1792 plus the offset, held to 0 through 4095: 2303 lands exactly on 4095, 5000
  // is cut to it, and -5000 stops at 0.
  const std::pair<std::int32_t, std::uint16_t> cases[] = {
      {0, 1792}, {-1792, 0}, {-5000, 0}, {2303, 4095}, {5000, 4095}, {-10, 1782},
  };
  for (const auto& [offset, sample] : cases) {
    SCOPED_TRACE(offset);
    gba::GbaGyro gyro = configured_gyro();
    gyro.set_sample_offset(offset);
    EXPECT_EQ(shift_out_sample(gyro), sample);
    // Shifting out has used up the shift register, so this takes a new sample at the same offset
    // and loads it again.
    EXPECT_EQ(gyro.capture_sample(), sample);
    EXPECT_EQ(gyro.shift, sample) << "left unshifted";
  }
}

TEST(Gyro, TestModeSweepsATriangleOf240Samples) {
  gba::GbaGyro gyro = configured_gyro();
  gyro.sweep = true;
  std::vector<std::int32_t> offsets;
  // One call more than the period shows the wrap. The 119 steps from -1280 to 1280 are 2560 / 119,
  // about 21.5 each, so the second value truncates to -1259. Each extreme comes twice in a row: at
  // 119 and 120, and at 239 and 240.
  for (int i = 0; i < 241; ++i) offsets.push_back(static_cast<std::int32_t>(gyro.capture_sample()) - 1792);
  EXPECT_EQ(offsets[0], -1280);
  EXPECT_EQ(offsets[1], -1259);
  EXPECT_EQ(offsets[119], 1280);
  EXPECT_EQ(offsets[120], 1280);
  EXPECT_EQ(offsets[239], -1280);
  EXPECT_EQ(offsets[240], -1280) << "the next period starts over";
  // The pins take their samples from the same wave.
  EXPECT_EQ(shift_out_sample(gyro), 1792 - 1259);
}

TEST(Gyro, ConfigureClearsTheSamplingState) {
  gba::GbaGyro gyro = configured_gyro();
  gyro.set_sample_offset(100);
  gyro.sweep = true;
  // One write makes the whole state nonzero: the start bit takes a sample and advances the sweep,
  // the clock bit is remembered as high, and 8 raises pin 3.
  gyro.gpio_write(kGyroStart | kGyroClock | 8);
  const std::vector<std::uint8_t> other = image_with_game_code("BPEE");
  gyro.configure(other.data(), other.size());
  EXPECT_FALSE(gyro.active);
  EXPECT_FALSE(gyro.sweep);
  EXPECT_FALSE(gyro.output_valid);
  EXPECT_FALSE(gyro.clock_high);
  EXPECT_FALSE(gyro.pin3_level);
  EXPECT_EQ(gyro.sample_offset, 0);
  EXPECT_EQ(gyro.sweep_counter, 0u);
}

// ---------------------------------------------------------------------------
// Solar sensor

constexpr std::uint8_t kSolarClock = 1;
// Clears the pulse count and takes the threshold from the current brightness, so brightness
// changes after a reset don't affect the running count.
constexpr std::uint8_t kSolarReset = 2;
// Selection is active low: the sensor listens while this bit is 0.
constexpr std::uint8_t kSolarDeselect = 4;

// brightness_source is a plain function pointer and can't carry state, so the value lives in a
// global. It survives from one test to the next, so a test that depends on it must set it before
// resetting the sensor.
std::uint8_t g_brightness = 0;
std::uint8_t test_brightness() { return g_brightness; }

// A sensor that is present, whatever the switches of this process say.
gba::GbaSolarSensor present_sensor() {
  gba::GbaSolarSensor solar;
  // Sets the flag directly because configure consults the environment.
  solar.active = true;
  solar.brightness_source = test_brightness;
  return solar;
}

// Resets, then counts rising clock edges until pin 3 reads 1; -1 when it
// never does within 4,096 edges.
int edges_until_high(gba::GbaSolarSensor& solar) {
  solar.gpio_write(kSolarReset);
  // Drops reset and holds the clock low, so the first pulse of the loop is a rising edge.
  solar.gpio_write(0);
  // The pin is looked at before the first pulse, so full brightness gives 0 edges.
  for (int edge = 0; edge <= 4096; ++edge) {
    if (solar.gpio_drive(3) == 1) return edge;
    solar.gpio_write(kSolarClock);
    solar.gpio_write(0);
  }
  return -1;
}

TEST(SolarSensor, OutputGoesHighAfter255MinusBrightnessEdges) {
  const std::pair<std::uint8_t, int> cases[] = {{200, 55}, {255, 0}, {0, 255}, {128, 127}};
  for (const auto& [brightness, edges] : cases) {
    SCOPED_TRACE(static_cast<int>(brightness));
    g_brightness = brightness;
    gba::GbaSolarSensor solar = present_sensor();
    EXPECT_EQ(edges_until_high(solar), edges);
    EXPECT_EQ(solar.threshold, 255 - brightness);
  }
}

TEST(SolarSensor, Brightness200ReadsZeroUntilThe55thRisingEdge) {
  g_brightness = 200;
  gba::GbaSolarSensor solar = present_sensor();
  solar.gpio_write(kSolarReset);
  solar.gpio_write(0);
  for (int edge = 1; edge <= 60; ++edge) {
    solar.gpio_write(kSolarClock);
    // Checked while the clock is still high, which shows the output changing on the rising edge
    // itself, not on the fall.
    EXPECT_EQ(solar.gpio_drive(3), edge >= 55 ? 1 : 0) << "edge " << edge;
    solar.gpio_write(kSolarClock);  // held high: no further count
    solar.gpio_write(0);
  }
  EXPECT_EQ(solar.counter, 60u);
}

TEST(SolarSensor, ResetWithAHighClockCountsOnePulseAtOnce) {
  g_brightness = 250;
  gba::GbaSolarSensor solar = present_sensor();
  solar.gpio_write(kSolarReset | kSolarClock);
  // The reset clears the count first and the rising edge in the same write is then counted; the
  // other order would leave 0. The threshold is 255 - 250 = 5.
  EXPECT_EQ(solar.counter, 1u);
  EXPECT_EQ(solar.threshold, 5u);
}

TEST(SolarSensor, DeselectedSensorIgnoresClockAndResetAndDrivesNothing) {
  g_brightness = 10;
  gba::GbaSolarSensor solar = present_sensor();
  solar.gpio_write(kSolarReset);
  solar.gpio_write(0);
  // This edge counts, leaving a count of 1 and a threshold of 245 for the deselected writes to
  // disturb.
  solar.gpio_write(kSolarClock);
  solar.gpio_write(kSolarDeselect);
  g_brightness = 255;
  // Had this reset been heard, brightness 255 would have made the threshold 0, and the clock
  // pulses after it would have changed the count.
  solar.gpio_write(kSolarDeselect | kSolarReset);
  solar.gpio_write(kSolarDeselect | kSolarClock);
  solar.gpio_write(kSolarDeselect);
  solar.gpio_write(kSolarDeselect | kSolarClock);
  EXPECT_EQ(solar.counter, 1u);
  EXPECT_EQ(solar.threshold, 245u);
  EXPECT_EQ(solar.gpio_drive(3), -1);
  // Selecting again resumes the old measurement: 1 is below 245, so pin 3 is driven low instead of
  // being left undriven.
  solar.gpio_write(0);
  EXPECT_EQ(solar.gpio_drive(3), 0);
  for (std::uint8_t pin : {0, 1, 2}) EXPECT_EQ(solar.gpio_drive(pin), -1);
}

TEST(SolarSensor, BrightnessComesFromOverrideThenPinThenSource) {
  g_brightness = 100;
  gba::GbaSolarSensor solar = present_sensor();
  EXPECT_EQ(solar.diagnostic_brightness(), 100);
  solar.pinned = true;
  solar.pinned_brightness = 64;
  EXPECT_EQ(solar.diagnostic_brightness(), 64);
  solar.override_brightness = 7;
  EXPECT_EQ(solar.diagnostic_brightness(), 7);
  // The threshold is the 32-bit complement, 0xFFFFFFF8 for 7. The count is compared with its low
  // byte, 0xF8, hence the 248 edges below.
  EXPECT_EQ(solar.sample_threshold(), ~7u);
  EXPECT_EQ(edges_until_high(solar), 248);

  gba::GbaSolarSensor bare;
  bare.active = true;
  // -1 means no brightness is known. The threshold is then the same as for brightness 0, so the
  // pin still goes high, after 255 edges.
  EXPECT_EQ(bare.diagnostic_brightness(), -1);
  EXPECT_EQ(bare.sample_threshold(), 0xFFFFFFFFu);
  EXPECT_EQ(edges_until_high(bare), 255);
}

TEST(SolarSensor, ConfigureKeepsSourceAndOverrideAndClearsTheRest) {
  EXPECT_EXIT(run_with_env({{"VELTRA_SOLAR_OFF", nullptr}, {"VELTRA_SOLAR_FIXED", nullptr}},
                           [] {
                             dup2(2, 1);  // the banner goes to standard output
                             gba::GbaSolarSensor solar = present_sensor();
                             solar.override_brightness = 9;
                             // Leaves a count of 1 and a high clock, so that configure has
                             // something to clear.
                             solar.gpio_write(kSolarReset | kSolarClock);
                             solar.configure(true);
                             if (!solar.active || solar.counter != 0 || solar.threshold != 0xFF ||
                                 solar.clock_low || solar.selected || solar.pinned)
                               return std::string("measuring state not cleared");
                             if (solar.brightness_source != test_brightness || solar.override_brightness != 9)
                               return std::string("source or override lost");
                             solar.configure(false);
                             // The closing pattern is anchored at both ends and allows a single
                             // banner, so configure(false) must print nothing.
                             return std::string(solar.active ? "enabled without a request" : "");
                           }),
              testing::ExitedWithCode(0), "^solar_sensor=ENABLED\n$");
}

TEST(SolarSensor, OffSwitchKeepsTheSensorOffEvenWhenEmpty) {
  EXPECT_EXIT(run_with_env({{"VELTRA_SOLAR_OFF", ""}, {"VELTRA_SOLAR_FIXED", nullptr}},
                           [] {
                             // The exit test matches standard error, so standard output is joined
                             // to it; otherwise the empty pattern would pass even if a banner were
                             // printed.
                             dup2(2, 1);
                             gba::GbaSolarSensor solar;
                             solar.configure(true);
                             return std::string(solar.active ? "sensor on" : "");
                           }),
              testing::ExitedWithCode(0), "^$");
}

TEST(SolarSensor, FixedSwitchPinsValuesFrom0To255Only) {
  struct Case {
    const char* value;
    bool pinned;
    int brightness;
  };
  // The number's prefix picks its base: 0x40 is 64, and 010 is octal, so 8. Values out of range or
  // not numeric leave the sensor enabled but unpinned.
  const Case cases[] = {{"0x40", true, 64}, {"255", true, 255}, {"010", true, 8},     {"0", true, 0},
                        {"300", false, 0},  {"-1", false, 0},   {"bright", false, 0}, {"", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EXIT(
        run_with_env({{"VELTRA_SOLAR_OFF", nullptr}, {"VELTRA_SOLAR_FIXED", c.value}},
                     [&c] {
                       dup2(2, 1);
                       gba::GbaSolarSensor solar;
                       solar.configure(true);
                       if (solar.pinned != c.pinned) return std::string("pinned differs");
                       // The brightness is compared for pinned rows alone; the 0 in the rejected
                       // rows is a filler.
                       if (c.pinned && solar.diagnostic_brightness() != c.brightness)
                         return "brightness " + std::to_string(solar.diagnostic_brightness());
                       return std::string();
                     }),
        testing::ExitedWithCode(0),
        c.pinned ? "^solar_sensor=ENABLED \\(VELTRA_SOLAR_FIXED pinned\\)\n$" : "^solar_sensor=ENABLED\n$");
  }
}

TEST(SolarSensor, ReplayOverrideWinsOverAPinnedBrightness) {
  EXPECT_EXIT(run_with_env({{"VELTRA_SOLAR_OFF", nullptr}, {"VELTRA_SOLAR_FIXED", "0x40"}},
                           [] {
                             gba::GbaSolarSensor solar;
                             solar.brightness_source = test_brightness;
                             solar.configure(true);
                             // Set after configure and before the reset inside edges_until_high,
                             // which is when the threshold is taken. 255 - 250 gives 5 edges,
                             // where the pinned 64 would have needed 191.
                             solar.override_brightness = 250;
                             return std::string(edges_until_high(solar) == 5 ? "" : "override lost");
                           }),
              testing::ExitedWithCode(0), "");
}

}  // namespace
