// Small fixtures shared by the bus tests: a synthetic cartridge image, an
// observer that records writes, and a capture of standard error.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "support/stderr_capture.h"

namespace korvane::test {

// A few KiB whose bytes follow from their position, with neighbours that
// differ, so a read from the wrong offset or in the wrong order shows.
inline std::vector<std::uint8_t> synthetic_rom(std::size_t size = 0x2000) {
  std::vector<std::uint8_t> rom(size);
  for (std::size_t i = 0; i < size; ++i) rom[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8) + 1);
  return rom;
}

inline std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

inline std::uint16_t le16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The bus holds its memories by value (about 400 KiB): tests keep it on the
// heap.
inline std::unique_ptr<gba::GbaBus> make_bus() { return std::make_unique<gba::GbaBus>(); }

// A whole machine for the tests that work through its bus (DMA, save memory,
// sound fed by DMA): `->`, `*` and get() reach the bus.
struct MachineBus {
  std::unique_ptr<gba::Machine> machine = std::make_unique<gba::Machine>();
  gba::GbaBus* operator->() const { return &machine->bus; }
  gba::GbaBus& operator*() const { return machine->bus; }
  gba::GbaBus* get() const { return &machine->bus; }
};

struct ObservedWrite {
  gba::BusWriteRegion region;
  std::uint32_t offset;
  std::uint32_t address;
  std::uint8_t width;
  std::uint32_t old_value;
  std::uint32_t new_value;
};

class RecordingObserver : public gba::BusWriteObserver {
 public:
  std::vector<ObservedWrite> writes;
  std::vector<std::uint32_t> reads;
  bool drop = false;

  bool on_bus_write(gba::BusWriteRegion region, std::uint32_t offset, std::uint32_t address,
                    std::uint8_t width, std::uint32_t old_value, std::uint32_t new_value) override {
    writes.push_back({region, offset, address, width, old_value, new_value});
    return drop;
  }
  void on_bus_read(std::uint32_t address) override { reads.push_back(address); }
};

}  // namespace korvane::test
