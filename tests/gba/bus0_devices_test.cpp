/*
 * Saves a bus with an active clock and a remapped cartridge mapper, loads the body into a second
 * bus and checks what both devices do afterwards. busy_bus() prepares the source by driving the
 * mapper registers and the clock pins as a game would. The host clock is faked, since the body
 * stores the current second and would otherwise differ between runs. The other cases load a body
 * into a bus with a smaller image, which switches the mapper off, and load damaged fields, which
 * the reader must refuse while the damaged device stays as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/snapshot_stream.h"
#include "bus_test_support.h"
#include "cart_device_support.h"
#include "gba/memory/gba_bus.h"
#include "mapper_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using korvane::base::SnapshotReader;
using korvane::base::SnapshotWriter;
using korvane::test::FakeHostClock;
using korvane::test::make_bus;
using korvane::test::RtcPins;

constexpr std::uint32_t kRom = 0x08000000;
// Where the clock and mapper sub-sections sit in a BUS0 body.
constexpr std::size_t kClockAt = 0x40000 + 0x8000 + 0x400 + 0x18000 + 0x400 + 4 + 1 + 8;
constexpr std::size_t kMapperAt = kClockAt + 42;
constexpr std::int64_t kNewYear = 1893456000;  // 2030-01-01 00:00:00

// The mapper image with the clock's marker in it as well.
const Bytes& clock_and_mapper_image() {
  // Built once and kept to the end of the run, so the pointer passed to set_rom() stays valid for
  // each bus.
  static const Bytes image = [] {
    Bytes bytes = korvane::test::mapper_image();
    std::memcpy(bytes.data() + 0x4001, "SIIRTC_V", 8);
    return bytes;
  }();
  return image;
}

Bytes body_of(const gba::GbaBus& bus) {
  SnapshotWriter w;
  bus.serialize(w);
  return w.take();
}

// A bus on the clock-and-mapper cartridge with a remap done and the clock
// set by the game to 2030-01-01 with 24-hour time.
std::unique_ptr<gba::GbaBus> busy_bus() {
  auto bus = make_bus();
  bus->rtc.epoch_set = false;
  bus->set_rom(clock_and_mapper_image().data(), clock_and_mapper_image().size());
  bus->write32(kRom + 0x800104, 0x2000000);
  bus->write32(kRom + 0x800108, 0x0);
  bus->write32(kRom + 0x80010C, 4);
  // Starts the remap, so it comes after source, destination and size. Offset 0x400 then reads
  // image offset 0x2000400.
  bus->write32(kRom + 0x800100, 1);
  RtcPins pins(bus->rtc);
  // 24-hour mode is set before the time; the date bytes that follow are BCD, with 0x30 for the
  // year 2030.
  pins.write_msb(korvane::test::kRtcWriteStatus, {0x40});
  pins.write_msb(korvane::test::kRtcWriteDateTime, {0x30, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00});
  return bus;
}

TEST(Bus0Devices, RoundTripRestoresAnActiveClockAndARemappedMapper) {
  FakeHostClock host(kNewYear - 1000, 50);
  auto source = busy_bus();
  ASSERT_TRUE(source->rtc.active);
  ASSERT_TRUE(source->matrix.enabled);
  ASSERT_EQ(source->rtc.current_seconds(), kNewYear);
  ASSERT_EQ(source->read32(kRom + 0x400), 0x2000400u);
  const Bytes body = body_of(*source);
  ASSERT_EQ(body.size(), 395428u);

  // The steady counter jumps from 50 to 900, yet the clock must still read the saved second. A
  // restored clock may therefore not rely on the old counter.
  FakeHostClock::steady = 900;  // loaded later in another run
  auto target = make_bus();
  target->rtc.epoch_set = false;
  target->set_rom(clock_and_mapper_image().data(), clock_and_mapper_image().size());
  SnapshotReader r(body.data(), body.size());
  target->deserialize(r);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(target->matrix.remap_count, 1u);
  EXPECT_EQ(target->read32(kRom + 0x400), 0x2000400u);
  EXPECT_EQ(target->read32(kRom + 0x1000), 0x200u);
  EXPECT_TRUE(target->rtc.active);
  EXPECT_EQ(target->rtc.status, 0x40u);
  EXPECT_EQ(target->rtc.current_seconds(), kNewYear);
  EXPECT_EQ(body_of(*target), body);
  FakeHostClock::steady += 61;
  RtcPins pins(target->rtc);
  EXPECT_EQ(pins.read_msb(korvane::test::kRtcReadTime, 3), (Bytes{0x00, 0x01, 0x01}));
}

TEST(Bus0Devices, BodyTakenWithAnotherImageSizeDisablesTheMapper) {
  FakeHostClock host(kNewYear, 0);
  auto source = busy_bus();
  const Bytes body = body_of(*source);

  auto target = make_bus();
  const Bytes& image = clock_and_mapper_image();
  target->set_rom(image.data(), image.size() - 0x200000);
  // Enabled before the load, so the body and not the smaller image is what switches it off.
  ASSERT_TRUE(target->matrix.enabled);
  SnapshotReader r(body.data(), body.size());
  target->deserialize(r);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(target->matrix.enabled);
  EXPECT_EQ(target->matrix.pages[0], 0u);
  EXPECT_EQ(target->read32(kRom + 0x1000), 0x1000u) << "the window maps the image one to one";
  EXPECT_TRUE(target->rtc.active) << "the clock loads all the same";
}

TEST(Bus0Devices, HostileSubsectionsFailTheReaderAndLeaveTheDevicesAlone) {
  struct Case {
    const char* what;
    bool clock;
    std::size_t at;
    std::uint32_t value;
    unsigned width;
  };
  const Case cases[] = {
      {"clock state", true, kClockAt + 4, 0xFF, 1},
      {"clock bit index", true, kClockAt + 6, 9, 1},
      {"clock byte index", true, kClockAt + 7, 0x100, 4},
      {"clock byte count", true, kClockAt + 15, 0x40, 1},
      {"clock register", true, kClockAt + 30, 0x80, 1},
      {"mapper source", false, kMapperAt + 13, 0x04000000, 4},
      {"mapper destination", false, kMapperAt + 17, 0x00800000, 4},
      {"mapper size", false, kMapperAt + 21, 0x00000300, 4},
      {"mapper page", false, kMapperAt + 33 + 4 * 15, 0xFFFFFFFF, 4},
  };
  FakeHostClock host(kNewYear, 0);
  const Bytes good = body_of(*busy_bus());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes body = good;
    // Writes the low bytes of value, lowest first, as many as width says. The clock byte index
    // 0x100 needs four, as its lowest byte alone is 0 and would pass.
    for (unsigned i = 0; i < c.width; ++i) body[c.at + i] = static_cast<std::uint8_t>(c.value >> (8 * i));
    auto target = busy_bus();
    target->rtc.status = 0x41;
    target->matrix.pages[3] = 0x7000;
    SnapshotReader r(body.data(), body.size());
    target->deserialize(r);
    EXPECT_FALSE(r.ok);
    // The clock sits before the mapper in the body, so a damaged mapper field may come after the
    // clock was loaded. Only the clock rows can expect 0x41 to survive.
    if (c.clock) {
      EXPECT_EQ(target->rtc.status, 0x41u);
      EXPECT_EQ(target->rtc.current_seconds(), kNewYear);
    }
    // A failed reader commits nothing after it either.
    EXPECT_EQ(target->matrix.pages[3], 0x7000u);
    EXPECT_TRUE(target->matrix.enabled);
  }
}

}  // namespace
